import { describe, expect, it } from "vitest";
import { coverDownloadMessage, explainError, fallbackReason, runFailureMessage, updateFailureMessage } from "./errorWording";

// The texts are what the back-end commands answer against the fake server and the fake OpenAI API.
const BAD_KEY =
  'GPT API error: {"error":{"message":"Incorrect API key provided: sk-wr***ng.","type":"invalid_request_error","param":null,"code":"invalid_api_key"}}';

describe("explainError", () => {
  const cases: Array<{ error: unknown; want: RegExp; settings: boolean }> = [
    { error: "ABS returned error: 401 Unauthorized", want: /^The server refused the API token — check it in Settings\.$/, settings: true },
    { error: "ABS returned error: 404 Not Found", want: /no library with this ID — check the library ID in Settings/, settings: true },
    { error: "ABS returned error: 503 Service Unavailable", want: /^The server failed \(503 Service Unavailable\) — try again later/, settings: false },
    {
      error: "Failed to fetch from ABS: error sending request for url (http://127.0.0.1:9/api/libraries/lib_audiobooks/items): Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server (Connection refused)",
      want: /^The server at http:\/\/127\.0\.0\.1:9 cannot be reached — check the address in Settings/, settings: true,
    },
    { error: "ABS not configured", want: /not set up — enter its address and API token in Settings/, settings: true },
    { error: `Classification GPT error: ${BAD_KEY}`, want: /^OpenAI refused the API key — check the OpenAI key in Settings\.$/, settings: true },
    { error: `GPT returned status 401 Unauthorized: ${BAD_KEY}`, want: /^OpenAI refused the API key/, settings: true },
    { error: "GPT returned 401 Unauthorized: {}", want: /^OpenAI refused the API key/, settings: true },
    { error: "No OpenAI API key configured", want: /^No OpenAI API key is set — add it in Settings/, settings: true },
    { error: "OpenAI API key not configured. Go to Settings to add it.", want: /^No OpenAI API key is set/, settings: true },
    { error: 'GPT API error: {"error":{"code":"insufficient_quota"}}', want: /no quota left/, settings: false },
    { error: "GPT API error: 429 Too Many Requests", want: /limiting the request rate/, settings: false },
    { error: "GPT API error: Couldn't connect to server (http://127.0.0.1:5/v1)", want: /^OpenAI cannot be reached at http:\/\/127\.0\.0\.1:5/, settings: false },
    { error: "Provider 'dead' could not be reached (no answer or a server error)", want: /address cannot be reached/, settings: false },
    { error: "Failed to parse age rating: missing field `age_category` at line 1 column 40. Raw: {\"rating\":\"PG\"}",
      want: /^The model's answer could not be read \(it gave no age category\) — try again\.$/, settings: false },
    { error: new Error("Disk full"), want: /^Disk full$/, settings: false },
    { error: "x".repeat(400), want: /^x{300}…$/, settings: false },
    { error: "", want: /failed without saying why/, settings: false },
  ];
  it.each(cases)("$error", ({ error, want, settings }) => {
    const got = explainError(error);
    expect(got.text).toMatch(want);
    expect(got.settings).toBe(settings);
  });
});

describe("fallbackReason", () => {
  it.each([
    [`GPT error (${BAD_KEY}), using folder_name`, BAD_KEY],
    ["Resolved from folder", null],
    [null, null],
  ])("%s", (notes, want) => {
    expect(fallbackReason(notes)).toBe(want);
  });
});

describe("runFailureMessage", () => {
  const key = `Metadata resolution GPT error: ${BAD_KEY}`;
  const cases: Array<{ errors: string[]; total: number; want: string | null }> = [
    { errors: [], total: 3, want: null },
    { errors: [key], total: 1, want: "OpenAI refused the API key — check the OpenAI key in Settings." },
    { errors: [key, key, key], total: 3, want: "All 3 books failed: OpenAI refused the API key — check the OpenAI key in Settings." },
    { errors: [key], total: 4, want: "1 of 4 books failed: OpenAI refused the API key — check the OpenAI key in Settings." },
    { errors: [key, "Disk full", key], total: 3, want: "All 3 books failed; 2 of them: OpenAI refused the API key — check the OpenAI key in Settings." },
    { errors: ["Disk full", "Disk full"], total: 5, want: "2 of 5 books failed: Disk full" },
    { errors: ["", ""], total: 2, want: "All 2 books failed." },
    { errors: [""], total: 3, want: "1 of 3 books failed." },
    { errors: ["", key], total: 2, want: "All 2 books failed; 1 of them: OpenAI refused the API key — check the OpenAI key in Settings." },
  ];
  it.each(cases)("$errors.length of $total", ({ errors, total, want }) => {
    expect(runFailureMessage(errors, total)).toBe(want);
  });
});

describe("updateFailureMessage", () => {
  it.each([
    ["HTTP 500 Internal Server Error", "The server failed (500 Internal Server Error) — try again later or look at the server's log."],
    ["Failed to read the item before the update: Status 404 Not Found", "The server no longer has this book (404 Not Found) — load the library again."],
    ["Status 401 Unauthorized", "The server refused the API token (401 Unauthorized) — check it in Settings."],
    ["HTTP 400 Bad Request", "The server refused the update (400 Bad Request)."],
    ["Failed to parse update response: not a JSON object", "Failed to parse update response: not a JSON object"],
  ])("%s", (reason, want) => {
    expect(updateFailureMessage(reason)).toBe(want);
  });
});

describe("coverDownloadMessage", () => {
  it.each([
    ["HTTP 404 Not Found fetching cover", "The picture could not be downloaded: its site answered 404 Not Found."],
    ["error sending request for url (http://127.0.0.1:9/c.jpg): Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server (Connection refused)",
      "The picture's site http://127.0.0.1:9 cannot be reached."],
    ["error sending request for url (https://img.example/c.jpg): response body larger than 20971520 bytes", "The picture is larger than a cover may be."],
    ["Not an image (text/html) fetching cover", "The address holds no JPEG, PNG or WebP picture."],
    ["something else entirely", "The picture could not be downloaded."],
  ])("%s", (error, want) => {
    expect(coverDownloadMessage(error)).toBe(want);
  });
});
