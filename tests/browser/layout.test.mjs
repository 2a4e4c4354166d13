// Layout on phones, tablets and desktops: menus over the uploads panel and
// rows that never stay under it, the phone drawer's keys, taps and focus,
// members' buttons that keep their text, tap targets where the pointer is a
// finger, rows the keys reach never under the sticky header, names that
// can be told apart on a phone, and a phone held sideways.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, openPage, signIn, PHONE } from './harness.mjs';
import { makeDir, putFiles } from './seed.mjs';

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

const topDialog = (page) => page.locator('dialog.dlg[open]').last();

const goTo = (page, hash) => page.evaluate((h) => { location.hash = h; }, hash);

// Whether a click at the middle of each node reaches it rather than
// something drawn over it: the labels of those it does not reach.
function covered(locator) {
  return locator.evaluateAll((nodes) => nodes.filter((n) => {
    const r = n.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return !hit || !n.contains(hit);
  }).map((n) => n.getAttribute('aria-label') ?? n.textContent));
}

// Four finished uploads in the panel, sent into a folder of `team` so that
// their end refreshes no listing of `cloud`, where the rows are looked at.
async function fillUploadsPanel(page, name) {
  const dir = await makeDir(server, server.tokens.admin, 'team', name);
  await goTo(page, `#/f/team/${dir.object}`);
  await page.locator('.crumb.current', { hasText: name }).waitFor();
  const chooser = page.waitForEvent('filechooser');
  await page.getByRole('button', { name: 'Upload', exact: true }).click();
  await (await chooser).setFiles([1, 2, 3, 4].map((i) => ({ name: `up-${i}.txt`, mimeType: 'text/plain', buffer: Buffer.from(`upload ${i}`) })));
  await page.locator('.uploads .up-title', { hasText: 'Uploads done' }).waitFor();
  assert.equal(await page.locator('.uploads .up-item[data-state="done"]').count(), 4);
}

for (const [width, height, touch] of [[1280, 800, {}], [390, 844, PHONE]]) {
  test(`at ${width}x${height} row menus are drawn over the uploads panel and no row's menu button stays under it`, async () => {
    const p = await openPage(browser, server, { viewport: { width, height }, ...touch });
    const { page } = p;
    const name = `rows-${width}`;
    const dir = await makeDir(server, server.tokens.admin, 'cloud', name);
    const files = Array.from({ length: 16 }, (_, i) => `file ${String(i + 1).padStart(2, '0')}.txt`);
    await putFiles(server, server.tokens.admin, 'cloud', files.map((f) => ({ name: f, bytes: f })), { parent: dir.object });
    await signIn(page, server, server.tokens.admin);
    await fillUploadsPanel(page, `up-${width}`);
    await goTo(page, `#/f/cloud/${dir.object}`);
    await page.locator('table.files tbody tr', { hasText: files.at(-1) }).waitFor();
    const panel = page.locator('.uploads');
    if (width < 600) {
      // A phone keeps most of its screen for the listing.
      const box = await panel.boundingBox();
      assert.ok(box.height <= height / 4, `the panel is ${box.height} px tall`);
    }

    let overPanel = 0;
    for (const file of files) {
      const actions = page.getByRole('button', { name: `Actions for ${file}` });
      await actions.evaluate((n) => n.scrollIntoView({ block: 'center' }));
      assert.deepEqual(await covered(actions), [], `the menu button of ${file} can be reached`);
      await actions.click();
      const items = page.locator('.menu .menu-item');
      await items.first().waitFor();
      assert.deepEqual(await covered(items), [], `every item of the menu of ${file} is on top`);
      const [menu, under] = await Promise.all([page.locator('.menu').boundingBox(), panel.boundingBox()]);
      if (menu.y + menu.height > under.y && menu.x + menu.width > under.x) overPanel += 1;
      await page.keyboard.press('Escape');
      await page.locator('.menu').waitFor({ state: 'detached' });
    }
    assert.ok(overPanel > 0, 'some menu opened over the panel');
    if (width < 820) {
      // The open drawer is not under the panel either.
      await page.locator('.topbar').getByRole('button', { name: 'Folders' }).click();
      await page.waitForFunction(() => document.querySelector('.sidebar').getBoundingClientRect().left >= 0);
      const onTop = await page.evaluate(() => {
        const sidebar = document.querySelector('.sidebar');
        const r = sidebar.getBoundingClientRect();
        return [r.top + 10, r.top + r.height / 2, r.bottom - 40].map((y) => sidebar.contains(document.elementFromPoint(r.left + r.width / 2, y)));
      });
      assert.deepEqual(onTop, [true, true, true], 'the open drawer is on top from its head to its foot');
    }
    await p.done();
  });
}

// How many of the drawer's controls take the focus when asked to.
const drawerTakesFocus = (page) => page.evaluate(() => {
  const controls = [...document.querySelectorAll('.sidebar a, .sidebar button, .sidebar [tabindex]')];
  return controls.filter((n) => { n.focus(); return document.activeElement === n; }).length;
});
const focusedLabel = (page) => page.evaluate(() => document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.textContent);

test('the phone drawer closes on Escape, on a tap outside it and on a navigation, gives the focus back and takes none while closed', async () => {
  const p = await openPage(browser, server, PHONE);
  const { page } = p;
  await signIn(page, server, server.tokens.admin, '#/f/cloud/root');
  await page.locator('.crumb.current', { hasText: 'cloud' }).waitFor();
  const button = page.locator('.topbar').getByRole('button', { name: 'Folders' });
  const expanded = () => button.getAttribute('aria-expanded');
  // A tap's click comes after the touch ends, so its effect is waited for.
  const becomes = (value) => page.waitForFunction((v) => document.querySelector('.menu-btn').getAttribute('aria-expanded') === v, value);
  const onScreen = () => page.waitForFunction(() => document.querySelector('.sidebar').getBoundingClientRect().left >= 0);

  assert.equal(await expanded(), 'false');
  assert.equal(await drawerTakesFocus(page), 0, 'a closed drawer takes no focus');
  // Past the last control of the top bar, Tab goes on into the page.
  await page.locator('.topbar button').last().focus();
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.closest('.sidebar') === null), true);

  // Escape from inside the open drawer.
  await button.tap();
  await becomes('true');
  await onScreen();
  assert.ok(await drawerTakesFocus(page) > 0, 'an open drawer takes the focus');
  await page.locator('.sidebar a').first().focus();
  await page.keyboard.press('Escape');
  assert.equal(await expanded(), 'false');
  assert.equal(await focusedLabel(page), 'Folders');
  assert.equal(await drawerTakesFocus(page), 0);

  // A tap beside the drawer only closes it.
  await button.tap();
  await becomes('true');
  await onScreen();
  const hash = await page.evaluate(() => location.hash);
  await page.touchscreen.tap(360, 300);
  await becomes('false');
  assert.equal(await focusedLabel(page), 'Folders');
  assert.equal(await page.evaluate(() => location.hash), hash);
  assert.equal(await drawerTakesFocus(page), 0);

  // A link of the drawer closes it as the page changes.
  await button.tap();
  await becomes('true');
  await onScreen();
  await page.locator('.sidebar').getByRole('link', { name: 'Shared with me' }).tap();
  await page.getByRole('heading', { name: 'Shared with me' }).waitFor();
  await becomes('false');
  assert.equal(await focusedLabel(page), 'Folders');
  assert.equal(await drawerTakesFocus(page), 0);
  await p.done();
});

test('at 390 px every button of the members page shows its whole text', async () => {
  for (const options of [{ viewport: { width: 390, height: 844 } }, PHONE]) {
    const p = await openPage(browser, server, options);
    const { page } = p;
    await signIn(page, server, server.tokens.bob, '#/members/team');
    await page.locator('table.members tbody tr').first().waitFor();
    const buttons = await page.locator('#main button').evaluateAll((nodes) => nodes.map((b) => {
      const r = b.getBoundingClientRect();
      let cut = b.scrollWidth > b.clientWidth;
      // Any box around it that hides what overflows it must hold all of it.
      for (let a = b.parentElement; a && a !== document.body; a = a.parentElement) {
        if (getComputedStyle(a).overflowX === 'visible') continue;
        const q = a.getBoundingClientRect();
        if (r.left < q.left - 0.5 || r.right > q.right + 0.5) cut = true;
      }
      return [b.textContent, cut];
    }));
    assert.equal(buttons.filter(([text]) => text === 'Remove').length, 3, 'a Remove button for each member');
    assert.deepEqual(buttons.filter(([, cut]) => cut), [], JSON.stringify(options));
    await p.done();
  }
});

// The heights of what the selector finds on screen that are under 44 px.
function lowTargets(page, selector) {
  return page.locator(selector).evaluateAll((nodes) => nodes
    .filter((n) => n.getClientRects().length > 0)
    .map((n) => [n.getAttribute('aria-label') ?? n.className ?? n.tagName, Math.round(n.getBoundingClientRect().height)])
    .filter(([, h]) => h < 44));
}

test('where the pointer is a finger, fields, choices, the drawer\'s links and the level badge are 44 px tall', async () => {
  const p = await openPage(browser, server, PHONE);
  const { page } = p;
  await signIn(page, server, server.tokens.admin, '#/f/cloud/root');
  await page.locator('.crumb.current', { hasText: 'cloud' }).waitFor();
  assert.equal(await page.evaluate(() => matchMedia('(pointer: coarse)').matches), true, 'the pointer is coarse');

  await page.locator('.topbar').getByRole('button', { name: 'Folders' }).tap();
  await page.waitForFunction(() => document.querySelector('.sidebar').getBoundingClientRect().left >= 0);
  assert.ok(await page.locator('.sidebar .badge-link').count() > 0);
  assert.deepEqual(await lowTargets(page, '.sidebar .nav-link, .sidebar .badge-link'), [], 'drawer');
  await page.keyboard.press('Escape');

  const fields = 'input[type=text], input[type=date], input:not([type]), select';
  await page.locator('.browser-head').getByRole('button', { name: 'Share' }).click();
  await topDialog(page).locator('input[type=date]').first().waitFor();
  assert.ok(await topDialog(page).locator(fields).count() >= 3);
  assert.deepEqual(await lowTargets(page, `dialog.dlg[open] :is(${fields})`), [], 'share dialog');
  await page.keyboard.press('Escape');
  await topDialog(page).waitFor({ state: 'detached' });

  for (const [hash, ready, selector] of [
    ['#/members/cloud', 'table.members tbody tr', fields],
    ['#/folder/cloud', '#main input[type=text]', fields],
    ['#/settings', '.choice', `${fields}, .choice`],
  ]) {
    await goTo(page, hash);
    await page.locator(ready).first().waitFor();
    assert.ok(await page.locator(`#main :is(${selector})`).count() > 0, hash);
    assert.deepEqual(await lowTargets(page, `#main :is(${selector})`), [], hash);
  }
  await p.done();
});

// The focused row's box and the sticky header's, the breadcrumbs' top and
// the listing area's top and scroll position.
const focusedRowBox = (page) => page.evaluate(() => {
  const main = document.querySelector('.main');
  const tr = document.activeElement?.closest('tr[data-index]');
  const head = document.querySelector('table.files thead th.col-name').getBoundingClientRect();
  const r = tr?.getBoundingClientRect();
  return {
    index: tr ? Number(tr.dataset.index) : null,
    top: r?.top, bottom: r?.bottom, headTop: head.top, headBottom: head.bottom,
    mainTop: main.getBoundingClientRect().top, mainBottom: main.getBoundingClientRect().bottom,
    tableTop: document.querySelector('table.files').getBoundingClientRect().top,
    crumbsTop: document.querySelector('.crumbs').getBoundingClientRect().top,
    scrollTop: main.scrollTop,
  };
});

for (const [width, height, touch] of [[1280, 800, {}], [390, 844, PHONE]]) {
  test(`at ${width}x${height} a row the keys move to lies wholly below the sticky header, Home shows the breadcrumbs, and no row shows above the header`, async () => {
    const ns = `thousand-${width}`;
    await server.api(server.tokens.admin, 'POST', '/v1/folders', { folder: ns });
    await putFiles(server, server.tokens.admin, ns, Array.from({ length: 1000 }, (_, i) => ({ name: `row ${String(i).padStart(4, '0')}`, bytes: 'x' })));
    const p = await openPage(browser, server, { viewport: { width, height }, ...touch });
    const { page } = p;
    await signIn(page, server, server.tokens.admin, `#/f/${ns}/root`);
    await page.getByRole('button', { name: 'Actions for row 0000' }).focus();
    const steps = ['End', 'Home', 'PageDown', 'PageDown', 'PageDown', 'ArrowUp', 'ArrowUp', 'PageUp', 'ArrowUp', 'Home', 'PageDown', 'ArrowUp'];
    for (const [i, key] of steps.entries()) {
      await page.keyboard.press(key);
      const at = await focusedRowBox(page);
      const step = `${key} (step ${i + 1}): ${JSON.stringify(at)}`;
      assert.ok(at.index !== null, step);
      assert.ok(at.top >= at.headBottom - 0.5, `the row is below the header: ${step}`);
      assert.ok(at.bottom <= at.mainBottom + 0.5, `the row is above the bottom: ${step}`);
      // The header stands where the table begins, or stuck at the very top
      // of the listing's area: never with a band above it.
      assert.ok(Math.abs(at.headTop - at.mainTop) <= 0.5 || Math.abs(at.headTop - at.tableTop) <= 0.5, `nothing above the header: ${step}`);
      if (key === 'Home') {
        assert.equal(at.index, 0);
        assert.equal(at.scrollTop, 0, step);
        assert.ok(at.crumbsTop >= at.mainTop, `the breadcrumbs are in view: ${step}`);
      }
    }
    await p.done();
  });
}

// How much of each name shows: the share of its characters, from the text's
// drawn width against its whole width.
const shownShare = (locator) => locator.evaluateAll((nodes) => nodes
  .filter((n) => n.getClientRects().length > 0)
  .map((n) => Math.min(1, n.clientWidth / n.scrollWidth)));

test('a name of 28 characters shows whole or nearly on a phone and beside the sidebar; the desktop keeps its columns', async () => {
  const ns = 'album';
  const name = (i) => `photo_20240612_153045_${String(i).padStart(2, '0')}.jpg`;
  assert.equal(name(1).length, 28);
  await server.api(server.tokens.admin, 'POST', '/v1/folders', { folder: ns });
  await putFiles(server, server.tokens.admin, ns, Array.from({ length: 60 }, (_, i) => ({ name: name(i), bytes: 'eight b!' })));
  for (const [width, height, touch] of [[390, 844, PHONE], [860, 800, {}], [900, 800, {}], [1280, 800, {}]]) {
    const p = await openPage(browser, server, { viewport: { width, height }, ...touch });
    const { page } = p;
    await signIn(page, server, server.tokens.admin, `#/f/${ns}/root`);
    await page.locator('table.files tbody tr[data-index]').first().waitFor();
    const shares = await shownShare(page.locator('table.files tbody tr[data-index] .name-text'));
    assert.ok(shares.length >= 10);
    const least = Math.min(...shares);
    assert.ok(least * 28 >= 20, `at ${width} px a name shows about ${Math.floor(least * 28)} of 28 characters`);
    const sizes = await page.locator('table.files tbody tr[data-index]').first().evaluate((tr) => ({
      column: tr.querySelector('td.col-size').getClientRects().length > 0 ? tr.querySelector('td.col-size').textContent : null,
      line: tr.querySelector('.entry-meta').getClientRects().length > 0 ? tr.querySelector('.entry-meta').textContent : null,
      modified: tr.querySelector('td.col-modified').getClientRects().length > 0,
    }));
    if (width === 1280) {
      assert.deepEqual(sizes, { column: '8 B', line: null, modified: true }, 'desktop');
    } else {
      // The size is shown, in its column or under the name.
      assert.ok(sizes.column === '8 B' || sizes.line?.startsWith('8 B · '), JSON.stringify(sizes));
    }
    if (width === 390) {
      // The rows keep one height, and the whole name is one long press away.
      const heights = await page.locator('table.files tbody tr[data-index]').evaluateAll((rows) => new Set(rows.map((r) => Math.round(r.getBoundingClientRect().height))).size);
      assert.equal(heights, 1);
      await page.locator('table.files tbody tr[data-index]').nth(2).locator('.name-text').click({ button: 'right' });
      const title = page.locator('.menu .menu-title');
      assert.equal(await title.textContent(), name(2));
      const box = await title.boundingBox();
      assert.ok(box && box.x >= 0 && box.x + box.width <= width, 'the name shows inside the screen');
      assert.equal(await title.evaluate((n) => n.scrollWidth <= n.clientWidth), true, 'the whole name shows');
      await page.keyboard.press('Escape');
    }
    await p.done();
  }
});

test('a phone held sideways folds the sidebar into the drawer and the uploads panel to its head: six rows show', async () => {
  const SIDEWAYS = { viewport: { width: 844, height: 390 }, hasTouch: true, isMobile: true };
  const p = await openPage(browser, server, SIDEWAYS);
  const { page } = p;
  const dir = await makeDir(server, server.tokens.admin, 'cloud', 'sideways');
  await putFiles(server, server.tokens.admin, 'cloud', Array.from({ length: 30 }, (_, i) => ({ name: `side ${i}.txt`, bytes: 'x' })), { parent: dir.object });
  await signIn(page, server, server.tokens.admin);
  await fillUploadsPanel(page, 'up-sideways');
  await goTo(page, `#/f/cloud/${dir.object}`);
  await page.locator('table.files tbody tr', { hasText: 'side 9.txt' }).waitFor();
  await page.locator('.main').evaluate((m) => { m.scrollTop = 300; });
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const seen = await page.evaluate(() => {
    const head = document.querySelector('table.files thead th.col-name').getBoundingClientRect();
    const reached = (tr, x, y) => tr.contains(document.elementFromPoint(x, y));
    return [...document.querySelectorAll('table.files tbody tr[data-index]')].filter((tr) => {
      const r = tr.getBoundingClientRect();
      const y = r.top + r.height / 2;
      return y > head.bottom && y < innerHeight && reached(tr, r.left + 20, y) && reached(tr, r.left + r.width / 2, y);
    }).length;
  });
  assert.ok(seen >= 6, `${seen} rows show`);
  assert.equal(await page.evaluate(() => document.querySelector('.sidebar').getBoundingClientRect().right <= 0), true, 'the sidebar is a closed drawer');
  const fold = page.locator('.uploads .up-head').getByRole('button', { name: 'Fold the list' });
  assert.equal(await fold.getAttribute('aria-expanded'), 'false');
  assert.equal(await page.locator('.uploads .up-list').isVisible(), false);
  await fold.click();
  await page.locator('.uploads .up-list').waitFor();
  await p.done();
});

test('where the pointer is a finger, breadcrumbs, the Move picker\'s rows and crumbs and Folder settings\' links are 44 px tall', async () => {
  const p = await openPage(browser, server, PHONE);
  const { page } = p;
  const outer = await makeDir(server, server.tokens.admin, 'cloud', 'targets');
  await makeDir(server, server.tokens.admin, 'cloud', 'inside', { parent: outer.object });
  await putFiles(server, server.tokens.admin, 'cloud', [{ name: 'target.txt', bytes: 'x' }], { parent: outer.object });
  await signIn(page, server, server.tokens.admin, `#/f/cloud/${outer.object}`);
  await page.locator('.crumb.current', { hasText: 'targets' }).waitFor();
  assert.ok(await page.locator('.browser-head a.crumb').count() > 0);
  assert.deepEqual(await lowTargets(page, '.browser-head a.crumb'), [], 'breadcrumbs');

  await page.getByRole('button', { name: 'Actions for target.txt' }).click();
  await page.getByRole('menuitem', { name: 'Move to…' }).click();
  const picker = topDialog(page);
  await picker.locator('.picker-row').first().waitFor();
  assert.ok(await picker.locator('button.crumb').count() > 0);
  assert.deepEqual(await lowTargets(page, 'dialog.dlg[open] :is(.picker-row, button.crumb)'), [], 'picker');
  await page.keyboard.press('Escape');

  await goTo(page, '#/folder/cloud');
  await page.getByRole('heading', { name: 'Your access' }).waitFor();
  assert.equal(await page.locator('.settings .panel .actions a').count(), 3);
  assert.deepEqual(await lowTargets(page, '.settings .panel .actions a'), [], 'folder settings');
  await p.done();
});
