// Records the page exchanges with the back end, in their JSON form (snake_case keys as the
// back end writes them), and the page-only records of the application frame.

/** One metadata provider entry of the settings. */
export interface CustomProvider {
  name: string;
  provider_id: string;
  base_url: string;
  auth_token?: string | null;
  enabled: boolean;
  priority?: number;
}

/** An aggregator provider that can be added to the settings. */
export interface AvailableProvider {
  id: string;
  name: string;
  description?: string;
}

/** The settings record exactly as `get_config` answers it; absent optional values are null. */
export interface Config {
  abs_base_url: string;
  abs_api_token: string;
  abs_library_id: string;
  openai_api_key?: string | null;
  librarything_dev_key?: string | null;
  backup_tags: boolean;
  genre_enforcement: boolean;
  performance_preset?: string | null;
  concurrency_metadata?: number | null;
  concurrency_super_scanner?: number | null;
  concurrency_json_writes?: number | null;
  concurrency_abs_push?: number | null;
  concurrency_file_scan?: number | null;
  enable_age_rating_lookup?: boolean | null;
  custom_providers: CustomProvider[];
  /** Secrets that could not be read; a save keeps their stored values until the field is edited. */
  unread_secrets?: string[];
  /** Why the credential store could not be read. */
  credential_store_error?: string;
  /** The private file that holds the secrets where no credential store is available. */
  secrets_file?: string;
  /** The settings file that could not be read (the defaults are shown), and why. */
  settings_file?: string;
  settings_file_error?: string;
}

/** The answer of `save_config`: null, or what the user should know about the save. */
export interface SaveNotes {
  secrets_file?: string;
  damaged_file?: string;
}

/** The answer of `test_abs_connection`. */
export interface ConnectionTest {
  success: boolean;
  message: string;
}

export interface MetadataChange {
  old: string;
  new: string;
}

export interface AudioFile {
  id: string;
  path: string;
  filename: string;
  status?: string;
  changes?: Record<string, MetadataChange>;
  [key: string]: unknown;
}

/** The book's metadata record; the page reads the fields the flows name and keeps the rest. */
export interface BookMetadata {
  title?: string | null;
  author?: string | null;
  [key: string]: unknown;
}

/** Keys of values that enrichment replaced, as the list row and the detail panel show them. */
export type ChangeKey =
  | "title" | "author" | "subtitle" | "series" | "sequence" | "narrator" | "genres" | "tags"
  | "description" | "themes" | "tropes" | "age" | "dna" | "year" | "isbn" | "asin";

/** One book of the in-memory library. */
export interface BookGroup {
  id: string;
  group_name: string;
  group_type: string;
  metadata: BookMetadata;
  files: AudioFile[];
  total_changes: number;
  scan_status: string;
  changedFields?: ChangeKey[];
  /** Page-only: the metadata as the server gave it at load time (absent for scanned books). */
  loaded?: BookMetadata;
  /** Page-only: the user picked a cover for this book; the push uploads it. */
  coverSet?: boolean;
  /** Page-only: counts the covers the user set, so that pictures shown of the book are asked for again. */
  coverRound?: number;
}

export type ToastType = "success" | "error" | "warning" | "info";
