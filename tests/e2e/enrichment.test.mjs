// The action bar, the enrichment menu and the enrichment runs in Chromium against the harness,
// the fake Audiobookshelf server and the fake OpenAI (build/tests/quillane-fake-openai) with
// scripted replies. Screenshots go to build/e2e/enrich-*.png.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { openPage, outDir, root, seriousViolations, startServices, until } from './support.mjs';

const CLASSIFIED = JSON.stringify({
  genres: ['Fantasy', 'Adventure'], tags: ['found-family', 'epic-fantasy'], age_category: 'Adult', min_age: 16,
  content_rating: 'PG-13', age_tags: ['age-adult'], intended_for_kids: false,
  dna: { structure: 'linear', pacing: 'fast', audio_friendliness: 7, spectrums: [], moods: [] },
  themes: ['Identity'], tropes: ['Quest'],
});
const WRITTEN = 'A keeper of a lonely lighthouse finds a map that leads her along the coast. Narrated by Kim Lo.';
const SEED = {
  books: [
    { title: 'Ember Road', authors: ['Ana Vell'], genres: ['Mystery'], tags: ['dna:pace:slow', 'old-tag', 'epic-fantasy'], duration: 3600 },
    { title: 'Glass Harbor', authors: ['Ida Moss'], genres: ['Mystery'], duration: 3600 },
    { title: 'Salt Lines', authors: ['Tomas Reed'], genres: ['Mystery'], duration: 3600 },
  ],
};

let browser;
let abs;
let openai;
let services;
before(async () => {
  services = await startServices({
    abs: { seed: SEED },
    openai: {
      // "Glass Harbor" gets a reply that is no JSON: its classification fails.
      replies: [
        { prompt: 'Title: Glass Harbor\n', text: 'I would rather not say.', delay_ms: 300 },
        { prompt: 'assigning descriptive tags', text: '["cozy", "slow-burn"]', delay_ms: 600 },
        { prompt: 'for "Glass Harbor" by', text: 'No.', delay_ms: 300 },
        { prompt: 'Current title: "Glass Harbor"', text: 'No.', delay_ms: 300 },
        { prompt: 'Current title: "Ember Road"', delay_ms: 600,
          text: JSON.stringify({ title: 'The Ember Road', author: 'Ana Vell', subtitle: 'A Coastal Tale', confidence: 90 }) },
        { prompt: 'Current title: "Salt Lines"', delay_ms: 600,
          text: JSON.stringify({ title: 'Salt Lines', author: 'Tomas Reed', subtitle: 'Poems of the Tide', confidence: 90 }) },
        { prompt: 'Write a brief audiobook description', text: JSON.stringify({ description: WRITTEN, was_valid: false, was_generated: true }),
          delay_ms: 600 },
      ],
      fallback: { text: CLASSIFIED, delay_ms: 900 },
    },
  });
  ({ browser, abs, openai } = services);
});
after(() => services?.stop());

function writeSettings(configPath) {
  writeFileSync(configPath, JSON.stringify({
    abs_base_url: abs.baseUrl, abs_api_token: abs.token, abs_library_id: abs.libraryId, openai_api_key: openai.key,
    backup_tags: true, genre_enforcement: true, custom_providers: [],
  }, null, 2));
}

async function loadedPage() {
  const w = await openPage(browser);
  mkdirSync(join(w.home, '.local/share/Quillane'), { recursive: true });
  writeSettings(w.configPath);
  await w.page.goto(w.server.url);
  await w.page.getByRole('button', { name: 'Load from AudiobookShelf' }).click();
  await w.page.getByRole('listbox', { name: 'Books' }).waitFor();
  return w;
}

const chips = (page, heading) =>
  page.getByRole('region', { name: 'Book details' }).locator(`h3:has-text("${heading}") + ul li`).allTextContents();

async function showBook(page, title) {
  await page.locator('[role=option]', { hasText: title }).first().click();
  await page.getByRole('region', { name: 'Book details' }).getByText(title).first().waitFor();
}

/** Selects every book and opens the enrichment menu with its individual operations shown. */
async function openMenuForAll(page) {
  const bar = page.getByRole('toolbar', { name: 'Library actions' });
  if (await bar.getByRole('button', { name: 'Select all' }).count()) await bar.getByRole('button', { name: 'Select all' }).click();
  await bar.getByRole('button', { name: 'Enrich metadata' }).click();
  const menu = page.getByRole('menu', { name: 'Enrich metadata' });
  const individual = menu.getByRole('menuitem', { name: 'Individual Operations' });
  if ((await individual.getAttribute('aria-expanded')) !== 'true') await individual.click();
  return menu;
}

test('the bar and menu with estimates; Classification & Tagging on 3 books with one model failure', async () => {
  const w = await loadedPage();
  try {
    const { page } = w;
    const bar = page.getByRole('toolbar', { name: 'Library actions' });
    await bar.getByText('3 books').waitFor();
    await bar.getByRole('button', { name: 'Select all' }).click();
    await bar.getByText('3 selected').waitFor();
    await bar.screenshot({ path: join(outDir, 'enrich-action-bar.png') });

    await bar.getByRole('button', { name: 'Enrich metadata' }).click();
    const menu = page.getByRole('menu', { name: 'Enrich metadata' });
    await menu.getByRole('menuitem', { name: 'Individual Operations' }).click();
    const cost = (name) => menu.getByRole('menuitem', { name: new RegExp(`^${name}`) }).locator('.enrich-cost').textContent();
    assert.match(await cost('Classification & Tagging'), /<1¢$/);
    assert.match(await cost('Run All'), /~1¢$/); // 3 × 0.0026 dollars
    await page.screenshot({ path: join(outDir, 'enrich-menu.png') });
    assert.deepEqual(await seriousViolations(page), [], 'serious violations with the menu open');

    await menu.getByRole('menuitem', { name: /^Classification & Tagging/ }).click();
    const card = page.getByRole('region', { name: /^Classification & Tagging: \d of 3$/ });
    await card.waitFor();
    assert.equal(await bar.getByRole('button', { name: 'Enrich metadata' }).getAttribute('aria-disabled'), 'true');
    await until(async () => /✗ 1/.test(await card.textContent()), 'the failed book on the card');
    await page.screenshot({ path: join(outDir, 'enrich-batch-card.png') });
    // One book of three failed: the run is complete, but not in green, and says why beside the counts.
    const done = page.locator('.toast', { hasText: 'Classification Complete' });
    await done.getByText(/^2 classified, 1 failed\. 1 of 3 books failed/).waitFor();
    assert.match(await done.getAttribute('class'), /toast-warning/);
    await card.waitFor({ state: 'detached', timeout: 60_000 });

    await showBook(page, 'Ember Road');
    assert.deepEqual(await chips(page, 'Genres'), ['Fantasy', 'Adventure']);
    const tags = await chips(page, 'Tags');
    assert.ok(tags.includes('found-family') && tags.includes('age-adult'), `tags ${tags}`);
    assert.ok(tags.some((t) => t.startsWith('dna:')), `dna tags in ${tags}`);
    // The user's own tag stays, after the run's; the run's kinds of tag are replaced.
    assert.equal(tags.at(-1), 'old-tag', `own tag kept last: ${tags}`);
    assert.ok(!tags.includes('dna:pace:slow'), `the old dna: tag replaced: ${tags}`);
    assert.equal(tags.filter((t) => t === 'epic-fantasy').length, 1, `a kept vocabulary tag listed once: ${tags}`);
    await showBook(page, 'Glass Harbor');
    assert.deepEqual(await chips(page, 'Genres'), ['Mystery']);
    assert.deepEqual(await chips(page, 'Tags'), []);
    assert.deepEqual(w.errors, []);
  } finally {
    await w.close();
  }
});

test('Run All runs gathering and its four steps in order', async () => {
  const w = await loadedPage();
  try {
    const { page } = w;
    await (await openMenuForAll(page)).getByRole('menuitem', { name: /^Run All/ }).click();
    const panel = page.getByRole('region', { name: /Run All Enrichment/ });
    await panel.waitFor();
    const seen = [];
    await until(async () => {
      const line = await panel.locator('.op-line').textContent().catch(() => null);
      if (line && seen.at(-1) !== line) seen.push(line);
      return line?.includes('Complete!') ?? false;
    }, 'Run All to complete', 90_000);
    const steps = seen.map((l) => l.match(/Step (\d)\/5/)?.[1]).filter(Boolean);
    assert.deepEqual([...new Set(steps)], steps, `steps seen once each: ${seen.join(' | ')}`);
    assert.deepEqual(steps.map(Number), [...steps.map(Number)].sort(), `steps in order: ${seen.join(' | ')}`);
    assert.ok(steps.includes('3') && steps.includes('4'), `steps seen: ${seen.join(' | ')}`);
    await panel.waitFor({ state: 'detached', timeout: 60_000 });
    await showBook(page, 'Salt Lines');
    assert.deepEqual(await chips(page, 'Genres'), ['Fantasy', 'Adventure']);
  } finally {
    await w.close();
  }
});

test('AI Tags on 3 books: new tags, the dna: and own tags kept, a model failure leaves its book alone', async () => {
  const w = await loadedPage();
  try {
    const { page } = w;
    await (await openMenuForAll(page)).getByRole('menuitem', { name: /^AI Tags/ }).click();
    const panel = page.getByRole('region', { name: /^GPT Assigning Tags: \d of 3 books$/ });
    await panel.waitFor();
    await until(async () => /2 done/.test(await panel.textContent()) && /1 failed/.test(await panel.textContent()),
      'two tagged and one failed on the panel');
    await panel.waitFor({ state: 'detached', timeout: 60_000 });
    await showBook(page, 'Ember Road');
    const tags = await chips(page, 'Tags');
    assert.deepEqual(tags.slice(0, 4), ['cozy', 'slow-burn', 'dna:pace:slow', 'old-tag'], `tags ${tags}`);
    assert.ok(!tags.includes('epic-fantasy'), `vocabulary tag replaced: ${tags}`);
    await showBook(page, 'Glass Harbor');
    assert.ok(!(await chips(page, 'Tags')).includes('cozy'));
    assert.deepEqual(await chips(page, 'Genres'), ['Mystery']);
  } finally {
    await w.close();
  }
});

test('every other individual operation runs on 3 books with its progress panel', async () => {
  const w = await loadedPage();
  try {
    const { page } = w;
    const bar = page.getByRole('toolbar', { name: 'Library actions' });
    for (const [entry, heading] of [
      ['Fix Titles', /^Fixing Titles: \d of 3$/],
      ['Fix Subtitles', /^Fixing Subtitles: \d of 3$/],
      ['Fix Authors', /^Fixing Authors: \d of 3$/],
      ['Fix Descriptions', /^GPT Fixing Descriptions: \d of 3 books$/],
      ['Lookup Age', /^Looking up Age Ratings: \d of 3$/],
      ['Generate DNA', /^Generating BookDNA: \d of 3$/],
      ['Fix Pub Date', /^Fixing Years: \d of 3$/],
    ]) {
      await until(async () => (await bar.getByRole('button', { name: 'Enrich metadata' }).getAttribute('aria-disabled')) === 'false',
        `the page to be idle before ${entry}`, 20_000);
      await (await openMenuForAll(page)).getByRole('menuitem', { name: new RegExp(`^${entry}`) }).click();
      const panel = page.getByRole('region', { name: heading });
      await panel.waitFor({ timeout: 60_000 });
      await panel.waitFor({ state: 'detached', timeout: 60_000 });
    }
    assert.deepEqual(w.errors, []);
  } finally {
    await w.close();
  }
});

test('Description Processing on 3 books writes descriptions and the credited narrator; a failure leaves its book alone', async () => {
  const w = await loadedPage();
  try {
    const { page } = w;
    await (await openMenuForAll(page)).getByRole('menuitem', { name: /^Description Processing/ }).click();
    const card = page.getByRole('region', { name: /^Description Processing: \d of 3$/ });
    await card.waitFor();
    const toast = page.locator('.toast', { hasText: 'Description Processing Complete' });
    await toast.waitFor({ timeout: 60_000 });
    assert.match(await toast.textContent(), /2 processed, 1 failed\. 1 of 3 books failed: /);
    await card.waitFor({ state: 'detached' });
    const details = page.getByRole('region', { name: 'Book details' });
    await showBook(page, 'Salt Lines');
    await details.getByText('A keeper of a lonely lighthouse', { exact: false }).first().waitFor();
    await details.getByText('Read by Kim Lo').waitFor();
    await showBook(page, 'Glass Harbor');
    assert.equal(await details.getByText('A keeper of a lonely lighthouse', { exact: false }).count(), 0);
    assert.equal(await details.getByText('Read by').count(), 0);
  } finally {
    await w.close();
  }
});

test('Metadata Resolution on 3 books renames one, gives subtitles, and a failure leaves its book alone', async () => {
  const w = await loadedPage();
  try {
    const { page } = w;
    await (await openMenuForAll(page)).getByRole('menuitem', { name: /^Metadata Resolution/ }).click();
    const card = page.getByRole('region', { name: /^Metadata Resolution: \d of 3$/ });
    await card.waitFor();
    const toast = page.locator('.toast', { hasText: 'Metadata Resolution Complete' });
    await toast.waitFor({ timeout: 60_000 });
    assert.match(await toast.textContent(), /2 resolved, 1 failed\. 1 of 3 books failed: /);
    await card.waitFor({ state: 'detached' });
    const titles = await page.locator('[role=option] .book-title').allTextContents();
    assert.deepEqual([...titles].sort(), ['Glass Harbor', 'Salt Lines', 'The Ember Road']);
    // Both resolved books count one change each (the edited filter); the failed one none.
    await page.getByRole('button', { name: /^Filter and sort/ }).click();
    await page.getByRole('menuitemradio', { name: /^Edited/ }).click();
    await until(async () => (await page.locator('[role=option] .book-title').allTextContents()).sort().join('|') === 'Salt Lines|The Ember Road',
      'the two edited books');
  } finally {
    await w.close();
  }
});
