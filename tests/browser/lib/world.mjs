// A small world for end-to-end runs of the real launcher: a published game
// in a local store, the development service in front of it (accounts, the
// store behind the access token, a news feed with pictures), a brand folder
// that trusts the store's key, and a profile folder for the launcher.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

export const sourceDir = process.env.VORN_SOURCE_DIR ?? path.resolve(import.meta.dirname, '../../..');
// The programs of a build: the build's own folder unless told otherwise.
export const binDir = process.env.VORN_BIN_DIR ?? path.join(sourceDir, 'build/bin');

const exe = (name) => path.join(binDir, name);

// Starts a program whose first line of standard output is an address, and
// waits for that line.
export function startWithAddress(program, args, { env = {}, timeoutMs = 20000, cwd } = {}) {
  const proc = spawn(program, args, {
    env: { ...process.env, ...env },
    cwd,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const output = { stdout: [], stderr: [] };
  const lines = readline.createInterface({ input: proc.stdout });
  proc.stderr.on('data', (d) => output.stderr.push(String(d)));
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
  const address = new Promise((resolve, reject) => {
    const timer = setTimeout(
      () => reject(new Error(`${path.basename(program)} printed no address in ${timeoutMs} ms: ${output.stderr.join('')}`)),
      timeoutMs,
    );
    lines.on('line', (line) => {
      output.stdout.push(line);
      if (output.stdout.length === 1) {
        clearTimeout(timer);
        resolve(line.trim());
      }
    });
    exited.then(({ code, signal }) => {
      clearTimeout(timer);
      reject(new Error(`${path.basename(program)} ended (${code ?? signal}) before printing its address: ${output.stderr.join('')}`));
    });
  });
  address.catch(() => {});
  return {
    proc,
    address,
    output,
    exited,
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGTERM');
      const timer = setTimeout(() => proc.kill('SIGKILL'), 10000);
      await exited;
      clearTimeout(timer);
    },
  };
}

function writeJSON(file, value) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, JSON.stringify(value, null, 2));
}

// Pictures for the feed: the brand's own backgrounds when they are there.
function feedPictures(dir) {
  const img = path.join(sourceDir, 'launcher/frontend/brand/img');
  const names = fs.existsSync(img) ? fs.readdirSync(img).filter((n) => n.startsWith('bg-')).sort() : [];
  fs.mkdirSync(path.join(dir, 'img'), { recursive: true });
  for (const n of names) fs.copyFileSync(path.join(img, n), path.join(dir, 'img', n));
  return names;
}

export const user = { login: 'ada', email: 'ada@example.org', password: 'north wind 42' };

// Builds the world's files and starts the development service. `gameBytes`
// sizes the game's large file, so that a download at a set speed lasts long
// enough to be watched.
export async function makeWorld({ gameBytes = 6 << 20, posts = 6 } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-e2e-'));
  const game = path.join(dir, 'game');
  const store = path.join(dir, 'store');
  fs.mkdirSync(path.join(game, 'bin'), { recursive: true });
  fs.mkdirSync(path.join(game, 'data'), { recursive: true });
  fs.copyFileSync(exe('fake_game'), path.join(game, 'bin/game'));
  fs.chmodSync(path.join(game, 'bin/game'), 0o755);
  // Incompressible, so that the download is as long as the file.
  const big = Buffer.alloc(gameBytes);
  for (let i = 0; i < big.length; i += 4) big.writeUInt32LE((Math.imul(i, 2654435761) ^ (i >>> 7)) >>> 0, i);
  fs.writeFileSync(path.join(game, 'data/world.pak'), big);
  fs.writeFileSync(path.join(game, 'data/readme.txt'), 'A game for tests.\n');

  const key = path.join(dir, 'publisher.key');
  const pub = execFileSync(exe('vornctl'), ['keygen', key], { encoding: 'utf8' }).trim();
  const publish = (channel, build, version, notes) =>
    execFileSync(exe('vornctl'), [
      'publish', '--store', store, '--key', key, '--product', 'e2e-game', '--channel', channel,
      '--platform', 'linux64', '--build', build, '--version', version, '--exe', 'bin/game',
      '--notes', notes, game,
    ], { stdio: 'ignore' });
  publish('stable', '100', '1.0.0', 'First light.\nThe road north opens.');

  const service = path.join(dir, 'service');
  execFileSync(exe('vorn-devserver'), ['--data', service, 'add-user', user.login, user.email, '-', 'play'], {
    input: `${user.password}\n`,
  });

  const feed = path.join(dir, 'feed');
  const pictures = feedPictures(feed);
  const list = [];
  for (let i = 0; i < posts; i++) {
    list.push({
      slug: `post-${i + 1}`,
      title: `Dispatch ${i + 1} from the north`,
      date: `2026-12-${String(14 - i).padStart(2, '0')}T09:30:00+01:00`,
      summary: `News item ${i + 1}: the <b>snow</b> &amp; the road.`,
      body: `<p>Post ${i + 1}.</p>`,
      image: pictures.length ? pictures[i % pictures.length] : '',
    });
  }
  writeJSON(path.join(feed, 'posts.json'), { title: 'Devlog', posts: list });

  const server = startWithAddress(exe('vorn-devserver'), [
    '--data', service, '--listen', '127.0.0.1:0', '--store', store, '--store-auth', '--feed', feed,
  ]);
  const api = await server.address;

  const brandDir = path.join(dir, 'brand');
  writeJSON(path.join(brandDir, 'brand.json'), {
    product: 'e2e-game',
    name: 'NORTHREACH',
    tagline: 'A test of the long road.',
    publisher: 'Test Games',
    source: `${api}/store`,
    api,
    accountRequired: true,
    keys: pub,
    platform: 'win64',
    channels: [
      { id: 'stable', name: 'Stable', desc: 'The tested build.', ent: 'play' },
      { id: 'beta', name: 'Beta', desc: 'A few days ahead.', ent: 'beta' },
    ],
    defaultChannel: 'stable',
    newsFeed: `${api}/feed.xml`,
    website: api,
    links: [],
    backgrounds: ['brand/img/bg-aurora.webp', 'brand/img/bg-fjord.webp'],
    launcher: { product: 'e2e-launcher', channel: 'stable', exe: 'launcher' },
    folder: 'Northreach',
  });

  return {
    dir,
    api,
    store,
    brandDir,
    profile: path.join(dir, 'profile'),
    publish,
    server,
    async close() {
      await server.stop();
      if (!process.env.VORN_KEEP_E2E) fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Starts the real launcher with the browser shell, opening no window; the
// address it prints carries the run's secret.
export function startLauncher(world, { args = [], env = {} } = {}) {
  return startWithAddress(exe('vorn-launcher'), [
    '--shell', 'browser', '--no-open', '--profile', world.profile, '--brand', world.brandDir, ...args,
  ], { env });
}
