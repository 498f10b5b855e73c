// Cancel and Retry of a live run from the dashboard: a real submission of a
// git workspace to a stand-in daemon whose runners are drained, so the run
// really waits in the queue; the page cancels it, then retries it, and the
// daemon's own answers (through `vorn ci show`) say what happened. Then a run
// that really runs, on an engine of the stand-in image (the fake docker and
// the fake act, held at its step), cancelled from its page: the daemon
// concludes it cancelled and nothing of it is left in Docker.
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
const cleanups = [];

// A committed git workspace of one workflow, with the fake act's scenario.
function gitWorkspace(prefix, scenario) {
  const ws = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  fs.mkdirSync(path.join(ws, '.github', 'workflows'), { recursive: true });
  fs.writeFileSync(path.join(ws, '.github', 'workflows', 'ci.yml'),
    'on: push\njobs:\n  build:\n    runs-on: ubuntu-latest\n    steps:\n      - run: echo one\n');
  if (scenario) fs.writeFileSync(path.join(ws, '.vorn-standin-act'), scenario);
  const git = (...args) => {
    const r = spawnSync('git', ['-C', ws, '-c', 'user.name=dev', '-c', 'user.email=dev@example.invalid', ...args],
      { encoding: 'utf8' });
    if (r.status !== 0) throw new Error('git ' + args.join(' ') + ': ' + r.stderr);
  };
  git('init', '-q', '-b', 'main', '.');
  git('add', '-A');
  git('commit', '-q', '-m', 'ci');
  return ws;
}

before(async () => {
  workspace = gitWorkspace('vorn-ui-live-');
  daemon = await startDaemon();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await daemon?.stop();
  if (workspace) fs.rmSync(workspace, { recursive: true, force: true });
  for (const c of cleanups.reverse()) await c();
});

// The daemon's record of `run`.
function shown(run, from = daemon) {
  const r = from.ci(['show', run, '--json']);
  assert.equal(r.status, 0, r.stderr);
  return JSON.parse(r.stdout);
}

// Opens the page of `run` on `from`, whose run line matches `line`, cancels
// the run with the two-step button and waits until the page shows it as the
// daemon then has it: done, cancelled, and offering a retry. The page stays
// open.
async function cancelFromPage(from, run, line) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const problems = [];
  const page = await watchedPage(context, problems);
  await page.goto(from.link('/ci/runs/' + run));
  await page.waitForFunction((id) => document.querySelector('#detail h2')?.textContent === 'Run ' + id, run);
  assert.match(await page.textContent('.run-line'), line);
  const cancel = page.locator('#detail .actions button');
  assert.equal(await cancel.textContent(), 'Cancel');
  await cancel.click();
  assert.equal(await cancel.textContent(), 'Confirm cancel?');
  const cancelled = page.waitForResponse((r) => r.url().endsWith('/v1/runs/' + run + '/cancel'));
  await cancel.click();
  assert.equal((await cancelled).status(), 200);
  await page.waitForFunction(() => document.querySelector('#detail .actions button')?.textContent === 'Retry',
    null, { timeout: 120000 });
  assert.match(await page.textContent('.run-line'), /^⊘ cancelled/);
  return { context, page, problems };
}

test('a queued run is cancelled and then retried from its page', async () => {
  assert.equal(daemon.ci(['runners', 'drain']).status, 0);
  const submitted = daemon.ci(['run', '--workspace', workspace, '--json']);
  assert.equal(submitted.status, 0, submitted.stderr);
  const run = JSON.parse(submitted.stdout).run;
  assert.equal(shown(run).state, 'queued');

  const { context, page, problems } = await cancelFromPage(daemon, run, /^○ queued/);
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

const docker = (...args) => spawnSync('docker', args, { encoding: 'utf8' });

// Why the stand-in engine cannot be had here, or nothing: Docker answers and
// the loopback registry takes the stand-in engine image.
function engineMissing() {
  if (docker('info', '--format', '{{.ServerVersion}}').status !== 0) return 'no Docker engine answers';
  const pushed = spawnSync('bash', [path.join(process.env.VORN_CI_STANDIN_TOOLS, 'push-image.sh'),
    process.env.VORN_CI_STANDIN_DIR, process.env.VORN_CI_STANDIN_REGISTRY], { encoding: 'utf8' });
  if (pushed.status !== 0) {
    return `the loopback registry ${process.env.VORN_CI_STANDIN_REGISTRY} did not take the stand-in engine image: ` +
      pushed.stdout + pushed.stderr;
  }
  return null;
}

test('a running run is cancelled from its page and leaves nothing in the engine', async (t) => {
  const missing = engineMissing();
  if (missing) {
    if (process.env.CI === 'true') assert.fail(missing);
    t.skip(missing + ' (start it with scripts/test-docker.sh up)');
    return;
  }
  // The daemon's docker is the fake one, whose shadows carry this test's label.
  const label = `com.brannoc.vorn.test=ui-browser-live-${process.pid}`;
  const bin = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-ui-docker-'));
  const fakeDocker = path.join(process.env.VORN_CI_STANDIN_TOOLS, 'fake-docker');
  fs.symlinkSync(fakeDocker, path.join(bin, 'docker'));
  const running = await startDaemon({
    config: '[ui]\nenabled = true\nport = 0\n[widget]\nauto_launch = "never"\n' +
      '[engine]\nmemory_gib = 2\nstorage = "memory"\nstorage_gib = 1\nspares = 0\n',
    envExtra: { PATH: bin + ':' + process.env.PATH, VORN_FAKE_DOCKER_LABEL: label },
  });
  const held = gitWorkspace('vorn-ui-held-', 'stall=1\n');
  const status = running.cli(['daemon', 'status', '--state-dir', running.state, '--json']);
  assert.equal(status.status, 0, status.stderr);
  const owned = 'com.brannoc.vorn.registry=' + JSON.parse(status.stdout).registry_id;
  cleanups.push(async () => {
    await running.stop();
    // Through the fake docker, which removes an engine's shadow with it.
    for (const filter of [owned, label]) {
      const ids = docker('ps', '-aq', '--filter', 'label=' + filter).stdout.split('\n').filter(Boolean);
      if (ids.length) spawnSync(fakeDocker, ['rm', '-f', '-v', ...ids], { env: { ...process.env, VORN_FAKE_DOCKER_LABEL: label } });
    }
    fs.rmSync(held, { recursive: true, force: true });
    fs.rmSync(bin, { recursive: true, force: true });
  });

  const submitted = running.ci(['run', '--workspace', held, '--json']);
  assert.equal(submitted.status, 0, submitted.stderr);
  const run = JSON.parse(submitted.stdout).run;
  // The run is running once act has started on its engine (and holds there).
  const log = path.join(running.state, 'ci', 'runs', run, 'log.jsonl');
  const deadline = Date.now() + 240000;
  while (!(fs.existsSync(log) && fs.readFileSync(log, 'utf8').includes('running act on the isolated engine'))) {
    assert.ok(Date.now() < deadline, 'act did not start\n' + running.log());
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
  assert.equal(shown(run, running).state, 'running');

  // The run ends as the daemon stops act and removes the engine; the page
  // follows it to its end.
  const { context, problems } = await cancelFromPage(running, run, /running/);
  const after = shown(run, running);
  assert.equal(after.state, 'done');
  assert.equal(after.conclusion, 'cancelled');
  assert.equal(after.cleanup, 'removed');
  assert.deepEqual(problems, []);
  await context.close();
  // Nothing of the run is left: neither its engine nor its shadow, nor
  // anything else the daemon or the fake docker labelled.
  for (const name of ['vorn-act-' + run, 'vorn-shadow-' + run]) {
    assert.equal(docker('ps', '-aq', '--filter', `name=^/${name}$`).stdout, '', name);
  }
  for (const filter of [owned, label]) {
    assert.equal(docker('ps', '-aq', '--filter', 'label=' + filter).stdout, '', filter);
  }
});
