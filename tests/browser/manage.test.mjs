// The management screens: sharing and public links, members, adding and
// renaming folders, own names, recently deleted, shared with me, settings,
// the public link page, names that hold markup, and narrow layouts.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { startServer, launchBrowser, openPage, outputDir, signIn as signInAs } from './harness.mjs';
import { putFile, makeDir, ROOT } from './seed.mjs';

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

const b64 = (text) => Buffer.from(text, 'utf8').toString('base64');

const signIn = (page, token, hash, srv = server) => signInAs(page, srv, token, hash);

const topDialog = (page) => page.locator('dialog.dlg[open]').last();
const toastText = (page, text) => page.locator('.toast-text', { hasText: text }).first().waitFor();
const hashIs = (page, hash) => page.waitForFunction((h) => location.hash === h, hash);

async function confirm(page, title, ok) {
  const d = topDialog(page);
  await d.getByRole('heading', { name: title }).waitFor();
  await d.getByRole('button', { name: ok, exact: true }).click();
}

// A folder of the user's own made through the API, so that each test
// changes only what it owns.
async function newFolder(token, folder) {
  await server.api(token, 'POST', '/v1/folders', { folder });
}

async function deleteEntry(token, ns, name, object) {
  await server.api(token, 'POST', `/v1/ns/${ns}/delete`, { object, link: { parent: ROOT, name: b64(name) } });
}

async function openShareDialog(page) {
  await page.locator('.browser-head').getByRole('button', { name: 'Share' }).click();
  await topDialog(page).getByText('Shared with no one.').or(topDialog(page).locator('.share-row').first()).first().waitFor();
}

test('server names are suggested from the shown name, Cyrillic and accents included', async () => {
  const p = await openPage(browser, server);
  const { page } = p;
  await signIn(page, server.tokens.admin);
  const cases = [
    ['Family photos', 'family-photos'],
    ['Ёлка 2024', 'elka-2024'],
    ['Café', 'cafe'],
    ['  --x', 'x'],
    ['日本', ''],
    ['Щука_v1.2', 'shchuka_v1.2'],
    ['a'.repeat(63) + ' b', 'a'.repeat(63)],
    ['ab'.repeat(35), 'ab'.repeat(32)],
  ];
  const got = await page.evaluate(async (names) => {
    const m = await import('/web/app.js');
    return names.map((n) => m.suggestServerName(n));
  }, cases.map(([n]) => n));
  assert.deepEqual(got, cases.map(([, s]) => s));
  await p.done();
});

test('adding a folder: suggestion until the server name is typed, client rule first, the server refusal as a sentence, then its files', async () => {
  const p = await openPage(browser, server);
  const { page } = p;
  await signIn(page, server.tokens.admin);
  await page.getByRole('button', { name: 'Add a folder' }).click();
  const d = topDialog(page);
  const shown = d.getByLabel('Name', { exact: true });
  const serverName = d.getByLabel('Name on the server');
  await shown.fill('Ёлка 2024');
  assert.equal(await serverName.inputValue(), 'elka-2024');
  await serverName.fill('-x');
  await shown.fill('Family photos');
  assert.equal(await serverName.inputValue(), '-x', 'a typed server name is kept');
  let posted = 0;
  page.on('request', (r) => { if (r.url().endsWith('/v1/folders')) posted += 1; });
  await d.getByRole('button', { name: 'Add' }).click();
  await d.getByText('The name on the server is 1 to 64 of the letters a to z').waitFor();
  assert.equal(posted, 0);
  // Emptied, the server name follows the shown name again.
  await serverName.fill('');
  await shown.fill('Team');
  assert.equal(await serverName.inputValue(), 'team');
  await d.getByRole('button', { name: 'Add' }).click();
  await d.getByText('The name team is taken by another folder, now or before: pick another.').waitFor();

  await shown.fill('Family photos');
  await serverName.fill('');
  await shown.fill('Family photos');
  const request = page.waitForRequest((r) => r.url().endsWith('/v1/folders') && r.method() === 'POST');
  await d.getByRole('button', { name: 'Add' }).click();
  assert.deepEqual((await request).postDataJSON(), { folder: 'family-photos', name: 'Family photos' });
  await toastText(page, 'Added the folder family-photos, which you manage.');
  await hashIs(page, '#/f/family-photos/root');
  await page.locator('.sidebar .nav-link', { hasText: 'Family photos' }).waitFor();
  await p.done();
});

test('sharing with a user at read and write, with and without a day, and stopping it', async () => {
  await newFolder(server.tokens.admin, 'sharing');
  await putFile(server, server.tokens.admin, 'sharing', 'notes.txt', 'notes');
  const p = await openPage(browser, server);
  const { page } = p;
  await signIn(page, server.tokens.admin, '#/f/sharing/root');
  await page.locator('table.files').waitFor();
  await openShareDialog(page);
  const d = topDialog(page);
  await d.getByRole('heading', { name: 'Share the folder sharing' }).waitFor();
  await d.getByText('Shared with no one.').waitFor();
  // Only the others, and not oneself.
  assert.deepEqual(await d.getByLabel('User').locator('option').allTextContents(), ['bob', 'carol']);

  await d.getByLabel('User').selectOption('bob');
  await d.getByLabel('Access').selectOption('read');
  await d.getByLabel('Until (optional)').first().fill('2031-06-15');
  const withDay = page.waitForRequest((r) => r.url().endsWith('/shares') && r.method() === 'POST');
  await d.getByRole('button', { name: 'Share', exact: true }).click();
  const expires = await page.evaluate(() => new Date(2031, 5, 15, 23, 59, 59).getTime() / 1000);
  assert.deepEqual((await withDay).postDataJSON(), { object: ROOT, user: 'bob', access: 'read', expires });
  await toastText(page, 'Shared with bob.');
  await d.locator('.share-row', { hasText: 'bob' }).getByText('Can view').waitFor();

  await d.getByLabel('User').selectOption('carol');
  await d.getByLabel('Access').selectOption('write');
  const noDay = page.waitForRequest((r) => r.url().endsWith('/shares') && r.method() === 'POST');
  await d.getByRole('button', { name: 'Share', exact: true }).click();
  assert.deepEqual((await noDay).postDataJSON(), { object: ROOT, user: 'carol', access: 'write' });
  await d.locator('.share-row', { hasText: 'carol' }).getByText('Can edit').waitFor();
  mkdirSync(outputDir, { recursive: true });
  await page.screenshot({ path: join(outputDir, 'share-dialog-1280.png') });
  // Nobody is left to share with.
  await d.getByRole('option', { name: 'No one else to share with' }).waitFor({ state: 'attached' });
  assert.equal(await d.getByRole('button', { name: 'Share', exact: true }).isDisabled(), true);

  await d.locator('.share-row', { hasText: 'carol' }).getByRole('button', { name: 'Remove' }).click();
  await topDialog(page).getByText('Stop sharing with carol?').waitFor();
  const removed = page.waitForRequest((r) => r.method() === 'DELETE' && r.url().includes('/shares/'));
  await confirm(page, 'Stop sharing', 'Stop sharing');
  await removed;
  await d.locator('.share-row', { hasText: 'carol' }).waitFor({ state: 'detached' });
  await d.locator('.share-row', { hasText: 'bob' }).waitFor();
  await p.done();
});

test('a public link: made, copied to the clipboard or left for the keyboard, deleted', async () => {
  await newFolder(server.tokens.admin, 'linking');
  const file = await putFile(server, server.tokens.admin, 'linking', 'a.txt', 'a');
  for (const granted of [true, false]) {
    const p = await openPage(browser, server, granted ? { permissions: ['clipboard-read', 'clipboard-write'] } : {});
    const { page } = p;
    // This browser lets a page write the clipboard unasked; another asks the
    // user, who may say no.
    if (!granted) {
      await p.context.addInitScript(() => {
        navigator.clipboard.writeText = () => Promise.reject(new DOMException('refused', 'NotAllowedError'));
      });
    }
    await signIn(page, server.tokens.admin, '#/f/linking/root');
    await page.getByRole('button', { name: 'Actions for a.txt' }).click();
    await page.getByRole('menuitem', { name: 'Share…' }).click();
    const d = topDialog(page);
    await d.getByRole('heading', { name: 'Share “a.txt”' }).waitFor();
    await d.getByText('No link yet.').waitFor();
    const made = page.waitForResponse((r) => r.url().endsWith('/shares') && r.request().method() === 'POST');
    await d.getByRole('button', { name: 'Make a link' }).click();
    const share = await (await made).json();
    assert.equal(share.object, file.object);
    const address = `${server.url}/s/${share.link}`;
    if (granted) {
      await toastText(page, 'Link copied.');
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), address);
    } else {
      await toastText(page, 'Copy the selected link with your keyboard.');
      const field = d.getByLabel('Link');
      assert.equal(await field.inputValue(), address);
      assert.equal(await field.evaluate((n) => document.activeElement === n && n.selectionEnd - n.selectionStart === n.value.length), true);
    }
    await d.locator('.share-row', { has: page.getByLabel('Link') }).getByRole('button', { name: 'Delete' }).click();
    await topDialog(page).getByText('Delete this link? Anyone who has it can no longer open it.').waitFor();
    await confirm(page, 'Delete the link', 'Delete');
    await d.getByText('No link yet.').waitFor();
    await p.done();
  }
});

test('with a public address configured, a link copies that address', async () => {
  const other = await startServer({ serveArgs: ['--link-url', 'https://links.example'] });
  try {
    const p = await openPage(browser, other, { permissions: ['clipboard-read', 'clipboard-write'] });
    const { page } = p;
    await signIn(page, other.tokens.admin, '#/f/cloud/root', other);
    await page.locator('.browser').waitFor();
    await openShareDialog(page);
    const d = topDialog(page);
    const made = page.waitForResponse((r) => r.url().endsWith('/shares') && r.request().method() === 'POST');
    await d.getByRole('button', { name: 'Make a link' }).click();
    const share = await (await made).json();
    await toastText(page, 'Link copied.');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), `https://links.example/s/${share.link}`);
    assert.equal(await d.getByLabel('Link').inputValue(), `https://links.example/s/${share.link}`);
    await p.done();
  } finally {
    await other.stop();
  }
});

test('the shares page lists shares and links, and says (deleted) once the object is gone', async () => {
  await newFolder(server.tokens.admin, 'listed');
  const file = await putFile(server, server.tokens.admin, 'listed', 'gone.txt', 'g');
  await server.api(server.tokens.admin, 'POST', '/v1/ns/listed/shares', { object: file.object, user: 'bob', access: 'write' });
  await server.api(server.tokens.admin, 'POST', '/v1/ns/listed/shares', { object: ROOT });
  const p = await openPage(browser, server);
  const { page } = p;
  await signIn(page, server.tokens.admin, '#/shares/listed');
  const table = page.locator('table.shares');
  await table.locator('tr', { hasText: 'gone.txt' }).getByText('Can edit').waitFor();
  await table.locator('tr', { hasText: 'public link' }).getByText('listed', { exact: true }).waitFor();
  assert.equal(await page.title(), 'Shares in listed — Tolvo');
  await deleteEntry(server.tokens.admin, 'listed', 'gone.txt', file.object);
  await page.reload();
  await table.locator('tr', { hasText: 'bob' }).getByText('(deleted)').waitFor();
  await table.locator('tr', { hasText: 'public link' }).getByRole('button', { name: 'Delete' }).click();
  await confirm(page, 'Delete the link', 'Delete');
  await table.locator('tr', { hasText: 'public link' }).waitFor({ state: 'detached' });
  await table.locator('tr', { hasText: 'bob' }).getByRole('button', { name: 'Remove' }).click();
  await confirm(page, 'Stop sharing', 'Stop sharing');
  await page.getByText('Nothing here is shared.').waitFor();
  await p.done();
});

test('shared with me: the recipient sees the share, and a read share offers no change', async () => {
  await newFolder(server.tokens.admin, 'giving');
  const dir = await makeDir(server, server.tokens.admin, 'giving', 'Reports');
  await putFile(server, server.tokens.admin, 'giving', 'q1.txt', 'q1', { parent: dir.object });
  await server.api(server.tokens.admin, 'POST', '/v1/ns/giving/shares', { object: dir.object, user: 'carol', access: 'read', expires: 2000000000 });
  const notes = await putFile(server, server.tokens.admin, 'giving', 'notes.txt', '0123456789');
  await server.api(server.tokens.admin, 'POST', '/v1/ns/giving/shares', { object: notes.object, user: 'carol', access: 'read' });
  const p = await openPage(browser, server);
  const { page } = p;
  await signIn(page, server.tokens.carol, '#/shared');
  const row = page.locator('table.shared tr', { hasText: 'Reports' });
  await row.getByText('admin').waitFor();
  await row.getByText('Can view').waitFor();
  assert.match(await row.textContent(), /until /);
  // A shared file's link is named by the file alone; its size stands beside it.
  const fileRow = page.locator('table.shared tr', { hasText: 'notes.txt' });
  await fileRow.getByRole('link', { name: 'notes.txt', exact: true }).waitFor();
  assert.equal(await fileRow.locator('td').first().textContent(), 'notes.txt10 B');
  await row.getByRole('link', { name: /Reports/ }).click();
  await page.locator('table.files tr', { hasText: 'q1.txt' }).waitFor();
  for (const name of ['Upload', 'Upload folder', 'New folder', 'Share']) {
    assert.equal(await page.getByRole('button', { name, exact: true }).count(), 0, name);
  }
  await p.done();
});

test('a public link without cookies: folder, ZIP, a file, a place outside it, an unknown and an expired link', async () => {
  await newFolder(server.tokens.admin, 'public');
  const dir = await makeDir(server, server.tokens.admin, 'public', 'Open');
  await putFile(server, server.tokens.admin, 'public', 'inside.txt', 'inside', { parent: dir.object });
  const outside = await putFile(server, server.tokens.admin, 'public', 'outside.txt', 'outside');
  const folderLink = await server.api(server.tokens.admin, 'POST', '/v1/ns/public/shares', { object: dir.object, expires: 2000000000 });
  const fileLink = await server.api(server.tokens.admin, 'POST', '/v1/ns/public/shares', { object: outside.object });
  const soon = Math.floor(Date.now() / 1000) + 2;
  const shortLink = await server.api(server.tokens.admin, 'POST', '/v1/ns/public/shares', { object: dir.object, expires: soon });

  const p = await openPage(browser, server, { acceptDownloads: true });
  const { page } = p;
  await page.goto(`${server.url}/s/${folderLink.link}`);
  await page.locator('table.files tr', { hasText: 'inside.txt' }).waitFor();
  await page.getByText('Shared with you').waitFor();
  assert.equal(await page.locator('.sidebar').count(), 0);
  assert.equal(await page.locator('a.brand').count(), 0);
  await page.getByText(/This link works until /).waitFor();
  mkdirSync(outputDir, { recursive: true });
  await page.screenshot({ path: join(outputDir, 'public-link-1280.png') });
  assert.deepEqual(await p.context.cookies(), []);
  const zip = page.waitForEvent('download');
  await page.getByRole('button', { name: 'Download all (zip)' }).click();
  assert.match((await zip).suggestedFilename(), /\.zip$/);

  await page.evaluate((o) => { location.hash = `#/o/${o}`; }, outside.object);
  await page.getByText('This link does not reach it, or it is gone.').waitFor();
  await page.getByRole('link', { name: 'Back to the shared folder' }).click();
  await page.locator('table.files tr', { hasText: 'inside.txt' }).waitFor();

  await page.goto(`${server.url}/s/${fileLink.link}`);
  await page.getByRole('heading', { name: 'outside.txt' }).waitFor();
  await page.getByRole('button', { name: 'Download' }).waitFor();

  await page.goto(`${server.url}/s/nosuchlinkatall`);
  await page.getByRole('heading', { name: 'This link does not exist or has expired.' }).waitFor();
  await page.getByText('Ask whoever sent it for a new one.').waitFor();

  // The short link closes on the server's clock; the page is asked again
  // until it says so.
  const heading = page.getByRole('heading', { name: 'This link does not exist or has expired.' });
  for (;;) {
    await page.goto(`${server.url}/s/${shortLink.link}`);
    // The link may close between the page's two requests: then the page
    // says its folder is gone, and the next round finds the link closed.
    await heading.or(page.locator('table.files')).or(page.getByRole('heading', { name: 'Not found' })).first().waitFor();
    if (await heading.isVisible()) break;
  }
  await p.done();
});

test('members: a level changed, the last manager kept, someone added and removed, and leaving oneself', async () => {
  await newFolder(server.tokens.bob, 'crew');
  await server.api(server.tokens.bob, 'PUT', '/v1/ns/crew/access/carol', { access: 'read' });
  const p = await openPage(browser, server);
  const { page } = p;
  await signIn(page, server.tokens.bob, '#/members/crew');
  await page.getByRole('heading', { name: 'Members of crew' }).waitFor();
  await page.locator('tr', { hasText: 'bob (you)' }).waitFor();

  await page.getByLabel('Level of carol').selectOption('write');
  await toastText(page, 'carol now has write access.');
  await page.waitForFunction(() => document.querySelector('[aria-label="Level of carol"]')?.value === 'write');

  await page.getByLabel('Level of bob').selectOption('read');
  await toastText(page, 'user bob is the last manager of folder crew: make another one first');
  assert.equal(await page.getByLabel('Level of bob').inputValue(), 'manage');

  const panel = page.locator('.panel', { hasText: 'Give someone access' });
  assert.equal(await panel.getByLabel('Level').inputValue(), 'write');
  await panel.getByLabel('User').selectOption('admin');
  await panel.getByLabel('Level').selectOption('manage');
  await panel.getByRole('button', { name: 'Add' }).click();
  await toastText(page, 'admin has manage access now.');
  await page.getByLabel('Level of admin').waitFor();
  await panel.getByRole('option', { name: 'Every user has access already' }).waitFor({ state: 'attached' });

  await page.locator('tr', { hasText: 'carol' }).getByRole('button', { name: 'Remove' }).click();
  await topDialog(page).getByText('carol will no longer reach crew. What their devices hold of it stays on them.').waitFor();
  await confirm(page, 'Remove access', 'Remove');
  await toastText(page, 'carol no longer has access.');
  await page.locator('tr', { hasText: 'carol' }).waitFor({ state: 'detached' });

  await page.locator('tr', { hasText: 'bob (you)' }).getByRole('button', { name: 'Remove' }).click();
  await confirm(page, 'Remove access', 'Remove');
  await page.waitForFunction(() => !location.hash.includes('crew'));
  await page.locator('.sidebar .nav-link', { hasText: 'crew' }).waitFor({ state: 'detached' });
  await p.done();

  // A reader sees badges and the sentence, not the choices.
  const q = await openPage(browser, server);
  await signIn(q.page, server.tokens.carol, '#/members/team');
  await q.page.getByText('Only a manager of this folder changes who has access.').waitFor();
  assert.equal(await q.page.locator('select').count(), 0);
  await q.done();
});

test('folder settings: rename with confirmation, the old address follows, own names in the sidebar and the listing', async () => {
  await newFolder(server.tokens.admin, 'docs');
  const p = await openPage(browser, server);
  const { page } = p;
  await signIn(page, server.tokens.admin, '#/folder/docs');
  await page.getByRole('heading', { name: 'docs', exact: true }).waitFor();
  await page.getByText(`tolvo init --server ${server.url} --folder docs <directory>`).waitFor();
  const field = page.getByLabel('The name of the folder docs on the server');
  await field.fill('-bad');
  await page.getByRole('button', { name: 'Rename' }).click();
  await page.getByText('The name on the server is 1 to 64 of the letters a to z').waitFor();
  await field.fill('team');
  await page.getByRole('button', { name: 'Rename' }).click();
  await confirm(page, 'Rename docs to team', 'Rename');
  await page.locator('.form-error', { hasText: /^The name team is taken/ }).waitFor();
  await field.fill('papers');
  await page.getByRole('button', { name: 'Rename' }).click();
  await topDialog(page).getByText(/For everyone who has it: their devices take papers up/).waitFor();
  await confirm(page, 'Rename docs to papers', 'Rename');
  await toastText(page, 'The folder docs is called papers now.');
  await hashIs(page, '#/folder/papers');
  await page.evaluate(() => { location.hash = '#/f/docs/root'; });
  await hashIs(page, '#/f/papers/root');

  await page.evaluate(() => { location.hash = '#/folder/papers'; });
  const own = page.getByLabel('Your name for the folder papers');
  await own.fill('My papers');
  await page.locator('form', { has: own }).getByRole('button', { name: 'Save' }).click();
  await toastText(page, 'You see papers as “My papers” now.');
  await page.locator('.sidebar .nav-link', { hasText: 'My papers' }).waitFor();
  await page.evaluate(() => { location.hash = '#/f/papers/root'; });
  await page.locator('.crumbs', { hasText: 'My papers' }).waitFor();
  await page.evaluate(() => { location.hash = '#/folder/papers'; });
  await own.fill('');
  await page.locator('form', { has: own }).getByRole('button', { name: 'Save' }).click();
  await toastText(page, 'You see papers by its own name now.');
  await page.locator('.sidebar .nav-link .nav-label', { hasText: /^papers$/ }).waitFor();

  await page.evaluate(() => { location.hash = '#/folder/nothere'; });
  await page.getByText('no folder "nothere" for user "admin"').waitFor();
  await p.done();
});

test('recently deleted: listed after deletes, brought back with a toast, then empty', async () => {
  await newFolder(server.tokens.admin, 'bin');
  const a = await putFile(server, server.tokens.admin, 'bin', 'a.txt', 'aaaa');
  const dir = await makeDir(server, server.tokens.admin, 'bin', 'Old');
  await putFile(server, server.tokens.admin, 'bin', 'x', 'xx', { parent: dir.object });
  const p = await openPage(browser, server);
  const { page } = p;
  await signIn(page, server.tokens.admin, '#/deleted/bin');
  await page.getByText('Nothing was deleted in the last 30 days.').waitFor();
  await deleteEntry(server.tokens.admin, 'bin', 'a.txt', a.object);
  await deleteEntry(server.tokens.admin, 'bin', 'Old', dir.object);
  await page.reload();
  const table = page.locator('table.deleted');
  await table.locator('tr', { hasText: 'a.txt' }).waitFor();
  assert.match(await table.locator('tr', { hasText: 'Old' }).locator('.col-size').textContent(), /^1 file, 2 B$/);
  assert.equal(await page.title(), 'Deleted in bin — Tolvo');
  mkdirSync(outputDir, { recursive: true });
  await page.screenshot({ path: join(outputDir, 'deleted-1280.png') });
  await page.setViewportSize({ width: 400, height: 800 });
  // The sidebar slides out as a drawer when the page narrows.
  await page.waitForFunction(() => document.querySelector('.sidebar').getBoundingClientRect().right <= 0);
  await page.screenshot({ path: join(outputDir, 'deleted-items-400.png') });
  const bring = page.getByRole('button', { name: 'Bring back' });
  assert.equal(await bring.isDisabled(), true);
  await page.getByLabel('Select a.txt').check();
  await page.getByText('1 selected').waitFor();
  const undo = page.waitForRequest((r) => r.url().endsWith('/undelete'));
  await bring.click();
  assert.deepEqual((await undo).postDataJSON(), { objects: [a.object] });
  await toastText(page, 'Brought back “a.txt” as a.txt.');
  await table.locator('tr', { hasText: 'a.txt' }).waitFor({ state: 'detached' });
  await page.getByLabel('Select Old').check();
  await bring.click();
  await page.getByText('Nothing was deleted in the last 30 days.').waitFor();
  await p.done();
});

test('settings apply at once, reach a second page of the browser, and hold when storage refuses them', async () => {
  const p = await openPage(browser, server);
  const { page } = p;
  await signIn(page, server.tokens.admin, '#/settings');
  const second = await p.context.newPage();
  await second.goto(server.url + '/#/settings');
  await second.getByRole('heading', { name: 'Settings' }).waitFor();

  await page.getByRole('radio', { name: /12-hour/ }).check();
  await page.getByText(/A time now shows as .* (AM|PM)\./).waitFor();
  await page.getByRole('radio', { name: /^Dark/ }).check();
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
  await second.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
  await second.getByText(/A time now shows as .* (AM|PM)\./).waitFor();
  assert.equal(await second.getByRole('radio', { name: /12-hour/ }).isChecked(), true);
  await second.evaluate(() => localStorage.clear());
  await page.waitForFunction(() => document.documentElement.dataset.theme === undefined);
  await second.close();
  await p.done();

  const q = await openPage(browser, server);
  await q.context.addInitScript(() => {
    Storage.prototype.setItem = () => { throw new Error('full'); };
  });
  await signIn(q.page, server.tokens.admin, '#/settings');
  await q.page.getByRole('radio', { name: /^Dark/ }).check();
  await toastText(q.page, 'This browser would not keep the setting: it holds on this page until it is closed or reloaded.');
  assert.equal(await q.page.evaluate(() => document.documentElement.dataset.theme), 'dark');
  await q.done();
});

test('names holding markup stay text on every screen', async () => {
  const evil = '<img src=x onerror="window.__pwned=1">';
  const folder = 'evil';
  await newFolder(server.tokens.admin, folder);
  await server.api(server.tokens.admin, 'PUT', `/v1/ns/${folder}/name`, { name: `<b>${evil}</b>` });
  const dir = await makeDir(server, server.tokens.admin, folder, '<svg onload="window.__pwned=2">');
  const file = await putFile(server, server.tokens.admin, folder, evil, 'x', { parent: dir.object });
  await server.api(server.tokens.admin, 'POST', `/v1/ns/${folder}/shares`, { object: file.object, user: 'bob' });
  await server.api(server.tokens.admin, 'POST', `/v1/ns/${folder}/shares`, { object: dir.object });
  const gone = await putFile(server, server.tokens.admin, folder, `${evil}2`, 'y');
  await deleteEntry(server.tokens.admin, folder, `${evil}2`, gone.object);

  const p = await openPage(browser, server);
  const { page } = p;
  await signIn(page, server.tokens.admin, `#/f/${folder}/${dir.object}`);
  await page.locator('table.files tr', { hasText: evil }).waitFor();
  await page.locator('.crumbs', { hasText: '<svg onload' }).waitFor();
  await page.locator('.sidebar', { hasText: '<b><img' }).waitFor();
  await openShareDialog(page);
  await topDialog(page).getByRole('heading', { name: 'Share “<svg onload="window.__pwned=2">”' }).waitFor();
  await topDialog(page).getByRole('button', { name: 'Close' }).click();
  const own = `<b>${evil}</b>`;
  for (const [hash, heading, text] of [
    [`#/shares/${folder}`, `Shares and links in ${own}`, evil],
    [`#/deleted/${folder}`, `Recently deleted in ${own}`, `${evil}2`],
    [`#/members/${folder}`, `Members of ${own}`, 'admin (you)'],
    [`#/folder/${folder}`, own, 'Your name for it'],
  ]) {
    await page.evaluate((h) => { location.hash = h; }, hash);
    await page.getByRole('heading', { level: 1, name: heading, exact: true }).waitFor();
    await page.locator('.main', { hasText: text }).waitFor();
  }
  await page.evaluate(() => { location.hash = '#/settings'; });
  await page.getByRole('heading', { level: 1, name: 'Settings' }).waitFor();
  assert.equal(await page.getByLabel(`Your name for the folder ${folder}`).inputValue(), own);
  await page.evaluate(() => { location.hash = '#/deleted/evil'; });
  await page.locator('table.deleted tr', { hasText: `${evil}2` }).waitFor();
  await page.getByLabel(`Select ${evil}2`).check();
  await page.getByRole('button', { name: 'Bring back' }).click();
  await toastText(page, `Brought back “${evil}2” as ${evil}2.`);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await page.locator('.main img, .sidebar img, .main svg:not(.icon), dialog img').count(), 0);
  await p.done();

  const q = await openPage(browser, server);
  await signIn(q.page, server.tokens.bob, '#/shared');
  await q.page.locator('table.shared tr', { hasText: evil }).waitFor();
  assert.equal(await q.page.evaluate(() => window.__pwned), undefined);
  await q.done();
});

test('an uploaded HTML file opened by its content link runs no script', async () => {
  const file = await putFile(server, server.tokens.admin, 'cloud', 'page.html',
    '<html><body><script>document.title = "ran"; parent.__ran = 1;</script><p>hello</p></body></html>');
  // The page's own checks would count the blocked script as a failure, which
  // here is the point: a bare context.
  const context = await browser.newContext();
  const page = await context.newPage();
  await signIn(page, server.tokens.admin);
  const reply = await page.goto(`${server.url}/v1/ns/cloud/content/${file.object}`);
  assert.equal(reply.status(), 200);
  await page.getByText('hello').waitFor().catch(() => {});
  assert.notEqual(await page.title(), 'ran');
  await context.close();
});

test('narrow pages: the menu button opens and closes the drawer at 800 px; the layout holds at 400 px', async () => {
  const p = await openPage(browser, server, { viewport: { width: 800, height: 900 } });
  const { page } = p;
  await signIn(page, server.tokens.bob, '#/members/team');
  await page.getByRole('heading', { name: 'Members of team' }).waitFor();
  const layout = page.locator('.layout');
  await page.getByRole('button', { name: 'Folders' }).click();
  await page.waitForFunction(() => document.querySelector('.layout').classList.contains('nav-open'));
  assert.equal(await page.locator('.sidebar').isVisible(), true);
  await page.getByRole('button', { name: 'Folders' }).click();
  assert.equal(await layout.evaluate((n) => n.classList.contains('nav-open')), false);
  mkdirSync(outputDir, { recursive: true });
  await page.screenshot({ path: join(outputDir, 'members-800.png') });
  await page.setViewportSize({ width: 400, height: 900 });
  for (const [hash, name] of [['#/members/team', 'members'], ['#/deleted/team', 'deleted'], ['#/folder/team', 'folder'], ['#/settings', 'settings']]) {
    await page.evaluate((h) => { location.hash = h; }, hash);
    await page.getByRole('heading', { level: 1 }).first().waitFor();
    // Nothing wider than the page makes it scroll sideways.
    assert.equal(await page.evaluate(() => document.documentElement.scrollWidth <= innerWidth), true, name);
    await page.screenshot({ path: join(outputDir, `${name}-400.png`), fullPage: true });
  }
  await p.done();
});
