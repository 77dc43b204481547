import { confirmBox, invoke, listen, messageBox, openDialog } from "./ipc";

afterEach(() => {
  delete window.quillane;
  vi.restoreAllMocks();
});

function bridge(overrides: Partial<NonNullable<Window["quillane"]>> = {}) {
  const b = {
    invoke: vi.fn(async () => ({ ok: 1 })),
    listen: vi.fn(() => vi.fn()),
    ...overrides,
  };
  window.quillane = b as NonNullable<Window["quillane"]>;
  return b;
}

describe("invoke", () => {
  it("passes name and arguments through and resolves with the result", async () => {
    const b = bridge();
    await expect(invoke("toggle_provider", { providerId: "goodreads", enabled: false })).resolves.toEqual({ ok: 1 });
    expect(b.invoke).toHaveBeenCalledWith("toggle_provider", { providerId: "goodreads", enabled: false });
  });

  it("sends an empty argument object when none is given", async () => {
    const b = bridge();
    await invoke("get_config");
    expect(b.invoke).toHaveBeenCalledWith("get_config", {});
  });

  const rejections: Array<{ reason: unknown; want: string }> = [
    { reason: "Provider 'x' not found", want: "Provider 'x' not found" },
    { reason: new Error("socket closed"), want: "socket closed" },
    { reason: { code: 7 }, want: '{"code":7}' },
    { reason: undefined, want: "Unknown error" },
  ];
  it.each(rejections)("rejects with the plain text of $reason", async ({ reason, want }) => {
    bridge({ invoke: vi.fn(async () => Promise.reject(reason)) });
    await expect(invoke("save_config", {})).rejects.toBe(want);
  });

  it("rejects with a text when no bridge is present", async () => {
    await expect(invoke("get_config")).rejects.toBe("The application back end is not connected");
  });
});

describe("listen", () => {
  it("delivers payloads and unsubscribes exactly once", async () => {
    const handlers: Array<(p: unknown) => void> = [];
    const unlisten = vi.fn();
    bridge({ listen: vi.fn((_e: string, h: (p: unknown) => void) => (handlers.push(h), unlisten)) });
    const got: unknown[] = [];
    const stop = await listen<{ current: number }>("import_progress", (p) => got.push(p.current));
    handlers[0]({ current: 3 });
    expect(got).toEqual([3]);
    stop();
    stop();
    expect(unlisten).toHaveBeenCalledTimes(1);
  });
});

describe("dialogs", () => {
  it("asks through the native dialog when the bridge has one", async () => {
    const confirm = vi.fn(async () => true);
    bridge({ dialog: { confirm, message: vi.fn(), open: vi.fn() } });
    const browser = vi.spyOn(window, "confirm");
    await expect(confirmBox("Remove?")).resolves.toBe(true);
    expect(confirm).toHaveBeenCalledWith("Remove?");
    expect(browser).not.toHaveBeenCalled();
  });

  it("falls back to the browser's boxes when the native dialog is refused", async () => {
    const refuse = vi.fn(async () => Promise.reject("Dialogs are not available"));
    bridge({ dialog: { confirm: refuse, message: refuse, open: refuse } });
    const ask = vi.spyOn(window, "confirm").mockReturnValue(false);
    const tell = vi.spyOn(window, "alert").mockImplementation(() => {});
    await expect(confirmBox("Remove?")).resolves.toBe(false);
    await messageBox("Failed: nope");
    expect(ask).toHaveBeenCalledWith("Remove?");
    expect(tell).toHaveBeenCalledWith("Failed: nope");
  });

  it("uses the browser's boxes when the bridge has no dialogs", async () => {
    bridge();
    const ask = vi.spyOn(window, "confirm").mockReturnValue(true);
    await expect(confirmBox("Remove?")).resolves.toBe(true);
    expect(ask).toHaveBeenCalledOnce();
  });

  it("opens the native chooser and reports its refusal as text", async () => {
    const open = vi.fn(async () => "/covers/a.jpg");
    bridge({ dialog: { confirm: vi.fn(), message: vi.fn(), open } });
    const options = { directory: false, multiple: false, filters: [{ name: "Images", extensions: ["jpg", "png"] }] };
    await expect(openDialog(options)).resolves.toBe("/covers/a.jpg");
    expect(open).toHaveBeenCalledWith(options);
    open.mockRejectedValueOnce(new Error("no display"));
    await expect(openDialog(options)).rejects.toBe("no display");
  });
});
