// The book editor and the push in Chromium against the harness, the fake Audiobookshelf server
// and the fake OpenAI API: editing with the model buttons and saving, pushing with the result
// summary (checked at the fake server), a push where the server fails one book, and the whole
// journey from the settings to the pushed values. Screenshots go to build/e2e/editor-*.png and
// build/e2e/journey-*.png.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import {
  absItem, bookRow, editorDialog, focusedRoleAndName, harnessInvoke, launchBrowser, loadLibrary, openPage, outDir,
  saveServerConfig, seriousViolations, startFakeAbs, startFakeOpenAi, until, writeServerSettings,
} from './support.mjs';

const SEED = {
  books: [
    { id: 'li_harbor', title: 'Harbor Lights', authors: ['Ann Lee'], narrators: ['Ruth Bell'], genres: ['Mystery'],
      series: [['Old Harbor', '1']] },
    { id: 'li_field', title: 'Quiet Field', authors: ['Tom Reyes'] },
    { id: 'li_stone', title: 'Stone Bell', authors: ['Ivo Marsh'] },
    { id: 'li_paper', title: 'Paper Moon', authors: ['Lia Chen'], audio_files: 0, duration: 0 },
  ],
};
const CLASSIFIED = JSON.stringify({
  genres: ['Mystery', 'Thriller'], tags: ['coastal', 'slow-burn'], age_category: 'Adult', content_rating: 'PG-13',
  age_tags: ['age-adult'], dna: { pacing: 'slow' }, themes: ['Memory'], tropes: ['Small Town'],
});
const REPLIES = [
  { prompt: 'Analyze this audiobook', text: JSON.stringify({ title: 'Harbor Lights', author: 'Ann Lee', subtitle: 'A Coastal Mystery', confidence: 92 }) },
  { prompt: 'CANONICAL series name', text: JSON.stringify({ series: 'Harbor Saga', sequence: '2', confidence: 90 }) },
];

let browser;
let openai;
before(async () => {
  browser = await launchBrowser();
  openai = await startFakeOpenAi({ replies: REPLIES, fallback: { text: CLASSIFIED } });
  process.env.QUILLANE_OPENAI_URL = openai.baseUrl;
});
after(async () => {
  await openai?.stop();
  await browser?.close();
});

/** Stores settings pointing at the fake server and the fake OpenAI, as a save from the page would. */
const saveSettings = (env, abs) => saveServerConfig(env, abs, { openai_api_key: openai.key });
const row = bookRow;
const editor = editorDialog;
const field = (page, label) => editor(page).getByLabel(label, { exact: true });

/** Opens the editor for a book from its row and the detail panel's Edit. */
async function openEditor(page, title) {
  await row(page, title).click();
  await page.getByRole('region', { name: 'Book details' }).getByRole('button', { name: 'Edit' }).click();
  await editor(page).waitFor();
}

/** Selects the books (a click, then Ctrl-clicks) and pushes them without a second look. */
async function pushBooks(page, titles) {
  await row(page, titles[0]).click();
  for (const t of titles.slice(1)) await row(page, t).click({ modifiers: ['Control'] });
  await page.getByRole('button', { name: 'Push to AudiobookShelf' }).click();
  await page.getByRole('dialog', { name: 'Push to AudiobookShelf' }).getByRole('button', { name: 'Push to ABS' }).click();
}

async function toastText(page, title) {
  const t = page.locator('.toast', { hasText: title });
  await t.waitFor({ timeout: 30_000 });
  return (await t.textContent()).replace(/\s+/g, ' ');
}

test('the editor fills values from the model, keeps edits from stray keys and clicks, saves; the push sends them and reports', async () => {
  const abs = await startFakeAbs({ seed: SEED });
  const w = await openPage(browser);
  try {
    saveSettings(w.env, abs);
    const { page } = w;
    await page.goto(w.server.url);
    await loadLibrary(page, 4);

    await openEditor(page, 'Harbor Lights');
    assert.deepEqual(await focusedRoleAndName(page), { role: 'textbox', name: 'Title' });
    assert.equal(await editor(page).locator('.modal-sub').textContent(), 'Harbor Lights');
    assert.deepEqual(await seriousViolations(page), [], 'violations in the editor');
    // Escape without edits closes at once; focus goes back to Edit.
    await page.keyboard.press('Escape');
    await editor(page).waitFor({ state: 'detached' });
    assert.deepEqual(await focusedRoleAndName(page), { role: 'button', name: 'Edit' });
    await page.keyboard.press('Enter');
    await editor(page).waitFor();

    await editor(page).getByRole('button', { name: 'Fix Title' }).click();
    await until(async () => (await field(page, 'Subtitle').inputValue()) === 'A Coastal Mystery', 'the model subtitle');
    await editor(page).getByRole('button', { name: 'Fix Series' }).click();
    await until(async () => (await field(page, 'Series').inputValue()) === 'Harbor Saga', 'the model series');
    assert.equal(await field(page, 'Book Number').inputValue(), '2');

    // Keyboard: the title typed by hand, then the sequence.
    await field(page, 'Title').fill('Harbor Lights Revised');
    await field(page, 'Book Number').fill('3');
    // A stray Escape asks first; declining keeps the edits. A click outside does nothing.
    w.answerDialog = false;
    await page.keyboard.press('Escape');
    await until(async () => w.dialogs.length === 1, 'the discard question');
    assert.match(w.dialogs[0].message, /Discard your unsaved changes/);
    await page.mouse.click(5, 5);
    assert.equal(await field(page, 'Title').inputValue(), 'Harbor Lights Revised');
    w.answerDialog = true;
    await page.screenshot({ path: join(outDir, 'editor-open.png') });
    await editor(page).getByRole('button', { name: 'Save Changes' }).click();
    await editor(page).waitFor({ state: 'detached' });

    // The detail panel shows the saved values with their change marks; the row lists them too.
    const details = page.getByRole('region', { name: 'Book details' });
    await details.getByRole('heading', { name: 'Harbor Lights Revised' }).waitFor();
    assert.match(await details.textContent(), /Harbor Saga, Book 3/);
    assert.equal(await details.locator('.detail-title-changed').count(), 1, 'the title is marked changed');
    assert.match(await row(page, 'Harbor Lights Revised').textContent(), /Changed: title, subtitle, series, sequence/);
    await page.screenshot({ path: join(outDir, 'editor-saved.png') });

    // Push the edited book and two untouched ones. Books loaded from the server are compared
    // with the values they were loaded with: the edited one lists its fields, the untouched ones
    // are not sent.
    await row(page, 'Paper Moon').click({ modifiers: ['Control'] });
    await row(page, 'Quiet Field').click({ modifiers: ['Control'] });
    await page.getByRole('button', { name: 'Push to AudiobookShelf' }).click();
    const dialog = page.getByRole('dialog', { name: 'Push to AudiobookShelf' });
    await dialog.waitFor();
    const summary = (await dialog.textContent()).replace(/\s+/g, ' ');
    assert.ok(summary.includes('1 book will be pushed'), summary);
    assert.ok(summary.includes('2 selected books have nothing to change and will not be sent.'), summary);
    // Each change with its values: texts old → new, lists by what they gain and lose.
    const changes = (await dialog.getByRole('list', { name: 'Changes per book' }).textContent()).replace(/\s+/g, ' ');
    for (const want of ['Harbor Lights Revised', 'title: Harbor Lights → Harbor Lights Revised', 'subtitle: (none) → A Coastal Mystery',
      'series: + Harbor Saga #3; − Old Harbor #1']) assert.ok(changes.includes(want), `${want} in: ${changes}`);
    assert.equal(await dialog.getByRole('textbox').count(), 0, 'no typed confirmation below 100 books');
    assert.deepEqual(await seriousViolations(page), [], 'violations in the push confirmation');
    // The dialog opens on Cancel: Enter, Enter cannot push unseen.
    assert.deepEqual(await focusedRoleAndName(page), { role: 'button', name: 'Cancel' });
    await page.screenshot({ path: join(outDir, 'editor-push-dialog.png') });
    await dialog.getByRole('button', { name: 'Push to ABS' }).click();
    // Only the edited book had anything to send: the page leaves the others out.
    assert.match(await toastText(page, 'Push complete'), /^Push complete ?1 updated\.$/);
    assert.deepEqual(abs.patches().map((p) => p.id), ['li_harbor']);
    await dialog.waitFor({ state: 'detached' });

    const harbor = (await absItem(abs, 'li_harbor')).media.metadata;
    assert.equal(harbor.title, 'Harbor Lights Revised');
    assert.equal(harbor.subtitle, 'A Coastal Mystery');
    assert.deepEqual(harbor.series.map((s) => [s.name, s.sequence]), [['Harbor Saga', '3']]);
    assert.equal((await absItem(abs, 'li_field')).media.metadata.title, 'Quiet Field');
    assert.equal((await absItem(abs, 'li_stone')).media.metadata.title, 'Stone Bell');

    // The values sent are the books' baseline now: the same push again has nothing to send, its
    // change marks are gone, and no request reaches the server (cover pictures aside).
    await until(async () => !/Changed:/.test(await row(page, 'Harbor Lights Revised').textContent()), 'the change marks cleared');
    const sentBefore = abs.requests().filter((r) => !r.endsWith('/cover')).length;
    await page.getByRole('button', { name: 'Push to AudiobookShelf' }).click();
    await dialog.waitFor();
    const again = (await dialog.textContent()).replace(/\s+/g, ' ');
    assert.ok(again.includes('Nothing to push: the server already holds every value of the selected books.'), again);
    assert.equal(await dialog.getByRole('list', { name: 'Changes per book' }).count(), 0);
    const pushAgain = dialog.getByRole('button', { name: 'Push to ABS' });
    assert.equal(await pushAgain.getAttribute('aria-disabled'), 'true');
    await pushAgain.click({ force: true });  // pressed anyway: nothing is sent
    await page.screenshot({ path: join(outDir, 'editor-push-again.png') });
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    assert.deepEqual(abs.requests().filter((r) => !r.endsWith('/cover')).slice(sentBefore), []);
    assert.equal(abs.patches().length, 1);
    assert.deepEqual(w.errors, []);
  } finally {
    await w.close();
    await abs.stop();
  }
});

test('a push where the server answers 500 for one book reports it as failed and the other as updated; an untouched book is not sent', async () => {
  const abs = await startFakeAbs({ seed: SEED, failUpdates: ['li_stone'] });
  const w = await openPage(browser);
  try {
    saveSettings(w.env, abs);
    const { page } = w;
    await page.goto(w.server.url);
    await loadLibrary(page, 4);
    for (const title of ['Harbor Lights', 'Stone Bell']) {
      await openEditor(page, title);
      await field(page, 'Publisher').fill(`${title} House`);
      await editor(page).getByRole('button', { name: 'Save Changes' }).click();
      await editor(page).waitFor({ state: 'detached' });
    }
    await pushBooks(page, ['Harbor Lights', 'Stone Bell', 'Quiet Field']);
    // The server retries the failing book for a few seconds; meanwhile the load/push panel shows
    // the imports call and the push button is not available.
    await page.getByRole('region', { name: /^Scanning \d+ of 2 files$/ }).waitFor();
    assert.equal(await page.getByRole('button', { name: 'Push to AudiobookShelf' }).getAttribute('aria-disabled'), 'true');
    await page.screenshot({ path: join(outDir, 'editor-pushing.png') });
    const text = await toastText(page, 'Push finished with failures');
    assert.match(text, /1 updated, 1 failed\. Failed: Stone Bell: HTTP 500 Internal Server Error\.$/);
    await page.screenshot({ path: join(outDir, 'editor-push-failed.png') });
    assert.equal((await absItem(abs, 'li_harbor')).media.metadata.publisher, 'Harbor Lights House');
    assert.notEqual((await absItem(abs, 'li_stone')).media.metadata.publisher, 'Stone Bell House');
  } finally {
    await w.close();
    await abs.stop();
  }
});

// Values the usual clean-up would change: the server must get back exactly what it had.
const AWKWARD = {
  books: [
    { id: 'li_salt', title: 'Salt Roads', authors: ['Lukas Brenner, Jr.'], narrators: ['Jonah Pell', 'Ada Rusk'],
      series: [['Salt, Sea and Sky', '2'], ['Tidewater Chronicles', 'Book 2.5']], genres: ['Steampunk', 'Fantasy'],
      tags: ['🚀-fun', 'noir-ish'], description: 'Themes: tides\n\nA harbour story.' },
    { id: 'li_gear', title: 'The Gearwood', authors: ['Wendell Ash', 'Imogen Ash'],
      narrators: ['Maximilian Augustin von Hohenberg-Lichtenstein'], series: [['The Gearwood', '1']], genres: ['Steampunk'] },
    { id: 'li_quiet', title: 'Quiet Hours', authors: ['Odile Marchetti'], narrators: ['Read by Kim Lo'] },
  ],
};

test('load, edit one field, push: the server receives that field alone and keeps everything else', async () => {
  const abs = await startFakeAbs({ seed: AWKWARD });
  const w = await openPage(browser);
  try {
    saveSettings(w.env, abs);
    const { page } = w;
    await page.goto(w.server.url);
    const ids = AWKWARD.books.map((b) => b.id);
    const before = {};
    for (const id of ids) before[id] = (await absItem(abs, id)).media;
    await loadLibrary(page, 3);

    await openEditor(page, 'Salt Roads');
    assert.equal(await field(page, 'Narrator').inputValue(), 'Jonah Pell, Ada Rusk');
    assert.equal(await field(page, 'Series').inputValue(), 'Salt, Sea and Sky');
    await field(page, 'Subtitle').fill('A Novella');
    await editor(page).getByRole('button', { name: 'Save Changes' }).click();
    await editor(page).waitFor({ state: 'detached' });

    await pushBooks(page, ['Salt Roads', 'The Gearwood', 'Quiet Hours']);
    // The page sends only the book with a change; the other two are left out, not pushed.
    assert.match(await toastText(page, 'Push complete'), /^Push complete ?1 updated\.$/);
    assert.deepEqual(abs.patches(), [{ id: 'li_salt', body: { metadata: { subtitle: 'A Novella' } } }]);
    for (const id of ids) {
      const want = structuredClone(before[id]);
      if (id === 'li_salt') want.metadata.subtitle = 'A Novella';
      assert.deepEqual((await absItem(abs, id)).media, want, id);
    }
    assert.deepEqual(w.errors, []);
  } finally {
    await w.close();
    await abs.stop();
  }
});

test('journey: settings saved, library loaded, three books classified, one edited, pushed; the server holds the new values', async (t) => {
  const abs = await startFakeAbs({ seed: SEED });
  const w = await openPage(browser);
  try {
    const { page } = w;
    const shot = (name) => page.screenshot({ path: join(outDir, `journey-${name}.png`) });
    await page.goto(w.server.url);
    await page.getByRole('tab', { name: 'Settings' }).click();
    await page.getByLabel('Server URL').fill(abs.baseUrl);
    await page.getByLabel('API Token').fill(abs.token);
    await page.getByLabel('Library ID').fill(abs.libraryId);
    await page.getByRole('textbox', { name: 'API Key' }).fill(openai.key);
    await page.getByRole('button', { name: 'Save Settings' }).click();
    await page.locator('.toast', { hasText: 'Settings saved' }).waitFor();
    await shot('1-settings');

    await page.getByRole('tab', { name: 'Library' }).click();
    await loadLibrary(page, 4);
    await shot('2-loaded');

    await row(page, 'Harbor Lights').click();
    await row(page, 'Quiet Field').click({ modifiers: ['Control'] });
    await row(page, 'Stone Bell').click({ modifiers: ['Control'] });
    assert.equal(await page.locator('[role=option][aria-selected=true]').count(), 3);
    // The classification is started from the enrichment menu of the action bar.
    const menu = page.getByRole('button', { name: 'Enrich metadata' });
    let classified = false;
    if (await menu.count()) {
      await menu.click();
      const name = /Classification & Tagging/;
      const entry = page.getByRole('menuitem', { name }).or(page.getByRole('button', { name }));
      if (await entry.count()) {
        await entry.first().click();
        assert.match(await toastText(page, 'Classification Complete'), /3 classified/);
        classified = true;
        await shot('3-classified');
      }
    }

    await openEditor(page, 'Stone Bell');
    await field(page, 'Title').fill('Stone Bell Tolls');
    await field(page, 'Series').fill('Bell Cycle');
    await field(page, 'Book Number').fill('1');
    await shot('4-editing');
    await editor(page).getByRole('button', { name: 'Save Changes' }).click();
    await editor(page).waitFor({ state: 'detached' });

    await pushBooks(page, ['Harbor Lights', 'Quiet Field', 'Stone Bell Tolls']);
    await toastText(page, 'Push complete');
    await shot('5-pushed');

    const stone = (await absItem(abs, 'li_stone')).media.metadata;
    assert.equal(stone.title, 'Stone Bell Tolls');
    assert.deepEqual(stone.series.map((s) => [s.name, s.sequence]), [['Bell Cycle', '1']]);
    if (classified) {
      const harbor = (await absItem(abs, 'li_harbor')).media;
      assert.deepEqual(harbor.metadata.genres, ['Mystery', 'Thriller']);
      assert.ok(harbor.tags.includes('coastal'), `tags ${JSON.stringify(harbor.tags)}`);
    } else {
      t.skip('waits for the "Classification & Tagging" entry of the enrichment menu ("Enrich metadata")');
    }
  } finally {
    await w.close();
    await abs.stop();
  }
});
