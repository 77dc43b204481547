import { act, fireEvent, render, renderHook, screen } from "@testing-library/react";
import { quietExpectedErrors } from "../testing/quietErrors";
import { useToast, type ToastApi } from "./ToastContext";
import { ToastProvider } from "./ToastProvider";

const FRAME = 16;

beforeEach(() => {
  vi.useFakeTimers({
    toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "requestAnimationFrame", "cancelAnimationFrame", "Date"],
  });
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

function mount(): ToastApi {
  let api: ToastApi | undefined;
  function Probe() {
    api = useToast();
    return null;
  }
  render(
    <ToastProvider>
      <Probe />
    </ToastProvider>,
  );
  return api!;
}

const toasts = () => Array.from(document.querySelectorAll<HTMLElement>(".toast"));
const phaseOf = (id: number) => document.querySelector(`[data-toast-id="${id}"]`)?.className.match(/toast-(entering|shown|leaving)/)?.[1];
const advance = (ms: number) => act(() => void vi.advanceTimersByTime(ms));

describe("toasts", () => {
  it("numbers toasts from 1 and shows two made in the same moment, newest last", () => {
    const api = mount();
    let ids: number[] = [];
    act(() => {
      ids = [api.info("First"), api.warning("Second", "careful")];
    });
    expect(ids).toEqual([1, 2]);
    expect(toasts().map((t) => t.textContent)).toEqual(["First", "Secondcareful"]);
    advance(FRAME);
    expect([phaseOf(1), phaseOf(2)]).toEqual(["shown", "shown"]);
  });

  const runs: Array<{ name: string; show: (api: ToastApi) => void; left: string[] }> = [
    { name: "a later result replaces the run's failures", left: ["Classification Completec"],
      show: (api) => { api.error("Classify Failed", "a", 0, "classify"); api.error("Classify: most books failed", "b", 0, "classify"); api.success("Classification Complete", "c", 0, "classify"); } },
    { name: "a result stays when another of the same run follows", left: ["Classification Completea", "Classify: some books failedb"],
      show: (api) => { api.success("Classification Complete", "a", 0, "classify"); api.error("Classify: some books failed", "b", 0, "classify"); } },
    { name: "another run's failure stays", left: ["Fix Titles Faileda", "Classification Completeb"],
      show: (api) => { api.error("Fix Titles Failed", "a", 0, "titles"); api.success("Classification Complete", "b", 0, "classify"); } },
    { name: "a toast without a run replaces nothing", left: ["Classify Faileda", "Savedb"],
      show: (api) => { api.error("Classify Failed", "a", 0, "classify"); api.success("Saved", "b", 0); } },
  ];
  it.each(runs)("$name", ({ show, left }) => {
    const api = mount();
    act(() => show(api));
    advance(FRAME);
    advance(1000);
    expect(toasts().map((t) => t.textContent)).toEqual(left);
  });

  it("becomes visible on the next animation frame, not before", () => {
    const api = mount();
    act(() => void api.success("Saved"));
    expect(phaseOf(1)).toBe("entering");
    advance(FRAME);
    expect(phaseOf(1)).toBe("shown");
  });

  const durations: Array<{ name: string; show: (api: ToastApi) => number; lasts: number }> = [
    { name: "default duration", show: (api) => api.warning("Careful", "x"), lasts: 5000 },
    { name: "error with a duration", show: (api) => api.error("Failed", "x", 3000), lasts: 3000 },
    { name: "given duration", show: (api) => api.info("Note", "y", 1200), lasts: 1200 },
  ];
  it.each(durations)("$name: leaves after its time from the frame, then after 200 ms is gone", ({ show, lasts }) => {
    const api = mount();
    let id = 0;
    act(() => void (id = show(api)));
    advance(FRAME);
    advance(lasts - 1);
    expect(phaseOf(id)).toBe("shown");
    advance(1);
    expect(phaseOf(id)).toBe("leaving");
    advance(199);
    expect(toasts()).toHaveLength(1);
    advance(1);
    expect(toasts()).toHaveLength(0);
  });

  it("keeps a toast with duration 0 until its close button is pressed", () => {
    const api = mount();
    act(() => void api.warning("Heads up", "stays", 0));
    advance(FRAME);
    advance(60_000);
    expect(phaseOf(1)).toBe("shown");
    fireEvent.click(screen.getByRole("button", { name: "Dismiss notification" }));
    expect(phaseOf(1)).toBe("leaving");
    advance(200);
    expect(toasts()).toHaveLength(0);
  });

  it("keeps an error toast given no duration until dismissed", () => {
    const api = mount();
    act(() => void api.error("Failed", "disk full"));
    advance(FRAME);
    advance(60_000);
    expect(phaseOf(1)).toBe("shown");
  });

  it("stops a toast's clock while the pointer is on the stack and runs the rest after", () => {
    const api = mount();
    act(() => void api.info("Note", "", 1000));
    advance(FRAME);
    advance(600);
    const stack = document.querySelector(".toast-stack")!;
    fireEvent.mouseEnter(stack);
    advance(5000);
    expect(phaseOf(1)).toBe("shown");
    fireEvent.mouseLeave(stack);
    advance(399);
    expect(phaseOf(1)).toBe("shown");
    advance(1);
    expect(phaseOf(1)).toBe("leaving");
  });

  it("announces each toast once, errors assertively, and the toasts carry no live role", () => {
    const api = mount();
    act(() => {
      api.success("Settings saved");
      api.error("Failed", "disk full");
    });
    expect(screen.getByRole("status").textContent).toBe("Settings saved");
    expect(screen.getByRole("alert").textContent).toBe("Failed. disk full");
    for (const t of toasts()) {
      expect(t.getAttribute("role")).toBeNull();
      expect(t.closest("[aria-live], [role=status], [role=alert]")).toBeNull();
    }
  });

  it("dismisses by id and ignores a second dismissal during the exit", () => {
    const api = mount();
    let a = 0;
    let b = 0;
    act(() => {
      a = api.info("A", "", 0);
      b = api.info("B", "", 0);
    });
    advance(FRAME);
    act(() => api.dismiss(a));
    advance(150);
    act(() => api.dismiss(a));
    advance(50);
    expect(toasts().map((t) => t.dataset.toastId)).toEqual([String(b)]);
  });

  it("shows each kind's own look and keeps server text as text", () => {
    const api = mount();
    act(() => {
      api.success("ok");
      api.error("bad", "<img src=x onerror=alert(1)>");
    });
    expect(toasts().map((t) => t.className.split(" ")[1])).toEqual(["toast-success", "toast-error"]);
    expect(screen.getByText("<img src=x onerror=alert(1)>")).toBeTruthy();
    expect(document.querySelector(".toast img")).toBeNull();
  });

  it("refuses to be used outside the provider", () => {
    quietExpectedErrors();
    expect(() => renderHook(() => useToast())).toThrow("useToast must be used within a ToastProvider");
  });
});
