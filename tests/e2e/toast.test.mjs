// Toasts in Chromium, on a test page built from the real toast provider and stylesheet
// (build/e2e/toast-fixture, made by run.sh) and served by the harness.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { animationsDone, launchBrowser, openPage, outDir, policyRefusals, until } from './support.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

test('a toast with duration 0 stays until closed; a timed one leaves by itself', async () => {
  const w = await openPage(browser, { harnessArgs: ['--root', join(outDir, 'toast-fixture')] });
  try {
    const { page } = w;
    await page.goto(w.server.url);
    await page.getByRole('button', { name: 'Lasting toast' }).click();
    await page.getByRole('button', { name: 'Short toast' }).click();
    const lasting = page.locator('.toast', { hasText: 'Stays' });
    const short = page.locator('.toast', { hasText: 'Short' });
    await until(async () => (await short.getAttribute('class'))?.includes('toast-shown'), 'the short toast to show');
    await animationsDone(lasting); // the slide-ins
    await animationsDone(short);

    // Stacked bottom right, 24 px from the edges, 8 px apart, newest last.
    const a = await lasting.boundingBox();
    const b = await short.boundingBox();
    assert.ok(Math.abs(1400 - 24 - (b.x + b.width)) <= 1, 'right edge 24 px from the window');
    assert.ok(Math.abs(900 - 24 - (b.y + b.height)) <= 1, 'bottom edge 24 px from the window');
    assert.ok(Math.abs(b.y - (a.y + a.height) - 8) <= 1, '8 px between toasts');
    assert.ok(a.width >= 300 && a.width <= 450);
    await page.screenshot({ path: join(outDir, 'toasts.png') });

    await short.waitFor({ state: 'detached', timeout: 30_000 });
    // Past the default five seconds the lasting toast is still there.
    await page.waitForTimeout(5500);
    assert.equal(await lasting.count(), 1);
    assert.match(await lasting.getAttribute('class'), /toast-shown/);

    await lasting.getByRole('button', { name: 'Dismiss notification' }).click();
    await lasting.waitFor({ state: 'detached', timeout: 30_000 });
    assert.deepEqual(w.errors, []);
    assert.deepEqual(policyRefusals(w), []);
  } finally {
    await w.close();
  }
});
