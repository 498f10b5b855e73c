// The dashboard: the run list and the runners, one run with its tree, first
// failure and log, the runner controls, and live refreshes.
'use strict';

const RUN_PATH = /^\/ci\/runs\/([0-9a-f-]{36})$/;
const REFRESH_MS = 400;
const LOG_PAGE = 1000;
const LOG_PAGES = 40;

let selected = null;
let refreshTimer = null;
let logGeneration = 0;

{
  const match = RUN_PATH.exec(location.pathname);
  if (match) selected = match[1];
}

function hint(text) {
  $('detail').replaceChildren(el('p', { class: 'hint' }, text));
}

// `request`, and on a 401 the detail says how to sign in again.
async function call(path, body) {
  try {
    return await request(path, body);
  } catch (e) {
    if (e instanceof Unauthorized) hint('Session expired: run `vorn ui` for a new link.');
    throw e;
  }
}

async function refreshList() {
  const data = await call('/v1/runs?limit=100');
  const runners = data.runners || {};
  $('runners').textContent = runnersText(runners);
  $('limit').placeholder = runners.limit === undefined ? '' : String(runners.limit);
  const rows = (data.runs || []).map((run) =>
    el('li', {},
      el('button', {
        type: 'button',
        class: 'run-row',
        'aria-current': run.id === selected ? 'true' : 'false',
        onclick: () => select(run.id),
      },
      el('span', { class: 'run-head' }, badge(statusWord(run)), ' ', workflowName(run.workflow)),
      el('span', { class: 'sub' },
        String(run.sha || '').slice(0, 12) + (run.dirty ? ' +dirty' : '') + ' · ' + run.trigger + '/' + run.mode +
          ' · ' + run.actor))));
  $('runs').replaceChildren(...rows);
}

function select(id) {
  selected = id;
  history.replaceState(null, '', '/ci/runs/' + id);
  refreshList().catch(() => {});
  showRun().catch(() => {});
}

function stepEntry(id, job, step) {
  const duration = step.duration_ms === null || step.duration_ms === undefined
    ? null
    : el('span', { class: 'sub' }, ' ' + step.duration_ms + ' ms');
  const show = () => loadLog(id, { job: job.key, section: step.stage + ':' + step.id });
  return el('li', {},
    el('button', { type: 'button', class: 'step', onclick: show },
      badge(statusWord(step)), ' ', step.stage + ' ' + step.name, duration));
}

function jobEntry(id, job) {
  const reason = job.reason ? el('span', { class: 'sub' }, ' ' + job.reason) : null;
  return el('li', {},
    el('button', { type: 'button', class: 'job', onclick: () => loadLog(id, { job: job.key }) },
      badge(statusWord(job)), ' ', job.key, reason),
    el('ul', {}, (job.sections || []).map((step) => stepEntry(id, job, step))));
}

function tree(run, id) {
  const groups = (run.tree && run.tree.groups) || [];
  if (groups.length === 0) return el('p', { class: 'hint' }, 'No jobs yet.');
  return el('ul', { class: 'tree' }, groups.map((group) =>
    el('li', {},
      el('span', { class: 'stage' }, 'stage ' + group.name),
      el('ul', {}, (group.jobs || []).map((job) => jobEntry(id, job))))));
}

function firstFailure(failure) {
  return el('div', { class: 'first-failure' },
    el('strong', {},
      'First failure: ' + failure.job + ' — ' + (failure.step ?? '?') + ' (exit ' + (failure.exit_code ?? '?') + ')'),
    el('pre', {}, (failure.tail || []).join('\n')));
}

async function showRun() {
  const id = selected;
  if (!id) return;
  let run;
  try {
    run = await call('/v1/runs/' + id);
  } catch (e) {
    if (!(e instanceof Unauthorized) && id === selected) hint(e.message);
    return;
  }
  let report = null;
  if (run.state === 'done') {
    try {
      report = await call('/v1/runs/' + id + '/report?tail=40');
    } catch (_) {
      report = null;
    }
  }
  if (id !== selected) return;
  const action = run.state === 'done'
    ? el('button', {
      type: 'button',
      class: 'retry',
      onclick: () => call('/v1/runs/' + id + '/retry', {}).then((r) => select(r.run)).catch(() => {}),
    }, 'Retry')
    : confirmButton('Cancel', () => call('/v1/runs/' + id + '/cancel', {}), () => showRun().catch(() => {}));
  const failure = report && report.first_failure;
  const parts = [
    el('h2', {}, 'Run ' + run.id),
    el('p', { class: 'run-line' },
      badge(statusWord(run)),
      ' exit ' + (run.exit_code ?? '–') + ' · ' + workflowName(run.workflow) + ' · ' + run.sha +
        (run.dirty ? ' +dirty' : '')),
    el('p', { class: 'sub' },
      run.trigger + '/' + run.mode + ' · ' + run.actor + ' · cleanup: ' + (run.cleanup || '–')),
    el('div', { class: 'actions' }, action),
    run.reason ? el('p', { class: 'sub reason' }, run.reason) : null,
    failure ? firstFailure(failure) : null,
    el('h3', {}, 'Jobs'),
    tree(run, id),
    el('h3', {}, 'Log'),
    el('pre', { id: 'log', class: 'log' }),
  ];
  $('detail').replaceChildren(...parts.filter((part) => part !== null));
  await loadLog(id, {});
}

// The log of the run, or of one job or step, page by page: at most 40 pages
// of 1000 records.
async function loadLog(id, filter) {
  const generation = ++logGeneration;
  const box = $('log');
  if (!box) return;
  box.textContent = '';
  let seq = 0;
  for (let page = 0; page < LOG_PAGES; page += 1) {
    const query = new URLSearchParams({ since_seq: String(seq), limit: String(LOG_PAGE) });
    if (filter.job) query.set('job', filter.job);
    if (filter.section) query.set('section', filter.section);
    const data = await call('/v1/runs/' + id + '/logs?' + query.toString());
    if (generation !== logGeneration) return;
    const records = data.records || [];
    if (records.length > 0) box.append(document.createTextNode(records.map((r) => r.text).join('\n') + '\n'));
    seq = data.next_seq;
    if (!data.more) break;
  }
}

function scheduleRefresh() {
  if (refreshTimer !== null) return;
  refreshTimer = setTimeout(() => {
    refreshTimer = null;
    refreshList().catch(() => {});
    if (selected) showRun().catch(() => {});
  }, REFRESH_MS);
}

function runnerAction(body) {
  return call('/v1/runners', body);
}

function wireControls() {
  const refresh = () => refreshList().catch(() => {});
  $('drain').addEventListener('click', () => runnerAction({ action: 'drain' }).then(refresh, () => {}));
  $('resume').addEventListener('click', () => runnerAction({ action: 'resume' }).then(refresh, () => {}));
  $('set-limit').addEventListener('click', () => {
    const limit = Number.parseInt($('limit').value, 10);
    if (!Number.isInteger(limit) || limit < 1) return;
    runnerAction({ action: 'set_limit', limit }).then(refresh, () => {});
  });
  $('measure-cache').addEventListener('click', () =>
    runnerAction({ action: 'cache_usage' }).then((r) => { $('cache').textContent = cacheText(r.cache); }, () => {}));
  $('prune-slot').replaceChildren(confirmButton('Prune runs older than 7 days',
    () => runnerAction({ action: 'prune_cache', older_than_secs: WEEK_SECS }), refresh));
  $('clear-cache-slot').replaceChildren(confirmButton('Clear cache', () => runnerAction({ action: 'clear_cache' }),
    (r) => { $('cache').textContent = cacheText(r.cache); }));
}

wireControls();
refreshList()
  .catch(() => {})
  .then(() => (selected ? showRun() : null))
  .catch(() => {})
  .finally(() => watchEvents((event) => {
    if (event.type === 'resync' || !selected || event.run === selected) scheduleRefresh();
    else refreshList().catch(() => {});
  }));
