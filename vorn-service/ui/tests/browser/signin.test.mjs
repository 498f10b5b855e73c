// The sign-in hand-off as a person meets it: `vorn ui --browser` hands the
// URL opener an owner-only file page; Chromium opening that file lands signed
// in on the asked path, and the link is spent afterwards.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { startDaemon, launchBrowser, watchedPage, STANDIN } from './harness.mjs';

let daemon;
let browser;
let bin;

before(async () => {
  daemon = await startDaemon({ seed: true });
  browser = await launchBrowser();
  bin = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-ui-opener-'));
  fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s' "$1" > '${bin}/handed'\n`, { mode: 0o700 });
});
after(async () => {
  await browser?.close();
  await daemon?.stop();
  fs.rmSync(bin, { recursive: true, force: true });
});

test('the opened file page signs in on the asked path', async () => {
  const target = '/ci/runs/' + daemon.seeded.failed;
  const r = spawnSync(STANDIN, ['ui', '--browser', '--state-dir', daemon.state, '--path', target], {
    encoding: 'utf8', env: { ...process.env, DISPLAY: ':99', PATH: bin + ':' + process.env.PATH },
  });
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stdout, '');
  // The opener runs on in its own session, as a desktop's does: `vorn ui`
  // does not wait for it, so its record may come a moment later.
  const record = path.join(bin, 'handed');
  for (let i = 0; i < 200 && !(fs.existsSync(record) && fs.statSync(record).size > 0); i++) {
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  const handed = fs.readFileSync(record, 'utf8');
  assert.ok(handed.startsWith(path.join(daemon.state, 'ui') + '/'), handed);
  const st = fs.statSync(handed);
  assert.equal(st.mode & 0o777, 0o600);
  assert.equal(st.uid, process.getuid());

  const context = await browser.newContext();
  const problems = [];
  const page = await watchedPage(context, problems);
  await page.goto('file://' + handed);
  await page.waitForURL((u) => u.pathname === target, { timeout: 30000 });
  await page.waitForSelector('.first-failure', { timeout: 30000 });
  assert.equal(await page.textContent('#detail h2'), 'Run ' + daemon.seeded.failed);
  // Reloading keeps the session: the cookie reached the browser.
  await page.reload();
  await page.waitForSelector('#detail h2');
  assert.deepEqual(problems, []);
  // The link inside the page is spent now.
  const link = /url=([^"]+)"/.exec(fs.readFileSync(handed, 'utf8'))[1].replaceAll('&amp;', '&');
  const again = await context.request.get(link, { maxRedirects: 0 });
  assert.equal(again.status(), 401);
  await context.close();
});
