// The widget's bubble and panel. Their clicks never reach the widget program
// directly: they ask the daemon, which queues a command for the widget. A
// render changes only what changed, in place, so an armed confirmation in a
// row survives it.
'use strict';

const RENDER_MS = 300;
const FAILED = ['failure', 'error', 'timed_out'];
let renderTimer = null;

function post(path, body) {
  return request(path, body);
}

function openPath(path) {
  return post('/v1/widget/open', { path });
}

async function renderBubble() {
  const data = await request('/v1/runs?limit=50');
  const runs = data.runs || [];
  const running = runs.filter((r) => r.state === 'running').length;
  const queued = runs.filter((r) => r.state === 'queued').length;
  const recent = runs.filter((r) => r.state === 'done').slice(0, 5);
  const failed = recent.filter((r) => FAILED.includes(r.conclusion)).length;
  let state = 'ok';
  if (failed > 0) state = 'failed';
  else if (running > 0) state = 'running';
  else if (queued > 0) state = 'queued';
  const ring = $('ring');
  setClass(ring, state);
  setText($('count'), String(running + queued !== 0 ? running + queued : failed));
  let label = 'idle';
  if (failed > 0) label = failed + ' failed';
  else if (running > 0) label = 'running';
  else if (queued > 0) label = 'queued';
  setText($('label'), label);
  setAttr(ring, 'aria-label',
    'vorn ci: ' + running + ' running, ' + queued + ' queued, ' + failed + ' recent failures');
}

function lastSegment(path) {
  const text = String(path || '');
  return text.slice(text.lastIndexOf('/') + 1);
}

// Renders the panel again at once, when a control's request was answered.
function rerender() {
  render().catch(() => {});
}

function rowAction(run) {
  const id = run.id;
  if (run.state === 'done') {
    return el('button', {
      type: 'button',
      class: 'row-action',
      onclick: () => post('/v1/runs/' + id + '/retry', {}).then(rerender, () => {}),
    }, 'Retry');
  }
  const cancel = confirmButton('Cancel', () => post('/v1/runs/' + id + '/cancel', {}), rerender);
  cancel.classList.add('row-action');
  return cancel;
}

function makePanelRow(run) {
  const id = run.id;
  const head = el('span', { class: 'row-head' });
  const sub = el('span', { class: 'sub' });
  const open = el('button', { type: 'button', class: 'row-open', onclick: () => openPath('/ci/runs/' + id).catch(() => {}) },
    head, sub);
  const li = el('li', { class: 'row' }, open);
  li.parts = { head, sub, done: null };
  return li;
}

function updatePanelRow(li, run) {
  const { head, sub } = li.parts;
  const word = statusWord(run);
  const jobs = run.jobs || { total: 0, completed: 0 };
  setClass(head, 'row-head ' + statusClass(word));
  setText(head, iconOf(word) + ' ' + String(word).replace('_', ' ') + ' · ' + workflowName(run.workflow));
  setText(sub, [
    lastSegment(run.workspace),
    run.branch || '-',
    String(run.sha || '').slice(0, 8) + (run.dirty ? ' +dirty' : ''),
    run.actor,
    jobs.completed + '/' + jobs.total + ' jobs',
  ].join(' · '));
  // The action changes only with the run's end: an armed Cancel stays armed.
  const done = run.state === 'done';
  if (li.parts.done !== done) {
    li.parts.done = done;
    const action = rowAction(run);
    if (li.children.length > 1) li.lastElementChild.replaceWith(action);
    else li.append(action);
  }
}

async function renderPanel() {
  const data = await request('/v1/runs?limit=30');
  // The runners' line only: the panel's limit field keeps no placeholder.
  setText($('runners'), runnersText(data.runners || {}));
  syncChildren($('runs'), data.runs || [], (run) => run.id, makePanelRow, updatePanelRow);
}

const isBubble = document.body.classList.contains('bubble');
const render = isBubble ? renderBubble : renderPanel;

function schedule() {
  if (renderTimer !== null) return;
  renderTimer = setTimeout(() => {
    renderTimer = null;
    render().catch(() => {});
  }, RENDER_MS);
}

function wirePanel() {
  const runner = (body) => post('/v1/runners', body);
  $('open-full').addEventListener('click', () => openPath('/').catch(() => {}));
  wireRunnerControls(runner, 'Prune old runs', rerender);
  $('quit-slot').replaceChildren(confirmButton('Quit widget', () => post('/v1/widget/quit', {}), () => {}));
}

if (isBubble) $('ring').addEventListener('click', () => post('/v1/widget/toggle', {}).catch(() => {}));
else wirePanel();
render().catch(() => {});
watchEvents(schedule);
