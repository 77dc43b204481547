import { describe, expect, it } from "vitest";
import { runToast } from "./runToast";

describe("runToast", () => {
  it.each([
    { failed: 0, total: 300, type: "success", title: "Classification Complete" },
    { failed: 1, total: 300, type: "warning", title: "Classification Complete" },
    { failed: 149, total: 300, type: "warning", title: "Classification Complete" },
    { failed: 150, total: 300, type: "error", title: "Classification: most books failed" },
    { failed: 225, total: 300, type: "error", title: "Classification: most books failed" },
    { failed: 300, total: 300, type: "error", title: "Classification Failed" },
    { failed: 1, total: 1, type: "error", title: "Classification Failed" },
    { failed: 1, total: 2, type: "error", title: "Classification: most books failed" },
  ])("$failed of $total failed: $type $title", ({ failed, total, type, title }) => {
    expect(runToast("Classification", "Classification Complete", failed, total)).toEqual({ type, title });
  });
});
