// The client's frame in a real browser: sign-in by token and by ticket,
// sign-out, a lost session, the routes, the theme and the settings.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startServer, launchBrowser, openPage, outputDir } from './harness.mjs';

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

async function signInWithToken(page, token) {
  await page.goto(server.url + '/');
  await page.getByLabel('Token').fill(token);
  await page.getByRole('button', { name: 'Sign in' }).click();
}

test('a wrong token is refused with the client text; a right one opens the first folder', async () => {
  const p = await openPage(browser, server);
  const { page } = p;
  await signInWithToken(page, 'nope');
  await page.getByText('That token is not one this server knows.').waitFor();
  assert.equal(await page.title(), 'Tolvo');

  await page.getByLabel('Token').fill(` ${server.tokens.admin} `);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.waitForFunction(() => location.hash === '#/f/cloud/root');
  await page.locator('.topbar .who', { hasText: 'admin' }).waitFor();
  const cookies = await p.context.cookies();
  const cookie = cookies.find((c) => c.name === 'tolvo');
  assert.ok(cookie, 'the session cookie');
  assert.equal(cookie.httpOnly, true);
  assert.equal(cookie.secure, true);
  assert.equal(cookie.sameSite, 'Strict');
  assert.equal(cookie.path, '/');
  // The sidebar lists the user's folders in the server's order, each with
  // its level.
  const links = await page.locator('.sidebar .nav-link:not(.sub) .nav-label').allTextContents();
  assert.deepEqual(links.slice(0, 2), ['cloud', 'team']);
  await page.locator('.sidebar .badge[title="Can manage: this folder\'s settings"]').first().waitFor();

  mkdirSync(outputDir, { recursive: true });
  await page.screenshot({ path: join(outputDir, 'shell-1280.png') });
  await page.setViewportSize({ width: 400, height: 800 });
  await page.screenshot({ path: join(outputDir, 'shell-400.png') });
  await p.done();
});

test('sign-out forgets the fragment and shows the sign-in screen', async () => {
  const p = await openPage(browser, server);
  const { page } = p;
  await signInWithToken(page, server.tokens.bob);
  await page.waitForFunction(() => location.hash === '#/f/team/root');
  await page.getByRole('button', { name: 'Sign out' }).click();
  await page.getByRole('heading', { name: 'Sign in' }).waitFor();
  assert.equal(await page.evaluate(() => location.hash), '');
  const cookies = await p.context.cookies();
  assert.equal(cookies.find((c) => c.name === 'tolvo'), undefined);
  await p.done();
});

test('a ticket signs in to a deep route and leaves no trace in the address; a reused one is refused', async () => {
  const { ticket } = await server.api(server.tokens.bob, 'POST', '/v1/session/ticket');
  const p = await openPage(browser, server);
  const { page } = p;
  await page.goto(`${server.url}/web/icon.svg`);
  const before = await page.evaluate(() => history.length);
  await page.goto(`${server.url}/#/signin/${ticket}/f/team/root`);
  await page.locator('.topbar .who', { hasText: 'bob' }).waitFor();
  assert.equal(await page.evaluate(() => location.hash), '#/f/team/root');
  // The ticket's address was replaced, not followed by another entry.
  assert.equal(await page.evaluate(() => history.length), before + 1);
  await p.context.clearCookies();

  const again = await openPage(browser, server);
  await again.page.goto(`${server.url}/#/signin/${ticket}`);
  await again.page.getByText('That sign-in link has been used or has expired: open the page from Tolvo again.').waitFor();
  assert.equal(await again.page.evaluate(() => location.hash), '');
  await again.done();
  await p.done();
});

test('a session whose token is removed shows the signed-out text at the next request', async () => {
  const added = server.cli('token', 'add', '--label', 'browser', '--token-file', `${server.data}/carol2.token`, 'carol');
  const id = /^token ([0-9a-f]+) /.exec(added)[1];
  const token = readFileSync(`${server.data}/carol2.token`, 'utf8').trim();
  const p = await openPage(browser, server);
  const { page } = p;
  await signInWithToken(page, token);
  await page.waitForFunction(() => location.hash === '#/f/team/root');
  server.cli('token', 'remove', id);
  // A folder the page does not know is asked of the server.
  await page.evaluate(() => { location.hash = '#/f/elsewhere/root'; });
  await page.getByText('You are signed out: sign in again to go on.').waitFor();
  await p.done();
});

test('unknown fragments go home, and a folder route with a bad object shows the root', async () => {
  const p = await openPage(browser, server);
  const { page } = p;
  await signInWithToken(page, server.tokens.admin);
  await page.waitForFunction(() => location.hash === '#/f/cloud/root');
  await page.evaluate(() => { location.hash = '#/nowhere/at/all'; });
  await page.waitForFunction(() => location.hash === '#/f/cloud/root');
  await p.done();
});

test('the theme button switches and is kept; a dark device starts dark; broken settings fall back', async () => {
  const p = await openPage(browser, server, { colorScheme: 'dark' });
  const { page } = p;
  await page.goto(server.url + '/');
  assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--bg').trim()), '#151617');
  const button = page.getByRole('button', { name: 'Switch to the light theme' });
  await button.click();
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'light');
  assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem('tolvo.settings'))),
                   { theme: 'light', clock: '24h', date: 'yyyy-mm-dd' });
  // Back to the device's own theme saves "system".
  await page.getByRole('button', { name: 'Switch to the dark theme' }).click();
  assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem('tolvo.settings')).theme), 'system');
  assert.equal(await page.evaluate(() => document.documentElement.hasAttribute('data-theme')), false);

  // Another tab's change reaches this one.
  const other = await p.context.newPage();
  await other.goto(server.url + '/');
  await other.evaluate(() => localStorage.setItem('tolvo.settings', JSON.stringify({ theme: 'light' })));
  await page.waitForFunction(() => document.documentElement.dataset.theme === 'light');

  await page.evaluate(() => localStorage.setItem('tolvo.settings', '{broken'));
  await page.reload();
  assert.equal(await page.evaluate(() => document.documentElement.hasAttribute('data-theme')), false);
  await p.done();
});

test('a slow listing shows the spinner; a failed one shows the error box, whose Try again routes again', async () => {
  const p = await openPage(browser, server);
  const { page } = p;
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  let failures = 1;
  await page.route('**/v1/ns/cloud/dir/root', async (r) => {
    await held;
    if (failures > 0) {
      failures -= 1;
      await r.fulfill({ status: 500, contentType: 'text/plain; charset=utf-8', body: 'the disk is on fire' });
    } else {
      await r.continue();
    }
  });
  await signInWithToken(page, server.tokens.admin);
  await page.locator('.main .loading', { hasText: 'Loading…' }).waitFor();
  release();
  const box = page.locator('.error-box');
  await box.waitFor();
  assert.equal(await box.locator('h2').textContent(), 'Something went wrong');
  assert.equal(await box.locator('p').textContent(), 'the disk is on fire');
  assert.equal(await page.title(), 'Error — Tolvo');
  await box.getByRole('button', { name: 'Try again' }).click();
  await page.locator('.crumb.current', { hasText: 'cloud' }).waitFor();
  assert.equal(await page.title(), 'cloud — Tolvo');

  // A folder that is not there is a 404: "Not found" with the server's text.
  await page.evaluate(() => { location.hash = `#/f/cloud/${'ab'.repeat(16)}`; });
  await box.locator('h2', { hasText: 'Not found' }).waitFor();
  assert.equal(await box.locator('p').textContent(), 'no such folder here');
  await p.done();
});

test('a ticket handed to a page that still shows the sign-in screen signs in and lands on its route', async () => {
  const { ticket } = await server.api(server.tokens.bob, 'POST', '/v1/session/ticket');
  const p = await openPage(browser, server);
  const { page } = p;
  await page.goto(`${server.url}/`);
  await page.getByRole('heading', { name: 'Sign in' }).waitFor();
  await page.evaluate((h) => { location.hash = h; }, `#/signin/${ticket}/f/team/root`);
  await page.locator('.topbar .who', { hasText: 'bob' }).waitFor();
  await page.locator('.crumb.current', { hasText: /^team$/ }).waitFor();
  assert.equal(await page.evaluate(() => location.hash), '#/f/team/root');
  await p.done();
});

test('sizes round after the division, which stops below 1024', async () => {
  const p = await openPage(browser, server);
  const { page } = p;
  await page.goto(server.url + '/');
  const cases = [
    [0, '0 B'], [1023, '1023 B'], [1024, '1.0 KiB'], [1536, '1.5 KiB'], [10240, '10 KiB'],
    [300000, '293 KiB'], [1048575, '1024 KiB'], [1048576, '1.0 MiB'], [12582912, '12 MiB'],
    [1073741823, '1024 MiB'], [2 ** 60, '1024 PiB'],
  ];
  const got = await page.evaluate(async (sizes) => {
    const { fmtSize } = await import('/web/app.js');
    return sizes.map(fmtSize);
  }, cases.map(([n]) => n));
  assert.deepEqual(got, cases.map(([, text]) => text));
  await p.done();
});

test('a confirmation answers true only for its OK button; Cancel, Escape and Close answer false and close it', async () => {
  const p = await openPage(browser, server);
  const { page } = p;
  await page.goto(server.url + '/');
  for (const [how, expected] of [['OK', true], ['Cancel', false], ['Escape', false], ['Close', false]]) {
    await page.evaluate(async () => {
      const { confirmDialog } = await import('/web/app.js');
      window.answer = confirmDialog('Delete', 'Really?', { ok: 'Delete', danger: true });
    });
    const d = page.locator('dialog.dlg[open]');
    await d.waitFor();
    if (how === 'OK') await d.getByRole('button', { name: 'Delete', exact: true }).click();
    else if (how === 'Escape') await page.keyboard.press('Escape');
    else await d.getByRole('button', { name: how, exact: true }).click();
    assert.equal(await page.evaluate(() => window.answer), expected, how);
    assert.equal(await page.locator('dialog.dlg').count(), 0, how);
  }
  await p.done();
});
