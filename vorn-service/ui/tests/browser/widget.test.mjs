// The widget's bubble and panel in Chromium: a table of bubble states over
// fixed run lists, the panel's rows over seeded runs, and every click's
// command as the widget's stand-in received it; quit is refused while no
// widget is connected.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { seededSession, watchedPage, screenshotPath, FAKE_WIDGET } from './harness.mjs';

const session = seededSession();

async function open(next, viewport = { width: 420, height: 640 }) {
  const context = await session.browser.newContext({ viewport });
  const problems = [];
  const page = await watchedPage(context, problems);
  await page.goto(session.daemon.link(next));
  return { context, page, problems };
}

const run = (id, state, conclusion = null) => ({ id, state, conclusion, workflow: '.github/workflows/ci.yml',
  workspace: '/w/repo', branch: 'main', sha: 'a'.repeat(40), dirty: null, actor: 'dev', jobs: { total: 1, completed: 0 } });

test('the bubble sums up the runs', async () => {
  const { context, page, problems } = await open('/widget/bubble', { width: 80, height: 80 });
  assert.equal(await page.title(), 'vorn widget');
  assert.equal(await page.getAttribute('body', 'class'), 'bubble');
  const cases = [
    { name: 'no runs', runs: [], count: '0', label: 'idle', cls: 'ok', aria: 'vorn ci: 0 running, 0 queued, 0 recent failures' },
    { name: 'two running, one queued, a recent failure',
      runs: [run('1', 'running'), run('2', 'running'), run('3', 'queued'), run('4', 'done', 'failure')],
      count: '3', label: '1 failed', cls: 'failed', aria: 'vorn ci: 2 running, 1 queued, 1 recent failures' },
    { name: 'a failure sixth among the finished is not recent',
      runs: [1, 2, 3, 4, 5].map((n) => run(String(n), 'done', 'success')).concat([run('6', 'done', 'failure')]),
      count: '0', label: 'idle', cls: 'ok', aria: 'vorn ci: 0 running, 0 queued, 0 recent failures' },
    { name: 'a cancelled run is no failure', runs: [run('1', 'done', 'cancelled')], count: '0', label: 'idle', cls: 'ok',
      aria: 'vorn ci: 0 running, 0 queued, 0 recent failures' },
    { name: 'timed out counts as failed', runs: [run('1', 'done', 'timed_out'), run('2', 'done', 'error')],
      count: '2', label: '2 failed', cls: 'failed', aria: 'vorn ci: 0 running, 0 queued, 2 recent failures' },
    { name: 'running', runs: [run('1', 'running')], count: '1', label: 'running', cls: 'running',
      aria: 'vorn ci: 1 running, 0 queued, 0 recent failures' },
    { name: 'queued', runs: [run('1', 'queued'), run('2', 'queued')], count: '2', label: 'queued', cls: 'queued',
      aria: 'vorn ci: 0 running, 2 queued, 0 recent failures' },
  ];
  const colours = { ok: 'rgb(26, 127, 55)', failed: 'rgb(198, 40, 40)', running: 'rgb(11, 92, 173)', queued: 'rgb(154, 103, 0)' };
  for (const c of cases) {
    await page.route('**/v1/runs?limit=50', (route) => route.fulfill({
      status: 200, contentType: 'application/json',
      body: JSON.stringify({ runners: { running: 0, queued: 0, limit: 4, drained: false }, runs: c.runs }),
    }));
    await page.reload();
    await page.waitForFunction((cls) => document.querySelector('#ring').className === cls, c.cls);
    assert.equal(await page.textContent('#count'), c.count, c.name);
    assert.equal(await page.textContent('#label'), c.label, c.name);
    assert.equal(await page.getAttribute('#ring', 'aria-label'), c.aria, c.name);
    assert.equal(await page.$eval('#ring', (r) => getComputedStyle(r).borderTopColor), colours[c.cls], c.name);
    await page.unroute('**/v1/runs?limit=50');
  }
  await page.reload();
  await page.waitForFunction(() => document.querySelector('#ring').className !== '');
  await page.screenshot({ path: screenshotPath('widget-bubble') });
  assert.deepEqual(problems, []);
  await context.close();
});

test('the panel lists the runs and every click queues its command', async () => {
  const { context, page, problems } = await open('/widget/panel');
  assert.equal(await page.title(), 'vorn panel');
  assert.equal(await page.getAttribute('#runs', 'aria-label'), 'Runs across workspaces');
  await page.waitForFunction(() => document.querySelectorAll('#runs li').length === 8);
  const failed = session.daemon.seeded.failed;
  const markup = session.daemon.seeded.markup;
  const row = page.locator('#runs li', { has: page.locator('.row-head.failure') });
  assert.equal(await row.locator('.row-head').textContent(), '✗ failure · ' + markup + '.yml');
  assert.equal(await row.locator('.sub').textContent(), 'project · main' + markup + ' · aaaaaaaa · dev' + markup + ' · 2/2 jobs');
  assert.equal(await row.locator('.row-action').textContent(), 'Retry');
  assert.equal(await page.$$eval('img', (i) => i.length), 0);
  const buttons = await page.$$eval('.controls button', (bs) => bs.map((b) => b.textContent));
  assert.deepEqual(buttons, ['Open full view', 'Drain', 'Resume', 'Set', 'Prune old runs', 'Clear cache', 'Quit widget']);
  assert.match(await page.textContent('#runners'), /^0 running · 0 queued · limit \d+$/);
  assert.equal(await page.getAttribute('#limit', 'placeholder'), null);
  assert.equal(await page.textContent('#cache'), '');

  // Quit with no widget connected: refused, and said in the tooltip.
  const quit = page.locator('#quit-slot button');
  await quit.click();
  await quit.click();
  await page.waitForFunction(() => document.querySelector('#quit-slot button').title !== '');
  assert.equal(await quit.getAttribute('title'), 'no widget is running');

  // The widget's stand-in, connected and recording.
  const record = path.join(session.daemon.state, 'widget-record');
  const widget = spawn(FAKE_WIDGET, ['--state-dir', session.daemon.state], {
    stdio: 'ignore', env: { ...process.env, VORN_FAKE_WIDGET_RECORD: record },
  });
  const received = async (n) => {
    for (let i = 0; i < 200; i++) {
      const lines = fs.existsSync(record) ? fs.readFileSync(record, 'utf8').split('\n').filter((l) => l && !l.startsWith('argv: ')) : [];
      if (lines.length >= n) return lines.map((l) => JSON.parse(l));
      await new Promise((r) => setTimeout(r, 100));
    }
    throw new Error('the widget received fewer than ' + n + ' commands');
  };
  for (let i = 0; i < 100; i++) {
    const r = session.daemon.ci(['runners', '--json']);
    if (r.stdout.includes('"widget":"connected"')) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  await page.click('#open-full');
  assert.deepEqual(await received(1), [{ command: 'open', path: '/' }]);
  await row.locator('.row-open').click();
  assert.deepEqual((await received(2))[1], { command: 'open', path: '/ci/runs/' + failed });
  await page.screenshot({ path: screenshotPath('widget-panel'), fullPage: true });
  await quit.click();
  await quit.click();
  assert.deepEqual((await received(3))[2], { command: 'quit' });
  await new Promise((resolve) => { if (widget.exitCode !== null) resolve(); else widget.on('exit', resolve); });

  // The bubble's click toggles the panel.
  const bubble = await open('/widget/bubble', { width: 80, height: 80 });
  const again = spawn(FAKE_WIDGET, ['--state-dir', session.daemon.state], {
    stdio: 'ignore', env: { ...process.env, VORN_FAKE_WIDGET_RECORD: record },
  });
  for (let i = 0; i < 100; i++) {
    if (session.daemon.ci(['runners', '--json']).stdout.includes('"widget":"connected"')) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  const posted = bubble.page.waitForResponse((r) => r.url().endsWith('/v1/widget/toggle'));
  await bubble.page.click('#ring');
  assert.equal((await posted).status(), 200);
  assert.deepEqual((await received(4))[3], { command: 'toggle' });
  again.kill();
  assert.deepEqual(bubble.problems, []);
  await bubble.context.close();
  // The one refusal above is the only console error.
  assert.deepEqual(problems.filter((p) => !/400/.test(p)), []);
  await context.close();
});

test('names that hold bidi overrides, zero-width characters or controls show those code points', async () => {
  const { context, page, problems } = await open('/widget/panel');
  const hidden = { ...run('1', 'done', 'failure'), workflow: '.github/workflows/\u202eshow\u202c\u200b\u2066x\u2069\ufeff.yml',
    branch: 'ma\u200din', actor: 'd\u200fev\u001b[2J' };
  await page.route('**/v1/runs?limit=30', (route) => route.fulfill({
    status: 200, contentType: 'application/json',
    body: JSON.stringify({ runners: { running: 0, queued: 0, limit: 4, drained: false }, runs: [hidden] }),
  }));
  await page.reload();
  await page.waitForFunction(() => document.querySelectorAll('#runs li').length === 1);
  const row = page.locator('#runs li');
  assert.equal(await row.locator('.row-head').textContent(),
    '✗ failure · \\u{202e}show\\u{202c}\\u{200b}\\u{2066}x\\u{2069}\\u{feff}.yml');
  assert.equal(await row.locator('.sub').textContent(),
    'repo · ma\\u{200d}in · aaaaaaaa · d\\u{200f}ev\\x1b[2J · 0/1 jobs');
  await page.unroute('**/v1/runs?limit=30');
  assert.deepEqual(problems, []);
  await context.close();
});

// Retry and a confirmed Cancel render the panel again once the daemon has
// answered, not on the next debounced render: with the page's clock stopped
// and no event arriving, each is followed by its own list request.
test('a row action renders the panel again at once', async () => {
  const context = await session.browser.newContext({ viewport: { width: 420, height: 640 } });
  const problems = [];
  const page = await watchedPage(context, problems);
  const start = new Date('2026-01-01T00:00:00Z');
  await page.clock.install({ time: start });
  await page.clock.pauseAt(new Date(start.getTime() + 1000));
  let lists = 0;
  const acted = [];
  await page.route('**/v1/runs?limit=30', (route) => {
    lists += 1;
    route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({
      runners: { running: 1, queued: 0, limit: 4, drained: false },
      runs: [run('r-running', 'running'), run('r-failed', 'done', 'failure')] }) });
  });
  await page.route(/\/v1\/runs\/[^/]+\/(retry|cancel)$/, (route) => {
    acted.push(new URL(route.request().url()).pathname);
    route.fulfill({ status: 200, contentType: 'application/json', body: '{"run":"r-new"}' });
  });
  await page.route('**/v1/events', (route) => route.fulfill({ status: 200, contentType: 'text/event-stream', body: '' }));
  await page.goto(session.daemon.link('/widget/panel'));
  await page.waitForFunction(() => document.querySelectorAll('#runs li').length === 2);
  const until = async (what, f) => {
    for (let i = 0; i < 200 && !f(); i++) await new Promise((r) => setTimeout(r, 25));
    assert.ok(f(), what);
  };
  const before = lists;
  await page.click('#runs li:nth-child(2) .row-action');
  await until('a render after Retry', () => lists === before + 1);
  const cancel = page.locator('#runs li:nth-child(1) .row-action');
  assert.equal(await cancel.textContent(), 'Cancel');
  await cancel.click();
  await cancel.click();
  await until('a render after Cancel', () => lists === before + 2);
  assert.deepEqual(acted, ['/v1/runs/r-failed/retry', '/v1/runs/r-running/cancel']);
  assert.deepEqual(problems, []);
  await context.close();
});
