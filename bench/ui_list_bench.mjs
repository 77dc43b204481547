#!/usr/bin/env node
// The book list with a large library, in Chromium against `quillane-harness serve` and the fake
// Audiobookshelf server: the library is loaded through the page's own load flow, then
//   filtering: a search word typed into the search box, timed with the Performance API from the
//     input event to the list's rows committed and laid out (targets: at most 50 ms);
//   scrolling: the list scrolled to its end in steps of one viewport per animation frame, each
//     frame timed from its start to the new rows committed and laid out, and the intervals
//     between frames (target: frames under 16 ms);
//   thumbnails: the list scrolled one viewport at a time from the top, waiting at each step until
//     the window's thumbnails arrived (half the generated books have a server cover), with the
//     same frame timings over the whole walk, and the page's memory (JavaScript heap after a
//     garbage collection, DOM nodes, and the resident memory of the browser's processes) before
//     and after the walk: only the window's pictures are kept.
// Not part of the test run. Build first (cmake --build build; ui/dist via npm run build), then:
//   tools/with-session.sh node bench/ui_list_bench.mjs [BOOKS]     (default 10000)
import { execFileSync } from 'node:child_process';
import {
  launchBrowser, openPage, startFakeAbs, until, writeServerSettings,
} from '../tests/e2e/support.mjs';

const BOOKS = Number(process.argv[2] ?? 10000);
const WORDS = ['saga 7', 'mara', 'generated book 9999', 'fantasy', 'corin dale', 'nothing-matches'];

/** Resident memory (MB) of the browser processes started by this process (not the servers). */
function browserRss() {
  const rows = execFileSync('ps', ['-e', '-o', 'pid=,ppid=,rss=,comm='], { encoding: 'utf8' })
    .trim().split('\n').map((l) => l.trim().split(/\s+/)).map(([pid, ppid, kb, comm]) => [+pid, +ppid, +kb, comm]);
  const children = new Map();
  for (const [pid, ppid] of rows) (children.get(ppid) ?? children.set(ppid, []).get(ppid)).push(pid);
  const rss = new Map(rows.map(([pid, , kb, comm]) => [pid, /^chrom/.test(comm) ? kb : 0]));
  let total = 0;
  const stack = [...(children.get(process.pid) ?? [])];
  while (stack.length) {
    const pid = stack.pop();
    total += rss.get(pid) ?? 0;
    stack.push(...(children.get(pid) ?? []));
  }
  return +(total / 1024).toFixed(1);
}

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  return { n: s.length, median: +at(0.5).toFixed(2), p95: +at(0.95).toFixed(2), max: +s[s.length - 1].toFixed(2) };
};

const abs = await startFakeAbs({ books: BOOKS });
const browser = await launchBrowser();
const w = await openPage(browser);
try {
  writeServerSettings(w.configPath, abs);
  const { page } = w;
  await page.goto(w.server.url);
  const started = Date.now();
  await page.getByRole('button', { name: 'Load from AudiobookShelf' }).click();
  await page.getByRole('listbox', { name: 'Books' }).waitFor({ timeout: 300_000 });
  const loadMs = Date.now() - started;
  console.error(`loaded in ${loadMs} ms`);
  const setSize = await page.locator('[role=option]').first().getAttribute('aria-setsize');
  if (setSize !== String(BOOKS)) throw new Error(`the list holds ${setSize} books, not ${BOOKS}`);
  await page.waitForTimeout(500);

  // Filtering: the input event to the rows committed and laid out.
  const filtering = await page.evaluate(async (words) => {
    const input = document.querySelector('input[type=search]');
    const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
    const shown = () => document.querySelector('.book-list')?.textContent ?? '';
    const status = () => document.querySelector('.list-status [role=status]')?.textContent ?? '';
    const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    const out = [];
    for (let round = 0; round < 3; round++) {
      for (const word of [...words, '']) {
        await frame();
        const before = shown();
        performance.mark('filter-start');
        setValue.call(input, word);
        input.dispatchEvent(new Event('input', { bubbles: true }));
        // React applies a typed change at once; wait (a few ticks at most) in case it did not.
        for (let i = 0; i < 50 && shown() === before; i++) await new Promise((r) => setTimeout(r, 0));
        document.querySelector('.book-list').getBoundingClientRect();
        performance.mark('filter-end');
        const m = performance.measure(`filter ${word || '(cleared)'}`, 'filter-start', 'filter-end');
        out.push({ word: word || '(cleared)', ms: m.duration, shown: status() });
      }
    }
    return out;
  }, WORDS);

  // Scrolling to the end, one viewport per frame.
  const scrolling = await page.evaluate(async () => {
    const list = document.querySelector('[role=listbox]');
    const content = list.querySelector('.list-content');
    const work = [];
    const intervals = [];
    const long = [];
    let frameStart = 0;
    const observer = new MutationObserver(() => {
      content.lastElementChild?.getBoundingClientRect();
      work.push(performance.now() - frameStart);
    });
    observer.observe(content, { childList: true });
    let loaf = null;
    try {
      loaf = new PerformanceObserver((l) => l.getEntries().forEach((e) => long.push(e.duration)));
      loaf.observe({ type: 'long-animation-frame', buffered: false });
    } catch {
      loaf = null;
    }
    await new Promise((done) => {
      let last = 0;
      const step = (ts) => {
        if (last) intervals.push(ts - last);
        last = ts;
        frameStart = performance.now();
        if (list.scrollTop + list.clientHeight >= list.scrollHeight - 1) {
          setTimeout(done, 300);
          return;
        }
        list.scrollTop += list.clientHeight;
        requestAnimationFrame(step);
      };
      requestAnimationFrame(step);
    });
    observer.disconnect();
    loaf?.disconnect();
    const lastRow = list.querySelector(`[role=option][aria-posinset="${list.querySelector('[role=option]').getAttribute('aria-setsize')}"]`);
    return { work, intervals, long, reachedEnd: lastRow !== null, rows: list.querySelectorAll('[role=option]').length };
  });
  await until(async () => scrolling.reachedEnd, 'the last row');
  console.error('scrolled to the end');

  // Thumbnails: one viewport per step from the top, each step waiting until the window's pictures
  // stopped arriving; frames are timed over the whole walk.
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  const memory = async () => {
    await cdp.send('HeapProfiler.collectGarbage');
    const { metrics } = await cdp.send('Performance.getMetrics');
    const m = Object.fromEntries(metrics.map((x) => [x.name, x.value]));
    return { js_heap_mb: +(m.JSHeapUsedSize / 2 ** 20).toFixed(1), dom_nodes: m.Nodes, browser_rss_mb: browserRss() };
  };
  const shownThumbs = () => page.locator('.book-thumb img').count();
  await page.evaluate(() => {
    const list = document.querySelector('[role=listbox]');
    list.scrollTop = 0;
    window.__thumbFrames = { work: [], intervals: [], long: [] };
    const t = window.__thumbFrames;
    let last = 0;
    const tick = (ts) => {
      if (last) t.intervals.push(ts - last);
      last = ts;
      if (!t.stop) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    try {
      t.observer = new PerformanceObserver((l) => l.getEntries().forEach((e) => t.long.push(e.duration)));
      t.observer.observe({ type: 'long-animation-frame', buffered: false });
    } catch {
      t.observer = null;
    }
  });
  const settle = async () => {
    let before = -1;
    for (let still = 0; still < 3;) {
      await page.waitForTimeout(100);
      const now = await shownThumbs();
      still = now === before ? still + 1 : 0;
      before = now;
    }
    return before;
  };
  await settle();
  const memoryBefore = await memory();
  const STEPS = 60;
  const perStep = [];
  const walkStarted = Date.now();
  for (let i = 0; i < STEPS; i++) {
    perStep.push(await page.evaluate(async () => {
      const list = document.querySelector('[role=listbox]');
      const content = list.querySelector('.list-content');
      // The rows change within a frame or two; a step that leaves the window as it was (near the
      // top, where the rows above are already there) changes nothing and is not timed.
      const done = new Promise((r) => {
        // Timed from the start of the frame that changed the rows (the frame's animation time).
        const observer = new MutationObserver(() => {
          content.lastElementChild?.getBoundingClientRect();
          observer.disconnect();
          r(performance.now() - document.timeline.currentTime);
        });
        observer.observe(content, { childList: true });
        requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => {
          observer.disconnect();
          r(null);
        }, 50)));
      });
      list.scrollTop += list.clientHeight;
      return done;
    }));
    await settle();
    if (i % 10 === 9) console.error(`thumbnail step ${i + 1}`);
  }
  const walkMs = Date.now() - walkStarted;
  const thumbsAtEnd = await shownThumbs();
  const rowsAtEnd = await page.locator('[role=option]').count();
  const thumbFrames = await page.evaluate(() => {
    const t = window.__thumbFrames;
    t.stop = true;
    t.observer?.disconnect();
    return { intervals: t.intervals, long: t.long };
  });
  const memoryAfter = await memory();

  const byWord = {};
  for (const f of filtering) (byWord[f.word] ??= []).push(f.ms);
  console.log(JSON.stringify({
    books: BOOKS,
    load_ms: loadMs,
    filtering_ms: stats(filtering.filter((f) => f.word !== '(cleared)').map((f) => f.ms)),
    // The first search after the load also reads every book's searched values once.
    filtering_first_search_ms: +filtering[0].ms.toFixed(2),
    filtering_by_word_ms: Object.fromEntries(Object.entries(byWord).map(([k, v]) => [k, stats(v).median])),
    scroll_frame_work_ms: stats(scrolling.work),
    scroll_frame_interval_ms: stats(scrolling.intervals),
    scroll_frames_of_16ms_or_more: scrolling.work.filter((ms) => ms >= 16).length,
    scroll_long_animation_frames: scrolling.long.length,
    rows_existing_at_end: scrolling.rows,
    thumbnails: {
      steps: STEPS,
      walk_ms: walkMs,
      step_frame_work_ms: stats(perStep.filter((ms) => ms !== null)),
      frame_interval_ms: stats(thumbFrames.intervals),
      frames_of_50ms_or_more: thumbFrames.intervals.filter((ms) => ms >= 50).length,
      long_animation_frames: thumbFrames.long.length,
      shown_at_end: thumbsAtEnd,
      rows_existing_at_end: rowsAtEnd,
      memory_before_walk: memoryBefore,
      memory_after_walk: memoryAfter,
    },
  }, null, 2));
} finally {
  await w.close();
  await browser.close();
  await abs.stop();
}
