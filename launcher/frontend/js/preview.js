// The preview backend: the bridge's surface with sample data, for opening
// the page from a plain web server while working on its look.
//   ?state=update|updating|ready|install|offline|signin (and the other
//   status values), &unverified, &tab=saga|notes|settings,
//   &menu=channel|more|account, &still
const GB = 1e9;
const MB = 1e6;

// The launcher's view of an installed game, ready to play: the same record
// the launcher's own tests hold its JSON to.
const SAMPLE = await fetch(new URL('./sample-view.json', import.meta.url)).then((r) => r.json());

const NEWS = [
  ['Devlog 41: the long night', 'Nights now last as long as the season asks. We rebuilt the sky, the stars and the way snow catches light.', '12 Dec 2026', 'brand/img/bg-aurora.webp'],
  ['Longships, revisited', 'Oars, sails and a hull that groans.', '3 Dec 2026', 'brand/img/bg-fjord.webp'],
  ['Barrows and what sleeps in them', 'A look at the new underground.', '21 Nov 2026', 'brand/img/bg-barrow.webp'],
  ['The beta channel opens', 'Try the next build a few days early.', '9 Nov 2026', ''],
  ['Snow that remembers', 'Footprints stay until the next storm.', '28 Oct 2026', 'brand/img/bg-snow.webp'],
  ['Into the vista', 'Draw distance doubled.', '16 Oct 2026', 'brand/img/bg-vista.webp'],
].map(([title, summary, date, image], i) => ({
  title,
  url: `https://vorn.example.com/posts/${i + 1}/`,
  date,
  summary,
  image,
}));

function sampleView(state, q) {
  // The build on offer with what an update from the installed one downloads.
  const available = { ...SAMPLE.available, download: 312 * MB };
  const v = structuredClone(SAMPLE);
  v.status = state;
  v.account.verified = !q.has('unverified');
  switch (state) {
    case 'install':
      v.installed = null;
      v.freeSpace = 2.4 * GB;
      v.available = { ...available, download: 3.2 * GB };
      break;
    case 'update':
      v.available = available;
      v.launcherUpdate = '1.3.0';
      break;
    case 'offline':
      v.available = null;
      v.message = 'The update server cannot be reached. Check your connection.';
      v.accountOffline = true;
      break;
    case 'signin':
      v.account = null;
      v.available = null;
      break;
    case 'soon':
      v.installed = null;
      v.available = null;
      v.settings.channel = 'beta';
      break;
    case 'paused':
      v.available = available;
      v.message = 'Paused at 41 %. Resume when you like.';
      break;
    case 'error':
      v.available = available;
      v.message = 'Not enough space on the drive: 3.2 GB needed.';
      break;
    case 'updating':
      v.available = available;
      break;
    default:
      break;
  }
  return v;
}

function downloadRecord(i, total) {
  const speed = 38 * MB + Math.sin(i / 4) * 9 * MB + (i % 7) * 1.3 * MB;
  const done = Math.min(total, i * 5.4 * MB);
  return { phase: 'download', done, total, net: done, netTotal: total, speed, eta: (total - done) / speed };
}

export function previewBridge(q) {
  const handlers = { view: [], progress: [], updated: [] };
  const still = q.has('still');
  let view = sampleView(q.get('state') || 'ready', q);
  let timer = 0;
  const send = (event, payload) => {
    for (const h of handlers[event] ?? []) h(payload);
  };
  const emit = () => send('view', structuredClone(view));
  const set = (change) => {
    Object.assign(view, change);
    emit();
  };

  function runUpdate(startAt) {
    clearInterval(timer);
    const total = view.available?.download || 312 * MB;
    let i = startAt;
    send('progress', { phase: 'check', done: 0, total: 0, net: 0, netTotal: 0, speed: 0, eta: -1 });
    const step = () => {
      i++;
      const p = downloadRecord(i, total);
      send('progress', p);
      if (p.done >= total) {
        clearInterval(timer);
        view.installed = { build: view.available.build, version: view.available.version };
        set({ status: 'ready', available: { ...view.available, download: 0 } });
        send('updated');
      }
    };
    if (still) {
      for (let k = 0; k < 30; k++) step();
    } else {
      timer = setInterval(step, 400);
    }
  }

  const ops = {
    View: () => {
      if (view.status === 'updating') setTimeout(() => runUpdate(20), 0);
      if (view.status === 'paused') {
        // Paused shows the bar where the download stopped.
        const paused = view;
        view = { ...paused, status: 'updating' };
        emit();
        send('progress', { ...downloadRecord(0, 312 * MB), done: 128 * MB });
        view = paused;
        emit();
      }
      return structuredClone(view);
    },
    News: () => NEWS,
    Refresh: () => null,
    Update: () => {
      set({ status: 'updating', message: '' });
      runUpdate(0);
      return null;
    },
    Repair: () => {
      set({ status: 'updating', repairing: true });
      runUpdate(0);
      return null;
    },
    Pause: () => {
      clearInterval(timer);
      set({ status: 'paused', message: 'Paused. Resume when you like.', repairing: false });
      return null;
    },
    Play: () => {
      set({ status: 'running' });
      if (!still) setTimeout(() => set({ status: 'ready' }), 4000);
      return null;
    },
    SaveSettings: (s) => {
      set({ settings: { ...s } });
      return null;
    },
    ChooseInstallDir: () => 'D:\\Games\\VORN',
    SetInstallDir: (folder) => {
      set({ settings: { ...view.settings, installDir: folder } });
      return null;
    },
    UninstallGame: () => {
      set({ status: 'install', installed: null });
      return null;
    },
    SignIn: (login, password) => {
      if (password === 'wrong') throw new Error('Name or password is wrong.');
      set({
        status: 'ready',
        account: { id: 'u1', name: login, email: `${login}@example.org`, verified: true, entitlements: ['play'] },
        available: null,
      });
      return null;
    },
    SignOut: () => {
      set({ status: 'signin', account: null });
      return null;
    },
    ResendVerification: () => null,
    OpenAccountPage: () => null,
    OpenURL: () => null,
    OpenInstallDir: () => null,
    OpenLogs: () => null,
    RestartLauncher: () => null,
  };

  return {
    call(name, ...args) {
      const op = ops[name];
      if (!op) return Promise.reject(new Error(`unknown operation ${name}`));
      return new Promise((resolve) => resolve(op(...args)));
    },
    on(event, handler) {
      (handlers[event] ??= []).push(handler);
    },
    minimise() {},
    quit() {},
  };
}
