import { book } from "../testing/books";
import type { BookGroup } from "../types";
import {
  aiTags, classification, FLOWS, fixSubtitles, fixTitles, generateDna, metadataResolution, runAll, summaryMessage, type FlowContext,
} from "./flows";

type Handler = (args: Record<string, unknown>) => unknown;

/** A flow context over a library, with scripted commands and a record of what the page saw. */
function world(library: BookGroup[], handlers: Record<string, Handler>, force = false) {
  const listeners = new Map<string, (p: unknown) => void>();
  const w = {
    library,
    calls: [] as Array<{ name: string; args: Record<string, unknown> }>,
    toasts: [] as string[],
    log: [] as string[],
    panels: new Map<string, unknown[]>(),
    emit: (event: string, payload: unknown) => listeners.get(event)?.(payload),
  };
  let op: Record<string, object | null> = {};
  const ctx: FlowContext = {
    config: { abs_base_url: "", abs_api_token: "", abs_library_id: "", backup_tags: true, genre_enforcement: true, custom_providers: [] },
    force,
    toast: {
      success: (t = "", m = "") => (w.toasts.push(`ok ${t}: ${m}`), 0),
      error: (t = "", m = "") => (w.toasts.push(`error ${t}: ${m}`), 0),
      warning: (t = "", m = "") => (w.toasts.push(`warning ${t}: ${m}`), 0),
    },
    async invoke<T>(name: string, args: Record<string, unknown>) {
      w.calls.push({ name, args });
      w.log.push(name);
      const h = handlers[name];
      if (!h) throw `${name} is not scripted`;
      return (await h(args)) as T;
    },
    async listen<P>(event: string, handler: (p: P) => void) {
      listeners.set(event, handler as (p: unknown) => void);
      return () => listeners.delete(event);
    },
    update: (fn) => (w.library = fn(w.library)),
    setFlag: (k, on) => w.log.push(`${on ? "+" : "-"}${k}`),
    setOperation: (type, fn) => {
      op = { ...op, [type]: fn ? fn(op[type] as never) : null };
      const seen = w.panels.get(type) ?? [];
      seen.push(op[type] && { ...op[type] });
      w.panels.set(type, seen);
    },
    setCard: (type, fn) => {
      op = { ...op, [`card:${type}`]: fn ? fn(op[`card:${type}`] as never) : null };
      const seen = w.panels.get(`card:${type}`) ?? [];
      seen.push(op[`card:${type}`] && { ...op[`card:${type}`] });
      w.panels.set(`card:${type}`, seen);
    },
    gathered: { current: undefined },
    wait: async () => undefined,
  };
  return { w, ctx };
}

// What the model API answers for a wrong key, as the back end passes it on.
const BAD_KEY = '{"error":{"message":"Incorrect API key provided: sk-wr***ng.","code":"invalid_api_key"}}';

const complete = (id: string, extra: Record<string, unknown> = {}) =>
  book(id, { title: `Title ${id}`, author: "Ann", subtitle: "Sub", series: "Saga", ...extra });
const titles = (lib: BookGroup[]) => lib.map((b) => (b.metadata as { title?: string }).title);

describe("consolidated runs", () => {
  it("sends only books that need work and sums up resolved and already ok", async () => {
    const lib = [complete("a"), complete("b", { subtitle: null }), complete("c"), complete("d", { subtitle: "" }), complete("e")];
    const { w, ctx } = world(lib, {
      resolve_metadata_batch: (args) => {
        w.emit("batch-progress", { call_type: "classify", current: 9, success: true, title: "other run" });
        w.emit("batch-progress", { call_type: "metadata", current: 1, success: true, title: "Title b" });
        const books = args.books as Array<{ id: string }>;
        return { results: books.map((b) => ({ id: b.id, changed: true, subtitle: `New ${b.id}` })), total_processed: 2, total_failed: 0 };
      },
    });
    await metadataResolution(ctx, lib);
    expect((w.calls[0].args.books as Array<{ id: string }>).map((b) => b.id)).toEqual(["b", "d"]);
    expect(w.toasts).toEqual(["ok Metadata Resolution Complete: 2 resolved, 3 already ok"]);
    expect(w.library.map((b) => (b.metadata as { subtitle?: string }).subtitle)).toEqual(["Sub", "New b", "Sub", "New d", "Sub"]);
    expect(w.panels.get("card:metadata")).toEqual([
      { current: 0, total: 2, success: 0, failed: 0, currentBook: "Resolving metadata via ABS + GPT..." },
      { current: 1, total: 2, success: 1, failed: 0, currentBook: "Title b" },
      { current: 2, total: 2, success: 2, failed: 0, currentBook: "Complete" },
      null,
    ]);
    expect(w.log).toEqual(["+metadata", "resolve_metadata_batch", "-metadata"]);
  });

  it("the card's count never goes back when books report out of order", async () => {
    const lib = ["a", "b", "c"].map((id) => complete(id, { subtitle: null }));
    const { w, ctx } = world(lib, {
      resolve_metadata_batch: () => {
        for (const current of [2, 1, 3]) w.emit("batch-progress", { call_type: "metadata", current, success: true, title: `n${current}` });
        return { results: [], total_processed: 3, total_failed: 0 };
      },
    });
    await metadataResolution(ctx, lib);
    const counts = (w.panels.get("card:metadata") ?? []).map((c) => (c as { current: number } | null)?.current);
    expect(counts).toEqual([0, 2, 2, 3, 3, undefined]);
  });

  it("skips the call when every book is done, unless forced", async () => {
    const { w, ctx } = world([complete("a")], {});
    await metadataResolution(ctx, w.library);
    expect(w.toasts).toEqual(["ok Metadata Resolution: All selected books already have complete metadata"]);
    expect(w.calls).toEqual([]);
  });

  it.each([
    ["a whole-command failure", () => { throw "OpenAI API key not configured. Go to Settings to add it."; },
      ["error Classification Failed: No OpenAI API key is set — add it in Settings."], ["Old", "Old"]],
    ["one book failing", () => ({
      results: [{ id: "a", genres: ["Horror"], tags: ["new"] }, { id: "b", error: "model failed", genres: ["Bad"] }],
      total_processed: 1, total_failed: 1,
    }), ["error Classification: most books failed: 1 classified, 1 failed. 1 of 2 books failed: model failed"],
    ["Horror", "Old"]],
    ["every book failing for the same reason", () => ({
      results: ["a", "b"].map((id) => ({ id, genres: [], error: `Classification GPT error: ${BAD_KEY}` })),
      total_processed: 0, total_failed: 2,
    }), ["error Classification Failed: All 2 books failed: OpenAI refused the API key — check the OpenAI key in Settings."], ["Old", "Old"]],
  ])("forced classification with %s keeps failed books as they were", async (_, answer, toasts, genres) => {
    const lib = [complete("a", { genres: ["Old"], tags: ["t"] }), complete("b", { genres: ["Old"], tags: ["t"] })];
    const { w, ctx } = world(lib, { classify_books_batch: answer }, true);
    await classification(ctx, lib);
    expect(w.calls[0].args).toMatchObject({ includeDescription: false, forceFresh: true });
    expect(w.toasts).toEqual(toasts);
    expect(w.library.map((b) => (b.metadata as { genres: string[] }).genres[0])).toEqual(genres);
  });

  it.each([
    [2, 3, 0, "resolved", "2 resolved, 3 already ok"],
    [0, 4, 0, "classified", "4 already ok"],
    [1, 0, 2, "processed", "1 processed, 2 failed"],
  ])("summary %i/%i/%i", (p, s, f, verb, text) => expect(summaryMessage(p, s, f, verb)).toBe(text));
});

describe("chunked operations", () => {
  it("Fix Titles: 26 books in chunks of 25 and 1, a rejected call counts as failed", async () => {
    const lib = Array.from({ length: 26 }, (_, i) => book(`b${i}`, { title: `T${i}` }));
    const { w, ctx } = world(lib, {
      resolve_title: (args) => {
        const t = (args.request as { current_title: string }).current_title;
        if (t === "T3") throw "model failed";
        return { success: true, result: { title: `${t}!`, confidence: 90 } };
      },
    });
    await fixTitles(ctx, lib);
    const seen = (w.panels.get("titles") ?? []) as Array<{ current: number; total: number; success?: number; failed?: number } | null>;
    expect(seen.map((p) => p && `${p.current}/${p.total} ${p.success}+${p.failed}`)).toEqual([
      "0/26 0+0", "0/26 0+0", "25/26 24+1", "25/26 24+1", "26/26 25+1", null,
    ]);
    expect(titles(w.library).slice(2, 5)).toEqual(["T2!", "T3", "T4!"]);
    expect(w.toasts).toEqual(["error Fix Titles: some books failed: 1 of 26 books failed: model failed"]);
  });

  it("Fix Titles: a model that refused the key says so once, though the folder names were used", async () => {
    const lib = [book("a", { title: "a_b" }), book("b", { title: "c_d" })];
    const { w, ctx } = world(lib, {
      resolve_title: () => ({ success: true, result: { title: "Folder", notes: `GPT error (GPT API error: ${BAD_KEY}), using folder_name` } }),
    });
    await fixTitles(ctx, lib);
    expect(w.toasts).toEqual(["error Fix Titles Failed: All 2 books failed: OpenAI refused the API key — check the OpenAI key in Settings."]);
  });

  it("Fix Subtitles: a rejected chunk counts its books as failed and the next chunk follows", async () => {
    const lib = Array.from({ length: 12 }, (_, i) => book(`b${i}`, { title: `T${i}` }));
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const { w, ctx } = world(lib, {
      fix_subtitles_batch: (args) => {
        const books = args.books as Array<{ id: string }>;
        if (books.length === 10) throw "HTTP 500";
        return { results: books.map((b) => ({ id: b.id, fixed: true, subtitle: "S" })), total_fixed: 2, total_skipped: 0, total_failed: 0 };
      },
    });
    await fixSubtitles(ctx, lib);
    expect(errors).toHaveBeenCalledWith("Batch 0-10 failed:", "HTTP 500");
    const last = (w.panels.get("subtitles") ?? []).at(-2);
    expect(last).toMatchObject({ current: 12, total: 12, fixed: 2, skipped: 0, failed: 10 });
    expect(w.calls.map((c) => c.args.force)).toEqual([false, false]);
    expect(w.library.filter((b) => (b.metadata as { subtitle?: string }).subtitle === "S").map((b) => b.id)).toEqual(["b10", "b11"]);
    expect(w.toasts).toEqual(["error Fix Subtitles: some books failed: 10 of 12 books failed: HTTP 500"]);
    errors.mockRestore();
  });

  it("AI Tags: tags replaced (dna: and own tags kept), then the age phase in chunks of 3", async () => {
    const lib = Array.from({ length: 4 }, (_, i) => book(`b${i}`, { title: `T${i}`, tags: ["dna:x", "old", "mine"] }));
    const { w, ctx } = world(lib, {
      assign_tags_with_gpt: (args) => ({
        // The back end sends back which of the sent tags the suggestion replaces.
        results: (args.books as Array<{ id: string; tags: string[] }>).map((b) =>
          ({ id: b.id, suggested_tags: ["cozy"], replaced_tags: b.tags.filter((t) => t === "old") })),
        total_success: 4, total_failed: 0,
      }),
      resolve_book_age_rating: () => ({ success: true, age_category: "Adult", content_rating: "R", age_tags: ["age-adult"] }),
    });
    await aiTags(ctx, lib);
    expect(w.library.map((b) => (b.metadata as { tags: string[] }).tags)).toEqual(Array(4).fill(["cozy", "dna:x", "mine", "age-adult"]));
    const lines = (w.panels.get("tags") ?? []).map((p) => (p as { currentBook?: string } | null)?.currentBook);
    expect(lines).toContain("Looking up age ratings...");
    expect(lines).toContain("Age: T0, T1, T2");
    expect(lines).toContain("Age: T3");
  });

  it("AI Tags: an age step that fails for every book counts and words that on the card and in the toast", async () => {
    const lib = Array.from({ length: 4 }, (_, i) => book(`b${i}`, { title: `T${i}` }));
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const { w, ctx } = world(lib, {
      assign_tags_with_gpt: (args) => ({
        results: (args.books as Array<{ id: string }>).map((b) => ({ id: b.id, suggested_tags: ["cozy"] })), total_success: 4, total_failed: 0,
      }),
      resolve_book_age_rating: () => { throw "missing field `age_category` at line 1 column 2. Raw: {}"; },
    });
    await aiTags(ctx, lib);
    const lines = (w.panels.get("tags") ?? []).map((p) => (p as { currentBook?: string } | null)?.currentBook);
    const why = "All 4 books failed: The model's answer could not be read (it gave no age category) — try again.";
    expect(lines).toContain(`Age ratings: ${why}`);
    expect(w.toasts).toEqual([`error AI Tags Failed: Age ratings: ${why}`]);
    errors.mockRestore();
  });

  it.each([
    ["two successes", () => [{ id: "a", success: true, dna_tags: ["dna:1"] }, { id: "b", success: true, dna_tags: ["dna:2"] }],
      ["ok BookDNA Generated: Generated DNA fingerprints for 2 books"]],
    ["one success", () => [{ id: "a", success: true, dna_tags: ["dna:1"] }, { id: "b", success: false }],
      ["ok BookDNA Generated: Generated DNA fingerprints for 1 book", "error DNA Generation: some books failed: 1 of 2 books failed."]],
    ["every book refused", () => [{ id: "a", success: false, error: `GPT returned status 401 Unauthorized: ${BAD_KEY}` },
      { id: "b", success: false, error: `GPT returned status 401 Unauthorized: ${BAD_KEY}` }],
      ["error DNA Generation Failed: All 2 books failed: OpenAI refused the API key — check the OpenAI key in Settings."]],
    ["a failure", () => { throw "boom"; }, ["error DNA Generation Failed: boom"]],
  ])("Generate DNA with %s", async (_, answer, toasts) => {
    const { w, ctx } = world([book("a"), book("b")], { generate_book_dna_batch: answer });
    await generateDna(ctx, w.library);
    expect((w.calls[0].args.request as { items: unknown[] }).items).toHaveLength(2);
    expect(w.toasts).toEqual(toasts);
  });
});

describe("the force toggle", () => {
  // Every command answers with nothing to merge; what matters is what the flow asked.
  const anything = new Proxy({}, { get: () => () => ({ results: [] }) }) as Record<string, Handler>;

  it.each(Object.entries(FLOWS))("%s passes it to every command it calls", async (_, flow) => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    for (const force of [true, false]) {
      const { w, ctx } = world([book("a", { title: "T" })], anything, force);
      await flow(ctx, w.library);
      const asked = w.calls.filter((c) => c.name !== "gather_external_data");
      expect(asked.length).toBeGreaterThan(0);
      for (const c of asked) expect({ name: c.name, force: c.args.force ?? c.args.forceFresh ?? (c.args.request as { force?: boolean }).force })
        .toEqual({ name: c.name, force });
    }
    errors.mockRestore();
  });
});

describe("Run All", () => {
  it("gathers once, then runs its four steps in order with the gathered records", async () => {
    const lib = [book("a", { title: "" }), book("b", { title: "" })];
    const { w, ctx } = world(lib, {
      gather_external_data: () => ({ results: [{ id: "a", abs_title: "Gathered A", ol_year: "1990" }] }),
      resolve_metadata_batch: () => ({ results: [], total_processed: 0 }),
      fix_years_batch: () => ({ results: [], total_fixed: 0 }),
      classify_books_batch: () => ({ results: [], total_processed: 0 }),
      process_descriptions_batch: () => { throw "down"; },
    });
    await runAll(ctx, lib);
    expect(w.log.filter((l) => !l.startsWith("+") && !l.startsWith("-"))).toEqual([
      "gather_external_data", "resolve_metadata_batch", "fix_years_batch", "classify_books_batch", "process_descriptions_batch",
    ]);
    const call = (n: string) => w.calls.find((c) => c.name === n)!.args.books as Array<Record<string, unknown>>;
    expect(call("resolve_metadata_batch")[0]).toMatchObject({ audible_title: "Gathered A" });
    expect(call("fix_years_batch")[0]).toMatchObject({ ol_year: "1990" });
    const statuses = (w.panels.get("enrichment") ?? []).map((p) => (p as { currentBook?: string } | null)?.currentBook ?? null);
    expect([...new Set(statuses)]).toEqual([
      "Step 1/5: Gathering external data (ABS, Goodreads, Open Library, Google Books)...", "Finished gathering external data",
      "Step 2/5: Metadata Resolution (title, subtitle, author, series)", "Finished Metadata Resolution (title, subtitle, author, series)",
      "Step 3/5: Publication Year", "Finished Publication Year",
      "Step 4/5: Classification & Tagging (genres, tags, age, DNA)", "Finished Classification & Tagging (genres, tags, age, DNA)",
      "Step 5/5: Description Processing (validate, clean, generate)", "Complete!", null,
    ]);
    expect((w.panels.get("enrichment") ?? []).at(-2)).toMatchObject({ current: 5, total: 5, success: 5, failed: 0 });
    expect(ctx.gathered.current).toBeUndefined();
    expect(w.toasts).toContain("error Description Processing Failed: down");
  });

  it("goes on when the gathering fails", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const { w, ctx } = world([book("a", { title: "" })], {
      gather_external_data: () => { throw "offline"; },
      resolve_metadata_batch: () => ({ results: [], total_processed: 0 }),
      fix_years_batch: () => ({ results: [] }),
      classify_books_batch: () => ({ results: [] }),
      process_descriptions_batch: () => ({ results: [] }),
    });
    await runAll(ctx, w.library);
    expect(errors).toHaveBeenCalledWith("❌ Phase 1 (gather) failed:", "offline");
    expect(w.calls.map((c) => c.name)).toHaveLength(5);
    expect((w.calls[1].args.books as Array<Record<string, unknown>>)[0].audible_title).toBeNull();
    errors.mockRestore();
  });
});
