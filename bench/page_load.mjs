// Time from opening the launcher's address to the page's first rendered view
// (the moment the document's title becomes the product's name, which the page
// does when it renders its first view), in Chromium against the real
// launcher's browser shell; and the size of the page's script and style.
//
//   VORN_BIN_DIR=build/bin node bench/page_load.mjs [runs]
//
// Needs the browser tests' npm packages (scripts/bootstrap installs them).
import fs from 'node:fs';
import path from 'node:path';

import { launchChromium } from '../tests/browser/lib/chromium.mjs';
import { makeWorld, startLauncher, sourceDir } from '../tests/browser/lib/world.mjs';

const runs = Number(process.argv[2] ?? 30);

function pageWeight() {
  const dir = path.join(sourceDir, 'launcher/frontend');
  let bytes = 0;
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      if (e.isDirectory() && e.name !== 'brand') walk(p);
      else if (/\.(js|mjs|css)$/.test(e.name)) bytes += fs.statSync(p).size;
    }
  };
  walk(dir);
  return bytes;
}

const world = await makeWorld({ gameBytes: 1 << 20, posts: 6 });
const launcher = startLauncher(world);
const browser = await launchChromium();
try {
  const url = await launcher.address;
  const times = [];
  for (let i = 0; i <= runs; i++) {
    const context = await browser.newContext({ viewport: { width: 1240, height: 740 } });
    const page = await context.newPage();
    // The page reports its first view on the console: waiting through a
    // script evaluation would make Playwright inject its own helpers into the
    // page while it loads, and that would be measured too.
    await page.addInitScript(() => {
      // From the document's start: the page may render before its
      // DOMContentLoaded.
      const seen = new MutationObserver(() => {
        const t = document.title;
        if (t !== '' && t !== 'Launcher') {
          seen.disconnect();
          // The frame in which the render is painted.
          requestAnimationFrame(() => console.log(`first-view ${performance.now()}`));
        }
      });
      seen.observe(document, { childList: true, characterData: true, subtree: true });
    });
    const seen = page.waitForEvent('console', {
      predicate: (m) => m.text().startsWith('first-view '),
      timeout: 20000,
    });
    await page.goto(url, { waitUntil: 'commit' });
    const ms = Number((await seen).text().split(' ')[1]);
    if (i > 0) times.push(ms); // the first run warms the server and the disk cache
    await context.close();
  }
  times.sort((a, b) => a - b);
  const q = (p) => times[Math.min(times.length - 1, Math.floor(p * times.length))];
  console.log(`page load to first rendered view, ${times.length} runs: ` +
    `median ${q(0.5).toFixed(0)} ms, p90 ${q(0.9).toFixed(0)} ms, max ${times.at(-1).toFixed(0)} ms`);
  console.log(`page script and style: ${(pageWeight() / 1024).toFixed(1)} KiB unminified`);
} finally {
  await browser.close();
  await launcher.stop();
  await world.close();
}
