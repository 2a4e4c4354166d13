// Where the focus goes after each action, so that a keyboard user goes on
// from there rather than from the top of the page: signing in, a move from
// the selection bar, a rename, a folder opened, gone back or up from,
// Bring back, a member's level, a folder opened in the Move picker, the
// phone drawer closed by a tap on a bare spot, a toast that holds the focus,
// and a focused row scrolled away with the wheel. A member's level walked
// by the keys waits for Enter or the focus leaving before it is saved.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, openPage, openFolderAs, signIn, PHONE } from './harness.mjs';
import { makeDir, putFiles, ROOT } from './seed.mjs';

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

const pad = (i, n = 2) => String(i).padStart(n, '0');
const exact = (text) => new RegExp(`^${text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`);
const row = (page, name) => page.locator('table.files tbody tr', { has: page.locator('.name-text', { hasText: exact(name) }) });

// What has the focus: its label (or text), and the name of the row holding
// it; "body" when the focus fell to the page.
const focusOf = (page) => page.evaluate(() => {
  const active = document.activeElement;
  if (!active || active === document.body) return { label: 'body', row: null };
  return {
    label: active.getAttribute('aria-label') ?? active.textContent.trim(),
    row: active.closest('tr[data-index]')?.querySelector('.name-text')?.textContent ?? null,
  };
});

// A new folder of the admin holding the files named.
async function folderOf(ns, names) {
  await server.api(server.tokens.admin, 'POST', '/v1/folders', { folder: ns });
  await putFiles(server, server.tokens.admin, ns, names.map((name) => ({ name, bytes: name })));
}

test('signing in from the keyboard leaves the focus on the first control of the page shown', async () => {
  const p = await openPage(browser, server);
  const { page } = p;
  await page.goto(`${server.url}/`);
  await page.getByLabel('Token').fill(server.tokens.admin);
  await page.keyboard.press('Enter');
  await page.locator('.crumb.current', { hasText: 'cloud' }).waitFor();
  const where = await page.evaluate(() => {
    const main = document.getElementById('main');
    const first = [...main.querySelectorAll('a[href], button:not([disabled]), input:not([disabled]), select')]
      .find((n) => n.getClientRects().length > 0);
    return { inMain: main.contains(document.activeElement), first: document.activeElement === first };
  });
  assert.deepEqual(where, { inMain: true, first: true });
  await p.done();
});

test('a move from the selection bar leaves the focus on the row in the first moved one\'s place; the picker focuses the first row of a folder opened', async () => {
  await folderOf('moves', Array.from({ length: 6 }, (_, i) => `a${pad(i + 1)}`));
  const target = await makeDir(server, server.tokens.admin, 'moves', 'Target');
  await makeDir(server, server.tokens.admin, 'moves', 'Inner', { parent: target.object });
  const p = await openFolderAs(browser, server, server.tokens.admin, 'moves', 'root', 'moves');
  const { page } = p;
  await page.getByLabel('Select a02').check();
  await page.getByLabel('Select a03').check();
  await page.locator('.selbar').getByRole('button', { name: 'Move to…' }).click();
  const picker = page.getByRole('dialog', { name: 'Move to' });
  // Opened from the keyboard, a folder gives the focus to its first row.
  await picker.locator('.picker-row', { hasText: exact('Target') }).focus();
  await page.keyboard.press('Enter');
  await picker.locator('.crumb.current', { hasText: exact('Target') }).waitFor();
  assert.deepEqual(await focusOf(page), { label: 'Inner', row: null });
  // And back through a crumb: the first row again.
  await picker.locator('button.crumb', { hasText: exact('moves') }).focus();
  await page.keyboard.press('Enter');
  await picker.locator('.crumb.current', { hasText: exact('moves') }).waitFor();
  assert.deepEqual(await focusOf(page), { label: 'Target', row: null });
  await page.keyboard.press('Enter');
  await picker.locator('.crumb.current', { hasText: exact('Target') }).waitFor();
  await picker.getByRole('button', { name: 'Move here' }).click();
  await page.locator('.toast', { hasText: 'Moved 2 items to “Target”.' }).waitFor();
  await row(page, 'a02').waitFor({ state: 'detached' });
  assert.deepEqual(await focusOf(page), { label: 'Select a04', row: 'a04' });
  await p.done();
});

test('a rename leaves the focus on the row renamed, wherever its new name sorts it', async () => {
  await folderOf('renames', ['apple.txt', 'notes.txt', 'photo.png', 'zebra.txt']);
  const p = await openFolderAs(browser, server, server.tokens.admin, 'renames', 'root', 'renames');
  const { page } = p;
  for (const [from, to] of [['photo.png', 'beach.png'], ['apple.txt', 'yak.txt']]) {
    await page.getByRole('button', { name: `Actions for ${from}` }).focus();
    await page.keyboard.press('Enter');
    await page.getByRole('menuitem', { name: 'Rename…' }).click();
    const dlg = page.getByRole('dialog', { name: `Rename “${from}”` });
    await dlg.getByLabel('Name').fill(to);
    await page.keyboard.press('Enter');
    await row(page, to).waitFor();
    await row(page, from).waitFor({ state: 'detached' });
    assert.deepEqual(await focusOf(page), { label: `Actions for ${to}`, row: to }, `${from} to ${to}`);
  }
  await p.done();
});

test('a folder opened from the keyboard gives the focus to its first row, or its first control when empty; Back and a crumb give it to the row of the folder left', async () => {
  await server.api(server.tokens.admin, 'POST', '/v1/folders', { folder: 'arrive' });
  for (const name of ['alpha', 'beta']) await makeDir(server, server.tokens.admin, 'arrive', name);
  const gamma = await makeDir(server, server.tokens.admin, 'arrive', 'gamma');
  await makeDir(server, server.tokens.admin, 'arrive', 'empty', { parent: gamma.object });
  await putFiles(server, server.tokens.admin, 'arrive', [{ name: 'g1.txt', bytes: 'g' }], { parent: gamma.object });
  await putFiles(server, server.tokens.admin, 'arrive', [{ name: 'top.txt', bytes: 't' }]);
  const { link } = await server.api(server.tokens.admin, 'POST', '/v1/ns/arrive/shares', { object: ROOT });
  const ways = {
    'the user\'s folder': () => openFolderAs(browser, server, server.tokens.admin, 'arrive', 'root', 'arrive'),
    'a public link': async () => {
      const p = await openPage(browser, server);
      await p.page.goto(`${server.url}/s/${link}`);
      return p;
    },
  };
  for (const [way, open] of Object.entries(ways)) {
    const p = await open();
    const { page } = p;
    const current = (name) => page.locator('.crumb.current', { hasText: name === null ? undefined : exact(name) }).waitFor();
    await current(null);
    const top = (await page.locator('.crumb.current').textContent()).trim();
    // What has the focus is a control of the listing's page.
    const inPage = () => page.evaluate(() => {
      const active = document.activeElement;
      return Boolean(active?.closest('.browser') && active.matches('a[href], button, input, select'));
    });

    await row(page, 'gamma').getByRole('link', { name: 'gamma' }).focus();
    await page.keyboard.press('Enter');
    await current('gamma');
    assert.deepEqual(await focusOf(page), { label: 'empty', row: 'empty' }, `${way}: gamma opened`);

    await page.keyboard.press('Enter');
    await current('empty');
    assert.equal(await inPage(), true, `${way}: empty opened, the focus is on ${JSON.stringify(await focusOf(page))}`);

    await page.goBack();
    await current('gamma');
    assert.deepEqual(await focusOf(page), { label: 'empty', row: 'empty' }, `${way}: back to gamma`);
    await page.goBack();
    await current(top);
    assert.deepEqual(await focusOf(page), { label: 'gamma', row: 'gamma' }, `${way}: back to the top`);

    // Up two levels by a crumb: the row of the folder the way came down by.
    await page.goForward();
    await current('gamma');
    await page.goForward();
    await current('empty');
    await page.locator('.crumbs a.crumb', { hasText: exact(top) }).focus();
    await page.keyboard.press('Enter');
    await current(top);
    assert.deepEqual(await focusOf(page), { label: 'gamma', row: 'gamma' }, `${way}: up by the crumb`);
    await p.done();
  }
});

test('Bring back leaves the focus on a control of the page drawn anew', async () => {
  await folderOf('bringing', ['b1.txt', 'b2.txt', 'b3.txt']);
  const listing = await server.api(server.tokens.admin, 'GET', '/v1/ns/bringing/dir/root');
  for (const e of listing.entries) {
    await server.api(server.tokens.admin, 'POST', '/v1/ns/bringing/delete', { object: e.object, link: { parent: ROOT, name: e.name } });
  }
  const p = await openPage(browser, server);
  const { page } = p;
  await signIn(page, server, server.tokens.admin, '#/deleted/bringing');
  for (const name of ['b2.txt', 'b1.txt', 'b3.txt']) {
    const box = page.getByLabel(`Select ${name}`);
    await box.focus();
    await page.keyboard.press('Space');
    await page.getByRole('button', { name: 'Bring back' }).focus();
    await page.keyboard.press('Enter');
    await page.locator('.toast', { hasText: `Brought back “${name}”` }).waitFor();
    await box.waitFor({ state: 'detached' });
    const inMain = await page.evaluate(() => document.getElementById('main').contains(document.activeElement));
    assert.equal(inMain, true, `after ${name}: the focus is on ${JSON.stringify(await focusOf(page))}`);
  }
  await p.done();
});

test('a member\'s level confirmed from the keyboard keeps the focus on that level, so the keys change it again', async () => {
  const p = await openPage(browser, server);
  const { page } = p;
  await signIn(page, server, server.tokens.bob, '#/members/team');
  const level = page.getByLabel('Level of carol');
  await level.focus();
  for (const next of ['write', 'manage']) {
    await page.evaluate(() => { window.before = document.querySelector('select[aria-label="Level of carol"]'); });
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    await page.locator('.toast', { hasText: `carol now has ${next} access.` }).waitFor();
    // The page is drawn again once the change is made.
    await page.waitForFunction(() => {
      const now = document.querySelector('select[aria-label="Level of carol"]');
      return now && now !== window.before;
    });
    assert.deepEqual(await focusOf(page), { label: 'Level of carol', row: null }, `after ${next}`);
    assert.equal(await level.inputValue(), next);
  }
  await p.done();
});

test('a member\'s level walked by the keys is saved once, when Enter or the focus leaving confirms it; a pick is saved at once', async () => {
  const cases = [
    // [folder, what the user does, the level saved]
    ['lv-enter', ['ArrowDown', 'ArrowDown', 'Enter'], 'manage'],
    ['lv-tab', ['ArrowDown', 'ArrowDown', 'ArrowUp', 'Tab'], 'write'],
    ['lv-back', ['ArrowDown', 'ArrowUp', 'Tab'], null],
    ['lv-letter', ['m', 'ArrowUp', 'Enter'], 'write'],
    ['lv-pick', [{ pick: 'manage' }], 'manage'],
  ];
  for (const [folder, steps, saved] of cases) {
    await server.api(server.tokens.bob, 'POST', '/v1/folders', { folder });
    await server.api(server.tokens.bob, 'PUT', `/v1/ns/${folder}/access/carol`, { access: 'read' });
    const p = await openPage(browser, server);
    const { page } = p;
    const sent = [];
    page.on('request', (r) => {
      if (r.method() === 'PUT' && r.url().endsWith('/access/carol')) sent.push(r.postDataJSON().access);
    });
    await signIn(page, server, server.tokens.bob, `#/members/${folder}`);
    const level = page.getByLabel('Level of carol');
    await level.focus();
    await page.evaluate(() => { window.before = document.querySelector('select[aria-label="Level of carol"]'); });
    for (const step of steps) {
      if (step.pick) await level.selectOption(step.pick);
      else await page.keyboard.press(step);
    }
    if (saved === null) {
      // Walked back to where it was: nothing to save, and nothing is drawn
      // again, so the focus is where Tab put it.
      await page.locator('tr', { hasText: 'carol' }).getByRole('button', { name: 'Remove' }).and(page.locator(':focus')).waitFor();
    } else {
      await page.locator('.toast', { hasText: `carol now has ${saved} access.` }).waitFor();
      await page.waitForFunction(() => {
        const now = document.querySelector('select[aria-label="Level of carol"]');
        return now && now !== window.before;
      });
    }
    assert.deepEqual(sent, saved === null ? [] : [saved], folder);
    const members = await server.api(server.tokens.bob, 'GET', `/v1/ns/${folder}/access`);
    const carol = (Array.isArray(members) ? members : members.members).find((m) => m.user === 'carol');
    assert.equal(carol.access, saved ?? 'read', folder);
    // Left by Tab, the focus stays on what it went to in the page drawn anew.
    const at = await page.evaluate(() => ({
      label: document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.textContent.trim(),
      member: document.activeElement?.closest('tr')?.querySelector('b')?.textContent ?? null,
    }));
    const tabbed = steps.at(-1) === 'Tab';
    assert.deepEqual(at, tabbed ? { label: 'Remove', member: 'carol' } : { label: 'Level of carol', member: 'carol' }, folder);
    await p.done();
  }
});

test('the phone drawer closed by a tap on a bare spot of the top bar gives the focus to its button', async () => {
  const p = await openPage(browser, server, PHONE);
  const { page } = p;
  await signIn(page, server, server.tokens.admin, '#/f/cloud/root');
  await page.locator('.crumb.current', { hasText: 'cloud' }).waitFor();
  const button = page.locator('.topbar').getByRole('button', { name: 'Folders' });
  await button.tap();
  await page.waitForFunction(() => document.querySelector('.sidebar').getBoundingClientRect().left >= 0);
  await page.locator('.sidebar a').first().focus();
  const spot = await page.locator('.topbar .spacer').boundingBox();
  assert.ok(spot.width > 20, 'the top bar has a bare spot');
  await page.touchscreen.tap(spot.x + spot.width / 2, spot.y + spot.height / 2);
  await page.waitForFunction(() => document.querySelector('.menu-btn').getAttribute('aria-expanded') === 'false');
  assert.deepEqual(await focusOf(page), { label: 'Folders', row: null });
  await p.done();
});

test('a toast with Undo stays while it has the focus or the pointer, counts its time once they leave, and gives the focus to the listing when it goes with it', async () => {
  await folderOf('toasts', Array.from({ length: 8 }, (_, i) => `t${pad(i + 1)}`));
  const p = await openPage(browser, server);
  const { page } = p;
  await page.clock.install();
  await signIn(page, server, server.tokens.admin, '#/f/toasts/root');
  await page.locator('.crumb.current', { hasText: exact('toasts') }).waitFor();
  const deleteRow = async (name) => {
    await page.getByRole('button', { name: `Actions for ${name}` }).click();
    await page.getByRole('menuitem', { name: 'Delete' }).click();
    await page.getByRole('dialog', { name: 'Delete' }).getByRole('button', { name: 'Delete' }).click();
    await row(page, name).waitFor({ state: 'detached' });
    return page.locator('.toast', { hasText: `Deleted “${name}”.` });
  };

  // Held by the focus well past its 10 s, then let go: gone 10 s later.
  const first = await deleteRow('t02');
  await first.getByRole('button', { name: 'Undo' }).focus();
  await page.clock.fastForward(15000);
  assert.equal(await first.count(), 1, 'the toast with the focus stays');
  assert.deepEqual(await focusOf(page), { label: 'Undo', row: null });
  await page.getByRole('button', { name: 'Actions for t03' }).focus();
  await page.clock.fastForward(10500);
  await first.waitFor({ state: 'detached' });

  // Held by the pointer, likewise.
  const second = await deleteRow('t03');
  await second.hover();
  await page.clock.fastForward(15000);
  assert.equal(await second.count(), 1, 'the toast under the pointer stays');
  await page.mouse.move(640, 300);
  await page.clock.fastForward(10500);
  await second.waitFor({ state: 'detached' });

  // Dismissed from the keyboard, it leaves the focus on a row in view.
  const third = await deleteRow('t04');
  await third.getByRole('button', { name: 'Dismiss' }).focus();
  await page.keyboard.press('Enter');
  await third.waitFor({ state: 'detached' });
  const at = await focusOf(page);
  assert.ok(at.row !== null, `the focus is on a row: ${JSON.stringify(at)}`);
  await p.done();
});

test('a focused row wheeled out of view hands the focus to a row in view, and Arrow Down goes on from it', async () => {
  await folderOf('wheel', Array.from({ length: 400 }, (_, i) => `w${pad(i, 3)}`));
  const p = await openFolderAs(browser, server, server.tokens.admin, 'wheel', 'root', 'wheel');
  const { page } = p;
  await page.getByRole('button', { name: 'Actions for w003' }).focus();
  await page.mouse.move(640, 500);
  await page.mouse.wheel(0, 5000);
  await row(page, 'w003').waitFor({ state: 'detached' });
  const index = () => page.evaluate(() => {
    const tr = document.activeElement?.closest('tr[data-index]');
    if (!tr) return null;
    const r = tr.getBoundingClientRect();
    const head = document.querySelector('table.files thead th.col-name').getBoundingClientRect();
    return { index: Number(tr.dataset.index), inView: r.top >= head.bottom - 1 && r.bottom <= innerHeight + 1 };
  });
  const after = await index();
  assert.ok(after !== null, `the focus stayed on a row, not on ${JSON.stringify(await focusOf(page))}`);
  assert.equal(after.inView, true, 'the row given the focus is in view');
  await page.keyboard.press('ArrowDown');
  const next = await index();
  assert.equal(next?.index, after.index + 1);
  assert.equal(next.inView, true);
  await p.done();
});
