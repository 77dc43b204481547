// What the page tells the user when a command fails: the back end's error text turned into the
// reason in plain words and the next step. Texts that match no known cause are shown as they are.
import { errorText } from "../ipc";

export interface Explained {
  /** The reason and the next step, as one or two sentences. */
  text: string;
  /** The fix is in the Settings tab (the page may offer a way there). */
  settings: boolean;
}

/** The scheme, host and port of the first address in the text, or null. */
function addressIn(text: string): string | null {
  const m = text.match(/\bhttps?:\/\/[^\s/)'"]+/i);
  return m ? m[0] : null;
}

interface Rule {
  test: RegExp;
  explain(text: string): Explained;
}

/** What the HTTP client says when a server gives no answer at all (refused, unknown host, time-out, dropped). */
const UNREACHABLE = /Couldn't connect|Could not resolve host|Connection refused|Connection timed out|Timeout was reached|Operation timed out|timed out after|Empty reply from server|Connection reset by peer|cannot be reached/i;

/** Whether a failure text says the server could not be reached (no answer at all). */
export const isUnreachable = (error: unknown): boolean => UNREACHABLE.test(errorText(error));

const inSettings = (text: string): Explained => ({ text, settings: true });

const RULES: readonly Rule[] = [
  // The OpenAI key: missing, refused, or out of quota.
  { test: /No OpenAI API key|OpenAI API key not configured/i,
    explain: () => inSettings("No OpenAI API key is set — add it in Settings.") },
  { test: /invalid_api_key|Incorrect API key|GPT (?:returned (?:status )?)?401\b|GPT API error: 401\b/i,
    explain: () => inSettings("OpenAI refused the API key — check the OpenAI key in Settings.") },
  { test: /insufficient_quota|exceeded your current quota/i,
    explain: () => ({ text: "The OpenAI account has no quota left — check the plan and billing of the key's account.", settings: false }) },
  { test: /rate_limit|\b429\b/i,
    explain: () => ({ text: "OpenAI is limiting the request rate — wait a minute and try again.", settings: false }) },
  { test: /(?:GPT|OpenAI)[\s\S]*(?:Couldn't connect|Could not resolve host|Connection refused|timed out|Timeout was reached)/i,
    explain: (t) => {
      const where = addressIn(t);
      return { text: `OpenAI cannot be reached${where ? ` at ${where}` : ""} — check the network connection and try again.`, settings: false };
    } },
  // The Audiobookshelf server.
  { test: /ABS not configured/i,
    explain: () => inSettings("The AudiobookShelf server is not set up — enter its address and API token in Settings.") },
  { test: /ABS returned error: 401\b/i,
    explain: () => inSettings("The server refused the API token — check it in Settings.") },
  { test: /ABS returned error: 403\b/i,
    explain: () => inSettings("The server refused this action for the API token — use a token of a user with the needed rights (Settings).") },
  { test: /ABS returned error: 404\b|Library not found/i,
    explain: () => inSettings("The server has no library with this ID — check the library ID in Settings.") },
  { test: /ABS returned error: 5\d\d\b/i,
    explain: (t) => ({ text: `The server failed (${t.replace(/^[\s\S]*ABS returned error: /i, "").trim()}) — try again later or look at the server's log.`, settings: false }) },

  { test: new RegExp(`Failed to fetch from ABS|${UNREACHABLE.source}`, "i"),
    explain: (t) => {
      const where = addressIn(t);
      return inSettings(`The server${where ? ` at ${where}` : ""} cannot be reached — check the address in Settings and that the server is running.`);
    } },
  // An answer of the model that did not hold what was asked ("missing field `age_category` … Raw: {…}").
  { test: /missing field `[^`]+`|invalid type: [\s\S]*Raw:/,
    explain: (t) => {
      const field = t.match(/missing field `([^`]+)`/)?.[1];
      return { text: `The model's answer could not be read${field ? ` (it gave no ${field.replace(/_/g, " ")})` : ""} — try again.`, settings: false };
    } },
  // Custom metadata providers.
  { test: /Provider '([^']*)' could not be reached/i,
    explain: () => ({ text: "The provider's address cannot be reached — check the address and token of the provider, or try again later.", settings: false }) },
];

const LONGEST = 300;

/** The reason and next step for a failure text (or rejected value). */
export function explainError(error: unknown): Explained {
  const text = errorText(error).trim();
  for (const r of RULES) if (r.test.test(text)) return r.explain(text);
  if (text === "") return { text: "The operation failed without saying why.", settings: false };
  return { text: text.length > LONGEST ? `${text.slice(0, LONGEST)}…` : text, settings: false };
}

/** Only the wording, for places that show one line. */
export const errorMessage = (error: unknown): string => explainError(error).text;

/**
 * One message for the failures of a run over `total` books (`errors` holds one text per failed
 * book): null when nothing failed; when every book failed for the same reason, that reason once;
 * otherwise how many failed and the most frequent reason.
 */
export function runFailureMessage(errors: readonly string[], total: number): string | null {
  if (errors.length === 0) return null;
  const counts = new Map<string, number>();
  for (const e of errors) {
    if (e.trim() === "") continue;
    const why = errorMessage(e);
    counts.set(why, (counts.get(why) ?? 0) + 1);
  }
  let top = "";
  let most = 0;
  for (const [why, n] of counts) {
    if (n > most) {
      top = why;
      most = n;
    }
  }
  const all = errors.length >= total;
  const head = all ? (total === 1 ? "The book failed" : `All ${total} books failed`) : `${errors.length} of ${total} books failed`;
  if (most === 0) return `${head}.`;
  if (all && most === errors.length) return total === 1 ? top : `${head}: ${top}`;
  return most === errors.length ? `${head}: ${top}` : `${head}; ${most} of them: ${top}`;
}

/** The reason a resolver's notes give for falling back ("GPT error (…), using …"), or null. */
export function fallbackReason(notes: unknown): string | null {
  if (typeof notes !== "string") return null;
  const m = notes.match(/GPT error \(([\s\S]*)\), using /);
  return m ? m[1] : null;
}

/**
 * Why the server did not take one book's update (the push's "HTTP 500 Internal Server Error",
 * "Status 404 Not Found"), in words; other texts as errorMessage words them.
 */
export function updateFailureMessage(reason: string): string {
  const status = reason.match(/\b(?:HTTP|Status) (\d{3})\b([^.;:()]*)/);
  if (status) {
    const code = Number(status[1]);
    const line = `${status[1]}${status[2]}`.trim();
    if (code === 401 || code === 403) return `The server refused the API token (${line}) — check it in Settings.`;
    if (code === 404) return `The server no longer has this book (${line}) — load the library again.`;
    if (code >= 500) return `The server failed (${line}) — try again later or look at the server's log.`;
    return `The server refused the update (${line}).`;
  }
  return errorMessage(reason);
}

/** Why a cover picture could not be downloaded, in words (never the transport's own text). */
export function coverDownloadMessage(error: unknown): string {
  const text = errorText(error);
  const status = text.match(/HTTP (\d{3}[^\n]*?) fetching cover/);
  if (status) return `The picture could not be downloaded: its site answered ${status[1]}.`;
  if (isUnreachable(text)) {
    const where = addressIn(text);
    return `The picture's site${where ? ` ${where}` : ""} cannot be reached.`;
  }
  if (/larger than \d+ bytes/.test(text)) return "The picture is larger than a cover may be.";
  if (/Not an image|Not a JPEG, PNG or WebP|Empty cover image/i.test(text)) return "The address holds no JPEG, PNG or WebP picture.";
  return "The picture could not be downloaded.";
}
