// The listing beside an open uploads panel: a row ticked stays under the
// finger and the selection bar stands just above the panel, folded or not;
// with a selection the keys reach the last row and keep the focus clear of
// the bar and the panel; a row's menu opened as uploads end stays open
// through the listing drawn again.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, openPage, signIn, PHONE } from './harness.mjs';
import { makeDir, putFiles } from './seed.mjs';

let server;
let browser;
before(async () => {
  server = await startServer();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

const DESK = { viewport: { width: 1280, height: 800 } };
const SIDEWAYS = { viewport: { width: 844, height: 390 }, hasTouch: true, isMobile: true };
const pad = (i, n = 3) => String(i).padStart(n, '0');
const exact = (text) => new RegExp(`^${text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`);
const row = (page, name) => page.locator('table.files tbody tr', { has: page.locator('.name-text', { hasText: exact(name) }) });
const frames = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
const goTo = (page, hash) => page.evaluate((h) => { location.hash = h; }, hash);

// A new folder of the admin holding count files named f000, f001...
async function folderOf(ns, count) {
  await server.api(server.tokens.admin, 'POST', '/v1/folders', { folder: ns });
  await putFiles(server, server.tokens.admin, ns, Array.from({ length: count }, (_, i) => ({ name: `f${pad(i)}`, bytes: 'x' })));
}

// Four finished uploads in the panel, sent into a folder of `team` so that
// their end redraws no listing looked at.
async function fillUploadsPanel(page, name) {
  const dir = await makeDir(server, server.tokens.admin, 'team', name);
  await goTo(page, `#/f/team/${dir.object}`);
  await page.locator('.crumb.current', { hasText: name }).waitFor();
  const chooser = page.waitForEvent('filechooser');
  await page.getByRole('button', { name: 'Upload', exact: true }).click();
  await (await chooser).setFiles([1, 2, 3, 4].map((i) => ({ name: `up-${i}.txt`, mimeType: 'text/plain', buffer: Buffer.from(`upload ${i}`) })));
  await page.locator('.uploads .up-title', { hasText: 'Uploads done' }).waitFor();
}

// A page at the listing of ns with four finished uploads in the panel.
async function listingWithPanel(options, ns) {
  const p = await openPage(browser, server, options);
  await signIn(p.page, server, server.tokens.admin);
  await fillUploadsPanel(p.page, `up-${ns}`);
  await goTo(p.page, `#/f/${ns}/root`);
  await p.page.locator('.crumb.current', { hasText: exact(ns) }).waitFor();
  return p;
}

// The listing scrolled until the row of name stands at 40% of the window's
// height, drawn.
async function rowToMiddle(page, name) {
  for (let i = 0; i < 200 && await row(page, name).count() === 0; i += 1) {
    await page.locator('.main').evaluate((m) => { m.scrollTop += 300; });
    await frames(page);
  }
  await row(page, name).evaluate((tr) => {
    document.querySelector('.main').scrollTop += tr.getBoundingClientRect().top - innerHeight * 0.4;
  });
  await frames(page);
}

// Whether a press at the middle of each node reaches it: the labels of those
// something else covers.
const covered = (locator) => locator.evaluateAll((nodes) => nodes.filter((n) => {
  const r = n.getBoundingClientRect();
  if (r.top < 0 || r.bottom > innerHeight) return true;
  const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  return !hit || !n.contains(hit);
}).map((n) => n.getAttribute('aria-label') ?? n.textContent));

const boxes = (page) => page.evaluate(() => [document.querySelector('.selbar'), document.querySelector('.uploads')]
  .map((n) => n.getBoundingClientRect().toJSON()));

const TICKS = [
  { label: '390x844', options: PHONE, count: 60, index: 40 },
  { label: '1280x800', options: DESK, count: 300, index: 200 },
  { label: '844x390 with the panel folded', options: SIDEWAYS, count: 60, index: 30, folded: true },
];

for (const { label, options, count, index, folded } of TICKS) {
  test(`at ${label} ticking a row leaves it in place and the selection bar just above the open uploads panel`, async () => {
    const ns = `tick-${label.split(' ')[0]}`;
    await folderOf(ns, count);
    const p = await listingWithPanel(options, ns);
    const { page } = p;
    assert.equal(await page.locator('.uploads .up-list').isVisible(), !folded);
    const file = `f${pad(index)}`;
    await rowToMiddle(page, file);
    const before = await row(page, file).evaluate((tr) => tr.getBoundingClientRect().top);
    const box = page.getByLabel(`Select ${file}`);
    if (options.hasTouch) await box.tap();
    else await box.click();
    const bar = page.locator('.selbar');
    await bar.getByText('1 selected').waitFor();
    await frames(page);
    const after = await row(page, file).evaluate((tr) => tr.getBoundingClientRect().top);
    assert.ok(Math.abs(after - before) < 0.5, `the row stayed at ${before}: now ${after}`);
    const [sel, panel] = await boxes(page);
    const gap = panel.top - sel.bottom;
    assert.ok(gap >= 0 && gap <= 32, `the bar ends ${gap} px above the panel`);
    assert.deepEqual(await covered(bar.getByRole('button')), [], 'every button of the bar can be pressed');
    // Scrolled on, the bar keeps its place above the panel.
    for (const scroll of [100000, 300]) {
      await page.locator('.main').evaluate((m, s) => { m.scrollTop = s; }, scroll);
      await frames(page);
      const [s, u] = await boxes(page);
      assert.ok(u.top - s.bottom >= 0 && u.top - s.bottom <= 32, `at ${scroll} the bar ends ${u.top - s.bottom} px above the panel`);
    }
    await p.done();
  });
}

// What keeps the focused control from being seen whole: the names of what
// covers any of it (the top bar, the table's header, the selection bar, the
// uploads panel) or "outside" when part of it lies outside the listing's
// area; empty when it is seen whole.
const focusHiddenBy = (page) => page.evaluate(() => {
  const active = document.activeElement;
  if (!active || active === document.body) return ['nothing focused'];
  const r = active.getBoundingClientRect();
  const hidden = [];
  const m = document.querySelector('.main').getBoundingClientRect();
  if (r.top < Math.max(0, m.top) - 0.5 || r.bottom > Math.min(innerHeight, m.bottom) + 0.5) hidden.push('outside');
  for (const [name, node] of [['top bar', document.querySelector('.topbar')], ['header', document.querySelector('table.files thead th.col-name')],
    ['selection bar', document.querySelector('.selbar')], ['uploads', document.querySelector('.uploads')]]) {
    if (!node || node.getClientRects().length === 0) continue;
    const o = node.getBoundingClientRect();
    if (r.left < o.right - 0.5 && r.right > o.left + 0.5 && r.top < o.bottom - 0.5 && r.bottom > o.top + 0.5) hidden.push(name);
  }
  return hidden;
});

const focusedIndex = (page) => page.evaluate(() => {
  const tr = document.activeElement?.closest('tr[data-index]');
  return tr ? Number(tr.dataset.index) : null;
});

const KEYS = [
  { label: '1280x800', options: DESK, count: 300 },
  { label: '390x844', options: PHONE, count: 60 },
  { label: '844x390', options: SIDEWAYS, count: 60 },
];

for (const { label, options, count } of KEYS) {
  test(`at ${label} with a selection and the uploads panel open, End reaches the last row and no key hides the focus`, async () => {
    const ns = `keys-${label}`;
    await folderOf(ns, count);
    const p = await listingWithPanel(options, ns);
    const { page } = p;
    await page.getByLabel('Select f001').focus();
    await page.keyboard.press('Space');
    await page.locator('.selbar').getByText('1 selected').waitFor();
    const steps = ['End', 'ArrowUp', 'ArrowDown', 'ArrowUp', 'ArrowUp', 'PageUp', 'PageDown', 'End', 'ArrowDown',
      'Home', ...Array(8).fill('ArrowDown'), 'PageDown', 'PageDown', 'End'];
    const last = count - 1;
    const expected = [last, last - 1, last, last - 1, last - 2, null, null, last, last, 0, 1, 2, 3, 4, 5, 6, 7, 8, null, null, last];
    for (const [i, key] of steps.entries()) {
      await page.keyboard.press(key);
      await frames(page);
      const at = await focusedIndex(page);
      const step = `${key} (step ${i + 1}), row ${at}`;
      if (expected[i] !== null) assert.equal(at, expected[i], step);
      assert.deepEqual(await focusHiddenBy(page), [], step);
    }
    await p.done();
  });
}

// A row's menu open as a batch of uploads into the folder on screen ends:
// the panel gives up the room of each finished line, which may bring the
// listing's end up under its scroll position, and the listing is drawn again
// to show what came. The last upload's status is held back until the menu
// is open, so that it ends while the menu is open. The menu stays open, at
// its row, once the new rows are in.
const MENUS = [
  { label: '1280x800, a batch of three', options: DESK, files: 3 },
  { label: '390x844, a batch of one', options: PHONE, files: 1 },
];

for (const { label, options, files } of MENUS) {
  test(`at ${label}, a row's menu open as the uploads end stays open through the listing drawn again, ten times out of ten`, async () => {
    const ns = `menu-${options.viewport.width}`;
    await folderOf(ns, 60);
    const p = await openPage(browser, server, options);
    const { page } = p;
    // Every status of the batch's last upload waits for `release`.
    let uploads = [];
    let held = null;
    let release = null;
    await page.route(/\/uploads\/[^/?]+$/, async (r) => {
      const id = r.request().url().split('/').at(-1);
      if (r.request().method() !== 'GET') return r.continue();
      if (!uploads.includes(id)) uploads.push(id);
      if (uploads.indexOf(id) === files - 1) {
        held?.();
        await release;
      }
      return r.continue();
    });
    await signIn(page, server, server.tokens.admin, `#/f/${ns}/root`);
    await page.locator('.crumb.current', { hasText: exact(ns) }).waitFor();
    for (let round = 0; round < 10; round += 1) {
      uploads = [];
      const holding = new Promise((r) => { held = r; });
      let open;
      release = new Promise((r) => { open = r; });
      const chooser = page.waitForEvent('filechooser');
      await page.getByRole('button', { name: 'Upload', exact: true }).click();
      const names = Array.from({ length: files }, (_, i) => `zz ${round} ${i}.txt`);
      await (await chooser).setFiles(names.map((name) => ({ name, mimeType: 'text/plain', buffer: Buffer.from(name) })));
      await holding;
      // The end of the listing in view, and the menu of a row in the middle.
      // The Upload button lets the focus go first: a drawing of the listing
      // would give it back, and bring the button back into view.
      await page.evaluate(() => document.activeElement.blur());
      await page.locator('.main').evaluate((m) => { m.scrollTop = m.scrollHeight; });
      await frames(page);
      const name = await page.evaluate(() => {
        const rows = [...document.querySelectorAll('table.files tbody tr[data-index]')];
        const middle = (tr) => Math.abs(tr.getBoundingClientRect().top - innerHeight * 0.4);
        return rows.sort((a, b) => middle(a) - middle(b))[0].querySelector('.name-text').textContent;
      });
      const actions = page.getByRole('button', { name: `Actions for ${name}` });
      if (options.hasTouch) await actions.tap();
      else await actions.press('Enter');
      await page.locator('.menu').waitFor();
      await page.evaluate(() => { window.oldBody = document.querySelector('table.files tbody'); });
      open();
      await page.locator('.uploads .up-title', { hasText: 'Uploads done' }).waitFor();
      await page.waitForFunction(() => !window.oldBody.isConnected);
      await row(page, names.at(-1)).waitFor();
      await frames(page);
      await frames(page);
      assert.equal(await page.locator('.menu').count(), 1, `round ${round + 1}: the menu of ${name} is open`);
      assert.deepEqual(await page.locator('.menu .menu-item').allTextContents(),
        ['Preview', 'Download', 'History', 'Share…', 'Rename…', 'Move to…', 'Delete'], `round ${round + 1}`);
      const [menu, button] = await page.evaluate((n) => [document.querySelector('.menu'), document.querySelector(`button[aria-label="Actions for ${n}"]`)]
        .map((node) => node.getBoundingClientRect().toJSON()), name);
      assert.ok(Math.abs(menu.right - button.right) < 1 && (Math.abs(menu.top - button.bottom - 4) < 1 || Math.abs(button.top - 4 - menu.bottom) < 1),
        `round ${round + 1}: the menu stands at its button: ${JSON.stringify({ menu, button })}`);
      await page.keyboard.press('Escape');
      await page.locator('.menu').waitFor({ state: 'detached' });
      await page.locator('.uploads').getByRole('button', { name: 'Clear finished' }).click();
      await page.locator('.uploads').waitFor({ state: 'detached' });
    }
    await p.done();
  });
}
