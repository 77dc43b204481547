// Test-only: injected when QP_SELFTEST is set. Drives the bridge from inside the page and posts
// a report the application prints before it quits. QP_SELFTEST=bench times large round trips.
(() => {
  'use strict';
  const channel = window.webkit.messageHandlers.quillane;
  const say = (line) => report('log', { line });
  const report = (name, args) =>
    channel.postMessage(JSON.stringify({ id: 0, kind: 'selftest', name, args }));
  const q = window.quillane;
  // The application prepends `const QP_SELFTEST = {mode, rounds, groups, books};`.
  const settings = typeof QP_SELFTEST === 'object' ? QP_SELFTEST : {};
  const mode = settings.mode || 'check';

  const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
  const outcome = (p) => p.then((value) => ({ ok: true, value }), (error) => ({ ok: false, error }));
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  // Polls `find` each frame until it returns something truthy; throws after `ms` (10 s).
  const until = async (find, what, ms = 10000) => {
    for (const end = performance.now() + ms; performance.now() < end; await frame()) {
      const found = find();
      if (found) return found;
    }
    throw new Error(`timed out waiting for ${what}`);
  };
  const byText = (selector, text) =>
    [...document.querySelectorAll(selector)].find((e) => e.textContent.trim() === text);
  const snapshot = async (name) => { await frame(); await frame(); await q.invoke('__selftest_snapshot', { name }); };

  // The first load leaves slow calls pending and reloads the page; their late results must not
  // settle the calls of the reloaded page, whose ids start again from the same numbers.
  const kCalls = 20;
  const kOldMs = 4000;
  const kNewMs = 4500;  // ends after the old results, as the new calls start later
  function leaveCallsAndReload() {
    window.name = JSON.stringify({ qpReloadedAt: Date.now() });
    for (let i = 0; i < kCalls; i++) q.invoke('__selftest_slow', { ms: kOldMs, answer: 'old page' });
    location.reload();
  }
  async function checkAfterReload(failures, expect) {
    let left;
    try { left = JSON.parse(window.name).qpReloadedAt; } catch { left = undefined; }
    expect(typeof left === 'number', 'the page was not reloaded before the check');
    // The new calls are made while the old ones are still running, or the check would prove nothing.
    expect(typeof left === 'number' && Date.now() < left + kOldMs - 500,
           `the reload took ${Date.now() - left} ms, too long for the late results to overlap`);
    const answers = await Promise.all(
      Array.from({ length: kCalls }, () => outcome(q.invoke('__selftest_slow', { ms: kNewMs, answer: 'new page' }))));
    const wrong = answers.filter((a) => !a.ok || a.value !== 'new page');
    expect(wrong.length === 0, `calls of the reloaded page settled by others: ${JSON.stringify(wrong)}`);
  }


  // Sets a React-controlled field as typing does.
  const type = (el, value) => {
    const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, value);
    el.dispatchEvent(new Event('input', { bubbles: true }));
  };
  const fieldIn = (root, label) => {
    const l = [...root.querySelectorAll('label')].find((e) => e.textContent.trim() === label);
    return l && document.getElementById(l.htmlFor);
  };
  const toast = (title) => [...document.querySelectorAll('.toast')].find((t) => t.textContent.includes(title));
  const ctrlClick = (el) => el.dispatchEvent(new MouseEvent('click', { bubbles: true, ctrlKey: true }));

  async function journey(expect) {
    const key = typeof settings.openai_key === 'string' ? settings.openai_key : '';
    if (key) type(await until(() => fieldIn(document, 'API Key'), 'the OpenAI API Key field'), key);
    (await until(() => byText('button', 'Save Settings'), 'Save Settings')).click();
    await until(() => toast('Settings saved'), 'the "Settings saved" toast');
    await snapshot('journeysettings');

    (await until(() => byText('[role=tab]', 'Library'), 'the Library tab')).click();
    const rows = await until(() => {
      const found = [...document.querySelectorAll('[role=listbox] [role=option]')];
      return found.length >= 3 && found;
    }, 'the kept book list');
    rows[0].click();
    ctrlClick(rows[1]);
    ctrlClick(rows[2]);
    const menu = document.querySelector('button[aria-label="Enrich metadata"], button[title="Enrich metadata"]');
    const entry = menu && (menu.click(), await sleep(200),
      [...document.querySelectorAll('[role=menuitem], button')].find((e) => e.textContent.includes('Classification & Tagging')));
    if (entry) {
      entry.click();
      await until(() => toast('Classification Complete'), 'the classification toast', 30000);
      await snapshot('journeyclassified');
    } else {
      say('journey: classification skipped, waiting for the "Classification & Tagging" menu entry');
    }

    rows[0].click();
    (await until(() => byText('button', 'Edit'), 'the Edit button')).click();
    const editor = await until(() => document.querySelector('[role=dialog]'), 'the editor');
    type(fieldIn(editor, 'Title'), 'Window Journey Title');
    type(fieldIn(editor, 'Series'), 'Window Saga');
    type(fieldIn(editor, 'Book Number'), '4');
    await snapshot('journeyedit');
    byText('button', 'Save Changes').click();
    await until(() => !document.querySelector('[role=dialog]'), 'the editor to close');
    await until(() => [...document.querySelectorAll('h2')].find((h) => h.textContent.startsWith('Window Journey Title')),
                'the edited title in the detail panel');
    await snapshot('journeysaved');

    // The bar's buttons ignore clicks while another run is busy: wait until push is available.
    (await until(() => {
      const b = document.querySelector('button[aria-label="Push to AudiobookShelf"]');
      return b && b.getAttribute('aria-disabled') !== 'true' ? b : null;
    }, 'the push button')).click();
    (await until(() => byText('button', 'Push to ABS'), 'the push confirmation')).click();
    const done = await until(() => toast('Push complete') || toast('Push finished') || toast('Push failed'), 'the push summary', 30000);
    expect(/Push complete/.test(done.textContent), `push summary: ${done.textContent}`);
    await snapshot('journeypushed');
  }

  async function check() {
    const failures = [];
    const expect = (cond, what) => { if (!cond) failures.push(what); };
    const reloaded = checkAfterReload(failures, expect);

    // An event reaches a listener, and stops reaching it after unlisten.
    const seen = [];
    const unlisten = q.listen('selftest_progress', (p) => seen.push(p));
    const emitted = await outcome(q.invoke('__selftest_emit', { current: 1, total: 2 }));
    expect(emitted.ok, `emit round trip: ${emitted.error}`);
    expect(seen.length === 1 && seen[0].phase === 'testing' && seen[0].current === 1 &&
           seen[0].total === 2, `event payload: ${JSON.stringify(seen)}`);
    unlisten();
    await outcome(q.invoke('__selftest_emit', { current: 2, total: 2 }));
    expect(seen.length === 1, 'an event reached a listener after unlisten');

    // A real command round trip.
    const config = await outcome(q.invoke('get_config', {}));
    expect(config.ok && config.value && typeof config.value === 'object' && !Array.isArray(config.value),
           `get_config: ${config.ok ? JSON.stringify(config.value) : config.error}`);
    const providers = await outcome(q.invoke('get_available_providers'));
    expect(providers.ok && providers.value.length === 10 && providers.value[0].id === 'goodreads',
           `get_available_providers: ${JSON.stringify(providers)}`);

    // Rejections carry plain text.
    const unknown = await outcome(q.invoke('no_such_command', {}));
    expect(!unknown.ok && unknown.error === 'Command no_such_command not found',
           `unknown command: ${JSON.stringify(unknown)}`);
    const badArgs = await outcome(q.invoke('remove_dna_tags', {}));
    expect(!badArgs.ok && badArgs.error ===
           'invalid args `tags` for command `remove_dna_tags`: command remove_dna_tags missing required key tags',
           `missing key: ${JSON.stringify(badArgs)}`);

    // A call whose text the back end cannot read (a lone UTF-16 surrogate, as cutting a string
    // in the middle of an emoji leaves) is rejected with the reason, never left waiting.
    const unreadable = await outcome(Promise.race([
      q.invoke('remove_dna_tags', { tags: ['cut \ud83d'] }),
      sleep(3000).then(() => Promise.reject('never settled')),
    ]));
    expect(!unreadable.ok && String(unreadable.error).startsWith("the call's JSON could not be read: "),
           `unreadable call: ${JSON.stringify(unreadable)}`);

    // The five dialogs open and answer (the application answers them itself in this mode).
    const asked = await outcome(q.dialog.ask('Proceed with the self-test?', { title: 'Self-test', kind: 'warning' }));
    expect(asked.ok && asked.value === true, `ask: ${JSON.stringify(asked)}`);
    const confirmed = await outcome(q.dialog.confirm('Confirm the self-test?'));
    expect(confirmed.ok && confirmed.value === true, `confirm: ${JSON.stringify(confirmed)}`);
    const shown = await outcome(q.dialog.message('Self-test message', 'Self-test'));
    expect(shown.ok && shown.value === null, `message: ${JSON.stringify(shown)}`);
    const opened = await outcome(q.dialog.open({
      directory: false, multiple: false, filters: [{ name: 'Images', extensions: ['jpg', 'jpeg', 'png', 'webp'] }],
    }));
    expect(opened.ok && opened.value === null, `open: ${JSON.stringify(opened)}`);
    const folder = await outcome(q.dialog.open({ directory: true }));
    expect(folder.ok && folder.value === null, `open folder: ${JSON.stringify(folder)}`);
    const saved = await outcome(q.dialog.save({ defaultPath: '/tmp/quillane-selftest.json' }));
    expect(saved.ok && saved.value === null, `save: ${JSON.stringify(saved)}`);

    // The Content-Security-Policy blocks inline scripts.
    window.__qpInlineRan = false;
    const s = document.createElement('script');
    s.textContent = 'window.__qpInlineRan = true;';
    document.head.appendChild(s);
    await sleep(50);
    expect(window.__qpInlineRan === false, 'an inline script ran despite the policy');

    // Navigation to another origin is refused.
    const before = location.href;
    location.href = 'about:blank';
    await sleep(300);
    expect(location.href === before, `navigated away to ${location.href}`);

    await snapshot('window');

    // With a server configured, the library loads into the list in the real window.
    const books = Number(settings.books || 0);
    if (books > 0) {
      (await until(() => byText('button', 'Load from AudiobookShelf'), 'the load button')).click();
      const first = await until(() => document.querySelector('[role=listbox] [role=option]'), 'the loaded book list', 60000);
      expect(first.getAttribute('aria-setsize') === String(books),
             `the list holds ${first.getAttribute('aria-setsize')} books, not ${books}`);
      const rows = document.querySelectorAll('[role=listbox] [role=option]').length;
      expect(rows > 0 && rows <= 40, `${rows} rows exist for ${books} books`);
      await snapshot('library');
    }

    // The Settings tab, opened as a user opens it, shows the stored address and providers. The
    // address is compared, never reported, like every settings value that may hold a secret.
    (await until(() => byText('[role=tab]', 'Settings'), 'the Settings tab')).click();
    const url = await until(() => document.getElementById(byText('label', 'Server URL')?.htmlFor),
                            'the Server URL field');
    expect(config.ok && url.value === config.value.abs_base_url, 'Server URL does not show the stored address');
    (await until(() => byText('.collapsible-title', 'Metadata Providers'), 'the providers section'))
      .closest('button').click();
    const section = document.querySelector('section[aria-label="Metadata Providers"]');
    const rows = await until(() => {
      const found = [...section.querySelectorAll('[role=switch]')];
      return found.length > 0 && found;
    }, 'the provider switches');
    const shownProviders = rows.map((sw) => `${sw.labels[0].textContent}:${sw.getAttribute('aria-checked')}`);
    const storedProviders = config.ok ? config.value.custom_providers.map((p) => `${p.name}:${p.enabled}`) : [];
    expect(JSON.stringify(shownProviders) === JSON.stringify(storedProviders),
           `providers shown ${JSON.stringify(shownProviders)}, stored ${JSON.stringify(storedProviders)}`);
    await snapshot('settings');

    // The journey in the real window: settings saved from the page, three books classified
    // (when the enrichment menu offers it), one book edited and pushed; the window test then
    // reads the pushed title back from the fake server.
    if (books > 0) await journey(expect);

    await reloaded;

    // Only the shape of the settings: their values may hold secrets.
    report('result', { ok: failures.length === 0, failures, config_keys: config.ok ? Object.keys(config.value).length : 0 });
  }

  async function bench() {
    const rounds = Math.max(2, Number(settings.rounds || 10));
    const count = Number(settings.groups || 10000);
    const small = [];
    for (let i = 0; i < rounds; i++) {
      const t = performance.now();
      await q.invoke('get_available_providers');
      small.push(performance.now() - t);
    }
    const large = [];
    let groups = 0;
    for (let i = 0; i < rounds; i++) {
      const t = performance.now();
      const value = await q.invoke('__bench_groups', { count });
      large.push(performance.now() - t);
      groups = value.groups.length;
    }
    const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
    // The first large round also builds the result on the back end; it is left out.
    const timed = large.slice(1);
    report('bench', {
      rounds, groups,
      small_median_ms: median(small),
      large_median_ms: median(timed), large_min_ms: Math.min(...timed), large_max_ms: Math.max(...timed),
      large_ms: large,
    });
  }

  const start = async () => {
    const reloaded = window.name.includes('qpReloadedAt');
    await frame();
    await frame();
    if (!reloaded) report('painted', { page_ms: performance.now() });
    if (mode === 'check' && !reloaded) {
      leaveCallsAndReload();
      return;
    }
    try {
      if (mode === 'bench') await bench(); else await check();
    } catch (e) {
      report('result', { ok: false, failures: [`${e} ${(e && e.stack) || ''}`] });
    }
  };
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', start, { once: true });
  } else {
    start();
  }
})();
