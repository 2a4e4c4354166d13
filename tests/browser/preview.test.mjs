// Previews, details and history: each file type's preview, the text
// preview's range and cut, history with restore for writers only.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, openPage, openFolderAs } from './harness.mjs';
import { putFile, replaceFile, makeDir } from './seed.mjs';

let server;
let browser;
let here;
const files = {};
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');
// 300 KiB of lines, so the cut shows where it falls.
const BIG = Array.from({ length: 300 * 1024 / 16 }, (_, i) => `line ${String(i).padStart(10, '0')}\n`).join('');

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  const admin = server.tokens.admin;
  here = await makeDir(server, admin, 'team', 'pv');
  const put = async (name, bytes) => { files[name] = await putFile(server, admin, 'team', name, bytes, { parent: here.object }); };
  await put('big.txt', BIG);
  await put('empty.md', '');
  await put('dot.png', PNG);
  await put('broken.png', 'not an image');
  await put('paper.pdf', '%PDF-1.4\n%%EOF\n');
  await put('data.bin', Buffer.alloc(1536, 7));
  await put('clip.mp4', Buffer.alloc(64, 1));
  await put('song.mp3', Buffer.alloc(64, 2));
  await put('notes.txt', 'first words');
  files['notes.txt'] = await replaceFile(server, admin, 'team', files['notes.txt'], 'second words, longer');
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

const openFolder = (token) => openFolderAs(browser, server, token, 'team', here.object, 'pv');

test('the text preview asks for a range, shows 256 KiB and says where it stopped; an empty file says so', async () => {
  const p = await openFolder(server.tokens.admin);
  const { page } = p;
  const ranges = [];
  page.on('request', (r) => { if (r.url().includes('/content/')) ranges.push(r.headers().range); });
  await page.getByRole('link', { name: 'big.txt' }).click();
  const dlg = page.locator('dialog.dlg.wide');
  assert.equal(await dlg.locator('h2').textContent(), 'big.txt');
  const text = dlg.locator('pre.pv-text');
  await page.waitForFunction(() => document.querySelector('pre.pv-text')?.textContent !== 'Loading…');
  const shown = await text.textContent();
  assert.deepEqual(ranges, ['bytes=0-262143']);
  const tail = '\n\n… the first 256 KiB of 300 KiB: download the file for all of it.';
  assert.equal(shown.slice(-tail.length), tail);
  assert.equal(shown.length - tail.length, 262144);
  assert.ok(shown.slice(0, 262144) === BIG.slice(0, 262144), 'the first 256 KiB as they are');
  // A writer who does not manage the folder shares nothing.
  assert.deepEqual(await dlg.locator('.dlg-foot button').allTextContents(), ['History', 'Download']);
  await dlg.getByRole('button', { name: 'Close' }).click();

  await page.getByRole('link', { name: 'empty.md' }).click();
  await dlg.locator('pre.pv-text', { hasText: '(empty file)' }).waitFor();
  assert.equal(ranges.length, 1);
  await p.done();
});

test('images, PDFs and other files preview by type, with details', async () => {
  const p = await openFolder(server.tokens.admin);
  const { page } = p;
  const dlg = page.locator('dialog.dlg');
  await page.getByRole('link', { name: 'dot.png' }).click();
  const img = dlg.locator('img.pv-img');
  assert.equal(await img.getAttribute('src'), `/v1/ns/team/content/${files['dot.png'].object}?revision=${files['dot.png'].revision}`);
  await page.waitForFunction(() => document.querySelector('img.pv-img')?.naturalWidth === 1);
  await dlg.getByRole('button', { name: 'Close' }).click();

  await page.getByRole('link', { name: 'broken.png' }).click();
  await dlg.locator('.pv-none', { hasText: 'This image cannot be shown here: download it to open it.' }).waitFor();
  await dlg.getByRole('button', { name: 'Close' }).click();

  await page.getByRole('link', { name: 'paper.pdf' }).click();
  assert.equal(await dlg.locator('iframe.pv-pdf').getAttribute('src'),
               `/v1/ns/team/content/${files['paper.pdf'].object}?revision=${files['paper.pdf'].revision}`);
  await dlg.getByRole('button', { name: 'Close' }).click();

  // Players load only what they need to start.
  for (const [name, selector] of [['clip.mp4', 'video.pv-media'], ['song.mp3', 'audio.pv-audio']]) {
    await page.getByRole('link', { name }).click();
    const player = dlg.locator(selector);
    assert.equal(await player.getAttribute('preload'), 'metadata');
    assert.equal(await player.evaluate((m) => m.controls), true);
    assert.equal(await player.getAttribute('src'), `/v1/ns/team/content/${files[name].object}?revision=${files[name].revision}`);
    await dlg.getByRole('button', { name: 'Close' }).click();
  }

  // A plain click opens the preview; the menu's Preview does the same.
  await page.getByRole('button', { name: 'Actions for data.bin' }).click();
  await page.getByRole('menuitem', { name: 'Preview' }).click();
  await dlg.locator('.pv-none', { hasText: 'No preview for this kind of file: download it to open it.' }).waitFor();
  const terms = await dlg.locator('.details dt').allTextContents();
  const values = await dlg.locator('.details dd').allTextContents();
  const details = Object.fromEntries(terms.map((t, i) => [t, values[i]]));
  assert.equal(details.Size, '1.5 KiB (1,536 bytes)');
  assert.equal(details.Mode, '-rw-r--r--  0644');
  assert.equal(details.Where, 'team / pv / data.bin');
  await p.done();
});

test('history lists the revisions newest first and restores an older one', async () => {
  const p = await openFolder(server.tokens.admin);
  const { page } = p;
  await page.getByRole('link', { name: 'notes.txt' }).click();
  // History from the preview closes the preview first.
  await page.locator('dialog.dlg').getByRole('button', { name: 'History' }).click();
  const dlg = page.locator('dialog.dlg', { hasText: 'History of “notes.txt”' });
  await dlg.locator('tbody tr').nth(1).waitFor();
  assert.equal(await page.locator('dialog.dlg').count(), 1);
  assert.equal(await dlg.locator('.hint').textContent(),
               'Restoring a version makes a new one with its content and metadata, so a restore can be undone too.');
  assert.deepEqual(await dlg.locator('thead th').allTextContents(), ['When', 'By', 'Size', 'Mode', '']);
  const rows = dlg.locator('tbody tr');
  assert.equal(await rows.count(), 2);
  assert.match(await rows.nth(0).getAttribute('class'), /current/);
  assert.equal(await rows.nth(0).locator('.badge').textContent(), 'now');
  assert.equal(await rows.nth(0).getByRole('button', { name: 'Restore' }).count(), 0);
  assert.equal(await rows.nth(0).locator('td').nth(1).textContent(), 'admin on seed');
  assert.equal(await rows.nth(1).locator('td').nth(2).textContent(), '11 B');
  await rows.nth(1).getByRole('button', { name: 'Restore' }).click();
  await page.locator('.toast', { hasText: /^Restored the version of \d{4}-\d\d-\d\d \d\d:\d\d\./ }).waitFor();
  await page.waitForFunction(() => document.querySelectorAll('dialog.dlg tbody tr').length === 3);
  assert.equal(await rows.nth(0).locator('td').nth(2).textContent(), '11 B');
  const content = await server.api(server.tokens.admin, 'GET', `/v1/ns/team/content/${files['notes.txt'].object}`);
  assert.equal(content, 'first words');
  await p.done();
});

test('a reader gets history without restore', async () => {
  const p = await openFolder(server.tokens.carol);
  const { page } = p;
  await page.getByRole('button', { name: 'Actions for notes.txt' }).click();
  assert.deepEqual(await page.locator('.menu .menu-item').allTextContents(), ['Preview', 'Download', 'History']);
  await page.getByRole('menuitem', { name: 'History' }).click();
  const dlg = page.locator('dialog.dlg');
  await dlg.locator('tbody tr').nth(1).waitFor();
  assert.equal(await dlg.getByRole('button', { name: 'Restore' }).count(), 0);
  assert.ok(await dlg.getByRole('button', { name: 'Download' }).count() >= 2);
  await p.done();
});
