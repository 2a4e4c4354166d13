// What every browser test of the web client stands on: a server of its own,
// started from the built binary on a fresh data directory, and pages opened
// in the system's Chromium that fail the test on any console error, page
// error, content-security-policy violation or request to another origin.
//
// The browser is Debian's (/usr/bin/chromium); playwright-core never
// downloads one.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));

export const binary = process.env.TOLVO_SERVER_BINARY ??
  resolve(here, '../../build/debug/src/tolvo-server');

export const outputDir = process.env.TOLVO_BROWSER_OUTPUT ??
  resolve(here, '../../build/browser-output');

const browserPath = process.env.TOLVO_CHROMIUM ?? '/usr/bin/chromium';

// Without the background-networking flags the browser keeps reaching out to
// the internet, which is both slow here and a request to a foreign origin.
const browserArgs = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

function cli(data, ...args) {
  return execFileSync(binary, [...args, '--data', data], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
}

// Starts a server on a fresh data directory: `admin` manages `cloud`; `bob`
// and `carol` have tokens of their own; `bob` manages `team`, where `admin`
// writes and `carol` reads. Resolves once the server listens.
// serveArgs: more arguments of `serve`, such as `--link-url`.
export async function startServer({ serveArgs = [] } = {}) {
  const data = mkdtempSync(join(tmpdir(), 'tolvo-browser-'));
  cli(data, 'init');
  cli(data, 'user', 'add', '--token-file', join(data, 'bob.token'), 'bob');
  cli(data, 'user', 'add', '--token-file', join(data, 'carol.token'), 'carol');
  cli(data, 'folder', 'add', '--manager', 'bob', 'team');
  cli(data, 'grant', 'team', 'admin', 'write');
  cli(data, 'grant', 'team', 'carol', 'read');
  const tokens = {
    admin: readFileSync(join(data, 'token'), 'utf8').trim(),
    bob: readFileSync(join(data, 'bob.token'), 'utf8').trim(),
    carol: readFileSync(join(data, 'carol.token'), 'utf8').trim(),
  };

  const child = spawn(binary, ['serve', '--data', data, '--listen', '127.0.0.1:0', ...serveArgs],
                      { stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (b) => { stderr += b; });
  const exited = new Promise((res) => child.on('exit', (code, signal) => res({ code, signal })));
  const url = await new Promise((res, rej) => {
    let out = '';
    child.stdout.on('data', (b) => {
      out += b;
      const m = /listening on (\S+)/.exec(out);
      if (m) res(`http://${m[1]}`);
    });
    exited.then(({ code, signal }) => rej(new Error(`the server ended before listening (${code ?? signal}): ${stderr}`)));
  });

  return {
    url, data, tokens,
    get stderr() { return stderr; },
    cli: (...args) => cli(data, ...args),
    // A bearer-token request, for seeding content: the interface is used only
    // for what a test is about.
    async api(token, method, path, body) {
      const headers = { authorization: `Bearer ${token}` };
      let payload;
      if (body instanceof Uint8Array) {
        payload = body;
      } else if (body !== undefined) {
        headers['content-type'] = 'application/json';
        payload = JSON.stringify(body);
      }
      const r = await fetch(url + path, { method, headers, body: payload });
      const text = await r.text();
      if (!r.ok) throw new Error(`${method} ${path}: ${r.status} ${text}`);
      return text && (r.headers.get('content-type') ?? '').includes('json') ? JSON.parse(text) : text;
    },
    // Stops the server by its pid and checks that it ended cleanly.
    async stop() {
      child.kill('SIGTERM');
      const { code, signal } = await exited;
      rmSync(data, { recursive: true, force: true });
      if (code !== 0) throw new Error(`the server ended with ${code ?? signal}: ${stderr}`);
    },
  };
}

export async function launchBrowser() {
  return chromium.launch({ executablePath: browserPath, args: browserArgs });
}

// A page of a new browser context whose every problem is collected: the test
// calls `check()` (usually through `done()`) and fails on any of them.
// The page options of a phone held upright, for openPage.
export const PHONE = { viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true };

export async function openPage(browser, server, options = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, ...options });
  const page = await context.newPage();
  const problems = [];
  const origin = new URL(server.url).origin;
  // A reply's status is the server's answer, which the client handles; the
  // browser still logs it as an error, so that line alone is let through.
  page.on('console', (m) => {
    if (m.type() === 'error' && !m.text().startsWith('Failed to load resource: the server responded with a status of')) {
      problems.push(`console: ${m.text()}`);
    }
  });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('request', (r) => {
    const u = r.url();
    // The browser's own PDF viewer loads its pages from chrome: and
    // chrome-extension: addresses: that is the browser, not the page.
    const own = ['data:', 'blob:', 'chrome:', 'chrome-extension:'].some((scheme) => u.startsWith(scheme));
    if (!own && new URL(u).origin !== origin) {
      problems.push(`request to another origin: ${u}`);
    }
  });
  await context.exposeBinding('__tolvoViolation', (_, text) => problems.push(`content-security-policy: ${text}`));
  await context.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__tolvoViolation(`${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  return {
    page, context, problems,
    check() {
      if (problems.length) throw new Error(`the page had problems:\n${problems.join('\n')}`);
    },
    async done() {
      await context.close();
      this.check();
    },
  };
}

// Signs page in on the sign-in screen with token, as a user types it, then
// goes to the fragment hash when one is given.
export async function signIn(page, server, token, hash) {
  await page.goto(server.url + '/');
  await page.getByLabel('Token').fill(token);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.locator('.topbar .who').waitFor({ state: 'attached' });
  if (hash) await page.evaluate((h) => { location.hash = h; }, hash);
}

// A page signed in with token, at the listing of a folder's object, waiting
// for that listing (named name) rather than the one shown before it.
export async function openFolderAs(browser, server, token, ns, object, name) {
  const p = await openPage(browser, server);
  const { page } = p;
  await signIn(page, server, token, `#/f/${ns}/${object}`);
  await page.locator('.crumb.current', { hasText: new RegExp(`^${name}$`) }).waitFor();
  return p;
}
