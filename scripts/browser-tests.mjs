// Runs the browser tests (tests/browser/*.test.mjs) one file at a time with
// Node's test runner, on every Node.js from Debian 12's 18 on: `node --test`
// runs files side by side there and has no flag to say otherwise before
// Node.js 20.10, and each file starts a server and a browser of its own.
// The report is the runner's own: TAP, or its readable tree form on a terminal.
// Exits 1 when a test failed.
//
//   node scripts/browser-tests.mjs [file.test.mjs...]
import { readdirSync } from 'node:fs';
import path from 'node:path';
import { run } from 'node:test';
import { spec, tap } from 'node:test/reporters';
import { fileURLToPath } from 'node:url';

const dir = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'tests', 'browser');
const files = process.argv.length > 2
  ? process.argv.slice(2).map((f) => path.resolve(f))
  : readdirSync(dir).filter((f) => f.endsWith('.test.mjs')).sort().map((f) => path.join(dir, f));

const stream = run({ files, concurrency: 1 });
stream.on('test:fail', () => {
  process.exitCode = 1;
});
const reporter = process.stdout.isTTY ? new spec() : tap;
stream.compose(reporter).pipe(process.stdout);
