// What stands where on screen: the selection bar in reach wherever the
// listing is scrolled, without moving the row ticked; a focused control never
// under the top bar, the sticky header, the selection bar or the uploads
// panel, whether the keys, the wheel or the finger scrolled; a text preview
// scrolled from the keyboard; one stack of toasts over a dialog; the focus on
// a new folder's row; focus rings drawn whole.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, openPage, openFolderAs, signIn, PHONE } from './harness.mjs';
import { makeDir, putFile, putFiles, ROOT } from './seed.mjs';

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

// What keeps the focused control from being seen whole: the names of what
// covers any of it (the top bar, the table's header, the selection bar, the
// uploads panel) or "outside" when part of it lies outside the listing's
// area; empty when it is seen whole.
const focusHiddenBy = (page) => page.evaluate(() => {
  const active = document.activeElement;
  if (!active || active === document.body) return ['nothing focused'];
  const r = active.getBoundingClientRect();
  const hidden = [];
  const main = document.querySelector('.main');
  const m = main.getBoundingClientRect();
  const top = Math.max(0, main.scrollHeight > main.clientHeight ? m.top : 0);
  const bottom = Math.min(innerHeight, main.scrollHeight > main.clientHeight ? m.bottom : innerHeight);
  if (r.top < top - 0.5 || r.bottom > bottom + 0.5) hidden.push('outside');
  const over = (n) => {
    if (!n || n.getClientRects().length === 0 || n.contains(active) || active.closest('thead')) return false;
    const o = n.getBoundingClientRect();
    return r.left < o.right - 0.5 && r.right > o.left + 0.5 && r.top < o.bottom - 0.5 && r.bottom > o.top + 0.5;
  };
  for (const [name, node] of [['top bar', document.querySelector('.topbar')], ['header', document.querySelector('table.files thead th.col-name')],
    ['selection bar', document.querySelector('.selbar')], ['uploads', document.querySelector('.uploads')]]) {
    if (over(node)) hidden.push(name);
  }
  return hidden;
});

const focusedIndex = (page) => page.evaluate(() => {
  const tr = document.activeElement?.closest('tr[data-index]');
  return tr ? Number(tr.dataset.index) : null;
});

// Whether a press at the middle of each node reaches it: the labels of those
// something else covers.
const covered = (locator) => locator.evaluateAll((nodes) => nodes.filter((n) => {
  const r = n.getBoundingClientRect();
  if (r.top < 0 || r.bottom > innerHeight) return true;
  const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  return !hit || !n.contains(hit);
}).map((n) => n.getAttribute('aria-label') ?? n.textContent));

const SELECTIONS = [
  { name: 'row 40 of 60 on a phone', ns: 'sel-phone', count: 60, index: 40, options: PHONE },
  { name: 'the second row of a phone\'s listing at its top', ns: 'sel-phone-top', count: 60, index: 1, options: PHONE, top: true },
  { name: 'a row far down a desktop listing', ns: 'sel-desk', count: 300, index: 240, options: DESK },
  { name: 'the second row of a desktop listing at its top', ns: 'sel-desk-top', count: 300, index: 1, options: DESK, top: true },
];

for (const { name, ns, count, index, options, top } of SELECTIONS) {
  test(`ticking ${name} leaves the row where it was and the selection bar whole in view`, async () => {
    await folderOf(ns, count);
    const q = await openPage(browser, server, options);
    const { page } = q;
    await signIn(page, server, server.tokens.admin, `#/f/${ns}/root`);
    await page.locator('.crumb.current', { hasText: exact(ns) }).waitFor();
    const file = `f${pad(index)}`;
    if (!top) {
      // Row by row, as a finger would scroll, until the row stands mid-screen.
      for (let i = 0; i < count && !(await row(page, file).count() && await row(page, file).evaluate((tr) => {
        const r = tr.getBoundingClientRect();
        return r.top > innerHeight / 3 && r.bottom < innerHeight / 2;
      })); i += 1) {
        await page.locator('.main').evaluate((m) => { m.scrollTop += 40; });
        await frames(page);
      }
    }
    const box = page.getByLabel(`Select ${file}`);
    const before = await row(page, file).evaluate((tr) => tr.getBoundingClientRect().top);
    if (options.hasTouch) await box.tap();
    else await box.click();
    const bar = page.locator('.selbar');
    await bar.getByText('1 selected').waitFor();
    await frames(page);
    const after = await row(page, file).evaluate((tr) => tr.getBoundingClientRect().top);
    assert.ok(Math.abs(after - before) < 0.5, `the row stayed at ${before}: now ${after}`);
    const buttons = bar.getByRole('button');
    assert.deepEqual(await buttons.allTextContents(), ['Download', 'Move to…', 'Delete', 'Clear']);
    assert.deepEqual(await covered(buttons), [], 'every button of the bar can be pressed');
    // Scrolled on, far down and back to the top, the bar stays in reach.
    for (const scroll of [600, 100000, 0]) {
      await page.locator('.main').evaluate((m, s) => { m.scrollTop = s; }, scroll);
      await frames(page);
      assert.deepEqual(await covered(buttons), [], `every button of the bar can be pressed at ${scroll}`);
    }
    await q.done();
  });
}

// Four finished uploads in the panel, sent into a folder of `team`.
async function fillUploadsPanel(page, name) {
  const dir = await makeDir(server, server.tokens.admin, 'team', name);
  await goTo(page, `#/f/team/${dir.object}`);
  await page.locator('.crumb.current', { hasText: name }).waitFor();
  const chooser = page.waitForEvent('filechooser');
  await page.getByRole('button', { name: 'Upload', exact: true }).click();
  await (await chooser).setFiles([1, 2, 3, 4].map((i) => ({ name: `up-${i}.txt`, mimeType: 'text/plain', buffer: Buffer.from(`upload ${i}`) })));
  await page.locator('.uploads .up-title', { hasText: 'Uploads done' }).waitFor();
}

for (const [label, options] of [['1280x800', DESK], ['390x844', PHONE]]) {
  test(`at ${label} the arrows and End keep the focused control clear of the open uploads panel and of the header`, async () => {
    const ns = `panel-${label}`;
    await folderOf(ns, 1000);
    const p = await openPage(browser, server, options);
    const { page } = p;
    await signIn(page, server, server.tokens.admin);
    await fillUploadsPanel(page, `up-${label}`);
    await goTo(page, `#/f/${ns}/root`);
    await page.locator('.crumb.current', { hasText: exact(ns) }).waitFor();
    await page.locator('.uploads .up-list').waitFor();
    await page.getByRole('button', { name: 'Actions for f000' }).focus();
    const steps = [...Array(12).fill('ArrowDown'), 'End', 'ArrowUp', 'PageUp', 'PageDown'];
    for (const [i, key] of steps.entries()) {
      await page.keyboard.press(key);
      await frames(page);
      const step = `${key} (step ${i + 1}), row ${await focusedIndex(page)}`;
      assert.deepEqual(await focusHiddenBy(page), [], step);
    }
    assert.equal(await focusedIndex(page), 998, 'End reached the last row and PageUp, PageDown came back');
    // A control given the focus by Tab is brought clear of the panel too:
    // the listing's stop, left in a row that then went under the panel.
    await page.keyboard.press('Home');
    await page.getByRole('button', { name: 'Actions for f030' }).focus();
    await frames(page);
    await page.locator('.uploads').getByRole('button', { name: 'Clear finished' }).focus();
    await page.locator('.main').evaluate((m) => {
      const tr = document.querySelector('table.files tr[data-index="30"]');
      m.scrollTop += tr.getBoundingClientRect().top - (document.querySelector('.uploads').getBoundingClientRect().top + 4);
    });
    await frames(page);
    assert.equal(await page.getByRole('button', { name: 'Actions for f030' }).evaluate((b) => {
      const r = b.getBoundingClientRect();
      return Boolean(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)?.closest('.uploads'));
    }), true, 'the row went under the panel');
    for (const [i, key] of ['Shift+Tab', 'Tab', 'Shift+Tab'].entries()) {
      await page.keyboard.press(key);
      await frames(page);
      if (key === 'Shift+Tab') assert.equal(await focusedIndex(page), 30, `${key} (step ${i + 1})`);
      assert.deepEqual(await focusHiddenBy(page), [], `${key} (step ${i + 1}), row ${await focusedIndex(page)}`);
    }
    await p.done();
  });
}

test('a short wheel scroll hands the focus to a control wholly in view, and Arrow Down goes on in view', async () => {
  await folderOf('short-wheel', 400);
  const p = await openFolderAs(browser, server, server.tokens.admin, 'short-wheel', 'root', 'short-wheel');
  const { page } = p;
  await page.getByRole('button', { name: 'Actions for f005' }).focus();
  await page.mouse.move(640, 500);
  await page.mouse.wheel(0, 400);
  await page.waitForFunction(() => document.querySelector('.main').scrollTop >= 399);
  await frames(page);
  await frames(page);
  assert.deepEqual(await focusHiddenBy(page), [], `row ${await focusedIndex(page)}`);
  const at = await focusedIndex(page);
  assert.ok(at !== null && at > 5, `the focus went on to a row in view: ${at}`);
  await page.keyboard.press('ArrowDown');
  await frames(page);
  assert.equal(await focusedIndex(page), at + 1);
  assert.deepEqual(await focusHiddenBy(page), []);
  await p.done();
});

test('on a public link\'s page the header sticks below the top bar, and a wheel leaves no focus under either', async () => {
  await folderOf('public-wheel', 200);
  const { link } = await server.api(server.tokens.admin, 'POST', '/v1/ns/public-wheel/shares', { object: ROOT });
  const p = await openPage(browser, server);
  const { page } = p;
  await page.goto(`${server.url}/s/${link}`);
  await row(page, 'f005').waitFor();
  await page.getByRole('button', { name: 'Actions for f005' }).focus();
  await page.mouse.move(640, 500);
  await page.mouse.wheel(0, 1500);
  await page.waitForFunction(() => window.scrollY >= 1499);
  await frames(page);
  await frames(page);
  const [bar, head] = await page.evaluate(() => [document.querySelector('.topbar'), document.querySelector('table.files thead th.col-name')]
    .map((n) => n.getBoundingClientRect().toJSON()));
  assert.ok(bar.top === 0 && head.top >= bar.bottom - 0.5, `the top bar at ${bar.top}, the header at ${head.top}`);
  assert.deepEqual(await focusHiddenBy(page), [], `row ${await focusedIndex(page)}`);
  assert.ok((await focusedIndex(page)) > 5);
  await p.done();
});

test('a focused row scrolled under the header by a finger hands the focus on', async () => {
  await folderOf('short-touch', 200);
  const p = await openPage(browser, server, PHONE);
  const { page } = p;
  await signIn(page, server, server.tokens.admin, '#/f/short-touch/root');
  await page.locator('.crumb.current', { hasText: exact('short-touch') }).waitFor();
  await page.getByLabel('Select f003').focus();
  // A finger's scroll moves the area as the script would, with no key: the
  // row ends half under the sticky header.
  await page.locator('.main').evaluate((m) => {
    const tr = document.activeElement.closest('tr');
    const head = document.querySelector('table.files thead').getBoundingClientRect().height;
    m.scrollTop += tr.getBoundingClientRect().top - (m.getBoundingClientRect().top + head) + tr.getBoundingClientRect().height / 2;
  });
  await frames(page);
  await frames(page);
  assert.deepEqual(await focusHiddenBy(page), [], `row ${await focusedIndex(page)}`);
  assert.ok((await focusedIndex(page)) > 3);
  await p.done();
});

test('the text preview\'s scrolling text takes the focus by Tab, is named by the file, and Page Down scrolls it', async () => {
  const lines = Array.from({ length: 4000 }, (_, i) => `line ${pad(i, 5)}`).join('\n');
  const dir = await makeDir(server, server.tokens.admin, 'cloud', 'long text');
  await putFile(server, server.tokens.admin, 'cloud', 'long.txt', lines, { parent: dir.object });
  const p = await openFolderAs(browser, server, server.tokens.admin, 'cloud', dir.object, 'long text');
  const { page } = p;
  await page.getByRole('link', { name: 'long.txt' }).click();
  const text = page.locator('dialog.dlg[open] .pv-text');
  await text.filter({ hasText: 'line 03999' }).waitFor();
  assert.equal(await text.getAttribute('tabindex'), '0');
  let reached = false;
  for (let i = 0; i < 8 && !reached; i += 1) {
    await page.keyboard.press('Tab');
    reached = await text.evaluate((n) => document.activeElement === n);
  }
  assert.equal(reached, true, 'Tab reaches the text');
  const label = await page.evaluate(() => {
    const n = document.activeElement;
    return n.getAttribute('aria-label') ?? document.getElementById(n.getAttribute('aria-labelledby'))?.textContent;
  });
  assert.equal(label, 'long.txt');
  await page.keyboard.press('PageDown');
  await page.waitForFunction(() => document.querySelector('dialog.dlg[open] .pv-text').scrollTop > 100);
  await p.done();
});

test('a toast raised in a dialog stacks with the page\'s toasts above the dialog, never over them', async () => {
  await server.api(server.tokens.admin, 'POST', '/v1/folders', { folder: 'stack' });
  await putFile(server, server.tokens.admin, 'stack', 'a.txt', 'a');
  const p = await openPage(browser, server, DESK);
  const { page } = p;
  await p.context.addInitScript(() => {
    navigator.clipboard.writeText = () => Promise.reject(new DOMException('refused', 'NotAllowedError'));
  });
  await page.clock.install();
  await signIn(page, server, server.tokens.admin, '#/f/stack/root');
  await page.locator('.crumb.current', { hasText: exact('stack') }).waitFor();
  await page.getByRole('button', { name: 'New folder' }).click();
  await page.getByRole('dialog', { name: 'New folder' }).getByLabel('Name').fill('made');
  await page.keyboard.press('Enter');
  await page.locator('.toast', { hasText: 'Made the folder “made”.' }).waitFor();
  await page.locator('.browser-head').getByRole('button', { name: 'Share' }).click();
  const share = page.locator('dialog.dlg[open]').last();
  await share.getByRole('button', { name: 'Make a link' }).click();
  await share.locator('.toast', { hasText: 'Copy the selected link with your keyboard.' }).waitFor();
  const toasts = await page.locator('.toast').evaluateAll((nodes) => nodes.map((n) => {
    const r = n.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return { text: n.textContent, top: r.top, bottom: r.bottom, left: r.left, right: r.right, onTop: n.contains(hit) };
  }));
  assert.equal(toasts.length, 2, JSON.stringify(toasts));
  const [a, b] = toasts;
  const overlap = a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
  assert.equal(overlap, false, JSON.stringify(toasts));
  assert.deepEqual(toasts.map((t) => t.onTop), [true, true], 'both toasts are drawn over the dialog');
  // Closed, the dialog leaves the page's toast on the page.
  await page.keyboard.press('Escape');
  await share.waitFor({ state: 'detached' });
  assert.equal(await page.locator('.toast', { hasText: 'Made the folder “made”.' }).count(), 1);
  await p.done();
});

test('a folder made from the keyboard gets the focus in its row, in view', async () => {
  await folderOf('made', 120);
  const p = await openFolderAs(browser, server, server.tokens.admin, 'made', 'root', 'made');
  const { page } = p;
  await page.getByRole('button', { name: 'New folder' }).focus();
  await page.keyboard.press('Enter');
  await page.getByRole('dialog', { name: 'New folder' }).getByLabel('Name').fill('zz new');
  await page.keyboard.press('Enter');
  await row(page, 'zz new').waitFor();
  await page.waitForFunction(() => document.activeElement?.closest('tr[data-index]'));
  const where = await page.evaluate(() => document.activeElement.closest('tr').querySelector('.name-text').textContent);
  assert.equal(where, 'zz new');
  await frames(page);
  assert.deepEqual(await focusHiddenBy(page), []);
  await p.done();
});

// The focus ring of the focused control, as drawn: the parts of it that an
// ancestor clipping its overflow cuts off.
const ringClippedBy = (page) => page.evaluate(() => {
  const n = document.activeElement;
  const s = getComputedStyle(n);
  const grow = parseFloat(s.outlineOffset) + parseFloat(s.outlineWidth);
  const r = n.getBoundingClientRect();
  const ring = { left: r.left - grow, right: r.right + grow, top: r.top - grow, bottom: r.bottom + grow };
  const cut = [];
  for (let a = n.parentElement; a && a !== document.body; a = a.parentElement) {
    const st = getComputedStyle(a);
    if (st.overflowX === 'visible' && st.overflowY === 'visible') continue;
    const b = a.getBoundingClientRect();
    const x = st.overflowX !== 'visible' && (ring.left < b.left + a.clientLeft - 0.5 || ring.right > b.left + a.clientLeft + a.clientWidth + 0.5);
    const y = st.overflowY !== 'visible' && (ring.top < b.top + a.clientTop - 0.5 || ring.bottom > b.top + a.clientTop + a.clientHeight + 0.5);
    if (x || y) cut.push(`${a.tagName.toLowerCase()}.${a.className}`);
  }
  return cut;
});

for (const [label, options] of [['1280x800', DESK], ['390x844', PHONE]]) {
  test(`at ${label} the focus rings of a row's controls are drawn whole`, async () => {
    await folderOf(`rings-${label}`, 5);
    const p = await openPage(browser, server, options);
    const { page } = p;
    await signIn(page, server, server.tokens.admin, `#/f/rings-${label}/root`);
    await page.locator('.crumb.current', { hasText: exact(`rings-${label}`) }).waitFor();
    await page.getByRole('button', { name: 'Actions for f001' }).focus();
    // From the keyboard, so that the rings show.
    for (const [key, control] of [['ArrowDown', 'Actions for f002'], ['ArrowLeft', 'f002'], ['ArrowLeft', 'Select f002']]) {
      await page.keyboard.press(key);
      const now = await page.evaluate(() => document.activeElement.getAttribute('aria-label') ?? document.activeElement.textContent.trim());
      assert.ok(now.startsWith(control) || now === control, `${now} is ${control}`);
      assert.deepEqual(await ringClippedBy(page), [], control);
    }
    await p.done();
  });
}
