// The Settings page in Chromium against the harness, with a throwaway HOME per test.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { focusedRoleAndName, harnessInvoke, launchBrowser, openPage, outDir, policyRefusals, until, waitsFor } from './support.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function openSettings(w) {
  await w.page.getByRole('tab', { name: /^Settings/ }).click();
  await w.page.getByRole('button', { name: 'Save Settings' }).waitFor();
}

async function load(w) {
  await w.page.goto(w.server.url);
  await openSettings(w);
}

const field = (w, label) => w.page.getByLabel(label, { exact: true });
const switchState = (w, name) => w.page.getByRole('switch', { name, exact: true }).getAttribute('aria-checked');
const shown = (w, label) =>
  w.page.locator('.slider-field', { has: w.page.getByRole('slider', { name: label, exact: true }) }).locator('output').textContent();

async function save(w) {
  await w.page.getByRole('button', { name: 'Save Settings' }).click();
  // The button reads "Saving..." while the call runs and comes back when it has settled.
  await w.page.getByRole('button', { name: 'Save Settings' }).waitFor();
  await until(async () => (await w.page.getByRole('button', { name: 'Saving...' }).count()) === 0, 'the save to settle');
}

async function openProviders(w) {
  await w.page.getByRole('button', { name: /^Metadata Providers/ }).click();
}

// Opens a page in a fresh world, runs `body`, and always cleans up.
async function withPage(body) {
  const w = await openPage(browser);
  try {
    await body(w);
  } finally {
    await w.close();
  }
}

test('shows the default settings when there is no settings file', () =>
  withPage(async (w) => {
    const defaults = harnessInvoke(w.env, 'get_config');
    assert.ok(defaults.ok, defaults.error);
    const want = defaults.value;
    await load(w);
    assert.equal(await field(w, 'Server URL').inputValue(), want.abs_base_url);
    assert.equal(await field(w, 'API Token').inputValue(), want.abs_api_token);
    assert.equal(await field(w, 'Library ID').inputValue(), want.abs_library_id);
    assert.equal(await field(w, 'API Key').inputValue(), want.openai_api_key ?? '');
    assert.equal(await field(w, 'API Token').getAttribute('type'), 'password');
    assert.equal(await field(w, 'Speed').inputValue(), want.performance_preset);
    assert.equal(await switchState(w, 'Backup before writing'), String(want.backup_tags));
    assert.equal(await switchState(w, 'Only allow approved genres'), String(want.genre_enforcement));
    await w.page.getByRole('button', { name: 'Advanced', exact: true }).click();
    assert.equal(await switchState(w, 'Age rating lookup'), String(want.enable_age_rating_lookup === true));
    const active = want.custom_providers.filter((p) => p.enabled).length;
    await w.page.getByRole('button', { name: `Metadata Providers ${active} active`, exact: true }).waitFor();
    await openProviders(w);
    for (const p of want.custom_providers) {
      assert.equal(await switchState(w, p.name), String(p.enabled), `${p.name} shows as stored`);
    }
    await w.page.screenshot({ path: join(outDir, 'settings.png'), fullPage: true });
    assert.equal(existsSync(w.configPath), false, 'opening the page writes no settings file');
    assert.deepEqual(w.errors, []);
    assert.deepEqual(policyRefusals(w), []);
  }));

test('an info tip floats centred 6 px under its icon while the pointer rests on it, below the field it explains', () =>
  withPage(async (w) => {
    await load(w);
    const tipOf = async (control) => w.page.locator(`[id="${await control.getAttribute('aria-describedby')}"]`);
    const backup = w.page.getByRole('switch', { name: 'Backup before writing', exact: true });
    const tip = await tipOf(backup);
    const icon = w.page.locator('.info-tip', { has: tip }).locator('.info-tip-icon');
    assert.equal(await tip.isVisible(), false);
    await icon.hover();
    await tip.waitFor();
    assert.match(await tip.textContent(), /^Saves a copy of the original tags/);
    const i = await icon.boundingBox();
    const t = await tip.boundingBox();
    assert.ok(Math.abs(t.y - (i.y + i.height) - 6) <= 1, `6 px below the icon (gap ${t.y - (i.y + i.height)})`);
    assert.ok(Math.abs(t.x + t.width / 2 - (i.x + i.width / 2)) <= 1, 'centred under the icon');
    // The pointer can move onto the text and the box stays.
    await w.page.mouse.move(t.x + t.width / 2, t.y + t.height / 2, { steps: 4 });
    await w.page.waitForTimeout(300);
    assert.equal(await tip.isVisible(), true, 'stays open while the pointer is over its text');
    await w.page.mouse.move(0, 0);
    await tip.waitFor({ state: 'hidden' });

    // A field's tip goes under the field, not over it.
    const library = field(w, 'Library ID');
    const fieldTip = await tipOf(library);
    await w.page.locator('.info-tip', { has: fieldTip }).locator('.info-tip-icon').hover();
    await fieldTip.waitFor();
    const f = await library.boundingBox();
    const ft = await fieldTip.boundingBox();
    assert.ok(Math.abs(ft.y - (f.y + f.height) - 6) <= 1, `6 px below the field (gap ${ft.y - (f.y + f.height)})`);
  }));

test('a saved server address, library and token survive a reload; the token stays out of the file', () =>
  withPage(async (w) => {
    await load(w);
    await field(w, 'Server URL').fill('http://abs.e2e.test:13378');
    await field(w, 'Library ID').fill('lib_e2e');
    await field(w, 'API Token').fill('e2e-token-5f3a');
    await save(w);
    assert.deepEqual(w.dialogs, [], 'a successful save opens no dialog');
    await w.page.locator('.toast', { hasText: 'Settings saved' }).waitFor();

    await w.page.reload();
    await openSettings(w);
    assert.equal(await field(w, 'Server URL').inputValue(), 'http://abs.e2e.test:13378');
    assert.equal(await field(w, 'Library ID').inputValue(), 'lib_e2e');
    assert.equal(await field(w, 'API Token').inputValue(), 'e2e-token-5f3a');

    const file = readFileSync(w.configPath, 'utf8');
    assert.match(file, /"abs_base_url": "http:\/\/abs\.e2e\.test:13378"/);
    assert.ok(!file.includes('e2e-token-5f3a'), 'the token is not written in clear');
  }));

test('with the preset "extreme" and no override, AI Calls shows 60 and ABS Push 240 with its knob at 120', () =>
  withPage(async (w) => {
    await load(w);
    await field(w, 'Speed').selectOption('extreme');
    await w.page.getByRole('button', { name: 'Advanced', exact: true }).click();
    assert.equal(await shown(w, 'AI Calls'), '60');
    assert.equal(await shown(w, 'ABS Push'), '240');
    const push = w.page.getByRole('slider', { name: 'ABS Push', exact: true });
    assert.equal(await push.inputValue(), '120');
    assert.equal(await push.getAttribute('max'), '120');
  }));

test('a moved slider survives a tab switch unsaved and leaves the stored settings unchanged', () =>
  withPage(async (w) => {
    await load(w);
    await w.page.getByRole('button', { name: 'Advanced', exact: true }).click();
    const before = await shown(w, 'AI Calls');
    const slider = w.page.getByRole('slider', { name: 'AI Calls', exact: true });
    await slider.focus();
    await w.page.keyboard.press('ArrowLeft');
    await w.page.keyboard.press('ArrowLeft');
    assert.equal(await shown(w, 'AI Calls'), String(Number(before) - 2));
    await w.page.getByRole('tab', { name: 'Library' }).click();
    await openSettings(w);
    await w.page.getByRole('button', { name: 'Advanced', exact: true }).click();
    assert.equal(await shown(w, 'AI Calls'), String(Number(before) - 2));
    assert.equal(existsSync(w.configPath), false, 'nothing was saved');
  }));

test('"Test connection" shows the back end\'s answer for the unsaved address', () =>
  withPage(async (w) => {
    await load(w);
    await field(w, 'Server URL').fill('');
    // What the back end answers for this working copy: its message, or its error after "Failed: ".
    const copy = { ...harnessInvoke(w.env, 'get_config').value, abs_base_url: '' };
    const answer = harnessInvoke(w.env, 'test_abs_connection', { config: copy });
    const want = answer.ok ? answer.value.message : `Failed: ${answer.error}`;
    await w.page.getByRole('button', { name: 'Test connection' }).click();
    await until(() => w.dialogs.length === 1, 'the connection test\'s message');
    assert.deepEqual(w.dialogs, [{ type: 'alert', message: want }]);
  }));

// The default state depends on the build (off while no aggregator address is configured): the
// switch is flipped from whatever it shows.
test('switching a provider and then saving keeps the new state', { skip: waitsFor('get_custom_providers', 'toggle_provider') }, () =>
  withPage(async (w) => {
    await load(w);
    await openProviders(w);
    const row = w.page.getByRole('switch', { name: 'Goodreads', exact: true });
    await row.waitFor();
    const before = harnessInvoke(w.env, 'get_config').value.custom_providers.find((p) => p.provider_id === 'goodreads');
    assert.equal(await row.getAttribute('aria-checked'), String(before.enabled));
    const flipped = String(!before.enabled);
    await row.click();
    await until(async () => (await row.getAttribute('aria-checked')) === flipped, `Goodreads to show as ${flipped}`);
    await save(w);
    await w.page.reload();
    await openSettings(w);
    await openProviders(w);
    assert.equal(await switchState(w, 'Goodreads'), flipped);
    const stored = harnessInvoke(w.env, 'get_config').value.custom_providers.find((p) => p.provider_id === 'goodreads');
    assert.equal(stored.enabled, !before.enabled);
  }));

test('removing a provider asks first, naming it', { skip: waitsFor('get_custom_providers', 'remove_custom_provider') }, () =>
  withPage(async (w) => {
    await load(w);
    await openProviders(w);
    const remove = w.page.getByRole('button', { name: 'Remove Big Finish', exact: true });
    w.answerDialog = false;
    await remove.click();
    await until(() => w.dialogs.length === 1, 'the confirmation');
    assert.equal(await w.page.getByRole('switch', { name: 'Big Finish', exact: true }).count(), 1);
    w.answerDialog = true;
    await remove.click();
    await w.page.getByRole('switch', { name: 'Big Finish', exact: true }).waitFor({ state: 'detached' });
    assert.deepEqual(w.dialogs, [{ type: 'confirm', message: 'Remove Big Finish?' }, { type: 'confirm', message: 'Remove Big Finish?' }]);
    // Focus moves to the next row rather than falling to the page.
    assert.deepEqual(await focusedRoleAndName(w.page), { role: 'switch', name: 'LibriVox' });
    const ids = harnessInvoke(w.env, 'get_config').value.custom_providers.map((p) => p.provider_id);
    assert.ok(!ids.includes('bigfinish'));
  }));
