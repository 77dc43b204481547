import { StrictMode } from "react";
import { act, render, renderHook, screen } from "@testing-library/react";
import { defaultConfig, installFakeBackend, removeFakeBackend } from "../testing/fakeBackend";
import { quietExpectedErrors } from "../testing/quietErrors";
import type { BookGroup } from "../types";
import { useApp, type AppState } from "./AppContext";
import { AppProvider } from "./AppProvider";

afterEach(() => {
  removeFakeBackend();
  vi.restoreAllMocks();
});

function book(id: string, title: string): BookGroup {
  return { id, group_name: title, group_type: "single", metadata: { title }, files: [], total_changes: 0, scan_status: "loaded_from_file" };
}

// Renders a probe inside the provider and hands out the latest state.
async function mount(): Promise<() => AppState> {
  let latest: AppState | undefined;
  function Probe() {
    latest = useApp();
    return <p>ready</p>;
  }
  render(
    <StrictMode>
      <AppProvider>
        <Probe />
      </AppProvider>
    </StrictMode>,
  );
  await screen.findByText("ready");
  return () => latest!;
}

describe("AppProvider", () => {
  it("shows only Loading... until the settings arrive, asking for them once", async () => {
    const fake = installFakeBackend();
    const release = fake.hold("get_config");
    const state = mount();
    expect(await screen.findByText("Loading...")).toBeTruthy();
    expect(screen.queryByText("ready")).toBeNull();
    release();
    const get = await state;
    expect(screen.queryByText("Loading...")).toBeNull();
    expect(get().config?.abs_base_url).toBe("http://localhost:13378");
    expect(fake.callsOf("get_config")).toHaveLength(1);
  });

  it("opens without settings when loading fails, logging the error", async () => {
    const fake = installFakeBackend();
    fake.failures.set("get_config", "boom");
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    const get = await mount();
    expect(get().config).toBeUndefined();
    expect(log).toHaveBeenCalledWith("Failed to load config:", "boom");
  });

  it("saves the whole record under `config` and then holds it", async () => {
    const fake = installFakeBackend();
    const get = await mount();
    const next = { ...defaultConfig(), abs_base_url: "http://abs.lan" };
    let result: unknown;
    await act(async () => {
      result = await get().saveConfig(next);
    });
    expect(result).toEqual({ success: true, notes: null });
    expect(fake.callsOf("save_config")).toEqual([{ config: next }]);
    expect(get().config).toEqual(next);
  });

  it("reports a failed save without rejecting and keeps the held settings", async () => {
    const fake = installFakeBackend();
    const get = await mount();
    const before = get().config;
    fake.failures.set("save_config", "Permission denied");
    let result: unknown;
    await act(async () => {
      result = await get().saveConfig({ ...defaultConfig(), abs_library_id: "lib_9" });
    });
    expect(result).toEqual({ success: false, error: "Permission denied" });
    expect(get().config).toBe(before);
  });

  it("applies update functions to the list current at that moment", async () => {
    installFakeBackend();
    const get = await mount();
    act(() => get().setGroups([book("a", "A"), book("b", "B")]));
    // Two flows merging in the same moment: neither overwrites the other.
    act(() => {
      get().setGroups((list) => list.map((g) => (g.id === "a" ? { ...g, total_changes: g.total_changes + 1 } : g)));
      get().setGroups((list) => list.map((g) => (g.id === "b" ? { ...g, changedFields: ["title"] } : g)));
    });
    expect(get().groups.map((g) => [g.id, g.total_changes, g.changedFields])).toEqual([
      ["a", 1, undefined],
      ["b", 0, ["title"]],
    ]);
  });

  it("refuses to be used outside the provider", () => {
    quietExpectedErrors();
    expect(() => renderHook(() => useApp())).toThrow("useApp must be used within AppProvider");
  });
});
