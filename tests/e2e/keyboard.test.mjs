// The Settings page used by keyboard alone, and a save that fails because the credential store
// does not answer (the session's real keyring, stopped the way a keyring waiting on an unlock
// prompt behaves).
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { focusedRoleAndName, freezeKeyring, harnessInvoke, launchBrowser, openPage, until } from './support.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function withPage(body) {
  const w = await openPage(browser);
  try {
    await body(w);
  } finally {
    await w.close();
  }
}

// Presses Tab until the focused control is `role` named `name`; focus must never rest on body.
async function tabTo(page, role, name, limit = 60) {
  for (let i = 0; i < limit; i++) {
    await page.keyboard.press('Tab');
    assert.notEqual(await page.evaluate(() => document.activeElement?.tagName), 'BODY', 'focus fell to body');
    const at = await focusedRoleAndName(page);
    if (at.role === role && (typeof name === 'string' ? at.name === name : name.test(at.name))) return;
  }
  throw new Error(`${role} "${name}" not reached with Tab`);
}

const activeIsBody = (page) => page.evaluate(() => document.activeElement === document.body || document.activeElement === null);

test('keyboard only: from the first Tab stop to a saved Speed and provider switch, announced and stored', () =>
  withPage(async ({ page, server, env }) => {
    await page.goto(server.url);
    await page.getByRole('tab', { name: 'Library' }).waitFor();
    await page.keyboard.press('Tab');
    assert.deepEqual(await focusedRoleAndName(page), { role: 'tab', name: 'Library' });
    await page.keyboard.press('ArrowRight');
    assert.deepEqual(await focusedRoleAndName(page), { role: 'tab', name: 'Settings' });
    await page.getByRole('button', { name: 'Save Settings' }).waitFor();

    await tabTo(page, 'combobox', 'Speed');
    // Speed has a tip, tied to it and shown while it has focus.
    const tipId = await page.evaluate(() => document.activeElement.getAttribute('aria-describedby'));
    assert.ok(await page.locator(`[id="${tipId}"]`).isVisible(), 'the Speed tip shows while Speed has focus');
    await page.keyboard.press('Escape');
    assert.equal(await page.locator(`[id="${tipId}"]`).isVisible(), false, 'Escape closes the tip');
    await page.keyboard.press('ArrowDown'); // balanced -> performance
    assert.equal(await page.getByLabel('Speed', { exact: true }).inputValue(), 'performance');

    await tabTo(page, 'button', /^Metadata Providers/);
    await page.keyboard.press('Enter');
    await tabTo(page, 'switch', 'Hardcover');
    // Its default state depends on the build (off while no aggregator address is configured).
    const was = harnessInvoke(env, 'get_config').value.custom_providers.find((p) => p.provider_id === 'hardcover').enabled;
    await page.keyboard.press('Space');
    await until(async () => (await page.getByRole('switch', { name: 'Hardcover' }).getAttribute('aria-checked')) === String(!was),
      `Hardcover to show as ${!was ? 'on' : 'off'}`);
    assert.equal(await activeIsBody(page), false, 'focus stays after the switch');

    await tabTo(page, 'button', 'Save Settings');
    await page.keyboard.press('Enter');
    await until(async () => (await page.getByTestId('toast-announcer').textContent()) === 'Settings saved', 'the announced save');
    assert.equal(await activeIsBody(page), false, 'focus stays after the save');
    assert.deepEqual(await focusedRoleAndName(page), { role: 'button', name: 'Save Settings' });

    const stored = harnessInvoke(env, 'get_config');
    assert.ok(stored.ok, stored.error);
    assert.equal(stored.value.performance_preset, 'performance');
    assert.equal(stored.value.custom_providers.find((p) => p.provider_id === 'hardcover').enabled, !was);
  }));

test('a save the credential store does not answer shows why beside Save, keeps the typed values, and unsaved edits survive a tab switch', () =>
  withPage(async ({ page, server, env }) => {
    await page.goto(server.url);
    await page.getByRole('tab', { name: 'Settings' }).click();
    const save = page.getByRole('button', { name: 'Save Settings' });
    await save.waitFor();
    await page.getByLabel('Library ID', { exact: true }).fill('lib_typed');
    await page.getByLabel('API Token', { exact: true }).fill('typed-token-9c1');

    // Unsaved edits survive the Library tab and back, and are marked.
    await page.getByRole('tab', { name: 'Library' }).click();
    await page.getByRole('tab', { name: /^Settings\W*unsaved changes$/ }).click();
    assert.equal(await page.getByLabel('Library ID', { exact: true }).inputValue(), 'lib_typed');
    assert.equal(await page.getByText('Unsaved changes', { exact: true }).count(), 1);

    const thaw = freezeKeyring();
    try {
      await save.click();
      const feedback = page.locator('#save-feedback');
      await until(async () => ((await feedback.textContent()) ?? '').length > 0, 'the failure beside Save', 15_000);
      const text = await feedback.textContent();
      assert.match(text, /^Your settings were not saved: Could not keep the secrets in the credential store: .*did not answer/);
      assert.match(text, /Unlock your keyring/);
      assert.equal(await feedback.getAttribute('role'), 'alert');
      assert.equal(await save.getAttribute('aria-describedby'), 'save-feedback');
    } finally {
      thaw();
    }
    assert.equal(await page.getByLabel('Library ID', { exact: true }).inputValue(), 'lib_typed');
    assert.equal(await page.getByLabel('API Token', { exact: true }).inputValue(), 'typed-token-9c1');
    assert.equal(await page.getByText('Unsaved changes', { exact: true }).count(), 1);
    assert.equal(harnessInvoke(env, 'get_config').value.abs_library_id, '', 'nothing was stored');

    // With the keyring answering again the same edits save.
    await save.click();
    await page.locator('.toast', { hasText: 'Settings saved' }).waitFor();
    assert.equal(await page.locator('#save-feedback').textContent(), '');
    const stored = harnessInvoke(env, 'get_config').value;
    assert.equal(stored.abs_library_id, 'lib_typed');
    assert.equal(stored.abs_api_token, 'typed-token-9c1');
  }));
