// The Library page in Chromium against the harness and the fake Audiobookshelf server with 250
// books: loading with progress, search, runtimes, selection, the detail panel, keyboard use and
// axe checks. Screenshots go to build/e2e/library-*.png.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import {
  focusedRoleAndName, launchBrowser, openPage, outDir, policyRefusals, seriousViolations, startFakeAbs, until,
  writeServerSettings,
} from './support.mjs';

const INJECTED = '<img src=x onerror="window.__qpInjected=1"><b>Not bold</b> A harbour story.';
const SEED = {
  books: [
    { title: 'Crimson Harbor', authors: ['Wendell Brightwater'], narrators: ['Ada Lowe'], duration: 2700, chapters: 3,
      description: INJECTED, genres: ['Mystery'] },
    { title: 'Crimson Brightwater Tales', authors: ['Ida Moss'], duration: 7500 },
    { title: 'Silent Volume', authors: ['Noor Vale'], audio_files: 0, duration: 0 },
  ],
};
const BOOKS = 250;

let browser;
let abs;
before(async () => {
  browser = await launchBrowser();
  // Each page of 100 items answers 1.5 s late, so the load's progress can be seen even when the
  // machine is busy (the first page alone, then the others together).
  abs = await startFakeAbs({ seed: SEED, books: BOOKS - SEED.books.length, listingDelayMs: 1500 });
});
after(async () => {
  await abs?.stop();
  await browser?.close();
});

const titles = (page) => page.locator('[role=option] .book-title').allTextContents();
const selectedTitles = (page) => page.locator('[role=option][aria-selected=true] .book-title').allTextContents();

async function search(page, text) {
  await page.getByRole('searchbox', { name: 'Search books' }).fill(text);
}

async function noSerious(page, state) {
  assert.deepEqual(await seriousViolations(page), [], `serious or critical violations with ${state}`);
}

test('loads 250 books from the server with progress, then searches, selects and shows a book in the detail panel', async () => {
  const w = await openPage(browser);
  try {
    writeServerSettings(w.configPath, abs);
    const { page } = w;
    await page.goto(w.server.url);
    await page.getByRole('heading', { name: 'Load Your Library' }).waitFor();
    await noSerious(page, 'the empty library');
    await page.getByRole('button', { name: 'Load from AudiobookShelf' }).click();

    const panel = page.getByRole('region', { name: /^Scanning \d+ of 250 files$/ });
    await panel.waitFor();
    assert.match(await panel.textContent(), /Fetching\.\.\. (100|200) items loaded/);
    assert.equal(await page.getByRole('button', { name: 'Loading...' }).getAttribute('aria-disabled'), 'true');
    await page.screenshot({ path: join(outDir, 'library-loading.png') });

    const list = page.getByRole('listbox', { name: 'Books' });
    await list.waitFor();
    await panel.waitFor({ state: 'detached' });
    assert.equal(await page.locator('[role=option]').first().getAttribute('aria-setsize'), String(BOOKS));
    const rows = await page.locator('[role=option]').count();
    assert.ok(rows >= 10 && rows <= 40, `${rows} rows exist for 250 books`);
    await page.screenshot({ path: join(outDir, 'library-loaded.png') });
    await noSerious(page, 'the loaded library');

    // A two-word search split across title and author finds nothing; inside one title it finds it.
    await search(page, 'crimson brightwater');
    await until(async () => (await titles(page)).join('|') === 'Crimson Brightwater Tales', 'the one-title match');
    await page.getByText('Showing 1 of 250 books').waitFor();
    await search(page, 'harbor brightwater');
    await page.getByText('No books found').waitFor();
    assert.equal(await page.locator('[role=option]').count(), 0);

    // Runtimes of 45 and 125 minutes and of a book without audio.
    for (const [query, title, runtime] of [
      ['crimson harbor', 'Crimson Harbor', '45m'], ['brightwater tales', 'Crimson Brightwater Tales', '2h'],
      ['silent volume', 'Silent Volume', '0h'],
    ]) {
      await search(page, query);
      const row = page.locator('[role=option]', { hasText: title });
      await row.waitFor();
      assert.equal(await row.locator('.book-runtime').textContent(), runtime, `${title} runtime`);
    }

    // The detail panel of the 45-minute book: its chapters from the server, its description as text.
    await search(page, 'crimson harbor');
    await page.locator('[role=option]', { hasText: 'Crimson Harbor' }).click();
    const detail = page.getByRole('region', { name: 'Book details' });
    await detail.getByRole('heading', { name: 'Crimson Harbor', level: 2 }).waitFor();
    const description = detail.locator('.detail-description p');
    assert.equal(await description.textContent(), INJECTED);
    assert.equal(await detail.locator('.detail-description img, .detail-description b').count(), 0);
    assert.equal(await page.evaluate(() => window.__qpInjected), undefined, 'the description ran no script');
    await detail.getByRole('tab', { name: 'Chapters' }).click();
    await detail.getByRole('heading', { name: 'Chapters (3)' }).waitFor();
    assert.deepEqual(await detail.locator('.chapter-time').allTextContents(), ['0:00 - 15:00', '15:00 - 30:00', '30:00 - 45:00']);
    assert.deepEqual(await detail.locator('.chapter-title').allTextContents(), ['Chapter 1', 'Chapter 2', 'Chapter 3']);
    await page.screenshot({ path: join(outDir, 'library-detail-chapters.png') });
    await noSerious(page, 'the detail panel on its Chapters tab');

    // The cover commands are not there: the search finds nothing and Escape closes its dialog.
    const find = detail.getByRole('button', { name: 'Find Better Cover' });
    await find.click();
    const dialog = page.getByRole('dialog', { name: 'Find Better Cover' });
    await dialog.getByText('No covers found from online sources').waitFor();
    await noSerious(page, 'the cover dialog');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    assert.deepEqual(await focusedRoleAndName(page), { role: 'button', name: 'Find Better Cover' });

    // Shift-click upwards selects the rows in between in the displayed order.
    await page.getByRole('button', { name: 'Clear search' }).click();
    await until(async () => (await page.locator('[role=option]').count()) > 10, 'the whole list');
    const shown = await titles(page);
    await page.locator('[role=option]').nth(6).click();
    await page.locator('[role=option]').nth(2).click({ modifiers: ['Shift'] });
    assert.deepEqual(await selectedTitles(page), shown.slice(2, 7));
    await page.locator('[role=option]').nth(4).click({ modifiers: ['Control'] });
    assert.deepEqual(await selectedTitles(page), [...shown.slice(2, 4), ...shown.slice(5, 7)]);
    assert.equal(await page.evaluate(() => String(window.getSelection())), '', 'no text was selected');
    await page.screenshot({ path: join(outDir, 'library-selection.png') });

    // Keyboard: arrows move the selection, Enter opens the book in the detail panel.
    await list.focus();
    await page.keyboard.press('ArrowDown');
    assert.deepEqual(await selectedTitles(page), [shown[5]]);
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    assert.deepEqual(await focusedRoleAndName(page), { role: 'heading', name: shown[6] });
    assert.equal(await detail.getByRole('tab', { name: 'About' }).getAttribute('aria-selected'), 'true');

    // The filter menu opens from the keyboard and Escape closes it.
    const menuButton = page.getByRole('button', { name: /^Filter and sort/ });
    await menuButton.focus();
    await page.keyboard.press('Enter');
    await page.getByRole('menu', { name: 'Filter and sort' }).waitFor();
    await noSerious(page, 'the filter menu open');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    assert.match(await menuButton.textContent(), /Recent/);
    await page.keyboard.press('Enter');
    await page.keyboard.press('Escape');
    assert.equal(await page.getByRole('menu').count(), 0);

    // Scrolling to the end shows the last rows and keeps only a window of rows.
    await list.evaluate((el) => el.scrollTo(0, el.scrollHeight));
    await until(async () => (await page.locator('[role=option][aria-posinset="250"]').count()) === 1, 'the last row');
    assert.ok((await page.locator('[role=option]').count()) <= 40);

    assert.deepEqual(w.errors, []);
    assert.deepEqual(policyRefusals(w), []);
  } finally {
    await w.close();
  }
});
