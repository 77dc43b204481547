// The page's frame in Chromium against the harness: start-up, tabs, screenshots, keyboard use.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { join } from 'node:path';
import { focusedRoleAndName, launchBrowser, openPage, outDir, policyRefusals } from './support.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

test('shows only "Loading..." until the settings arrive, then opens on the Library tab', async () => {
  const w = await openPage(browser);
  try {
    let release;
    const held = new Promise((r) => (release = r));
    await w.page.route('**/invoke/get_config', async (route) => {
      await held;
      await route.continue();
    });
    await w.page.goto(w.server.url);
    await w.page.getByText('Loading...', { exact: true }).waitFor();
    assert.equal(await w.page.getByRole('tab').count(), 0);
    release();
    const library = w.page.getByRole('tab', { name: 'Library' });
    await library.waitFor();
    assert.equal(await library.getAttribute('aria-selected'), 'true');
    assert.equal(await w.page.getByRole('tab', { name: 'Settings' }).getAttribute('aria-selected'), 'false');
    assert.equal(await w.page.getByText('Loading...', { exact: true }).count(), 0);
    await w.page.getByRole('region', { name: 'Books', exact: true }).waitFor();
    assert.equal(await w.page.title(), 'Quillane');
    const logo = w.page.getByRole('img', { name: 'Quillane Plen' });
    assert.equal((await logo.boundingBox()).height, 32);
    assert.deepEqual(await logo.evaluate((e) => [getComputedStyle(e).filter, getComputedStyle(e).opacity]), ['invert(1)', '0.9']);
    await w.page.screenshot({ path: join(outDir, 'library.png') });
    assert.deepEqual(w.errors, []);
    assert.deepEqual(policyRefusals(w), []);
  } finally {
    await w.close();
  }
});

test('only the active tab\'s page exists', async () => {
  const w = await openPage(browser);
  try {
    await w.page.goto(w.server.url);
    await w.page.getByRole('tab', { name: 'Settings' }).click();
    await w.page.getByRole('button', { name: 'Save Settings' }).waitFor();
    assert.equal(await w.page.getByRole('region', { name: 'Books', exact: true }).count(), 0);
    await w.page.getByRole('tab', { name: 'Library' }).click();
    await w.page.getByRole('region', { name: 'Books', exact: true }).waitFor();
    assert.equal(await w.page.getByRole('button', { name: 'Save Settings' }).count(), 0);
  } finally {
    await w.close();
  }
});

// Marks every visible enabled control, then presses Tab until focus comes round again.
async function tabThrough(page) {
  const count = await page.evaluate(() => {
    const selector = 'button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), a[href], [tabindex]:not([tabindex="-1"])';
    const controls = [...document.querySelectorAll(selector)].filter((e) => e.getClientRects().length > 0);
    controls.forEach((e, i) => e.setAttribute('data-e2e-control', String(i)));
    document.activeElement?.blur();
    return controls.length;
  });
  const reached = new Map();
  for (let i = 0; i < count + 5; i++) {
    await page.keyboard.press('Tab');
    const id = await page.evaluate(() => document.activeElement?.getAttribute('data-e2e-control') ?? null);
    if (id === null) continue;
    if (reached.has(id)) break;
    reached.set(id, await focusedRoleAndName(page));
  }
  return { count, reached: [...reached.values()] };
}

test('every control of both tabs is reachable with Tab and has an accessible name', async () => {
  const w = await openPage(browser);
  try {
    await w.page.goto(w.server.url);
    await w.page.getByRole('tab', { name: 'Library' }).waitFor();
    const library = await tabThrough(w.page);
    assert.ok(library.count >= 2, 'the Library tab has its tab buttons');
    assert.equal(library.reached.length, library.count - 1, 'every Library control but the inactive tab is reached');

    await w.page.getByRole('tab', { name: 'Settings' }).click();
    await w.page.getByRole('button', { name: /^Metadata Providers/ }).click();
    await w.page.getByRole('button', { name: 'Advanced', exact: true }).click();
    await w.page.getByRole('slider', { name: 'AI Calls' }).waitFor();
    const settings = await tabThrough(w.page);
    // The inactive tab is reached with the arrow keys, not with Tab.
    assert.equal(settings.reached.length, settings.count - 1, 'every Settings control but the inactive tab is reached');

    for (const { role, name } of [...library.reached, ...settings.reached]) {
      assert.ok(role.length > 0 && name.trim().length > 0, `a focused ${role || 'element'} has no accessible name`);
    }
    const names = settings.reached.map((c) => `${c.role}:${c.name}`);
    for (const want of [
      'textbox:Server URL', 'textbox:API Token', 'textbox:Library ID', 'textbox:API Key', 'combobox:Speed',
      'switch:Backup before writing', 'switch:Only allow approved genres', 'button:Test connection',
      'slider:AI Calls', 'slider:File Scanning', 'slider:Tag Writes', 'slider:ABS Push',
      'switch:Age rating lookup', 'button:Add provider', 'button:Save Settings',
    ]) {
      assert.ok(names.includes(want), `${want} is reachable with Tab (reached: ${names.join(', ')})`);
    }
  } finally {
    await w.close();
  }
});
