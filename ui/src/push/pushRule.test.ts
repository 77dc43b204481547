// The push rule and the push dialog against the table the back end's test reads too.
import { describe, expect, it } from "vitest";
import table from "../../../tests/data/push_rule_cases.json";
import { book } from "../testing/books";
import type { BookGroup, BookMetadata } from "../types";
import { PUSHED_MEMBERS } from "./changedFields";
import { pushSummary } from "./pushPlan";
import { heldOf, pushChanges, splitNames, type BookKind, type HeldValues } from "./pushRule";

interface Case {
  what: string;
  kind: string;
  set: Record<string, unknown>;
  held_set?: Record<string, unknown>;
  known?: string[];
  want: Record<string, unknown>;
}

/** `base` with the keys of `set` laid over it; a null removes the key. */
function laidOver<T extends Record<string, unknown>>(base: T, set: Record<string, unknown> = {}): T {
  const out: Record<string, unknown> = structuredClone(base);
  for (const [k, v] of Object.entries(set)) {
    if (v === null) delete out[k];
    else out[k] = v;
  }
  return out as T;
}

const cases = table.cases as Case[];
const bookOf = (c: Case): BookMetadata => laidOver((table.books as Record<string, BookMetadata>)[c.kind], c.set);
const heldFor = (c: Case): HeldValues => laidOver(table.held as HeldValues & Record<string, unknown>, c.held_set);

describe("the push rule", () => {
  it.each(cases)("$kind: $what", (c) => {
    const known = new Set(c.known ?? []);
    const { body, after } = pushChanges(bookOf(c), heldFor(c), c.kind as BookKind, known);
    expect(body).toEqual(c.want);
    // Once the server took the update, the same book has nothing left to send.
    expect(pushChanges(bookOf(c), after, c.kind as BookKind, known).body).toEqual({});
  });

  it.each(table.names)("names of $text", ({ text, known, want }) => {
    expect(splitNames(text, new Set(known))).toEqual(want);
  });

  it("reads the baseline of the table's server book as the table's held values", () => {
    const held = heldOf(table.books.server as BookMetadata);
    for (const [k, v] of Object.entries(table.held)) expect(held[k as keyof HeldValues], k).toEqual(v);
  });
});

describe("the push dialog lists exactly the rule's outcome", () => {
  // Server books whose baseline is what the server holds: the dialog compares with the baseline.
  const shownCases = cases.filter((c) => c.kind === "server" && !c.held_set);
  it.each(shownCases)("$what", (c) => {
    const loaded = structuredClone(table.books.server) as BookMetadata;
    const b: BookGroup = book("li_1", {}, { files: [], loaded, metadata: bookOf(c) });
    // Names known in the library come from another book's lists.
    const other = book("li_2", { authors: c.known ?? [] }, { files: [] });
    const s = pushSummary([b], [b, other]);
    const members: Record<string, unknown> = { ...((c.want.metadata as Record<string, unknown>) ?? {}), ...("tags" in c.want ? { tags: c.want.tags } : {}) };
    const want = PUSHED_MEMBERS.filter((m) => m.member in members).map((m) => m.name);
    if (want.length === 0) {
      expect(s.books).toBe(0);
      return;
    }
    expect(s.changes).toHaveLength(1);
    expect(s.changes[0].fields).toEqual(want);
    for (const v of s.changes[0].values) {
      const m = PUSHED_MEMBERS.find((p) => p.name === v.name)!;
      const sent = members[m.member];
      const shown = m.member === "authors" ? (sent as Array<{ name: string }>).map((a) => a.name)
        : m.member === "series" ? (sent as Array<{ name: string; sequence?: string }>).map((x) => (x.sequence ? `${x.name} #${x.sequence}` : x.name))
        : sent;
      expect(v.new, v.name).toEqual(shown);
    }
  });
});
