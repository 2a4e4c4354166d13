// Long listings and the keyboard: a listing that draws only the rows in
// view keeps its columns at every width, an open menu and the focus live
// through a refresh in the background, the focus goes where the user goes on
// after a delete or an undo and stays on a row whatever key moves it, and
// the Move picker draws only the folders in view.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { startServer, launchBrowser, openPage, openFolderAs, signIn } from './harness.mjs';
import { putFile, putFiles, ROOT } from './seed.mjs';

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

const exact = (text) => new RegExp(`^${text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`);
const row = (page, name) => page.locator('table.files tbody tr', { has: page.locator('.name-text', { hasText: exact(name) }) });
const pad = (i, n = 2) => String(i).padStart(n, '0');

// A new folder of the admin holding files named by names.
async function folderOf(ns, names) {
  await server.api(server.tokens.admin, 'POST', '/v1/folders', { folder: ns });
  await putFiles(server, server.tokens.admin, ns, names.map((name) => ({ name, bytes: name })));
}

// count subfolders "Folder 0000"... in the root of ns, in one commit.
async function makeDirs(ns, count) {
  const b64 = (text) => Buffer.from(text, 'utf8').toString('base64');
  const ops = Array.from({ length: count }, (_, i) => ({
    op: 'create', object: randomBytes(16).toString('hex'), revision: randomBytes(16).toString('hex'),
    body: { content: { type: 'dir' }, metadata: { mode: 0o755, mtime: { sec: 1700000000, nsec: 0 } } },
    link: { parent: ROOT, name: b64(`Folder ${pad(i, 4)}`) },
  }));
  const reply = await server.api(server.tokens.admin, 'POST', `/v1/ns/${ns}/commit`, {
    op_id: randomBytes(16).toString('hex'), device: randomBytes(16).toString('hex'), device_name: 'seed', ops,
  });
  assert.equal(reply.result, 'committed');
}

// What has the focus: its label, and the name of the row holding it.
const focusOf = (page) => page.evaluate(() => {
  const active = document.activeElement;
  return {
    label: active?.getAttribute('aria-label') ?? active?.textContent ?? null,
    row: active?.closest('tr[data-index]')?.querySelector('.name-text')?.textContent ?? null,
  };
});

// Two frames of the page: whatever a repaint queued (a scroll event) has run.
const frames = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

const WIDTHS = [[390, 844], [768, 1024], [1280, 800]];

test('a long listing gives each name the width it has in a short one, at every width and in both themes', async () => {
  const names = (count) => Array.from({ length: count }, (_, i) => `a fairly long name of a report, number ${pad(i)}.pdf`);
  await folderOf('short', names(10));
  await folderOf('long', names(60));
  for (const [width, height] of WIDTHS) {
    const p = await openPage(browser, server, { viewport: { width, height } });
    const { page } = p;
    await signIn(page, server, server.tokens.admin);
    for (const theme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: theme });
      // Name cell and name text of every row in view, by name.
      const measure = async (ns) => {
        await page.evaluate((h) => { location.hash = h; }, `#/f/${ns}/root`);
        await page.locator('.crumb.current', { hasText: exact(ns) }).waitFor();
        return page.evaluate(() => Object.fromEntries([...document.querySelectorAll('table.files tbody tr[data-index]')]
          .filter((tr) => { const r = tr.getBoundingClientRect(); return r.top >= 0 && r.bottom <= innerHeight; })
          .map((tr) => [tr.querySelector('.name-text').textContent, {
            cell: Math.round(tr.querySelector('.name-cell').getBoundingClientRect().width),
            text: Math.round(tr.querySelector('.name-text').getBoundingClientRect().width),
          }])));
      };
      const short = await measure('short');
      const long = await measure('long');
      const cell = Object.values(short)[0].cell;
      assert.ok(Object.keys(long).length > 0, `${width} px ${theme}: rows in view`);
      for (const [name, got] of Object.entries(long)) {
        assert.equal(got.cell, cell, `${width} px ${theme}: the name cell of ${name}`);
        if (short[name]) assert.equal(got.text, short[name].text, `${width} px ${theme}: the name ${name}`);
      }
    }
    await p.done();
  }
});

// A refresh in the background: an upload whose start is held until the
// menu is open, then let go; its end refreshes the listing.
const REFRESHES = [
  { name: 'its row still listed, the menu stays open with its focused item', goneMeanwhile: false },
  { name: 'its row gone, the menu closes and the focus goes to the row in its place', goneMeanwhile: true },
];

for (const { name, goneMeanwhile } of REFRESHES) {
  test(`a row menu across a background refresh: ${name}`, async () => {
    const ns = `menus${goneMeanwhile ? 'gone' : 'kept'}`;
    await server.api(server.tokens.admin, 'POST', '/v1/folders', { folder: ns });
    const files = {};
    for (const f of ['a.txt', 'b.txt', 'c.txt']) files[f] = await putFile(server, server.tokens.admin, ns, f, f);
    const p = await openFolderAs(browser, server, server.tokens.admin, ns, 'root', ns);
    const { page } = p;
    let release;
    const held = new Promise((r) => { release = r; });
    let reached;
    const started = new Promise((r) => { reached = r; });
    await page.route((u) => u.pathname.endsWith('/uploads'), async (route) => {
      reached();
      await held;
      await route.continue();
    });
    const chooser = page.waitForEvent('filechooser');
    await page.getByRole('button', { name: 'Upload', exact: true }).click();
    await (await chooser).setFiles({ name: 'up.txt', mimeType: 'text/plain', buffer: Buffer.from('up') });
    await started;

    await page.getByRole('button', { name: 'Actions for b.txt' }).click();
    await page.locator('.menu').waitFor();
    await page.keyboard.press('ArrowDown');
    assert.equal((await focusOf(page)).label, 'Download');
    if (goneMeanwhile) {
      await server.api(server.tokens.admin, 'POST', `/v1/ns/${ns}/delete`, {
        object: files['b.txt'].object, link: { parent: ROOT, name: Buffer.from('b.txt').toString('base64') },
      });
    }
    release();
    await row(page, 'up.txt').waitFor();
    await frames(page);
    if (goneMeanwhile) {
      assert.equal(await page.locator('.menu').count(), 0);
      assert.deepEqual(await focusOf(page), { label: 'Actions for c.txt', row: 'c.txt' });
    } else {
      assert.equal(await page.locator('.menu').count(), 1);
      assert.equal((await focusOf(page)).label, 'Download');
      // Still the menu of b.txt, at its new button.
      const button = await page.getByRole('button', { name: 'Actions for b.txt' }).boundingBox();
      const menu = await page.locator('.menu').boundingBox();
      assert.ok(Math.abs(menu.y - (button.y + button.height + 4)) <= 1, 'the menu sits below its button');
      await page.keyboard.press('Escape');
      assert.deepEqual(await focusOf(page), { label: 'Actions for b.txt', row: 'b.txt' });
    }
    await p.done();
  });
}

test('after a delete the focus is on the row in its place and Undo is announced; after Undo on the row brought back', async () => {
  await folderOf('focus', Array.from({ length: 11 }, (_, i) => `f${pad(i)}`));
  const p = await openFolderAs(browser, server, server.tokens.admin, 'focus', 'root', 'focus');
  const { page } = p;
  // Nodes added to the page from here on: a live region that comes with its
  // text is not announced.
  await page.evaluate(() => {
    window.added = new Set();
    new MutationObserver((changes) => {
      for (const c of changes) for (const n of c.addedNodes) window.added.add(n);
    }).observe(document.body, { childList: true, subtree: true });
  });

  // From the keyboard: the menu of f03, its last item, confirmed.
  await page.getByRole('button', { name: 'Actions for f03' }).focus();
  await page.keyboard.press('Enter');
  await page.keyboard.press('ArrowUp');
  assert.equal((await focusOf(page)).label, 'Delete');
  await page.keyboard.press('Enter');
  await page.getByRole('dialog', { name: 'Delete' }).waitFor();
  await page.keyboard.press('Enter');
  await row(page, 'f03').waitFor({ state: 'detached' });
  assert.deepEqual(await focusOf(page), { label: 'Actions for f04', row: 'f04' });
  const undo = page.locator('.toast', { hasText: 'Deleted “f03”.' }).getByRole('button', { name: 'Undo' });
  assert.equal(await undo.evaluate((button) => {
    const region = button.closest('[aria-live="polite"]');
    for (let n = region; n; n = n.parentNode) if (window.added.has(n)) return 'the live region came with the toast';
    return region ? 'announced' : 'in no live region';
  }), 'announced');

  await undo.focus();
  await page.keyboard.press('Enter');
  await page.locator('.toast', { hasText: 'Brought back “f03”' }).waitFor();
  await row(page, 'f03').waitFor();
  assert.deepEqual(await focusOf(page), { label: 'Actions for f03', row: 'f03' });

  // The last row deleted: the one before it takes the focus. Two deleted
  // from the selection bar: the checkbox of the row after them.
  await page.getByRole('button', { name: 'Actions for f10' }).click();
  await page.getByRole('menuitem', { name: 'Delete' }).click();
  await page.getByRole('dialog', { name: 'Delete' }).getByRole('button', { name: 'Delete' }).click();
  await row(page, 'f10').waitFor({ state: 'detached' });
  assert.deepEqual(await focusOf(page), { label: 'Actions for f09', row: 'f09' });
  await page.getByLabel('Select f05').check();
  await page.getByLabel('Select f06').check();
  await page.locator('.selbar').getByRole('button', { name: 'Delete' }).click();
  await page.getByRole('dialog', { name: 'Delete 2 items' }).getByRole('button', { name: 'Delete' }).click();
  await row(page, 'f06').waitFor({ state: 'detached' });
  assert.deepEqual(await focusOf(page), { label: 'Select f07', row: 'f07' });
  await p.done();
});

test('in a long listing Home, End, Page Up, Page Down and the arrows keep the focus on a row in view', async () => {
  const count = 600;
  await folderOf('keys', Array.from({ length: count }, (_, i) => `item ${pad(i, 3)}`));
  const p = await openFolderAs(browser, server, server.tokens.admin, 'keys', 'root', 'keys');
  const { page } = p;
  assert.ok(await page.locator('table.files tbody tr[data-index]').count() < 200, 'only a window of the rows is drawn');
  // The focused control's row, and whether it shows between the header and
  // the bottom of the listing's area.
  const where = () => page.evaluate(() => {
    const active = document.activeElement;
    const tr = active?.closest('tr[data-index]');
    if (!tr) return { on: active?.tagName ?? null };
    const r = tr.getBoundingClientRect();
    // The header's cells stick; the thead's own box stays where it began.
    const head = document.querySelector('table.files thead th.col-name').getBoundingClientRect();
    const main = document.querySelector('.main').getBoundingClientRect();
    return {
      on: active.getAttribute('aria-label'),
      index: Number(tr.dataset.index),
      inView: r.top >= head.bottom - 1 && r.bottom <= Math.min(innerHeight, main.bottom) + 1,
    };
  });
  await page.getByRole('button', { name: 'Actions for item 000' }).focus();
  const steps = [
    ['End', (at) => at.index === count - 1],
    ['Home', (at) => at.index === 0],
    ['PageDown', (at) => at.index > 5],
    ['PageDown', (at, before) => at.index > before.index + 5],
    ['ArrowDown', (at, before) => at.index === before.index + 1],
    ['ArrowUp', (at, before) => at.index === before.index - 1],
    ['PageUp', (at, before) => at.index < before.index && at.index >= 0],
    ['End', (at) => at.index === count - 1],
    ['ArrowDown', (at) => at.index === count - 1],
  ];
  let before = await where();
  for (const [key, ok] of steps) {
    await page.keyboard.press(key);
    const at = await where();
    assert.equal(at.on, `Actions for item ${pad(at.index, 3)}`, `${key} leaves the focus on a row's menu button`);
    assert.ok(ok(at, before), `${key} from row ${before.index} went to row ${at.index}`);
    assert.ok(at.inView, `${key}: row ${at.index} is in view`);
    before = at;
  }
  // The control kind is kept: from a checkbox to a checkbox.
  await page.keyboard.press('Home');
  await page.getByLabel('Select item 000').focus();
  await page.keyboard.press('End');
  assert.equal((await where()).on, `Select item ${count - 1}`);
  await p.done();
});

test('the Move picker draws only the folders in view of a folder of thousands, and still picks one from the keyboard', async () => {
  const count = 3000;
  await server.api(server.tokens.admin, 'POST', '/v1/folders', { folder: 'many' });
  await makeDirs('many', count);
  await putFile(server, server.tokens.admin, 'many', 'mover.txt', 'moving');
  const p = await openFolderAs(browser, server, server.tokens.admin, 'many', 'root', 'many');
  const { page } = p;
  // Folders come first: the file is the listing's last row.
  await page.locator('.main').evaluate((m) => { m.scrollTop = m.scrollHeight; });
  await page.getByRole('button', { name: 'Actions for mover.txt' }).click();
  await page.getByRole('menuitem', { name: 'Move to…' }).click();
  const picker = page.getByRole('dialog', { name: 'Move to' });
  const rows = picker.locator('.picker-row');
  await rows.first().waitFor();
  assert.ok(await rows.count() < 200, `${await rows.count()} rows drawn`);
  assert.deepEqual((await rows.locator('.name-text').allTextContents()).slice(0, 3), ['Folder 0000', 'Folder 0001', 'Folder 0002']);

  // Scrolled half way, the rows there are drawn where the scroll bar says.
  await picker.locator('.picker-list').evaluate((list) => { list.scrollTop = list.scrollHeight / 2; });
  const middle = picker.locator('.picker-row', { hasText: /^Folder 1500$/ });
  await middle.waitFor();
  const box = await middle.boundingBox();
  const listBox = await picker.locator('.picker-list').boundingBox();
  assert.ok(box.y >= listBox.y - box.height && box.y <= listBox.y + listBox.height, 'Folder 1500 shows in the list');
  assert.ok(await rows.count() < 200);

  // From the keyboard: Home, End, then open the last folder and move there.
  await middle.focus();
  await page.keyboard.press('Home');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Folder 0000');
  await page.keyboard.press('End');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), `Folder ${count - 1}`);
  await page.keyboard.press('ArrowUp');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await picker.locator('.crumb.current', { hasText: `Folder ${count - 1}` }).waitFor();
  await picker.getByText('No folders in here.').waitFor();
  await picker.getByRole('button', { name: 'Move here' }).click();
  await page.locator('.toast', { hasText: `Moved “mover.txt” to “Folder ${count - 1}”.` }).waitFor();
  const root = await server.api(server.tokens.admin, 'GET', '/v1/ns/many/dir/root');
  const target = root.entries.find((e) => Buffer.from(e.name, 'base64').toString() === `Folder ${count - 1}`);
  const inside = await server.api(server.tokens.admin, 'GET', `/v1/ns/many/dir/${target.object}`);
  assert.deepEqual(inside.entries.map((e) => Buffer.from(e.name, 'base64').toString()), ['mover.txt']);
  await p.done();
});
