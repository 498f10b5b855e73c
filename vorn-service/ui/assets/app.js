// The dashboard: the run list and the runners, one run with its tree, first
// failure and log, the runner controls, and live updates. An update changes
// only what changed, in place, so that the user's place survives it: the
// selection, a log filter, the log's scroll position and an armed
// confirmation. The log of the shown run follows from the last record read.
'use strict';

const RUN_PATH = /^\/ci\/runs\/([0-9a-f-]{36})$/;
const REFRESH_MS = 400;
const LOG_PAGE = 1000;
// The log box keeps the newest lines, at most this many.
const LOG_LINES = 40000;
// Within this many pixels of its end the log box counts as at its end.
const END_SLACK = 4;
// How many runs' last events the page remembers.
const SEEN_RUNS = 1000;

let selected = null;
let refreshTimer = null;
// The run the detail shows, with its parts: see `buildDetail`.
let shown = null;
// The log the detail follows: see `followLog`.
let follow = null;
// The last event of each run, to tell what an event changes.
const seen = new Map();

{
  const match = RUN_PATH.exec(location.pathname);
  if (match) selected = match[1];
}

function hint(text) {
  shown = null;
  follow = null;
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

// ---- the run list ----

function makeRow(run) {
  const id = run.id;
  const button = el('button', { type: 'button', class: 'run-row', onclick: () => select(id) });
  const li = el('li', {}, button);
  li.parts = { button, signature: null };
  return li;
}

function updateRow(li, run) {
  const { button } = li.parts;
  setAttr(button, 'aria-current', run.id === selected ? 'true' : 'false');
  const word = statusWord(run);
  const sub = String(run.sha || '').slice(0, 12) + (run.dirty ? ' +dirty' : '') + ' · ' + run.trigger + '/' +
    run.mode + ' · ' + run.actor;
  const signature = JSON.stringify([word, run.workflow, sub]);
  if (li.parts.signature === signature) return;
  li.parts.signature = signature;
  button.replaceChildren(
    el('span', { class: 'run-head' }, badge(word), ' ', workflowName(run.workflow)),
    el('span', { class: 'sub' }, sub));
}

function markSelected() {
  for (const li of $('runs').children) {
    if (li.parts) setAttr(li.parts.button, 'aria-current', li.vornKey === selected ? 'true' : 'false');
  }
}

async function refreshList() {
  const data = await call('/v1/runs?limit=100');
  showRunners(data.runners || {});
  syncChildren($('runs'), data.runs || [], (run) => run.id, makeRow, updateRow);
}

// A click on a run shows it afresh, with its whole log.
function select(id) {
  selected = id;
  history.replaceState(null, '', '/ci/runs/' + id);
  markSelected();
  shown = null;
  follow = null;
  refreshList().catch(() => {});
  showRun().catch(() => {});
}

// ---- the shown run ----

// Shows `node` in `parent` before `before` when `want`, else takes it out.
function showIf(node, want, parent, before) {
  if (want && node.parentNode !== parent) parent.insertBefore(node, before);
  else if (!want && node.parentNode) node.remove();
}

function buildDetail(id) {
  const parts = {
    id,
    heading: el('h2', {}, 'Run ' + id),
    line: el('p', { class: 'run-line' }),
    sub: el('p', { class: 'sub' }),
    actions: el('div', { class: 'actions' }),
    reason: el('p', { class: 'sub reason' }),
    failure: el('div', { class: 'first-failure' }),
    jobs: el('h3', {}, 'Jobs'),
    tree: el('div', { class: 'tree-box' }),
    log: el('pre', { id: 'log', class: 'log' }),
    done: null,
    lineSignature: null,
    failureSignature: null,
  };
  $('detail').replaceChildren(parts.heading, parts.line, parts.sub, parts.actions, parts.jobs, parts.tree,
    el('h3', {}, 'Log'), parts.log);
  shown = parts;
}

function actionFor(run) {
  const id = run.id;
  if (run.state === 'done') {
    return el('button', {
      type: 'button',
      class: 'retry',
      onclick: () => call('/v1/runs/' + id + '/retry', {}).then((r) => select(r.run)).catch(() => {}),
    }, 'Retry');
  }
  return confirmButton('Cancel', () => call('/v1/runs/' + id + '/cancel', {}), () => showRun().catch(() => {}));
}

function updateDetail(run, report) {
  const d = shown;
  const word = statusWord(run);
  const text = ' exit ' + (run.exit_code ?? '–') + ' · ' + run.workflow + ' · ' + run.sha +
    (run.dirty ? ' +dirty' : '');
  const signature = JSON.stringify([word, text]);
  if (d.lineSignature !== signature) {
    d.lineSignature = signature;
    d.line.replaceChildren(badge(word), text);
  }
  setText(d.sub, run.trigger + '/' + run.mode + ' · ' + run.actor + ' · cleanup: ' + (run.cleanup || '–'));
  // The action changes only with the run's end: an armed Cancel stays armed.
  const done = run.state === 'done';
  if (d.done !== done) {
    d.done = done;
    d.actions.replaceChildren(actionFor(run));
  }
  const failure = report && report.first_failure;
  const failureSignature = failure ? JSON.stringify(failure) : null;
  if (d.failureSignature !== failureSignature) {
    d.failureSignature = failureSignature;
    if (failure) {
      d.failure.replaceChildren(
        el('strong', {},
          'First failure: ' + failure.job + ' — ' + (failure.step ?? '?') + ' (exit ' + (failure.exit_code ?? '?') + ')'),
        el('pre', {}, (failure.tail || []).join('\n')));
    }
  }
  showIf(d.failure, Boolean(failure), $('detail'), d.jobs);
  if (run.reason) setText(d.reason, run.reason);
  showIf(d.reason, Boolean(run.reason), $('detail'), d.failure.parentNode ? d.failure : d.jobs);
  updateTree(d.tree, run);
}

// ---- the tree ----

function isFilter(filter) {
  return follow !== null && follow.filter.job === filter.job && follow.filter.section === filter.section;
}

function markFilter() {
  if (!shown) return;
  for (const button of shown.tree.querySelectorAll('button')) {
    setAttr(button, 'aria-current', button.filter && isFilter(button.filter) ? 'true' : 'false');
  }
}

function makeStep() {
  const button = el('button', { type: 'button', class: 'step' });
  button.addEventListener('click', () => followLog(shown.id, button.filter));
  return el('li', {}, button);
}

function updateStep(li, job, step) {
  const button = li.firstElementChild;
  button.filter = { job: job.key, section: step.stage + ':' + step.id };
  const known = !(step.duration_ms === null || step.duration_ms === undefined);
  const signature = JSON.stringify([statusWord(step), step.stage, step.name, known ? step.duration_ms : null]);
  if (button.signature !== signature) {
    button.signature = signature;
    button.replaceChildren(badge(statusWord(step)), ' ', step.stage + ' ' + step.name,
      ...(known ? [el('span', { class: 'sub' }, ' ' + step.duration_ms + ' ms')] : []));
  }
  setAttr(button, 'aria-current', isFilter(button.filter) ? 'true' : 'false');
}

function makeJob() {
  const button = el('button', { type: 'button', class: 'job' });
  button.addEventListener('click', () => followLog(shown.id, button.filter));
  return el('li', {}, button, el('ul', {}));
}

function updateJob(li, job) {
  const button = li.firstElementChild;
  button.filter = { job: job.key };
  const signature = JSON.stringify([statusWord(job), job.key, job.reason || null]);
  if (button.signature !== signature) {
    button.signature = signature;
    button.replaceChildren(badge(statusWord(job)), ' ', job.key,
      ...(job.reason ? [el('span', { class: 'sub' }, ' ' + job.reason)] : []));
  }
  setAttr(button, 'aria-current', isFilter(button.filter) ? 'true' : 'false');
  syncChildren(li.lastElementChild, job.sections || [], (step) => step.stage + ':' + step.id, makeStep,
    (node, step) => updateStep(node, job, step));
}

function makeGroup(group) {
  return el('li', {}, el('span', { class: 'stage' }, 'stage ' + group.name), el('ul', {}));
}

function updateTree(box, run) {
  const groups = (run.tree && run.tree.groups) || [];
  if (groups.length === 0) {
    if (!box.firstElementChild || !box.firstElementChild.classList.contains('hint')) {
      box.replaceChildren(el('p', { class: 'hint' }, 'No jobs yet.'));
    }
    return;
  }
  let list = box.firstElementChild;
  if (!list || !list.classList.contains('tree')) {
    list = el('ul', { class: 'tree' });
    box.replaceChildren(list);
  }
  syncChildren(list, groups, (group) => group.name, makeGroup,
    (li, group) => syncChildren(li.lastElementChild, group.jobs || [], (job) => job.key, makeJob, updateJob));
}

async function showRun() {
  const id = selected;
  if (!id) return;
  let run;
  let report = null;
  try {
    run = await call('/v1/runs/' + id);
    if (run.state === 'done') report = await call('/v1/runs/' + id + '/report?tail=40');
  } catch (e) {
    // A failure to show a run, its report's included, is said in the detail;
    // one of a later refresh of the run already shown is let pass, so that
    // the user's place stays.
    const refreshing = shown !== null && shown.id === id;
    if (!(e instanceof Unauthorized) && id === selected && !refreshing) hint(e.message);
    return;
  }
  if (id !== selected) return;
  if (!shown || shown.id !== id) buildDetail(id);
  updateDetail(run, report);
  if (!follow || follow.id !== id) followLog(id, {}, run.log_records);
  else if ((run.log_records || 0) > follow.total) pumpLog(run.log_records);
}

// ---- the log ----

// Starts the log box afresh on the run's whole log, or one job's or step's.
// The whole log starts at its newest LOG_LINES lines (`records` is how many
// the run has); a filtered one is read from its start.
function followLog(id, filter, records) {
  if (!shown || shown.id !== id) return;
  shown.log.replaceChildren();
  const whole = !filter.job && !filter.section;
  follow = {
    id,
    filter,
    box: shown.log,
    seq: whole ? Math.max(0, (records || 0) - LOG_LINES) : 0,
    total: 0,
    lines: 0,
    busy: false,
    again: false,
    wanted: 0,
  };
  markFilter();
  pumpLog();
}

// Appends the lines to the box, keeps it to the newest LOG_LINES, and keeps
// the user's place: the end while they are at the end, else what they look at.
function appendLog(f, texts) {
  if (texts.length === 0) return;
  const box = f.box;
  const atEnd = box.scrollHeight - box.scrollTop - box.clientHeight <= END_SLACK;
  const node = document.createTextNode(texts.join('\n') + '\n');
  node.lines = texts.length;
  box.append(node);
  f.lines += texts.length;
  if (f.lines > LOG_LINES) {
    const height = atEnd ? 0 : box.scrollHeight;
    while (f.lines > LOG_LINES && box.firstChild !== node) {
      f.lines -= box.firstChild.lines || 0;
      box.firstChild.remove();
    }
    if (!atEnd) box.scrollTop -= height - box.scrollHeight;
  }
  if (atEnd) box.scrollTop = box.scrollHeight;
}

// Reads what is new in the followed log, page by page from the last record
// read, until the daemon has no more. One reading at a time: a call while
// one runs makes it look once more when it is done, unless it asked for
// `records` the reading has already passed.
async function pumpLog(records) {
  const f = follow;
  if (!f) return;
  if (f.busy) {
    if (records === undefined) f.wanted = Infinity;
    else f.wanted = Math.max(f.wanted, records);
    f.again = true;
    return;
  }
  f.busy = true;
  try {
    do {
      f.again = false;
      f.wanted = 0;
      for (;;) {
        const query = new URLSearchParams({ since_seq: String(f.seq), limit: String(LOG_PAGE) });
        if (f.filter.job) query.set('job', f.filter.job);
        if (f.filter.section) query.set('section', f.filter.section);
        const data = await call('/v1/runs/' + f.id + '/logs?' + query.toString());
        if (follow !== f) return;
        const records = data.records || [];
        appendLog(f, records.map((r) => r.text));
        const next = Number(data.next_seq);
        const moved = Number.isFinite(next) && next > f.seq;
        if (moved) f.seq = next;
        if (Number.isFinite(Number(data.total_records))) f.total = Number(data.total_records);
        if (!data.more || (!moved && records.length === 0)) break;
      }
    } while (f.again && f.wanted > f.total && follow === f);
  } catch (_) {
    // A failed page ends this reading; the next event or refresh tries again.
  } finally {
    f.busy = false;
  }
}

// ---- live updates ----

function scheduleRefresh() {
  if (refreshTimer !== null) return;
  refreshTimer = setTimeout(() => {
    refreshTimer = null;
    refreshList().catch(() => {});
    if (selected) showRun().catch(() => {});
  }, REFRESH_MS);
}

function remember(event) {
  const before = seen.get(event.run);
  seen.delete(event.run);
  seen.set(event.run, event);
  if (seen.size > SEEN_RUNS) seen.delete(seen.keys().next().value);
  return before;
}

// What an event changes: the list shows a run's state and conclusion; the
// shown run's detail also its jobs and steps, which change with its log.
function onEvent(event) {
  if (event.type !== 'run') {
    seen.clear();
    scheduleRefresh();
    if (follow) pumpLog();
    return;
  }
  const before = remember(event);
  const listed = !before || before.state !== event.state || before.conclusion !== event.conclusion;
  if (event.run === selected) {
    const changed = listed || before.log_records !== event.log_records ||
      JSON.stringify(before.jobs) !== JSON.stringify(event.jobs);
    if (changed) scheduleRefresh();
    if (follow && follow.id === event.run && Number(event.log_records) > follow.total) pumpLog(Number(event.log_records));
  } else if (listed) {
    if (selected) refreshList().catch(() => {});
    else scheduleRefresh();
  }
}

function runnerAction(body) {
  return call('/v1/runners', body);
}

function wireControls() {
  const refresh = () => refreshList().catch(() => {});
  wireRunnerControls(runnerAction, 'Prune runs older than 7 days', refresh);
  $('measure-cache').addEventListener('click', () =>
    runnerAction({ action: 'cache_usage' }).then((r) => { $('cache').textContent = cacheText(r.cache); }, () => {}));
}

wireControls();
refreshList()
  .catch(() => {})
  .then(() => (selected ? showRun() : null))
  .catch(() => {})
  .finally(() => watchEvents(onEvent));
