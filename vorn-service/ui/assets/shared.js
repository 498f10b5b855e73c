// What the dashboard and the widget pages share: the session's page key,
// status icons and badges, the element builder and in-place updates, API
// calls, the two-step confirmation, display texts and the live event
// stream. Text that comes from a run only ever becomes a text node.
'use strict';

const ICON = Object.freeze({
  success: '✓', completed: '✓', done: '✓',
  failure: '✗', error: '✗',
  timed_out: '⏱',
  cancelled: '⊘',
  skipped: '↷',
  unsupported: '⚠', incomplete: '⚠', refused: '⚠',
  remote_only: '☁',
  in_progress: '●', running: '●',
  queued: '○',
});
const CONFIRM_MS = 4000;
const WEEK_SECS = 604800;
const RECONNECT_MS = 2000;
const KEY_HEADER = 'x-vorn-key';
const KEY_STORE = 'vorn_key';

// The session's page key. No address holds it (a browser's history keeps
// every address it showed): the page asks the dashboard for it with a
// same-origin request that carries the cookie, which the dashboard answers
// once per session, and keeps it in this tab's session storage (which no
// other origin, other ports of this host included, can read) for its
// reloads. The dashboard is asked on every load, so that a new sign-in in
// this tab replaces the key of an older session; a tab that did not sign in
// gets no key and asks for a link of its own.
let KEY_PROMISE = null;

async function fetchPageKey() {
  try {
    const response = await fetch('/auth/key', { method: 'POST', credentials: 'same-origin', cache: 'no-store' });
    // 204: this session's key went to a page already (this tab's, before a
    // reload, or another tab's).
    if (response.status !== 200) return '';
    const data = await response.json();
    const key = data && typeof data.key === 'string' && /^[0-9a-f]{64}$/.test(data.key) ? data.key : '';
    if (key) {
      try {
        sessionStorage.setItem(KEY_STORE, key);
      } catch (_) {
        // Storage refused: the key still serves this page.
      }
    }
    return key;
  } catch (_) {
    return '';
  }
}

function pageKey() {
  if (!KEY_PROMISE) {
    KEY_PROMISE = fetchPageKey().then((key) => {
      if (key) return key;
      try {
        return sessionStorage.getItem(KEY_STORE) || '';
      } catch (_) {
        return '';
      }
    });
  }
  return KEY_PROMISE;
}

// The headers of every API request and of the event stream.
async function keyHeaders(extra) {
  const headers = Object.assign({}, extra || {});
  const key = await pageKey();
  if (key) headers[KEY_HEADER] = key;
  return headers;
}

function $(id) {
  return document.getElementById(id);
}

// Controls and the code points that reorder or hide text (bidirectional
// overrides and isolates, directional marks, zero-width characters) in a name
// or message a job gave: shown as escapes, \xNN below U+0080 and \u{...}
// above, as the command line shows them, so a name reads as what it holds.
const kHiddenCodePoints =
  /[\u0000-\u0008\u000b-\u001f\u007f-\u009f\u061c\u115f\u1160\u180e\u200b-\u200f\u2028-\u202e\u2060-\u206f\u3164\ufeff\uffa0\ufff9-\ufffb]/g;
function visibleText(text) {
  return String(text).replace(kHiddenCodePoints, (c) => {
    const cp = c.codePointAt(0);
    return cp < 0x80 ? '\\x' + cp.toString(16).padStart(2, '0') : '\\u{' + cp.toString(16) + '}';
  });
}

// el(tag, attributes, ...children). "class" sets the class, an "on…" name
// whose value is a function adds that listener, any other attribute is set;
// a "style" attribute or an "on…" value that is not a function is never set.
// Children are appended in order, strings as text nodes.
function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (name === 'class') node.className = String(value);
    else if (name.startsWith('on')) {
      if (typeof value === 'function') node.addEventListener(name.slice(2), value);
    } else if (name !== 'style') node.setAttribute(name, value === true ? '' : String(value));
  }
  for (const child of children.flat(Infinity)) {
    if (child === undefined || child === null || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(visibleText(child)));
  }
  return node;
}

class Unauthorized extends Error {
  constructor() {
    super('session expired');
    this.name = 'Unauthorized';
  }
}

// One API call: a GET without a body, else a same-origin JSON POST; both
// carry the page key.
async function request(path, body) {
  const init = { credentials: 'same-origin', cache: 'no-store' };
  if (body === undefined) {
    init.method = 'GET';
    init.headers = await keyHeaders();
  } else {
    init.method = 'POST';
    init.headers = await keyHeaders({ 'content-type': 'application/json' });
    init.body = JSON.stringify(body);
  }
  const response = await fetch(path, init);
  if (response.status === 401) throw new Unauthorized();
  let data = {};
  try {
    data = await response.json();
  } catch (_) {
    data = {};
  }
  if (data === null || typeof data !== 'object') data = {};
  if (!response.ok) {
    const message = typeof data.message === 'string' && data.message ? data.message : response.statusText;
    throw new Error(message || String(response.status));
  }
  return data;
}

// A destructive button that acts only on a second click within CONFIRM_MS.
function confirmButton(label, action, followUp) {
  const button = el('button', { type: 'button', class: 'destructive' }, label);
  let timer = null;
  const reset = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    button.textContent = label;
    button.classList.remove('confirming');
  };
  button.addEventListener('click', async () => {
    if (timer === null) {
      button.textContent = 'Confirm ' + label.toLowerCase() + '?';
      button.classList.add('confirming');
      timer = setTimeout(reset, CONFIRM_MS);
      return;
    }
    reset();
    try {
      const result = await action();
      button.removeAttribute('title');
      if (followUp) followUp(result);
    } catch (e) {
      button.title = e && e.message ? e.message : String(e);
    }
  });
  return button;
}

function humanBytes(n) {
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  if (n < 1024) return n + ' B';
  let value = n;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return value.toFixed(1) + ' ' + units[unit];
}

function cacheText(cache) {
  if (!cache || cache.bytes === null || cache.bytes === undefined) return 'cache: none';
  return 'cache: ' + humanBytes(cache.bytes);
}

function runnersText(r) {
  return r.running + ' running · ' + r.queued + ' queued · limit ' + r.limit + (r.drained ? ' · drained' : '');
}

// The runners' line, and their limit as the limit field's placeholder.
function showRunners(runners) {
  setText($('runners'), runnersText(runners));
  const placeholder = runners.limit === undefined ? '' : String(runners.limit);
  if ($('limit').placeholder !== placeholder) $('limit').placeholder = placeholder;
}

// The runner controls of both pages: drain, resume, the limit, pruning and
// clearing the cache. `send` posts a runner action, `pruneLabel` names the
// prune button and `changed` follows a change of the runners.
function wireRunnerControls(send, pruneLabel, changed) {
  $('drain').addEventListener('click', () => send({ action: 'drain' }).then(changed, () => {}));
  $('resume').addEventListener('click', () => send({ action: 'resume' }).then(changed, () => {}));
  $('set-limit').addEventListener('click', () => {
    // The number the field holds, as the field reads it ("1e2" is 100).
    const text = $('limit').value.trim();
    const limit = Number(text);
    if (text === '' || !Number.isFinite(limit) || limit < 1) return;
    send({ action: 'set_limit', limit }).then(changed, () => {});
  });
  $('prune-slot').replaceChildren(confirmButton(pruneLabel,
    () => send({ action: 'prune_cache', older_than_secs: WEEK_SECS }), changed));
  $('clear-cache-slot').replaceChildren(confirmButton('Clear cache', () => send({ action: 'clear_cache' }),
    (r) => { $('cache').textContent = cacheText(r.cache); }));
}

// The word a run, job or step shows: its conclusion, else its state or
// status, else "queued".
function statusWord(item) {
  return (item && (item.conclusion || item.state || item.status)) || 'queued';
}

function iconOf(word) {
  return Object.prototype.hasOwnProperty.call(ICON, word) ? ICON[word] : '•';
}

// A status word as a class: only the plain words the daemon uses.
function statusClass(word) {
  return /^[a-z_]+$/.test(word) ? word : 'unknown';
}

function badgeText(word) {
  return iconOf(word) + ' ' + String(word).replace('_', ' ');
}

function badge(word) {
  return el('span', { class: 'status ' + statusClass(word) }, badgeText(word));
}

// ---- in-place updates: what did not change is not touched ----

function setText(node, text) {
  const shown = visibleText(text);
  if (node.textContent !== shown) node.textContent = shown;
}

function setClass(node, name) {
  if (node.className !== name) node.className = name;
}

function setAttr(node, name, value) {
  if (node.getAttribute(name) !== value) node.setAttribute(name, value);
}

function setBadge(node, word) {
  setClass(node, 'status ' + statusClass(word));
  setText(node, badgeText(word));
}

// Brings the element children of `parent` in line with `items`: one child
// per item, in the items' order, made by `make(item)` the first time an item's
// key is seen and handed with the item to `update(node, item)` every time.
// Children whose item is gone are removed; a child in its place stays put.
function syncChildren(parent, items, keyOf, make, update) {
  const old = new Map();
  for (const child of Array.from(parent.children)) {
    if (child.vornKey === undefined) child.remove();
    else old.set(child.vornKey, child);
  }
  let at = parent.firstElementChild;
  for (const item of items) {
    const key = String(keyOf(item));
    let node = old.get(key);
    if (node) old.delete(key);
    else {
      node = make(item);
      node.vornKey = key;
    }
    update(node, item);
    if (node !== at) parent.insertBefore(node, at);
    else at = at.nextElementSibling;
  }
  for (const gone of old.values()) gone.remove();
}

function workflowName(path) {
  return String(path || '').replace('.github/workflows/', '');
}

// The data of one server-sent event frame, or null for a comment (the
// keep-alive) or a frame without data.
function frameData(frame) {
  const data = [];
  for (const line of frame.split('\n')) {
    if (line.startsWith('data:')) data.push(line.slice(line.startsWith('data: ') ? 6 : 5));
  }
  return data.length === 0 ? null : data.join('\n');
}

// Opens the event stream, a fetch that carries the page key, and hands each
// message's event to `onEvent`; a message that cannot be read counts as a
// resync. A run event identical to the one before it for the same run
// (the daemon repeats a running run's record while nothing changes) is not
// handed on. A stream that breaks or ends is opened again after
// RECONNECT_MS, and what it may have missed counts as a resync; a stream
// refused for want of a session is not, since it cannot come back.
function watchEvents(onEvent) {
  const last = new Map();
  const deliver = (event) => {
    if (event.type === 'run' && typeof event.run === 'string') {
      const text = JSON.stringify(event);
      if (last.get(event.run) === text) return;
      last.delete(event.run);
      last.set(event.run, text);
      if (last.size > 1000) last.delete(last.keys().next().value);
    } else {
      last.clear();
    }
    onEvent(event);
  };
  const read = async (again) => {
    const response = await fetch('/v1/events', { credentials: 'same-origin', cache: 'no-store', headers: await keyHeaders() });
    if (response.status === 401) throw new Unauthorized();
    if (!response.ok || !response.body) throw new Error(response.statusText || String(response.status));
    if (again) deliver({ type: 'resync' });
    const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
    let buffered = '';
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return;
      buffered += value;
      let end;
      while ((end = buffered.indexOf('\n\n')) >= 0) {
        const data = frameData(buffered.slice(0, end));
        buffered = buffered.slice(end + 2);
        if (data === null) continue;
        let event;
        try {
          event = JSON.parse(data);
        } catch (_) {
          event = null;
        }
        if (event === null || typeof event !== 'object') event = { type: 'resync' };
        deliver(event);
      }
    }
  };
  const open = (again) => {
    read(again).then(() => setTimeout(() => open(true), RECONNECT_MS), (e) => {
      if (!(e instanceof Unauthorized)) setTimeout(() => open(true), RECONNECT_MS);
    });
  };
  open(false);
}
