// The web client with a folder of many entries, in the browser the browser
// tests use (Debian's Chromium through tests/browser's playwright-core).
//
// For each folder size it seeds one folder (files of varied sizes and times,
// one in ten a folder) through the sync API, signs in, and reports:
// - rows: from the end of the listing's reply to the first frame that shows
//   rows of it, and the longest task in between;
// - sort: a click on "Size" until the next frame has painted, and its
//   longest task;
// - scroll: the whole list scrolled from top to bottom, 800 px a frame, and
//   the longest task and frame on the way;
// - the page's elements and event listeners once the listing shows.
// Then, in a folder of PICKER_FOLDERS (default 10000) subfolders and one
// file, the Move picker of the file: from the click on "Move to…" to the
// next painted frame, its longest task and the picker rows drawn.
// Long tasks come from a PerformanceObserver ('longtask', over 50 ms).
//
// Run it against a Release build:
//   TOLVO_SERVER_BINARY=build/release/src/tolvo-server \
//   BASELINE_BINARY=/path/to/earlier/tolvo-server node bench/client_bench.mjs
// ENTRIES (default "10000 100000") are the folder sizes; BASELINE_ENTRIES
// (default "10000") those the baseline is measured with, since an earlier
// client may take minutes on the largest; RUNS (default 3) the repetitions;
// SCROLL_UP_TO (default: every size) the largest folder whose whole list is
// scrolled, since 100,000 rows take thousands of frames.
import { spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { fileURLToPath } from 'node:url';

const entriesOf = (text) => text.split(/[\s,]+/).filter(Boolean).map(Number);
const runs = Number(process.env.RUNS ?? 3);

// The parent runs one child per binary, since the harness takes its binary
// from the environment when it loads.
if (!process.env.CLIENT_BENCH_CHILD) {
  const sets = [['this build', process.env.TOLVO_SERVER_BINARY, process.env.ENTRIES ?? '10000 100000']];
  if (process.env.BASELINE_BINARY) {
    sets.unshift(['baseline', process.env.BASELINE_BINARY, process.env.BASELINE_ENTRIES ?? '10000']);
  }
  for (const [label, binary, entries] of sets) {
    if (!binary) throw new Error('TOLVO_SERVER_BINARY names the Release program to measure');
    console.log(`== ${label}: ${binary}`);
    const r = spawnSync(process.execPath, [fileURLToPath(import.meta.url)], {
      stdio: 'inherit',
      env: { ...process.env, CLIENT_BENCH_CHILD: '1', TOLVO_SERVER_BINARY: binary, ENTRIES: entries },
    });
    if (r.status !== 0) process.exit(r.status ?? 1);
  }
  process.exit(0);
}

const { startServer, launchBrowser, signIn } = await import('../tests/browser/harness.mjs');
const { blake3 } = await import('../tests/browser/seed.mjs');

const newId = () => randomBytes(16).toString('hex');
const b64 = (text) => Buffer.from(text, 'utf8').toString('base64');

function pack(pieces) {
  return new Uint8Array(Buffer.concat(pieces.map((bytes) => {
    const head = Buffer.alloc(36);
    blake3(bytes).copy(head, 0);
    head.writeUInt32BE(bytes.length, 32);
    return Buffer.concat([head, bytes]);
  })));
}

// count entries in the root of a new folder: a few hundred distinct
// contents stored once, then creates in commits of a thousand. allFolders:
// every entry a folder but the last, a file.
async function seed(server, token, ns, count, { allFolders = false } = {}) {
  await server.api(token, 'POST', '/v1/folders', { folder: ns });
  const contents = [];
  for (let i = 0; i < 200; i += 1) {
    const data = Buffer.alloc(1 + ((i * 7919) % 200000), i);
    const manifest = Buffer.from(JSON.stringify({
      v: 1, size: data.length, segments: [{ offset: 0, chunks: [{ hash: blake3(data).toString('hex'), len: data.length }] }],
    }));
    await server.api(token, 'POST', `/v1/ns/${ns}/chunks/upload`, pack([data, manifest]));
    contents.push({ type: 'file', manifest: blake3(manifest).toString('hex'), size: data.length });
  }
  const device = newId();
  for (let start = 0; start < count; start += 1000) {
    const ops = [];
    for (let i = start; i < Math.min(count, start + 1000); i += 1) {
      const dir = allFolders ? i < count - 1 : i % 10 === 0;
      ops.push({
        op: 'create', object: newId(), revision: newId(),
        body: {
          content: dir ? { type: 'dir' } : contents[(i * 31) % contents.length],
          metadata: { mode: dir ? 0o755 : 0o644, mtime: { sec: 1600000000 + ((i * 104729) % 100000000), nsec: 0 } },
        },
        link: { parent: '00000000000000000000000000000000', name: b64(`${dir ? 'Folder' : 'file'} ${i} report ${(i * 7) % 1000}.txt`) },
      });
    }
    const reply = await server.api(token, 'POST', `/v1/ns/${ns}/commit`, { op_id: newId(), device, device_name: 'bench', ops });
    if (reply.result !== 'committed') throw new Error(`commit rejected: ${JSON.stringify(reply).slice(0, 300)}`);
  }
}

// Collects long tasks and frames from the first moment of every page.
function watch() {
  window.__bench = { long: [], frames: [] };
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) window.__bench.long.push({ start: e.startTime, duration: e.duration });
  }).observe({ type: 'longtask', buffered: true });
  let last = performance.now();
  const frame = (t) => {
    window.__bench.frames.push({ at: t, gap: t - last });
    last = t;
    // The frame's own time stamp may precede a long task that ran before
    // it; the clock says when the frame really came.
    if (!window.__bench.firstRows && document.querySelector('table.files tbody tr .name-text')) window.__bench.firstRows = performance.now();
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
}

const longest = (tasks, from, to) => Math.max(0, ...tasks.filter((t) => t.start + t.duration >= from && t.start <= to).map((t) => t.duration));
const fmt = (n) => (n === null || n === undefined ? '-' : `${Math.round(n)}`);

// A page of a context of its own, watched for long tasks, signed in as the
// admin and gone to hash.
async function signedIn(browser, server, hash) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  await context.addInitScript(watch);
  const page = await context.newPage();
  await signIn(page, server, server.tokens.admin, hash);
  return { context, page };
}

async function once(browser, server, ns, count) {
  // From another page, so that the folder's listing is a navigation of its own.
  const { context, page } = await signedIn(browser, server, '#/settings');
  await page.getByRole('heading', { level: 1, name: 'Settings' }).waitFor();
  await page.evaluate(() => { window.__bench.firstRows = undefined; });
  const listed = page.waitForResponse((r) => r.url().includes(`/v1/ns/${ns}/dir/root`));
  await page.evaluate((h) => { location.hash = h; }, `#/f/${ns}/root`);
  await listed;
  await page.waitForFunction(() => window.__bench.firstRows !== undefined, null, { timeout: 600000 });
  const open = await page.evaluate((ns) => {
    const entry = performance.getEntriesByType('resource').filter((e) => e.name.includes(`/v1/ns/${ns}/dir/root`)).at(-1);
    return { replyEnd: entry.responseEnd, bytes: entry.decodedBodySize, firstRows: window.__bench.firstRows };
  }, ns);
  // Settle, then count what the page holds.
  await page.evaluate(() => new Promise((r) => setTimeout(r, 200)));
  const cdp = await context.newCDPSession(page);
  const counters = await cdp.send('Memory.getDOMCounters');

  const sort = await page.evaluate(async () => {
    const button = [...document.querySelectorAll('button.sort')].find((b) => b.textContent.startsWith('Size'));
    const t0 = performance.now();
    button.click();
    const handled = performance.now();
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    return { t0, handled, painted: performance.now() };
  });
  await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));

  const scrollUpTo = Number(process.env.SCROLL_UP_TO ?? Infinity);
  const scroll = count > scrollUpTo ? { t0: 0, t1: 0, gap: null } : await page.evaluate(async () => {
    const main = document.querySelector('.main');
    main.scrollTop = 0;
    await new Promise((r) => requestAnimationFrame(r));
    const t0 = performance.now();
    let gap = 0;
    let last = t0;
    // Stops where the list no longer moves, too: a scroll position that
    // rounds short of the end would otherwise loop for ever.
    for (let before = -1; main.scrollTop + main.clientHeight < main.scrollHeight - 1 && main.scrollTop !== before;) {
      before = main.scrollTop;
      main.scrollTop += 800;
      const t = await new Promise((r) => requestAnimationFrame(r));
      gap = Math.max(gap, t - last);
      last = t;
    }
    await new Promise((r) => setTimeout(r, 100));
    const rows = document.querySelectorAll('table.files tbody tr .name-text');
    return { t0, t1: performance.now(), gap, lastName: rows[rows.length - 1]?.textContent };
  });
  const long = await page.evaluate(() => window.__bench.long);
  await context.close();
  return {
    bytes: open.bytes,
    rows: open.firstRows - open.replyEnd,
    rowsLong: longest(long, open.replyEnd, open.firstRows),
    nodes: counters.nodes,
    listeners: counters.jsEventListeners,
    sortHandled: sort.handled - sort.t0,
    sortPainted: sort.painted - sort.t0,
    sortLong: longest(long, sort.t0, sort.painted),
    scrollMs: scroll.gap === null ? null : scroll.t1 - scroll.t0,
    scrollLong: scroll.gap === null ? null : longest(long, scroll.t0, scroll.t1),
    scrollGap: scroll.gap,
  };
}

// The Move picker of the last row (a file, after the folders) of ns.
async function picker(browser, server, ns) {
  const { context, page } = await signedIn(browser, server, `#/f/${ns}/root`);
  await page.locator('table.files tbody tr .name-text').first().waitFor({ timeout: 600000 });
  await page.locator('.main').evaluate((m) => { m.scrollTop = m.scrollHeight; });
  const actions = page.locator('table.files tbody tr:last-child button[data-act="menu"]');
  await actions.click();
  await page.locator('.menu').waitFor();
  await page.evaluate(() => new Promise((r) => setTimeout(r, 200)));
  const opened = await page.evaluate(async () => {
    const item = [...document.querySelectorAll('.menu-item')].find((b) => b.textContent === 'Move to…');
    const t0 = performance.now();
    item.click();
    for (;;) {
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      if (document.querySelector('dialog .picker-row')) break;
    }
    return { t0, painted: performance.now(), rows: document.querySelectorAll('dialog .picker-row').length };
  });
  const long = await page.evaluate(() => window.__bench.long);
  await context.close();
  return { ms: opened.painted - opened.t0, long: longest(long, opened.t0, opened.painted), rows: opened.rows };
}

const server = await startServer();
const browser = await launchBrowser();
try {
  for (const count of entriesOf(process.env.ENTRIES ?? '10000 100000')) {
    const ns = `bench${count}`;
    const t = Date.now();
    await seed(server, server.tokens.admin, ns, count);
    console.log(`${count} entries (seeded in ${((Date.now() - t) / 1000).toFixed(1)} s)`);
    console.log('  run  reply-KB  rows-ms  rows-longtask  nodes  listeners  sort-ms  sort-painted-ms  sort-longtask  scroll-ms  scroll-longtask  scroll-max-frame');
    for (let run = 1; run <= runs; run += 1) {
      const r = await once(browser, server, ns, count);
      console.log(`  ${run}    ${fmt(r.bytes / 1024)}     ${fmt(r.rows)}     ${fmt(r.rowsLong)}           ${r.nodes}  ${r.listeners}      ${fmt(r.sortHandled)}      ${fmt(r.sortPainted)}              ${fmt(r.sortLong)}            ${fmt(r.scrollMs)}      ${fmt(r.scrollLong)}              ${fmt(r.scrollGap)}`);
    }
  }
  const folders = Number(process.env.PICKER_FOLDERS ?? 10000);
  if (folders > 0) {
    const t = Date.now();
    await seed(server, server.tokens.admin, 'benchpicker', folders + 1, { allFolders: true });
    console.log(`Move picker, ${folders} subfolders (seeded in ${((Date.now() - t) / 1000).toFixed(1)} s)`);
    console.log('  run  open-ms  open-longtask  rows-drawn');
    for (let run = 1; run <= runs; run += 1) {
      const r = await picker(browser, server, 'benchpicker');
      console.log(`  ${run}    ${fmt(r.ms)}      ${fmt(r.long)}            ${r.rows}`);
    }
  }
} finally {
  await browser.close();
  await server.stop();
}
