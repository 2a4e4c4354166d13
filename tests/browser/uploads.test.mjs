// Uploads from the browser: files and folders picked or dropped, sent in
// parts with their retries, name conflicts answered once for a batch,
// cancelling at each step, and what a screen reader is told of them. Every
// file uploaded is read back through the API and compared byte for byte.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { randomBytes } from 'node:crypto';
import { startServer, launchBrowser, openPage, openFolderAs } from './harness.mjs';
import { putFile, replaceFile, makeDir } from './seed.mjs';

const PART = 16777216;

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

// A fresh folder under cloud's root with the page open on it.
async function freshFolder(name) {
  const here = await makeDir(server, server.tokens.admin, 'cloud', name);
  const p = await openFolder(server.tokens.admin, 'cloud', here.object, name);
  return { ...p, here };
}

const exact = (text) => new RegExp(`^${text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`);
const item = (page, label) => page.locator('.uploads .up-item', { has: page.locator('.up-name', { hasText: exact(label) }) });
const statusOf = (page, label) => item(page, label).locator('.up-status');
const title = (page) => page.locator('.uploads .up-title');
const row = (page, name) => page.locator('table.files tbody tr', { has: page.locator('.name-text', { hasText: exact(name) }) });

async function pick(page, files, { folder = false } = {}) {
  const chooser = page.waitForEvent('filechooser');
  await page.getByRole('button', { name: folder ? 'Upload folder' : 'Upload', exact: true }).click();
  await (await chooser).setFiles(files);
}

const file = (name, buffer) => ({ name, mimeType: 'application/octet-stream', buffer });

// The requests of the page to the upload routes, as "METHOD path?query".
function recordUploads(page) {
  const seen = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (/\/(uploads|mkdir)\b/.test(u.pathname)) seen.push(`${r.method()} ${u.pathname.replace(/\/uploads\/[^/]+/, '/uploads/ID')}${u.search}`);
  });
  return seen;
}

// The entries of a folder by name, read through the API.
async function entriesOf(ns, object) {
  const reply = await server.api(server.tokens.admin, 'GET', `/v1/ns/${ns}/dir/${object}`);
  return new Map(reply.entries.map((e) => [Buffer.from(e.name, 'base64').toString('utf8'), e]));
}

async function contentOf(ns, object) {
  const r = await fetch(`${server.url}/v1/ns/${ns}/content/${object}`, { headers: { authorization: `Bearer ${server.tokens.admin}` } });
  assert.equal(r.status, 200);
  return Buffer.from(await r.arrayBuffer());
}

async function assertStored(ns, parent, expected) {
  const entries = await entriesOf(ns, parent);
  for (const [name, bytes] of Object.entries(expected)) {
    const entry = entries.get(name);
    assert.ok(entry, `${name} is there`);
    assert.equal(entry.kind, 'file');
    assert.ok((await contentOf(ns, entry.object)).equals(Buffer.from(bytes)), `${name} holds what was uploaded`);
  }
  return entries;
}

test('several files, one of 0 bytes, are stored; the empty one sends no part', async () => {
  const { page, here, ...p } = await freshFolder('several');
  const seen = recordUploads(page);
  const files = { 'a.txt': 'alpha', 'empty.bin': '', 'ü.txt': randomBytes(5000) };
  await pick(page, Object.entries(files).map(([name, bytes]) => file(name, Buffer.from(bytes))));
  await title(page).filter({ hasText: 'Uploads done' }).waitFor();
  for (const name of Object.keys(files)) assert.equal(await statusOf(page, name).textContent(), 'Done');
  for (const name of Object.keys(files)) await row(page, name).waitFor();
  assert.equal(seen.filter((s) => s.startsWith('PUT')).length, 2);
  assert.equal(seen.filter((s) => s.startsWith('POST') && s.endsWith('/commit')).length, 3);
  assert.equal(await item(page, 'a.txt').getByRole('button', { name: 'Cancel a.txt' }).isHidden(), true);
  await assertStored('cloud', here.object, files);

  await page.getByRole('button', { name: 'Fold the list' }).click();
  await item(page, 'a.txt').waitFor({ state: 'hidden' });
  await page.getByRole('button', { name: 'Clear finished' }).click();
  await page.locator('.uploads').waitFor({ state: 'detached' });
  await p.done();
});

test('a 17 MiB file goes in two parts and is stored whole', async () => {
  const { page, here, ...p } = await freshFolder('big');
  const seen = recordUploads(page);
  const bytes = randomBytes(PART + 1048576);
  // The first status after the commit says half is stored; the next ones
  // are the server's.
  let shown;
  const halfShown = new Promise((resolve) => { shown = resolve; });
  let faked = false;
  await page.route('**/uploads/*', async (route) => {
    if (route.request().method() !== 'GET' || faked) return route.continue();
    faked = true;
    const real = await (await route.fetch()).json();
    await route.fulfill({ json: { ...real, state: 'storing', stored: bytes.length / 2, done: undefined } });
    shown();
  });
  await pick(page, [file('big.bin', bytes)]);
  await halfShown;
  await statusOf(page, 'big.bin').filter({ hasText: 'Storing: 8.5 MiB of 17 MiB' }).waitFor();
  assert.equal(await item(page, 'big.bin').locator('progress').evaluate((bar) => bar.value / bar.max), 0.5);
  await statusOf(page, 'big.bin').filter({ hasText: /^Done$/ }).waitFor();
  assert.deepEqual(seen.filter((s) => s.startsWith('PUT')), [`PUT /v1/ns/cloud/uploads/ID?offset=0`, `PUT /v1/ns/cloud/uploads/ID?offset=${PART}`]);
  await assertStored('cloud', here.object, { 'big.bin': bytes });
  await p.done();
});

test('twenty files are announced a few times: as they start, as one fails and as they end, not at each file', async () => {
  const { page, here, ...p } = await freshFolder('announced');
  // What a screen reader is told: the text of a live region after each
  // change of it.
  await page.evaluate(() => {
    window.said = [];
    const region = (node) => {
      for (let n = node.nodeType === Node.ELEMENT_NODE ? node : node.parentElement; n; n = n.parentElement) {
        const live = n.getAttribute('aria-live');
        if (live) return live === 'off' ? null : n;
        if (['status', 'alert', 'log'].includes(n.getAttribute('role'))) return n;
      }
      return null;
    };
    new MutationObserver((records) => {
      for (const r of records) {
        const at = region(r.target);
        if (at && (r.type === 'characterData' || r.addedNodes.length > 0)) window.said.push(at.textContent);
      }
    }).observe(document.body, { childList: true, characterData: true, subtree: true });
  });
  const failing = Buffer.from('f07.txt').toString('base64');
  await page.route('**/uploads', (route) => (route.request().postDataJSON()?.name === failing
    ? route.fulfill({ status: 403, contentType: 'text/plain', body: 'no room for it' })
    : route.continue()));
  const names = Array.from({ length: 20 }, (_, i) => `f${String(i + 1).padStart(2, '0')}.txt`);
  await pick(page, names.map((name) => file(name, Buffer.from(name))));
  await title(page).filter({ hasText: 'Uploads: 1 failed' }).waitFor();
  await page.waitForFunction(() => window.said.at(-1) === document.querySelector('.uploads .up-title').textContent);
  const said = await page.evaluate(() => window.said);
  assert.ok(said.length >= 3 && said.length <= 5, `announced ${said.length} times: ${JSON.stringify(said)}`);
  assert.match(said[0], /20/, 'the start says how many');
  assert.ok(said.some((text) => text.includes('f07.txt') && text.includes('no room for it')), `the failure is told: ${JSON.stringify(said)}`);
  assert.equal(await statusOf(page, 'f07.txt').textContent(), 'no room for it');
  await assertStored('cloud', here.object, Object.fromEntries(names.filter((n) => n !== 'f07.txt').map((n) => [n, n])));
  await p.done();
});

test('a conflict answered once with "do the same" answers the rest of the batch', async () => {
  for (const [choice, button, status] of [['keep', 'Keep both', 'Done'], ['replace', 'Replace', 'Replaced'], ['skip', 'Skip', 'Skipped']]) {
    const { page, here, ...p } = await freshFolder(`conflict-${choice}`);
    const old = await putFile(server, server.tokens.admin, 'cloud', 'x.txt', 'old x', { parent: here.object });
    await putFile(server, server.tokens.admin, 'cloud', '.bashrc', 'old rc', { parent: here.object });
    await page.locator('.crumb.current').waitFor();
    await pick(page, [file('x.txt', Buffer.from('new x')), file('.bashrc', Buffer.from('new rc')), file('fresh.txt', Buffer.from('fresh'))]);
    const dlg = page.locator('dialog.dlg');
    await dlg.locator('h2', { hasText: 'Already here' }).waitFor();
    assert.equal(await dlg.locator('.dlg-body p').textContent(),
                 '“x.txt” is already in this folder. Replace it with the one being uploaded, which keeps what is there now in its history, or keep both?');
    assert.equal(await dlg.locator('.dlg-body b').textContent(), 'x.txt');
    await dlg.getByLabel('Do the same for every other name taken in this upload (2 left)').check();
    await dlg.getByRole('button', { name: button }).click();
    await title(page).filter({ hasText: 'Uploads done' }).waitFor();
    assert.equal(await dlg.count(), 0);
    assert.equal(await statusOf(page, 'fresh.txt').textContent(), 'Done');
    if (choice === 'keep') {
      assert.equal(await statusOf(page, 'x (2).txt').textContent(), status);
      assert.equal(await statusOf(page, '.bashrc (2)').textContent(), status);
      await assertStored('cloud', here.object, { 'x.txt': 'old x', 'x (2).txt': 'new x', '.bashrc': 'old rc', '.bashrc (2)': 'new rc', 'fresh.txt': 'fresh' });
    } else {
      assert.equal(await statusOf(page, 'x.txt').textContent(), status);
      assert.equal(await statusOf(page, '.bashrc').textContent(), status);
      const expected = choice === 'replace' ? { 'x.txt': 'new x', '.bashrc': 'new rc' } : { 'x.txt': 'old x', '.bashrc': 'old rc' };
      const entries = await assertStored('cloud', here.object, { ...expected, 'fresh.txt': 'fresh' });
      assert.equal(entries.size, 3);
      // A replaced file is the same file with a newer revision.
      assert.equal(entries.get('x.txt').object, old.object);
      assert.equal(entries.get('x.txt').revision === old.revision, choice === 'skip');
    }
    await p.done();
  }
});

test('a folder in the way of a file is kept both, and a file in the way of a folder fails its task', async () => {
  const { page, here, ...p } = await freshFolder('in-the-way');
  await makeDir(server, server.tokens.admin, 'cloud', 'notes', { parent: here.object });
  await page.locator('.crumb.current').waitFor();
  await pick(page, [file('notes', Buffer.from('n'))]);
  const dlg = page.locator('dialog.dlg');
  await dlg.locator('h2', { hasText: 'Already here' }).waitFor();
  assert.equal(await dlg.locator('.dlg-body p').textContent(),
               '“notes” is already in this folder, and is not a file, so it cannot be replaced: keep both, or skip this one?');
  assert.equal(await dlg.getByRole('button', { name: 'Replace' }).count(), 0);
  assert.equal(await dlg.getByRole('checkbox').count(), 0);
  await dlg.getByRole('button', { name: 'Keep both' }).click();
  await statusOf(page, 'notes (2)').filter({ hasText: /^Done$/ }).waitFor();
  await assertStored('cloud', here.object, { 'notes (2)': 'n' });
  await p.done();
});

test('a replace of a file changed meanwhile fails with the server\'s text and changes nothing', async () => {
  const { page, here, ...p } = await freshFolder('changed');
  const first = await putFile(server, server.tokens.admin, 'cloud', 'doc.txt', 'one', { parent: here.object });
  await page.locator('.crumb.current').waitFor();
  await pick(page, [file('doc.txt', Buffer.from('mine'))]);
  const dlg = page.locator('dialog.dlg');
  await dlg.locator('h2', { hasText: 'Already here' }).waitFor();
  await replaceFile(server, server.tokens.admin, 'cloud', first, 'two');
  await dlg.getByRole('button', { name: 'Replace' }).click();
  await statusOf(page, 'doc.txt').filter({ hasText: 'the file has changed since you looked: reload, and choose again' }).waitFor();
  await title(page).filter({ hasText: 'Uploads: 1 failed' }).waitFor();
  await assertStored('cloud', here.object, { 'doc.txt': 'two' });
  await p.done();
});

test('a part cut off is retried from what the server has; seven in a row fail the task and drop the upload', async () => {
  const { page, here, ...p } = await freshFolder('retry');
  const seen = recordUploads(page);
  const bytes = randomBytes(300000);
  // The first part is cut off before it reaches the server, the second
  // after: the client must ask where to go on, not assume.
  let cut = 0;
  await page.route('**/uploads/*?offset=*', async (route) => {
    cut += 1;
    if (cut === 1) return route.abort('connectionreset');
    if (cut === 2) {
      await route.fetch();
      return route.abort('connectionreset');
    }
    return route.continue();
  });
  await pick(page, [file('r.bin', bytes)]);
  await statusOf(page, 'r.bin').filter({ hasText: 'Connection lost: trying again (1)' }).waitFor();
  await statusOf(page, 'r.bin').filter({ hasText: /^Done$/ }).waitFor();
  assert.deepEqual(seen.filter((s) => !s.startsWith('POST')).slice(0, 4), [
    'PUT /v1/ns/cloud/uploads/ID?offset=0', 'GET /v1/ns/cloud/uploads/ID',
    'PUT /v1/ns/cloud/uploads/ID?offset=0', 'GET /v1/ns/cloud/uploads/ID',
  ]);
  assert.equal(seen.filter((s) => s.startsWith('PUT')).length, 2, 'the part that arrived is not sent again');
  await assertStored('cloud', here.object, { 'r.bin': bytes });

  await page.unroute('**/uploads/*?offset=*');
  await page.route('**/uploads/*?offset=*', (route) => route.abort('connectionreset'));
  seen.length = 0;
  const dropped = page.waitForRequest((r) => r.method() === 'DELETE' && /\/uploads\//.test(r.url()), { timeout: 40000 });
  await pick(page, [file('lost.bin', Buffer.from('never'))]);
  await statusOf(page, 'lost.bin').filter({ hasText: 'The connection was cut off.' }).waitFor({ timeout: 40000 });
  await dropped;
  assert.equal(seen.filter((s) => s.startsWith('PUT')).length, 7);
  assert.equal((await entriesOf('cloud', here.object)).has('lost.bin'), false);
  // The browser logs each part the test cut off; those lines are the test's own doing.
  const own = 'console: Failed to load resource: net::ERR_CONNECTION_RESET';
  const cutOff = p.problems.filter((line) => line === own).length;
  assert.equal(cutOff, 9);
  p.problems.splice(0, p.problems.length, ...p.problems.filter((line) => line !== own));
  await p.done();
});

test('an outage of a few seconds during a part, status requests included, only delays the upload; a status answered 404 fails it', async () => {
  const { page, here, ...p } = await freshFolder('outage');
  const seen = recordUploads(page);
  const bytes = randomBytes(PART + 5000);
  // The first part is cut off and the server stays out of reach for 2.5 s:
  // the status request after the first wait fails too.
  let outageEnds = null;
  await page.route('**/uploads/*', async (route) => {
    const u = new URL(route.request().url());
    const isPart = u.searchParams.has('offset');
    if (outageEnds === null && isPart) outageEnds = Date.now() + 2500;
    if (outageEnds !== null && Date.now() < outageEnds && (isPart || route.request().method() === 'GET')) {
      return route.abort('connectionreset');
    }
    return route.continue();
  });
  await pick(page, [file('blip.bin', bytes)]);
  await statusOf(page, 'blip.bin').filter({ hasText: 'Connection lost: trying again (2)' }).waitFor();
  await statusOf(page, 'blip.bin').filter({ hasText: /^Done$/ }).waitFor();
  assert.deepEqual(seen.filter((s) => !s.startsWith('POST')).slice(0, 5), [
    'PUT /v1/ns/cloud/uploads/ID?offset=0', 'GET /v1/ns/cloud/uploads/ID', 'GET /v1/ns/cloud/uploads/ID',
    'PUT /v1/ns/cloud/uploads/ID?offset=0', `PUT /v1/ns/cloud/uploads/ID?offset=${PART}`,
  ]);
  await assertStored('cloud', here.object, { 'blip.bin': bytes });

  // An upload the server no longer knows is not asked after again.
  await page.unroute('**/uploads/*');
  await page.route('**/uploads/*', (route) => {
    const u = new URL(route.request().url());
    if (u.searchParams.has('offset')) return route.abort('connectionreset');
    if (route.request().method() === 'GET') return route.fulfill({ status: 404, contentType: 'text/plain', body: 'no such upload here' });
    return route.continue();
  });
  await pick(page, [file('gone.bin', Buffer.from('gone'))]);
  await statusOf(page, 'gone.bin').filter({ hasText: 'no such upload here' }).waitFor();
  assert.equal(await item(page, 'gone.bin').getAttribute('data-state'), 'failed');
  // The browser logs each request the test cut off, and the 404; those
  // lines are the test's own doing.
  const own = (line) => line === 'console: Failed to load resource: net::ERR_CONNECTION_RESET' ||
    line.startsWith('console: Failed to load resource: the server responded with a status of 404');
  p.problems.splice(0, p.problems.length, ...p.problems.filter((line) => !own(line)));
  await p.done();
});

test('a part answered 409 goes on from the received count in the answer', async () => {
  const { page, here, ...p } = await freshFolder('resume');
  const seen = recordUploads(page);
  const bytes = randomBytes(PART + 4096);
  // The first part reaches the server, but its answer says 409 with the
  // count: the next part starts there.
  let first = true;
  await page.route('**/uploads/*?offset=*', async (route) => {
    if (!first) return route.continue();
    first = false;
    const reply = await route.fetch();
    return route.fulfill({ status: 409, contentType: 'application/json', body: JSON.stringify(await reply.json()) });
  });
  await pick(page, [file('resume.bin', bytes)]);
  await statusOf(page, 'resume.bin').filter({ hasText: /^Done$/ }).waitFor();
  assert.deepEqual(seen.filter((s) => s.startsWith('PUT')), ['PUT /v1/ns/cloud/uploads/ID?offset=0', `PUT /v1/ns/cloud/uploads/ID?offset=${PART}`]);
  await assertStored('cloud', here.object, { 'resume.bin': bytes });
  await p.done();
});

test('cancel while sending aborts the part and drops the upload; cancel while storing still stores the file', async () => {
  const { page, here, ...p } = await freshFolder('cancel');
  const seen = recordUploads(page);
  let held;
  const heldPart = new Promise((resolve) => { held = resolve; });
  await page.route('**/uploads/*?offset=*', (route) => held(route));
  await pick(page, [file('c1.bin', randomBytes(1000)), file('c2.bin', Buffer.from('waits'))]);
  await heldPart;
  // A waiting task is cancelled at once.
  await page.getByRole('button', { name: 'Cancel c2.bin' }).click();
  assert.equal(await statusOf(page, 'c2.bin').textContent(), 'Cancelled');
  const dropped = page.waitForRequest((r) => r.method() === 'DELETE' && /\/uploads\//.test(r.url()));
  await page.getByRole('button', { name: 'Cancel c1.bin' }).click();
  await dropped;
  await statusOf(page, 'c1.bin').filter({ hasText: /^Cancelled$/ }).waitFor();
  await title(page).filter({ hasText: 'Uploads done' }).waitFor();
  await page.unroute('**/uploads/*?offset=*');
  assert.equal(seen.filter((s) => s.includes('c2')).length, 0);

  // The status asked after the commit is held until the cancel is in.
  let heldStatus;
  const statusAsked = new Promise((resolve) => { heldStatus = resolve; });
  await page.route('**/uploads/*', (route) => (route.request().method() === 'GET' ? heldStatus(route) : route.continue()));
  const bytes = randomBytes(2000);
  await pick(page, [file('stored.bin', bytes)]);
  const route = await statusAsked;
  assert.match(await statusOf(page, 'stored.bin').textContent(), /^Storing/);
  await page.getByRole('button', { name: 'Cancel stored.bin' }).click();
  await route.continue();
  await statusOf(page, 'stored.bin').filter({ hasText: /^Cancelled$/ }).waitFor();
  await row(page, 'stored.bin').waitFor();
  await assertStored('cloud', here.object, { 'stored.bin': bytes });
  await p.done();
});

test('the folder picker makes each folder once and uploads into them', async () => {
  const { page, here, ...p } = await freshFolder('picked');
  const seen = recordUploads(page);
  const local = mkdtempSync(join(tmpdir(), 'tolvo-upload-'));
  try {
    mkdirSync(join(local, 'top', 'sub'), { recursive: true });
    const files = { 'top/y.txt': 'y', 'top/sub/x.txt': 'x', 'top/sub/z.txt': randomBytes(3000) };
    for (const [path, bytes] of Object.entries(files)) writeFileSync(join(local, path), bytes);
    await pick(page, join(local, 'top'), { folder: true });
    await title(page).filter({ hasText: 'Uploads done' }).waitFor();
    for (const label of Object.keys(files)) assert.equal(await statusOf(page, label).textContent(), 'Done');
    assert.equal(seen.filter((s) => s.endsWith('/mkdir')).length, 2);
    const top = (await entriesOf('cloud', here.object)).get('top');
    const sub = (await entriesOf('cloud', top.object)).get('sub');
    await assertStored('cloud', top.object, { 'y.txt': files['top/y.txt'] });
    await assertStored('cloud', sub.object, { 'x.txt': 'x', 'z.txt': files['top/sub/z.txt'] });
  } finally {
    rmSync(local, { recursive: true, force: true });
  }
  await p.done();
});

// Drops onto the listing a stand-in for the browser's drag data: `tree`
// maps names to text (a file) or to a tree (a folder); a folder's reader
// hands out one entry at a time. Without entries, the files alone.
async function drop(page, tree, { entries = true } = {}) {
  await page.evaluate(({ tree, entries }) => {
    const fileEntry = (name, text) => ({
      isFile: true, isDirectory: false, name,
      file: (ok) => ok(new File([text], name, { lastModified: 1700000000123 })),
    });
    const dirEntry = (name, children) => ({
      isFile: false, isDirectory: true, name,
      createReader: () => {
        const left = Object.entries(children).map(([n, v]) => (typeof v === 'string' ? fileEntry(n, v) : dirEntry(n, v)));
        return { readEntries: (ok) => setTimeout(() => ok(left.splice(0, 1))) };
      },
    });
    const top = Object.entries(tree).map(([n, v]) => (typeof v === 'string' ? fileEntry(n, v) : dirEntry(n, v)));
    const data = {
      types: ['Files'],
      items: top.map((entry) => ({ kind: 'file', webkitGetAsEntry: () => (entries ? entry : null) })),
      files: Object.entries(tree).filter(([, v]) => typeof v === 'string').map(([n, v]) => new File([v], n)),
    };
    const e = new Event('drop', { bubbles: true, cancelable: true });
    Object.defineProperty(e, 'dataTransfer', { value: data });
    document.querySelector('.dropzone').dispatchEvent(e);
  }, { tree, entries });
}

test('a dropped folder is walked whole, its empty subfolder made; a drop without entries takes the files', async () => {
  const { page, here, ...p } = await freshFolder('dropped');
  await putFile(server, server.tokens.admin, 'cloud', 'plain', 'a file', { parent: here.object });
  await page.locator('.crumb.current').waitFor();
  await drop(page, { d: { 'a.txt': 'A', empty: {}, deep: { 'b.txt': 'B', 'c.txt': 'C' } }, 'loose.txt': 'L', plain: { 'in.txt': 'I' } });
  await title(page).filter({ hasText: 'Uploads: 1 failed' }).waitFor();
  assert.deepEqual(await page.locator('.uploads .up-name').allTextContents(),
                   ['d/a.txt', 'd/empty', 'd/deep/b.txt', 'd/deep/c.txt', 'loose.txt', 'plain/in.txt']);
  assert.equal(await statusOf(page, 'd/empty').textContent(), 'Folder made');
  assert.equal(await statusOf(page, 'plain/in.txt').textContent(), '“plain” is already here, and is not a folder.');
  const d = (await assertStored('cloud', here.object, { 'loose.txt': 'L' })).get('d');
  const inD = await assertStored('cloud', d.object, { 'a.txt': 'A' });
  assert.equal(inD.get('empty').kind, 'dir');
  assert.equal((await entriesOf('cloud', inD.get('empty').object)).size, 0);
  await assertStored('cloud', inD.get('deep').object, { 'b.txt': 'B', 'c.txt': 'C' });
  // The modification time comes from the file, to the millisecond.
  const a = (await entriesOf('cloud', d.object)).get('a.txt');
  assert.deepEqual(a.mtime, { sec: 1700000000, nsec: 123000000 });

  await page.getByRole('button', { name: 'Clear finished' }).click();
  await drop(page, { 'one.txt': '1', 'two.txt': '22' }, { entries: false });
  await title(page).filter({ hasText: 'Uploads done' }).waitFor();
  await assertStored('cloud', here.object, { 'one.txt': '1', 'two.txt': '22' });
  await p.done();
});

test('leaving the page while an upload runs asks first; signing out cancels and forgets the uploads', async () => {
  const { page, ...p } = await freshFolder('leaving');
  await pick(page, [file('finished.txt', Buffer.from('f'))]);
  await statusOf(page, 'finished.txt').filter({ hasText: /^Done$/ }).waitFor();
  let held;
  const heldPart = new Promise((resolve) => { held = resolve; });
  await page.route('**/uploads/*?offset=*', (route) => held(route));
  await pick(page, [file('slow.bin', Buffer.from('slow'))]);
  await heldPart;
  const asked = page.waitForEvent('dialog');
  await page.close({ runBeforeUnload: true });
  const warning = await asked;
  assert.equal(warning.type(), 'beforeunload');
  await warning.dismiss();
  assert.equal(page.isClosed(), false);

  const dropped = page.waitForRequest((r) => r.method() === 'DELETE' && /\/uploads\//.test(r.url()));
  await page.getByRole('button', { name: 'Sign out' }).click();
  const dlg = page.locator('dialog.dlg');
  assert.equal(await dlg.locator('.dlg-body').textContent(),
               'Uploads are still running. Signing out stops them; what has not finished is not kept.');
  await dlg.getByRole('button', { name: 'Sign out' }).click();
  await dropped;
  await page.getByLabel('Token').waitFor();
  await page.locator('.uploads').waitFor({ state: 'detached' });
  await p.done();
});
