import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { PushDialog } from "../push/PushDialog";
import { book } from "../testing/books";
import type { BookMetadata } from "../types";
import { BookEditor, DISCARD_QUESTION } from "./BookEditor";

type Answer = { resolve(v: unknown): void; reject(e: unknown): void };
let pending: Map<string, Answer>;
let calls: Array<{ name: string; args: Record<string, unknown> }>;

beforeEach(() => {
  pending = new Map();
  calls = [];
  window.quillane = {
    invoke: (name, args) => new Promise((resolve, reject) => {
      calls.push({ name, args });
      pending.set(name, { resolve, reject });
    }),
    listen: () => () => undefined,
  };
});
afterEach(() => {
  delete window.quillane;
  vi.restoreAllMocks();
});

const META: BookMetadata = { title: "harbor_lights", author: "Ann Lee", series: null, genres: ["Mystery"], language: "en" };

function renderEditor(metadata = META) {
  const onSave = vi.fn();
  const onCancel = vi.fn();
  render(<BookEditor metadata={metadata} groupName="Harbor Lights (2019)" folder="/books/Ann Lee/Harbor" onSave={onSave} onCancel={onCancel} />);
  return { onSave, onCancel, dialog: screen.getByRole("dialog", { name: "Edit Metadata" }) };
}
const input = (label: string) => screen.getByLabelText(label, { exact: true }) as HTMLInputElement;
const buttons = () => ["Fix Title", "Fix Series", "Lookup Age"].map((n) => screen.queryByRole("button", { name: n }));

describe("Book editor", () => {
  it("runs one model button at a time and takes its answer into the fields", async () => {
    renderEditor();
    expect(document.activeElement).toBe(input("Title"));
    const fix = screen.getByRole("button", { name: "Fix Title" });
    fix.focus();
    fireEvent.click(fix);
    // The running button says so and keeps focus (it is not disabled, which would drop focus to
    // the page); the others take no press meanwhile.
    expect(screen.getByRole("button", { name: "Fixing..." }).getAttribute("aria-disabled")).toBe("true");
    expect(document.activeElement).toBe(fix);
    const modelButtons = () => ["Fix Series", "Lookup Age"].map((n) => screen.getByRole("button", { name: n }));
    expect(modelButtons().every((b) => b.getAttribute("aria-disabled") === "true")).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Lookup Age" }));
    expect(calls[0]).toEqual({ name: "resolve_title", args: { request: {
      filename: null, folder_name: "Harbor Lights (2019)", folder_path: "/books/Ann Lee/Harbor", current_title: "harbor_lights",
      current_author: "Ann Lee", current_series: null, current_sequence: null, additional_context: null,
    } } });
    // A field typed while the model runs keeps its text.
    fireEvent.change(input("Narrator"), { target: { value: "Ruth Bell" } });
    pending.get("resolve_title")!.resolve({ success: true, result: { title: "Harbor Lights", author: "", subtitle: "A Novel" } });
    await waitFor(() => expect(input("Title").value).toBe("Harbor Lights"));
    expect(input("Subtitle").value).toBe("A Novel");
    expect(input("Author").value).toBe("Ann Lee");
    expect(input("Narrator").value).toBe("Ruth Bell");
    expect(buttons().every((b) => b !== null && !(b as HTMLButtonElement).disabled)).toBe(true);
    expect(modelButtons().every((b) => b.getAttribute("aria-disabled") === "false")).toBe(true);
    expect(calls.map((c) => c.name)).toEqual(["resolve_title"]);
    expect(document.activeElement).toBe(fix);
    expect(screen.getByRole("status").textContent).toBe("✓ Updated the title and subtitle.");
  });

  it("Escape still closes the editor after a model button was pressed from the keyboard", async () => {
    const { onCancel } = renderEditor();
    const ask = vi.spyOn(window, "confirm").mockReturnValue(true);
    const age = screen.getByRole("button", { name: "Lookup Age" });
    age.focus();
    fireEvent.click(age);
    pending.get("resolve_book_age_rating")!.resolve({ success: true, age_category: "Adult", content_rating: "PG", reasoning: "Mild" });
    await screen.findByText("✓ Adult: Mild");
    expect(document.activeElement).toBe(age);
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    // The copy now holds the looked-up ratings: the editor asks before they are dropped, then closes.
    await waitFor(() => expect(onCancel).toHaveBeenCalledTimes(1));
    expect(ask).toHaveBeenCalledWith(DISCARD_QUESTION);
  });

  it.each([
    ["Fix Series", "resolve_series", { success: false, error: "No series found" }, "No series found", "bad"],
    ["Lookup Age", "resolve_book_age_rating", { success: false, error: "Failed to parse: missing field `age_category` at line 1 column 9. Raw: {\"x\":1}" },
      "The model's answer could not be read (it gave no age category) — try again.", "bad"],
    ["Fix Title", "resolve_title", { success: true, result: { title: "harbor_lights", author: "Ann Lee", notes: "GPT timeout, using folder_name" } },
      "The model did not answer in time. The values come from the folder name.", "bad"],
    ["Lookup Age", "resolve_book_age_rating", { success: true, age_category: "Adult", content_rating: "R", reasoning: "Violence" }, "✓ Adult: Violence", "good"],
  ])("%s shows the answer's message in its colour", async (label, command, answer, message, tone) => {
    renderEditor();
    fireEvent.click(screen.getByRole("button", { name: label }));
    pending.get(command)!.resolve(answer);
    const status = await screen.findByText(message);
    expect(status.className).toContain(tone);
  });

  it("shows a failed call's error text and keeps the copy", async () => {
    renderEditor();
    fireEvent.change(input("Title"), { target: { value: "Typed" } });
    fireEvent.click(screen.getByRole("button", { name: "Fix Title" }));
    pending.get("resolve_title")!.reject("OpenAI API key not configured");
    await screen.findByText("No OpenAI API key is set — add it in Settings.");
    expect(input("Title").value).toBe("Typed");
  });

  it("says why Fix Title fell back to the folder name", async () => {
    renderEditor();
    fireEvent.click(screen.getByRole("button", { name: "Fix Title" }));
    pending.get("resolve_title")!.resolve({
      success: true,
      result: { title: "Harbor Lights (2019)", notes: 'GPT error (GPT API error: {"error":{"code":"invalid_api_key"}}), using folder_name' },
    });
    const status = await screen.findByText("OpenAI refused the API key — check the OpenAI key in Settings. The values come from the folder name.");
    expect(status.className).toContain("bad");
  });

  it("shows a looked-up age rating that is not among the choices", async () => {
    renderEditor();
    fireEvent.click(screen.getByRole("button", { name: "Lookup Age" }));
    pending.get("resolve_book_age_rating")!.resolve({ success: true, age_category: "Teen 13-17", content_rating: "PG-13", reasoning: "Themes" });
    await screen.findByText("✓ Teen 13-17: Themes");
    const age = screen.getByLabelText("Age Rating") as HTMLSelectElement;
    expect(age.value).toBe("Teen 13-17");
    expect(age.selectedOptions[0].textContent).toBe("Teen 13-17");
    expect((screen.getByLabelText("Content Rating") as HTMLSelectElement).value).toBe("PG-13");
  });

  it.each(["Cancel", "Close"])("asks before %s drops edits, and closes at once without edits", async (name) => {
    const ask = vi.spyOn(window, "confirm").mockReturnValue(false);
    const { onCancel } = renderEditor();
    fireEvent.click(screen.getByRole("button", { name }));
    await waitFor(() => expect(onCancel).toHaveBeenCalledTimes(1));
    expect(ask).not.toHaveBeenCalled();
    fireEvent.change(input("Title"), { target: { value: "Typed" } });
    fireEvent.click(screen.getByRole("button", { name }));
    await waitFor(() => expect(ask).toHaveBeenCalledWith(DISCARD_QUESTION));
    expect(onCancel).toHaveBeenCalledTimes(1);
    expect(input("Title").value).toBe("Typed");
    ask.mockReturnValue(true);
    fireEvent.click(screen.getByRole("button", { name }));
    await waitFor(() => expect(onCancel).toHaveBeenCalledTimes(2));
  });

  it("asks before Escape drops edits, and closes at once without edits", async () => {
    const ask = vi.spyOn(window, "confirm").mockReturnValue(false);
    const { onCancel, dialog } = renderEditor();
    fireEvent.keyDown(dialog, { key: "Escape" });
    await waitFor(() => expect(onCancel).toHaveBeenCalledTimes(1));
    expect(ask).not.toHaveBeenCalled();
    fireEvent.change(input("Year"), { target: { value: "2019" } });
    fireEvent.keyDown(dialog, { key: "Escape" });
    await waitFor(() => expect(ask).toHaveBeenCalledWith(DISCARD_QUESTION));
    expect(onCancel).toHaveBeenCalledTimes(1);
    ask.mockReturnValue(true);
    fireEvent.keyDown(dialog, { key: "Escape" });
    await waitFor(() => expect(onCancel).toHaveBeenCalledTimes(2));
  });

  it("keeps Tab inside the dialog", () => {
    const { dialog } = renderEditor();
    const close = screen.getByRole("button", { name: "Close" });
    const save = screen.getByRole("button", { name: "Save Changes" });
    close.focus();
    fireEvent.keyDown(dialog, { key: "Tab", shiftKey: true });
    expect(document.activeElement).toBe(save);
    fireEvent.keyDown(dialog, { key: "Tab" });
    expect(document.activeElement).toBe(close);
  });

  it("saves the copy: cleared optional fields null, genres split, runtime a number, abridged true", () => {
    const { onSave } = renderEditor({ ...META, publisher: "Old House" });
    fireEvent.change((screen.getByLabelText(/^Genres/) as HTMLInputElement), { target: { value: "Mystery, Thriller," } });
    fireEvent.change(input("Publisher"), { target: { value: "" } });
    fireEvent.change(input("Runtime (min)"), { target: { value: "312" } });
    fireEvent.change(input("Language"), { target: { value: "" } });
    fireEvent.change(input("Content Rating"), { target: { value: "PG-13" } });
    fireEvent.click(input("Abridged"));
    expect((screen.getByLabelText(/^Genres/) as HTMLInputElement).value).toBe("Mystery, Thriller,");
    fireEvent.click(screen.getByRole("button", { name: "Save Changes" }));
    expect(onSave).toHaveBeenCalledWith({
      ...META, publisher: null, genres: ["Mystery", "Thriller"], runtime_minutes: 312, language: null,
      content_rating: "PG-13", abridged: true,
    });
  });
});

describe("Push confirmation", () => {
  const many = (n: number, low = 0) =>
    Array.from({ length: n }, (_, i) => book(`b${i}`, { title: `Book ${i}`, confidence: { overall: i < low ? 40 + i : 90 } }, {
      // Each book has an edited title waiting, so each is pushed.
      files: [{ id: `b${i}-f1`, path: `/audiobooks/b${i}/01.mp3`, filename: "01.mp3", changes: { title: { old: "", new: `Book ${i}` } } }],
    }));

  it("needs the exact typed text from 100 books on", () => {
    const onConfirm = vi.fn();
    render(<PushDialog list={many(100)} pushing={false} sent={null} onClose={() => undefined} onConfirm={onConfirm} />);
    const push = screen.getByRole("button", { name: "Push to ABS" });
    const typed = screen.getByPlaceholderText("push 100") as HTMLInputElement;
    for (const text of ["push 100 ", "Push 100", ""]) {
      fireEvent.change(typed, { target: { value: text } });
      expect(push.getAttribute("aria-disabled")).toBe("true");
      fireEvent.click(push);
    }
    expect(onConfirm).not.toHaveBeenCalled();
    fireEvent.change(typed, { target: { value: "push 100" } });
    expect(push.getAttribute("aria-disabled")).toBe("false");
    fireEvent.click(push);
    expect(onConfirm).toHaveBeenCalledTimes(1);
    expect(typed.value).toBe("");
  });

  it("lists five of six low-confidence books and needs no typing below 100", () => {
    render(<PushDialog list={many(99, 6)} pushing={false} sent={null} onClose={() => undefined} onConfirm={() => undefined} />);
    expect(screen.queryByRole("textbox")).toBeNull();
    expect(screen.getByText("6 books have low confidence")).toBeTruthy();
    expect(screen.getByText("Book 4 (44%)")).toBeTruthy();
    expect(screen.queryByText("Book 5 (45%)")).toBeNull();
    expect(screen.getByText("...and 1 more")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Push to ABS" }).getAttribute("aria-disabled")).toBe("false");
  });

  it("shows each change with its values: old → new, lists by what they gain and lose, and the covers set", () => {
    const loaded = { title: "Quiet Engines", author: "Ann Lee", tags: ["mine", "reread"], genres: ["Mystery"] };
    const edited = book("li_q", loaded, { files: [], loaded, coverSet: true,
      metadata: { ...loaded, title: "Quiet Engines (Revised)", tags: ["reread", "classic"] } });
    render(<PushDialog list={[edited]} pushing={false} sent={null} onClose={() => undefined} onConfirm={() => undefined} />);
    const changes = screen.getByRole("list", { name: "Changes per book" });
    expect(changes.textContent).toContain("title: Quiet Engines → Quiet Engines (Revised)");
    expect(changes.textContent).toContain("tags: + classic; − mine");
    expect(changes.textContent).toContain("cover: the cover you set is uploaded");
    expect(screen.getByText(/1 cover you set is uploaded/)).toBeTruthy();
  });

  it("offers no push when no selected book has anything to change", () => {
    const onConfirm = vi.fn();
    const same = [book("s1", { title: "Same" }, { files: [], loaded: { title: "Same", author: "" } })];
    render(<PushDialog list={same} pushing={false} sent={null} onClose={() => undefined} onConfirm={onConfirm} />);
    expect(screen.getByText("Nothing to push: the server already holds every value of the selected books.")).toBeTruthy();
    const push = screen.getByRole("button", { name: "Push to ABS" });
    expect(push.getAttribute("aria-disabled")).toBe("true");
    fireEvent.click(push);
    expect(onConfirm).not.toHaveBeenCalled();
    expect(screen.queryByRole("list", { name: "Changes per book" })).toBeNull();
  });

  it("offers Stop while the push runs, keeps the push button unavailable and says how far it is", () => {
    const onStop = vi.fn();
    render(<PushDialog list={many(3)} pushing sent={{ done: 50, total: 120 }} onClose={() => undefined} onConfirm={() => undefined} onStop={onStop} />);
    // The button that used to be a disabled Cancel now really stops the push.
    fireEvent.click(screen.getByRole("button", { name: "Stop push" }));
    expect(onStop).toHaveBeenCalledTimes(1);
    expect(screen.getByRole("button", { name: "Pushing..." }).getAttribute("aria-disabled")).toBe("true");
    expect(screen.getByRole("status").textContent).toBe("Sent 50 of 120 books with files");
  });
});
