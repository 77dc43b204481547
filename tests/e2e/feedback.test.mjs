// What the page tells the user when something fails, and what it shows before a push, in
// Chromium against the harness, the fake Audiobookshelf server and the fake OpenAI API: a load
// with a wrong token, a wrong library or a dead address; runs and Fix Title with a wrong OpenAI
// key; the push dialog of a one-field edit; Cancel with edits; the list's height while a run
// starts and toasts show; axe on the views and dialogs on the way. Screenshots go to
// build/e2e/feedback-*.png.
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import {
  allViolations, openPage, outDir, startServices, until, writeServerSettings,
} from './support.mjs';

const SEED = {
  books: [
    { id: 'li_harbor', title: 'Harbor Lights', authors: ['Ann Lee'], narrators: ['Ruth Bell'], genres: ['Mystery'] },
    { id: 'li_field', title: 'Quiet Field', authors: ['Tom Reyes'] },
    { id: 'li_stone', title: 'Stone Bell', authors: ['Ivo Marsh'] },
  ],
};
const KEY_REFUSED = 'OpenAI refused the API key — check the OpenAI key in Settings.';

let browser;
let abs;
let openai;
let services;
before(async () => {
  // Classification replies come late, so a run's card is up long enough to be measured.
  services = await startServices({
    abs: { seed: SEED },
    openai: { replies: [], fallback: { text: JSON.stringify({ genres: ['Mystery'], tags: ['calm'] }), delay_ms: 1500 } },
  });
  ({ browser, abs, openai } = services);
});
after(() => services?.stop());

/** A page whose settings point at `server` (and the fake OpenAI with `key`), opened on the Library. */
async function pageWith(server, key = openai.key, options = {}) {
  const w = await openPage(browser, options);
  writeServerSettings(w.configPath, server);
  if (key !== null) {
    const settings = JSON.parse(readFileSync(w.configPath, 'utf8'));
    writeFileSync(w.configPath, JSON.stringify({ ...settings, openai_api_key: key }, null, 2));
  }
  await w.page.goto(w.server.url);
  return w;
}

async function load(page, books) {
  await page.getByRole('button', { name: 'Load from AudiobookShelf' }).click();
  await until(async () => (await page.locator('[role=option]').count()) === books, `${books} books in the list`, 30_000);
}

const errorToasts = (page) => page.locator('.toast-error');
const text = async (loc) => (await loc.textContent()).replace(/\s+/g, ' ').trim();
/** A toast's title and message as "title | message". */
const toastLine = async (loc) => `${await text(loc.locator('.toast-title'))} | ${await text(loc.locator('.toast-message'))}`;

test('a load with a wrong token, a wrong library or a dead address says why and what to do', async () => {
  const cases = [
    { name: 'wrong token', server: { ...abs, token: 'not-the-token' }, want: 'The server refused the API token — check it in Settings.' },
    { name: 'wrong library', server: { ...abs, libraryId: 'lib_missing' }, want: 'The server has no library with this ID — check the library ID in Settings.' },
    { name: 'dead address', server: { ...abs, baseUrl: 'http://127.0.0.1:9' },
      want: 'The server at http://127.0.0.1:9 cannot be reached — check the address in Settings and that the server is running.' },
  ];
  for (const c of cases) {
    const w = await pageWith(c.server, null);
    try {
      const { page } = w;
      await page.getByRole('button', { name: 'Load from AudiobookShelf' }).click();
      const toast = errorToasts(page);
      await toast.waitFor({ timeout: 30_000 });
      assert.equal(await toastLine(toast), `Loading the library failed | ${c.want}`, c.name);
      assert.equal(await page.locator('[role=option]').count(), 0, c.name);
      assert.deepEqual(await allViolations(page), [], `violations with the ${c.name} toast`);
      await page.screenshot({ path: join(outDir, `feedback-load-${c.name.replace(/ /g, '-')}.png`) });
    } finally {
      await w.close();
    }
  }
});

test('with a wrong OpenAI key every run kind and Fix Title say so once, with the next step', async () => {
  const w = await pageWith(abs, 'sk-wrong-key-0000');
  try {
    const { page } = w;
    await load(page, 3);
    await page.getByRole('button', { name: 'Select all' }).click();
    await page.getByRole('button', { name: 'Force re-process all (slow)' }).click();
    const runs = [
      { entry: /^Metadata Resolution/, title: 'Metadata Resolution Failed' },
      { entry: /^Classification & Tagging/, title: 'Classification Failed' },
      { entry: /^Description Processing/, title: 'Description Processing Failed' },
      { entry: /^Generate DNA/, title: 'DNA Generation Failed', individual: true },
      { entry: /^AI Tags/, title: 'AI Tags Failed', individual: true },
    ];
    for (const r of runs) {
      await page.getByRole('button', { name: 'Enrich metadata' }).click();
      if (r.individual) await page.getByRole('menuitem', { name: /^Individual Operations/ }).click();
      await page.getByRole('menuitem', { name: r.entry }).click();
      const toast = errorToasts(page);
      await toast.first().waitFor({ timeout: 30_000 });
      // Wait until the run is over, then check that it said so once.
      await until(async () => (await page.getByRole('button', { name: 'Enrich metadata' }).getAttribute('aria-disabled')) !== 'true',
        `the ${r.title} run to end`, 30_000);
      assert.equal(await toast.count(), 1, `one failure toast for ${r.title}`);
      assert.equal(await toastLine(toast), `${r.title} | All 3 books failed: ${KEY_REFUSED}`);
      await page.getByRole('button', { name: 'Dismiss notification' }).click();
      await toast.waitFor({ state: 'detached' });
    }

    await page.locator('[role=option]', { hasText: 'Quiet Field' }).click();
    await page.getByRole('region', { name: 'Book details' }).getByRole('button', { name: 'Edit' }).click();
    const editor = page.getByRole('dialog', { name: 'Edit Metadata' });
    await editor.getByRole('button', { name: 'Fix Title' }).click();
    const status = editor.getByRole('status');
    await until(async () => (await status.textContent()) !== '', 'the Fix Title message', 30_000);
    assert.equal(await status.textContent(), `${KEY_REFUSED} The values come from the folder name.`);
    assert.deepEqual(await allViolations(page), [], 'violations in the editor with a message');
    await page.screenshot({ path: join(outDir, 'feedback-wrong-key.png') });
  } finally {
    await w.close();
  }
});

test('the push dialog of a one-field edit lists that field alone; Cancel with edits asks first', async () => {
  const w = await pageWith(abs);
  try {
    const { page } = w;
    await load(page, 3);
    await page.locator('[role=option]', { hasText: 'Harbor Lights' }).click();
    await page.getByRole('region', { name: 'Book details' }).getByRole('button', { name: 'Edit' }).click();
    const editor = page.getByRole('dialog', { name: 'Edit Metadata' });
    await editor.getByLabel('Publisher', { exact: true }).fill('Tide House');

    // Cancel with an edit asks; declining keeps the dialog and the edit.
    w.answerDialog = false;
    await editor.getByRole('button', { name: 'Cancel' }).click();
    await until(async () => w.dialogs.length === 1, 'the discard question');
    assert.match(w.dialogs[0].message, /Discard your unsaved changes/);
    assert.equal(await editor.getByLabel('Publisher', { exact: true }).inputValue(), 'Tide House');
    // So does the close button.
    await editor.getByRole('button', { name: 'Close' }).click();
    await until(async () => w.dialogs.length === 2, 'the second discard question');
    assert.equal(await editor.count(), 1);
    w.answerDialog = true;
    await editor.getByRole('button', { name: 'Save Changes' }).click();
    await editor.waitFor({ state: 'detached' });

    await page.locator('[role=option]', { hasText: 'Quiet Field' }).click({ modifiers: ['Control'] });
    await page.getByRole('button', { name: 'Push to AudiobookShelf' }).click();
    const dialog = page.getByRole('dialog', { name: 'Push to AudiobookShelf' });
    await dialog.waitFor();
    // One book, one field, with its old and new value.
    const changes = dialog.getByRole('list', { name: 'Changes per book' });
    assert.deepEqual(await changes.locator(':scope > li > .push-book').allTextContents(), ['Harbor Lights']);
    assert.deepEqual(await changes.locator('.push-values > li').allTextContents(), ['publisher: (none) → Tide House']);
    const summary = await text(dialog);
    assert.ok(summary.includes('1 book will be pushed'), summary);
    assert.ok(summary.includes('1 selected book has nothing to change and will not be sent.'), summary);
    assert.doesNotMatch(summary, /\d+ (title|author|narrator|genre) updates?/, 'no title, author, narrator or genre counts for a publisher edit');
    assert.deepEqual(await allViolations(page), [], 'violations in the push dialog');
    await page.screenshot({ path: join(outDir, 'feedback-push-one-field.png') });
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await dialog.waitFor({ state: 'detached' });

    // Push with nothing selected says so.
    await page.getByRole('button', { name: 'Clear selection' }).click();
    await page.getByRole('button', { name: 'Push to AudiobookShelf' }).click();
    await page.locator('.toast', { hasText: 'Nothing to push' }).waitFor();
    assert.equal(await dialog.count(), 0);
  } finally {
    await w.close();
  }
});

test('at 1366×768 the list keeps its place and height when a run starts and when toasts show', async () => {
  const w = await pageWith(abs, openai.key, { viewport: { width: 1366, height: 768 } });
  try {
    const { page } = w;
    await load(page, 3);
    const list = page.getByRole('listbox', { name: 'Books' });
    const before = await list.boundingBox();
    const bar = await page.getByRole('button', { name: 'Enrich metadata' }).boundingBox();
    await page.getByRole('button', { name: 'Select all' }).click();
    await page.getByRole('button', { name: 'Force re-process all (slow)' }).click();
    await page.getByRole('button', { name: 'Enrich metadata' }).click();
    await page.getByRole('menuitem', { name: /^Classification & Tagging/ }).click();
    // The card shows while the model answers late.
    await page.getByRole('region', { name: /^Classification & Tagging: \d+ of 3$/ }).waitFor();
    assert.deepEqual(await list.boundingBox(), before, 'the list moved or changed size when the run started');
    assert.deepEqual(await page.getByRole('button', { name: 'Enrich metadata' }).boundingBox(), bar, 'the action bar moved');
    assert.deepEqual(await allViolations(page), [], 'violations with a run card showing');
    await page.screenshot({ path: join(outDir, 'feedback-run-card.png') });
    // The run ends with a toast; the list still has its size.
    await page.locator('.toast.toast-shown').first().waitFor({ timeout: 30_000 });
    assert.deepEqual(await list.boundingBox(), before, 'the list changed size when a toast showed');
    assert.deepEqual(await allViolations(page), [], 'violations with a toast showing');
  } finally {
    await w.close();
  }
});

test('without an OpenAI key the enrichment menu says what to set and leads to Settings', async () => {
  const w = await pageWith(abs, null);
  try {
    const { page } = w;
    await load(page, 3);
    await page.getByRole('button', { name: 'Enrich metadata' }).click();
    const menu = page.getByRole('menu', { name: 'Enrich metadata' });
    assert.match(await text(menu), /need an OpenAI API key.*Settings/);
    assert.ok((await menu.boundingBox()).height > 40, 'the menu is more than an empty box');
    assert.deepEqual(await allViolations(page), [], 'violations in the menu without a key');
    await page.screenshot({ path: join(outDir, 'feedback-menu-no-key.png') });
    await page.getByRole('menuitem', { name: 'Open Settings' }).click();
    await page.getByRole('textbox', { name: 'API Key' }).waitFor();
    assert.deepEqual(await allViolations(page), [], 'violations on the Settings page');
  } finally {
    await w.close();
  }
});
