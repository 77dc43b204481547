// Shared pieces of the browser tests: a harness per test with a throwaway HOME, Chromium driven
// by playwright-core, and the helpers the tests share.
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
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
  const r = spawnSync(harnessBin, ['invoke', name, JSON.stringify(args)], { env, encoding: 'utf8', timeout: 120_000 });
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
    const timer = setTimeout(() => fail(new Error(`harness did not start: ${out}${err}`)), 60_000);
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
export async function openPage(browser, { harnessArgs = [], viewport = { width: 1400, height: 900 } } = {}) {
  const h = tempHome();
  const server = await startHarness(h.env, harnessArgs);
  const context = await browser.newContext({ viewport });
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

/** Waits until `check()` holds (polling), or throws with `what`; `ms` only bounds a broken test. */
export async function until(check, what, ms = 60_000) {
  const end = Date.now() + ms;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

/** Waits until every animation and transition of the element (a toast's slide-in) has finished. */
export async function animationsDone(locator) {
  await locator.evaluate((el) => Promise.all(el.getAnimations({ subtree: true }).map((a) => a.finished)));
}

/** The accessible role and name of the focused element, from the browser's accessibility tree. */
export async function focusedRoleAndName(page) {
  const snap = await page.locator(':focus').ariaSnapshot();
  const m = snap.split('\n')[0].match(/^- ([\w-]+)(?: "((?:[^"\\]|\\.)*)")?/);
  return { role: m?.[1] ?? '', name: m?.[2] ?? '' };
}

const axeSource = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

/**
 * The serious and critical accessibility violations axe-core finds on the page as it stands,
 * as "rule: target" lines (empty when there are none).
 */
export async function seriousViolations(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(axeSource);
  const found = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ['violations'] });
    return r.violations
      .filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .flatMap((v) => v.nodes.map((n) => `${v.id}: ${n.target.join(' ')} (${n.failureSummary?.split('\n')[1]?.trim() ?? ''})`));
  });
  return found;
}

/** Every accessibility violation axe-core finds on the page as it stands, whatever its impact. */
export async function allViolations(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(axeSource);
  return page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ['violations'] });
    return r.violations.flatMap((v) => v.nodes.map((n) => `${v.id} (${v.impact}): ${n.target.join(' ')}`));
  });
}

/** The process id of the keyring that owns the Secret Service name on this session's bus. */
export function keyringPid() {
  const r = spawnSync('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus',
    'org.freedesktop.DBus.GetConnectionUnixProcessID', 'string:org.freedesktop.secrets'], { encoding: 'utf8' });
  const m = r.stdout?.match(/uint32 (\d+)/);
  return m ? Number(m[1]) : 0;
}

/**
 * Stops the session's keyring until the returned function is called, as a keyring stuck on an
 * unlock prompt behaves: calls to it get no answer until they time out.
 */
export function freezeKeyring() {
  const pid = keyringPid();
  if (!pid) throw new Error('no keyring owns the Secret Service name in this session');
  process.kill(pid, 'SIGSTOP');
  let thawed = false;
  return () => {
    if (thawed) return;
    thawed = true;
    process.kill(pid, 'SIGCONT');
  };
}

/** Whether two boxes (from boundingBox()) overlap. */
export function overlaps(a, b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

export const fakeAbsBin = join(root, 'build/tests/quillane-fake-abs');

/**
 * Starts the fake Audiobookshelf server (build/tests/quillane-fake-abs) with the given seed
 * (written to a file) and extra generated books; resolves with its address, token and pid, the
 * media update bodies it received so far (patches()), every request so far as "METHOD path"
 * (requests()) and a stop() that ends it by its process id.
 */
export function startFakeAbs({ seed = null, books = 0, listingDelayMs = 0, updateDelayMs = 0, failUpdates = [] } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'qp-fake-abs-'));
  const args = ['--books', String(books)];
  if (seed) {
    writeFileSync(join(dir, 'seed.json'), JSON.stringify(seed));
    args.push('--seed', join(dir, 'seed.json'));
  }
  if (listingDelayMs > 0) args.push('--listing-delay-ms', String(listingDelayMs));
  if (updateDelayMs > 0) args.push('--update-delay-ms', String(updateDelayMs));
  for (const id of failUpdates) args.push('--fail-update', id);
  const patchLog = join(dir, 'patches.jsonl');
  args.push('--patch-log', patchLog);
  const requestLog = join(dir, 'requests.log');
  args.push('--request-log', requestLog);
  return new Promise((resolvePromise, reject) => {
    const child = spawn(fakeAbsBin, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    const timer = setTimeout(() => fail(new Error(`fake server did not start: ${err}`)), 60_000);
    function fail(e) {
      clearTimeout(timer);
      if (child.exitCode === null) process.kill(child.pid, 'SIGTERM');
      rmSync(dir, { recursive: true, force: true });
      reject(e);
    }
    child.stderr.on('data', (d) => (err += d));
    child.on('exit', (code) => fail(new Error(`fake server ended with ${code}: ${err}`)));
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/^(http:\/\/127\.0\.0\.1:\d+) (\S+)\n/);
      if (!m) return;
      clearTimeout(timer);
      child.removeAllListeners('exit');
      resolvePromise({
        baseUrl: m[1],
        token: m[2],
        libraryId: 'lib_audiobooks',
        pid: child.pid,
        /** The media update bodies the server received, in order: [{id, body}]. */
        patches: () => (existsSync(patchLog) ? readFileSync(patchLog, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : []),
        /** Every request the server received, in order, as "METHOD path". */
        requests: () => (existsSync(requestLog) ? readFileSync(requestLog, 'utf8').split('\n').filter(Boolean) : []),
        stop: () =>
          new Promise((done) => {
            rmSync(dir, { recursive: true, force: true });
            if (child.exitCode !== null) return done();
            child.once('exit', () => done());
            process.kill(child.pid, 'SIGTERM');
          }),
      });
    });
  });
}

/** Writes a settings file that points at the fake server (the required keys and nothing else). */
export function writeServerSettings(configPath, abs) {
  mkdirSync(dirname(configPath), { recursive: true });
  writeFileSync(configPath, JSON.stringify({
    abs_base_url: abs.baseUrl, abs_api_token: abs.token, abs_library_id: abs.libraryId,
    backup_tags: true, genre_enforcement: true,
  }, null, 2));
}

/** Stores settings pointing at the fake server, with `extra` keys, through the harness, as a save from the page would. */
export function saveServerConfig(env, abs, extra = {}) {
  const current = harnessInvoke(env, 'get_config');
  if (!current.ok) throw new Error(current.error);
  const saved = harnessInvoke(env, 'save_config', {
    config: { ...current.value, abs_base_url: abs.baseUrl, abs_api_token: abs.token, abs_library_id: abs.libraryId, ...extra },
  });
  if (!saved.ok) throw new Error(saved.error);
}

/** Presses "Load from AudiobookShelf" and waits for `books` rows. */
export async function loadLibrary(page, books) {
  await page.getByRole('button', { name: 'Load from AudiobookShelf' }).click();
  await until(async () => (await page.locator('[role=option]').count()) === books, `${books} books in the list`, 30_000);
}

/** The list row of the book titled exactly `title`. */
export const bookRow = (page, title) =>
  page.locator('[role=option]', { has: page.locator('.book-title', { hasText: new RegExp(`^${title}$`) }) });

/** The book editor dialog. */
export const editorDialog = (page) => page.getByRole('dialog', { name: 'Edit Metadata' });

/** The item as the fake server stores it now (GET /api/items/{id} with the token). */
export async function absItem(abs, id) {
  const r = await fetch(`${abs.baseUrl}/api/items/${encodeURIComponent(id)}`, { headers: { Authorization: `Bearer ${abs.token}` } });
  if (!r.ok) throw new Error(`GET item ${id}: ${r.status}`);
  return r.json();
}

export const fakeOpenAiBin = join(root, 'build/tests/quillane-fake-openai');

/**
 * Starts the fake OpenAI API (build/tests/quillane-fake-openai) answering by prompt substring
 * ({prompt, text, status, delay_ms} entries, first match wins) and otherwise `fallback`; resolves
 * with its address and key and a stop() that ends it by its process id.
 */
export function startFakeOpenAi({ replies = [], fallback = null } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'qp-fake-openai-'));
  writeFileSync(join(dir, 'script.json'), JSON.stringify(fallback ? { replies, default: fallback } : { replies }));
  return new Promise((resolvePromise, reject) => {
    const child = spawn(fakeOpenAiBin, ['--script', join(dir, 'script.json')], { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    const timer = setTimeout(() => fail(new Error(`fake OpenAI did not start: ${err}`)), 60_000);
    function fail(e) {
      clearTimeout(timer);
      if (child.exitCode === null) process.kill(child.pid, 'SIGTERM');
      rmSync(dir, { recursive: true, force: true });
      reject(e);
    }
    child.stderr.on('data', (d) => (err += d));
    child.on('exit', (code) => fail(new Error(`fake OpenAI ended with ${code}: ${err}`)));
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/^(http:\/\/127\.0\.0\.1:\d+) (\S+)\n/);
      if (!m) return;
      clearTimeout(timer);
      child.removeAllListeners('exit');
      resolvePromise({
        baseUrl: m[1],
        key: m[2],
        stop: () =>
          new Promise((done) => {
            rmSync(dir, { recursive: true, force: true });
            if (child.exitCode !== null) return done();
            child.once('exit', () => done());
            process.kill(child.pid, 'SIGTERM');
          }),
      });
    });
  });
}

/**
 * Starts Chromium with the fake server (`abs`: startFakeAbs's options) and the fake OpenAI
 * (`openai`: startFakeOpenAi's options) where given. The harness is pointed at the fake OpenAI,
 * and outside look-ups that have a setting (Audible) at a closed local port, so they fail at once.
 * Resolves with { browser, abs, openai, stop() }; stop() ends whatever was started.
 */
export async function startServices({ abs = null, openai = null } = {}) {
  const started = { browser: null, abs: null, openai: null };
  started.stop = async () => {
    await started.openai?.stop();
    await started.abs?.stop();
    await started.browser?.close();
  };
  try {
    started.browser = await launchBrowser();
    if (abs) started.abs = await startFakeAbs(abs);
    if (openai) {
      started.openai = await startFakeOpenAi(openai);
      process.env.QUILLANE_OPENAI_URL = started.openai.baseUrl;
    }
    process.env.QUILLANE_AUDIBLE_URL = 'http://127.0.0.1:9';
  } catch (e) {
    await started.stop();
    throw e;
  }
  return started;
}
