import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { defaultConfig, installFakeBackend, removeFakeBackend, type FakeBackend } from "../testing/fakeBackend";
import { openSettings, renderApp } from "../testing/renderApp";
import type { Config } from "../types";

let alerts: string[];
let confirms: string[];
let confirmAnswer: boolean;

beforeEach(() => {
  alerts = [];
  confirms = [];
  confirmAnswer = true;
  vi.spyOn(window, "alert").mockImplementation((t?: unknown) => void alerts.push(String(t)));
  vi.spyOn(window, "confirm").mockImplementation((t?: string) => (confirms.push(String(t)), confirmAnswer));
});
afterEach(() => {
  removeFakeBackend();
  vi.restoreAllMocks();
});

async function openWith(stored: Config | null = null): Promise<FakeBackend> {
  const fake = installFakeBackend(stored);
  await renderApp();
  await openSettings();
  return fake;
}

const field = (name: string) => screen.getByLabelText(name) as HTMLInputElement;
const sw = (name: string) => screen.getByRole("switch", { name });
const checked = (name: string) => sw(name).getAttribute("aria-checked");

async function openProviders() {
  fireEvent.click(screen.getByRole("button", { name: /^Metadata Providers/ }));
  await screen.findByRole("switch", { name: "Goodreads" });
}

function openAdvanced() {
  fireEvent.click(screen.getByRole("button", { name: "Advanced" }));
}

const shownValue = (label: string) => screen.getByLabelText(label).closest(".slider-field")!.querySelector("output")!.textContent;
const knob = (label: string) => (screen.getByRole("slider", { name: label }) as HTMLInputElement).value;

async function save(fake: FakeBackend) {
  const before = fake.callsOf("save_config").length;
  fireEvent.click(screen.getByRole("button", { name: "Save Settings" }));
  await waitFor(() => expect(fake.callsOf("save_config")).toHaveLength(before + 1));
  await screen.findByRole("button", { name: "Save Settings" });
  return fake.callsOf("save_config")[before].config as Config;
}

describe("Settings page fields", () => {
  it("shows the held settings in the working copy", async () => {
    await openWith({ ...defaultConfig(), abs_api_token: "tok", abs_library_id: "lib_7", openai_api_key: "sk-x", genre_enforcement: false });
    expect(field("Server URL").value).toBe("http://localhost:13378");
    expect(field("API Token").type).toBe("password");
    expect(field("API Token").value).toBe("tok");
    expect(field("Library ID").value).toBe("lib_7");
    expect(field("API Key").type).toBe("password");
    expect((screen.getByLabelText("Speed") as HTMLSelectElement).value).toBe("balanced");
    expect(checked("Backup before writing")).toBe("true");
    expect(checked("Only allow approved genres")).toBe("false");
    expect(screen.getByText("5 active")).toBeTruthy();
  });

  it("saves field edits whole, with nothing else changed", async () => {
    const fake = await openWith();
    fireEvent.change(field("Server URL"), { target: { value: "https://abs.example:8443" } });
    fireEvent.change(field("API Key"), { target: { value: "sk-new" } });
    fireEvent.change(screen.getByLabelText("Speed"), { target: { value: "performance" } });
    fireEvent.click(sw("Backup before writing"));
    const saved = await save(fake);
    expect(saved).toEqual({
      ...defaultConfig(),
      abs_base_url: "https://abs.example:8443",
      openai_api_key: "sk-new",
      performance_preset: "performance",
      backup_tags: false,
    });
    expect(alerts).toEqual([]);
  });

  it("keeps focus on the busy Save, ignores a second press, then announces the save", async () => {
    const fake = await openWith();
    const release = fake.hold("save_config");
    const button = screen.getByRole("button", { name: "Save Settings" });
    button.focus();
    fireEvent.click(button);
    const busy = await screen.findByRole("button", { name: "Saving..." });
    expect(busy).toBe(button);
    expect(busy.getAttribute("aria-disabled")).toBe("true");
    expect(document.activeElement).toBe(busy);
    fireEvent.click(busy);
    release();
    await screen.findByRole("button", { name: "Save Settings" });
    expect(fake.callsOf("save_config")).toHaveLength(1);
    expect(document.activeElement).toBe(button);
    await waitFor(() => expect(screen.getByTestId("toast-announcer").textContent).toBe("Settings saved"));
    expect(alerts).toEqual([]);
  });

  it("shows a failed save beside Save with what to do, keeps the typed values, and clears it on success", async () => {
    const fake = await openWith();
    fireEvent.change(field("Library ID"), { target: { value: "lib_typed" } });
    fake.failures.set("save_config", "Could not keep the secrets in the credential store: the keyring may be locked");
    fireEvent.click(screen.getByRole("button", { name: "Save Settings" }));
    const feedback = document.getElementById("save-feedback")!;
    await waitFor(() => expect(feedback.textContent).toMatch(/^Your settings were not saved: Could not keep the secrets in the credential store: the keyring may be locked\. .*Unlock your keyring/));
    expect(feedback.getAttribute("role")).toBe("alert");
    expect(screen.getByRole("button", { name: "Save Settings" }).getAttribute("aria-describedby")).toBe("save-feedback");
    expect(field("Library ID").value).toBe("lib_typed");
    expect(screen.getByText("Unsaved changes")).toBeTruthy();
    expect(alerts).toEqual([]);
    fake.failures.delete("save_config");
    const saved = await save(fake);
    expect(saved.abs_library_id).toBe("lib_typed");
    await waitFor(() => expect(feedback.textContent).toBe(""));
    expect(screen.queryByText("Unsaved changes")).toBeNull();
  });
});

describe("warnings about the settings and secrets", () => {
  const warnings = () => screen.queryAllByText(/./, { selector: ".settings-warning" }).map((p) => p.textContent);

  it("says the credential store did not answer, and a typed token is saved while the others stay kept", async () => {
    const fake = await openWith({
      ...defaultConfig(),
      unread_secrets: ["abs_api_token", "openai_api_key", "custom_provider:goodreads"],
      credential_store_error: "The Secret Service (credential store) did not answer within 5 s; the keyring may be locked",
    });
    expect(warnings()).toEqual([expect.stringMatching(/^The credential store did not answer \(.*within 5 s.*\)\./)]);
    fireEvent.change(field("API Token"), { target: { value: "typed-token" } });
    const sent = await save(fake);
    expect(sent.abs_api_token).toBe("typed-token");
    expect(sent.unread_secrets).toEqual(["openai_api_key", "custom_provider:goodreads"]);
  });

  it("names a damaged settings file, and after the save where it was kept", async () => {
    const fake = await openWith({
      ...defaultConfig(),
      settings_file: "/home/u/.local/share/Quillane/config.json",
      settings_file_error: "EOF while parsing an object at line 3 column 1",
    });
    expect(warnings()).toEqual([
      expect.stringMatching(/^\/home\/u\/\.local\/share\/Quillane\/config\.json could not be read \(EOF while parsing an object at line 3 column 1\)/),
    ]);
    fake.saveAnswer = { damaged_file: "/home/u/.local/share/Quillane/config.json.damaged" };
    await save(fake);
    await waitFor(() =>
      expect(warnings()).toEqual(["The unreadable settings file was kept as /home/u/.local/share/Quillane/config.json.damaged."]),
    );
  });

  it("says when a save put the secrets into the private file", async () => {
    const fake = await openWith();
    expect(warnings()).toEqual([]);
    fake.saveAnswer = { secrets_file: "/home/u/.local/share/Quillane/secrets.json" };
    await save(fake);
    await waitFor(() => expect(warnings()).toEqual([expect.stringContaining("private file /home/u/.local/share/Quillane/secrets.json")]));
  });
});

describe("texts the user reads", () => {
  const tips: Array<{ topic: string; want: string | RegExp }> = [
    { topic: "AudiobookShelf", want: "Connect to your AudiobookShelf server to pull in your library and push enriched metadata back. You need all three fields below to connect." },
    { topic: "Server URL", want: "The full URL of your AudiobookShelf instance, including the port number if it uses one." },
    { topic: "API Token", want: "Generate one in AudiobookShelf under Settings > Users > your user > API Token." },
    { topic: "Library ID", want: "The ID of the library you want to work with. Found in the ABS URL when viewing a library, or via the API." },
    { topic: "OpenAI API Key", want: /^Required for all AI features\. Powers title cleanup, description generation, genre assignment, tag creation, age rating lookup, and DNA generation\. [^.]*platform\.openai\.com\.$/ },
    { topic: "API Key", want: /OpenAI API key.*sk-.*disabled/ },
    { topic: "Processing", want: "Controls how metadata gets processed and written to your audiobook files." },
    { topic: "Speed", want: "How many books to process at the same time. Conservative is safest for rate limits. Extreme processes 4x as many in parallel but may hit OpenAI rate limits on lower-tier plans." },
    { topic: "Backup before writing", want: "Saves a copy of the original tags before overwriting them. After a write, an undo toast appears that lets you restore the originals. Backups are stored in the app's cache directory and persist until the next write." },
    { topic: "Only allow approved genres", want: "When enabled, only genres from the built-in approved list can be written to files. Any freeform or AI-generated genres that don't match the list are silently dropped." },
    { topic: "Metadata Providers", want: "External sources like Goodreads and Hardcover that are queried during AI enrichment to find book details like descriptions, series info, and publication dates." },
    { topic: "Advanced", want: "Fine-tune how many concurrent operations run for each task type. The Speed preset above sets sensible defaults, but you can override individual limits here." },
    { topic: "AI Calls", want: "How many GPT API calls to run in parallel for metadata enrichment (titles, genres, tags, descriptions). Higher values process faster but use more API quota per minute." },
    { topic: "File Scanning", want: "How many audiobook files to scan simultaneously when loading a folder. Higher values read from disk faster but use more memory." },
    { topic: "Tag Writes", want: "How many files to write tags to at the same time. Tag writing is fast and mostly disk-bound, so this can be set high safely." },
    { topic: "ABS Push", want: "How many books to push to AudiobookShelf at the same time. Each push is an API call to your ABS server, so this depends on your server capacity." },
    { topic: "Age rating lookup", want: "During the Classification & Tagging step, scrapes Goodreads for suggested age and grade level ranges. Adds a few seconds per book but produces more accurate age ratings than AI alone." },
  ];
  // The element a tip describes: its control, else its card, else its section's toggle.
  function owner(topic: string): HTMLElement {
    const labelled = screen.queryAllByLabelText(topic, { selector: "input, select, button" });
    if (labelled.length === 1) return labelled[0];
    const region = screen.getByRole("region", { name: topic });
    return region.hasAttribute("aria-describedby") ? region : within(region).getAllByRole("button")[0];
  }
  it.each(tips)("the $topic tip describes its control and opens only while hovered", async ({ topic, want }) => {
    await openWith();
    openAdvanced();
    const tip = document.getElementById(owner(topic).getAttribute("aria-describedby")!)!;
    expect(tip.getAttribute("role")).toBe("tooltip");
    if (typeof want === "string") expect(tip.textContent).toBe(want);
    else expect(tip.textContent).toMatch(want);
    expect(tip.hidden).toBe(true);
    const hoverArea = tip.closest(".info-tip")!;
    expect(hoverArea.querySelector("button, [tabindex]")).toBeNull();
    fireEvent.mouseEnter(hoverArea);
    expect(tip.hidden).toBe(false);
    fireEvent.keyDown(document, { key: "Escape" });
    expect(tip.hidden).toBe(true);
    fireEvent.mouseLeave(hoverArea);
    await act(() => new Promise((r) => setTimeout(r, 200)));
    fireEvent.mouseEnter(hoverArea);
    expect(tip.hidden).toBe(false);
    fireEvent.mouseLeave(hoverArea);
    await waitFor(() => expect(tip.hidden).toBe(true));
  });

  it("opens a field's tip while the field has focus, and Escape closes it", async () => {
    await openWith();
    const input = field("Library ID");
    const tip = document.getElementById(input.getAttribute("aria-describedby")!)!;
    act(() => input.focus());
    expect(tip.hidden).toBe(false);
    fireEvent.keyDown(input, { key: "Escape" });
    expect(tip.hidden).toBe(true);
    act(() => input.blur());
    act(() => input.focus());
    expect(tip.hidden).toBe(false);
  });

  const placeholders = [
    { label: "Server URL", want: "http://localhost:13378" },
    { label: "API Token", want: "Enter token" },
    { label: "Library ID", want: "lib_xxxxx" },
    { label: "API Key", want: "sk-..." },
  ];
  it.each(placeholders)("$label reads $want while empty", async ({ label, want }) => {
    await openWith({ ...defaultConfig(), abs_base_url: "" });
    expect(field(label).placeholder).toBe(want);
  });

  it("labels the presets as the Speed choice offers them", async () => {
    await openWith();
    const options = Array.from((screen.getByLabelText("Speed") as HTMLSelectElement).options).map((o) => [o.value, o.textContent]);
    expect(options).toEqual([
      ["conservative", "Conservative"], ["balanced", "Balanced"], ["performance", "Performance"], ["extreme", "Extreme"],
    ]);
  });
});

describe("connection test", () => {
  it("sends the unsaved working copy and shows the answer's message", async () => {
    const fake = await openWith();
    fireEvent.change(field("Server URL"), { target: { value: "" } });
    fireEvent.click(screen.getByRole("button", { name: "Test connection" }));
    await waitFor(() => expect(alerts).toEqual(["No URL configured"]));
    expect((fake.callsOf("test_abs_connection")[0].config as Config).abs_base_url).toBe("");
  });

  it("shows that it is busy and sends one test at a time", async () => {
    const fake = await openWith();
    const release = fake.hold("test_abs_connection");
    fireEvent.click(screen.getByRole("button", { name: "Test connection" }));
    const busy = await screen.findByRole("button", { name: "Testing connection..." });
    expect(busy.getAttribute("aria-busy")).toBe("true");
    fireEvent.click(busy);
    fireEvent.click(busy);
    expect(fake.callsOf("test_abs_connection")).toHaveLength(1);
    release();
    await waitFor(() => expect(alerts).toHaveLength(1));
    expect(screen.getByRole("button", { name: "Test connection" }).getAttribute("aria-disabled")).toBe("false");
  });

  it("shows a rejected call as Failed: with the error", async () => {
    const fake = await openWith();
    fake.failures.set("test_abs_connection", "Command test_abs_connection is not available in this build");
    fireEvent.click(screen.getByRole("button", { name: "Test connection" }));
    await waitFor(() => expect(alerts).toEqual(["Failed: Command test_abs_connection is not available in this build"]));
  });
});

describe("providers", () => {
  const unreachable = "https://metadata-aggregator.invalid";
  const cases = [
    { name: "an aggregator address that never resolves", url: unreachable, shown: true },
    { name: "a configured aggregator address", url: "https://aggregator.test", shown: false },
  ];
  it.each(cases)("says why the providers are off with $name", async ({ url, shown }) => {
    const providers = defaultConfig().custom_providers.map((p) => ({ ...p, base_url: url, enabled: url !== unreachable }));
    await openWith({ ...defaultConfig(), custom_providers: providers });
    await openProviders();
    const note = screen.queryByRole("note");
    expect(note !== null).toBe(shown);
    if (note) expect(note.textContent).toMatch(/No metadata aggregator address is configured/);
  });

  it("toggles a provider at once and saving afterwards keeps it disabled", async () => {
    const fake = await openWith();
    await openProviders();
    fireEvent.click(sw("Goodreads"));
    await waitFor(() => expect(checked("Goodreads")).toBe("false"));
    expect(fake.callsOf("toggle_provider")).toEqual([{ providerId: "goodreads", enabled: false }]);
    expect(screen.getByText("4 active")).toBeTruthy();
    // The working copy still holds the list read at start-up; the save must not bring it back.
    const saved = await save(fake);
    expect(saved.custom_providers.find((p) => p.provider_id === "goodreads")?.enabled).toBe(false);
    expect(fake.stored?.custom_providers.find((p) => p.provider_id === "goodreads")?.enabled).toBe(false);
  });

  it("shows a failing provider command and leaves the list as it was", async () => {
    const fake = await openWith();
    await openProviders();
    fake.failures.set("toggle_provider", "Provider 'hardcover' not found");
    fireEvent.click(sw("Hardcover"));
    await waitFor(() => expect(alerts).toEqual(["Provider 'hardcover' not found"]));
    expect(checked("Hardcover")).toBe("true");
  });

  it("shows a provider's name as text, never as markup", async () => {
    const name = '<img src=x onerror="window.__hit=1">Evil';
    const list = [{ ...defaultConfig().custom_providers[0], name, provider_id: "evil" }, ...defaultConfig().custom_providers];
    await openWith({ ...defaultConfig(), custom_providers: list });
    await openProviders();
    expect(screen.getByRole("switch", { name }).closest("li")!.querySelector("img")).toBeNull();
    expect(screen.getByText(name).tagName).toBe("LABEL");
  });

  it("asks to remove the named provider first, removes only when accepted and then focuses the next row", async () => {
    const fake = await openWith();
    await openProviders();
    confirmAnswer = false;
    fireEvent.click(screen.getByRole("button", { name: "Remove Big Finish" }));
    await waitFor(() => expect(confirms).toEqual(["Remove Big Finish?"]));
    expect(fake.callsOf("remove_custom_provider")).toEqual([]);
    expect(screen.getByRole("switch", { name: "Big Finish" })).toBeTruthy();

    confirmAnswer = true;
    fireEvent.click(screen.getByRole("button", { name: "Remove Big Finish" }));
    await waitFor(() => expect(screen.queryByRole("switch", { name: "Big Finish" })).toBeNull());
    expect(confirms).toEqual(["Remove Big Finish?", "Remove Big Finish?"]);
    expect(fake.callsOf("remove_custom_provider")).toEqual([{ providerId: "bigfinish" }]);
    await waitFor(() => expect(document.activeElement).toBe(sw("LibriVox")));
    // The last row gone, focus goes to the row before it.
    fireEvent.click(screen.getByRole("button", { name: "Remove LibriVox" }));
    await waitFor(() => expect(document.activeElement).toBe(sw("Graphic Audio")));
  });

  it("tests a provider with its sample book and marks the outcome on that row only", async () => {
    const fake = await openWith();
    await openProviders();
    fake.providerAnswers.set("goodreads", { title: "The Hobbit", author: "J.R.R. Tolkien" });
    const release = fake.hold("test_provider");
    fireEvent.click(screen.getByRole("button", { name: "Test Goodreads" }));
    const pending = await screen.findByRole("button", { name: "Testing Goodreads" });
    expect(pending.textContent).toBe("...");
    expect(pending.getAttribute("aria-disabled")).toBe("true");
    release();
    const said = () => screen.getByText(/test (passed|failed)/, { selector: '[role="status"]' }).textContent;
    await waitFor(() => expect(said()).toBe('Goodreads test passed: found "The Hobbit".'));
    const row = () => screen.getByRole("switch", { name: "Goodreads" }).closest("li")!;
    await waitFor(() => expect(within(row()).getByRole("img", { name: "Test passed" })).toBeTruthy());
    expect(fake.callsOf("test_provider")[0]).toEqual({ providerId: "goodreads", title: "The Hobbit", author: "J.R.R. Tolkien" });

    // No match: the new result replaces the old mark.
    fireEvent.click(screen.getByRole("button", { name: "Test Hardcover" }));
    await screen.findByRole("img", { name: "Test failed" });
    expect(screen.queryByRole("img", { name: "Test passed" })).toBeNull();
    expect(said()).toBe('Hardcover test failed: no match for "Project Hail Mary" by Andy Weir.');

    fake.failures.set("test_provider", "Failed to reach provider");
    fireEvent.click(screen.getByRole("button", { name: "Test Goodreads" }));
    await waitFor(() => expect(within(row()).queryByRole("img", { name: "Test failed" })).not.toBeNull());
    expect(said()).toBe("Goodreads test failed: Failed to reach provider.");
    // An address that cannot be reached is said as such, not as a missing book.
    fake.failures.set("test_provider", "Provider 'goodreads' could not be reached (no answer or a server error)");
    fireEvent.click(screen.getByRole("button", { name: "Test Goodreads" }));
    await waitFor(() => expect(said()).toBe(
      "Goodreads test failed: The provider's address cannot be reached — check the address and token of the provider, or try again later."));
    expect(alerts).toEqual([]);
  });

  it("offers only providers not stored yet, adds one and closes the grid", async () => {
    const fake = await openWith();
    await openProviders();
    fireEvent.click(screen.getByRole("button", { name: "Add provider" }));
    const grid = screen.getByRole("group", { name: "Available providers" });
    expect(within(grid).getAllByRole("button").map((b) => b.textContent)).toEqual(["Audible", "Kobo", "Cancel"]);
    fireEvent.click(within(grid).getByRole("button", { name: "Kobo" }));
    await screen.findByRole("switch", { name: "Kobo" });
    expect(fake.callsOf("add_abs_agg_provider")).toEqual([{ providerId: "kobo" }]);
    expect(screen.queryByRole("group", { name: "Available providers" })).toBeNull();

    fireEvent.click(screen.getByRole("button", { name: "Add provider" }));
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(screen.queryByRole("group", { name: "Available providers" })).toBeNull();
  });

  it("shows and saves the held provider list when the stored list could not be read", async () => {
    const stored = { ...defaultConfig(), custom_providers: defaultConfig().custom_providers.slice(0, 2) };
    const fake = installFakeBackend(stored);
    fake.failures.set("get_custom_providers", "Command get_custom_providers is not available in this build");
    vi.spyOn(console, "error").mockImplementation(() => {});
    await renderApp();
    await openSettings();
    expect(screen.getByText("2 active")).toBeTruthy();
    const saved = await save(fake);
    expect(saved.custom_providers.map((p) => p.provider_id)).toEqual(["goodreads", "hardcover"]);
  });
});

describe("advanced limits", () => {
  it("shows the page's preset defaults: extreme gives 60 AI calls and 240 pushes with the knob at 120", async () => {
    await openWith({ ...defaultConfig(), performance_preset: "extreme" });
    openAdvanced();
    expect(shownValue("AI Calls")).toBe("60");
    expect(shownValue("ABS Push")).toBe("240");
    expect(knob("ABS Push")).toBe("120");
    expect(screen.getByRole("slider", { name: "ABS Push" }).getAttribute("max")).toBe("120");
  });

  it("follows the Speed choice of the working copy", async () => {
    await openWith();
    openAdvanced();
    fireEvent.change(screen.getByLabelText("Speed"), { target: { value: "conservative" } });
    expect(shownValue("File Scanning")).toBe("3");
    expect(shownValue("ABS Push")).toBe("30");
  });

  it("stores a moved slider as a whole number and the age switch in the copy", async () => {
    const fake = await openWith();
    openAdvanced();
    fireEvent.change(screen.getByRole("slider", { name: "Tag Writes" }), { target: { value: "37" } });
    expect(shownValue("Tag Writes")).toBe("37");
    fireEvent.click(sw("Age rating lookup"));
    const saved = await save(fake);
    expect(saved.concurrency_json_writes).toBe(37);
    expect(saved.concurrency_metadata).toBeNull();
    expect(saved.enable_age_rating_lookup).toBe(true);
  });
});

describe("without settings", () => {
  it("says the settings could not be loaded instead of showing a form", async () => {
    const fake = installFakeBackend();
    fake.failures.set("get_config", "boom");
    vi.spyOn(console, "error").mockImplementation(() => {});
    await renderApp();
    await act(async () => fireEvent.click(screen.getByRole("tab", { name: "Settings" })));
    expect(screen.getByText(/settings could not be loaded/)).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Save Settings" })).toBeNull();
  });
});
