// The listing from the keyboard: one stop of the Tab key whose rows the
// arrow keys walk, so that the selection bar is a key away from any row;
// every control of a row reached by the arrows; Tab back into the listing
// lands where the user left it, or on a row in view.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, openPage, signIn } from './harness.mjs';
import { makeDir, makeSymlink, putFiles } from './seed.mjs';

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

const pad = (i, n = 3) => String(i).padStart(n, '0');
const exact = (text) => new RegExp(`^${text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`);
const frames = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

// A new folder of the admin holding count files named f000, f001...
async function folderOf(ns, count) {
  await server.api(server.tokens.admin, 'POST', '/v1/folders', { folder: ns });
  await putFiles(server, server.tokens.admin, ns, Array.from({ length: count }, (_, i) => ({ name: `f${pad(i)}`, bytes: 'x' })));
}

async function openListing(ns, options) {
  const p = await openPage(browser, server, options);
  await signIn(p.page, server, server.tokens.admin, `#/f/${ns}/root`);
  await p.page.locator('.crumb.current', { hasText: exact(ns) }).waitFor();
  return p;
}

// The focused control's label (or text) and the name of its row.
const focusOf = (page) => page.evaluate(() => {
  const active = document.activeElement;
  return {
    label: active?.getAttribute('aria-label') ?? active?.textContent.trim(),
    row: active?.closest('tr[data-index]')?.querySelector('.name-text')?.textContent ?? null,
    bar: Boolean(active?.closest('.selbar')),
  };
});

// Whether the focused control is seen whole in the listing's area, clear
// of the top bar and the table's header.
const focusInView = (page) => page.evaluate(() => {
  const r = document.activeElement.getBoundingClientRect();
  const head = document.querySelector('table.files thead').getBoundingClientRect();
  const m = document.querySelector('.main').getBoundingClientRect();
  return r.top >= head.bottom - 0.5 && r.bottom <= Math.min(innerHeight, m.bottom) + 0.5;
});

for (const [label, viewport, headLast] of [['1280x800', { width: 1280, height: 800 }, 'Modified'], ['768x1024', { width: 768, height: 1024 }, 'Size']]) {
  test(`at ${label} the selection bar is a key away from a row ticked far down, and a key brings the focus back`, async () => {
    const ns = `reach-${viewport.width}`;
    await folderOf(ns, 300);
    const p = await openListing(ns, { viewport });
    const { page } = p;
    // Into the listing from its header: its first row, on the control the
    // listing's stop was left on (the name, when the arrival after sign-in
    // gave it the focus); its checkbox is then an Arrow Left away.
    await page.getByRole('button', { name: headLast, exact: true }).focus();
    await page.keyboard.press('Tab');
    assert.deepEqual({ ...(await focusOf(page)), label: undefined }, { label: undefined, row: 'f000', bar: false });
    await page.keyboard.press('ArrowLeft');
    assert.deepEqual(await focusOf(page), { label: 'Select f000', row: 'f000', bar: false });
    await page.keyboard.press('End');
    for (let i = 0; i < 59; i += 1) await page.keyboard.press('ArrowUp');
    assert.deepEqual(await focusOf(page), { label: 'Select f240', row: 'f240', bar: false });
    await page.keyboard.press('Space');
    await page.locator('.selbar').getByText('1 selected').waitFor();
    let tabs = 0;
    while (!(await focusOf(page)).bar && tabs < 20) {
      await page.keyboard.press('Tab');
      tabs += 1;
    }
    assert.equal(tabs, 1, 'one Tab reaches the bar');
    assert.deepEqual(await focusOf(page), { label: 'Download', row: null, bar: true });
    await page.keyboard.press('Shift+Tab');
    assert.deepEqual(await focusOf(page), { label: 'Select f240', row: 'f240', bar: false });
    await frames(page);
    assert.equal(await focusInView(page), true);
    // Leaving the listing takes one key backwards as well.
    await page.keyboard.press('Shift+Tab');
    assert.deepEqual(await focusOf(page), { label: headLast, row: null, bar: false });
    await p.done();
  });
}

// From the first control of a row to its last and back, then down a row;
// each step's expected control by the row's kind.
const WALKS = [
  { kind: 'file', name: 'c file.txt', controls: ['Select c file.txt', 'c file.txt', 'Actions for c file.txt'] },
  { kind: 'folder', name: 'b folder', controls: ['Select b folder', 'b folder', 'Actions for b folder'] },
  { kind: 'symlink', name: 'd link', controls: ['Select d link', 'Actions for d link'] },
];

test('the arrows reach every control of a row of each kind, and Tab comes back to the control last used', async () => {
  const ns = 'walks';
  await server.api(server.tokens.admin, 'POST', '/v1/folders', { folder: ns });
  await makeDir(server, server.tokens.admin, ns, 'b folder');
  await putFiles(server, server.tokens.admin, ns, [{ name: 'c file.txt', bytes: 'c' }, { name: 'e next.txt', bytes: 'e' }]);
  await makeSymlink(server, server.tokens.admin, ns, 'd link', 'c file.txt');
  const p = await openListing(ns, { viewport: { width: 1280, height: 800 } });
  const { page } = p;
  for (const { kind, name, controls } of WALKS) {
    await page.getByLabel(`Select ${name}`).focus();
    const seen = [(await focusOf(page)).label];
    for (let i = 0; i < controls.length; i += 1) {
      await page.keyboard.press('ArrowRight');
      seen.push((await focusOf(page)).label);
    }
    for (let i = 0; i < controls.length; i += 1) {
      await page.keyboard.press('ArrowLeft');
      seen.push((await focusOf(page)).label);
    }
    // Right to the end and one more stays; left to the start and one more.
    assert.deepEqual(seen, [...controls, controls.at(-1), ...controls.slice(0, -1).reverse(), controls[0]], kind);
  }
  // The menu button, reached by the arrows, opens its menu by Enter.
  await page.getByLabel('Select c file.txt').focus();
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('Enter');
  await page.locator('.menu').getByRole('menuitem', { name: 'Preview' }).waitFor();
  await page.keyboard.press('Escape');
  assert.deepEqual(await focusOf(page), { label: 'Actions for c file.txt', row: 'c file.txt', bar: false });
  // Down a row on the same kind of control, then out of the listing and back.
  await page.keyboard.press('ArrowLeft');
  await page.keyboard.press('ArrowDown');
  assert.deepEqual(await focusOf(page), { label: 'Actions for d link', row: 'd link', bar: false }, 'a symlink has no name link');
  await page.keyboard.press('ArrowLeft');
  await page.keyboard.press('ArrowDown');
  assert.deepEqual(await focusOf(page), { label: 'Select e next.txt', row: 'e next.txt', bar: false });
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('Shift+Tab');
  assert.equal((await focusOf(page)).row, null, 'out of the listing');
  await page.keyboard.press('Tab');
  assert.deepEqual(await focusOf(page), { label: 'e next.txt', row: 'e next.txt', bar: false });
  await p.done();
});

test('Tab back into a listing scrolled far from the control last used lands on a row in view', async () => {
  await folderOf('away', 400);
  const p = await openListing('away', { viewport: { width: 1280, height: 800 } });
  const { page } = p;
  await page.getByRole('button', { name: 'Actions for f002' }).focus();
  await page.keyboard.press('Shift+Tab');
  assert.equal((await focusOf(page)).row, null);
  await page.mouse.move(640, 500);
  await page.mouse.wheel(0, 4000);
  await page.waitForFunction(() => document.querySelector('.main').scrollTop >= 3999);
  await frames(page);
  const scrolled = await page.locator('.main').evaluate((m) => m.scrollTop);
  await page.keyboard.press('Tab');
  await frames(page);
  const at = await focusOf(page);
  assert.match(at.label, /^Actions for f\d+$/);
  assert.ok(Number(at.row.slice(1)) > 50, `the focus went to ${at.row}`);
  assert.equal(await focusInView(page), true);
  assert.equal(await page.locator('.main').evaluate((m) => m.scrollTop), scrolled, 'the listing stayed where it was scrolled');
  await p.done();
});
