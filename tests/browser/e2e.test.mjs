// The real launcher behind its browser shell, driven in Chromium as a player
// drives it: sign-in, news, settings, an install with its progress, pause and
// resume, Play, the offline look, uninstall; then a second start that keeps
// the session and the settings.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import { launchChromium } from './lib/chromium.mjs';
import { makeWorld, startLauncher, user } from './lib/world.mjs';

const artifacts = path.join(import.meta.dirname, 'artifacts', 'e2e');
const long = { timeout: 30000 };

let browser;
let world;
let launcher;

// Large enough that the download at the 2 MB/s limit set below is still
// running when the player pauses it, on a busy machine too.
const gameBytes = 40 << 20;

before(async () => {
  fs.mkdirSync(artifacts, { recursive: true });
  browser = await launchChromium();
  world = await makeWorld({ gameBytes });
});

after(async () => {
  await launcher?.stop();
  await browser?.close();
  await world?.close();
});

async function open() {
  const url = await launcher.address;
  // The key in the fragment, which the browser keeps to itself.
  assert.match(url, /^http:\/\/127\.0\.0\.1:\d+\/#key=[A-Za-z0-9_-]{20,}$/);
  const context = await browser.newContext({ viewport: { width: 1240, height: 740 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(url);
  return { page, context, errors };
}

const shot = (page, name) => page.screenshot({ path: path.join(artifacts, `${name}.png`) });
const title = (page) => page.locator('#stTitle');
const label = (page) => page.locator('#playLabel');

// Finds the file the stand-in game writes where it was started.
function findFile(dir, name) {
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isFile() && e.name === name) return p;
    if (e.isDirectory()) {
      const found = findFile(p, name);
      if (found) return found;
    }
  }
  return null;
}

async function waitFor(pred, what, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await pred();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

test('a player signs in, installs, pauses, plays, goes offline and uninstalls', async () => {
  // The desktop's folder dialog, answered by a stand-in: the player picks
  // a library folder of their own.
  const tools = path.join(world.dir, 'tools');
  const library = path.join(world.dir, 'Game Library');
  fs.mkdirSync(tools, { recursive: true });
  fs.mkdirSync(library, { recursive: true });
  fs.writeFileSync(path.join(tools, 'zenity'), `#!/bin/sh\nprintf '%s\\n' '${library}'\n`, { mode: 0o755 });
  launcher = startLauncher(world, {
    env: { VORN_FAKE_GAME_WAIT: '1', PATH: `${tools}:${process.env.PATH}`, DISPLAY: ':e2e' },
  });
  const { page, errors } = await open();

  // First start: the sign-in overlay, and the service's own refusal text.
  await page.locator('#signin').waitFor({ state: 'visible', ...long });
  await shot(page, '01-signin');
  await page.fill('#siLogin', user.login);
  await page.fill('#siPassword', 'not the password');
  await page.click('#siGo');
  await assert.doesNotReject(page.locator('#siErr', { hasText: 'Wrong login or password.' }).waitFor(long));
  await page.fill('#siLogin', `  ${user.login}  `);
  await page.fill('#siPassword', user.password);
  await page.keyboard.press('Enter');
  await page.locator('#signin').waitFor({ state: 'hidden', ...long });
  await assert.doesNotReject(title(page).filter({ hasText: 'Ready to install' }).waitFor(long));
  assert.equal(await label(page).textContent(), 'INSTALL');
  assert.equal((await page.locator('#acctName').textContent()).trim(), user.login);

  // The news: the first post as the card, the next four as rows, their
  // pictures served by the launcher from its cache.
  await assert.doesNotReject(page.locator('#feature', { hasText: 'Dispatch 1 from the north' }).waitFor(long));
  await waitFor(async () => (await page.locator('#news > *').count()) === 4, 'four news rows');
  const pictures = await page.evaluate(async () => {
    const urls = [...document.querySelectorAll('#feature, #feature *, #news *')]
      .map((e) => getComputedStyle(e).backgroundImage)
      .concat([...document.querySelectorAll('#feature img, #news img')].map((i) => `url("${i.src}")`))
      .map((s) => /url\("([^"]+)"\)/.exec(s)?.[1])
      .filter((u) => u && !u.startsWith('data:'));
    const answers = [];
    for (const u of new Set(urls)) {
      const r = await fetch(u);
      answers.push({ u, status: r.status, type: r.headers.get('content-type') });
    }
    return answers;
  });
  assert.ok(pictures.length >= 2, `news pictures shown: ${JSON.stringify(pictures)}`);
  for (const p of pictures) assert.deepEqual([p.status, p.type], [200, 'image/webp'], p.u);
  await shot(page, '02-install');

  // Settings: a speed limit, saved and shown from the launcher's next view.
  await page.click('#tabs [data-tab=settings]');
  const limit = page.locator('#limit');
  await limit.selectOption({ label: '2 MB/s' });
  await waitFor(async () => (await limit.inputValue()) === '2', 'the limit shown');
  await shot(page, '03-settings');
  await page.click('#tabs [data-tab=saga]');

  // A locked channel cannot be chosen: the menu stays open, nothing is saved.
  await page.click('#chanBtn');
  const beta = page.locator('#chanMenu >> text=Beta');
  await beta.waitFor();
  assert.match(await page.locator('#chanMenu').textContent(), /LOCKED/);
  await beta.click();
  assert.ok(await page.locator('#chanMenu').isVisible(), 'the menu stays open');
  assert.equal((await page.locator('#chanName').textContent()).trim(), 'Stable');
  await page.keyboard.press('Escape');

  // Install: progress, the speed graph and the time left, then pause and resume.
  await page.click('#play');
  await assert.doesNotReject(title(page).filter({ hasText: /Downloading · \d+%/ }).waitFor(long));
  await page.locator('#spark').waitFor({ state: 'visible', ...long });
  await waitFor(async () => / left/.test(await page.locator('#stSub').textContent()), 'the time left');
  assert.equal(await label(page).textContent(), 'PAUSE');
  assert.ok(await page.locator('#progress').isVisible());
  await shot(page, '04-downloading');
  await page.click('#play');
  await assert.doesNotReject(title(page).filter({ hasText: 'Paused' }).waitFor(long));
  assert.equal(await label(page).textContent(), 'RESUME');
  await shot(page, '05-paused');
  await page.click('#play');
  await assert.doesNotReject(title(page).filter({ hasText: 'Ready for the saga' }).waitFor({ timeout: 60000 }));
  assert.equal(await label(page).textContent(), 'PLAY');
  await shot(page, '06-ready');

  // Move: "Change" asks the desktop for a folder, the dialog asks whether to
  // move, and the installed game moves there without a download.
  await page.click('#tabs [data-tab=settings]');
  const before = (await page.locator('#installDir').textContent()).trim();
  await page.click('#btnChange');
  await page.locator('#modal').waitFor({ state: 'visible', ...long });
  assert.equal((await page.locator('#modalTitle').textContent()).trim(), 'Move the game?');
  const target = path.join(library, 'NORTHREACH');
  assert.match(await page.locator('#modal').textContent(), new RegExp(`Move it to\\s*${target}\\?`));
  await shot(page, '06b-move-dialog');
  await page.click('#modalActions >> text=Move');
  await waitFor(async () => (await page.locator('#installDir').textContent()).trim() === target, 'the new folder');
  await assert.doesNotReject(title(page).filter({ hasText: 'Ready for the saga' }).waitFor(long));
  assert.equal(fs.readFileSync(path.join(target, 'data/readme.txt'), 'utf8'), 'A game for tests.\n');
  assert.equal(fs.statSync(path.join(target, 'data/world.pak')).size, gameBytes);
  assert.ok(!fs.existsSync(path.join(before, 'data/world.pak')), `the old folder ${before} keeps no copy`);
  await page.click('#tabs [data-tab=saga]');

  // Play: the game runs until told to end, and the launcher comes back.
  await page.click('#play');
  await assert.doesNotReject(title(page).filter({ hasText: 'The saga continues' }).waitFor(long));
  assert.equal(await label(page).textContent(), 'PLAYING');
  await shot(page, '07-running');
  const record = await waitFor(() => findFile(library, 'launch-record.json'), 'the game to start');
  fs.writeFileSync(path.join(path.dirname(record), 'release'), '');
  await assert.doesNotReject(title(page).filter({ hasText: 'Ready for the saga' }).waitFor(long));

  // Offline: the service goes away; the installed build can still be played.
  await world.server.stop();
  await page.click('#moreBtn');
  await page.click('#moreMenu >> text=Check for updates');
  await assert.doesNotReject(title(page).filter({ hasText: 'Offline' }).waitFor(long));
  assert.equal(await label(page).textContent(), 'PLAY');
  await shot(page, '08-offline');

  // Uninstall, confirmed in the dialog.
  await page.click('#tabs [data-tab=settings]');
  await page.click('#view-settings summary:has-text("Advanced")');
  await page.click('#btnUninstall');
  await page.locator('#modal').waitFor({ state: 'visible' });
  assert.equal((await page.locator('#modalTitle').textContent()).trim(), 'Uninstall NORTHREACH?');
  await shot(page, '09-uninstall-dialog');
  await page.click('#modalActions >> text=Uninstall');
  await assert.doesNotReject(page.locator('#toast', { hasText: 'The game was uninstalled.' }).waitFor(long));
  await assert.doesNotReject(title(page).filter({ hasText: 'Cannot reach the update server' }).waitFor(long));
  assert.equal(await label(page).textContent(), 'RETRY');
  await shot(page, '10-uninstalled-offline');
  assert.deepEqual(errors, []);
});

test('a second start keeps the session and the settings', async () => {
  await launcher.stop();
  launcher = startLauncher(world);
  const { page, errors } = await open();
  await page.locator('#acct').waitFor({ state: 'visible', ...long });
  assert.ok(!(await page.locator('#signin').isVisible()), 'no sign-in asked');
  await page.click('#tabs [data-tab=settings]');
  await waitFor(async () => (await page.locator('#limit').inputValue()) === '2', 'the saved limit');
  assert.deepEqual(errors, []);
});

// The key in the real browser: it leaves the address at once, no cookie
// carries it, a reload of the tab keeps it (its session storage, this
// origin's alone), and a page of another origin, a loopback port included,
// can neither read it nor call the launcher.
test('the key stays with the page that was given it', async () => {
  const { page, context, errors } = await open();
  await page.locator('#acct').waitFor({ state: 'visible', ...long });
  const port = new URL(await launcher.address).port;
  assert.equal(page.url(), `http://127.0.0.1:${port}/`);
  assert.deepEqual(await context.cookies(), []);
  await page.reload();
  await page.locator('#acct').waitFor({ state: 'visible', ...long });
  const view = await page.evaluate(() => window.vornBridge.call('View'));
  assert.equal(view.name, 'NORTHREACH');
  await shot(page, '11-reloaded');

  // Another origin in the same browser: a page of another loopback port.
  const site = http.createServer((req, res) => {
    res.setHeader('Content-Type', 'text/html');
    res.end('<!doctype html><title>another site</title>');
  });
  await new Promise((resolve) => site.listen(0, '127.0.0.1', resolve));
  const other = await context.newPage();
  await other.goto(`http://127.0.0.1:${site.address().port}/`);
  const tried = await other.evaluate(async (port) => {
    const base = `http://127.0.0.1:${port}`;
    const out = {};
    const attempt = async (name, fn) => {
      try {
        const r = await fn();
        out[name] = r.type === 'opaque' ? 'opaque' : r.status;
      } catch (e) {
        out[name] = 'failed';
      }
    };
    await attempt('call', () => fetch(`${base}/api/call/View`, { method: 'POST', body: '[]' }));
    await attempt('call, no-cors', () =>
      fetch(`${base}/api/quit`, { method: 'POST', mode: 'no-cors', body: '' }),
    );
    await attempt('page', () => fetch(`${base}/`));
    await attempt('events', () => fetch(`${base}/api/events`));
    let stored = null;
    try {
      stored = sessionStorage.getItem('vorn-key');
    } catch (e) {
      stored = 'failed';
    }
    out.stored = stored;
    return out;
  }, port);
  // No answer reaches the other page (not even an opaque one: the launcher's
  // answers are for its own origin alone), and no call ran (the launcher
  // still answers).
  assert.deepEqual(tried, {
    call: 'failed',
    'call, no-cors': 'failed',
    page: 'failed',
    events: 'failed',
    stored: null,
  });
  const still = await page.evaluate(() => window.vornBridge.call('View'));
  assert.equal(still.name, 'NORTHREACH');
  await other.close();
  site.close();
  assert.deepEqual(errors, []);
});
