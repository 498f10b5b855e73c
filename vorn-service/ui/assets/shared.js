// What the dashboard and the widget pages share: status icons and badges,
// the element builder, API calls, the two-step confirmation, display texts
// and the live event stream. Text that comes from a run only ever becomes a
// text node.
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

function $(id) {
  return document.getElementById(id);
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
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

class Unauthorized extends Error {
  constructor() {
    super('session expired');
    this.name = 'Unauthorized';
  }
}

// One API call: a GET without a body, else a same-origin JSON POST.
async function request(path, body) {
  const init = { credentials: 'same-origin', cache: 'no-store' };
  if (body === undefined) init.method = 'GET';
  else {
    init.method = 'POST';
    init.headers = { 'content-type': 'application/json' };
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

function badge(word) {
  return el('span', { class: 'status ' + statusClass(word) }, iconOf(word) + ' ' + String(word).replace('_', ' '));
}

function workflowName(path) {
  return String(path || '').replace('.github/workflows/', '');
}

// Opens the event stream and hands each message's event to `onEvent`; a
// message that cannot be read counts as a resync. A broken stream is opened
// again after RECONNECT_MS.
function watchEvents(onEvent) {
  const open = () => {
    const source = new EventSource('/v1/events');
    source.onmessage = (message) => {
      let event;
      try {
        event = JSON.parse(message.data);
      } catch (_) {
        event = null;
      }
      if (event === null || typeof event !== 'object') event = { type: 'resync' };
      onEvent(event);
    };
    source.onerror = () => {
      source.close();
      setTimeout(open, RECONNECT_MS);
    };
  };
  open();
}
