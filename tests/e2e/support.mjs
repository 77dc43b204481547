// Shared pieces of the browser tests: a harness per test with a throwaway HOME, Chromium driven
// by playwright-core, and the helpers the tests share.
import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
export const harnessBin = join(root, 'build/tools/harness/quillane-harness');
export const outDir = join(root, 'build/e2e');
mkdirSync(outDir, { recursive: true });

const require = createRequire(join(root, 'ui/package.json'));
const { chromium } = require('playwright-core');

const CHROMIUM_FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

/** A fresh home folder with the XDG folders pointing inside it. */
export function tempHome() {
  const home = mkdtempSync(join(tmpdir(), 'qp-e2e-'));
  return {
    home,
    env: {
      ...process.env,
      HOME: home,
      XDG_DATA_HOME: join(home, '.local/share'),
      XDG_CONFIG_HOME: join(home, '.config'),
      XDG_CACHE_HOME: join(home, '.cache'),
    },
    configPath: join(home, '.local/share/Quillane/config.json'),
    remove: () => rmSync(home, { recursive: true, force: true }),
  };
}

/** Runs one command through `quillane-harness invoke`; {ok, value} or {ok: false, error}. */
export function harnessInvoke(env, name, args = {}) {
  const r = spawnSync(harnessBin, ['invoke', name, JSON.stringify(args)], { env, encoding: 'utf8', timeout: 30_000 });
  const out = r.stdout.trim().split('\n').pop() ?? '';
  return r.status === 0 ? { ok: true, value: JSON.parse(out) } : { ok: false, error: out };
}

/** Whether the build answers a command (rather than "not available in this build"). */
export function wired(name) {
  const h = tempHome();
  try {
    const r = harnessInvoke(h.env, name, {});
    return r.ok || !/is not available in this build/.test(r.error);
  } finally {
    h.remove();
  }
}

/** The commands of `names` that this build does not answer yet, as a skip reason or false. */
export function waitsFor(...names) {
  const missing = names.filter((n) => !wired(n));
  return missing.length ? `waits for ${missing.join(', ')}` : false;
}

/** Starts `quillane-harness serve` on a free port; resolves with its address and a stop(). */
export function startHarness(env, extraArgs = []) {
  return new Promise((resolvePromise, reject) => {
    const child = spawn(harnessBin, ['serve', '--port', '0', ...extraArgs], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    const timer = setTimeout(() => fail(new Error(`harness did not start: ${out}${err}`)), 15_000);
    function fail(e) {
      clearTimeout(timer);
      child.kill('SIGTERM');
      reject(e);
    }
    child.stderr.on('data', (d) => (err += d));
    child.on('exit', (code) => fail(new Error(`harness ended with ${code}: ${err}`)));
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/serving (http:\/\/127\.0\.0\.1:\d+\/)\?token=([0-9a-f]+)/);
      if (!m) return;
      clearTimeout(timer);
      child.removeAllListeners('exit');
      resolvePromise({
        origin: m[1],
        url: `${m[1]}?token=${m[2]}`,
        stop: () =>
          new Promise((done) => {
            if (child.exitCode !== null) return done();
            child.once('exit', () => done());
            child.kill('SIGTERM');
          }),
      });
    });
  });
}

export async function launchBrowser() {
  return chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_FLAGS });
}

/**
 * One test's world: a throwaway HOME, a harness serving the page, and a fresh browser context
 * whose page records every dialog (answered by `answerDialog`, default accept).
 */
export async function openPage(browser, { harnessArgs = [] } = {}) {
  const h = tempHome();
  const server = await startHarness(h.env, harnessArgs);
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  const page = await context.newPage();
  const world = {
    ...h,
    server,
    page,
    dialogs: [],
    answerDialog: true,
    /** Uncaught exceptions of the page. */
    errors: [],
    /** Console errors, among them any Content-Security-Policy refusal. */
    consoleErrors: [],
    async close() {
      await context.close();
      await server.stop();
      h.remove();
    },
  };
  page.on('dialog', async (d) => {
    world.dialogs.push({ type: d.type(), message: d.message() });
    if (world.answerDialog) await d.accept();
    else await d.dismiss();
  });
  page.on('pageerror', (e) => world.errors.push(String(e)));
  page.on('console', (m) => {
    if (m.type() === 'error') world.consoleErrors.push(m.text());
  });
  return world;
}

/** Console errors that mean the page broke its Content-Security-Policy. */
export function policyRefusals(world) {
  return world.consoleErrors.filter((t) => /Content Security Policy|Refused to/.test(t));
}

/** Waits until `check()` holds (polling), or throws with `what`. */
export async function until(check, what, ms = 10_000) {
  const end = Date.now() + ms;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

/** The accessible role and name of the focused element, from the browser's accessibility tree. */
export async function focusedRoleAndName(page) {
  const snap = await page.locator(':focus').ariaSnapshot();
  const m = snap.split('\n')[0].match(/^- ([\w-]+)(?: "((?:[^"\\]|\\.)*)")?/);
  return { role: m?.[1] ?? '', name: m?.[2] ?? '' };
}
