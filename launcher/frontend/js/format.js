// Pure functions of the page: texts, numbers and the status block's model.
// Nothing here touches the document, so node can import it.

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

// Bytes as "312 MB", "4.10 GB"; "–" for none or a negative amount.
export function formatSize(n) {
  if (n === null || n === undefined || typeof n !== 'number' || Number.isNaN(n) || n < 0) {
    return '–';
  }
  let v = n;
  let u = 0;
  while (v >= 1000 && u < UNITS.length - 1) {
    v /= 1000;
    u++;
  }
  if (u === 0) return `${v} B`;
  const digits = v < 10 ? 2 : v < 100 ? 1 : 0;
  return `${v.toFixed(digits)} ${UNITS[u]}`;
}

// Seconds as "59 s", "1 min 01 s", "1 h 2 min"; empty for none.
export function formatDuration(s) {
  if (s === null || s === undefined || typeof s !== 'number' || !Number.isFinite(s) || s < 0) {
    return '';
  }
  const t = Math.round(s);
  if (t < 60) return `${t} s`;
  if (t < 3600) {
    const sec = t % 60;
    return `${Math.floor(t / 60)} min ${String(sec).padStart(2, '0')} s`;
  }
  return `${Math.floor(t / 3600)} h ${Math.floor((t % 3600) / 60)} min`;
}

// "1.4.0 · build 1402", or the version alone when both are the same.
export function buildLabel(b) {
  if (!b) return '';
  const version = b.version ?? '';
  const build = b.build ?? '';
  if (build === '' || build === version) return version;
  return `${version} · build ${build}`;
}

// What a failed call shows: its message without the "Error: " that some
// transports put in front.
export function errorText(e) {
  let t;
  if (e === null || e === undefined) t = '';
  else if (typeof e === 'string') t = e;
  else if (typeof e.message === 'string') t = e.message;
  else t = String(e);
  return t.startsWith('Error: ') ? t.slice('Error: '.length) : t;
}

// The selected channel's name, or its id when the view has no such channel.
export function channelName(view) {
  const id = view?.settings?.channel ?? '';
  const ch = (view?.channels ?? []).find((c) => c.id === id);
  return ch ? ch.name : id;
}

export function phaseName(phase, view) {
  switch (phase) {
    case 'verify':
      return view?.repairing ? 'Checking every file' : 'Checking files';
    case 'copy':
      return view?.moving ? 'Moving the game' : 'Reusing local data';
    case 'download':
      return view?.installed ? 'Downloading update' : 'Downloading';
    case 'apply':
      return 'Putting files in place';
    case 'done':
      return 'Finishing';
    default:
      return String(phase ?? '');
  }
}

export function percentOf(progress) {
  const total = Number(progress?.total);
  if (!(total > 0)) return 0;
  return Math.min(100, (Number(progress.done) / total) * 100);
}

// The status block, play button and progress bar for a view and the last
// progress record. All of it is plain text: `sub` is the sub-line, `warn` a
// warning shown after it in its own style.
// action: what the play button does ("play", "pause", "refresh", "update"),
// null while it is disabled; the label is only what it reads.
// bar: "hidden" | "indeterminate" | "shown" | "paused" (keeps the last width).
export function statusModel(view, progress) {
  const m = {
    title: '',
    right: '',
    sub: '',
    warn: '',
    label: 'PLAY',
    action: 'play',
    secondary: false,
    disabled: false,
    breathe: false,
    bar: 'hidden',
    width: null,
  };
  if (!view) return m;
  const inst = view.installed || null;
  const av = view.available || null;
  const ch = channelName(view);
  const message = view.message ?? '';
  const free = typeof view.freeSpace === 'number' ? view.freeSpace : 0;

  switch (view.status) {
    case 'signin':
      m.disabled = true;
      m.action = null;
      break;
    case 'checking':
      m.title = 'Consulting the runes…';
      if (inst) m.sub = `Installed: ${buildLabel(inst)}`;
      m.label = inst ? 'PLAY' : '…';
      m.action = null;
      m.disabled = true;
      m.bar = 'indeterminate';
      break;
    case 'install': {
      m.title = 'Ready to install';
      m.right = `${formatSize(av?.download)} download`;
      m.sub = `${buildLabel(av)} · ${formatSize(av?.size)} on disk`;
      if (free > 0) m.sub += ` · ${formatSize(free)} free`;
      if (free > 0 && free < (av?.size ?? 0)) m.warn = '· not enough space';
      m.label = 'INSTALL';
      m.action = 'update';
      break;
    }
    case 'update':
      m.title = 'Update available';
      m.right = `${formatSize(av?.download)} download`;
      m.sub = `${buildLabel(inst)}  →  ${buildLabel(av)}`;
      m.label = 'UPDATE';
      m.action = 'update';
      break;
    case 'ready':
      m.title = 'Ready for the saga';
      m.sub = message !== '' ? message : `${buildLabel(inst)} · ${ch}`;
      m.breathe = true;
      break;
    case 'soon':
      if (inst) {
        m.title = 'Ready for the saga';
        m.sub = `Installed: ${buildLabel(inst)}`;
      } else {
        m.title = 'The gates open soon';
        m.sub = `There is no build on ${ch} yet. The devlog tells you when.`;
        m.label = 'CHECK AGAIN';
        m.action = 'refresh';
        m.secondary = true;
      }
      break;
    case 'offline':
      m.title = inst ? 'Offline' : 'Cannot reach the update server';
      m.sub = inst ? `${message} · Installed: ${buildLabel(inst)}` : message;
      if (!inst) {
        m.label = 'RETRY';
        m.action = 'refresh';
        m.secondary = true;
      }
      break;
    case 'updating':
      updatingModel(m, view, progress);
      m.label = 'PAUSE';
      m.action = 'pause';
      m.secondary = true;
      break;
    case 'paused':
      m.title = 'Paused';
      m.sub = message;
      m.label = 'RESUME';
      m.action = 'update';
      m.bar = 'paused';
      break;
    case 'starting':
      m.title = 'Raising the sails…';
      m.sub = `Starting ${view.name ?? ''}`;
      m.label = 'STARTING';
      m.action = null;
      m.disabled = true;
      m.bar = 'indeterminate';
      break;
    case 'running':
      m.title = 'The saga continues';
      m.sub = `${view.name ?? ''} is running`;
      m.label = 'PLAYING';
      m.action = null;
      m.disabled = true;
      break;
    case 'error':
      m.title = 'Something went wrong';
      m.warn = message;
      m.label = 'RETRY';
      // Without a build on offer there is nothing to retry but the check.
      m.action = av ? 'update' : 'refresh';
      m.secondary = true;
      break;
    default:
      break;
  }
  return m;
}

function updatingModel(m, view, p) {
  if (!p || p.phase === 'check') {
    m.title = view.moving ? 'Preparing the move…' : view.repairing ? 'Preparing repair…' : 'Preparing…';
    m.bar = 'indeterminate';
    return;
  }
  // The run's end is whole whatever it counted: never "Finishing · 0%".
  const pct = p.phase === 'done' ? 100 : percentOf(p);
  m.bar = 'shown';
  m.width = `${pct.toFixed(1)}%`;
  m.title = `${phaseName(p.phase, view)} · ${Math.floor(pct)}%`;
  if (p.phase === 'download') {
    m.right = `${formatSize(p.done)} / ${formatSize(p.total)}`;
    const parts = [];
    if (typeof p.speed === 'number' && p.speed > 0) parts.push(`${formatSize(p.speed)}/s`);
    const left = formatDuration(p.eta);
    if (left !== '') parts.push(`${left} left`);
    m.sub = parts.join(' · ');
  } else if (p.phase === 'apply') {
    m.right = `${p.done} / ${p.total} files`;
  } else {
    m.right = `${formatSize(p.done)} / ${formatSize(p.total)}`;
  }
}

export const SPEED_HISTORY = 60;

// The speed history after one more progress record (a new array).
export function nextSpeedHistory(history, progress) {
  if (progress?.phase !== 'download') return history;
  const speed = typeof progress.speed === 'number' && Number.isFinite(progress.speed) ? progress.speed : 0;
  const out = [...history, speed];
  return out.length > SPEED_HISTORY ? out.slice(out.length - SPEED_HISTORY) : out;
}

export function showSpeedGraph(view, progress, history) {
  return view?.status === 'updating' && progress?.phase === 'download' && history.length > 2;
}

// The patch notes view: head line and notes text.
export function notesModel(view) {
  const b = view?.available || view?.installed || null;
  return {
    head: b ? `${buildLabel(b)} · ${channelName(view)}` : '',
    notes:
      view?.available && view.available.notes
        ? view.available.notes
        : 'No notes for this build. The devlog tells the whole story.',
  };
}

// The website's trailing slash is dropped so that the address has no "//".
export function devlogAddress(view) {
  return `${String(view?.website ?? '').replace(/\/$/, '')}/posts/`;
}

export function avatarLetter(name) {
  const first = Array.from(String(name ?? ''))[0];
  return first ? first.toUpperCase() : '?';
}
