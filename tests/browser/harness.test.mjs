// The harness itself: a server of its own answers the token API, and the
// browser reaches it and reports what a page does wrong.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, openPage } from './harness.mjs';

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

test('the seeded users reach their folders through the token API', async () => {
  const me = await server.api(server.tokens.bob, 'GET', '/v1/me');
  assert.deepEqual(me.folders.map((f) => f.folder).sort(), ['team']);
});

test('a page error is collected and fails the check', async () => {
  const p = await openPage(browser, server);
  await p.page.goto(server.url + '/v1/me');
  const seen = p.page.waitForEvent('pageerror');
  await p.page.evaluate(() => { setTimeout(() => { throw new Error('boom'); }); });
  await seen;
  assert.throws(() => p.check(), /page error: boom/);
  await p.context.close();
});
