// The browser through the other two views, shares and public links, with
// exactly the controls their level allows; and downloads of files, folder
// archives and selections.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, openPage } from './harness.mjs';
import { putFile, makeDir, makeSymlink } from './seed.mjs';

let server;
let browser;
const made = {};
before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  const bob = server.tokens.bob;
  made.proj = await makeDir(server, bob, 'team', 'proj');
  await putFile(server, bob, 'team', 'plan.txt', 'the plan', { parent: made.proj.object });
  made.docs = await makeDir(server, bob, 'team', 'docs');
  await putFile(server, bob, 'team', 'readme.txt', 'read me', { parent: made.docs.object });
  made.solo = await putFile(server, bob, 'team', 'solo.txt', 'just one file', { mtime: 1700000000 });
  made.pub = await makeDir(server, bob, 'team', 'pub');
  await putFile(server, bob, 'team', 'a.txt', 'aaa', { parent: made.pub.object });
  made.inner = await makeDir(server, bob, 'team', 'inner', { parent: made.pub.object });
  await makeSymlink(server, bob, 'team', 'ln', 'a.txt', { parent: made.pub.object });
  const share = (object, user, access, extra = {}) =>
    server.api(bob, 'POST', '/v1/ns/team/shares', { object, user, access, ...extra });
  made.write = await share(made.proj.object, 'carol', 'write');
  made.read = await share(made.docs.object, 'carol', 'read');
  made.file = await share(made.solo.object, 'carol', 'read');
  made.link = await share(made.pub.object, undefined, 'read', { expires: Math.floor(Date.now() / 1000) + 86400 });
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

async function signedIn(token, hash) {
  const p = await openPage(browser, server, { acceptDownloads: true });
  const { page } = p;
  await page.goto(server.url + '/');
  await page.getByLabel('Token').fill(token);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.locator('.topbar .who').waitFor();
  await page.evaluate((h) => { location.hash = h; }, hash);
  return p;
}

const menuItems = async (page, name) => {
  await page.getByRole('button', { name: `Actions for ${name}` }).click();
  const items = await page.locator('.menu .menu-item').allTextContents();
  await page.keyboard.press('Escape');
  return items;
};

test('a write share makes folders and renames, and its delete offers no undo', async () => {
  const p = await signedIn(server.tokens.carol, `#/s/${made.write.id}/root`);
  const { page } = p;
  await page.locator('.crumb.current', { hasText: 'proj' }).waitFor();
  assert.equal(await page.getByRole('button', { name: 'Share', exact: true }).count(), 0);
  assert.deepEqual(await menuItems(page, 'plan.txt'), ['Preview', 'Download', 'History', 'Rename…', 'Move to…', 'Delete']);
  await page.getByRole('button', { name: 'New folder' }).click();
  await page.locator('dialog.dlg').getByLabel('Name').fill('drafts');
  await page.locator('dialog.dlg').getByRole('button', { name: 'Create' }).click();
  await page.locator('table.files .name-text', { hasText: 'drafts' }).waitFor();
  await page.getByRole('button', { name: 'Actions for plan.txt' }).click();
  await page.getByRole('menuitem', { name: 'Rename…' }).click();
  await page.locator('dialog.dlg').getByLabel('Name').fill('plan v2.txt');
  await page.locator('dialog.dlg').getByRole('button', { name: 'Rename' }).click();
  await page.locator('table.files .name-text', { hasText: 'plan v2.txt' }).waitFor();

  await page.getByRole('button', { name: 'Actions for drafts' }).click();
  await page.getByRole('menuitem', { name: 'Delete' }).click();
  const dlg = page.locator('dialog.dlg');
  assert.equal(await dlg.locator('.dlg-body').textContent(), '“drafts” and everything in it will be deleted.');
  await dlg.getByRole('button', { name: 'Delete' }).click();
  const toast = page.locator('.toast', { hasText: 'Deleted “drafts”.' });
  await toast.waitFor();
  assert.equal(await toast.getByRole('button', { name: 'Undo' }).count(), 0);
  await p.done();
});

test('a read share shows no control that changes the folder', async () => {
  const p = await signedIn(server.tokens.carol, `#/s/${made.read.id}/root`);
  const { page } = p;
  await page.locator('.crumb.current', { hasText: 'docs' }).waitFor();
  for (const name of ['Upload', 'Upload folder', 'New folder', 'Share']) {
    assert.equal(await page.getByRole('button', { name, exact: true }).count(), 0, name);
  }
  assert.deepEqual(await menuItems(page, 'readme.txt'), ['Preview', 'Download', 'History']);
  await page.getByLabel('Select readme.txt').check();
  assert.deepEqual(await page.locator('.selbar button').allTextContents(), ['Download', 'Clear']);
  await p.done();
});

test('a share of a file opens the file page, which downloads it', async () => {
  const p = await signedIn(server.tokens.carol, `#/s/${made.file.id}/root`);
  const { page } = p;
  await page.locator('.fileview h1', { hasText: 'solo.txt' }).waitFor();
  assert.match(await page.locator('.fileview-head .muted').textContent(), /^13 B · 2023-11-1\d \d\d:\d\d$/);
  await page.locator('.fileview pre.pv-text', { hasText: /^just one file$/ }).waitFor();
  await page.locator('.fileview .details').waitFor();
  assert.equal(await page.getByRole('button', { name: 'History' }).count(), 1);
  const [file] = await Promise.all([
    page.waitForEvent('download'),
    page.getByRole('button', { name: 'Download' }).click(),
  ]);
  assert.equal(file.suggestedFilename(), 'solo.txt');
  await p.done();
});

test('downloads: one file, a folder as a zip, and a selection skipping its symlink', async () => {
  const p = await signedIn(server.tokens.bob, `#/f/team/${made.pub.object}`);
  const { page } = p;
  await page.locator('.crumb.current', { hasText: 'pub' }).waitFor();
  const [one] = await Promise.all([
    page.waitForEvent('download'),
    (async () => {
      await page.getByRole('button', { name: 'Actions for a.txt' }).click();
      await page.getByRole('menuitem', { name: 'Download' }).click();
    })(),
  ]);
  assert.equal(one.suggestedFilename(), 'a.txt');
  assert.equal(await (await one.createReadStream()).toArray().then((b) => Buffer.concat(b).toString()), 'aaa');
  const [zip] = await Promise.all([
    page.waitForEvent('download'),
    page.getByRole('button', { name: 'Download (zip)' }).click(),
  ]);
  assert.equal(zip.suggestedFilename(), 'pub.zip');

  // Downloads started by a link show as download events, not as requests.
  const asked = [];
  page.on('download', (d) => asked.push(new URL(d.url()).pathname + new URL(d.url()).search));
  await page.getByLabel('Select all').check();
  await page.locator('.selbar').getByRole('button', { name: 'Download' }).click();
  while (asked.length < 2) await page.waitForEvent('download');
  const listing = await server.api(server.tokens.bob, 'GET', `/v1/ns/team/dir/${made.pub.object}`);
  const file = listing.entries.find((e) => e.display === 'a.txt');
  // Folders first, then files; the symlink has nothing to download.
  assert.deepEqual(asked, [`/v1/ns/team/zip/${made.inner.object}`, `/v1/ns/team/content/${file.object}?download=1`]);
  await p.done();
  assert.equal(asked.length, 2);
});

test('a public link browses and downloads without a session, and offers no history or change', async () => {
  const p = await openPage(browser, server, { acceptDownloads: true });
  const { page } = p;
  await page.goto(`${server.url}/s/${made.link.link}`);
  assert.deepEqual(await p.context.cookies(), []);
  await page.locator('.crumb.current', { hasText: 'pub' }).waitFor();
  assert.match(await page.locator('.link-expiry').textContent(), /^This link works until \d{4}-\d\d-\d\d \d\d:\d\d\.$/);
  assert.equal(await page.getByRole('button', { name: 'Download (zip)' }).count(), 0);
  for (const name of ['Upload', 'New folder', 'Share']) {
    assert.equal(await page.getByRole('button', { name, exact: true }).count(), 0, name);
  }
  assert.deepEqual(await menuItems(page, 'a.txt'), ['Preview', 'Download']);
  assert.equal(await page.getByRole('link', { name: 'inner' }).getAttribute('href'), `#/o/${made.inner.object}`);
  const [zip] = await Promise.all([
    page.waitForEvent('download'),
    page.getByRole('button', { name: 'Download all (zip)' }).click(),
  ]);
  assert.equal(zip.suggestedFilename(), 'pub.zip');
  await page.getByRole('link', { name: 'a.txt' }).click();
  const dlg = page.locator('dialog.dlg');
  await dlg.locator('pre.pv-text', { hasText: 'aaa' }).waitFor();
  assert.deepEqual(await dlg.locator('.dlg-foot button').allTextContents(), ['Download']);
  const [file] = await Promise.all([
    page.waitForEvent('download'),
    dlg.getByRole('button', { name: 'Download' }).click(),
  ]);
  assert.equal(file.suggestedFilename(), 'a.txt');
  await p.done();
});
