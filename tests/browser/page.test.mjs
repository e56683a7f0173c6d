// The page in Chromium: the preview states, and its behaviour against a
// fake bridge that records calls and lets each test push events.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchChromium } from './lib/chromium.mjs';
import { FRONTEND_DIR } from './lib/frontend.mjs';

const ARTIFACTS = path.join(path.dirname(fileURLToPath(import.meta.url)), 'artifacts');
const WAIT = { timeout: 15000 };

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.webp': 'image/webp',
  '.woff2': 'font/woff2',
};

// The page tree as a static server gives it: no bridge.js, so the page runs
// its preview unless a test defines the bridge first.
function serve(root) {
  const server = http.createServer((req, res) => {
    let rel = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    if (rel.endsWith('/')) rel += 'index.html';
    const file = path.join(root, path.normalize(rel));
    if (!file.startsWith(root + path.sep)) {
      res.writeHead(403).end();
      return;
    }
    fs.readFile(file, (err, data) => {
      if (err) {
        res.writeHead(404).end();
        return;
      }
      res.writeHead(200, { 'content-type': TYPES[path.extname(file)] ?? 'application/octet-stream' });
      res.end(data);
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

let server;
let browser;
let base;

before(async () => {
  server = await serve(FRONTEND_DIR);
  base = `http://127.0.0.1:${server.address().port}/`;
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  server?.close();
});

async function newPage(t) {
  const ctx = await browser.newContext({ viewport: { width: 1240, height: 740 } });
  t.after(() => ctx.close());
  const page = await ctx.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  t.after(() => assert.deepEqual(errors, [], 'script errors on the page'));
  return page;
}

const ready = (page) => page.waitForFunction(() => document.documentElement.dataset.ready === '1', null, WAIT);

// ---- the fake bridge ----------------------------------------------------------

// Runs in the page before its scripts. Every call is recorded; the answer is
// setup.answers[name] ({result} or {error}), null by default; a name listed
// in window.__hold waits until the test settles it with __settle.
function installFakeBridge(setup) {
  const handlers = {};
  const calls = [];
  const held = {};
  window.__calls = calls;
  window.__answers = setup.answers ?? {};
  window.__hold = new Set();
  window.__emit = (event, payload) => (handlers[event] ?? []).forEach((h) => h(payload));
  window.__settle = (name, answer) => {
    const h = held[name];
    delete held[name];
    if (answer.error !== undefined) h.reject(new Error(answer.error));
    else h.resolve(answer.result ?? null);
  };
  window.__held = (name) => name in held;
  window.vornBridge = {
    call(name, ...args) {
      calls.push({ name, args: JSON.parse(JSON.stringify(args)) });
      if (window.__hold.has(name)) return new Promise((resolve, reject) => (held[name] = { resolve, reject }));
      const a = name === 'View' ? { result: setup.view } : window.__answers[name] ?? { result: null };
      return a.error !== undefined ? Promise.reject(new Error(a.error)) : Promise.resolve(a.result ?? null);
    },
    on(event, handler) {
      (handlers[event] ??= []).push(handler);
    },
    minimise() {
      calls.push({ name: 'minimise', args: [] });
    },
    quit() {
      calls.push({ name: 'quit', args: [] });
    },
  };
}

const INST = { build: '1402', version: '1.4.0' };
const AV = { build: '1517', version: '1.5.0', size: 4_100_000_000, download: 312_000_000, notes: 'Line one\nLine two' };
const SETTINGS = { installDir: '/games/vorn', channel: 'stable', limitMBs: 0, launchArgs: '-fast', closeOnPlay: false };

function makeView(status, extra = {}) {
  return {
    status,
    message: '',
    installed: INST,
    available: AV,
    settings: { ...SETTINGS },
    channels: [
      { id: 'stable', name: 'Stable', desc: 'For everyone.', ent: 'play', locked: false },
      { id: 'beta', name: 'Beta', desc: 'A few days ahead.', ent: 'beta', locked: false },
      { id: 'dev', name: 'Nightly', desc: 'Things break.', ent: 'nightly', locked: true },
    ],
    name: 'VORN',
    tagline: 'North.',
    website: 'https://vorn.example.com',
    links: [],
    backgrounds: [],
    launcherVersion: '1.2.0',
    launcherUpdate: '',
    freeSpace: 0,
    repairing: false,
    moving: false,
    account: { id: 'u1', name: 'astrid', email: 'astrid@example.org', verified: true, entitlements: ['play'] },
    accountRequired: true,
    accountOffline: false,
    signInMessage: '',
    ...extra,
  };
}

function newsItems(n) {
  return Array.from({ length: n }, (_, i) => ({
    title: `Post ${i}`,
    url: `https://vorn.example.com/posts/${i}/`,
    date: `${i + 1} Dec 2026`,
    summary: `Summary ${i}`,
    image: '',
  }));
}

async function openWithBridge(t, view, answers = {}) {
  const page = await newPage(t);
  await page.addInitScript(installFakeBridge, { view, answers });
  await page.goto(base);
  await ready(page);
  return page;
}

const calls = (page, name) =>
  page.evaluate((n) => window.__calls.filter((c) => !n || c.name === n), name ?? null);

// Waits until `name` was called `count` times in all and returns those calls.
async function waitCalls(page, name, count = 1) {
  await page.waitForFunction(([n, k]) => window.__calls.filter((c) => c.name === n).length >= k, [name, count], WAIT);
  return calls(page, name);
}

const emit = (page, event, payload) => page.evaluate(([e, p]) => window.__emit(e, p), [event, payload]);
const text = (page, sel) => page.locator(sel).textContent();

// ---- the preview ---------------------------------------------------------------

describe('preview', () => {
  // [state, title, sub-line, button label, secondary, disabled, progress bar]
  const cases = [
    ['ready', 'Ready for the saga', '1.4.0 · build 1402 · Stable', 'PLAY', false, false, 'hidden'],
    ['update', 'Update available', '1.4.0 · build 1402  →  1.5.0 · build 1517', 'UPDATE', false, false, 'hidden'],
    ['install', 'Ready to install', '1.5.0 · build 1517 · 4.10 GB on disk · 2.40 GB free · not enough space', 'INSTALL', false, false, 'hidden'],
    ['offline', 'Offline', 'The update server cannot be reached. Check your connection. · Installed: 1.4.0 · build 1402', 'PLAY', false, false, 'hidden'],
    ['signin', '', '', 'PLAY', false, true, 'hidden'],
    ['soon', 'The gates open soon', 'There is no build on Beta yet. The devlog tells you when.', 'CHECK AGAIN', true, false, 'hidden'],
    ['error', 'Something went wrong', 'Not enough space on the drive: 3.2 GB needed.', 'RETRY', true, false, 'hidden'],
    ['paused', 'Paused', 'Paused at 41 %. Resume when you like.', 'RESUME', false, false, 'paused'],
    ['starting', 'Raising the sails…', 'Starting VORN', 'STARTING', false, true, 'indeterminate'],
    ['running', 'The saga continues', 'VORN is running', 'PLAYING', false, true, 'hidden'],
  ];

  const barState = (page) =>
    page.evaluate(() => {
      const p = document.getElementById('progress');
      if (p.hidden || getComputedStyle(p).display === 'none') return 'hidden';
      if (p.classList.contains('indeterminate')) return 'indeterminate';
      if (p.classList.contains('paused')) return 'paused';
      return 'shown';
    });

  test('each state renders its status block', async (t) => {
    const page = await newPage(t);
    for (const [state, title, sub, label, secondary, disabled, bar] of cases) {
      await page.goto(`${base}?still&state=${state}`);
      await ready(page);
      const got = {
        title: await text(page, '#stTitle'),
        sub: await text(page, '#stSub'),
        label: await text(page, '#playLabel'),
        secondary: await page.locator('#play').evaluate((b) => b.classList.contains('secondary')),
        disabled: await page.locator('#play').isDisabled(),
        bar: await barState(page),
      };
      assert.deepEqual(got, { title, sub, label, secondary, disabled, bar }, state);
      assert.equal(await page.title(), 'VORN', state);
    }
  });

  test('updating shows the download with its speed graph', async (t) => {
    const page = await newPage(t);
    await page.goto(`${base}?still&state=updating`);
    await ready(page);
    await page.waitForFunction(() => /^Downloading update · \d+%$/.test(document.getElementById('stTitle').textContent), null, WAIT);
    assert.equal(await text(page, '#playLabel'), 'PAUSE');
    assert.equal(await barState(page), 'shown');
    assert.match(await page.locator('#fill').evaluate((e) => e.style.width), /^\d+\.\d%$/);
    assert.match(await text(page, '#stRight'), /^[\d.]+ MB \/ 312 MB$/);
    assert.match(await text(page, '#stSub'), /^[\d.]+ MB\/s · \d+ s left$/);
    assert.equal(await page.locator('#spark').isVisible(), true);
  });

  test('the sign-in state locks the page', async (t) => {
    const page = await newPage(t);
    await page.goto(`${base}?still&state=signin`);
    await ready(page);
    for (const sel of ['#left', '#bottom', '#verifyBanner']) assert.equal(await page.locator(sel).isVisible(), false, sel);
    assert.equal(await page.locator('#signin').isVisible(), true);
    await page.waitForFunction(() => document.activeElement?.id === 'siLogin', null, WAIT);
  });

  test('query keys: unverified account, tab, menu', async (t) => {
    const page = await newPage(t);
    await page.goto(`${base}?still&state=ready&unverified&tab=notes&menu=channel`);
    await ready(page);
    assert.equal(await page.locator('#verifyBanner').isVisible(), true);
    assert.equal(await page.locator('#view-notes').isVisible(), true);
    assert.equal(await page.locator('#view-saga').isVisible(), false);
    assert.equal(await page.locator('#chanMenu').isVisible(), true);
    // The notes are those of the build on offer.
    assert.equal(await text(page, '#notesHead'), '1.5.0 · build 1517 · Stable');
  });

  // [case, query, reduced motion asked by the system]
  const calm = [
    ['still mode', '?still&state=starting', 'no-preference'],
    ['reduced motion', '?state=starting', 'reduce'],
  ];
  for (const [name, q, motion] of calm) test(`${name} stops every animation and transition`, async (t) => {
    const page = await newPage(t);
    await page.emulateMedia({ reducedMotion: motion });
    await page.goto(`${base}${q}`);
    await ready(page);
    // Its slide would run otherwise.
    assert.equal(await barState(page), 'indeterminate');
    const moving = await page.evaluate(() =>
      [...document.querySelectorAll('*')].filter((e) => {
        const s = getComputedStyle(e);
        return s.animationName !== 'none' || !/^0s(, 0s)*$/.test(s.transitionDuration);
      }).map((e) => e.id || e.className),
    );
    assert.deepEqual(moving, []);
    assert.deepEqual(await page.evaluate(() => document.getAnimations().length), 0);
  });

  test('the status block cuts nothing, at the start size and the smallest', async (t) => {
    const page = await newPage(t);
    // [width, height, state]
    const cases = [];
    for (const [w, h] of [[1240, 740], [1040, 640]]) {
      for (const state of ['install', 'updating', 'offline', 'soon', 'error']) cases.push([w, h, state]);
    }
    for (const [w, h, state] of cases) {
      await page.setViewportSize({ width: w, height: h });
      await page.goto(`${base}?still&state=${state}`);
      await ready(page);
      if (state === 'updating') await page.waitForFunction(() => document.getElementById('stRight').textContent !== '', null, WAIT);
      const cut = await page.evaluate(() => {
        const out = [];
        for (const id of ['stTitle', 'stRight', 'stSub', 'playLabel', 'chanName']) {
          const e = document.getElementById(id);
          if (e.scrollWidth > e.clientWidth + 1 || e.scrollHeight > e.clientHeight + 1) out.push(id);
        }
        const box = (id) => document.getElementById(id).getBoundingClientRect();
        if (box('status').right > box('moreBtn').left) out.push('status over the actions');
        if (box('status').bottom > window.innerHeight) out.push('status below the window');
        return out;
      });
      assert.deepEqual(cut, [], `${state} at ${w} x ${h}`);
    }
  });

  test('screenshots of every state', async (t) => {
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    const page = await newPage(t);
    const shots = [
      ...['checking', 'install', 'update', 'updating', 'ready', 'soon', 'offline', 'paused', 'error', 'starting', 'running', 'signin'].map((s) => [s, `state=${s}`]),
      ['ready-unverified-menu', 'state=ready&unverified&menu=channel'],
      ['update-more-menu', 'state=update&menu=more'],
      ['offline-account-menu', 'state=offline&menu=account'],
      ['notes', 'state=update&tab=notes'],
      ['settings', 'state=ready&tab=settings'],
    ];
    for (const [name, q] of shots) {
      await page.goto(`${base}?still&${q}`);
      await ready(page);
      await page.screenshot({ path: path.join(ARTIFACTS, `${name}.png`) });
    }
    // A dialog over the page.
    await page.goto(`${base}?still&state=ready&tab=settings`);
    await ready(page);
    await page.locator('#advanced summary').click();
    await page.locator('#btnUninstall').click();
    await page.locator('#modal').waitFor({ state: 'visible', ...WAIT });
    await page.screenshot({ path: path.join(ARTIFACTS, 'dialog-uninstall.png') });
    // A toast over the banner's page.
    await page.goto(`${base}?still&state=update&unverified`);
    await ready(page);
    await page.locator('#btnResend').click();
    await page.locator('#toast').waitFor({ state: 'visible', ...WAIT });
    await page.screenshot({ path: path.join(ARTIFACTS, 'toast.png') });
    // A refused sign-in.
    await page.goto(`${base}?still&state=signin`);
    await ready(page);
    await page.fill('#siLogin', 'astrid');
    await page.fill('#siPassword', 'wrong');
    await page.locator('#siGo').click();
    await page.waitForFunction(() => document.getElementById('siErr').textContent !== '', null, WAIT);
    await page.screenshot({ path: path.join(ARTIFACTS, 'signin-refused.png') });
  });
});

// ---- against the fake bridge ------------------------------------------------------

describe('play button', () => {
  // [status, view changes, label, the call it makes]
  const cases = [
    ['ready', {}, 'PLAY', 'Play'],
    ['updating', {}, 'PAUSE', 'Pause'],
    ['install', { installed: null }, 'INSTALL', 'Update'],
    ['update', {}, 'UPDATE', 'Update'],
    ['paused', {}, 'RESUME', 'Update'],
    ['soon', { installed: null, available: null }, 'CHECK AGAIN', 'Refresh'],
    ['offline', { installed: null, available: null }, 'RETRY', 'Refresh'],
    ['error', {}, 'RETRY', 'Update'],
    ['error', { available: null }, 'RETRY', 'Refresh'],
  ];
  for (const [status, extra, label, op] of cases) {
    test(`${label} in "${status}"${extra.available === null ? ' without a build' : ''} calls ${op}`, async (t) => {
      const page = await openWithBridge(t, makeView(status, extra));
      assert.equal(await text(page, '#playLabel'), label);
      await page.locator('#play').click();
      await waitCalls(page, op);
      const ops = (await calls(page)).map((c) => c.name).filter((n) => ['Play', 'Pause', 'Update', 'Refresh'].includes(n));
      assert.deepEqual(ops, [op]);
    });
  }

  test('the same label does what the latest view says', async (t) => {
    const page = await openWithBridge(t, makeView('error'));
    await page.locator('#play').click();
    await waitCalls(page, 'Update');
    // Still "RETRY", but with no build on offer only a check makes sense.
    await emit(page, 'view', makeView('error', { available: null }));
    assert.equal(await text(page, '#playLabel'), 'RETRY');
    await page.locator('#play').click();
    await waitCalls(page, 'Refresh');
    const ops = (await calls(page)).map((c) => c.name).filter((n) => ['Play', 'Pause', 'Update', 'Refresh'].includes(n));
    assert.deepEqual(ops, ['Update', 'Refresh']);
  });

  test('a failure shows its text in an error toast', async (t) => {
    const page = await openWithBridge(t, makeView('ready'), { Play: { error: 'Error: The game is already running.' } });
    await page.locator('#play').click();
    await page.locator('#toast').waitFor({ state: 'visible', ...WAIT });
    assert.equal(await text(page, '#toast'), 'The game is already running.');
    assert.equal(await page.locator('#toast').evaluate((e) => e.classList.contains('error')), true);
  });

  test('a disabled button calls nothing', async (t) => {
    const page = await openWithBridge(t, makeView('running'));
    assert.equal(await page.locator('#play').isDisabled(), true);
    await page.locator('#play').click({ force: true });
    // The More menu's check is a later call: once it arrives, a call from
    // the play button would have been recorded before it.
    await page.locator('#moreBtn').click();
    await page.locator('#mCheck').click();
    await waitCalls(page, 'Refresh');
    assert.deepEqual((await calls(page)).map((c) => c.name).filter((n) => n !== 'View' && n !== 'News'), ['Refresh']);
  });
});

describe('sign-in form', () => {
  const signinView = () => makeView('signin', { account: null, available: null });

  test('empty fields are refused before any call', async (t) => {
    const page = await openWithBridge(t, signinView());
    // [login, password]
    const cases = [
      ['', ''],
      ['astrid', ''],
      ['   ', 'secret'],
      ['', 'secret'],
    ];
    for (const [login, password] of cases) {
      await page.fill('#siLogin', login);
      await page.fill('#siPassword', password);
      await page.evaluate(() => (document.getElementById('siErr').textContent = 'old'));
      await page.locator('#siGo').click();
      assert.equal(await text(page, '#siErr'), 'Enter your name or e-mail and your password.', JSON.stringify([login, password]));
    }
    assert.deepEqual(await calls(page, 'SignIn'), []);
  });

  test('one sign-in at a time; a failure shows its text and selects the password', async (t) => {
    const page = await openWithBridge(t, signinView());
    await page.evaluate(() => window.__hold.add('SignIn'));
    await page.fill('#siLogin', ' astrid ');
    await page.fill('#siPassword', 'wrong');
    await page.locator('#siPassword').press('Enter');
    await page.waitForFunction(() => window.__held('SignIn'), null, WAIT);
    assert.equal(await page.locator('#siGo').evaluate((b) => b.classList.contains('busy')), true);
    await page.locator('#siGo').click();
    await page.locator('#siPassword').press('Enter');
    await page.evaluate(() => window.__settle('SignIn', { error: 'Error: Name or password is wrong.' }));
    await page.waitForFunction(() => document.getElementById('siErr').textContent !== '', null, WAIT);
    assert.equal(await text(page, '#siErr'), 'Name or password is wrong.');
    assert.equal(await page.locator('#siGo').evaluate((b) => b.classList.contains('busy')), false);
    const sel = await page.evaluate(() => {
      const p = document.getElementById('siPassword');
      return { active: document.activeElement === p, start: p.selectionStart, end: p.selectionEnd };
    });
    assert.deepEqual(sel, { active: true, start: 0, end: 5 });
    // The login goes as typed, blanks and all.
    assert.deepEqual(await calls(page, 'SignIn'), [{ name: 'SignIn', args: [' astrid ', 'wrong'] }]);
  });

  test('success empties the password; the launcher\'s message lands in the error line', async (t) => {
    const page = await openWithBridge(t, signinView());
    await page.fill('#siLogin', 'astrid');
    await page.fill('#siPassword', 'secret');
    await page.locator('#siGo').click();
    await waitCalls(page, 'SignIn');
    await page.waitForFunction(() => document.getElementById('siPassword').value === '', null, WAIT);
    assert.equal(await text(page, '#siErr'), '');
    await emit(page, 'view', makeView('signin', { account: null, signInMessage: 'Your session ended.' }));
    assert.equal(await text(page, '#siErr'), 'Your session ended.');
    // An empty message leaves the line alone.
    await emit(page, 'view', makeView('signin', { account: null, signInMessage: '' }));
    assert.equal(await text(page, '#siErr'), 'Your session ended.');
  });

  test('the links open the account pages', async (t) => {
    const page = await openWithBridge(t, signinView());
    await page.locator('#siRegister').click();
    await page.locator('#siForgot').click();
    const got = await waitCalls(page, 'OpenAccountPage', 2);
    assert.deepEqual(got.map((c) => c.args), [['register'], ['forgot']]);
  });
});

describe('channel menu', () => {
  test('entries, the locked one, and a switch', async (t) => {
    const page = await openWithBridge(t, makeView('ready'));
    assert.equal(await text(page, '#chanName'), 'Stable');
    await page.locator('#chanBtn').click();
    const entries = await page.locator('#chanMenu .chanItem').evaluateAll((els) =>
      els.map((e) => ({ text: e.innerText.replace(/\s+/g, ' ').trim(), selected: e.classList.contains('selected') })),
    );
    assert.deepEqual(entries, [
      { text: 'Stable For everyone.', selected: true },
      { text: 'Beta A few days ahead.', selected: false },
      { text: 'Nightly LOCKED Your account has no access yet.', selected: false },
    ]);
    await page.locator('#chanMenu .chanItem[data-id="dev"]').click();
    assert.equal(await page.locator('#chanMenu').isVisible(), true);
    // The selected channel closes the menu without saving.
    await page.locator('#chanMenu .chanItem[data-id="stable"]').click();
    assert.equal(await page.locator('#chanMenu').isVisible(), false);
    await page.locator('#chanBtn').click();
    await page.locator('#chanMenu .chanItem[data-id="beta"]').click();
    const saved = await waitCalls(page, 'SaveSettings');
    assert.deepEqual(saved, [{ name: 'SaveSettings', args: [{ ...SETTINGS, channel: 'beta' }] }]);
    assert.equal(await page.locator('#chanMenu').isVisible(), false);
  });

  test('a switch during an update only toasts', async (t) => {
    const page = await openWithBridge(t, makeView('ready'));
    // A progress record makes the page "updating" before any view says so.
    await emit(page, 'progress', { phase: 'download', done: 1, total: 10, net: 1, netTotal: 10, speed: 5, eta: 2 });
    await page.locator('#chanBtn').click();
    await page.locator('#chanMenu .chanItem[data-id="beta"]').click();
    await page.locator('#toast').waitFor({ state: 'visible', ...WAIT });
    assert.equal(await text(page, '#toast'), 'Pause the download before switching channels.');
    assert.equal(await page.locator('#toast').evaluate((e) => e.classList.contains('error')), false);
    assert.equal(await page.locator('#chanMenu').isVisible(), false);
    assert.deepEqual(await calls(page, 'SaveSettings'), []);
  });

  test('one menu at a time; Escape and a click outside close them', async (t) => {
    const page = await openWithBridge(t, makeView('ready'));
    await page.locator('#chanBtn').click();
    await page.locator('#moreBtn').click();
    assert.equal(await page.locator('#chanMenu').isVisible(), false);
    assert.equal(await page.locator('#moreMenu').isVisible(), true);
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('#moreMenu').isVisible(), false);
    await page.locator('#acctBtn').click();
    assert.equal(await page.locator('#acctMenu').isVisible(), true);
    await page.mouse.click(900, 400);
    assert.equal(await page.locator('#acctMenu').isVisible(), false);
  });
});

describe('data from the launcher and the feed', () => {
  const HOSTILE = '<img src=x onerror="window.__hit = 1">';
  // Each element below the given one: its class and, for a leaf, its text.
  const tree = (el) =>
    [...el.querySelectorAll('*')].map((e) => (e.children.length ? e.className : `${e.className}: ${e.textContent}`));

  test('is placed as text, in the markup the style sheet expects', async (t) => {
    const view = makeView('install', {
      installed: null,
      freeSpace: 1_000_000_000,
      channels: [
        { id: 'stable', name: `Stable ${HOSTILE}`, desc: '<b>bold</b> & co', ent: '', locked: false },
        { id: 'dev', name: '<i>Nightly</i>', desc: HOSTILE, ent: 'nightly', locked: true },
      ],
    });
    const news = [...newsItems(1), { ...newsItems(2)[1], title: HOSTILE, date: '<b>1 Dec</b>' }];
    const page = await openWithBridge(t, view, { News: { result: news } });

    assert.deepEqual(await page.locator('#stSub').evaluate((e) => [e.textContent, ...[...e.children].map((c) => c.className)]), [
      '1.5.0 · build 1517 · 4.10 GB on disk · 1.00 GB free · not enough space',
      'warn',
    ]);
    await emit(page, 'view', { ...view, status: 'error', message: HOSTILE });
    assert.deepEqual(await page.locator('#stSub').evaluate((e) => [e.textContent, ...[...e.children].map((c) => c.className)]), [
      HOSTILE,
      'warn',
    ]);

    await page.locator('#chanBtn').click();
    const entries = await page.locator('#chanMenu .chanItem').evaluateAll((els, fn) => els.map(new Function(`return ${fn}`)()), tree.toString());
    assert.deepEqual(entries, [
      ['chTop', `chName: Stable ${HOSTILE}`, 'tick: ', 'chDesc: <b>bold</b> & co'],
      ['chTop', 'chName: <i>Nightly</i>', 'lockTag: LOCKED', 'chDesc: Your account has no access yet.'],
    ]);
    assert.equal(await page.locator('#chanMenu .tick').getAttribute('aria-hidden'), 'true');

    await page.waitForFunction(() => !document.querySelector('#news .placeholder'), null, WAIT);
    const rows = await page.locator('#news .newsRow').evaluateAll((els, fn) => els.map(new Function(`return ${fn}`)()), tree.toString());
    assert.deepEqual(rows, [['thumb: ', 'nText', `nTitle: ${HOSTILE}`, 'nDate: <b>1 Dec</b>']]);
    // A row's date stands on its own line: no separator leads it. The card's
    // date follows its kicker and keeps one.
    const before = (sel) => page.locator(sel).evaluate((e) => getComputedStyle(e, '::before').content);
    assert.equal(await before('#news .nDate'), 'none');
    assert.equal(await before('#feature .date'), '"·"');
    assert.equal(await page.evaluate(() => window.__hit), undefined);
  });
});

describe('dialogs', () => {
  const openSettings = async (page) => {
    await page.locator('.tab[data-tab="settings"]').click();
    await page.locator('#advanced summary').click();
  };
  const button = (page, name) => page.locator('#modalActions button', { hasText: name });

  // [case, how the dialog ends, expected SetInstallDir arguments or null]
  const moves = [
    ['Move', (page) => button(page, 'Move').click(), ['/mnt/big/vorn', true]],
    ['Use the new folder', (page) => button(page, 'Use the new folder').click(), ['/mnt/big/vorn', false]],
    ['Cancel', (page) => button(page, 'Cancel').click(), null],
    ['Escape', (page) => page.keyboard.press('Escape'), null],
  ];
  for (const [name, end, want] of moves) {
    test(`moving the installation: ${name}`, async (t) => {
      const page = await openWithBridge(t, makeView('ready'), { ChooseInstallDir: { result: '/mnt/big/vorn' } });
      await page.locator('.tab[data-tab="settings"]').click();
      await page.locator('#btnChange').click();
      await page.locator('#modal').waitFor({ state: 'visible', ...WAIT });
      assert.equal(await text(page, '#modalTitle'), 'Move the game?');
      assert.equal(
        await page.locator('#modalText').evaluate((e) => e.innerText),
        'VORN is installed in\n/games/vorn\n\nMove it to\n/mnt/big/vorn?\nNothing is downloaded again.',
      );
      assert.deepEqual(await page.locator('#modalActions button').allTextContents(), ['Cancel', 'Use the new folder', 'Move']);
      assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Move');
      await end(page);
      await page.locator('#modal').waitFor({ state: 'hidden', ...WAIT });
      if (want) {
        const got = await waitCalls(page, 'SetInstallDir');
        assert.deepEqual(got.map((c) => c.args), [want]);
      } else {
        // Another call after the dialog: had SetInstallDir been made, it came first.
        await page.locator('#advanced summary').click();
        await page.locator('#btnLogs').click();
        await waitCalls(page, 'OpenLogs');
        assert.deepEqual(await calls(page, 'SetInstallDir'), []);
      }
    });
  }

  test('moving without an installed build asks nothing; a cancelled choice does nothing', async (t) => {
    const page = await openWithBridge(t, makeView('install', { installed: null }), { ChooseInstallDir: { result: '/mnt/big/vorn' } });
    await page.locator('.tab[data-tab="settings"]').click();
    await page.locator('#btnChange').click();
    const got = await waitCalls(page, 'SetInstallDir');
    assert.deepEqual(got.map((c) => c.args), [['/mnt/big/vorn', false]]);
    assert.equal(await page.locator('#modal').isVisible(), false);
    await page.evaluate(() => (window.__answers.ChooseInstallDir = { result: '' }));
    await page.locator('#btnChange').click();
    await waitCalls(page, 'ChooseInstallDir', 2);
    await page.locator('#advanced summary').click();
    await page.locator('#btnLogs').click();
    await waitCalls(page, 'OpenLogs');
    assert.equal((await calls(page, 'SetInstallDir')).length, 1);
  });

  test('uninstall: Cancel keeps the game, Uninstall removes it and toasts', async (t) => {
    const page = await openWithBridge(t, makeView('ready'));
    await openSettings(page);
    await page.locator('#btnUninstall').click();
    assert.equal(await text(page, '#modalTitle'), 'Uninstall VORN?');
    assert.equal(
      await text(page, '#modalText'),
      'The game files are removed. Your saved worlds stay on this PC, and you can install again any time.',
    );
    assert.equal(await button(page, 'Uninstall').evaluate((b) => b.classList.contains('danger')), true);
    await button(page, 'Cancel').click();
    await page.locator('#btnUninstall').click();
    await button(page, 'Uninstall').click();
    await waitCalls(page, 'UninstallGame');
    await page.locator('#toast').waitFor({ state: 'visible', ...WAIT });
    assert.equal(await text(page, '#toast'), 'The game was uninstalled.');
    assert.equal((await calls(page, 'UninstallGame')).length, 1);
  });

  test('uninstall is disabled with nothing installed', async (t) => {
    const page = await openWithBridge(t, makeView('install', { installed: null }));
    await openSettings(page);
    assert.equal(await page.locator('#btnUninstall').isDisabled(), true);
  });

  test('sign-out: Escape keeps the session, Sign out ends it', async (t) => {
    const page = await openWithBridge(t, makeView('ready'));
    await page.locator('#acctBtn').click();
    await page.locator('#acctSignOut').click();
    assert.equal(await text(page, '#modalTitle'), 'Sign out?');
    assert.equal(await text(page, '#modalText'), 'You can play installed builds again after signing in.');
    await page.keyboard.press('Escape');
    await page.locator('#modal').waitFor({ state: 'hidden', ...WAIT });
    await page.locator('#acctBtn').click();
    await page.locator('#acctSignOut').click();
    await button(page, 'Sign out').click();
    await waitCalls(page, 'SignOut');
    assert.equal((await calls(page, 'SignOut')).length, 1);
  });
});

describe('settings', () => {
  test('each change saves the whole record with that one member changed', async (t) => {
    const page = await openWithBridge(t, makeView('ready'));
    await page.locator('.tab[data-tab="settings"]').click();
    await page.locator('#advanced summary').click();
    await page.selectOption('#limit', '20');
    await page.fill('#launchArgs', '  -windowed  ');
    await page.locator('#launchArgs').press('Tab');
    await page.locator('#closeOnPlay').check();
    await page.fill('#source', ' https://test.example/cdn ');
    await page.locator('#source').press('Tab');
    const got = await waitCalls(page, 'SaveSettings', 4);
    assert.deepEqual(got.map((c) => c.args), [
      [{ ...SETTINGS, limitMBs: 20 }],
      [{ ...SETTINGS, launchArgs: '-windowed' }],
      [{ ...SETTINGS, closeOnPlay: true }],
      [{ ...SETTINGS, source: 'https://test.example/cdn' }],
    ]);
  });

  test('a failed save shows an error toast', async (t) => {
    const page = await openWithBridge(t, makeView('ready'), { SaveSettings: { error: 'Pause the update first.' } });
    await page.locator('.tab[data-tab="settings"]').click();
    await page.selectOption('#limit', '5');
    await page.locator('#toast.error').waitFor({ state: 'visible', ...WAIT });
    assert.equal(await text(page, '#toast'), 'Pause the update first.');
  });

  test('fields follow the view; free space and about line', async (t) => {
    const page = await openWithBridge(t, makeView('ready', { settings: { ...SETTINGS, limitMBs: 50, closeOnPlay: true }, freeSpace: 182e9 }));
    await page.locator('.tab[data-tab="settings"]').click();
    assert.equal(await page.locator('#limit').inputValue(), '50');
    assert.equal(await page.locator('#launchArgs').inputValue(), '-fast');
    assert.equal(await page.locator('#closeOnPlay').isChecked(), true);
    assert.equal(await text(page, '#freeSpace'), '182 GB free on this drive');
    assert.equal(await text(page, '#installDir'), '/games/vorn');
    assert.equal(await page.locator('#installDir').getAttribute('title'), '/games/vorn');
    assert.equal(await text(page, '#about'), 'VORN Launcher 1.2.0');
    await emit(page, 'view', makeView('ready', { freeSpace: 0 }));
    assert.equal(await text(page, '#freeSpace'), '');
    assert.equal(await page.locator('#limit').inputValue(), '0');
  });
});

describe('progress and the speed graph', () => {
  const dl = (speed) => ({ phase: 'download', done: 10, total: 100, net: 10, netTotal: 100, speed, eta: 30 });

  test('hidden for the first two download records, shown from the third', async (t) => {
    const page = await openWithBridge(t, makeView('update'));
    const visible = () => page.locator('#spark').isVisible();
    await emit(page, 'progress', { phase: 'verify', done: 1, total: 2, net: 0, netTotal: 0, speed: 0, eta: -1 });
    assert.equal(await text(page, '#playLabel'), 'PAUSE');
    assert.equal(await visible(), false);
    await emit(page, 'progress', dl(1e6));
    await emit(page, 'progress', dl(2e6));
    assert.equal(await visible(), false);
    await emit(page, 'progress', dl(3e6));
    assert.equal(await visible(), true);
    assert.equal(await text(page, '#stTitle'), 'Downloading update · 10%');
    // A view that is not "updating" ends the progress display and the history.
    await emit(page, 'view', makeView('paused', { message: 'Paused.' }));
    assert.equal(await visible(), false);
    // The paused bar keeps the last width.
    assert.equal(await page.locator('#fill').evaluate((e) => parseFloat(e.style.width)), 10);
    await emit(page, 'progress', dl(4e6));
    await emit(page, 'progress', dl(5e6));
    assert.equal(await visible(), false);
  });

  test('"updated" toasts', async (t) => {
    const page = await openWithBridge(t, makeView('ready'));
    await emit(page, 'updated', undefined);
    await page.locator('#toast').waitFor({ state: 'visible', ...WAIT });
    assert.equal(await text(page, '#toast'), 'All set. Your saga awaits.');
  });
});

describe('news', () => {
  const shown = (page) =>
    page.evaluate(() => ({
      feature: !document.getElementById('feature').hidden,
      title: document.querySelector('#feature .title').textContent,
      rows: [...document.querySelectorAll('#news .newsRow')].map((r) => r.querySelector('.nTitle')?.textContent ?? 'placeholder'),
    }));

  // [case, News answer, expected]
  const cases = [
    ['none', { result: [] }, { feature: false, title: '', rows: [] }],
    ['a failure', { error: 'feed down' }, { feature: false, title: '', rows: [] }],
    ['one item', { result: newsItems(1) }, { feature: true, title: 'Post 0', rows: [] }],
    ['six items', { result: newsItems(6) }, { feature: true, title: 'Post 0', rows: ['Post 1', 'Post 2', 'Post 3', 'Post 4'] }],
    ['markup in a title stays text', { result: [...newsItems(1), { ...newsItems(2)[1], title: '<i>Longships</i> & <b>oars' }] }, { feature: true, title: 'Post 0', rows: ['<i>Longships</i> & <b>oars'] }],
  ];
  for (const [name, answer, want] of cases) {
    test(name, async (t) => {
      const page = await openWithBridge(t, makeView('ready'), { News: answer });
      await page.waitForFunction(() => !document.querySelector('#news .placeholder') && !document.getElementById('feature').classList.contains('loading'), null, WAIT);
      assert.deepEqual(await shown(page), want);
      assert.equal(await page.locator('#toast').isVisible(), false);
    });
  }

  test('cards open their addresses', async (t) => {
    const page = await openWithBridge(t, makeView('ready'), { News: { result: newsItems(3) } });
    await page.locator('#news .newsRow').nth(1).waitFor(WAIT);
    await page.locator('#feature').click();
    await page.locator('#news .newsRow').nth(1).click();
    const got = await waitCalls(page, 'OpenURL', 2);
    assert.deepEqual(got.map((c) => c.args), [['https://vorn.example.com/posts/0/'], ['https://vorn.example.com/posts/2/']]);
  });

  test('leaving sign-in loads the news again; entering it locks the page', async (t) => {
    const page = await openWithBridge(t, makeView('ready'), { News: { result: newsItems(2) } });
    await waitCalls(page, 'News', 1);
    await emit(page, 'view', makeView('signin', { account: null }));
    for (const sel of ['#left', '#bottom']) assert.equal(await page.locator(sel).isVisible(), false, sel);
    assert.equal(await page.locator('#signin').isVisible(), true);
    await emit(page, 'view', makeView('checking'));
    await waitCalls(page, 'News', 2);
    assert.equal(await page.locator('#left').isVisible(), true);
    assert.equal(await page.locator('#signin').isVisible(), false);
    // Views that stay out of sign-in load nothing more.
    await emit(page, 'view', makeView('ready'));
    await page.locator('#btnMin').click();
    await waitCalls(page, 'minimise');
    assert.equal((await calls(page, 'News')).length, 2);
  });
});

describe('title bar and account', () => {
  test('name, launcher update pill, chip and banner follow the view', async (t) => {
    const page = await openWithBridge(t, makeView('ready', { launcherUpdate: '1.3.0', account: { id: 'x', name: '', email: 'e@x', verified: false } }));
    assert.equal(await page.title(), 'VORN');
    assert.equal(await text(page, '#tbName'), 'VORN Launcher');
    assert.equal(await text(page, '#launcherUpdate'), 'Launcher 1.3.0 ready · Restart');
    assert.equal(await text(page, '#avatar'), '?');
    assert.equal(await page.locator('#verifyBanner').isVisible(), true);
    await page.locator('#launcherUpdate').click();
    await waitCalls(page, 'RestartLauncher');
    await emit(page, 'view', makeView('ready', { accountOffline: true }));
    assert.equal(await page.locator('#launcherUpdate').isVisible(), false);
    assert.equal(await text(page, '#avatar'), 'A');
    assert.equal(await text(page, '#acctMenuMail'), 'Offline - signed in on this PC');
    assert.equal(await page.locator('#verifyBanner').isVisible(), false);
    await page.locator('#btnClose').click();
    await waitCalls(page, 'quit');
  });

  test('drag regions', async (t) => {
    const page = await openWithBridge(t, makeView('ready', { launcherUpdate: '1.3.0' }));
    const region = (sel) => page.locator(sel).evaluate((e) => getComputedStyle(e).getPropertyValue('--vorn-region').trim());
    assert.equal(await region('#titlebar'), 'drag');
    assert.equal(await region('#tbRight'), 'no-drag');
    assert.equal(await region('#launcherUpdate'), 'no-drag');
  });
});
