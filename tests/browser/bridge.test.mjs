// The bridge core every shell's page bridge is built on, run in node: calls
// settled by the launcher's replies, and events to the page's listeners.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import vm from 'node:vm';

const source = fs.readFileSync(new URL('../../launcher/shell/bridge_core.js', import.meta.url), 'utf8');

// A fresh core over a transport that records what it is asked; console.error
// is the sandbox's, so that a failing listener is seen and not printed.
function makeCore(transport = {}) {
  const sent = [];
  const errors = [];
  const sandbox = { console: { error: (e) => errors.push(e) }, Promise, Map, Error };
  vm.createContext(sandbox);
  vm.runInContext(source, sandbox);
  const core = sandbox.vornBridge({ send: (id, name, args) => sent.push({ id, name, args }), ...transport });
  return { core, sent, errors };
}

const settle = (p) => p.then((v) => ({ ok: true, v }), (e) => ({ ok: false, e }));

test('a call is settled by the reply to its own id', async () => {
  const cases = [
    { reply: { result: { status: 'ready' } }, want: { ok: true, v: { status: 'ready' } } },
    { reply: { result: 0 }, want: { ok: true, v: 0 } },
    { reply: { result: null }, want: { ok: true, v: null } },
    // An operation without a result resolves to null, never undefined.
    { reply: {}, want: { ok: true, v: null } },
    { reply: { result: undefined }, want: { ok: true, v: null } },
    { reply: { error: 'the dragon ate the save' }, want: { ok: false, message: 'the dragon ate the save' } },
    // An error member wins, even an empty one.
    { reply: { error: '', result: 1 }, want: { ok: false, message: '' } },
  ];
  for (const c of cases) {
    const { core, sent } = makeCore();
    const got = settle(core.call('View', 1, 'two'));
    assert.equal(sent.length, 1);
    assert.equal(sent[0].name, 'View');
    assert.deepEqual([...sent[0].args], [1, 'two']);
    core.answer(sent[0].id, c.reply);
    const r = await got;
    assert.equal(r.ok, c.want.ok, JSON.stringify(c.reply));
    if (c.want.ok) assert.deepEqual(r.v, c.want.v, JSON.stringify(c.reply));
    else {
      assert.ok(r.e instanceof Error, JSON.stringify(c.reply));
      assert.equal(r.e.message, c.want.message);
    }
  }
});

test('replies find their calls by id, once, in any order', async () => {
  const { core, sent } = makeCore();
  const a = settle(core.call('A'));
  const b = settle(core.call('B'));
  const c = settle(core.call('C'));
  assert.equal(new Set(sent.map((s) => s.id)).size, 3, 'ids repeat');
  const id = Object.fromEntries(sent.map((s) => [s.name, s.id]));
  core.answer(id.C, { result: 'c' });
  core.answer(id.A, { result: 'a' });
  // A second reply to A, and one to an id never used, change nothing.
  core.answer(id.A, { result: 'again' });
  core.answer(999, { result: 'nobody' });
  const lost = new TypeError('Failed to fetch');
  core.fail(id.B, lost);
  core.answer(id.B, { result: 'late' });
  assert.deepEqual(await a, { ok: true, v: 'a' });
  assert.deepEqual(await c, { ok: true, v: 'c' });
  // A call that never reached the launcher fails with the transport's own error.
  assert.deepEqual(await b, { ok: false, e: lost });
});

test('events reach every listener of their name in the order sent', () => {
  const { core, errors } = makeCore();
  const got = [];
  core.on('view', (v) => got.push(['first', v]));
  core.on('view', () => {
    throw new Error('a broken listener');
  });
  core.on('view', (v) => got.push(['third', v]));
  core.on('progress', (p) => got.push(['progress', p]));
  core.deliver('view', { status: 'install' });
  core.deliver('progress', { done: 1 });
  core.deliver('view', null);
  core.deliver('nobody-listens', 1);
  assert.deepEqual(got, [
    ['first', { status: 'install' }],
    ['third', { status: 'install' }],
    ['progress', { done: 1 }],
    // JSON null arrives as no payload.
    ['first', undefined],
    ['third', undefined],
  ]);
  assert.equal(errors.length, 2, 'a failing listener is reported each time');
});

test('held events wait for the page to subscribe, then come in order', async () => {
  const listened = [];
  const { core } = makeCore({ holdEvents: true, listen: (n) => listened.push(n) });
  core.deliver('view', { status: 'checking' });
  core.deliver('progress', { done: 1 });
  const got = [];
  core.on('view', (v) => got.push(['view', v.status]));
  core.on('progress', (p) => got.push(['progress', p.done]));
  assert.deepEqual(got, [], 'held events came before the page had subscribed to all it wants');
  await Promise.resolve();
  assert.deepEqual(got, [
    ['view', 'checking'],
    ['progress', 1],
  ]);
  assert.deepEqual(listened, ['view', 'progress']);
  // From then on, events go straight through.
  core.deliver('view', { status: 'ready' });
  assert.deepEqual(got.at(-1), ['view', 'ready']);
});

test('a transport may take the held events over', async () => {
  let handed = null;
  const { core } = makeCore({
    holdEvents: true,
    first: (waiting, dispatch) => {
      handed = [...waiting].map((e) => e[0]);
      dispatch('view', { status: 'greeting' });
    },
  });
  core.deliver('view', { status: 'held' });
  const got = [];
  core.on('view', (v) => got.push(v.status));
  await Promise.resolve();
  assert.deepEqual(handed, ['view']);
  assert.deepEqual(got, ['greeting']);
});
