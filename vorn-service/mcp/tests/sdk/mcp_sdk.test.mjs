// `vorn mcp` driven by the MCP SDK's own client, which checks our
// initialize result, the catalogue and every tool result against its own
// schemas. Without a daemon first; then against a real daemon of the
// stand-in build, each of the server's 28 tools once (the job tools on the
// Docker engine with an image pulled by digest from the loopback registry),
// and a short table of the CI tools on drained runners.
//
// Environment: VORN_BIN (the program run as `mcp` and as the daemon),
// VORN_NODE_MODULES (where the SDK is installed), CI ("true": Docker must
// answer), VORN_TEST_IMAGE and VORN_TEST_REGISTRY_PORT as for the other tests.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { mkdtempSync, writeFileSync, mkdirSync, readdirSync, rmSync, statSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const vorn = process.env.VORN_BIN;
assert.ok(vorn, 'VORN_BIN names the program');
const modules = process.env.VORN_NODE_MODULES;
assert.ok(modules, 'VORN_NODE_MODULES names the node packages');
const need = createRequire(path.join(modules, 'resolve.cjs'));
const sdk = async (name) => import(pathToFileURL(need.resolve(`@modelcontextprotocol/sdk/${name}`)).href);
const { Client } = await sdk('client/index.js');
const { StdioClientTransport } = await sdk('client/stdio.js');

const kDaemonFailed = 'native Vorn daemon request failed';

function temp(name) {
  return mkdtempSync(path.join(tmpdir(), `vorn-mcp-${name}-`));
}

// Every path under `dir`, relative to it.
function listing(dir) {
  const out = [];
  const walk = (d) => {
    for (const e of readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      out.push(path.relative(dir, p));
      if (e.isDirectory()) walk(p);
    }
  };
  walk(dir);
  return out.sort();
}

// A session of `vorn mcp --state-dir STATE` with its standard error kept.
async function session(state) {
  const transport = new StdioClientTransport({ command: vorn, args: ['mcp', '--state-dir', state], stderr: 'pipe' });
  let stderr = '';
  transport.stderr.on('data', (chunk) => { stderr += chunk; });
  const client = new Client({ name: 'vorn-sdk-test', version: '1.0.0' });
  await client.connect(transport);
  return {
    client,
    stderr: () => stderr,
    call: (name, args, timeout = 120000) => client.callTool({ name, arguments: args }, undefined, { timeout }),
    close: () => client.close(),
  };
}

function text(result) {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return result.content[0].text;
}

// The success value; its text is the same value written compactly.
function value(result, name) {
  assert.equal(result.isError, false, `${name}: ${result.content?.[0]?.text}`);
  assert.deepEqual(JSON.parse(text(result)), result.structuredContent);
  return result.structuredContent;
}

function members(object) {
  return Object.keys(object).sort();
}

function sh(cmd, args, options = {}) {
  return execFileSync(cmd, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], ...options }).trim();
}

// Removes the containers by id. One whose removal the engine already has in
// hand (a removal the stopped daemon started) is waited for until it is gone.
function removeContainers(ids) {
  if (ids.length === 0) return;
  try {
    sh('docker', ['rm', '-f', ...ids]);
    return;
  } catch (e) {
    if (!String(e.stderr ?? e.message).includes('already in progress')) throw e;
  }
  const deadline = Date.now() + 60000;
  for (;;) {
    const left = sh('docker', ['ps', '-aq', '--no-trunc']).split('\n')
      .filter((id) => ids.some((want) => id.startsWith(want)));
    if (left.length === 0) return;
    if (Date.now() > deadline) throw new Error(`containers not removed: ${left.join(' ')}`);
    try { sh('docker', ['rm', '-f', ...left]); } catch { /* still being removed */ }
    Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 200);
  }
}

function dockerAnswers() {
  try {
    sh('docker', ['info']);
    return true;
  } catch {
    return false;
  }
}

test('without a daemon: the doctor reports it unavailable, planning works, nothing is started', async () => {
  const state = temp('nodaemon');
  const ws = temp('nodaemon-ws');
  try {
    writeFileSync(path.join(ws, 'setup.toml'), 'version = 1\n[app]\nimage = "busybox@sha256:' + '0'.repeat(64) +
      '"\ncommand = "sleep 1"\n[task.hello]\ncommand = "echo hi"\n');
    const before = listing(state);
    const s = await session(state);
    const { tools } = await s.client.listTools();
    assert.equal(tools.length, 38);
    assert.deepEqual((await s.client.listTools()).tools, tools);
    assert.deepEqual(value(await s.call('vorn_doctor', {}), 'doctor'),
      { client_version: null, daemon: 'unavailable', engine: 'unavailable', registry: 'unavailable', server_version: null });
    const status = await s.call('vorn_status', {});
    assert.equal(status.isError, true);
    assert.equal(text(status), kDaemonFailed);
    const plan = value(await s.call('vorn_setup_plan',
      { workspace: ws, config: path.join(ws, 'setup.toml'), policy: 'refresh' }), 'setup plan');
    assert.deepEqual(members(plan), ['action', 'app_source', 'applied', 'asset_root', 'content_sha256', 'schema_version',
      'source_kind', 'task_names', 'workspace']);
    assert.equal(plan.applied, false);
    assert.equal(plan.source_kind, 'local_file');
    assert.deepEqual(plan.task_names, ['hello']);
    assert.deepEqual(plan.app_source, { image: 'busybox@sha256:' + '0'.repeat(64), kind: 'pinned_image' });
    const compose = value(await s.call('vorn_compose_plan', { document: 'services:\n  web:\n    image: nginx:1\n' }), 'compose');
    assert.deepEqual(members(compose), ['action', 'applied', 'digest', 'document', 'normalized_json', 'version']);
    // A secret in the arguments goes nowhere but the answer.
    const secret = 'sk-' + 'S3CRET'.repeat(4);
    const refused = await s.call('vorn_setup_gc_apply', { workspace: ws, candidate_token: secret, confirm: true });
    assert.equal(text(refused), kDaemonFailed);
    await s.close();
    assert.equal(s.stderr(), '');
    // Only setup planning wrote under the state directory, and owner-only.
    const added = listing(state).filter((p) => !before.includes(p));
    assert.ok(!added.includes('registry.sqlite3'));
    for (const p of added) {
      assert.ok(!p.includes(secret));
      const top = path.join(state, p.split(path.sep)[0]);
      assert.equal(statSync(top).mode & 0o077, 0, `${p} is private`);
    }
    assert.ok(!existsSync(path.join(state, 'registry.sqlite3')));
  } finally {
    rmSync(state, { recursive: true, force: true });
    rmSync(ws, { recursive: true, force: true });
  }
});

test('protocol edges: ping before and after initialisation, a NUL in a path, a JSON array', async () => {
  const state = temp('edges');
  const ws = temp('edges-ws');
  try {
    // A repository named R beside the one given with a NUL in it: were the
    // path cut at the NUL, R would be planned.
    const repo = path.join(ws, 'R');
    mkdirSync(path.join(repo, '.github', 'workflows'), { recursive: true });
    writeFileSync(path.join(repo, '.github', 'workflows', 'ci.yml'),
      'on: push\njobs:\n  build:\n    runs-on: ubuntu-latest\n    steps:\n      - run: echo built\n');
    const git = (...a) => sh('git', ['-c', 'user.name=t', '-c', 'user.email=t@example.test', ...a], { cwd: repo });
    git('init', '-q', '-b', 'main');
    git('add', '-A');
    git('commit', '-q', '-m', 'ci');

    // The SDK's own ping, once the session is up.
    const s = await session(state);
    assert.deepEqual(await s.client.ping(), {});
    assert.equal(value(await s.call('vorn_ci_plan', { workspace: repo }), 'ci plan').workflow, '.github/workflows/ci.yml');
    for (const [name, args, field] of [
      ['vorn_ci_plan', { workspace: `${repo}\u0000garbage` }, 'workspace'],
      ['vorn_ci_run', { workspace: `${repo}\u0000` }, 'workspace'],
      ['vorn_ci_plan', { workspace: repo, workflow: '.github/workflows/ci.yml\u0000.x' }, 'workflow'],
      ['vorn_ci_list', { workspace: `${repo}\u0000` }, 'workspace'],
    ]) {
      const refused = await s.call(name, args);
      assert.equal(refused.isError, true, name);
      assert.equal(text(refused), `invalid arguments: ${field} must not contain a NUL character`, name);
    }
    await s.close();
    assert.equal(s.stderr(), '');

    // Raw lines, as no SDK sends them: a ping before any initialize, then
    // arrays, which are well-formed JSON but no request. (The answers carry
    // a null id, which the SDK's own reader does not take, so they are read
    // here as lines.)
    const child = spawn(vorn, ['mcp', '--state-dir', state], { stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (c) => { out += c; });
    child.stderr.on('data', (c) => { err += c; });
    const batches = [
      [{ jsonrpc: '2.0', id: 2, method: 'ping' }, { jsonrpc: '2.0', id: 3, method: 'ping' }],
      [],
      [1, 2, 3],
    ];
    child.stdin.end([{ jsonrpc: '2.0', id: 1, method: 'ping' }, ...batches].map((m) => JSON.stringify(m) + '\n').join(''));
    const code = await new Promise((r) => child.on('exit', r));
    assert.equal(code, 0);
    assert.equal(err, '');
    const lines = out.split('\n').filter((l) => l !== '').map((l) => JSON.parse(l));
    assert.deepEqual(lines[0], { jsonrpc: '2.0', id: 1, result: {} });
    assert.equal(lines.length, 1 + batches.length);
    for (const line of lines.slice(1))
      assert.deepEqual(line, { jsonrpc: '2.0', id: null, error: { code: -32600, message: 'invalid JSON-RPC request' } });
  } finally {
    rmSync(state, { recursive: true, force: true });
    rmSync(ws, { recursive: true, force: true });
  }
});

// The daemon of `state`, started as the tests start it and stopped at the end.
async function startDaemon(state) {
  mkdirSync(state, { recursive: true, mode: 0o700 });
  writeFileSync(path.join(state, 'config.toml'), '[engine]\nspares = 0\n');
  const child = spawn(vorn, ['daemon', 'serve', '--state-dir', state], { stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  child.stderr.on('data', (c) => { log += c; });
  for (let i = 0; i < 600; i++) {
    try {
      sh(vorn, ['daemon', 'status', '--state-dir', state]);
      return { child, log: () => log };
    } catch {
      await new Promise((r) => setTimeout(r, 50));
    }
  }
  child.kill('SIGKILL');
  throw new Error(`the daemon did not answer: ${log}`);
}

async function stopDaemon(daemon, state) {
  try { sh(vorn, ['daemon', 'stop', '--state-dir', state]); } catch { daemon.child.kill('SIGKILL'); }
  await new Promise((r) => (daemon.child.exitCode !== null ? r() : daemon.child.on('exit', r)));
}

// Follows a job with the job tools until it ends; gives its last status and
// every log line.
async function follow(s, jobId) {
  let job;
  for (let i = 0; i < 2400; i++) {
    job = value(await s.call('vorn_job_status', { job_id: jobId }), 'job status');
    assert.deepEqual(members(job), ['error', 'job_id', 'state']);
    if (!['queued', 'running', 'cancelling'].includes(job.state)) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  const lines = [];
  let after = 0;
  for (;;) {
    const page = value(await s.call('vorn_job_logs', { job_id: jobId, after, limit: 64 }), 'job logs');
    assert.deepEqual(members(page), ['gap', 'next', 'records', 'retained_from']);
    for (const r of page.records) lines.push(r.line);
    if (page.records.length === 0 || page.next === after) break;
    after = page.next;
  }
  return { job, lines };
}

async function succeeds(s, jobId, what) {
  const run = await follow(s, jobId);
  assert.equal(run.job.state, 'succeeded', `${what}: ${run.job.error}\n${run.lines.join('\n')}`);
  return run;
}

test('against a real daemon: each of the 28 tools once, and the CI tools', async (t) => {
  const docker = dockerAnswers();
  if (!docker && process.env.CI !== 'true') {
    t.skip('no Docker engine answers (set CI=true to require one)');
    return;
  }
  assert.ok(docker, 'CI=true and no Docker engine answers');
  const root = temp('daemon');
  const state = path.join(root, 'state');
  const ws = path.join(root, 'ws');
  const stackWs = path.join(root, 'stack');
  const ciWs = path.join(root, 'ci');
  const tag = `vorn-mcp-sdk-${process.pid}`;
  const repo = `127.0.0.1:${process.env.VORN_TEST_REGISTRY_PORT ?? '5055'}/${tag}`;
  const image = process.env.VORN_TEST_IMAGE ?? 'vorn-test-busybox:1';
  const contentDigests = [];
  let pinned = '';
  let registryId = '';
  let daemon;
  let s;
  try {
    sh('docker', ['tag', image, `${repo}:1`]);
    const pushed = sh('docker', ['push', `${repo}:1`]);
    const digest = /digest: (sha256:[0-9a-f]{64})/.exec(pushed)?.[1];
    assert.ok(digest, `push to the test registry failed: ${pushed}`);
    pinned = `${repo}@${digest}`;
    mkdirSync(ws);
    const document = (extra) => `# ${tag}\nversion = 1\n[app]\nimage = "${pinned}"\ncommand = "sleep 600"\n${extra}` +
      '[task.hello]\ncommand = "echo token=hunter2 from the task"\n';
    writeFileSync(path.join(ws, 'setup.toml'), document(''));
    mkdirSync(stackWs);
    writeFileSync(path.join(stackWs, 'vorn.toml'), `[stack.app]\nimage = "${pinned}"\ndefault = true\n` +
      '[task.hello]\nstack = "app"\ncmd = "echo hello from the stack"\n');
    mkdirSync(path.join(ciWs, '.github', 'workflows'), { recursive: true });
    writeFileSync(path.join(ciWs, '.github', 'workflows', 'ci.yml'),
      'on: push\njobs:\n  build:\n    runs-on: ubuntu-latest\n    steps:\n      - run: echo built-it\n');
    const git = (...a) => sh('git', ['-c', 'user.name=t', '-c', 'user.email=t@example.test', ...a], { cwd: ciWs });
    git('init', '-q', '-b', 'main');
    git('add', '-A');
    git('commit', '-q', '-m', 'ci');

    daemon = await startDaemon(state);
    s = await session(state);
    // The daemon's registry id labels everything it makes, by which the
    // test removes what it made and nothing of the tests beside it.
    registryId = value(await s.call('vorn_status', {}), 'status').registry_id;
    const setup = { workspace: ws, config: path.join(ws, 'setup.toml'), policy: 'refresh' };
    const bounds = { deadline_ms: 120000, output_limit: 1048576 };
    const forged = 'sgc1-' + Buffer.from('id\0name\0gen\0').toString('hex');

    // Setup planning gives the content digest, by which the test cleans up.
    const plan = value(await s.call('vorn_setup_plan', setup), 'setup plan');
    contentDigests.push(plan.content_sha256);

    // The job tools, followed with the job status and log tools.
    const prepare = value(await s.call('vorn_setup_prepare', { ...setup, ...bounds }), 'prepare');
    assert.deepEqual(members(prepare), ['action', 'job_id', 'submitted']);
    assert.equal(prepare.action, 'setup_prepare');
    await succeeds(s, prepare.job_id, 'prepare');
    const ensure = value(await s.call('vorn_setup_ensure', { ...setup, ...bounds }), 'ensure');
    assert.equal(ensure.action, 'setup_ensure');
    await succeeds(s, ensure.job_id, 'ensure');
    const task = value(await s.call('vorn_setup_task', { ...setup, task_name: 'hello', ...bounds }), 'setup task');
    const taskRun = await follow(s, task.job_id);
    assert.equal(taskRun.job.state, 'succeeded');
    assert.ok(taskRun.lines.some((l) => l.includes('from the task')), taskRun.lines.join('\n'));
    const appTask = value(await s.call('vorn_setup_app_task', { ...setup, task_name: 'hello', ...bounds }), 'app task');
    await succeeds(s, appTask.job_id, 'appTask');

    const manifest = { workspace: stackWs, manifest: 'vorn.toml', deadline_ms: 300000, output_limit: 1048576 };
    const stackEnsure = value(await s.call('vorn_manifest_ensure', { ...manifest, stack: 'app' }), 'manifest ensure');
    assert.equal(stackEnsure.action, 'manifest_ensure');
    await succeeds(s, stackEnsure.job_id, 'stackEnsure');
    const converge = value(await s.call('vorn_manifest_converge', manifest), 'converge');
    await succeeds(s, converge.job_id, 'converge');
    const stackTask = value(await s.call('vorn_manifest_app_task', { ...manifest, stack: 'app', task_name: 'hello' }),
      'manifest task');
    const stackRun = await follow(s, stackTask.job_id);
    assert.equal(stackRun.job.state, 'succeeded');
    assert.ok(stackRun.lines.some((l) => l.includes('hello from the stack')), stackRun.lines.join('\n'));

    // A second document retires the first container; it is stopped and then
    // collected with the token of the preview. After done, the second
    // container and the image they share are candidates as well.
    writeFileSync(path.join(ws, 'setup.toml'), document('[app.environment]\nGENERATION = "2"\n'));
    contentDigests.push(value(await s.call('vorn_setup_plan', setup), 'setup plan').content_sha256);
    const second = value(await s.call('vorn_setup_ensure', { ...setup, ...bounds }), 'ensure again');
    await succeeds(s, second.job_id, 'second');
    const done = value(await s.call('vorn_setup_done', { workspace: ws, confirm: true }), 'done');
    assert.deepEqual(members(done), ['resources_completed', 'uses_completed']);
    const preview = value(await s.call('vorn_setup_gc_preview', { workspace: ws }), 'gc preview');
    assert.deepEqual(members(preview), ['candidates', 'counts', 'next']);
    assert.equal(preview.candidates.length, 3);
    const firstName = sh('docker', ['ps', '-a', '--filter', `label=com.brannoc.vorn.setup-content-sha256=${contentDigests[0]}`,
      '--format', '{{.Names}}']);
    const token = preview.candidates.find((c) => c.name === firstName).token;
    assert.deepEqual(value(await s.call('vorn_setup_stop_retired', { workspace: ws, candidate_token: token, confirm: true }),
      'stop'), { already_stopped: false, stopped: true });
    assert.deepEqual(value(await s.call('vorn_setup_gc_apply', { workspace: ws, candidate_token: token, confirm: true }),
      'gc apply'), { reconciled_missing: false, removed: true });
    assert.equal(sh('docker', ['ps', '-aq', '--filter', `label=com.brannoc.vorn.setup-content-sha256=${contentDigests[0]}`]), '');

    // Every other tool of the server's own, once: tool, arguments, and the
    // members of the answer (or the daemon failure for a refused candidate).
    const rows = [
      ['vorn_status', {}, ['leases', 'reconciliation_required', 'registry_id', 'resources', 'schema_version', 'sessions']],
      ['vorn_jobs', {}, null],
      ['vorn_doctor', {}, ['client_version', 'daemon', 'engine', 'registry', 'server_version']],
      ['vorn_registry_resources', { limit: 2 }, ['next', 'records']],
      ['vorn_setup_ensure_events', {}, ['next', 'records']],
      ['vorn_manifest_volume_gc_preview', { workspace: stackWs }, ['candidates', 'counts', 'next', 'preview_only']],
      ['vorn_manifest_volume_release_preview', { workspace: stackWs }, ['candidates', 'counts', 'next', 'preview_only']],
      ['vorn_manifest_volume_gc_apply', { workspace: stackWs, candidate_token: forged.replace('sgc1', 'mvg1'), confirm: true }, kDaemonFailed],
      ['vorn_manifest_volume_release_apply', { workspace: stackWs, candidate_token: 'mvr1-zz', confirm: true }, kDaemonFailed],
      ['vorn_setup_reconcile_preview', { workspace: ws }, ['next', 'preview_only', 'records']],
      ['vorn_setup_reconcile_repair_missing', { workspace: ws, candidate_token: forged.replace('sgc1', 'srm1'), confirm: true }, kDaemonFailed],
      ['vorn_setup_adopt', { ...setup, ...bounds, confirm: true }, ['action', 'adopted']],
      ['vorn_job_cancel', { job_id: prepare.job_id }, null],
      ['vorn_compose_plan', { document: 'services:\n  db:\n    image: postgres:16\n' }, ['action', 'applied', 'digest', 'document', 'normalized_json', 'version']],
      ['vorn_setup_gc_apply', { workspace: ws, candidate_token: forged, confirm: true }, kDaemonFailed],
      ['vorn_setup_stop_retired', { workspace: ws, candidate_token: 'sgc1-', confirm: true }, kDaemonFailed],
    ];
    for (const [name, args, expected] of rows) {
      const result = await s.call(name, args);
      if (typeof expected === 'string') {
        assert.equal(result.isError, true, name);
        assert.equal(text(result), expected, name);
      } else if (name === 'vorn_job_cancel' || name === 'vorn_setup_adopt') {
        // A finished job cannot be cancelled and a managed app is not adopted
        // again; either way the answer is the tool's own form.
        if (result.isError) assert.equal(text(result), kDaemonFailed, name);
        else if (expected) assert.deepEqual(members(value(result, name)), expected, name);
      } else {
        const v = value(result, name);
        if (expected) assert.deepEqual(members(v), expected, name);
      }
    }

    // The CI tools, on drained runners so that no run needs an engine.
    const ci = (name, args) => s.call(name, args);
    assert.equal(value(await ci('vorn_ci_runners', { action: 'drain' }), 'drain').runners.drained, true);
    const ciPlan = value(await ci('vorn_ci_plan', { workspace: ciWs }), 'ci plan');
    assert.equal(ciPlan.workflow, '.github/workflows/ci.yml');
    assert.equal(ciPlan.dirty, false);
    const submitted = value(await ci('vorn_ci_run', { workspace: ciWs }), 'ci run');
    const run = submitted.run;
    assert.equal(submitted.queue_position, 0);
    const ids = (list) => list.runs.map((r) => r.id);
    assert.deepEqual(ids(value(await ci('vorn_ci_list', { state: 'queued' }), 'ci list')), [run]);
    // A wait is given a request timeout longer than its deadline.
    const waited = value(await s.call('vorn_ci_wait', { run, deadline_ms: 600 }, 660000), 'ci wait');
    assert.equal(waited.finished, false);
    assert.equal(waited.state, 'queued');
    assert.deepEqual(value(await ci('vorn_ci_cancel', { run }), 'ci cancel'), { cancelled: true, run, state: 'done' });
    assert.equal(value(await ci('vorn_ci_status', { run }), 'ci status').conclusion, 'cancelled');
    const retried = value(await ci('vorn_ci_retry', { run, job: 'build' }), 'ci retry');
    assert.notEqual(retried.run, run);
    value(await ci('vorn_ci_cancel', { run: retried.run }), 'ci cancel retried');
    const unknown = await ci('vorn_ci_status', { run: 'no-such-run' });
    assert.equal(unknown.isError, true);
    assert.equal(value(await ci('vorn_ci_runners', { action: 'resume' }), 'resume').runners.drained, false);

    await s.close();
    // Job logs held "token=hunter2" and the arguments tokens: the server
    // itself wrote nothing but answers.
    assert.equal(s.stderr(), '');
    s = undefined;
  } finally {
    if (s) await s.close();
    if (daemon) await stopDaemon(daemon, state);
    for (const sha of contentDigests) {
      const ids = sh('docker', ['ps', '-aq', '--filter', `label=com.brannoc.vorn.setup-content-sha256=${sha}`]);
      if (ids) removeContainers(ids.split('\n'));
    }
    // Not by ancestor: the pinned image is the shared test image under
    // another name, and every other test's containers descend from it.
    const stackIds = registryId
      ? sh('docker', ['ps', '-aq', '--filter', `label=com.brannoc.vorn.registry=${registryId}`]) : '';
    if (stackIds) removeContainers(stackIds.split('\n'));
    for (const v of sh('docker', ['volume', 'ls', '-q']).split('\n').filter((n) => n.includes(tag))) {
      try { sh('docker', ['volume', 'rm', '-f', v]); } catch { /* in use by nothing of ours */ }
    }
    try { sh('docker', ['image', 'rm', '-f', `${repo}:1`, ...(pinned ? [pinned] : [])]); } catch { /* already gone */ }
    rmSync(root, { recursive: true, force: true });
  }
});
