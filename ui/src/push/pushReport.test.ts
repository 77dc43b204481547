import { describe, expect, it } from "vitest";
import { book } from "../testing/books";
import type { PushOutcome } from "./pushPlan";
import { notSentReason, pushReport } from "./pushReport";

const STOP = "The server at http://127.0.0.1:9 cannot be reached";
const pushed = [
  book("a", { title: "Alpha" }), book("b", { title: "Beta" }), book("c", { title: "Gamma" }),
  book("d", { title: "Delta" }, { files: [] }), book("e", { title: "Echo" }, { files: [] }),
];
const path = (id: string) => `/audiobooks/${id}/01.mp3`;
const outcome = (o: Partial<PushOutcome>): PushOutcome => ({ imports: null, importsError: null, updates: null, failedChunks: [], stopped: null, ...o });
const updates = (o: Partial<NonNullable<PushOutcome["updates"]>>) => ({ sent: 3, updated: 0, unchanged: 0, unmatched: [], failed: [], notSent: [], ...o });
const imports = (o: Partial<NonNullable<PushOutcome["imports"]>>) => ({ sent: 2, updated: 0, unchanged: 0, failed: 0, errors: [], failures: [], notSent: [], ...o });

describe("pushReport", () => {
  const cases: Array<{ name: string; outcome: PushOutcome; title: string; headline: string; rows: Array<[string, RegExp]> }> = [
    {
      name: "everything updated",
      outcome: outcome({ updates: updates({ updated: 2, unchanged: 1 }) }),
      title: "Push complete", headline: "2 updated, 1 unchanged", rows: [],
    },
    {
      name: "server stopped mid-push: updated and not sent counted apart",
      outcome: outcome({
        stopped: STOP,
        imports: imports({ updated: 1, notSent: ["e"] }),
        updates: updates({ updated: 1, notSent: [path("b"), path("c")] }),
      }),
      title: "Push stopped: server unreachable",
      headline: `${STOP} — 2 updated, 3 not sent`,
      rows: [["e", /^Not sent: the server at http:\/\/127\.0\.0\.1:9 cannot be reached\.$/], ["b", /^Not sent/], ["c", /^Not sent/]],
    },
    {
      name: "refused books are failed, not 'not sent', and worded",
      outcome: outcome({
        stopped: STOP,
        imports: imports({ failed: 1, failures: [{ id: "d", reason: "HTTP 500 Internal Server Error" }], notSent: ["e"] }),
        updates: updates({ updated: 1, failed: [{ path: path("b"), reason: "Status 404 Not Found", status: 404 }], notSent: [path("c")] }),
      }),
      title: "Push stopped: server unreachable",
      headline: `${STOP} — 1 updated, 2 not sent, 2 failed`,
      rows: [
        ["d", /^The server failed \(500 Internal Server Error\) — try again later/],
        ["e", /^Not sent/],
        ["b", /^The server no longer has this book \(404 Not Found\)/],
        ["c", /^Not sent/],
      ],
    },
    {
      name: "cancelled",
      outcome: outcome({ stopped: "Cancelled", updates: updates({ updated: 1, notSent: [path("c")] }) }),
      title: "Push stopped", headline: "Cancelled — 1 updated, 1 not sent", rows: [["c", /^Not sent: the push was stopped\.$/]],
    },
    {
      name: "unmatched and failed chunk books are listed",
      outcome: outcome({
        updates: updates({ updated: 0, unmatched: [path("a")] }),
        failedChunks: [{ chunk: 1, books: 1, error: "Disk full", paths: [path("b")] }],
      }),
      title: "Push finished with failures", headline: "0 updated, 2 not updated",
      rows: [["a", /^Not found on the server/], ["b", /^Disk full\.$/]],
    },
  ];
  it.each(cases)("$name", ({ outcome: o, title, headline, rows }) => {
    const r = pushReport(o, pushed);
    expect(r.title).toBe(title);
    expect(r.headline).toBe(headline);
    expect(r.kind).toBe(rows.length === 0 ? "success" : "error");
    expect(r.notUpdated.map((b) => b.id)).toEqual(rows.map(([id]) => id));
    r.notUpdated.forEach((b, i) => expect(b.reason).toMatch(rows[i][1]));
  });

  it("names books by title", () => {
    const r = pushReport(outcome({ updates: updates({ notSent: [path("a")] }) }), pushed);
    expect(r.notUpdated).toEqual([{ id: "a", name: "Alpha", reason: notSentReason(null) }]);
  });
});
