// Changes from the folder browser: new folder, rename, move with the folder
// picker, and delete, each one request per item with its failures reported
// one by one.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, openPage, openFolderAs } from './harness.mjs';
import { putFile, replaceFile, makeDir } from './seed.mjs';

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

const openFolder = (token, ns, object, name) => openFolderAs(browser, server, token, ns, object, name);

const row = (page, name) => page.locator('table.files tbody tr', { has: page.locator('.name-text', { hasText: new RegExp(`^${name}$`) }) });
const toastWith = (page, text) => page.locator('.toast', { hasText: text });

test('new folder refuses bad names in the dialog, then makes one; rename and delete follow', async () => {
  const admin = server.tokens.admin;
  const here = await makeDir(server, admin, 'cloud', 'new-here');
  const p = await openFolder(admin, 'cloud', here.object, 'new-here');
  const { page } = p;
  const writes = [];
  page.on('request', (r) => { if (r.method() === 'POST') writes.push(new URL(r.url()).pathname); });

  await page.getByRole('button', { name: 'New folder' }).click();
  const dlg = page.locator('dialog.dlg');
  assert.equal(await dlg.locator('h2').textContent(), 'New folder');
  const field = dlg.getByLabel('Name');
  for (const [name, message] of [
    ['a/b', 'A name cannot hold “/”.'],
    ['x'.repeat(1025), 'That name is longer than 1024 bytes.'],
    ['..', '“..” cannot be a name.'],
  ]) {
    await field.fill(name);
    await dlg.getByRole('button', { name: 'Create' }).click();
    await dlg.locator('.form-error', { hasText: message }).waitFor();
  }
  assert.deepEqual(writes, []);
  await field.fill('Reports');
  await dlg.getByRole('button', { name: 'Create' }).click();
  await toastWith(page, 'Made the folder “Reports”.').waitFor();
  await row(page, 'Reports').waitFor();
  assert.deepEqual(writes, ['/v1/ns/cloud/mkdir']);

  // An unchanged name sends nothing.
  await page.getByRole('button', { name: 'Actions for Reports' }).click();
  await page.getByRole('menuitem', { name: 'Rename…' }).click();
  assert.equal(await dlg.locator('h2').textContent(), 'Rename “Reports”');
  assert.equal(await dlg.getByLabel('Name').inputValue(), 'Reports');
  await dlg.getByRole('button', { name: 'Rename' }).click();
  await dlg.waitFor({ state: 'detached' });
  assert.equal(writes.length, 1);
  await page.getByRole('button', { name: 'Actions for Reports' }).click();
  await page.getByRole('menuitem', { name: 'Rename…' }).click();
  await dlg.getByLabel('Name').fill('Reports 2024');
  await dlg.getByRole('button', { name: 'Rename' }).click();
  await row(page, 'Reports 2024').waitFor();
  assert.equal(await row(page, 'Reports').count(), 0);

  await page.getByRole('button', { name: 'Actions for Reports 2024' }).click();
  await page.getByRole('menuitem', { name: 'Delete' }).click();
  assert.equal(await dlg.locator('h2').textContent(), 'Delete');
  assert.equal(await dlg.locator('.dlg-body').textContent(),
               '“Reports 2024” and everything in it will be deleted. Recently deleted lists it, and brings it back.');
  await dlg.getByRole('button', { name: 'Delete' }).click();
  const deleted = toastWith(page, 'Deleted “Reports 2024”.');
  await deleted.waitFor();
  assert.equal(await deleted.getByRole('button', { name: 'Undo' }).count(), 1);
  await page.locator('.empty').waitFor();
  await p.done();
});

test('a move of three where the second name is taken moves the other two and says so', async () => {
  const admin = server.tokens.admin;
  const here = await makeDir(server, admin, 'cloud', 'move-here');
  const target = await makeDir(server, admin, 'cloud', 'T', { parent: here.object });
  for (const name of ['a.txt', 'b.txt', 'c.txt']) await putFile(server, admin, 'cloud', name, name, { parent: here.object });
  await putFile(server, admin, 'cloud', 'b.txt', 'already', { parent: target.object });
  const p = await openFolder(admin, 'cloud', here.object, 'move-here');
  const { page } = p;
  const dlg = page.locator('dialog.dlg');

  // A folder that is itself being moved is greyed in the picker.
  await page.getByLabel('Select all').check();
  await page.locator('.selbar').getByRole('button', { name: 'Move to…' }).click();
  const tRow = dlg.locator('.picker-row', { hasText: 'T' });
  assert.equal(await tRow.getAttribute('title'), 'This is being moved');
  assert.equal(await tRow.isDisabled(), true);
  // The folder they are in is refused with a toast.
  await dlg.getByRole('button', { name: 'Move here' }).click();
  await toastWith(page, 'That is the folder they are in.').waitFor();

  await page.getByLabel('Select T').uncheck();
  await page.locator('.selbar').getByRole('button', { name: 'Move to…' }).click();
  await dlg.locator('.picker-row', { hasText: 'T' }).click();
  await dlg.locator('.crumb.current', { hasText: 'T' }).waitFor();
  assert.equal(await dlg.locator('.empty').textContent(), 'No folders in here.');
  assert.deepEqual(await dlg.locator('.crumbs button').allTextContents(), ['cloud', 'move-here']);
  await dlg.getByRole('button', { name: 'Move here' }).click();
  await toastWith(page, 'b.txt: that name is taken: reload to see what has it').waitFor();
  await toastWith(page, 'Moved 2 items to “T”.').waitFor();
  await page.waitForFunction(() => document.querySelectorAll('table.files tbody tr').length === 2);
  const listing = await server.api(admin, 'GET', `/v1/ns/cloud/dir/${target.object}`);
  assert.deepEqual(listing.entries.map((e) => e.display), ['a.txt', 'b.txt', 'c.txt']);
  await p.done();
});

test('a delete whose file changed since the listing is refused; the other item goes', async () => {
  const admin = server.tokens.admin;
  const here = await makeDir(server, admin, 'team', 'stale-here');
  const stale = await putFile(server, admin, 'team', 's.txt', 'one', { parent: here.object });
  await putFile(server, admin, 'team', 'other.txt', 'two', { parent: here.object });
  const p = await openFolder(admin, 'team', here.object, 'stale-here');
  const { page } = p;
  await row(page, 's.txt').waitFor();
  await replaceFile(server, admin, 'team', stale, 'one, changed');
  await page.getByLabel('Select all').check();
  await page.locator('.selbar').getByRole('button', { name: 'Delete' }).click();
  const dlg = page.locator('dialog.dlg');
  assert.equal(await dlg.locator('h2').textContent(), 'Delete 2 items');
  assert.equal(await dlg.locator('.dlg-body').textContent(),
               '2 items will be deleted, each folder with everything in it. Recently deleted lists it, and brings it back.');
  await dlg.getByRole('button', { name: 'Delete' }).click();
  await toastWith(page, 's.txt: it has changed since you looked: reload, and do it again if it still applies').waitFor();
  await toastWith(page, 'Deleted “other.txt”.').waitFor();
  await page.waitForFunction(() => document.querySelectorAll('table.files tbody tr').length === 1);
  await p.done();
});

test('Undo brings a deleted item back and says where, and under which name', async () => {
  const admin = server.tokens.admin;
  const here = await makeDir(server, admin, 'cloud', 'undo-here');
  await putFile(server, admin, 'cloud', 'gone.txt', 'gone');
  await putFile(server, admin, 'cloud', 'y.txt', 'first', { parent: here.object });
  const p = await openFolder(admin, 'cloud', 'root', 'cloud');
  const { page } = p;
  const dlg = page.locator('dialog.dlg');
  await page.getByRole('button', { name: 'Actions for gone.txt' }).click();
  await page.getByRole('menuitem', { name: 'Delete' }).click();
  assert.equal(await dlg.locator('.dlg-body').textContent(),
               '“gone.txt” will be deleted. Recently deleted lists it, and brings it back.');
  await dlg.getByRole('button', { name: 'Delete' }).click();
  await page.waitForFunction(() => ![...document.querySelectorAll('.name-text')].some((n) => n.textContent === 'gone.txt'));
  await toastWith(page, 'Deleted “gone.txt”.').getByRole('button', { name: 'Undo' }).click();
  await toastWith(page, /^Brought back “gone\.txt” as gone\.txt\.$/).waitFor();
  await row(page, 'gone\\.txt').waitFor();

  // Its name taken meanwhile, the item comes back under another.
  await page.evaluate((h) => { location.hash = h; }, `#/f/cloud/${here.object}`);
  await page.locator('.crumb.current', { hasText: 'undo-here' }).waitFor();
  await page.getByRole('button', { name: 'Actions for y.txt' }).click();
  await page.getByRole('menuitem', { name: 'Delete' }).click();
  await dlg.getByRole('button', { name: 'Delete' }).click();
  const deleted = toastWith(page, 'Deleted “y.txt”.');
  await deleted.waitFor();
  await putFile(server, admin, 'cloud', 'y.txt', 'second', { parent: here.object });
  await deleted.getByRole('button', { name: 'Undo' }).click();
  const back = page.locator('.toast', { hasText: /^Brought back “.+” as undo-here \/ .+, under a new name as its own was taken\.$/ });
  await back.waitFor();
  await page.waitForFunction(() => document.querySelectorAll('table.files tbody tr').length === 2);
  await p.done();
});

test('a name taken already keeps the new-folder and rename dialogs open with the name typed and the server\'s text', async () => {
  const admin = server.tokens.admin;
  const here = await makeDir(server, admin, 'cloud', 'taken-here');
  await makeDir(server, admin, 'cloud', 'Taken', { parent: here.object });
  await makeDir(server, admin, 'cloud', 'Other', { parent: here.object });
  const p = await openFolder(admin, 'cloud', here.object, 'taken-here');
  const { page } = p;
  const dlg = page.locator('dialog.dlg');
  const refused = async (button) => {
    const reply = page.waitForResponse((r) => r.request().method() === 'POST' && /\/(mkdir|move)$/.test(new URL(r.url()).pathname));
    await dlg.getByRole('button', { name: button }).click();
    const r = await reply;
    assert.equal(r.ok(), false);
    return (await r.text()).trim();
  };

  await page.getByRole('button', { name: 'New folder' }).click();
  await dlg.getByLabel('Name').fill('Taken');
  const text = await refused('Create');
  assert.ok(text.length > 0);
  await dlg.locator('.form-error', { hasText: text }).waitFor();
  assert.equal(await dlg.getByLabel('Name').inputValue(), 'Taken');
  assert.equal(await page.locator('.toast').count(), 0, 'no toast stands in for the dialog');
  // Another name then goes through.
  await dlg.getByLabel('Name').fill('Free');
  await dlg.getByRole('button', { name: 'Create' }).click();
  await dlg.waitFor({ state: 'detached' });
  await row(page, 'Free').waitFor();

  await page.getByRole('button', { name: 'Actions for Other' }).click();
  await page.getByRole('menuitem', { name: 'Rename…' }).click();
  await dlg.getByLabel('Name').fill('Taken');
  const renameText = await refused('Rename');
  await dlg.locator('.form-error', { hasText: renameText }).waitFor();
  assert.equal(await dlg.getByLabel('Name').inputValue(), 'Taken');
  assert.equal(await page.locator('.toast.error').count(), 0);
  await page.keyboard.press('Escape');
  await dlg.waitFor({ state: 'detached' });
  assert.equal(await row(page, 'Other').count(), 1);
  await p.done();
});
