import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { book } from "../testing/books";
import { withSnapshot } from "./changedFields";
import type { BookGroup } from "../types";
import {
  chunks, importItems, isConfirmed, planOf, pushSummary, resultSummary, runPush, settledIds, updateItems, withPushBaseline,
  type PushDeps,
} from "./pushPlan";

const withChanges = (id: string, keys: string[][], meta: Record<string, unknown> = {}): BookGroup =>
  book(id, meta, {
    files: keys.map((k, i) => ({
      id: `${id}-${i}`, path: `/a/${id}/${i}.mp3`, filename: `${i}.mp3`,
      changes: Object.fromEntries(k.map((key) => [key, { old: "", new: "x" }])),
    })),
  });

describe("summary", () => {
  it("counts each field once per book, names books and leaves out books with nothing to change", () => {
    const list = [
      withChanges("a", [["title", "author"], ["title"]], { author: "Ann Lee", cover_url: "http://c/a" }),
      withChanges("b", [["artist", "narrator", "genre"]], { narrator: "Ruth Bell", genres: ["Mystery"], confidence: { overall: 59 } }),
      withChanges("c", [[]], { confidence: { overall: 40 } }),
      { ...withChanges("d", [[]]), coverSet: true },
    ];
    const s = pushSummary(list);
    // A scanned book never pushed shows every member it may send; only a cover the user set is uploaded.
    expect({ ...s, changes: s.changes.map((c) => ({ id: c.id, fields: c.fields })) }).toEqual({
      books: 3, unchanged: 1, titles: 3, authors: 1, narrators: 1, genres: 1, covers: 1, lowConfidence: 1,
      lowListed: [{ title: "b", overall: 59 }],
      changes: [{ id: "a", fields: ["title", "author"] }, { id: "b", fields: ["title", "narrator", "genres"] }, { id: "d", fields: ["title", "cover"] }],
    });
  });

  it("compares a loaded book with the values it was loaded with, showing old and new", () => {
    const loaded = { title: "", author: "Ann Lee", narrator: "Ruth Bell", genres: ["Mystery"], source_path: "/srv/Ann Lee/Harbor" };
    const edited = book("li_h", loaded, { files: [], loaded, metadata: { ...loaded, genres: ["Mystery", "Thriller"] } });
    const same = book("li_s", {}, { files: [], loaded: { title: "Same", author: "" }, metadata: { title: "Same", author: "" } });
    const s = pushSummary([edited, same]);
    expect(s.changes).toEqual([{ id: "li_h", name: "/srv/Ann Lee/Harbor", fields: ["genres"], cover: false,
      values: [{ name: "genres", old: ["Mystery"], new: ["Mystery", "Thriller"] }] }]);
    expect([s.books, s.unchanged, s.genres]).toEqual([1, 1, 1]);
  });

  it("lists five of six low-confidence books", () => {
    const list = Array.from({ length: 6 }, (_, i) => withChanges(`l${i}`, [["title"]], { confidence: { overall: 10 + i } }));
    const s = pushSummary(list);
    expect(s.lowConfidence).toBe(6);
    expect(s.lowListed.map((l) => l.overall)).toEqual([10, 11, 12, 13, 14]);
  });

  it.each([
    [99, "", true],
    [100, "", false],
    [100, "push 100", true],
    [100, "push 100 ", false],
    [100, "Push 100", false],
    [100, "push  100", false],
    [120, "push 100", false],
  ])("%i books with %j typed: confirmed %s", (n, typed, ok) => {
    expect(isConfirmed(n, typed)).toBe(ok);
  });
});

describe("requests", () => {
  it("sends books without files by id and the others by first file path", () => {
    const noFiles = book("imp", { title: "I" }, { files: [] });
    const local = book("loc", { title: "L" });
    expect(importItems([noFiles, { ...local, coverSet: true }])).toEqual([{ id: "imp", metadata: noFiles.metadata, cover: false }]);
    // Only a cover the user set goes up.
    expect(updateItems([noFiles, { ...local, coverSet: true }])).toEqual([{ path: "/audiobooks/loc/01.mp3", metadata: local.metadata, group_id: "loc", cover: true }]);
    expect(chunks([1, 2, 3, 4, 5], 2)).toEqual([[1, 2], [3, 4], [5]]);
  });

  it("sends a text the user cleared on a loaded book as empty, and a scanned book as it is", () => {
    const loaded = { title: "T", subtitle: "Sub", publisher: "P", description: "D", year: "2001", isbn: null };
    const [b] = withSnapshot([book("li", loaded, { files: [] })]);
    const edited = { ...b, metadata: { ...b.metadata, subtitle: null, year: undefined, publisher: "Q" } };
    expect(importItems([edited])[0].metadata).toEqual({ ...edited.metadata, subtitle: "", year: "" });
    const scanned = book("s", { ...loaded, subtitle: null });
    expect(updateItems([scanned])[0].metadata).toEqual(scanned.metadata);
  });
});

describe("after a push", () => {
  it("takes what went through as the baseline: the second push has nothing to send", () => {
    const loaded = { title: "T", author: "Ann Lee", authors: ["Ann Lee"], tags: ["mine"], genres: ["Mystery"] };
    const [server] = withSnapshot([book("li_1", loaded, { files: [] })]);
    const edited = { ...server, coverSet: true, changedFields: ["title" as const], metadata: { ...server.metadata, title: "T2", tags: [] } };
    const failed = { ...edited, id: "li_2", metadata: { ...edited.metadata, title: "Other" } };
    const local = book("loc", { title: "L", author: "A" }, { files: [{ id: "f", path: "/a/1.mp3", filename: "1.mp3", changes: { title: { old: "", new: "L" } } }] });
    const library = [edited, failed, local];
    expect(pushSummary(library).books).toBe(3);
    const plans = planOf(library);
    const imports = importItems(library);
    const updates = updateItems(library);
    const outcome = {
      imports: {
        sent: 2, updated: 1, unchanged: 0, failed: 1, errors: ["Other: HTTP 500 Internal Server Error"],
        failures: [{ id: "li_2", reason: "HTTP 500 Internal Server Error" }], notSent: [],
      },
      importsError: null, updates: { sent: 1, updated: 1, unchanged: 0, unmatched: [], failed: [], notSent: [] }, failedChunks: [],
      stopped: null,
    };
    const settled = settledIds(outcome, imports, updates);
    expect([...settled].sort()).toEqual(["li_1", "loc"]);
    // Books a stopped push never sent keep their changes, whichever call left them out.
    const stopped = {
      ...outcome,
      imports: { ...outcome.imports, updated: 0, failed: 0, errors: [], failures: [], notSent: ["li_1", "li_2"] },
      updates: { ...outcome.updates, updated: 0, notSent: ["/a/1.mp3"] },
      stopped: "The server at http://abs.local cannot be reached",
    };
    expect([...settledIds(stopped, imports, updates)]).toEqual([]);
    const after = withPushBaseline(library, plans, settled);
    expect(after[0].coverSet).toBeUndefined();
    expect(after[0].changedFields).toBeUndefined();
    const again = pushSummary(after);
    expect(again.changes.map((c) => c.id)).toEqual(["li_2"]);
    expect(again.covers).toBe(1);
  });
});

describe("run", () => {
  let log: string[];
  beforeEach(() => {
    log = [];
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    vi.spyOn(console, "log").mockImplementation(() => undefined);
  });
  afterEach(() => vi.restoreAllMocks());

  const deps = (answer: (name: string, items: unknown[], n: number) => unknown): PushDeps => {
    let n = 0;
    return {
      call: async (name, args) => {
        const items = (args.request as { items: unknown[] }).items;
        log.push(`${name}:${items.length}`);
        const a = answer(name, items, ++n);
        if (a instanceof Error) throw a.message;
        return a;
      },
      wait: async (ms) => {
        log.push(`wait:${ms}`);
      },
    };
  };
  const items = (n: number) => updateItems(Array.from({ length: n }, (_, i) => book(`b${i}`)));

  it("sends 120 books in chunks of 50, 50 and 20 with pauses after the first two", async () => {
    const out = await runPush([], items(120), deps(() => ({ updated: 1, unmatched: [], failed: [] })));
    expect(log).toEqual(["push_abs_updates:50", "wait:100", "push_abs_updates:50", "wait:100", "push_abs_updates:20"]);
    expect(out.updates?.updated).toBe(3);
  });

  it("goes on at once after a failed first chunk and reports it", async () => {
    const out = await runPush([], items(120), deps((_, __, n) => (n === 1 ? new Error("timed out") : { updated: 50 })));
    expect(log).toEqual(["push_abs_updates:50", "push_abs_updates:50", "wait:100", "push_abs_updates:20"]);
    expect(out.failedChunks).toEqual([
      { chunk: 1, books: 50, error: "timed out", paths: Array.from({ length: 50 }, (_, i) => `/audiobooks/b${i}/01.mp3`) },
    ]);
    expect(resultSummary(out, []).message).toBe("100 updated, 50 failed. Chunk 1 (50 books) failed: timed out.");
  });

  it("never calls the updates for imported books only; a failed imports call stops the push", async () => {
    const imports = importItems([book("x", {}, { files: [] })]);
    await runPush(imports, [], deps(() => ({ updated: 1, failed: 0, errors: [] })));
    expect(log).toEqual(["push_abs_imports:1"]);
    log = [];
    const out = await runPush(imports, items(2), deps(() => new Error("no settings")));
    expect(log).toEqual(["push_abs_imports:1"]);
    expect(resultSummary(out, [])).toMatchObject({ kind: "error", title: "Push failed" });
  });

  it("names failed books by title and counts the updated ones", async () => {
    const pushed = [book("a", { title: "Alpha" }), book("b", { title: "Beta" }), book("c", { title: "Gamma" }), book("d", {}, { files: [] })];
    const out = await runPush(importItems(pushed), updateItems(pushed), deps((name) =>
      name === "push_abs_imports" ? { updated: 1, failed: 0, errors: [] } : {
        updated: 2, unmatched: [],
        failed: [{ path: "/audiobooks/b/01.mp3", reason: "Status 500 Internal Server Error", status: 500 }],
      }));
    expect(resultSummary(out, pushed)).toEqual({
      kind: "error", title: "Push finished with failures",
      message: "3 updated, 1 failed. Failed: Beta (Status 500 Internal Server Error).",
    });
    const imported = await runPush(importItems(pushed.slice(3)), [], deps(() =>
      ({ updated: 0, failed: 1, errors: ["Delta: HTTP 500 Internal Server Error"] })));
    expect(resultSummary(imported, pushed).message).toBe("0 updated, 1 failed. Failed: Delta: HTTP 500 Internal Server Error.");
    const clean = await runPush([], updateItems(pushed.slice(0, 1)), deps(() => ({ updated: 1, unmatched: [], failed: [] })));
    expect(resultSummary(clean, pushed)).toEqual({ kind: "success", title: "Push complete", message: "1 updated." });
  });

  it("sends no further chunk once a chunk says the server cannot be reached, and counts the rest as not sent", async () => {
    const stop = "The server at http://127.0.0.1:9 cannot be reached";
    const out = await runPush([], items(160), deps((_, chunk, n) => (n === 1
      ? { updated: 50 }
      : { updated: 10, not_sent: (chunk as Array<{ path: string }>).slice(10).map((u) => u.path), stopped: stop })));
    expect(log).toEqual(["push_abs_updates:50", "wait:100", "push_abs_updates:50"]);
    expect(out.stopped).toBe(stop);
    expect(out.updates?.updated).toBe(60);
    expect(out.updates?.notSent).toHaveLength(100);
  });

  it("stops at the first chunk whose call could not reach the server at all", async () => {
    const refused = "Failed to fetch library items: error sending request for url (http://127.0.0.1:9/api/libraries/l/items): Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server (Connection refused)";
    const out = await runPush([], items(120), deps(() => new Error(refused)));
    expect(log).toEqual(["push_abs_updates:50"]);
    expect(out.stopped).toBe("The server at http://127.0.0.1:9 cannot be reached");
    expect(out.updates?.notSent).toHaveLength(120);
    expect(out.failedChunks).toEqual([]);
  });

  it("sends no update after an imports call that stopped, nor after the user's Stop", async () => {
    const imports = importItems([book("x", {}, { files: [] })]);
    const out = await runPush(imports, items(3), deps(() => ({ updated: 0, not_sent: ["x"], stopped: "Cancelled" })));
    expect(log).toEqual(["push_abs_imports:1"]);
    expect(out.updates?.notSent).toHaveLength(3);
    log = [];
    const stopped = await runPush([], items(120), { ...deps(() => ({ updated: 50 })), cancelled: () => log.length > 0 });
    expect(log).toEqual(["push_abs_updates:50"]);
    expect(stopped.stopped).toBe("Cancelled");
    expect(stopped.updates?.notSent).toHaveLength(70);
  });

  it("adds up the books that needed no update from both calls and over chunks", async () => {
    const pushed = Array.from({ length: 60 }, (_, i) => book(`u${i}`));
    pushed.push(book("i1", {}, { files: [] }), book("i2", {}, { files: [] }));
    const out = await runPush(importItems(pushed), updateItems(pushed), deps((name, items) =>
      name === "push_abs_imports"
        ? { updated: 1, unchanged: 1, failed: 0, errors: [] }
        : { updated: 1, unchanged: items.length - 1, unmatched: [], failed: [] }));
    expect(log).toEqual(["push_abs_imports:2", "push_abs_updates:50", "wait:100", "push_abs_updates:10"]);
    expect(out.imports).toMatchObject({ updated: 1, unchanged: 1 });
    expect(out.updates).toMatchObject({ updated: 2, unchanged: 58 });
    expect(resultSummary(out, pushed)).toEqual({ kind: "success", title: "Push complete", message: "3 updated, 59 unchanged." });
    // An answer without the count (an older back end) counts none.
    const older = await runPush([], updateItems(pushed.slice(0, 2)), deps(() => ({ updated: 2, unmatched: [], failed: [] })));
    expect(older.updates?.unchanged).toBe(0);
    expect(resultSummary(older, pushed).message).toBe("2 updated.");
  });
});
