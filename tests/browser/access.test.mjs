// Keyboards, screen readers and phones: axe-core on every screen in both
// themes, focus that comes back where it left, visible focus, and the
// screens of a 390 px phone with every button inside it and big enough to tap.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { startServer, launchBrowser, openPage, signIn as signInAs } from './harness.mjs';
import { putFile, replaceFile, makeDir, ROOT } from './seed.mjs';

const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');

let server;
let browser;
let notes;
let link;
before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  const admin = server.tokens.admin;
  await makeDir(server, admin, 'cloud', 'Photos');
  const first = await putFile(server, admin, 'cloud', 'notes.txt', 'first words');
  notes = await replaceFile(server, admin, 'cloud', first, 'second words, longer');
  await putFile(server, admin, 'cloud', 'a rather long file name for a narrow phone screen.txt', 'x'.repeat(3000));
  await putFile(server, admin, 'cloud', 'long.txt', Array.from({ length: 3000 }, (_, i) => `line ${i}`).join('\n'));
  await putFile(server, admin, 'cloud', 'dot.png', PNG);
  const gone = await putFile(server, admin, 'cloud', 'gone with a long name that was in a folder.txt', 'gone');
  await server.api(admin, 'POST', '/v1/ns/cloud/delete', {
    object: gone.object, link: { parent: ROOT, name: Buffer.from('gone with a long name that was in a folder.txt').toString('base64') },
  });
  await server.api(admin, 'POST', '/v1/ns/cloud/shares', { object: notes.object, user: 'carol', access: 'write' });
  link = (await server.api(admin, 'POST', '/v1/ns/cloud/shares', { object: ROOT })).link;
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

const signIn = (page, token, hash, srv = server) => signInAs(page, srv, token, hash);

const topDialog = (page) => page.locator('dialog.dlg[open]').last();
const focused = (page) => page.evaluate(() => document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.textContent);

// The violations of impact serious or critical on the page as it stands.
async function axeProblems(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(axeSource);
  const found = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ['violations'] });
    return r.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => `${v.id}: ${v.nodes.slice(0, 3).map((n) => `${n.target.join(' ')} (${n.failureSummary.split('\n').slice(1).join(' ').trim()})`).join('; ')}`);
  });
  return found;
}

// Each screen: how to reach it from a signed-in page, and what shows it.
const SCREENS = [
  ['files', async (page) => {
    await page.evaluate(() => { location.hash = '#/f/cloud/root'; });
    await page.locator('table.files tr', { hasText: 'notes.txt' }).waitFor();
    await page.getByLabel('Select notes.txt').check();
  }],
  ['row menu', async (page) => {
    await page.getByRole('button', { name: 'Actions for notes.txt' }).click();
    await page.locator('.menu').waitFor();
  }],
  ['preview', async (page) => {
    await page.keyboard.press('Escape');
    await page.getByRole('link', { name: 'notes.txt' }).click();
    await topDialog(page).locator('.pv-text').waitFor();
  }],
  ['history', async (page) => {
    await topDialog(page).getByRole('button', { name: 'History' }).click();
    await topDialog(page).getByRole('button', { name: 'Restore' }).waitFor();
  }],
  ['long text preview', async (page) => {
    await page.keyboard.press('Escape');
    await page.getByRole('link', { name: 'long.txt' }).click();
    await topDialog(page).locator('.pv-text', { hasText: 'line 2999' }).waitFor();
  }],
  ['image preview', async (page) => {
    await page.keyboard.press('Escape');
    await page.getByRole('link', { name: 'dot.png' }).click();
    await topDialog(page).locator('img.pv-img').waitFor();
  }],
  ['move picker', async (page) => {
    await page.keyboard.press('Escape');
    await page.getByRole('button', { name: 'Actions for notes.txt' }).click();
    await page.getByRole('menuitem', { name: 'Move to…' }).click();
    await topDialog(page).locator('.picker-row', { hasText: 'Photos' }).waitFor();
  }],
  ['share dialog', async (page) => {
    await page.keyboard.press('Escape');
    await page.locator('.browser-head').getByRole('button', { name: 'Share' }).click();
    await topDialog(page).locator('.share-row').first().waitFor();
  }],
  ['shares', async (page) => {
    await page.keyboard.press('Escape');
    await page.evaluate(() => { location.hash = '#/shares/cloud'; });
    await page.locator('table.shares').waitFor();
  }],
  ['members', async (page) => {
    await page.evaluate(() => { location.hash = '#/members/team'; });
    await page.locator('table.members').waitFor();
  }],
  ['folder settings', async (page) => {
    await page.evaluate(() => { location.hash = '#/folder/cloud'; });
    await page.getByRole('heading', { level: 1 }).first().waitFor();
  }],
  ['recently deleted', async (page) => {
    await page.evaluate(() => { location.hash = '#/deleted/cloud'; });
    await page.locator('table.deleted tbody tr').first().waitFor();
  }],
  ['shared with me', async (page) => {
    await page.evaluate(() => { location.hash = '#/shared'; });
    await page.getByRole('heading', { name: 'Shared with me' }).waitFor();
  }],
  ['settings', async (page) => {
    await page.evaluate(() => { location.hash = '#/settings'; });
    await page.getByRole('heading', { level: 1, name: 'Settings' }).waitFor();
  }],
];

for (const theme of ['light', 'dark']) {
  test(`axe finds nothing serious on any screen in the ${theme} theme`, async () => {
    const p = await openPage(browser, server, { colorScheme: theme });
    const { page } = p;
    await page.goto(server.url + '/');
    await page.getByRole('heading', { name: 'Sign in' }).waitFor();
    const problems = { 'sign-in': await axeProblems(page) };
    await signIn(page, server.tokens.admin);
    for (const [name, show] of SCREENS) {
      await show(page);
      problems[name] = await axeProblems(page);
    }
    // A share's recipient, and the uploads panel.
    await page.getByRole('button', { name: 'Sign out' }).click();
    await signIn(page, server.tokens.carol, '#/shared');
    await page.locator('table.shared tr', { hasText: 'notes.txt' }).waitFor();
    problems['shared with me (recipient)'] = await axeProblems(page);
    await page.getByRole('button', { name: 'Sign out' }).click();
    await signIn(page, server.tokens.bob, '#/f/team/root');
    await page.locator('.crumb.current', { hasText: 'team' }).waitFor();
    const chooser = page.waitForEvent('filechooser');
    await page.getByRole('button', { name: 'Upload', exact: true }).click();
    await (await chooser).setFiles({ name: `up-${theme}.txt`, mimeType: 'text/plain', buffer: Buffer.from(theme) });
    await page.locator('.up-item[data-state="done"]').waitFor();
    problems.uploads = await axeProblems(page);

    await page.goto(`${server.url}/s/${link}`);
    await page.locator('table.files tr', { hasText: 'notes.txt' }).waitFor();
    problems['public link'] = await axeProblems(page);

    const left = Object.entries(problems).filter(([, v]) => v.length > 0);
    assert.deepEqual(left, []);
    await p.done();
  });
}

test('the focus comes back to the actions button after its menu or a dialog opened from it', async () => {
  const p = await openPage(browser, server);
  const { page } = p;
  await signIn(page, server.tokens.admin, '#/f/cloud/root');
  const actions = page.getByRole('button', { name: 'Actions for notes.txt' });
  await actions.focus();
  await page.keyboard.press('Enter');
  await page.locator('.menu').waitFor();
  await page.keyboard.press('Escape');
  assert.equal(await focused(page), 'Actions for notes.txt');

  for (const [item, title, close] of [['Delete', 'Delete', 'Cancel'], ['Rename…', 'Rename “notes.txt”', 'Escape'], ['History', 'History of “notes.txt”', 'Close']]) {
    await page.keyboard.press('Enter');
    await page.getByRole('menuitem', { name: item }).click();
    const d = page.getByRole('dialog', { name: title });
    await d.waitFor();
    if (close === 'Escape') await page.keyboard.press('Escape');
    else await d.getByRole('button', { name: close, exact: true }).click();
    await d.waitFor({ state: 'detached' });
    assert.equal(await focused(page), 'Actions for notes.txt', item);
  }
  await p.done();
});

test('checkboxes, radio buttons and menu items show a focus ring from the keyboard', async () => {
  const p = await openPage(browser, server);
  const { page } = p;
  await signIn(page, server.tokens.admin, '#/f/cloud/root');
  await page.getByLabel('Select all').waitFor();
  const ring = (locator) => locator.evaluate((n) => {
    const s = getComputedStyle(n);
    return s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) >= 2;
  });
  await page.getByLabel('Select all').focus();
  // Past the sort buttons to the first row's box.
  for (let i = 0; i < 8 && await page.evaluate(() => document.activeElement.dataset.act !== 'check'); i += 1) {
    await page.keyboard.press('Tab');
  }
  assert.equal(await page.evaluate(() => document.activeElement.type), 'checkbox');
  assert.equal(await ring(page.locator(':focus')), true, 'checkbox');
  await page.getByRole('button', { name: 'Actions for notes.txt' }).press('Enter');
  assert.equal(await ring(page.locator('.menu-item:focus')), true, 'menu item');
  await page.keyboard.press('Escape');
  await page.evaluate(() => { location.hash = '#/settings'; });
  const radio = page.locator('input[type=radio]').first();
  await radio.waitFor();
  await radio.focus();
  await page.keyboard.press('ArrowDown');
  assert.equal(await ring(page.locator('input[type=radio]:focus')), true, 'radio');
  await p.done();
});

// Every button of the screen lies inside the viewport's width.
async function buttonsOutside(page, scope = 'body') {
  return page.evaluate((scope) => [...document.querySelectorAll(`${scope} button, ${scope} a.btn`)]
    .filter((b) => b.getClientRects().length > 0)
    // The drawer of folders stands aside until its button opens it.
    .filter((b) => !b.closest('.layout:not(.nav-open) .sidebar'))
    .filter((b) => {
      const r = b.getBoundingClientRect();
      return r.left < 0 || r.right > innerWidth + 0.5;
    })
    .map((b) => `${b.getAttribute('aria-label') ?? b.textContent} ${Math.round(b.getBoundingClientRect().left)}-${Math.round(b.getBoundingClientRect().right)}`), scope);
}

test('on a 390 px phone every button is inside the screen, the link field is wide and targets are big enough', async () => {
  const p = await openPage(browser, server, { viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true });
  const { page } = p;
  await signIn(page, server.tokens.admin, '#/f/cloud/root');
  await page.locator('table.files tr', { hasText: 'notes.txt' }).waitFor();
  assert.deepEqual(await buttonsOutside(page), [], 'files');
  // Tap targets where the pointer is coarse.
  const small = await page.evaluate(() => [...document.querySelectorAll('.topbar button, .topbar a, table.files button, table.files input[type=checkbox]')]
    .filter((n) => n.getClientRects().length > 0)
    .map((n) => {
      // A checkbox is tapped through its cell, which its label covers.
      const target = n.matches('input') ? n.closest('label') ?? n : n;
      const r = target.getBoundingClientRect();
      return [n.getAttribute('aria-label') ?? n.textContent, Math.round(r.width), Math.round(r.height)];
    })
    .filter(([, w, h]) => w < 44 || h < 44));
  assert.deepEqual(small, []);

  await page.getByRole('button', { name: 'Actions for notes.txt' }).click();
  await page.getByRole('menuitem', { name: 'History' }).click();
  await topDialog(page).getByRole('button', { name: 'Restore' }).waitFor();
  assert.deepEqual(await buttonsOutside(page, 'dialog.dlg[open]'), [], 'history');
  await page.keyboard.press('Escape');

  await page.locator('.browser-head').getByRole('button', { name: 'Share' }).click();
  const field = topDialog(page).locator('.link-input').first();
  await field.waitFor();
  assert.ok((await field.boundingBox()).width >= 200, 'the link field is at least 200 px wide');
  assert.deepEqual(await buttonsOutside(page, 'dialog.dlg[open]'), [], 'share dialog');
  await page.keyboard.press('Escape');

  for (const [hash, ready] of [['#/deleted/cloud', 'table.deleted tbody tr'], ['#/shares/cloud', 'table.shares tbody tr'],
    ['#/members/team', 'table.members tbody tr'], ['#/shared', 'h1'], ['#/settings', 'h1'], ['#/folder/cloud', 'h1']]) {
    await page.evaluate((h) => { location.hash = h; }, hash);
    await page.locator(ready).first().waitFor();
    assert.deepEqual(await buttonsOutside(page), [], hash);
    // Rows end inside the screen too.
    assert.equal(await page.evaluate(() => [...document.querySelectorAll('tr')].every((r) => r.getBoundingClientRect().right <= innerWidth + 0.5)), true, hash);
  }
  await p.done();
});
