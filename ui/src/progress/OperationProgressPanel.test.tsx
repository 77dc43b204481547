import { fireEvent, render, screen } from "@testing-library/react";
import { OperationProgressPanel } from "./OperationProgressPanel";

const text = (sel: string) => Array.from(document.querySelectorAll(sel)).map((e) => e.textContent);

describe("OperationProgressPanel", () => {
  it("shows nothing while the total is zero", () => {
    const { container } = render(<OperationProgressPanel type="tags" progress={{ current: 0, total: 0, success: 2 }} />);
    expect(container.innerHTML).toBe("");
  });

  it("shows the load panel with its estimate, file line and Cancel", () => {
    const cancel = vi.fn();
    render(
      <OperationProgressPanel
        type="load"
        progress={{ current: 21, total: 41, currentFile: "Processing... 21/41", startTime: 0, filesPerSecond: 0, covers_found: 0 }}
        onCancel={cancel}
      />,
    );
    expect(screen.getByText("Scanning 21 of 41 files")).toBeTruthy();
    expect(screen.getByText("ETA: Calculating...")).toBeTruthy();
    expect(screen.getByText("51% complete")).toBeTruthy();
    expect(document.querySelector(".op-line")?.textContent).toBe("Processing: Processing... 21/41");
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(cancel).toHaveBeenCalledOnce();
  });

  it("shows only counters above zero, the short percentage and the status line", () => {
    render(
      <OperationProgressPanel type="enrichment" progress={{ current: 1, total: 3, success: 1, failed: 0, currentBook: "Finished gathering external data" }} />,
    );
    expect(text(".op-counter")).toEqual(["✓ 1 done"]);
    expect(text(".op-percent")).toEqual(["33%"]);
    expect(document.querySelector(".op-line")?.textContent).toBe("Status: Finished gathering external data");
    expect((document.querySelector(".bar-fill") as HTMLElement).style.width).toMatch(/^33\.33/);
    expect(screen.queryByRole("button")).toBeNull();
  });

  it("leaves out an empty current line and keeps a 2 % bar at the start", () => {
    render(<OperationProgressPanel type="subtitles" progress={{ current: 0, total: 80, currentBook: "" }} />);
    expect(document.querySelector(".op-line")).toBeNull();
    expect((document.querySelector(".bar-fill") as HTMLElement).style.width).toBe("2%");
  });
});
