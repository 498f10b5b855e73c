// The sign-in hand-off as a person meets it: `vorn ui --browser` hands the
// URL opener an owner-only file page; Chromium opening that file lands signed
// in on the asked path, and the link is spent afterwards. And what another
// local user's server on another loopback port gets of the session: the
// cookie, which the browser sends to every port, and nothing it can use.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { startDaemon, launchBrowser, launchWithProfile, watchedPage, STANDIN } from './harness.mjs';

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

// One request with a raw client, which sends any Host and Origin it is told.
function replay(origin, method, target, headers, body) {
  const url = new URL(origin);
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: url.port, method, path: target, headers,
      agent: false }, (res) => {
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, text }));
      // An event stream that was let in would never end.
      if (res.headers['content-type'] === 'text/event-stream') {
        res.destroy();
        resolve({ status: res.statusCode, text: '' });
      }
    });
    req.on('error', reject);
    if (body) req.write(body);
    req.end();
  });
}

test('a server on another loopback port gets the cookie, and its replay opens nothing', async () => {
  const seen = [];
  const other = http.createServer((req, res) => {
    seen.push({ url: req.url, headers: req.headers });
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end('<!doctype html><html><head><link rel="icon" href="data:,"><title>other</title></head></html>');
  });
  await new Promise((resolve) => other.listen(0, '127.0.0.1', resolve));
  const otherOrigin = `http://127.0.0.1:${other.address().port}`;
  try {
    const context = await browser.newContext();
    const problems = [];
    const page = await watchedPage(context, problems);
    await page.goto(daemon.link('/'));
    await page.waitForFunction(() => document.querySelectorAll('#runs li').length > 0);
    // The key left the address bar for the tab's storage.
    assert.equal(new URL(page.url()).hash, '');
    const key = await page.evaluate(() => sessionStorage.getItem('vorn_key'));
    assert.match(key, /^[0-9a-f]{64}$/);
    // A typed address, and a navigation from the dashboard page.
    const typed = await context.newPage();
    await typed.goto(otherOrigin + '/typed');
    await page.evaluate((u) => { location.href = u; }, otherOrigin + '/from-dashboard');
    await page.waitForURL(otherOrigin + '/from-dashboard');
    assert.deepEqual(problems, []);
    await context.close();

    const cookies = seen.filter((s) => s.url === '/typed' || s.url === '/from-dashboard').map((s) => s.headers.cookie);
    assert.equal(cookies.length, 2);
    for (const c of cookies) assert.match(c ?? '', /(^|; )vorn_ui=[0-9a-f]{64}($|;)/, 'the browser sent the cookie');
    // What it got holds nothing of the key.
    assert.ok(!JSON.stringify(seen).includes(key));

    const cookie = cookies[0];
    const port = new URL(daemon.origin).port;
    const run = daemon.seeded.failed;
    const routes = [
      ['GET', '/v1/runs'], ['GET', '/v1/runs?limit=100'], ['GET', '/v1/runners'], ['GET', '/v1/runs/' + run],
      ['GET', '/v1/runs/' + run + '/logs?since_seq=0'], ['GET', '/v1/runs/' + run + '/report?tail=40'],
      ['GET', '/v1/events'],
      ['POST', '/v1/runners', '{"action":"list"}'], ['POST', '/v1/runners', '{"action":"prune_cache","older_than_secs":0}'],
      ['POST', '/v1/runners', '{"action":"drain"}'], ['POST', '/v1/runs/' + run + '/cancel', '{}'],
      ['POST', '/v1/runs/' + run + '/retry', '{}'], ['POST', '/v1/widget/toggle', '{}'], ['POST', '/v1/widget/quit', '{}'],
      ['POST', '/v1/widget/open', '{"path":"/"}'], ['POST', '/v1/widget/open-external', '{"url":"https://github.com/a/b"}'],
    ];
    const forms = [
      { what: 'as received', headers: { cookie } },
      { what: 'forged Host', headers: { cookie, host: 'localhost:' + port } },
      { what: 'forged Host and Origin', headers: { cookie, host: '127.0.0.1:' + port, origin: daemon.origin } },
      { what: 'forged Origin of the other name', headers: { cookie, origin: 'http://localhost:' + port } },
    ];
    for (const [method, target, body] of routes) {
      for (const form of forms) {
        const headers = { ...form.headers };
        if (body) headers['content-type'] = 'application/json';
        const answer = await replay(daemon.origin, method, target, headers, body);
        assert.equal(answer.status, 401, `${method} ${target} ${form.what}: ${answer.text}`);
        assert.equal(answer.text, 'sign in with `vorn ui` (a single-use link)');
      }
    }
    // Nothing changed: the runners still run and the seeded runs are there.
    const runners = JSON.parse(daemon.ci(['runners', '--json']).stdout);
    assert.equal(runners.runners.drained, false);
    assert.equal(daemon.ci(['show', run, '--json']).status, 0);
    // The cookie with the key, as the dashboard's own page sends it, is let in.
    const own = await replay(daemon.origin, 'GET', '/v1/runs', { cookie, 'x-vorn-key': key });
    assert.equal(own.status, 200);
  } finally {
    other.close();
  }
});

// Every address the browser was shown stays in its history, the fragment
// and replaced entries included: the page key must be in none. And a page
// on another loopback port that sets a vorn_ui cookie of its own (on /v1,
// so the browser sends it first there) signs no one out.
test('the page key is in no address the browser keeps, and a planted cookie signs no one out', async () => {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-ui-profile-'));
  const other = http.createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end('<!doctype html><html><head><link rel="icon" href="data:,"><title>other</title></head>' +
      '<body><script>document.cookie = "vorn_ui=x; Path=/v1"; document.title = "set";</script></body></html>');
  });
  await new Promise((resolve) => other.listen(0, '127.0.0.1', resolve));
  const otherOrigin = `http://127.0.0.1:${other.address().port}`;
  let context;
  try {
    context = await launchWithProfile(profile);
    const problems = [];
    const page = await watchedPage(context, problems);
    await page.goto(daemon.link('/'));
    await page.waitForFunction(() => document.querySelectorAll('#runs li').length > 0);
    const key = await page.evaluate(() => sessionStorage.getItem('vorn_key'));
    assert.match(key ?? '', /^[0-9a-f]{64}$/);
    await page.goto(daemon.origin + '/ci/runs/' + daemon.seeded.failed);
    await page.waitForSelector('.first-failure', { timeout: 30000 });
    // A reload keeps the tab's key.
    await page.reload();
    await page.waitForSelector('.first-failure', { timeout: 30000 });

    // Another tab without a link of its own gets no key and says so.
    const second = await context.newPage();
    await second.goto(daemon.origin + '/');
    await second.waitForFunction(() => document.body.textContent.includes('Session expired'), null, { timeout: 30000 });
    assert.equal(await second.evaluate(() => sessionStorage.getItem('vorn_key')), null);
    await second.close();

    // The planted cookie, from a page on another port.
    const planter = await context.newPage();
    await planter.goto(otherOrigin + '/');
    await planter.waitForFunction(() => document.title === 'set');
    await planter.close();
    const jar = (await context.cookies(daemon.origin + '/v1/runs')).filter((c) => c.name === 'vorn_ui');
    assert.equal(jar.length, 2, JSON.stringify(jar.map((c) => c.path)));
    const asked = page.waitForRequest((r) => new URL(r.url()).pathname === '/v1/runs');
    await page.goto(daemon.origin + '/');
    const sent = await (await asked).allHeaders();
    assert.match(sent.cookie ?? '', /^vorn_ui=x; vorn_ui=[0-9a-f]{64}$/, 'the planted cookie goes first');
    await page.waitForFunction(() => document.querySelectorAll('#runs li').length > 0);
    assert.ok(!(await page.textContent('body')).includes('Session expired'));
    assert.deepEqual(problems, []);
    await context.close();
    context = undefined;

    // What the profile kept of the visits: the history database (and its
    // journal) and the session files, read once the browser has closed.
    const history = path.join(profile, 'Default', 'History');
    assert.ok(fs.existsSync(history), 'the profile has a history');
    const q = spawnSync('sqlite3', ['-readonly', history, 'SELECT url FROM urls;'], { encoding: 'utf8' });
    assert.equal(q.status, 0, q.stderr);
    const urls = q.stdout.split('\n').filter(Boolean);
    assert.ok(urls.some((u) => u.startsWith(daemon.origin + '/ci/runs/')), urls.join('\n'));
    for (const u of urls) {
      assert.ok(!u.includes(key), 'an address in the history holds the key: ' + u);
      assert.ok(!u.includes('vorn_key'), u);
    }
    const kept = [];
    const walk = (dir) => {
      for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
        const p = path.join(dir, e.name);
        if (e.isDirectory()) walk(p);
        else if (e.isFile()) kept.push(p);
      }
    };
    walk(path.join(profile, 'Default'));
    for (const file of kept.filter((f) => /[/\\](History[^/\\]*|Sessions[/\\].*|Current Session|Last Session|Visited Links)$/.test(f))) {
      assert.ok(!fs.readFileSync(file).includes(key), 'the key is in ' + file);
    }
  } finally {
    await context?.close();
    other.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
});
