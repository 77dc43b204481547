import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { book, books } from "../testing/books";
import { defaultConfig, installFakeBackend, removeFakeBackend, type FakeBackend } from "../testing/fakeBackend";
import { renderApp } from "../testing/renderApp";

afterEach(() => {
  removeFakeBackend();
  vi.restoreAllMocks();
});

const connected = () => installFakeBackend({ ...defaultConfig(), abs_api_token: "token-1", abs_library_id: "lib_1" });
const options = () => screen.queryAllByRole("option");
const selectedTitles = () =>
  options().filter((o) => o.getAttribute("aria-selected") === "true").map((o) => o.querySelector(".book-title")!.textContent);

async function loaded(fake: FakeBackend, library = books(8)) {
  fake.library = library;
  await renderApp();
  fireEvent.click(screen.getByRole("button", { name: "Load from AudiobookShelf" }));
  await screen.findByRole("listbox", { name: "Books" });
}

describe("Library page: empty states and loading", () => {
  it("without a server token offers the way to Settings and moves there", async () => {
    installFakeBackend();
    await renderApp();
    screen.getByRole("heading", { name: "Connect to AudiobookShelf" });
    screen.getByText("You'll need your server URL and API token");
    expect(screen.queryByRole("button", { name: "Load from AudiobookShelf" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Go to Settings" }));
    await screen.findByRole("button", { name: "Save Settings" });
    expect(document.activeElement).toBe(screen.getByRole("tab", { name: /^Settings/ }));
  });

  it("shows the import's progress in the load panel, then the books in the answer's order", async () => {
    const fake = connected();
    fake.library = books(3);
    const release = fake.hold("import_from_abs");
    await renderApp();
    screen.getByRole("heading", { name: "Load Your Library" });
    fireEvent.click(screen.getByRole("button", { name: "Load from AudiobookShelf" }));
    const busy = await screen.findByRole("button", { name: "Loading..." });
    // Busy, yet still focusable; a second press starts nothing.
    expect(busy.getAttribute("aria-disabled")).toBe("true");
    busy.focus();
    fireEvent.click(busy);
    await waitFor(() => expect(fake.callsOf("import_from_abs")).toEqual([{ request: null }]));

    act(() => fake.emit("import_progress", { phase: "fetching", message: "Fetching... 100 items loaded", current: 100, total: 250 }));
    // While the items are fetched the bar learns the total and stays at the start.
    const panel = screen.getByRole("region", { name: "Scanning 0 of 250 files" });
    within(panel).getByText("Fetching... 100 items loaded");
    within(panel).getByText("0% complete");
    // Zero counters keep the last numbers; an empty message names the phase.
    act(() => fake.emit("import_progress", { phase: "processing", message: "", current: 0, total: 0 }));
    within(screen.getByRole("region", { name: "Scanning 0 of 250 files" })).getByText("Import: processing...");

    release();
    const list = await screen.findByRole("listbox", { name: "Books" });
    expect(fake.callsOf("import_from_abs")).toHaveLength(1);
    expect(options().map((o) => o.querySelector(".book-title")!.textContent)).toEqual(["Book 3", "Book 2", "Book 1"]);
    expect(document.activeElement).toBe(list);
    expect(screen.queryByRole("region", { name: /^Scanning/ })).toBeNull();
    // Late events of a finished load change nothing.
    act(() => fake.emit("import_progress", { phase: "fetching", message: "late", current: 5, total: 9 }));
    expect(screen.queryByRole("region", { name: /^Scanning/ })).toBeNull();
  });

  it("Cancel ends the load at once and the cancelled import's late answer does not replace the library", async () => {
    const fake = connected();
    fake.library = books(4);
    const release = fake.hold("import_from_abs");
    await renderApp();
    fireEvent.click(screen.getByRole("button", { name: "Load from AudiobookShelf" }));
    await waitFor(() => expect(fake.callsOf("import_from_abs")).toHaveLength(1));
    act(() => fake.emit("import_progress", { phase: "fetching", message: "Fetching... 1 items loaded", current: 1, total: 4 }));
    const panel = screen.getByRole("region", { name: "Scanning 0 of 4 files" });
    fireEvent.click(within(panel).getByRole("button", { name: "Cancel" }));
    await waitFor(() => expect(screen.queryByRole("region", { name: /^Scanning/ })).toBeNull());
    expect(fake.callsOf("cancel_scan")).toEqual([{}]);
    expect(screen.getByRole("button", { name: "Load from AudiobookShelf" }).getAttribute("aria-disabled")).toBe("false");

    act(() => fake.emit("import_progress", { phase: "fetching", message: "still running", current: 2, total: 4 }));
    release();
    await act(async () => {
      await new Promise((r) => setTimeout(r, 20));
    });
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(screen.queryByRole("region", { name: /^Scanning/ })).toBeNull();
    screen.getByRole("heading", { name: "Load Your Library" });

    // A new load after the cancel fills the library as usual.
    fireEvent.click(screen.getByRole("button", { name: "Load from AudiobookShelf" }));
    await screen.findByRole("listbox", { name: "Books" });
    expect(options()).toHaveLength(4);
  });

  it("a failed cancel changes nothing; a failed load is logged and leaves the library as it was", async () => {
    const fake = connected();
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const release = fake.hold("import_from_abs");
    fake.failures.set("cancel_scan", "no scan");
    await renderApp();
    fireEvent.click(screen.getByRole("button", { name: "Load from AudiobookShelf" }));
    await waitFor(() => expect(fake.callsOf("import_from_abs")).toHaveLength(1));
    act(() => fake.emit("import_progress", { phase: "fetching", message: "", current: 1, total: 2 }));
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    await waitFor(() => expect(errors).toHaveBeenCalledWith("Failed to cancel scan:", "no scan"));
    screen.getByRole("region", { name: "Scanning 0 of 2 files" });
    fake.failures.set("import_from_abs", "ABS not configured. Please set URL and API token in settings.");
    release();
    await waitFor(() => expect(errors).toHaveBeenCalledWith("ABS import failed:", "ABS not configured. Please set URL and API token in settings."));
    await waitFor(() => expect(screen.queryByRole("region", { name: /^Scanning/ })).toBeNull());
    screen.getByRole("heading", { name: "Load Your Library" });
    // The user is told why, in words, with the next step.
    await waitFor(() => expect(screen.getByTestId("toast-alerts").textContent).toContain(
      "The AudiobookShelf server is not set up — enter its address and API token in Settings."));
  });
});

describe("Library page: list, selection and keyboard", () => {
  it("keeps the pending dot beside the chips of a book whose files carry edits", async () => {
    const fake = connected();
    await loaded(fake, [
      book("saved", { title: "Saved", added_at: 2 }, {
        changedFields: ["title"], total_changes: 1,
        files: [{ id: "s1", path: "/s/1.mp3", filename: "1.mp3", changes: { title: { old: "Old", new: "Saved" } } }],
      }),
      book("merged", { title: "Merged", added_at: 1 }, { changedFields: ["genres"], total_changes: 1 }),
    ]);
    const [saved, merged] = options();
    expect(saved.querySelector(".change-chips")).not.toBeNull();
    expect(saved.querySelector(".pending-dot")!.getAttribute("title")).toBe("1 pending changes");
    expect(merged.querySelector(".pending-dot")).toBeNull();
  });

  it("names an untitled book by its folder, and each row's text takes its own direction", async () => {
    const fake = connected();
    await loaded(fake, [
      book("u", { title: "", source_path: "/srv/Ann Lee/Harbor", added_at: 2 }, { files: [], group_name: "" }),
      book("ar", { title: "ظلال المدينة", added_at: 1 }),
    ]);
    const [untitled, arabic] = options();
    expect(untitled.querySelector(".book-title")!.textContent).toBe("/srv/Ann Lee/Harbor");
    expect(arabic.querySelector(".book-title")!.getAttribute("dir")).toBe("auto");
    expect(arabic.querySelector(".book-sub")!.getAttribute("dir")).toBe("auto");
  });

  it("selects with clicks, Shift and Ctrl or Cmd, and shows the focused book in the detail panel", async () => {
    const fake = connected();
    await loaded(fake, books(12));
    fireEvent.click(options()[9]);
    fireEvent.click(options()[3], { shiftKey: true });
    expect(selectedTitles()).toEqual(["Book 9", "Book 8", "Book 7", "Book 6", "Book 5", "Book 4", "Book 3"]);
    fireEvent.click(options()[5], { metaKey: true });
    expect(selectedTitles()).not.toContain("Book 7");
    // The toggled-off row is the focused book: highlighted and marked current, but not selected.
    expect(document.querySelector("[aria-current=true] .book-title")!.textContent).toBe("Book 7");
    expect(document.querySelector("[aria-current=true]")!.className).toContain("book-row-selected");
    expect(within(screen.getByRole("region", { name: "Book details" })).getByRole("heading", { level: 2 }).textContent).toBe("Book 7");
    fireEvent.click(options()[0]);
    expect(selectedTitles()).toEqual(["Book 12"]);
  });

  it("moves the selection with the arrow keys and opens the row in the detail panel with Enter", async () => {
    const fake = connected();
    await loaded(fake, books(5));
    const list = screen.getByRole("listbox", { name: "Books" });
    list.focus();
    fireEvent.keyDown(list, { key: "ArrowDown" });
    expect(selectedTitles()).toEqual(["Book 5"]);
    fireEvent.keyDown(list, { key: "ArrowDown" });
    fireEvent.keyDown(list, { key: "ArrowDown", shiftKey: true });
    expect(selectedTitles()).toEqual(["Book 4", "Book 3"]);
    expect(list.getAttribute("aria-activedescendant")).toBe("book-row-2");
    screen.getByRole("heading", { name: "Select a Book" });
    fireEvent.keyDown(list, { key: "Enter" });
    const heading = within(screen.getByRole("region", { name: "Book details" })).getByRole("heading", { level: 2 });
    expect(heading.textContent).toBe("Book 3");
    expect(document.activeElement).toBe(heading);
    fireEvent.keyDown(list, { key: "End" });
    expect(selectedTitles()).toEqual(["Book 1"]);
  });

  it("searches, filters through the menu and clears the filters", async () => {
    const fake = connected();
    const processed = { tags: ["dna:pace:fast"], genres: ["Fantasy"], description: "d", narrator: "Kim" };
    await loaded(fake, [
      book("a", { title: "Crimson Harbor", author: "Wendell Brightwater", added_at: 1 }),
      book("b", { title: "Crimson Brightwater Tales", author: "Ida Moss", added_at: 2, ...processed }),
      book("c", { title: "Quiet Fields", author: "Ida Moss", added_at: 3 }, { total_changes: 2 }),
    ]);
    const search = screen.getByRole("searchbox", { name: "Search books" });
    expect(search.getAttribute("placeholder")).toBe("Search...");
    fireEvent.change(search, { target: { value: "crimson wendell" } });
    await screen.findByText("No books found");
    fireEvent.change(search, { target: { value: "crimson brightwater" } });
    await screen.findByText("Showing 1 of 3 books");
    expect(screen.queryByRole("button", { name: "Clear filters" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Clear search" }));
    expect(options()).toHaveLength(3);

    const menuButton = screen.getByRole("button", { name: /^Filter and sort/ });
    fireEvent.click(menuButton);
    const menu = screen.getByRole("menu", { name: "Filter and sort" });
    expect(document.activeElement).toBe(within(menu).getByRole("menuitemradio", { name: "All Books" }));
    fireEvent.click(within(menu).getByRole("menuitemradio", { name: "Edited (1)" }));
    expect(screen.queryByRole("menu")).toBeNull();
    expect(menuButton.textContent).toContain("Edited");
    expect(options().map((o) => o.querySelector(".book-title")!.textContent)).toEqual(["Quiet Fields"]);
    screen.getByText("Showing 1 of 3 books");
    fireEvent.click(menuButton);
    fireEvent.click(screen.getByRole("menuitemradio", { name: "Processed" }));
    expect(options().map((o) => o.querySelector(".book-title")!.textContent)).toEqual(["Crimson Brightwater Tales"]);
    fireEvent.click(screen.getByRole("button", { name: "Clear filters" }));
    expect(options()).toHaveLength(3);
    expect(menuButton.textContent).toContain("All");
    // Escape closes the menu and gives focus back to its button.
    fireEvent.click(menuButton);
    fireEvent.keyDown(screen.getByRole("menu"), { key: "Escape" });
    expect(screen.queryByRole("menu")).toBeNull();
    expect(document.activeElement).toBe(menuButton);
  });

  it("asks for thumbnails of the visible rows after a pause, five at a time, and shows them", async () => {
    const fake = connected();
    vi.spyOn(URL, "createObjectURL").mockImplementation(() => `blob:thumb-${Math.random()}`);
    vi.spyOn(URL, "revokeObjectURL").mockImplementation(() => {});
    fake.covers = new Map(books(12).map((b) => [b.id, { data: [0xff, 0xd8, 0xff], mime_type: "image/jpeg" }]));
    const bridge = window.quillane!;
    const plain = bridge.invoke.bind(bridge);
    let inFlight = 0;
    let peak = 0;
    bridge.invoke = async (name, args) => {
      if (name !== "get_cover_for_group") return plain(name, args);
      peak = Math.max(peak, ++inFlight);
      await new Promise((r) => setTimeout(r, 5));
      try {
        return await plain(name, args);
      } finally {
        inFlight--;
      }
    };
    await loaded(fake, books(12));
    expect(fake.callsOf("get_cover_for_group")).toHaveLength(0);
    await waitFor(() => expect(document.querySelectorAll(".book-thumb img")).toHaveLength(12));
    expect(fake.callsOf("get_cover_for_group")).toHaveLength(12);
    expect(peak).toBe(5);
  });

  it("asks for small pictures and releases the pictures of rows that leave the window", async () => {
    const fake = connected();
    let made = 0;
    const revoked: string[] = [];
    vi.spyOn(URL, "createObjectURL").mockImplementation(() => `blob:thumb-${made++}`);
    vi.spyOn(URL, "revokeObjectURL").mockImplementation((address) => void revoked.push(address));
    const library = books(60);
    fake.covers = new Map(library.map((b) => [b.id, { data: [0xff, 0xd8, 0xff], mime_type: "image/jpeg" }]));
    await loaded(fake, library);
    await waitFor(() => expect(document.querySelectorAll(".book-thumb img")).toHaveLength(20));
    const asked = fake.callsOf("get_cover_for_group");
    expect(asked).toHaveLength(20);
    expect(asked.every((a) => a.thumbnail === true)).toBe(true);
    expect(revoked).toEqual([]);

    const list = screen.getByRole("listbox", { name: "Books" });
    list.scrollTop = 40 * 80;
    fireEvent.scroll(list);
    await waitFor(() => expect(revoked).toHaveLength(20));
    expect([...revoked].sort()).toEqual(Array.from({ length: 20 }, (_, i) => `blob:thumb-${i}`).sort());
    await waitFor(() => expect(document.querySelectorAll(".book-thumb img")).toHaveLength(20));
    const again = fake.callsOf("get_cover_for_group").slice(20).map((a) => a.groupId);
    expect(again).toHaveLength(20);
    expect(again.some((id) => asked.some((a) => a.groupId === id))).toBe(false);
  });
});

describe("Library page: row marks", () => {
  it("shows missing badges, change chips and the pending-changes dot with its preview", async () => {
    const fake = connected();
    vi.useFakeTimers({ shouldAdvanceTime: true });
    onTestFinished(() => {
      vi.useRealTimers();
    });
    const changes = (n: number) =>
      Object.fromEntries(Array.from({ length: n }, (_, i) => [`field${i + 1}`, { old: i === 0 ? "" : `old ${i + 1}`, new: `new ${i + 1}` }]));
    await loaded(fake, [
      book("chips", { title: "Chips", added_at: 3, genres: ["G"] }, {
        changedFields: ["title", "description", "sequence", "genres", "tags", "age", "dna"], total_changes: 1,
      }),
      book("pending", { title: "Pending", added_at: 2, tags: ["dna:x"], genres: ["G"], description: "d", narrator: "n" }, {
        total_changes: 3,
        files: [
          { id: "p1", path: "/p/1.mp3", filename: "1.mp3", changes: changes(6) },
          { id: "p2", path: "/p/2.mp3", filename: "2.mp3", changes: { field1: { old: "x", new: "second file" } } },
        ],
      }),
    ]);
    const [chips, pending] = options();
    expect(chips.querySelector(".missing-badges")!.getAttribute("title")).toBe("Missing: DNA, D, N");
    expect([...chips.querySelectorAll(".change-chip")].map((c) => c.textContent)).toEqual(["title", "desc", "seq", "genres", "tags", "+2"]);
    expect(chips.querySelector(".change-chips")!.getAttribute("title")).toBe("Changed: title, description, sequence, genres, tags, age, dna");
    // Changed fields replace the pending dot.
    expect(chips.querySelector(".pending-dot")).toBeNull();
    expect(pending.querySelector(".missing-badges")).toBeNull();

    const dot = pending.querySelector(".pending-dot")!;
    expect(dot.getAttribute("title")).toBe("3 pending changes");
    fireEvent.mouseEnter(dot);
    act(() => vi.advanceTimersByTime(290));
    expect(screen.queryByRole("tooltip")).toBeNull();
    act(() => vi.advanceTimersByTime(20));
    const preview = screen.getByRole("tooltip");
    expect(within(preview).getAllByRole("listitem").map((li) => li.textContent)).toEqual([
      "field1: (empty) →to new 1", "field2: old 2 →to new 2", "field3: old 3 →to new 3",
      "field4: old 4 →to new 4", "field5: old 5 →to new 5",
    ]);
    within(preview).getByText("+1 more changes...");
    within(preview).getByText("Click to view full details");
    fireEvent.scroll(screen.getByRole("listbox"));
    expect(screen.queryByRole("tooltip")).toBeNull();
    fireEvent.mouseEnter(dot);
    fireEvent.mouseLeave(dot);
    act(() => vi.advanceTimersByTime(400));
    expect(screen.queryByRole("tooltip")).toBeNull();
  });
});
