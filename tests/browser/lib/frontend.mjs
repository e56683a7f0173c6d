// Where the page's files are, and its pure modules loaded into node.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const SOURCE_DIR = process.env.VORN_SOURCE_DIR || path.resolve(here, '../../..');
export const FRONTEND_DIR = path.join(SOURCE_DIR, 'launcher', 'frontend');

// The page's modules are plain .js files that a browser loads as modules;
// node would read them as CommonJS, so they are imported from their text.
// Only modules without imports of their own can be loaded this way.
export function importFrontend(rel) {
  const text = fs.readFileSync(path.join(FRONTEND_DIR, rel), 'utf8');
  return import(`data:text/javascript;base64,${Buffer.from(text).toString('base64')}`);
}
