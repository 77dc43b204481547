import { fireEvent, render, screen, within } from "@testing-library/react";
import { ActionBar, type ActionBarProps } from "./ActionBar";
import { FLOW_KEYS, type FlowKey } from "./flows";

const idle = () => Object.fromEntries(FLOW_KEYS.map((k) => [k, false])) as Record<FlowKey, boolean>;

function renderBar(over: Partial<ActionBarProps> = {}) {
  const props: ActionBarProps = {
    libraryCount: 12, selectedCount: 3, allSelected: false, connected: true, hasOpenAiKey: true, loading: false,
    pushing: false, flags: idle(), force: false, onForceChange: vi.fn(), onLoad: vi.fn(), onStart: vi.fn(),
    onSelectAll: vi.fn(), onClear: vi.fn(), onGoToSettings: vi.fn(), ...over,
  };
  render(<ActionBar {...props} />);
  return props;
}

const disabled = (el: HTMLElement) => el.getAttribute("aria-disabled") === "true";
const openMenu = () => {
  fireEvent.click(screen.getByRole("button", { name: "Enrich metadata" }));
  return screen.getByRole("menu", { name: "Enrich metadata" });
};
const entry = (name: RegExp) => screen.getByRole("menuitem", { name });

describe("action bar", () => {
  it.each([
    ["idle", {}, false],
    ["loading", { loading: true }, true],
    ["pushing", { pushing: true }, true],
    ["an operation running", { flags: { ...idle(), age: true } }, true],
  ])("busy rule while %s", (_, over, busy) => {
    const p = renderBar(over);
    const load = screen.getByRole("button", { name: "Load from AudiobookShelf" });
    const menuButton = screen.getByRole("button", { name: "Enrich metadata" });
    expect([disabled(load), disabled(menuButton)]).toEqual([busy, busy]);
    fireEvent.click(load);
    fireEvent.click(menuButton);
    expect(p.onLoad).toHaveBeenCalledTimes(busy ? 0 : 1);
    expect(screen.queryByRole("menu")).toBe(busy ? null : screen.getByRole("menu"));
  });

  it("without a server connection the load button says why and offers Settings", () => {
    const p = renderBar({ connected: false });
    expect(disabled(screen.getByRole("button", { name: "Configure ABS in Settings first" }))).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Configure ABS →" }));
    expect(p.onGoToSettings).toHaveBeenCalled();
  });

  it.each([
    [3, false, "3 selected", true],
    [0, false, "12 books", true],
    [12, true, "12 selected", false],
  ])("selection %i shows %s", (count, all, text, selectAll) => {
    renderBar({ selectedCount: count, allSelected: all });
    screen.getByText(text);
    expect(screen.queryByRole("button", { name: "Select all" }) !== null).toBe(selectAll);
    expect(screen.queryByRole("button", { name: "Clear selection" }) !== null).toBe(count > 0);
  });

  it("force toggle names its mode in the tooltip", () => {
    const p = renderBar({ force: true });
    const toggle = screen.getByRole("button", { name: "Force re-process all (slow)" });
    expect([toggle.getAttribute("aria-pressed"), toggle.title]).toEqual(["true", "Force re-process all (slow)"]);
    fireEvent.click(toggle);
    expect(p.onForceChange).toHaveBeenCalledWith(false);
  });
});

describe("enrichment menu", () => {
  it("without an OpenAI key says what to set and offers the way to Settings only", () => {
    const props = renderBar({ hasOpenAiKey: false });
    const menu = openMenu();
    expect(within(menu).getAllByRole("menuitem").map((m) => m.textContent?.trim())).toEqual(["Open Settings"]);
    expect(menu.getAttribute("aria-describedby")).toBeTruthy();
    expect(document.getElementById(menu.getAttribute("aria-describedby")!)!.textContent).toMatch(/need an OpenAI API key.*Settings/);
    fireEvent.click(within(menu).getByRole("menuitem", { name: "Open Settings" }));
    expect(props.onGoToSettings).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole("menu")).toBeNull();
  });

  it("shows estimates for 3 books and the individual operations when opened", () => {
    renderBar({ selectedCount: 3 });
    const menu = openMenu();
    expect(entry(/^Classification & Tagging/).textContent).toContain("<1¢");
    expect(within(menu).getByText("Genres, tags, age rating, and DNA in one pass")).toBeTruthy();
    expect(screen.queryByRole("menuitem", { name: /^Fix Titles/ })).toBeNull();
    fireEvent.click(entry(/^Individual Operations/));
    expect(within(menu).getAllByRole("menuitem").map((m) => m.querySelector(".enrich-label")?.textContent).filter(Boolean)).toEqual([
      "Metadata Resolution", "Classification & Tagging", "Description Processing", "Run All", "Fix Pub Date", "Fix Titles",
      "Fix Subtitles", "Fix Authors", "AI Tags", "Fix Descriptions", "Lookup Age", "Generate DNA",
    ]);
  });

  it.each([
    [100, /^Classification & Tagging/, "~$0.15"],
    [20, /^Classification & Tagging/, "~3¢"],
    [1000, /^Run All/, "~$2.60"],
  ])("%i books: %s costs %s", (n, name, text) => {
    renderBar({ selectedCount: n });
    openMenu();
    expect(entry(name).querySelector(".enrich-cost")?.textContent).toContain(text);
  });

  it("with no selection every entry is disabled and shows no estimate", () => {
    const p = renderBar({ selectedCount: 0 });
    openMenu();
    fireEvent.click(entry(/^Run All/));
    expect(disabled(entry(/^Run All/))).toBe(true);
    expect(disabled(entry(/^Metadata Resolution/))).toBe(true);
    expect(entry(/^Run All/).querySelector(".enrich-cost")).toBeNull();
    expect(p.onStart).not.toHaveBeenCalled();
  });

  it("choosing an entry starts its flow and closes the menu; a press outside closes it", () => {
    const p = renderBar();
    openMenu();
    fireEvent.click(entry(/^Fix Pub Date/));
    expect(p.onStart).toHaveBeenCalledWith("years");
    expect(screen.queryByRole("menu")).toBeNull();
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Enrich metadata" }));
    openMenu();
    fireEvent.pointerDown(document.body);
    expect(screen.queryByRole("menu")).toBeNull();
  });
});

describe("enrichment menu by keyboard", () => {
  it("focuses the first enabled entry, moves with the arrows and returns focus on Escape", () => {
    renderBar({ flags: { ...idle() } });
    const menu = openMenu();
    expect(document.activeElement).toBe(entry(/^Metadata Resolution/));
    fireEvent.keyDown(menu, { key: "ArrowDown" });
    expect(document.activeElement).toBe(entry(/^Classification & Tagging/));
    fireEvent.keyDown(menu, { key: "End" });
    expect(document.activeElement).toBe(entry(/^Individual Operations/));
    fireEvent.keyDown(menu, { key: "Escape" });
    expect(screen.queryByRole("menu")).toBeNull();
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Enrich metadata" }));
  });
});
