// Cancel and Retry of a live run from the dashboard: a real submission of a
// git workspace to a stand-in daemon whose runners are drained, so the run
// really waits in the queue; the page cancels it, then retries it, and the
// daemon's own answers (through `vorn ci show`) say what happened. Then a run
// that really runs, on an engine of the stand-in image (the fake docker and
// the fake act, held at its step), cancelled from its page: the daemon
// concludes it cancelled and nothing of it is left in Docker. Last, a run
// that runs and prints while the user reads its page.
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

// The second press of a run page's two-step Cancel: the page asks the daemon
// to cancel the run, which it accepts, and then offers a retry.
async function confirmCancel(page, cancel, run) {
  assert.equal(await cancel.textContent(), 'Confirm cancel?');
  const cancelled = page.waitForResponse((r) => r.url().endsWith('/v1/runs/' + run + '/cancel'));
  await cancel.click();
  assert.equal((await cancelled).status(), 200);
  await page.waitForFunction(() => document.querySelector('#detail .actions button')?.textContent === 'Retry',
    null, { timeout: 120000 });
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
  await confirmCancel(page, cancel, run);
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

// A daemon whose docker is the fake one (its shadows carry this test's
// label) and whose engine is the stand-in image; it and everything it made
// go at the end. Made once, for the tests that need a run that really runs.
let fakeEngine = null;
async function fakeEngineDaemon() {
  if (fakeEngine) return fakeEngine;
  const label = `com.brannoc.vorn.test=ui-browser-live-${process.pid}`;
  const bin = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-ui-docker-'));
  const fakeDocker = path.join(process.env.VORN_CI_STANDIN_TOOLS, 'fake-docker');
  fs.symlinkSync(fakeDocker, path.join(bin, 'docker'));
  const running = await startDaemon({
    config: '[ui]\nenabled = true\nport = 0\n[widget]\nauto_launch = "never"\n' +
      '[engine]\nmemory_gib = 2\nstorage = "memory"\nstorage_gib = 1\nspares = 0\n',
    envExtra: { PATH: bin + ':' + process.env.PATH, VORN_FAKE_DOCKER_LABEL: label },
  });
  const status = running.cli(['daemon', 'status', '--state-dir', running.state, '--json']);
  assert.equal(status.status, 0, status.stderr);
  const owned = 'com.brannoc.vorn.registry=' + JSON.parse(status.stdout).registry_id;
  const workspaces = [];
  cleanups.push(async () => {
    await running.stop();
    // Through the fake docker, which removes an engine's shadow with it.
    for (const filter of [owned, label]) {
      const ids = docker('ps', '-aq', '--filter', 'label=' + filter).stdout.split('\n').filter(Boolean);
      if (ids.length) spawnSync(fakeDocker, ['rm', '-f', '-v', ...ids], { env: { ...process.env, VORN_FAKE_DOCKER_LABEL: label } });
    }
    for (const ws of workspaces) fs.rmSync(ws, { recursive: true, force: true });
    fs.rmSync(bin, { recursive: true, force: true });
  });
  // A run of a workspace whose fake act follows `scenario`, once act has
  // started on its engine.
  const start = async (scenario) => {
    const ws = gitWorkspace('vorn-ui-held-', scenario);
    workspaces.push(ws);
    const submitted = running.ci(['run', '--workspace', ws, '--json']);
    assert.equal(submitted.status, 0, submitted.stderr);
    const run = JSON.parse(submitted.stdout).run;
    const log = path.join(running.state, 'ci', 'runs', run, 'log.jsonl');
    const deadline = Date.now() + 240000;
    while (!(fs.existsSync(log) && fs.readFileSync(log, 'utf8').includes('running act on the isolated engine'))) {
      assert.ok(Date.now() < deadline, 'act did not start\n' + running.log());
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
    assert.equal(shown(run, running).state, 'running');
    return run;
  };
  fakeEngine = { running, owned, label, start };
  return fakeEngine;
}

// Skips (outside CI) or fails (in CI) a test that needs the stand-in engine.
function needEngine(t) {
  const missing = engineMissing();
  if (!missing) return true;
  if (process.env.CI === 'true') assert.fail(missing);
  t.skip(missing + ' (start it with scripts/test-docker.sh up)');
  return false;
}

test('a running run is cancelled from its page and leaves nothing in the engine', async (t) => {
  if (!needEngine(t)) return;
  const { running, owned, label, start } = await fakeEngineDaemon();
  const run = await start('stall=1\n');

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

// The text of the log line at the top of the log box's view.
function topLine() {
  const box = document.querySelector('#log');
  const r = box.getBoundingClientRect();
  const at = document.caretRangeFromPoint(r.left + 16, r.top + 14);
  if (!at || at.startContainer.nodeType !== Node.TEXT_NODE) return null;
  const text = at.startContainer.data;
  const from = text.lastIndexOf('\n', at.startOffset - 1) + 1;
  const to = text.indexOf('\n', at.startOffset);
  return text.slice(from, to < 0 ? undefined : to);
}

// A run that prints 45,000 lines at once and then one line every 200 ms,
// its events flowing all the while: the page reaches the last of the 45,000
// and follows on; a job filter, the selection and the user's place in the
// log hold for 10 s while lines arrive, and the log is asked only for what
// is new; at the end the log follows the end again; an armed Cancel in the
// panel and on the page survives the events, and confirmed after 1.5 s it
// cancels the run.
test('a running run keeps the user\'s place while its events flow', async (t) => {
  if (!needEngine(t)) return;
  const { running, start } = await fakeEngineDaemon();
  const run = await start('lines=45000\ndrip=1\n');
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const problems = [];
  const page = await watchedPage(context, problems);
  const logs = [];
  page.on('response', async (r) => {
    if (!r.url().includes('/v1/runs/' + run + '/logs?')) return;
    const query = new URL(r.url()).searchParams;
    const body = await r.json().catch(() => ({}));
    logs.push({ since: Number(query.get('since_seq')), job: query.get('job'), records: (body.records || []).length });
  });
  await page.goto(running.link('/ci/runs/' + run));
  const text = () => page.$eval('#log', (l) => l.textContent);
  await page.waitForFunction(() => /(^|\n)line 45000\n/.test(document.querySelector('#log')?.textContent ?? ''), null,
    { timeout: 120000 });
  await page.waitForFunction(() => /\ndrip \d+\n$/.test(document.querySelector('#log').textContent), null,
    { timeout: 30000 });
  assert.ok(logs.every((l, i) => i === 0 || l.since >= logs[i - 1].since), 'the log is read forward only');

  // A job filter: its log, read from the job's start.
  await page.click('.tree button.job');
  await page.waitForFunction(() => document.querySelector('.tree button.job').getAttribute('aria-current') === 'true');
  await page.waitForFunction(() => /\ndrip \d+\n$/.test(document.querySelector('#log').textContent) &&
    !document.querySelector('#log').textContent.includes('line 1000\n'), null, { timeout: 120000 });
  // The user scrolls to the middle of the log and reads there.
  await page.$eval('#log', (l) => { l.scrollTop = Math.floor((l.scrollHeight - l.clientHeight) / 2); });
  await page.waitForTimeout(300);
  const place = await page.evaluate(topLine);
  assert.match(place, /^line \d+$/);
  const lastBefore = (await text()).trimEnd().split('\n').at(-1);
  const asked = logs.length;
  await page.waitForTimeout(10000);
  assert.equal(await page.evaluate(topLine), place, 'the place in the log holds');
  assert.equal(await page.getAttribute('.tree button.job', 'aria-current'), 'true', 'the filter holds');
  assert.equal(new URL(page.url()).pathname, '/ci/runs/' + run);
  assert.equal(await page.getAttribute('#runs button[aria-current=true]', 'aria-current'), 'true', 'the selection holds');
  const lastAfter = (await text()).trimEnd().split('\n').at(-1);
  assert.notEqual(lastAfter, lastBefore, 'lines kept coming');
  // Every page asked for while following was for the job, forward, and
  // there were no more pages than lines that came.
  const following = logs.slice(asked);
  assert.ok(following.length > 0);
  assert.ok(following.every((l) => l.job !== null), 'every page is for the job');
  assert.ok(following.every((l, i) => i === 0 || l.since >= following[i - 1].since));
  const came = following.reduce((n, l) => n + l.records, 0);
  assert.ok(following.length <= came + 2, `${following.length} pages for ${came} new lines`);
  // Back at the end, the box follows it.
  await page.$eval('#log', (l) => { l.scrollTop = l.scrollHeight; });
  const atEndBefore = (await text()).trimEnd().split('\n').at(-1);
  await page.waitForFunction((last) => {
    const l = document.querySelector('#log');
    return l.textContent.trimEnd().split('\n').at(-1) !== last && l.scrollHeight - l.scrollTop - l.clientHeight <= 4;
  }, atEndBefore, { timeout: 30000 });

  // The panel: its rows are updated in place, and an armed Cancel survives
  // the events until its 4 s are up.
  const panelContext = await browser.newContext({ viewport: { width: 420, height: 640 } });
  const panel = await watchedPage(panelContext, problems);
  await panel.goto(running.link('/widget/panel'));
  const row = panel.locator('#runs li', { hasText: 'running' }).first();
  await row.waitFor();
  await row.evaluate((li) => { li.dataset.seen = 'yes'; });
  const rowCancel = row.locator('button.row-action');
  assert.equal(await rowCancel.textContent(), 'Cancel');
  await rowCancel.click();
  await panel.waitForTimeout(1500);
  assert.equal(await rowCancel.textContent(), 'Confirm cancel?');
  assert.equal(await row.getAttribute('data-seen'), 'yes', 'the same row');
  await panel.waitForFunction((button) => button.textContent === 'Cancel', await rowCancel.elementHandle(),
    { timeout: 10000 });
  assert.equal(shown(run, running).state, 'running');
  await panelContext.close();

  // Cancel, then Confirm after 1.5 s at a person's pace: the run is cancelled.
  const cancel = page.locator('#detail .actions button');
  assert.equal(await cancel.textContent(), 'Cancel');
  await cancel.click();
  await page.waitForTimeout(1500);
  await confirmCancel(page, cancel, run);
  const after = shown(run, running);
  assert.equal(after.state, 'done');
  assert.equal(after.conclusion, 'cancelled');
  assert.deepEqual(problems, []);
  await context.close();
});
