// Time from opening the launcher's address to the page's first rendered view
// (the moment the document's title becomes the product's name, which the page
// does when it renders its first view), in Chromium against the real
// launcher's browser shell; and the size of the page's script and style.
// A second series of runs, traced, adds up the processor time that all of
// Chromium's threads spent until that frame: unlike the wall time it barely
// moves when other work shares the machine.
//
//   VORN_BIN_DIR=build/bin [SETTLE_MS=1000] node bench/page_load.mjs [runs]
//
// Needs the browser tests' npm packages (scripts/bootstrap installs them).
import fs from 'node:fs';
import path from 'node:path';

import { launchChromium } from '../tests/browser/lib/chromium.mjs';
import { makeWorld, startLauncher, sourceDir } from '../tests/browser/lib/world.mjs';

const runs = Number(process.argv[2] ?? 30);
const settleMs = Number(process.env.SETTLE_MS ?? 1000);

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

// Processor time per thread from a trace, from navigation start (`ms`
// before the mark) to the mark: top-level slices only, so that nested ones
// are not counted twice.
function cpuUntilMark(events, ms) {
  const mark = events.find((e) => e.name === 'first-view');
  const from = mark.ts - ms * 1000;
  const names = {};
  for (const e of events) if (e.name === 'thread_name') names[`${e.pid}/${e.tid}`] = e.args.name;
  const ends = {};
  const per = {};
  const slices = events
    .filter((e) => e.ph === 'X' && e.tdur !== undefined && e.ts >= from && e.ts <= mark.ts)
    .sort((a, b) => a.ts - b.ts);
  for (const e of slices) {
    const key = `${e.pid}/${e.tid}`;
    if ((ends[key] ?? 0) > e.ts) continue;
    ends[key] = e.ts + e.dur;
    const name = names[key] ?? 'other';
    per[name] = (per[name] ?? 0) + e.tdur / 1000;
  }
  return per;
}

const world = await makeWorld({ gameBytes: 1 << 20, posts: 6 });
const launcher = startLauncher(world);
const browser = await launchChromium();
try {
  const url = await launcher.address;
  const times = [];
  const cpu = [];
  for (let i = 0; i <= 2 * runs + 1; i++) {
    const traced = i > runs;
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
          requestAnimationFrame(() => {
            performance.mark('first-view');
            console.log(`first-view ${performance.now()}`);
          });
        }
      });
      seen.observe(document, { childList: true, characterData: true, subtree: true });
    });
    // A new tabbed window makes the browser build its own interface first (an
    // address bar's popup, a page of its own in another renderer: about 0.1 s
    // of processor time while the page loads). The launcher's app window has
    // no address bar and builds no such page, so the load starts once the
    // window has settled. SETTLE_MS=0 measures the two together.
    await new Promise((resolve) => setTimeout(resolve, settleMs));
    const seen = page.waitForEvent('console', {
      predicate: (m) => m.text().startsWith('first-view '),
      timeout: 20000,
    });
    if (traced) {
      await browser.startTracing(page, {
        categories: ['toplevel', 'blink.user_timing', 'devtools.timeline', 'viz', 'cc'],
      });
    }
    await page.goto(url, { waitUntil: 'commit' });
    const ms = Number((await seen).text().split(' ')[1]);
    if (traced) {
      const per = cpuUntilMark(JSON.parse((await browser.stopTracing()).toString()).traceEvents, ms);
      if (i > runs + 1) cpu.push(per); // again, the first traced run warms up
    } else if (i > 0) {
      times.push(ms); // the first run warms the server and the disk cache
    }
    await context.close();
  }
  times.sort((a, b) => a - b);
  const q = (p) => times[Math.min(times.length - 1, Math.floor(p * times.length))];
  console.log(`page load to first rendered view, ${times.length} runs: ` +
    `median ${q(0.5).toFixed(0)} ms, p90 ${q(0.9).toFixed(0)} ms, max ${times.at(-1).toFixed(0)} ms`);
  const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];
  const sum = (per) => Object.values(per).reduce((a, b) => a + b, 0);
  const part = (name) => median(cpu.map((per) => per[name] ?? 0)).toFixed(0);
  console.log(`processor time of Chromium to the first view, ${cpu.length} traced runs: ` +
    `median ${median(cpu.map(sum)).toFixed(0)} ms (page's main thread ${part('CrRendererMain')}, ` +
    `its workers ${part('ThreadPoolForegroundWorker')}, compositor ${part('Compositor')}, ` +
    `display compositor ${part('VizCompositorThread')}, browser ${part('CrBrowserMain')})`);
  console.log(`page script and style: ${(pageWeight() / 1024).toFixed(1)} KiB unminified`);
} finally {
  await browser.close();
  await launcher.stop();
  await world.close();
}
