// The folder browser: listing, breadcrumbs, sorting, selection and menus.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { startServer, launchBrowser, openPage, outputDir, signIn as signInAs } from './harness.mjs';
import { putFile, putFiles, makeDir, makeSymlink } from './seed.mjs';

let server;
let browser;
let inner;
before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  const admin = server.tokens.admin;
  inner = await makeDir(server, admin, 'cloud', 'b folder');
  await makeDir(server, admin, 'cloud', 'A folder');
  await putFile(server, admin, 'cloud', 'file 9', 'x'.repeat(10), { mtime: 1700000300 });
  await putFile(server, admin, 'cloud', 'file 10', 'x'.repeat(1000), { mtime: 1700000100 });
  await putFile(server, admin, 'cloud', 'Émile.txt', 'x'.repeat(50), { mtime: 1700000200 });
  await makeSymlink(server, admin, 'cloud', 'pointer', 'file 9');
  await putFile(server, admin, 'cloud', 'deep.md', '# deep', { parent: inner.object });
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

const signIn = (page, token, hash, srv = server) => signInAs(page, srv, token, hash);

const names = (page) => page.locator('table.files tbody .name-text').allTextContents();

test('a listing sorts folders first, by name with numbers and without accents or case, then by size and time', async () => {
  const p = await openPage(browser, server);
  const { page } = p;
  await signIn(page, server.tokens.admin);
  await page.locator('table.files').waitFor();
  assert.equal(await page.title(), 'cloud — Tolvo');
  assert.deepEqual(await names(page), ['A folder', 'b folder', 'Émile.txt', 'file 9', 'file 10', 'pointer']);
  assert.equal(await page.locator('th[aria-sort="ascending"]').textContent(), 'Name↑');
  // The symlink is text with its target; the size shows for files only.
  assert.equal(await page.locator('tr', { hasText: 'pointer' }).locator('.target').textContent(), '→ file 9');
  // Only elements between the parts: no stray text such as an absent line's.
  assert.equal(await page.locator('.browser').evaluate((n) => [...n.childNodes].every((c) => c.nodeType === 1)), true);
  mkdirSync(outputDir, { recursive: true });
  await page.screenshot({ path: join(outputDir, 'browser-1280.png') });

  await page.getByRole('button', { name: 'Size' }).click();
  assert.deepEqual(await names(page), ['A folder', 'b folder', 'file 10', 'Émile.txt', 'file 9', 'pointer']);
  assert.equal(await page.locator('th[aria-sort]').textContent(), 'Size↓');
  await page.getByRole('button', { name: 'Size' }).click();
  assert.deepEqual(await names(page), ['A folder', 'b folder', 'pointer', 'file 9', 'Émile.txt', 'file 10']);
  await page.getByRole('button', { name: 'Modified' }).click();
  assert.equal((await names(page)).slice(2, 5).join(','), ['pointer', 'file 9', 'Émile.txt'].join(','));
  await page.getByRole('button', { name: 'Name' }).click();
  assert.deepEqual(await names(page), ['A folder', 'b folder', 'Émile.txt', 'file 9', 'file 10', 'pointer']);
  await page.getByRole('button', { name: 'Name' }).click();
  assert.deepEqual(await names(page), ['b folder', 'A folder', 'pointer', 'file 10', 'file 9', 'Émile.txt']);
  await p.done();
});

test('folders open by their link and the breadcrumbs lead back', async () => {
  const p = await openPage(browser, server);
  const { page } = p;
  await signIn(page, server.tokens.admin);
  await page.getByRole('link', { name: 'b folder' }).click();
  await page.waitForFunction((o) => location.hash === `#/f/cloud/${o}`, inner.object);
  await page.locator('.crumb.current', { hasText: 'b folder' }).waitFor();
  const where = page.getByRole('navigation', { name: 'Where' });
  assert.deepEqual(await where.locator('.crumb').allTextContents(), ['cloud', 'b folder']);
  assert.equal(await where.locator('a.crumb').count(), 1);
  assert.deepEqual(await names(page), ['deep.md']);
  await where.getByRole('link', { name: 'cloud' }).click();
  await page.waitForFunction(() => location.hash === '#/f/cloud/root');
  await page.locator('.crumb.current', { hasText: 'cloud' }).waitFor();
  await p.done();
});

test('selection: the select-all box shows all, some and none, and the bar counts', async () => {
  const p = await openPage(browser, server);
  const { page } = p;
  await signIn(page, server.tokens.admin);
  await page.locator('table.files').waitFor();
  const all = page.getByLabel('Select all');
  const bar = page.locator('.selbar');
  assert.equal(await bar.isHidden(), true);
  await page.getByLabel('Select file 9').check();
  assert.equal(await bar.locator('.sel-count').textContent(), '1 selected');
  assert.equal(await all.evaluate((b) => b.indeterminate), true);
  await all.check();
  assert.equal(await bar.locator('.sel-count').textContent(), '6 selected');
  await page.screenshot({ path: join(outputDir, 'browser-selection-1280.png') });
  assert.equal(await all.evaluate((b) => b.indeterminate), false);
  assert.equal(await page.locator('tr.selected').count(), 6);
  await bar.getByRole('button', { name: 'Clear' }).click();
  assert.equal(await bar.isHidden(), true);
  assert.equal(await all.isChecked(), false);
  await p.done();
});

test('row menus open by button, keyboard and right click, and follow the kind', async () => {
  const p = await openPage(browser, server);
  const { page } = p;
  await signIn(page, server.tokens.admin);
  await page.getByRole('button', { name: 'Actions for file 9' }).click();
  const menu = page.locator('.menu');
  assert.deepEqual(await menu.locator('.menu-item').allTextContents(),
                   ['Preview', 'Download', 'History', 'Share…', 'Rename…', 'Move to…', 'Delete']);
  assert.equal(await menu.locator('.menu-sep').count(), 1);
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Preview');
  await page.keyboard.press('ArrowUp');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Delete');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Download');
  await page.keyboard.press('Escape');
  await menu.waitFor({ state: 'detached' });

  await page.locator('tr', { hasText: 'pointer' }).click({ button: 'right' });
  assert.deepEqual(await menu.locator('.menu-item').allTextContents(),
                   ['Points to file 9', 'Rename…', 'Move to…', 'Delete']);
  await page.mouse.click(5, 700);
  await menu.waitFor({ state: 'detached' });
  await page.getByRole('button', { name: 'Actions for A folder' }).click();
  assert.deepEqual((await menu.locator('.menu-item').allTextContents()).slice(0, 3), ['Open', 'Download as zip', 'Share…']);
  await menu.getByRole('menuitem', { name: 'Open' }).click();
  await page.locator('.empty', { hasText: 'This folder is empty. Drop files here to upload them.' }).waitFor();
  await p.done();
});

test('a reader sees no write control and an empty folder says so plainly', async () => {
  const p = await openPage(browser, server);
  const { page } = p;
  await signIn(page, server.tokens.carol);
  await page.waitForFunction(() => location.hash === '#/f/team/root');
  await page.locator('.empty', { hasText: /^This folder is empty\.$/ }).waitFor();
  for (const name of ['Upload', 'Upload folder', 'New folder', 'Share']) {
    assert.equal(await page.getByRole('button', { name, exact: true }).count(), 0, name);
  }
  const zip = page.getByRole('button', { name: 'Download (zip)' });
  assert.equal(await zip.getAttribute('title'), 'Download this folder and everything in it as a zip');
  await p.done();
});

test('what came back from an undo reads as one sentence', async () => {
  const p = await openPage(browser, server);
  const { page } = p;
  await page.goto(server.url + '/');
  const texts = await page.evaluate(async () => {
    const { cameBackText } = await import('/web/app.js');
    return [
      [],
      [{ display: 'x', path: 'x', renamed: false }],
      [{ display: 'x (2)', path: 'x (2)', renamed: true }],
      [{ display: 'x (2)', path: 'a/b/x (2)', renamed: true }],
      [{ display: 'x', path: 'x', renamed: false }, { display: 'y', path: 'd/y', renamed: false }],
      [{ display: 'x', path: 'x', renamed: true }, { display: 'y', path: 'y', renamed: false }, { display: 'z', path: 'z', renamed: true }],
    ].map(cameBackText);
  });
  assert.deepEqual(texts, [
    'Nothing was brought back.',
    'Brought back “x” as x.',
    'Brought back “x (2)” as x (2), under a new name as its own was taken.',
    'Brought back “x (2)” as a / b / x (2), under a new name as its own was taken.',
    'Brought back 2 items.',
    'Brought back 3 items, 2 under a new name as theirs was taken.',
  ]);
  await p.done();
});

test('a long listing draws the rows in view, and select all, sorting, scrolling and menus still reach every entry', async () => {
  const count = 1500;
  await server.api(server.tokens.admin, 'POST', '/v1/folders', { folder: 'long' });
  await putFiles(server, server.tokens.admin, 'long', Array.from({ length: count }, (_, i) => ({
    name: `item ${i}`, bytes: 'x'.repeat(i % 7), mtime: 1700000000 + i,
  })));
  const p = await openPage(browser, server);
  const { page } = p;
  await signIn(page, server.tokens.admin, '#/f/long/root');
  await page.locator('.crumb.current', { hasText: /^long$/ }).waitFor();
  const drawn = () => page.locator('table.files tbody tr[data-index]').count();
  assert.ok(await drawn() < 200, 'only a window of the rows is drawn');
  assert.equal(await page.locator('table.files').getAttribute('aria-rowcount'), String(count + 1));
  assert.deepEqual((await names(page)).slice(0, 3), ['item 0', 'item 1', 'item 2']);

  // Scrolled to the end, the last rows are there, where the scroll bar says.
  await page.locator('.main').evaluate((m) => { m.scrollTop = m.scrollHeight; });
  await page.locator('.name-text', { hasText: /^item 1499$/ }).waitFor();
  const last = await page.getByRole('button', { name: 'Actions for item 1499' }).boundingBox();
  assert.ok(last.y > 0 && last.y < 800, 'the last row is in view');
  await page.getByRole('button', { name: 'Actions for item 1499' }).click();
  assert.equal(await page.locator('.menu .menu-item').first().textContent(), 'Preview');
  await page.keyboard.press('Escape');

  await page.getByLabel('Select all').check();
  await page.locator('.sel-count', { hasText: `${count} selected` }).waitFor();
  await page.getByLabel('Select all').uncheck();
  await page.getByLabel('Select item 1498').check();
  await page.locator('.sel-count', { hasText: /^1 selected$/ }).waitFor();

  // Sorted by time, newest first, from the top.
  await page.getByRole('button', { name: 'Modified' }).click();
  await page.locator('.main').evaluate((m) => { m.scrollTop = 0; });
  await page.locator('.name-text', { hasText: /^item 1499$/ }).first().waitFor();
  assert.deepEqual((await names(page)).slice(0, 2), ['item 1499', 'item 1498']);
  // The selection belongs to the entry, not to the place of its row.
  assert.equal(await page.getByLabel('Select item 1498').isChecked(), true);
  assert.equal(await page.getByLabel('Select item 1499').isChecked(), false);
  await p.done();
});
