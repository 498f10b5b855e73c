// What the browser tests share: a stand-in daemon with its dashboard on, a
// sign-in link from `vorn ui --print`, Debian's Chromium through
// playwright-core, and a page that fails the test on a console error or a
// content-security-policy violation. Every path comes from the environment.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { before, after } from 'node:test';

const env = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (the tests run from CTest)`);
  return value;
};

export const STANDIN = env('VORN_STANDIN_BIN');
export const FAKE_WIDGET = env('VORN_FAKE_WIDGET');
export const SEED = env('VORN_UI_SEED');
export const SHOTS = env('VORN_SCREENSHOT_DIR');
const require = createRequire(path.join(env('VORN_NODE_MODULES'), 'noop.js'));
const { chromium } = require('playwright-core');

export const CONFIG = '[ui]\nenabled = true\nport = 0\n[widget]\nauto_launch = "never"\n[engine]\nspares = 0\n';

// A daemon on a fresh state directory; `seed` runs ui-seed first.
export async function startDaemon({ config = CONFIG, seed = false, envExtra = {} } = {}) {
  const state = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-ui-browser-'));
  fs.writeFileSync(path.join(state, 'config.toml'), config);
  let seeded = null;
  if (seed) {
    const r = spawnSync(SEED, [state], { encoding: 'utf8' });
    if (r.status !== 0) throw new Error('ui-seed failed: ' + r.stderr);
    seeded = JSON.parse(r.stdout);
  }
  const child = spawn(STANDIN, ['daemon', 'serve', '--state-dir', state], {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...process.env, ...envExtra },
  });
  let log = '';
  child.stdout.on('data', (d) => { log += d; });
  const origin = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no dashboard line:\n' + log)), 60000);
    child.stderr.on('data', (d) => {
      log += d;
      const m = /vorn ci: dashboard listening on (http:\/\/127\.0\.0\.1:\d+)\n/.exec(log);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.on('exit', () => reject(new Error('the daemon ended:\n' + log)));
  });
  const cli = (args, extra = {}) => {
    const e = { ...process.env, ...extra };
    delete e.DISPLAY;
    delete e.WAYLAND_DISPLAY;
    return spawnSync(STANDIN, args, { encoding: 'utf8', env: { ...e, ...(extra.keepDisplay ? {} : {}) } });
  };
  return {
    state,
    origin,
    seeded,
    log: () => log,
    // A command of the stand-in build, with no graphical session.
    cli,
    // A sign-in link for `next`.
    link(next = '/') {
      const r = cli(['ui', '--print', '--state-dir', state, '--path', next]);
      if (r.status !== 0) throw new Error('vorn ui failed: ' + r.stderr);
      return r.stdout.trim();
    },
    ci(args) {
      return cli(['ci', ...args, '--state-dir', state]);
    },
    async stop() {
      cli(['daemon', 'stop', '--state-dir', state]);
      await new Promise((resolve) => {
        if (child.exitCode !== null) return resolve();
        const t = setTimeout(() => { child.kill('SIGKILL'); resolve(); }, 20000);
        child.on('exit', () => { clearTimeout(t); resolve(); });
      });
      fs.rmSync(state, { recursive: true, force: true });
    },
  };
}

const LAUNCH = () => ({
  executablePath: env('VORN_CHROMIUM'),
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
    '--disable-sync', '--no-first-run'],
});

export async function launchBrowser() {
  return chromium.launch(LAUNCH());
}

// A browser on a profile folder of its own, which keeps a history as a
// person's does; the context is the browser.
export async function launchWithProfile(profile) {
  return chromium.launchPersistentContext(profile, LAUNCH());
}

// A stand-in daemon with seeded runs and a browser, shared by the tests of
// one file: started before its first test and stopped after its last. Read
// `daemon` and `browser` from the returned object once the tests run.
export function seededSession() {
  const session = {};
  before(async () => {
    session.daemon = await startDaemon({ seed: true });
    session.browser = await launchBrowser();
  });
  after(async () => {
    await session.browser?.close();
    await session.daemon?.stop();
  });
  return session;
}

// A page whose console errors and policy violations are collected; `allowed`
// holds patterns of console errors a test expects (a 401 it provoked).
export async function watchedPage(context, problems) {
  const page = await context.newPage();
  page.on('console', (m) => {
    if (m.type() !== 'error') return;
    // A failed load's message names no address; its location does.
    const text = 'console: ' + m.text() + (m.location()?.url ? ' at ' + m.location().url : '');
    // The browser itself aborts what is in flight when the machine's network
    // interfaces change, as the Docker engine's do whenever a container
    // starts or ends beside these tests: no answer of the dashboard's and no
    // fault of the page, which reads again at its next event or refresh. It
    // is shown, not counted.
    if (m.text() === 'Failed to load resource: net::ERR_NETWORK_CHANGED') {
      console.error('not counted: ' + text);
      return;
    }
    problems.push(text);
  });
  page.on('pageerror', (e) => problems.push('page error: ' + e.message));
  // Which request failed, for the console's message that does not say.
  page.on('requestfailed', (r) => console.error(`request failed: ${r.method()} ${r.url()} ${r.failure()?.errorText}`));
  page.on('response', (r) => {
    if (r.status() >= 400) console.error(`response ${r.status()}: ${r.request().method()} ${r.url()}`);
  });
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      console.error('securitypolicyviolation ' + e.violatedDirective + ' ' + e.blockedURI);
    });
  });
  return page;
}

export function screenshotPath(name) {
  fs.mkdirSync(SHOTS, { recursive: true });
  return path.join(SHOTS, name + '.png');
}

export async function signIn(page, daemon, next = '/') {
  await page.goto(daemon.link(next));
}
