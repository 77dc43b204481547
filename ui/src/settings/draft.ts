// The Settings page's working copy outlives the page: the frame holds it while the Library tab
// is shown, until it is saved or discarded. These rules say when it differs from the stored
// settings and what the page says when a save fails.
import type { Config } from "../types";

/**
 * Whether the working copy holds edits the held settings do not have. The provider list is left
 * out: provider edits are stored at once by their own commands.
 */
export function hasUnsavedEdits(copy: Config, held: Config): boolean {
  const keys = new Set([...Object.keys(copy), ...Object.keys(held)]);
  keys.delete("custom_providers");
  const get = (c: Config, k: string) => JSON.stringify((c as unknown as Record<string, unknown>)[k] ?? null);
  return [...keys].some((k) => get(copy, k) !== get(held, k));
}

/** What the page says beside "Save Settings" when the save failed: what failed and what to do. */
export function saveFailureText(error: string): string {
  const todo = /credential store|Secret Service|keyring/i.test(error)
    ? "Unlock your keyring (or start the credential store), then press Save Settings again."
    : "Fix the cause above, then press Save Settings again.";
  return `Your settings were not saved: ${error}. Your changes are kept on this page. ${todo}`;
}
