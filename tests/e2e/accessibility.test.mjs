// What axe-core and a look at three window sizes say about the frame, the Settings page and the
// Library page's progress displays (a test page built from the real components, see run.sh).
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { animationsDone, launchBrowser, openPage, outDir, overlaps, seriousViolations, until } from './support.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function withPage(options, body) {
  const w = await openPage(browser, options);
  try {
    await body(w);
  } finally {
    await w.close();
  }
}

async function openSettings(page) {
  await page.getByRole('tab', { name: /^Settings/ }).click();
  await page.getByRole('button', { name: 'Save Settings' }).waitFor();
}

async function noSerious(page, state) {
  assert.deepEqual(await seriousViolations(page), [], `serious or critical violations with ${state}`);
}

test('axe finds no serious or critical violation on the Library and Settings pages in each state', () =>
  withPage({}, async ({ page, server }) => {
    await page.goto(server.url);
    await page.getByRole('region', { name: 'Books', exact: true }).waitFor();
    // The check sees real faults: a nameless button and grey-on-grey text are reported.
    await page.evaluate(() => document.body.insertAdjacentHTML('beforeend',
      '<div id="probe"><button></button><p style="color:#333;background:#222">faint</p></div>'));
    const probe = (await seriousViolations(page)).join('\n');
    assert.match(probe, /^button-name: #probe > button/m);
    assert.match(probe, /^color-contrast: .*contrast of 1\.25/m);
    await page.evaluate(() => document.getElementById('probe').remove());
    await noSerious(page, 'the Library page');

    await openSettings(page);
    await noSerious(page, 'the Settings page');
    await page.getByRole('button', { name: 'Advanced', exact: true }).click();
    await page.getByRole('slider', { name: 'AI Calls' }).waitFor();
    await noSerious(page, 'Advanced open');
    await page.getByRole('button', { name: /^Metadata Providers/ }).click();
    await page.getByRole('button', { name: 'Add provider' }).click();
    await page.getByRole('group', { name: 'Available providers' }).waitFor();
    await noSerious(page, 'the add grid open');
    await page.getByLabel('Library ID', { exact: true }).fill('lib_axe');
    await noSerious(page, 'unsaved changes');
    await page.getByRole('button', { name: 'Save Settings' }).click();
    // Checked once its fade-in has ended: a toast half faded in has too little contrast.
    const saved = page.locator('.toast.toast-shown', { hasText: 'Settings saved' });
    await saved.waitFor();
    await until(() => saved.evaluate((el) => getComputedStyle(el).opacity === '1'), 'the toast to finish fading in');
    await noSerious(page, 'a toast showing');
  }));

test('axe finds no serious or critical violation with progress panels and toasts on the Library page', () =>
  withPage({ harnessArgs: ['--root', join(outDir, 'library-fixture')] }, async ({ page, server }) => {
    await page.goto(server.url);
    await page.getByRole('region', { name: 'Scanning 21 of 41 files' }).waitFor();
    await page.locator('.toast-error').waitFor();
    await noSerious(page, 'progress panels, a batch card and toasts');
    // The decorative emoji are hidden from screen readers; the panels are named by their words.
    await page.getByRole('region', { name: 'GPT Fixing Descriptions: 5 of 12 books', exact: true }).waitFor();
    await page.getByRole('region', { name: 'Classification & Tagging: 4 of 10', exact: true }).waitFor();
  }));

test('at 800×600 a toast covers neither Save nor a panel\'s Cancel', async () => {
  const viewport = { width: 800, height: 600 };
  await withPage({ viewport, harnessArgs: ['--root', join(outDir, 'library-fixture')] }, async ({ page, server }) => {
    await page.goto(server.url);
    const cancel = page.getByRole('button', { name: 'Cancel', exact: true });
    await cancel.waitFor();
    await page.locator('.toast-success.toast-shown').waitFor();
    for (const t of await page.locator('.toast').all()) await animationsDone(t); // the slide-in
    const toastBoxes = await Promise.all((await page.locator('.toast').all()).map((t) => t.boundingBox()));
    assert.equal(toastBoxes.length, 2);
    const c = await cancel.boundingBox();
    for (const t of toastBoxes) assert.ok(!overlaps(c, t), `Cancel ${JSON.stringify(c)} under a toast ${JSON.stringify(t)}`);
    await page.screenshot({ path: join(outDir, 'library-progress-800x600.png') });
  });
  await withPage({ viewport }, async ({ page, server }) => {
    await page.goto(server.url);
    await openSettings(page);
    const save = page.getByRole('button', { name: 'Save Settings' });
    await save.click();
    const toast = page.locator('.toast', { hasText: 'Settings saved' });
    await until(async () => (await toast.getAttribute('class'))?.includes('toast-shown'), 'the toast to show');
    await animationsDone(toast);
    // Wherever the page is scrolled, Save is never under the toast.
    const height = await page.locator('main').evaluate((m) => m.scrollHeight - m.clientHeight);
    for (let y = 0; y <= height; y += 100) {
      await page.locator('main').evaluate((m, top) => m.scrollTo(0, top), y);
      const s = await save.boundingBox();
      assert.ok(!overlaps(s, await toast.boundingBox()), `Save under the toast at scroll ${y}`);
    }
    await page.screenshot({ path: join(outDir, 'settings-toast-800x600.png') });
  });
});

// Every tip of the Settings page opened in turn by hovering its icon: the box is inside the
// window and clear of the control it explains.
test('every tip opens inside the window and clear of its control at 1400×900, 1024×700 and 800×600', async () => {
  for (const viewport of [{ width: 1400, height: 900 }, { width: 1024, height: 700 }, { width: 800, height: 600 }]) {
    await withPage({ viewport }, async ({ page, server }) => {
      await page.goto(server.url);
      await openSettings(page);
      await page.getByRole('button', { name: 'Advanced', exact: true }).click();
      await page.getByRole('button', { name: /^Metadata Providers/ }).click();
      await page.getByRole('switch', { name: 'Goodreads' }).waitFor();
      const icons = await page.locator('.info-tip-icon').all();
      assert.ok(icons.length >= 17, `${icons.length} tips`);
      await page.evaluate(() => document.activeElement?.blur());
      for (const [i, icon] of icons.entries()) {
        await icon.scrollIntoViewIfNeeded();
        await icon.hover();
        const box = page.locator('.info-tip-box:not([hidden])');
        await box.waitFor();
        const id = await box.getAttribute('id');
        const b = await box.boundingBox();
        assert.ok(b.x >= 0 && b.y >= 0 && b.x + b.width <= viewport.width && b.y + b.height <= viewport.height,
          `tip ${i} (${id}) inside ${viewport.width}×${viewport.height}: ${JSON.stringify(b)}`);
        const control = page.locator(`[aria-describedby="${id}"]`);
        assert.equal(await control.count(), 1, `tip ${i} describes one element`);
        if (!(await control.evaluate((e) => e.tagName === 'SECTION'))) {
          assert.ok(!overlaps(b, await control.boundingBox()), `tip ${i} covers its control`);
        }
        await page.screenshot({ path: join(outDir, `tip-${viewport.width}x${viewport.height}-${String(i).padStart(2, '0')}.png`) });
        await page.keyboard.press('Escape');
        await box.waitFor({ state: 'hidden' });
        await page.mouse.move(0, 0);
      }
    });
  }
});
