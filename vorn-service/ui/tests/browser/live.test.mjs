// Cancel and Retry of a live run from the dashboard: a real submission of a
// git workspace to a stand-in daemon whose runners are drained, so the run
// really waits in the queue; the page cancels it, then retries it, and the
// daemon's own answers (through `vorn ci show`) say what happened.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { startDaemon, launchBrowser, watchedPage } from './harness.mjs';

let daemon;
let browser;
let workspace;

before(async () => {
  workspace = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-ui-live-'));
  fs.mkdirSync(path.join(workspace, '.github', 'workflows'), { recursive: true });
  fs.writeFileSync(path.join(workspace, '.github', 'workflows', 'ci.yml'),
    'on: push\njobs:\n  build:\n    runs-on: ubuntu-latest\n    steps:\n      - run: echo one\n');
  const git = (...args) => {
    const r = spawnSync('git', ['-C', workspace, '-c', 'user.name=dev', '-c', 'user.email=dev@example.invalid', ...args],
      { encoding: 'utf8' });
    if (r.status !== 0) throw new Error('git ' + args.join(' ') + ': ' + r.stderr);
  };
  git('init', '-q', '-b', 'main', '.');
  git('add', '-A');
  git('commit', '-q', '-m', 'ci');
  daemon = await startDaemon();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await daemon?.stop();
  if (workspace) fs.rmSync(workspace, { recursive: true, force: true });
});

// The daemon's record of `run`.
function shown(run) {
  const r = daemon.ci(['show', run, '--json']);
  assert.equal(r.status, 0, r.stderr);
  return JSON.parse(r.stdout);
}

test('a queued run is cancelled and then retried from its page', async () => {
  assert.equal(daemon.ci(['runners', 'drain']).status, 0);
  const submitted = daemon.ci(['run', '--workspace', workspace, '--json']);
  assert.equal(submitted.status, 0, submitted.stderr);
  const run = JSON.parse(submitted.stdout).run;
  assert.equal(shown(run).state, 'queued');

  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const problems = [];
  const page = await watchedPage(context, problems);
  await page.goto(daemon.link('/ci/runs/' + run));
  await page.waitForFunction((id) => document.querySelector('#detail h2')?.textContent === 'Run ' + id, run);
  assert.match(await page.textContent('.run-line'), /^○ queued/);
  const cancel = page.locator('#detail .actions button');
  assert.equal(await cancel.textContent(), 'Cancel');
  await cancel.click();
  assert.equal(await cancel.textContent(), 'Confirm cancel?');
  const cancelled = page.waitForResponse((r) => r.url().endsWith('/v1/runs/' + run + '/cancel'));
  await cancel.click();
  assert.equal((await cancelled).status(), 200);
  // The page shows the run as the daemon now has it: done, cancelled, and
  // offering a retry.
  await page.waitForFunction(() => document.querySelector('#detail .actions button')?.textContent === 'Retry');
  assert.match(await page.textContent('.run-line'), /^⊘ cancelled/);
  const after = shown(run);
  assert.equal(after.state, 'done');
  assert.equal(after.conclusion, 'cancelled');

  const retried = page.waitForResponse((r) => r.url().endsWith('/v1/runs/' + run + '/retry'));
  await page.click('#detail .actions button');
  const response = await retried;
  assert.equal(response.status(), 200);
  const again = (await response.json()).run;
  assert.notEqual(again, run);
  // The page moves to the new run, which waits in the queue as the daemon
  // says, a retry of the cancelled one.
  await page.waitForFunction((id) => location.pathname === '/ci/runs/' + id &&
    document.querySelector('#detail h2')?.textContent === 'Run ' + id, again);
  assert.equal(await page.textContent('#detail .actions button'), 'Cancel');
  const next = shown(again);
  assert.equal(next.state, 'queued');
  assert.equal(next.retry_of, run);
  assert.equal(next.sha, after.sha);
  assert.equal(shown(run).conclusion, 'cancelled');
  // Both are in the list, the new one first.
  await page.waitForFunction(() => document.querySelectorAll('#runs li').length === 2);
  assert.match(await page.textContent('#runs li:first-child .run-head'), /^○ queued/);
  assert.deepEqual(problems, []);
  await context.close();
  assert.equal(daemon.ci(['cancel', again]).status, 0);
});
