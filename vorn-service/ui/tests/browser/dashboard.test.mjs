// The dashboard in Chromium against a stand-in daemon whose run store holds
// seeded runs: sign-in, structure and texts, the run list, one run with its
// first failure, tree and filtered logs, run text as text only, the deep
// link, a log longer than the box, the layouts and colour schemes, the two-step
// confirmation, the runner controls and an expired session.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { seededSession, watchedPage, screenshotPath } from './harness.mjs';

const session = seededSession();

// A signed-in page at `next`; `problems` collects what must not happen.
async function open(next = '/', options = {}) {
  const context = await session.browser.newContext({ viewport: { width: 1280, height: 900 }, ...options });
  const problems = [];
  const page = await watchedPage(context, problems);
  await page.goto(session.daemon.link(next));
  return { context, page, problems };
}

test('the link signs in and the page has its structure', async () => {
  const { context, page, problems } = await open();
  assert.equal(new URL(page.url()).pathname, '/');
  assert.equal(await page.title(), 'vorn ci');
  const cookies = await context.cookies();
  const session = cookies.find((c) => c.name === 'vorn_ui');
  assert.ok(session, 'session cookie set');
  assert.equal(session.httpOnly, true);
  assert.equal(session.sameSite, 'Strict');
  assert.equal(await page.textContent('h1'), 'vorn ci');
  const buttons = await page.$$eval('header button', (bs) => bs.map((b) => b.textContent));
  assert.deepEqual(buttons, ['Drain', 'Resume', 'Set', 'Prune runs older than 7 days', 'Measure cache', 'Clear cache']);
  assert.equal(await page.textContent('#cache'), 'cache: –');
  assert.equal(await page.getAttribute('#limit', 'min'), '1');
  assert.equal(await page.getAttribute('#limit', 'max'), '256');
  assert.equal(await page.getAttribute('nav', 'aria-label'), 'Runs');
  assert.equal((await page.textContent('#detail')).trim(), 'Select a run.');
  await page.waitForFunction(() => document.querySelectorAll('#runs li').length === 8);
  assert.match(await page.textContent('#runners'), /^0 running · 0 queued · limit \d+$/);
  // Newest first: the refused run, then the others.
  const first = await page.textContent('#runs li:first-child .run-head');
  assert.equal(first, '⚠ refused ci.yml');
  const sub = await page.textContent('#runs li:first-child .sub');
  assert.equal(sub, 'aaaaaaaaaaaa · push/minimal · dev');
  const words = await page.$$eval('#runs .status', (s) => s.map((x) => [x.textContent, x.className]));
  assert.deepEqual(words.map((w) => w[0]).sort(), ['⊘ cancelled', '⏱ timed out', '⚠ incomplete', '⚠ refused', '✓ success',
    '✓ success', '✗ error', '✗ failure'].sort());
  assert.ok(words.some(([t, c]) => t === '⏱ timed out' && c === 'status timed_out'));
  const timedColour = await page.$eval('#runs .status.timed_out', (e) => getComputedStyle(e).color);
  assert.equal(timedColour, 'rgb(198, 40, 40)');  // --fail
  assert.deepEqual(problems, []);
  await context.close();
});

test('a failed run shows its first failure, tree and log, and run text stays text', async () => {
  const { context, page, problems } = await open();
  const id = session.daemon.seeded.failed;
  const markup = session.daemon.seeded.markup;
  await page.click(`#runs button:has-text("failure")`);
  await page.waitForSelector('.first-failure');
  assert.equal(new URL(page.url()).pathname, '/ci/runs/' + id);
  assert.equal(await page.textContent('#detail h2'), 'Run ' + id);
  assert.equal(await page.textContent('.run-line'),
    '✗ failure exit 1 · .github/workflows/' + markup + '.yml · ' + 'a'.repeat(40));
  assert.equal(await page.textContent('.reason'), 'step failed ' + markup);
  assert.equal(await page.textContent('.first-failure strong'),
    'First failure: build' + markup + ' — Test ' + markup + ' (exit 1)');
  assert.match(await page.textContent('.first-failure pre'), /FAIL: expected 2, got 3/);
  assert.equal(await page.textContent('#detail .actions button'), 'Retry');
  const tree = await page.$$eval('.tree button', (bs) => bs.map((b) => b.textContent));
  assert.deepEqual(tree, [
    '✗ failure build' + markup + ' exit 1 ' + markup,
    '✓ success main Checkout 120 ms',
    '✗ failure main Test ' + markup + ' 2500 ms',
    '↷ skipped post Upload',
    '✓ success lint',
  ]);
  await page.waitForFunction(() => document.querySelector('#log').textContent.includes('lint clean'));
  assert.equal((await page.textContent('#log')).split('\n').length, 8);
  // No element was made from run text, and no script ran.
  assert.equal(await page.$$eval('img', (i) => i.length), 0);
  assert.notEqual(await page.title(), 'pwned');
  // The job and the step filters.
  await page.click('.tree button.job >> nth=1');
  await page.waitForFunction(() => document.querySelector('#log').textContent === 'lint clean\n');
  await page.click('.tree button.step >> nth=1');
  await page.waitForFunction(() => document.querySelector('#log').textContent.startsWith('running tests'));
  assert.equal((await page.textContent('#log')).trim().split('\n').length, 4);
  assert.deepEqual(problems, []);
  for (const [scheme, width] of [['light', 1280], ['dark', 1280], ['light', 760], ['dark', 760]]) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.setViewportSize({ width, height: 900 });
    await page.screenshot({ path: screenshotPath(`dashboard-failed-${scheme}-${width}`), fullPage: true });
  }
  await context.close();
});

// A finished run is shown with its report: when the report cannot be had,
// showing the run failed, and the detail says why.
test('a report that fails to load is said in the detail', async () => {
  const { context, page, problems } = await open();
  await page.route('**/report?tail=40', (route) => route.fulfill({
    status: 500, contentType: 'application/json', body: JSON.stringify({ code: 'internal', message: 'report unreadable' }),
  }));
  await page.click(`#runs button:has-text("failure")`);
  await page.waitForFunction(() => document.querySelector('#detail').textContent.includes('report unreadable'));
  assert.equal((await page.textContent('#detail')).trim(), 'report unreadable');
  assert.equal(await page.$$eval('#detail .first-failure, #detail #log', (n) => n.length), 0);
  // The 500 itself is the one console error expected.
  assert.deepEqual(problems.filter((p) => !/500/.test(p)), []);
  await context.close();
});

test('the deep link selects a run and anything else selects none', async () => {
  const id = session.daemon.seeded.empty;
  const { context, page, problems } = await open('/ci/runs/' + id);
  await page.waitForSelector('#detail h2');
  assert.equal(await page.textContent('#detail h2'), 'Run ' + id);
  assert.equal(await page.textContent('#detail .tree, #detail p.hint'), 'No jobs yet.');
  assert.equal(await page.$eval('#runs button[aria-current=true]', (b) => b.textContent.startsWith('✗ error')), true);
  for (const other of ['/ci/runs/' + id.toUpperCase(), '/ci/runs/' + id + '/x']) {
    await page.goto(session.daemon.origin + other);
    await page.waitForFunction(() => document.querySelectorAll('#runs li').length > 0);
    assert.equal((await page.textContent('#detail')).trim(), 'Select a run.', other);
  }
  assert.deepEqual(problems, []);
  await context.close();
});

// A log longer than the box holds: the whole log starts at its newest 40,000
// lines and reaches its last one, each page asked once from where the one
// before it ended; a job's log is read from its start and keeps its newest
// lines; a finished log is read once and then left alone.
test('a long log reaches its last line and the box keeps the newest lines', async () => {
  const { context, page, problems } = await open();
  const asked = [];
  page.on('request', (r) => {
    if (r.url().includes('/logs?')) asked.push(new URL(r.url()).searchParams);
  });
  await page.goto(session.daemon.origin + '/ci/runs/' + session.daemon.seeded.big);
  const lines = () => page.$eval('#log', (l) => l.textContent.split('\n').slice(0, -1));
  const atEnd = () => page.$eval('#log', (l) => l.scrollHeight - l.scrollTop - l.clientHeight <= 4);
  await page.waitForFunction(() => (document.querySelector('#log')?.textContent ?? '').endsWith('line 44999\n'), null,
    { timeout: 120000 });
  let shown = await lines();
  assert.equal(shown.length, 40000);
  assert.equal(shown[0], 'line 5000');
  assert.ok(await atEnd(), 'the box shows its end');
  const since = asked.map((q) => Number(q.get('since_seq')));
  assert.equal(since[0], 5000);
  for (let i = 1; i < since.length; i++) assert.ok(since[i] > since[i - 1], 'each page once: ' + since.join(','));
  const read = asked.length;
  await page.waitForTimeout(1500);
  assert.equal(asked.length, read, 'a finished log is read once');

  asked.length = 0;
  await page.click('.tree button.job');
  await page.waitForFunction(() => document.querySelector('.tree button.job')?.getAttribute('aria-current') === 'true');
  await page.waitForFunction(() => (document.querySelector('#log')?.textContent ?? '').endsWith('line 44999\n') &&
    !document.querySelector('#log').textContent.startsWith('line 5000\n'), null, { timeout: 120000 });
  shown = await lines();
  assert.ok(shown.length <= 40000 && shown.length > 39000, String(shown.length));
  assert.equal(shown.at(-1), 'line 44999');
  assert.equal(shown[0], 'line ' + (45000 - shown.length));
  assert.equal(asked[0].get('since_seq'), '0');
  assert.ok(asked.every((q) => q.get('job') === 'many'));
  assert.deepEqual(problems, []);
  await context.close();
});

test('the columns stack at 760 px and the dark scheme has its colours', async () => {
  const { context, page, problems } = await open('/', { viewport: { width: 1280, height: 800 } });
  const boxes = async () => ({ nav: await page.locator('nav').boundingBox(), detail: await page.locator('#detail').boundingBox() });
  let b = await boxes();
  assert.ok(b.detail.x > b.nav.x + b.nav.width - 1, 'side by side');
  assert.ok(b.nav.width >= 260 && b.nav.width <= 360, 'run column width ' + b.nav.width);
  await page.setViewportSize({ width: 760, height: 800 });
  b = await boxes();
  assert.ok(b.detail.y >= b.nav.y + b.nav.height - 1, 'stacked');
  await page.setViewportSize({ width: 761, height: 800 });
  b = await boxes();
  assert.ok(b.detail.x > b.nav.x, 'side by side again above 760');
  const bg = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  assert.equal(await bg(), 'rgb(251, 251, 250)');
  await page.emulateMedia({ colorScheme: 'dark' });
  assert.equal(await bg(), 'rgb(19, 19, 21)');
  assert.deepEqual(problems, []);
  await context.close();
});

test('a destructive button needs a second click within four seconds', async () => {
  const context = await session.browser.newContext({ viewport: { width: 1280, height: 900 } });
  const problems = [];
  const page = await watchedPage(context, problems);
  const start = new Date('2026-01-01T00:00:00Z');
  await page.clock.install({ time: start });
  await page.goto(session.daemon.link());
  await page.waitForFunction(() => document.querySelectorAll('#runs li').length > 0);
  // From here on the page's timers run only as the test moves the clock.
  await page.clock.pauseAt(new Date(start.getTime() + 3600 * 1000));
  const prune = page.locator('#prune-slot button');
  assert.equal(await prune.textContent(), 'Prune runs older than 7 days');
  await prune.click();
  assert.equal(await prune.textContent(), 'Confirm prune runs older than 7 days?');
  assert.match(await prune.getAttribute('class'), /confirming/);
  await page.clock.runFor(3999);
  assert.equal(await prune.textContent(), 'Confirm prune runs older than 7 days?');
  await page.clock.runFor(1);
  assert.equal(await prune.textContent(), 'Prune runs older than 7 days');
  assert.doesNotMatch(await prune.getAttribute('class'), /confirming/);
  // Armed, then confirmed: the prune runs (it removes the seeded runs, which
  // are years old, so this test comes after those that show them).
  await prune.click();
  const answered = page.waitForResponse((r) => r.url().endsWith('/v1/runners') && r.request().method() === 'POST');
  await prune.click();
  const response = await answered;
  assert.equal(response.status(), 200);
  assert.deepEqual(JSON.parse(response.request().postData()), { action: 'prune_cache', older_than_secs: 604800 });
  assert.equal(await prune.textContent(), 'Prune runs older than 7 days');
  // The clear-cache button only arms here: confirming it would clear the
  // machine's shared cache volume.
  const clear = page.locator('#clear-cache-slot button');
  await clear.click();
  assert.equal(await clear.textContent(), 'Confirm clear cache?');
  assert.deepEqual(problems, []);
  await context.close();
});

test('the runner controls round trip', async () => {
  const { context, page, problems } = await open();
  await page.waitForFunction(() => /limit \d+$/.test(document.querySelector('#runners').textContent));
  await page.click('#drain');
  await page.waitForFunction(() => document.querySelector('#runners').textContent.endsWith(' · drained'));
  await page.click('#resume');
  await page.waitForFunction(() => !document.querySelector('#runners').textContent.includes('drained'));
  // Empty and zero send nothing.
  const posts = [];
  page.on('request', (r) => { if (r.method() === 'POST') posts.push(r.postData()); });
  await page.fill('#limit', '');
  await page.click('#set-limit');
  await page.fill('#limit', '0');
  await page.click('#set-limit');
  await page.waitForTimeout(300);
  assert.deepEqual(posts, []);
  // The number the field holds is sent, in whatever form it was typed.
  await page.fill('#limit', '1e1');
  await page.click('#set-limit');
  await page.waitForFunction(() => document.querySelector('#runners').textContent.endsWith('limit 10'));
  await page.fill('#limit', '3');
  await page.click('#set-limit');
  await page.waitForFunction(() => document.querySelector('#runners').textContent.endsWith('limit 3'));
  assert.equal(await page.getAttribute('#limit', 'placeholder'), '3');
  assert.deepEqual(posts.map((p) => JSON.parse(p)),
    [{ action: 'set_limit', limit: 10 }, { action: 'set_limit', limit: 3 }]);
  await page.click('#measure-cache');
  await page.waitForFunction(() => document.querySelector('#cache').textContent !== 'cache: –', null, { timeout: 60000 });
  assert.match(await page.textContent('#cache'), /^cache: (none|\d+(\.\d)? (B|KiB|MiB|GiB|TiB))$/);
  assert.deepEqual(problems, []);
  await context.close();
});

test('the display texts', async () => {
  const { context, page } = await open();
  const texts = await page.evaluate(() => [humanBytes(1023), humanBytes(1536), humanBytes(1024 * 1024 * 5),
    cacheText({ bytes: null }), cacheText({ bytes: 1536 }),
    runnersText({ running: 1, queued: 2, limit: 4, drained: true }), iconOf('nonsense'), iconOf('remote_only')]);
  assert.deepEqual(texts, ['1023 B', '1.5 KiB', '5.0 MiB', 'cache: none', 'cache: 1.5 KiB',
    '1 running · 2 queued · limit 4 · drained', '•', '☁']);
  // el never sets a style or an on… attribute from data.
  const made = await page.evaluate(() => {
    const n = el('div', { style: 'color:red', onclick: 'alert(1)', class: 'x', title: '<b>' }, '<i>t</i>');
    return [n.getAttribute('style'), n.getAttribute('onclick'), n.className, n.title, n.innerHTML];
  });
  assert.deepEqual(made, [null, null, 'x', '<b>', '&lt;i&gt;t&lt;/i&gt;']);
  // Each word takes the colour its table gives it; a word the table does not
  // colour (completed, done) keeps the text colour beside its icon.
  const colours = await page.evaluate(() => ['success', 'completed', 'done', 'failure', 'error', 'timed_out', 'cancelled',
    'skipped', 'remote_only', 'incomplete', 'refused', 'unsupported', 'queued', 'running', 'in_progress'].map((word) => {
    const b = badge(word);
    document.body.append(b);
    const colour = getComputedStyle(b).color;
    b.remove();
    return [b.textContent, colour];
  }));
  const ok = 'rgb(26, 127, 55)', fail = 'rgb(198, 40, 40)', warn = 'rgb(154, 103, 0)', run = 'rgb(11, 92, 173)';
  const fg = 'rgb(29, 29, 31)';
  assert.deepEqual(colours, [['✓ success', ok], ['✓ completed', fg], ['✓ done', fg], ['✗ failure', fail], ['✗ error', fail],
    ['⏱ timed out', fail], ['⊘ cancelled', warn], ['↷ skipped', warn], ['☁ remote only', warn], ['⚠ incomplete', warn],
    ['⚠ refused', warn], ['⚠ unsupported', warn], ['○ queued', warn], ['● running', run], ['● in progress', run]]);
  await context.close();
});

test('an expired session says how to sign in again', async () => {
  const { context, page, problems } = await open();
  await page.waitForFunction(() => /limit \d+$/.test(document.querySelector('#runners').textContent));
  await context.clearCookies();
  await page.click('#drain');
  await page.waitForFunction(() => document.querySelector('#detail').textContent.includes('Session expired'));
  assert.equal((await page.textContent('#detail')).trim(), 'Session expired: run `vorn ui` for a new link.');
  // The 401 itself is the one console error expected.
  assert.deepEqual(problems.filter((p) => !/401/.test(p)), []);
  await context.close();
});

// Several events at once give one refresh after 400 ms (300 ms for the
// panel); an ended stream is opened again after 2000 ms; an event that
// cannot be read counts as a resync.
for (const [name, next, listPath, debounce] of [['dashboard', '/', '/v1/runs?limit=100', 400],
  ['panel', '/widget/panel', '/v1/runs?limit=30', 300]]) {
  test(`the ${name} debounces its live refresh and reconnects`, async () => {
    const context = await session.browser.newContext();
    const problems = [];
    const page = await watchedPage(context, problems);
    const start = new Date('2026-01-01T00:00:00Z');
    await page.clock.install({ time: start });
    await page.clock.pauseAt(new Date(start.getTime() + 1000));
    let streams = 0;
    let lists = 0;
    page.on('request', (r) => { if (r.url().endsWith(listPath)) lists += 1; });
    await page.route('**/v1/events', (route) => {
      streams += 1;
      route.fulfill({ status: 200, contentType: 'text/event-stream',
        body: 'data: {"type":"run","run":"other"}\n\ndata: not json\n\ndata: {"type":"resync","skipped":2}\n\n' });
    });
    await page.goto(session.daemon.link(next));
    const settle = () => new Promise((r) => setTimeout(r, 1500));
    await settle();
    assert.equal(streams, 1);
    const before = lists;
    await page.clock.runFor(debounce - 1);
    await settle();
    // The dashboard refreshes its list at once for an event about another
    // run when one is selected; with none selected every event waits.
    assert.equal(lists, before, 'nothing before the debounce');
    await page.clock.runFor(1);
    await settle();
    assert.equal(lists, before + 1, 'one refresh for three events');
    await page.clock.runFor(2000 - debounce - 1);
    await settle();
    assert.equal(streams, 1, 'not reopened before 2000 ms');
    await page.clock.runFor(1);
    await settle();
    assert.equal(streams, 2, 'reopened after 2000 ms');
    assert.deepEqual(problems, []);
    await context.close();
  });
}
