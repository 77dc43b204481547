// Long work against a failing server, in Chromium against the harness and the fake Audiobookshelf
// server: a push whose server stops half-way ends soon with the counts and lets the user select
// exactly the books that were not updated; loading the library again asks before edits that were
// not pushed are lost. Screenshots go to build/e2e/push-report-*.png.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import {
  bookRow, editorDialog, focusedRoleAndName, launchBrowser, loadLibrary, openPage, outDir, saveServerConfig, startFakeAbs, until,
} from './support.mjs';

const TITLES = ['Amber Coast', 'Birch Hollow', 'Cinder Gate', 'Dune Lantern', 'Ember Vale', 'Frost Harbor'];
const SEED = { books: TITLES.map((title, i) => ({ id: `li_${i}`, title, authors: ['Nora Pike'], audio_files: 0, duration: 0 })) };

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const saveSettings = saveServerConfig;
const row = bookRow;
const editor = editorDialog;

/** Edits the book's publisher in the editor and saves. */
async function editPublisher(page, title, publisher) {
  await row(page, title).click();
  await page.getByRole('region', { name: 'Book details' }).getByRole('button', { name: 'Edit' }).click();
  await editor(page).waitFor();
  await editor(page).getByLabel('Publisher', { exact: true }).fill(publisher);
  await editor(page).getByRole('button', { name: 'Save Changes' }).click();
  await editor(page).waitFor({ state: 'detached' });
}

/** The publisher the editor shows for the book (the editor is closed again without saving). */
async function publisherOf(page, title) {
  await row(page, title).click();
  await page.getByRole('region', { name: 'Book details' }).getByRole('button', { name: 'Edit' }).click();
  await editor(page).waitFor();
  const value = await editor(page).getByLabel('Publisher', { exact: true }).inputValue();
  await editor(page).getByRole('button', { name: 'Cancel' }).click();
  await editor(page).waitFor({ state: 'detached' });
  return value;
}

const selectedTitles = async (page) =>
  page.locator('[role=option][aria-selected=true] .book-title').allTextContents();

test('the server stops mid-push: the page soon says it cannot be reached, with the counts, and selects exactly the books not updated', async () => {
  const abs = await startFakeAbs({ seed: SEED, updateDelayMs: 300 });
  const w = await openPage(browser);
  try {
    saveSettings(w.env, abs, { concurrency_abs_push: 2 });
    const { page } = w;
    await page.goto(w.server.url);
    await loadLibrary(page, TITLES.length);
    for (const t of TITLES) await editPublisher(page, t, `${t} Press`);

    await row(page, TITLES[0]).click();
    await page.getByRole('button', { name: 'Select all' }).click();
    await page.getByRole('button', { name: 'Push to AudiobookShelf' }).click();
    const dialog = page.getByRole('dialog', { name: 'Push to AudiobookShelf' });
    // The dialog opens on its Cancel, so that Enter does not push unseen.
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Cancel');
    await dialog.getByRole('button', { name: 'Push to ABS' }).click();

    // The server goes away once it has taken the first update.
    await until(async () => abs.patches().length >= 1, 'a first update at the server', 30_000);
    await abs.stop();
    const stoppedAt = Date.now();
    const headline = dialog.locator('.push-headline');
    await headline.waitFor({ timeout: 15_000 });
    assert.ok(Date.now() - stoppedAt < 15_000);
    const text = await headline.textContent();
    const m = text.match(/^The server at (http:\/\/127\.0\.0\.1:\d+) cannot be reached — (\d+) updated, (\d+) not sent(?:, (\d+) failed)?$/);
    assert.ok(m, text);
    assert.equal(m[1], abs.baseUrl);
    const [updated, notSent, failed] = [Number(m[2]), Number(m[3]), Number(m[4] ?? 0)];
    assert.equal(updated + notSent + failed, TITLES.length, text);
    assert.ok(updated >= 1 && notSent >= 1, text);
    await page.screenshot({ path: join(outDir, 'push-report-stopped.png') });

    // Focus moves to the report's list (the push button is gone).
    assert.deepEqual(await focusedRoleAndName(page), { role: 'list', name: 'Books not updated' });
    // Every book not updated is listed with a worded reason (no raw transport text).
    const items = await dialog.getByRole('list', { name: 'Books not updated' }).locator('li').allTextContents();
    assert.equal(items.length, notSent + failed);
    for (const item of items) assert.doesNotMatch(item, /error sending request|Failed to connect/, item);
    const notUpdated = items.map((i) => i.slice(0, i.indexOf(':')));
    const patched = new Set(abs.patches().map((p) => TITLES[Number(p.id.slice(3))]));
    for (const t of notUpdated) assert.ok(!patched.has(t) || failed > 0, `${t} was updated yet is listed`);

    await dialog.getByRole('button', { name: /^Select (these \d+ books|this book) to try again$/ }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.deepEqual((await selectedTitles(page)).sort(), [...notUpdated].sort());
    assert.deepEqual(w.errors, []);
  } finally {
    await w.close();
    await abs.stop();
  }
});

test('loading the library again with edits not pushed asks first, and No keeps them', async () => {
  const abs = await startFakeAbs({ seed: SEED });
  const w = await openPage(browser);
  try {
    saveSettings(w.env, abs);
    const { page } = w;
    await page.goto(w.server.url);
    await loadLibrary(page, TITLES.length);
    await editPublisher(page, 'Cinder Gate', 'Cinder House');
    await editPublisher(page, 'Ember Vale', 'Ember House');

    w.answerDialog = false;
    await page.getByRole('button', { name: 'Load from AudiobookShelf' }).click();
    await until(async () => w.dialogs.length === 1, 'the question before loading');
    assert.equal(w.dialogs[0].type, 'confirm');
    assert.match(w.dialogs[0].message, /^2 books hold changes that were not pushed to the server\./);
    // Nothing was loaded: the edit is still there.
    assert.equal(await publisherOf(page, 'Cinder Gate'), 'Cinder House');
    assert.equal(await publisherOf(page, 'Ember Vale'), 'Ember House');

    // Yes loads the server's values again.
    w.answerDialog = true;
    await page.getByRole('button', { name: 'Load from AudiobookShelf' }).click();
    await until(async () => w.dialogs.length === 2, 'the question again');
    await until(async () => (await publisherOf(page, 'Cinder Gate')) === '', 'the loaded values back');
    assert.deepEqual(w.errors, []);
  } finally {
    await w.close();
    await abs.stop();
  }
});
