import { test } from 'node:test';
import assert from 'node:assert/strict';
import { importFrontend } from './lib/frontend.mjs';

const f = await importFrontend('js/format.js');

test('sizes', () => {
  const cases = [
    [undefined, '–'],
    [null, '–'],
    [-1, '–'],
    [0, '0 B'],
    [999, '999 B'],
    [1000, '1.00 KB'],
    [99_900, '99.9 KB'],
    [150_000, '150 KB'],
    [48_200_000, '48.2 MB'],
    [312_000_000, '312 MB'],
    [4_100_000_000, '4.10 GB'],
    [1.5e12, '1.50 TB'],
    // The largest unit keeps growing instead of running out of units.
    [2.5e15, '2500 TB'],
  ];
  for (const [n, want] of cases) assert.equal(f.formatSize(n), want, `size(${n})`);
});

test('durations', () => {
  const cases = [
    [undefined, ''],
    [-1, ''],
    [Infinity, ''],
    [NaN, ''],
    [0, '0 s'],
    [59.4, '59 s'],
    // Rounded first: 59.6 is a whole minute.
    [59.6, '1 min 00 s'],
    [61, '1 min 01 s'],
    [3599, '59 min 59 s'],
    [3600, '1 h 0 min'],
    [3725, '1 h 2 min'],
    [90061, '25 h 1 min'],
  ];
  for (const [s, want] of cases) assert.equal(f.formatDuration(s), want, `duration(${s})`);
});

test('build labels', () => {
  const cases = [
    [null, ''],
    [{ version: '1.4.0', build: '1402' }, '1.4.0 · build 1402'],
    [{ version: '1.4.0', build: '1.4.0' }, '1.4.0'],
    [{ version: '1.4.0', build: '' }, '1.4.0'],
  ];
  for (const [b, want] of cases) assert.equal(f.buildLabel(b), want, JSON.stringify(b));
});

test('error texts drop one leading "Error: "', () => {
  const cases = [
    [new Error('disk full'), 'disk full'],
    ['Error: disk full', 'disk full'],
    [new Error('Error: disk full'), 'disk full'],
    [new Error('Error: Error: twice'), 'Error: twice'],
    [new Error('not an Error: here'), 'not an Error: here'],
  ];
  for (const [e, want] of cases) assert.equal(f.errorText(e), want);
});

const INST = { build: '1402', version: '1.4.0' };
const AV = { build: '1517', version: '1.5.0', size: 4_100_000_000, download: 312_000_000 };
const CHANNELS = [
  { id: 'stable', name: 'Stable', desc: '', ent: '', locked: false },
  { id: 'beta', name: 'Beta', desc: '', ent: 'beta', locked: true },
];
function view(status, extra = {}) {
  return {
    status,
    message: '',
    installed: INST,
    available: AV,
    settings: { channel: 'stable' },
    channels: CHANNELS,
    name: 'VORN',
    freeSpace: 0,
    repairing: false,
    moving: false,
    ...extra,
  };
}

test('status block per status', () => {
  // [case, view, progress, expected fields]
  const cases = [
    ['signin', view('signin'), null, { title: '', sub: '', label: 'PLAY', disabled: true, bar: 'hidden' }],
    ['checking, installed', view('checking'), null, { title: 'Consulting the runes…', sub: 'Installed: 1.4.0 · build 1402', label: 'PLAY', disabled: true, bar: 'indeterminate' }],
    ['checking, nothing installed', view('checking', { installed: null }), null, { sub: '', label: '…', disabled: true }],
    ['install, free space not measured', view('install', { installed: null }), null, { title: 'Ready to install', right: '312 MB download', sub: '1.5.0 · build 1517 · 4.10 GB on disk', label: 'INSTALL', disabled: false, secondary: false, bar: 'hidden' }],
    ['install, enough space', view('install', { installed: null, freeSpace: 182e9 }), null, { sub: '1.5.0 · build 1517 · 4.10 GB on disk · 182 GB free', warn: '' }],
    ['install, too little space', view('install', { installed: null, freeSpace: 2.4e9 }), null, { sub: '1.5.0 · build 1517 · 4.10 GB on disk · 2.40 GB free', warn: '· not enough space' }],
    ['install, free space unknown', view('install', { installed: null, freeSpace: -1 }), null, { sub: '1.5.0 · build 1517 · 4.10 GB on disk' }],
    ['update', view('update'), null, { title: 'Update available', right: '312 MB download', sub: '1.4.0 · build 1402  →  1.5.0 · build 1517', label: 'UPDATE' }],
    ['ready without message', view('ready'), null, { title: 'Ready for the saga', sub: '1.4.0 · build 1402 · Stable', label: 'PLAY', breathe: true }],
    ['ready with message, as plain text', view('ready', { message: 'All <good>' }), null, { sub: 'All <good>' }],
    ['ready on an unknown channel shows its id', view('ready', { settings: { channel: 'qa' } }), null, { sub: '1.4.0 · build 1402 · qa' }],
    ['soon, installed', view('soon', { available: null }), null, { title: 'Ready for the saga', sub: 'Installed: 1.4.0 · build 1402', label: 'PLAY', secondary: false }],
    ['soon, nothing installed', view('soon', { installed: null, available: null, settings: { channel: 'beta' } }), null, { title: 'The gates open soon', sub: 'There is no build on Beta yet. The devlog tells you when.', label: 'CHECK AGAIN', secondary: true }],
    ['offline, installed', view('offline', { available: null, message: 'No net.' }), null, { title: 'Offline', sub: 'No net. · Installed: 1.4.0 · build 1402', label: 'PLAY', secondary: false }],
    ['offline, nothing installed', view('offline', { installed: null, available: null, message: 'No net.' }), null, { title: 'Cannot reach the update server', sub: 'No net.', label: 'RETRY', secondary: true }],
    ['paused', view('paused', { message: 'Paused.' }), null, { title: 'Paused', sub: 'Paused.', label: 'RESUME', bar: 'paused', width: null }],
    ['starting', view('starting'), null, { title: 'Raising the sails…', sub: 'Starting VORN', label: 'STARTING', disabled: true, bar: 'indeterminate' }],
    ['running', view('running'), null, { title: 'The saga continues', sub: 'VORN is running', label: 'PLAYING', disabled: true, bar: 'hidden' }],
    ['error, message as a warning', view('error', { message: 'a & <b>' }), null, { title: 'Something went wrong', sub: '', warn: 'a & <b>', label: 'RETRY', secondary: true }],
    ['unknown status', view('later'), null, { title: '', label: 'PLAY', disabled: false, bar: 'hidden' }],
  ];
  for (const [name, v, p, want] of cases) {
    const m = f.statusModel(v, p);
    for (const [k, w] of Object.entries(want)) assert.deepEqual(m[k], w, `${name}: ${k}`);
  }
});

test('status block while updating', () => {
  const dl = (o) => ({ phase: 'download', done: 48_200_000, total: 312_000_000, net: 0, netTotal: 0, speed: 12_500_000, eta: 61, ...o });
  const cases = [
    ['no progress yet', view('updating'), null, { title: 'Preparing…', bar: 'indeterminate', right: '', sub: '' }],
    ['check phase, moving', view('updating', { moving: true }), { phase: 'check', done: 0, total: 0 }, { title: 'Preparing the move…', bar: 'indeterminate' }],
    ['check phase, repairing', view('updating', { repairing: true }), { phase: 'check', done: 0, total: 0 }, { title: 'Preparing repair…' }],
    ['download with speed and estimate', view('updating'), dl(), { title: 'Downloading update · 15%', width: '15.4%', right: '48.2 MB / 312 MB', sub: '12.5 MB/s · 1 min 01 s left', bar: 'shown', label: 'PAUSE', secondary: true }],
    ['download, no estimate', view('updating'), dl({ eta: -1 }), { sub: '12.5 MB/s' }],
    ['download, no speed yet', view('updating'), dl({ speed: 0, eta: -1 }), { sub: '' }],
    ['download of a first install', view('updating', { installed: null }), dl(), { title: 'Downloading · 15%' }],
    ['more done than total is capped', view('updating'), dl({ done: 400_000_000 }), { title: 'Downloading update · 100%', width: '100.0%' }],
    ['no total', view('updating'), dl({ done: 5, total: 0 }), { title: 'Downloading update · 0%', width: '0.0%' }],
    ['verify', view('updating'), { phase: 'verify', done: 1e9, total: 4e9 }, { title: 'Checking files · 25%', right: '1.00 GB / 4.00 GB', sub: '' }],
    ['verify while repairing', view('updating', { repairing: true }), { phase: 'verify', done: 1, total: 3 }, { title: 'Checking every file · 33%', width: '33.3%' }],
    ['copy', view('updating'), { phase: 'copy', done: 1, total: 2 }, { title: 'Reusing local data · 50%' }],
    ['copy while moving', view('updating', { moving: true }), { phase: 'copy', done: 1, total: 2 }, { title: 'Moving the game · 50%' }],
    ['apply counts files', view('updating'), { phase: 'apply', done: 12, total: 480 }, { title: 'Putting files in place · 2%', right: '12 / 480 files' }],
    ['done', view('updating'), { phase: 'done', done: 1, total: 1 }, { title: 'Finishing · 100%' }],
    ['done with nothing counted', view('updating'), { phase: 'done', done: 0, total: 0 }, { title: 'Finishing · 100%', width: '100.0%' }],
    ['a phase of its own name', view('updating'), { phase: 'stage', done: 1, total: 4 }, { title: 'stage · 25%', right: '1 B / 4 B' }],
  ];
  for (const [name, v, p, want] of cases) {
    const m = f.statusModel(v, p);
    for (const [k, w] of Object.entries(want)) assert.deepEqual(m[k], w, `${name}: ${k}`);
  }
});

// The button's action comes with its label and never from it: the same
// "RETRY" does different things, and a disabled button does nothing.
test('play button actions', () => {
  // [case, view, progress, label, action]
  const cases = [
    ['ready', view('ready'), null, 'PLAY', 'play'],
    ['soon with a build installed', view('soon', { available: null }), null, 'PLAY', 'play'],
    ['offline with a build installed', view('offline', { available: null }), null, 'PLAY', 'play'],
    ['updating', view('updating'), null, 'PAUSE', 'pause'],
    ['a progress record before the view says updating', view('updating'), { phase: 'download', done: 1, total: 2 }, 'PAUSE', 'pause'],
    ['soon, nothing installed', view('soon', { installed: null, available: null }), null, 'CHECK AGAIN', 'refresh'],
    ['offline, nothing installed', view('offline', { installed: null, available: null }), null, 'RETRY', 'refresh'],
    ['offline with a build on offer', view('offline', { installed: null }), null, 'RETRY', 'refresh'],
    ['error with a build on offer', view('error'), null, 'RETRY', 'update'],
    ['error without a build', view('error', { available: null }), null, 'RETRY', 'refresh'],
    ['install', view('install', { installed: null }), null, 'INSTALL', 'update'],
    ['update', view('update'), null, 'UPDATE', 'update'],
    ['paused', view('paused'), null, 'RESUME', 'update'],
    ['signin', view('signin'), null, 'PLAY', null],
    ['checking, installed', view('checking'), null, 'PLAY', null],
    ['checking, nothing installed', view('checking', { installed: null }), null, '…', null],
    ['starting', view('starting'), null, 'STARTING', null],
    ['running', view('running'), null, 'PLAYING', null],
  ];
  for (const [name, v, p, label, action] of cases) {
    const m = f.statusModel(v, p);
    assert.deepEqual({ label: m.label, action: m.action, disabled: m.disabled }, { label, action, disabled: action === null }, name);
  }
});

test('speed history keeps the last 60 download speeds', () => {
  let h = [];
  h = f.nextSpeedHistory(h, { phase: 'verify', speed: 5 });
  assert.deepEqual(h, []);
  h = f.nextSpeedHistory(h, { phase: 'download' });
  assert.deepEqual(h, [0]);
  for (let i = 1; i <= 70; i++) h = f.nextSpeedHistory(h, { phase: 'download', speed: i });
  assert.equal(h.length, 60);
  assert.equal(h[0], 11);
  assert.equal(h[59], 70);
  const up = view('updating');
  const dl = { phase: 'download' };
  assert.equal(f.showSpeedGraph(up, dl, [1, 2]), false);
  assert.equal(f.showSpeedGraph(up, dl, [1, 2, 3]), true);
  assert.equal(f.showSpeedGraph(up, { phase: 'apply' }, [1, 2, 3]), false);
  assert.equal(f.showSpeedGraph(view('paused'), dl, [1, 2, 3]), false);
});

test('patch notes and devlog address', () => {
  const cases = [
    [view('update', { available: { ...AV, notes: 'a\nb' } }), '1.5.0 · build 1517 · Stable', 'a\nb'],
    [view('ready', { available: { ...AV } }), '1.5.0 · build 1517 · Stable', 'No notes for this build. The devlog tells the whole story.'],
    [view('soon', { available: null }), '1.4.0 · build 1402 · Stable', 'No notes for this build. The devlog tells the whole story.'],
    [view('install', { available: null, installed: null }), '', 'No notes for this build. The devlog tells the whole story.'],
  ];
  for (const [v, head, notes] of cases) assert.deepEqual(f.notesModel(v), { head, notes });
  assert.equal(f.devlogAddress({ website: '' }), '/posts/');
  assert.equal(f.devlogAddress({ website: 'https://x.example' }), 'https://x.example/posts/');
  assert.equal(f.devlogAddress({ website: 'https://x.example/' }), 'https://x.example/posts/');
});

test('avatar letters', () => {
  const cases = [
    ['astrid', 'A'],
    ['', '?'],
    [undefined, '?'],
    ['ørn', 'Ø'],
  ];
  for (const [name, want] of cases) assert.equal(f.avatarLetter(name), want);
});
