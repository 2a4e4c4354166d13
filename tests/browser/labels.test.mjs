// What names and heads the screens: a folder's page headed by the folder's
// name, a name cut short whole in its link's tooltip, the sidebar's folder
// links named by their folders alone with the level badge beside them, and
// a preview's details at the top of their column.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, openPage, openFolderAs, signIn } from './harness.mjs';
import { makeDir, putFile, ROOT } from './seed.mjs';

let server;
let browser;
let photos;
let link;
const LONG = 'a report of the yearly meeting of the allotment society, with every vote counted and every word said, from the first to the last.txt';
before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  const admin = server.tokens.admin;
  photos = await makeDir(server, admin, 'cloud', 'Photos');
  await putFile(server, admin, 'cloud', LONG, 'x');
  await putFile(server, admin, 'cloud', 'long.txt', Array.from({ length: 3000 }, (_, i) => `line ${i}`).join('\n'));
  link = (await server.api(admin, 'POST', '/v1/ns/cloud/shares', { object: ROOT })).link;
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

const headings = (page) => page.locator('h1').evaluateAll((nodes) => nodes.filter((n) => n.getClientRects().length > 0).map((n) => n.textContent));

test('a folder\'s page, its subfolder\'s and a public link\'s have one level-one heading: the folder\'s name', async () => {
  const p = await openFolderAs(browser, server, server.tokens.admin, 'cloud', 'root', 'cloud');
  const { page } = p;
  assert.deepEqual(await headings(page), ['cloud']);
  await page.evaluate((o) => { location.hash = `#/f/cloud/${o}`; }, photos.object);
  await page.locator('.crumb.current', { hasText: 'Photos' }).waitFor();
  assert.deepEqual(await headings(page), ['Photos']);
  await page.goto(`${server.url}/s/${link}`);
  await page.locator('table.files tbody tr').first().waitFor();
  assert.deepEqual(await headings(page), ['cloud']);
  await p.done();
});

test('at 1280 px a name cut short shows whole in its link\'s tooltip', async () => {
  const p = await openFolderAs(browser, server, server.tokens.admin, 'cloud', 'root', 'cloud');
  const { page } = p;
  const name = page.getByRole('link', { name: LONG });
  const cut = await name.locator('.name-text').evaluate((n) => n.scrollWidth > n.clientWidth);
  assert.equal(cut, true, 'the name is cut short');
  assert.equal(await name.getAttribute('title'), LONG);
  await p.done();
});

test('the sidebar\'s folder links are named by their folders alone, a Tab apart, with the level badge beside them opening the settings', async () => {
  const p = await openPage(browser, server);
  const { page } = p;
  await signIn(page, server, server.tokens.admin, '#/f/cloud/root');
  await page.locator('.crumb.current', { hasText: 'cloud' }).waitFor();
  const cloud = page.locator('.sidebar').getByRole('link', { name: 'cloud', exact: true });
  const team = page.locator('.sidebar').getByRole('link', { name: 'team', exact: true });
  assert.equal(await cloud.count(), 1);
  assert.equal(await team.count(), 1);
  assert.equal(await cloud.locator('.badge').count(), 0, 'no badge inside the link');
  await cloud.focus();
  await page.keyboard.press('Tab');
  // Under the open folder, its own pages; then the next folder.
  const stops = [];
  for (let i = 0; i < 6 && !(await team.evaluate((n) => n === document.activeElement)); i += 1) {
    stops.push(await page.evaluate(() => document.activeElement.textContent.trim()));
    await page.keyboard.press('Tab');
  }
  assert.deepEqual(stops, ['Recently deleted', 'Members', 'Shares and links', 'Folder settings']);
  const badge = page.locator('.sidebar .badge[title="Can edit: this folder\'s settings"]');
  await badge.click();
  await page.waitForFunction(() => location.hash === '#/folder/team');
  await p.done();
});

test('a preview\'s details stand at the top of their column beside a tall preview', async () => {
  const p = await openFolderAs(browser, server, server.tokens.admin, 'cloud', 'root', 'cloud');
  const { page } = p;
  await page.getByRole('link', { name: 'long.txt' }).click();
  const dlg = page.locator('dialog.dlg[open]');
  await dlg.locator('.pv-text', { hasText: 'line 2999' }).waitFor();
  const [text, details, lines] = await dlg.evaluate((d) => [
    d.querySelector('.pv-text').getBoundingClientRect().height,
    d.querySelector('.details').getBoundingClientRect().top,
    [...d.querySelectorAll('.details dt')].map((n) => n.getBoundingClientRect().toJSON()),
  ]);
  assert.ok(text > 300, `the preview is ${text} px tall`);
  assert.deepEqual(lines.length, 4);
  for (const [i, line] of lines.entries()) {
    assert.ok(line.height < 24, `line ${i + 1} is ${line.height} px tall`);
    assert.ok(line.top - details < 30 * (i + 1), `line ${i + 1} stands ${line.top - details} px down`);
  }
  await p.done();
});
