// An in-memory stand-in for the back end, installed as the page's bridge (window.quillane) in
// component tests. It answers the settings and provider commands the way the back end does,
// records every call, and can fail a command or hold it open until a test releases it.
import type { AvailableProvider, BookGroup, Config, CustomProvider } from "../types";

export const AGGREGATOR = "https://aggregator.test";

export function defaultProviders(): CustomProvider[] {
  const entry = (name: string, provider_id: string, priority: number, enabled = true): CustomProvider => ({
    name, provider_id, base_url: AGGREGATOR, auth_token: "abc", enabled, priority,
  });
  return [
    entry("Goodreads", "goodreads", 100),
    entry("Hardcover", "hardcover", 90),
    entry("Storytel", "storytel/language:en", 80),
    entry("Graphic Audio", "graphicaudio", 70),
    entry("Big Finish", "bigfinish", 60),
    entry("LibriVox", "librivox", 50, false),
  ];
}

export function defaultConfig(): Config {
  return {
    abs_base_url: "http://localhost:13378", abs_api_token: "", abs_library_id: "", openai_api_key: null,
    librarything_dev_key: null, backup_tags: true, genre_enforcement: true, performance_preset: "balanced",
    concurrency_metadata: null, concurrency_super_scanner: null, concurrency_json_writes: null,
    concurrency_abs_push: null, concurrency_file_scan: null, enable_age_rating_lookup: false,
    custom_providers: defaultProviders(),
  };
}

export const AVAILABLE: AvailableProvider[] = [
  { id: "goodreads", name: "Goodreads", description: "" },
  { id: "hardcover", name: "Hardcover", description: "" },
  { id: "audible", name: "Audible", description: "" },
  { id: "bigfinish", name: "Big Finish", description: "" },
  { id: "kobo", name: "Kobo", description: "" },
];

type Handler = (args: Record<string, unknown>) => unknown;

export interface FakeBackend {
  /** The settings file; null while none was saved. */
  stored: Config | null;
  calls: Array<{ name: string; args: Record<string, unknown> }>;
  /** Commands that reject with the given text. */
  failures: Map<string, string>;
  /** Answers of test_provider per provider id (absent: null). */
  providerAnswers: Map<string, unknown>;
  /** What save_config answers (the back end's notes about the save, or null). */
  saveAnswer: unknown;
  /** The server library that import_from_abs answers. */
  library: BookGroup[];
  /** Chapters get_abs_chapters answers per book id (absent: none). */
  chapters: Map<string, unknown[]>;
  /** Answers of commands the fake does not otherwise hold (absent: "Command … not found"). */
  answers: Map<string, unknown>;
  /** Cover answers of get_cover_for_group per book id (absent: null, no cover). */
  covers: Map<string, unknown>;
  /** Pictures download_cover_from_url finds per address (absent: the back end's 404 error). */
  downloads: Map<string, unknown>;
  /** Holds the next call of `name` open; resolves the returned function to let it go on. */
  hold(name: string): () => void;
  callsOf(name: string): Array<Record<string, unknown>>;
  emit(event: string, payload: unknown): void;
}

const clone = <T>(v: T): T => JSON.parse(JSON.stringify(v)) as T;

export function installFakeBackend(initial: Config | null = null): FakeBackend {
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  const holds = new Map<string, Promise<void>>();
  const fake: FakeBackend = {
    stored: initial ? clone(initial) : null,
    calls: [],
    failures: new Map(),
    providerAnswers: new Map(),
    saveAnswer: null,
    library: [],
    chapters: new Map(),
    answers: new Map(),
    covers: new Map(),
    downloads: new Map(),
    hold(name) {
      let release!: () => void;
      holds.set(name, new Promise<void>((r) => (release = r)));
      return () => release();
    },
    callsOf: (name) => fake.calls.filter((c) => c.name === name).map((c) => c.args),
    emit(event, payload) {
      listeners.get(event)?.forEach((h) => h(payload));
    },
  };

  const load = (): Config => clone(fake.stored ?? defaultConfig());
  const save = (c: Config) => {
    fake.stored = clone(c);
  };
  const providerId = (args: Record<string, unknown>) => {
    if (typeof args.providerId !== "string") throw "invalid args `providerId`";
    return args.providerId;
  };

  const commands: Record<string, Handler> = {
    import_from_abs: () => ({ groups: fake.library, total_imported: fake.library.length }),
    cancel_scan: () => null,
    get_abs_chapters: (args) => ({ chapters: fake.chapters.get(args.absId as string) ?? [], duration: 0, title: "" }),
    get_cover_for_group: (args) => fake.covers.get(args.groupId as string) ?? null,
    search_cover_options: () => fake.answers.get("search_cover_options") ?? [],
    download_cover_from_url: (args) => {
      const picture = fake.downloads.get(args.url as string);
      if (!picture) throw "HTTP 404 Not Found fetching cover";
      fake.covers.set(args.groupId as string, picture);
      return null;
    },
    get_config: () => load(),
    save_config: (args) => {
      save(args.config as Config);
      return fake.saveAnswer;
    },
    get_custom_providers: () => load().custom_providers,
    get_available_providers: () => clone(AVAILABLE),
    toggle_provider: (args) => {
      const id = providerId(args);
      const c = load();
      const p = c.custom_providers.find((x) => x.provider_id === id);
      if (!p) throw `Provider '${id}' not found`;
      p.enabled = args.enabled as boolean;
      save(c);
      return null;
    },
    remove_custom_provider: (args) => {
      const id = providerId(args);
      const c = load();
      c.custom_providers = c.custom_providers.filter((x) => x.provider_id !== id);
      save(c);
      return null;
    },
    add_abs_agg_provider: (args) => {
      const id = providerId(args);
      const entry = AVAILABLE.find((a) => a.id === id);
      if (!entry) throw `Unknown abs-agg provider: ${id}`;
      const c = load();
      if (c.custom_providers.some((x) => x.provider_id === id)) throw `Provider '${id}' already exists`;
      c.custom_providers.push({ name: entry.name, provider_id: id, base_url: AGGREGATOR, auth_token: "abc", enabled: true, priority: 0 });
      save(c);
      return null;
    },
    test_provider: (args) => fake.providerAnswers.get(providerId(args)) ?? null,
    test_abs_connection: (args) => {
      const c = args.config as Config;
      return c.abs_base_url === ""
        ? { success: false, message: "No URL configured" }
        : { success: true, message: `Connected to ${c.abs_base_url}` };
    },
  };

  window.quillane = {
    async invoke(name, args) {
      fake.calls.push({ name, args: clone(args) });
      const held = holds.get(name);
      if (held) {
        holds.delete(name);
        await held;
      }
      await Promise.resolve();
      const failure = fake.failures.get(name);
      if (failure !== undefined) throw failure;
      const handler = commands[name] ?? (fake.answers.has(name) ? () => fake.answers.get(name) : undefined);
      if (!handler) throw `Command ${name} not found`;
      return clone(handler(args));
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(handler);
      return () => listeners.get(event)?.delete(handler);
    },
  };
  return fake;
}

export function removeFakeBackend(): void {
  delete window.quillane;
}
