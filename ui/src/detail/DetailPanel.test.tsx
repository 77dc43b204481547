import { fireEvent, screen, waitFor, within } from "@testing-library/react";
import { book } from "../testing/books";
import { defaultConfig, installFakeBackend, removeFakeBackend, type FakeBackend } from "../testing/fakeBackend";
import { renderApp } from "../testing/renderApp";
import type { BookGroup } from "../types";

let errors: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  errors = vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  removeFakeBackend();
  vi.restoreAllMocks();
});

const panel = () => screen.getByRole("region", { name: "Book details" });
const tab = (name: string) => within(panel()).getByRole("tab", { name });

async function focus(library: BookGroup[], index = 0): Promise<FakeBackend> {
  const fake = installFakeBackend({ ...defaultConfig(), abs_api_token: "t", abs_library_id: "lib" });
  fake.library = library;
  await renderApp();
  fireEvent.click(screen.getByRole("button", { name: "Load from AudiobookShelf" }));
  await screen.findByRole("listbox", { name: "Books" });
  fireEvent.click(screen.getAllByRole("option")[index]);
  return fake;
}

describe("Book detail panel", () => {
  it("shows the main values with marks on the changed ones, and only the series entry when series is empty", async () => {
    await focus([
      book("b1", {
        title: "Leviathan Wakes", author: "James S. A. Corey", narrator: "Jefferson Mays", series: "",
        all_series: [{ name: "The Expanse", sequence: "1" }], runtime_minutes: 1257, year: "2011",
        confidence: { title: 90, author: 70, narrator: 40, series: 85, overall: 88 },
      }, { changedFields: ["title", "narrator", "series"] }),
    ]);
    const p = panel();
    within(p).getByText("changed");
    expect(within(p).getByRole("heading", { level: 2 }).className).toContain("detail-title-changed");
    expect(p.querySelector(".series-chip")!.textContent).toBe(" The Expanse #1");
    expect(p.querySelector(".series-chip")!.className).toContain("series-chip-changed");
    within(p).getByText("The Expanse, Book 1");
    within(p).getByText("narrator changed");
    expect(within(p).queryByText("author changed")).toBeNull();
    within(p).getByText("20h 57m");
    expect(within(p).getByText("88%").className).toContain("level-high");
    within(p).getByText("No Cover");

    fireEvent.click(tab("Details"));
    within(p).getByRole("heading", { name: "High Confidence" });
    expect(within(p).getByText("40%").className).toContain("level-low");
    within(p).getByText("/audiobooks/b1");
  });

  it("shows a description holding markup as text and folds it after 300 characters", async () => {
    const html = '<img src=x onerror="window.__pwned=1"><b>bold</b> ';
    await focus([book("b1", { description: html + "x".repeat(300) })]);
    const p = panel();
    const text = p.querySelector(".detail-description p")!;
    expect(text.textContent).toBe(`${html}${"x".repeat(300 - html.length)}...`);
    expect(p.querySelector(".detail-description img, .detail-description b")).toBeNull();
    fireEvent.click(within(p).getByRole("button", { name: "Read more" }));
    expect(text.textContent).toBe(html + "x".repeat(300));
    within(p).getByRole("button", { name: "Show less" });
  });

  it("reads the chapters from the server when the tab opens, and the files without chapters", async () => {
    const fake = await focus([
      book("with", { added_at: 2 }),
      book("without", { added_at: 1 }, {
        files: [
          { id: "f1", path: "/a/01.mp3", filename: "01 - Start.mp3" },
          { id: "f2", path: "/a/02.mp3", filename: "02 - End.mp3" },
        ],
      }),
    ]);
    fake.chapters.set("with", [{ id: 0, start: 0, end: 3725, title: "Opening" }, { id: 1, start: 3725, title: "Close" }]);
    fireEvent.click(tab("Chapters"));
    await within(panel()).findByRole("heading", { name: "Chapters (2)" });
    expect(fake.callsOf("get_abs_chapters")).toEqual([{ absId: "with" }]);
    const rows = within(panel()).getAllByRole("listitem").map((li) => li.textContent);
    expect(rows).toEqual(["1Opening0:00 - 1:02:05", "2Close1:02:05 - --:--"]);
    // Back and forth on the same book asks no more once chapters are held.
    fireEvent.click(tab("About"));
    fireEvent.click(tab("Chapters"));
    expect(fake.callsOf("get_abs_chapters")).toHaveLength(1);

    fireEvent.click(screen.getAllByRole("option")[1]);
    expect(tab("About").getAttribute("aria-selected")).toBe("true");
    fireEvent.click(tab("Chapters"));
    await within(panel()).findByRole("heading", { name: "Files (2)" });
    // An empty answer is asked for again the next time the tab opens.
    fireEvent.click(tab("About"));
    fireEvent.click(tab("Chapters"));
    await waitFor(() => expect(fake.callsOf("get_abs_chapters")).toEqual([{ absId: "with" }, { absId: "without" }, { absId: "without" }]));
  });

  it("shows a chapter failure with its text and retries", async () => {
    const fake = await focus([book("b1", {}, { files: [] })]);
    fake.failures.set("get_abs_chapters", "ABS returned status 404");
    fireEvent.click(tab("Chapters"));
    await within(panel()).findByText("Failed to load chapters");
    within(panel()).getByText("ABS returned status 404");
    expect(errors).toHaveBeenCalledWith("Failed to load chapters:", "ABS returned status 404");
    fake.failures.delete("get_abs_chapters");
    fireEvent.click(within(panel()).getByRole("button", { name: "Retry" }));
    await within(panel()).findByText("No chapters or files available");
    expect(fake.callsOf("get_abs_chapters")).toHaveLength(2);
  });

  it("shows no cover for a book without one, an empty search, and a toast for upload", async () => {
    const fake = await focus([book("b1", { title: "Dune", author: "Frank Herbert", isbn: "978", cover_url: "http://abs/c" })]);
    await waitFor(() => expect(fake.callsOf("get_cover_for_group")).toContainEqual({ groupId: "b1", coverUrl: "http://abs/c" }));
    within(panel()).getByText("No Cover");
    expect(errors).not.toHaveBeenCalledWith("Failed to load cover:", expect.anything());

    fireEvent.click(within(panel()).getByRole("button", { name: "Upload Cover" }));
    const alerts = screen.getByTestId("toast-alerts");
    await waitFor(() => expect(alerts.textContent).toBe("Failed to upload cover. File dialogs are not available here"));

    const find = within(panel()).getByRole("button", { name: "Find Better Cover" });
    fireEvent.click(find);
    const dialog = screen.getByRole("dialog", { name: "Find Better Cover" });
    await within(dialog).findByText("No covers found from online sources");
    expect(fake.callsOf("search_cover_options")).toEqual([{ title: "Dune", author: "Frank Herbert", isbn: "978" }]);
    expect(errors).not.toHaveBeenCalledWith("Cover search failed:", expect.anything());
    within(dialog).getByRole("button", { name: "Upload Custom Cover" });
    fireEvent.keyDown(dialog, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(find);
  });

  it("shows the book's cover with its size, and a failed cover load leaves the placeholder", async () => {
    vi.spyOn(URL, "createObjectURL").mockImplementation(() => "blob:cover-b1");
    vi.spyOn(URL, "revokeObjectURL").mockImplementation(() => {});
    const fake = installFakeBackend({ ...defaultConfig(), abs_api_token: "t", abs_library_id: "lib" });
    fake.covers.set("b1", { data: [0xff, 0xd8, 0xff], mime_type: "image/jpeg", size_kb: 143 });
    fake.library = [book("b1", { title: "Dune" }), book("b2", { title: "Emma" })];
    await renderApp();
    fireEvent.click(screen.getByRole("button", { name: "Load from AudiobookShelf" }));
    await screen.findByRole("listbox", { name: "Books" });
    fireEvent.click(screen.getAllByRole("option")[0]);
    const img = await within(panel()).findByRole("img", { name: "Dune cover" });
    expect(img.getAttribute("src")).toBe("blob:cover-b1");
    within(panel()).getByText("143KB");

    fake.failures.set("get_cover_for_group", "Failed to open cache database");
    fireEvent.click(screen.getAllByRole("option")[1]);
    await waitFor(() => expect(errors).toHaveBeenCalledWith("Failed to load cover:", "Failed to open cache database"));
    within(panel()).getByText("No Cover");
  });

  it("offers found covers; a failed download is a toast and leaves the dialog usable; a good one becomes the cover", async () => {
    vi.spyOn(URL, "createObjectURL").mockImplementation(() => "blob:picked");
    vi.spyOn(URL, "revokeObjectURL").mockImplementation(() => {});
    const fake = await focus([book("b1", { title: "Dune" })]);
    fake.answers.set("search_cover_options", [
      { url: "https://covers.test/a.jpg", source: "Audible", width: 500, height: 500, size_estimate: "~80 KB" },
      { url: "https://covers.test/b.jpg", source: "Open Library", width: 0, height: 0, size_estimate: "unknown" },
    ]);
    fake.downloads.set("https://covers.test/a.jpg", { data: [0x89, 0x50, 0x4e, 0x47], mime_type: "image/png", size_kb: 80 });
    fireEvent.click(within(panel()).getByRole("button", { name: "Find Better Cover" }));
    const dialog = screen.getByRole("dialog", { name: "Find Better Cover" });
    await within(dialog).findByText("2 covers found");
    within(dialog).getByText("500×500");
    expect(within(dialog).queryByText("0×0")).toBeNull();
    // Each button names its candidate; a candidate whose picture cannot be fetched says so in words.
    const use = within(dialog).getAllByRole("button", { name: /^Use the / }).map((b) => b.getAttribute("aria-label"));
    expect(use).toEqual(["Use the Audible cover, 500×500", "Use the Open Library cover"]);
    await within(dialog).findAllByText("The picture could not be downloaded.");
    const buttons = () => within(dialog).getAllByRole("button", { name: /^Use the / });
    const hold = fake.hold("download_cover_from_url");
    fireEvent.click(buttons()[1]);
    const busy = within(dialog).getByRole("button", { name: "Downloading..." });
    expect((busy as HTMLButtonElement).disabled).toBe(true);
    hold();
    await waitFor(() =>
      expect(screen.getByTestId("toast-alerts").textContent).toBe(
        "Failed to download cover. The picture could not be downloaded: its site answered 404 Not Found."));
    expect(fake.callsOf("download_cover_from_url")).toEqual([{ groupId: "b1", url: "https://covers.test/b.jpg" }]);
    expect(errors).toHaveBeenCalledWith("Download failed:", "HTTP 404 Not Found fetching cover");
    expect(buttons()).toHaveLength(2);
    within(dialog).getByRole("button", { name: "Upload Custom Cover Instead" });

    within(panel()).getByText("No Cover");
    fireEvent.click(buttons()[0]);
    const img = await within(panel()).findByRole("img", { name: "Dune cover" });
    expect(img.getAttribute("src")).toBe("blob:picked");
    within(panel()).getByText("80KB");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(fake.callsOf("get_cover_for_group").filter((a) => !a.thumbnail)).toHaveLength(2);
  });
});
