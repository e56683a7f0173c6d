// The launcher's page: renders the views the launcher pushes and turns clicks
// into calls of its operations. Outside the launcher it runs the preview.
import {
  avatarLetter,
  channelName,
  devlogAddress,
  errorText,
  formatSize,
  nextSpeedHistory,
  notesModel,
  showSpeedGraph,
  statusModel,
} from './js/format.js';
import { startSnow } from './js/snow.js';

const $ = (id) => document.getElementById(id);

const query = new URLSearchParams(location.search);
const still = query.has('still') || matchMedia('(prefers-reduced-motion: reduce)').matches;
if (query.has('still')) document.documentElement.classList.add('still');

let bridge = window.vornBridge;
if (!bridge) {
  const { previewBridge } = await import('./js/preview.js');
  bridge = previewBridge(query);
}

// Page state.
let view = null;
let progress = null;
let speeds = [];
let signingIn = false;
let backdropStarted = false;
// What the play button does, as the last render decided; null while it is
// disabled (and before the first view).
let playAction = null;

// The bound operation behind each action of the play button.
const PLAY_OPERATIONS = { play: 'Play', pause: 'Pause', refresh: 'Refresh', update: 'Update' };

// An element with its class and children; texts become text nodes, so
// nothing from a view or the news is ever read as markup.
function make(tag, className, ...children) {
  const el = document.createElement(tag);
  if (className) el.className = className;
  el.append(...children);
  return el;
}
const plain = (s) => String(s ?? '');

// ---- toasts and dialogs ----------------------------------------------------

let toastTimer = 0;
function toast(text, error = false) {
  const t = $('toast');
  t.textContent = text;
  t.classList.toggle('error', error);
  t.hidden = false;
  // Restart the entrance for a replacing toast.
  t.classList.remove('show');
  void t.offsetWidth;
  t.classList.add('show');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    t.hidden = true;
    t.classList.remove('show');
  }, 5000);
}
const errorToast = (e) => toast(errorText(e), true);

let dialogDone = null;
// Resolves with the chosen button's value, or null for Cancel and Escape.
function dialog(title, text, buttons) {
  closeDialog(null);
  $('modalTitle').textContent = title;
  $('modalText').textContent = text;
  const row = $('modalActions');
  row.replaceChildren();
  return new Promise((resolve) => {
    dialogDone = resolve;
    for (const b of buttons) {
      const el = document.createElement('button');
      el.type = 'button';
      el.className = `btn ${b.style ?? ''}`.trim();
      el.textContent = b.text;
      el.addEventListener('click', () => closeDialog(b.value ?? null));
      row.append(el);
    }
    $('modal').hidden = false;
    row.lastElementChild?.focus();
  });
}
function closeDialog(choice) {
  if (!dialogDone) return;
  const done = dialogDone;
  dialogDone = null;
  $('modal').hidden = true;
  done(choice);
}

// ---- menus -----------------------------------------------------------------

const MENUS = ['chanMenu', 'moreMenu', 'acctMenu'];
function closeMenus() {
  for (const id of MENUS) $(id).hidden = true;
  document.body.classList.remove('menuOpen');
}
function openMenu(id) {
  const wasOpen = !$(id).hidden;
  closeMenus();
  if (wasOpen) return;
  if (id === 'chanMenu') buildChannelMenu();
  $(id).hidden = false;
  document.body.classList.add('menuOpen');
}

function buildChannelMenu() {
  const menu = $('chanMenu');
  menu.replaceChildren();
  const selected = view?.settings?.channel;
  for (const ch of view?.channels ?? []) {
    const el = document.createElement('button');
    el.type = 'button';
    el.className = 'menuItem chanItem';
    el.setAttribute('role', 'menuitem');
    el.dataset.id = ch.id;
    if (ch.locked) el.classList.add('locked');
    if (ch.id === selected) el.classList.add('selected');
    const top = make('span', 'chTop', make('span', 'chName', plain(ch.name)));
    if (ch.locked) top.append(make('span', 'lockTag', 'LOCKED'));
    if (ch.id === selected) {
      const tick = make('span', 'tick');
      tick.setAttribute('aria-hidden', 'true');
      top.append(tick);
    }
    el.append(top, make('span', 'chDesc', ch.locked ? 'Your account has no access yet.' : plain(ch.desc)));
    el.addEventListener('click', (ev) => {
      ev.stopPropagation();
      if (ch.locked) return;
      closeMenus();
      if (view?.status === 'updating') {
        toast('Pause the download before switching channels.');
        return;
      }
      if (ch.id !== view?.settings?.channel) saveSetting('channel', ch.id);
    });
    menu.append(el);
  }
}

// ---- calls -----------------------------------------------------------------

const call = (name, ...args) => bridge.call(name, ...args);
// A call whose failure nobody hears of.
const quiet = (name, ...args) => call(name, ...args).catch(() => {});
const loud = (name, ...args) => call(name, ...args).catch(errorToast);

function saveSetting(key, value) {
  if (!view?.settings) return;
  loud('SaveSettings', { ...view.settings, [key]: value });
}

// ---- rendering -------------------------------------------------------------

function render() {
  if (!view) return;
  const v = view;

  document.title = v.name;
  document.documentElement.classList.add('viewed');
  $('tbName').textContent = `${v.name} Launcher`;
  $('tagline').textContent = v.tagline ?? '';
  if (!backdropStarted && (v.backgrounds ?? []).length > 0) startBackdrop(v.backgrounds);
  $('chanName').textContent = channelName(v);

  const lu = v.launcherUpdate ?? '';
  $('launcherUpdate').hidden = lu === '';
  $('launcherUpdate').textContent = lu === '' ? '' : `Launcher ${lu} ready · Restart`;

  const signin = v.status === 'signin';
  document.body.classList.toggle('locked', signin);
  $('signin').hidden = !signin;
  if (signin && v.signInMessage) $('siErr').textContent = v.signInMessage;
  const acct = v.account;
  $('acct').hidden = !acct;
  if (acct) {
    $('acct').classList.toggle('offline', !!v.accountOffline);
    $('avatar').textContent = avatarLetter(acct.name);
    $('acctName').textContent = acct.name ?? '';
    $('acctMenuName').textContent = acct.name ?? '';
    $('acctMenuMail').textContent = v.accountOffline ? 'Offline - signed in on this PC' : (acct.email ?? '');
  }
  $('verifyBanner').hidden = !(acct && !acct.verified && !signin);

  renderStatus();
  renderSpeedGraph();
  renderSettings(v);

  const n = notesModel(v);
  $('notesHead').textContent = n.head;
  $('notes').textContent = n.notes;
}

function renderStatus() {
  const m = statusModel(view, progress);
  $('stTitle').textContent = m.title;
  $('stRight').textContent = m.right;
  const sub = [m.sub];
  if (m.warn !== '') sub.push(...(m.sub !== '' ? [' '] : []), make('span', 'warn', m.warn));
  $('stSub').replaceChildren(...sub);
  playAction = m.action;
  $('playLabel').textContent = m.label;
  const play = $('play');
  play.disabled = m.disabled;
  play.classList.toggle('secondary', m.secondary);
  play.classList.toggle('breathe', m.breathe && !m.disabled);
  const bar = $('progress');
  bar.hidden = m.bar === 'hidden';
  bar.classList.toggle('indeterminate', m.bar === 'indeterminate');
  bar.classList.toggle('paused', m.bar === 'paused');
  if (m.width !== null) $('fill').style.width = m.width;
}

function renderSpeedGraph() {
  const c = $('spark');
  const show = showSpeedGraph(view, progress, speeds);
  c.hidden = !show;
  if (!show) return;
  const dpr = window.devicePixelRatio || 1;
  const w = Math.max(1, Math.round(c.clientWidth * dpr));
  const h = Math.max(1, Math.round(c.clientHeight * dpr));
  if (c.width !== w) c.width = w;
  if (c.height !== h) c.height = h;
  const g = c.getContext('2d');
  g.clearRect(0, 0, w, h);
  const top = Math.max(...speeds) * 1.15 || 1;
  const step = w / 59;
  const x = (i) => w - (speeds.length - 1 - i) * step;
  const y = (s) => h - (s / top) * h;
  g.beginPath();
  g.moveTo(x(0), h);
  speeds.forEach((s, i) => g.lineTo(x(i), y(s)));
  g.lineTo(w, h);
  g.closePath();
  const grad = g.createLinearGradient(0, 0, 0, h);
  grad.addColorStop(0, 'rgba(217,173,98,.55)');
  grad.addColorStop(1, 'rgba(217,173,98,0)');
  g.fillStyle = grad;
  g.fill();
  g.beginPath();
  speeds.forEach((s, i) => (i ? g.lineTo(x(i), y(s)) : g.moveTo(x(i), y(s))));
  g.strokeStyle = 'rgba(240,207,138,.8)';
  g.lineWidth = dpr;
  g.stroke();
}

function renderSettings(v) {
  const s = v.settings ?? {};
  // Isolated so that the right-to-left cut keeps a path's slashes in place.
  $('installDir').firstElementChild.textContent = s.installDir ?? '';
  $('installDir').title = s.installDir ?? '';
  $('freeSpace').textContent = v.freeSpace > 0 ? `${formatSize(v.freeSpace)} free on this drive` : '';
  const limit = $('limit');
  if (document.activeElement !== limit) {
    const want = String(s.limitMBs ?? 0);
    if (![...limit.options].some((o) => o.value === want)) {
      const o = document.createElement('option');
      o.value = want;
      o.textContent = `${want} MB/s`;
      limit.append(o);
    }
    limit.value = want;
  }
  if (document.activeElement !== $('launchArgs')) $('launchArgs').value = s.launchArgs ?? '';
  if (document.activeElement !== $('source')) $('source').value = s.source ?? '';
  $('closeOnPlay').checked = !!s.closeOnPlay;
  $('btnUninstall').disabled = !v.installed;
  $('about').textContent = `${v.name} Launcher ${v.launcherVersion ?? ''}`;
}

// ---- backdrop ---------------------------------------------------------------

function startBackdrop(list) {
  backdropStarted = true;
  const box = $('bg');
  const slides = list.map((src) => {
    const el = document.createElement('div');
    el.className = 'slide';
    el.style.backgroundImage = `url("${encodeURI(src)}")`;
    box.append(el);
    return el;
  });
  let current = -1;
  const show = (i) => {
    if (current >= 0) slides[current].classList.remove('on');
    current = i;
    const el = slides[i];
    // Restart the slow zoom from scale 1 (a slide shown before; the first
    // needs no restart, and reading its size would lay the page out early).
    if (el.classList.contains('shown')) {
      el.classList.remove('on');
      void el.offsetWidth;
    }
    el.classList.add('on', 'shown');
  };
  show(0);
  if (slides.length > 1 && !still) {
    setInterval(() => show((current + 1) % slides.length), 14000);
  }
}

// ---- news --------------------------------------------------------------------

async function loadNews() {
  const feature = $('feature');
  const list = $('news');
  feature.hidden = false;
  feature.classList.add('loading');
  feature.querySelector('.img').style.backgroundImage = '';
  for (const sel of ['.title', '.summary', '.date']) feature.querySelector(sel).textContent = '';
  list.replaceChildren();
  for (let i = 0; i < 3; i++) {
    const ph = document.createElement('div');
    ph.className = 'newsRow placeholder';
    list.append(ph);
  }
  let items;
  try {
    items = await call('News');
  } catch {
    items = [];
  }
  if (!Array.isArray(items)) items = [];
  feature.classList.remove('loading');
  list.replaceChildren();
  if (items.length === 0) {
    feature.hidden = true;
    delete feature.dataset.url;
    return;
  }
  const first = items[0];
  feature.dataset.url = first.url ?? '';
  feature.querySelector('.img').style.backgroundImage = first.image ? `url("${encodeURI(first.image)}")` : '';
  feature.querySelector('.title').textContent = first.title ?? '';
  feature.querySelector('.summary').textContent = first.summary ?? '';
  feature.querySelector('.date').textContent = first.date ?? '';
  items.slice(1, 5).forEach((it, k) => {
    const row = document.createElement('button');
    row.type = 'button';
    row.className = 'newsRow';
    row.style.animationDelay = `${(0.28 + 0.06 * k).toFixed(2)}s`;
    row.append(
      make('span', 'thumb'),
      make('span', 'nText', make('span', 'nTitle', plain(it.title)), make('span', 'nDate', plain(it.date))),
    );
    // Over the placeholder colours, which stay when the picture is missing.
    if (it.image) row.querySelector('.thumb').style.backgroundImage = `url("${encodeURI(it.image)}"), linear-gradient(135deg, #15171b, #1a1c21)`;
    row.addEventListener('click', () => quiet('OpenURL', it.url ?? ''));
    list.append(row);
  });
}

// ---- wiring -------------------------------------------------------------------

function selectTab(name) {
  for (const t of document.querySelectorAll('.tab')) t.classList.toggle('active', t.dataset.tab === name);
  for (const v of document.querySelectorAll('.view')) v.classList.toggle('active', v.id === `view-${name}`);
}

async function submitSignIn(ev) {
  ev?.preventDefault();
  if (signingIn) return;
  const err = $('siErr');
  err.textContent = '';
  const login = $('siLogin').value;
  const password = $('siPassword').value;
  if (login.trim() === '' || password === '') {
    err.textContent = 'Enter your name or e-mail and your password.';
    return;
  }
  signingIn = true;
  $('siGo').classList.add('busy');
  try {
    await call('SignIn', login, password);
    $('siPassword').value = '';
  } catch (e) {
    err.textContent = errorText(e);
    $('siPassword').select();
  } finally {
    signingIn = false;
    $('siGo').classList.remove('busy');
  }
}

async function changeInstallDir() {
  let folder;
  try {
    folder = await call('ChooseInstallDir');
  } catch {
    return;
  }
  if (!folder) return;
  if (!view?.installed) {
    loud('SetInstallDir', folder, false);
    return;
  }
  const current = view.settings?.installDir ?? '';
  const choice = await dialog(
    'Move the game?',
    `${view.name} is installed in\n${current}\n\nMove it to\n${folder}?\nNothing is downloaded again.`,
    [
      { text: 'Cancel' },
      { text: 'Use the new folder', value: 'use' },
      { text: 'Move', value: 'move', style: 'primary' },
    ],
  );
  if (choice) loud('SetInstallDir', folder, choice === 'move');
}

async function uninstall() {
  const choice = await dialog(
    `Uninstall ${view?.name ?? ''}?`,
    'The game files are removed. Your saved worlds stay on this PC, and you can install again any time.',
    [{ text: 'Cancel' }, { text: 'Uninstall', value: 'uninstall', style: 'danger' }],
  );
  if (choice !== 'uninstall') return;
  call('UninstallGame').then(() => toast('The game was uninstalled.'), errorToast);
}

async function signOut() {
  closeMenus();
  const choice = await dialog('Sign out?', 'You can play installed builds again after signing in.', [
    { text: 'Cancel' },
    { text: 'Sign out', value: 'signout', style: 'primary' },
  ]);
  if (choice === 'signout') quiet('SignOut');
}

// `x`: an element or its id.
function onClick(x, fn) {
  (typeof x === 'string' ? $(x) : x).addEventListener('click', (ev) => {
    ev.preventDefault();
    fn(ev);
  });
}

function wire() {
  onClick('btnMin', () => bridge.minimise());
  onClick('btnClose', () => bridge.quit());
  onClick('launcherUpdate', () => quiet('RestartLauncher'));
  for (const [btn, menu] of [
    ['acctBtn', 'acctMenu'],
    ['chanBtn', 'chanMenu'],
    ['moreBtn', 'moreMenu'],
  ]) {
    $(btn).addEventListener('click', (ev) => {
      ev.stopPropagation();
      openMenu(menu);
    });
  }
  for (const id of MENUS) $(id).addEventListener('click', (ev) => ev.stopPropagation());
  document.addEventListener('click', closeMenus);
  onClick('acctSettings', () => {
    closeMenus();
    quiet('OpenAccountPage', '');
  });
  onClick('acctSignOut', signOut);
  onClick('mCheck', () => {
    closeMenus();
    quiet('Refresh');
  });
  onClick('mRepair', () => {
    closeMenus();
    quiet('Repair');
  });
  onClick('mOpen', () => {
    closeMenus();
    quiet('OpenInstallDir');
  });
  onClick('btnResend', () =>
    call('ResendVerification').then(() => toast('We sent you a new link.'), errorToast),
  );
  onClick('play', () => {
    if ($('play').disabled || !playAction) return;
    loud(PLAY_OPERATIONS[playAction]);
  });
  for (const t of document.querySelectorAll('.tab')) onClick(t, () => selectTab(t.dataset.tab));
  onClick('feature', () => {
    const url = $('feature').dataset.url;
    if (url !== undefined) quiet('OpenURL', url);
  });
  onClick('notesMore', () => quiet('OpenURL', devlogAddress(view)));

  $('signinForm').addEventListener('submit', submitSignIn);
  onClick('siRegister', () => quiet('OpenAccountPage', 'register'));
  onClick('siForgot', () => quiet('OpenAccountPage', 'forgot'));

  onClick('btnChange', changeInstallDir);
  onClick('btnRepair', () => quiet('Repair'));
  onClick('btnLogs', () => quiet('OpenLogs'));
  onClick('btnUninstall', uninstall);
  $('limit').addEventListener('change', () => saveSetting('limitMBs', Number($('limit').value)));
  $('launchArgs').addEventListener('change', () => saveSetting('launchArgs', $('launchArgs').value.trim()));
  $('source').addEventListener('change', () => saveSetting('source', $('source').value.trim()));
  $('closeOnPlay').addEventListener('change', () => saveSetting('closeOnPlay', $('closeOnPlay').checked));

  $('modal').addEventListener('click', (ev) => {
    if (ev.target === $('modal')) closeDialog(null);
  });
  document.addEventListener('keydown', (ev) => {
    if (ev.key !== 'Escape') return;
    if (dialogDone) closeDialog(null);
    closeMenus();
  });
}

function onView(v) {
  const wasSignin = view?.status === 'signin';
  view = v;
  if (v.status !== 'updating') {
    progress = null;
    speeds = [];
  }
  render();
  if (wasSignin && v.status !== 'signin') loadNews();
}

function onProgress(p) {
  progress = p;
  speeds = nextSpeedHistory(speeds, p);
  if (view) {
    view = { ...view, status: 'updating' };
    render();
  }
}

async function start() {
  wire();
  startSnow($('snow'), still);
  bridge.on('view', onView);
  bridge.on('progress', onProgress);
  bridge.on('updated', () => toast('All set. Your saga awaits.'));
  const tab = query.get('tab');
  if (tab === 'saga' || tab === 'notes' || tab === 'settings') selectTab(tab);
  try {
    const first = await call('View');
    if (first) {
      // A view event may have arrived while the answer was under way.
      if (!view) onView(first);
      if (first.status === 'signin') setTimeout(() => $('siLogin').focus(), 300);
    }
  } catch (e) {
    errorToast(e);
  }
  loadNews();
  const menu = query.get('menu');
  if (menu === 'channel' || menu === 'more' || menu === 'account') {
    openMenu({ channel: 'chanMenu', more: 'moreMenu', account: 'acctMenu' }[menu]);
  }
  document.documentElement.dataset.ready = '1';
}

start();
