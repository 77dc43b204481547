import { act, fireEvent, screen, waitFor } from "@testing-library/react";
import { installFakeBackend, removeFakeBackend } from "../testing/fakeBackend";
import { openSettings, renderApp } from "../testing/renderApp";

afterEach(() => removeFakeBackend());

const field = (name: string) => screen.getByLabelText(name) as HTMLInputElement;

describe("Shell", () => {
  it("opens on the Library tab with only that page mounted", async () => {
    installFakeBackend();
    await renderApp();
    expect(screen.getByRole("tab", { name: "Library" }).getAttribute("aria-selected")).toBe("true");
    expect(screen.getByRole("tab", { name: "Settings" }).getAttribute("aria-selected")).toBe("false");
    expect(screen.getByRole("region", { name: "Books" })).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Save Settings" })).toBeNull();
    expect(screen.getByRole("img", { name: "Quillane Plen" })).toBeTruthy();
  });

  it("keeps unsaved edits across a tab switch with a marker, stores nothing until Save, and discards on request", async () => {
    const fake = installFakeBackend();
    await renderApp();
    await openSettings();
    expect(screen.queryByRole("region", { name: "Books" })).toBeNull();
    const settingsTab = () => screen.getByRole("tab", { name: /^Settings/ });
    expect(settingsTab().textContent).toBe("Settings");

    fireEvent.change(field("Server URL"), { target: { value: "http://unsaved.lan" } });
    fireEvent.click(screen.getByRole("tab", { name: "Library" }));
    expect(settingsTab().textContent).toBe("Settings, unsaved changes");
    await openSettings();
    expect(field("Server URL").value).toBe("http://unsaved.lan");
    expect(screen.getByText("Unsaved changes")).toBeTruthy();
    expect(fake.callsOf("save_config")).toHaveLength(0);

    // Typing the stored value back is no edit any more.
    fireEvent.change(field("Server URL"), { target: { value: "http://localhost:13378" } });
    expect(screen.queryByText("Unsaved changes")).toBeNull();

    fireEvent.change(field("Library ID"), { target: { value: "lib_dropped" } });
    fireEvent.click(screen.getByRole("button", { name: "Discard changes" }));
    expect(field("Library ID").value).toBe("");
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Save Settings" }));

    fireEvent.change(field("Library ID"), { target: { value: "lib_saved" } });
    fireEvent.click(screen.getByRole("button", { name: "Save Settings" }));
    await waitFor(() => expect(fake.callsOf("save_config")).toHaveLength(1));
    await waitFor(() => expect(screen.queryByText("Unsaved changes")).toBeNull());
    fireEvent.click(screen.getByRole("tab", { name: "Library" }));
    expect(settingsTab().textContent).toBe("Settings");
    await openSettings();
    expect(field("Library ID").value).toBe("lib_saved");
  });

  it("has one main landmark, an h1, and tabs with one Tab stop that arrow keys move between", async () => {
    installFakeBackend();
    await renderApp();
    expect(screen.getAllByRole("main")).toHaveLength(1);
    expect(screen.getByRole("heading", { level: 1, name: "Quillane Plen" })).toBeTruthy();
    const tabs = screen.getAllByRole("tab");
    const stops = () => tabs.map((t) => t.tabIndex);
    expect(stops()).toEqual([0, -1]);
    const cases: Array<{ key: string; from: number; to: number }> = [
      { key: "ArrowRight", from: 0, to: 1 },
      { key: "ArrowRight", from: 1, to: 0 },
      { key: "ArrowLeft", from: 0, to: 1 },
      { key: "Home", from: 1, to: 0 },
      { key: "End", from: 0, to: 1 },
    ];
    for (const { key, from, to } of cases) {
      tabs[from].focus();
      await act(async () => fireEvent.keyDown(tabs[from], { key }));
      expect(document.activeElement).toBe(tabs[to]);
      expect(tabs[to].getAttribute("aria-selected")).toBe("true");
      expect(stops()[to]).toBe(0);
      expect(stops()[from]).toBe(-1);
    }
    expect(screen.getByRole("tabpanel").getAttribute("aria-labelledby")).toBe(tabs[1].id);
  });
});
