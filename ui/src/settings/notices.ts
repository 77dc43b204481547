// What the Settings page tells the user about where the settings and secrets are kept, and how
// field edits release secrets that could not be read.
import type { Config, SaveNotes } from "../types";

/**
 * The warnings for the settings as loaded and, after a save, for that save (`saved` is undefined
 * until the page has saved, null when that save had nothing to report).
 */
export function settingsNotices(config: Config, saved: SaveNotes | null | undefined): string[] {
  const out: string[] = [];
  if (config.settings_file_error !== undefined && saved === undefined) {
    const file = config.settings_file ?? "The settings file";
    out.push(
      `${file} could not be read (${config.settings_file_error}). The defaults are shown; saving keeps the damaged file beside the new one as config.json.damaged.`,
    );
  }
  if (config.credential_store_error !== undefined && config.secrets_file === undefined) {
    out.push(
      `The credential store did not answer (${config.credential_store_error}). Tokens and keys that could not be read are shown empty and stay stored unless you change them.`,
    );
  }
  const file = saved?.secrets_file ?? config.secrets_file;
  if (file !== undefined) {
    out.push(`No credential store is available: tokens and keys are kept in the private file ${file}. They move into the credential store once one is available.`);
  }
  if (saved?.damaged_file !== undefined) {
    out.push(`The unreadable settings file was kept as ${saved.damaged_file}.`);
  }
  return out;
}

/** The settings keys that hold secrets, as the back end names them in `unread_secrets`. */
const SECRET_FIELDS = ["abs_api_token", "openai_api_key", "librarything_dev_key"] as const;

/**
 * Applies a field edit to the working copy. A secret the user typed into or cleared is no longer
 * "unread": the save then takes the field as it stands instead of keeping the stored value.
 */
export function applyEdit(copy: Config, patch: Partial<Config>): Config {
  const next = { ...copy, ...patch };
  const edited = SECRET_FIELDS.filter((k) => k in patch);
  if (edited.length > 0 && copy.unread_secrets) {
    next.unread_secrets = copy.unread_secrets.filter((n) => !(edited as readonly string[]).includes(n));
  }
  return next;
}
