// The Audiobookshelf server's wire records, the conversion of one server item into a book group,
// and the commands that load the server library (import_from_abs) and re-clean imported books
// (rescan_abs_imports). The records are plain values; every function may be called from any
// thread. The commands block their caller (a command task) until they are done.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "custom_providers/search.h"
#include "main/events.h"
#include "platform/json_record.h"
#include "platform/record.h"
#include "platform/result.h"
#include "scanner/processor/abs_import.h"
#include "scanner/types.h"

namespace commands::abs {

using scanner::types::BookGroup;
using scanner::types::BookMetadata;
using scanner::types::MetadataConfidence;
using scanner::types::SeriesInfo;

// ---- server records (read strictly: exact keys, a key given twice fails, unknown keys skipped) ----

// An entry of `authors`: a plain string (the name) or an object {id, name}; a key given twice in
// the object keeps its later value. Anything else fails the whole answer.
struct AbsAuthor {
  std::optional<std::string> id;
  std::string name;
};

// An entry of `series`, from an object only; `sequence` is a string (empty gives none) or a
// number written as decimal text; other JSON kinds give none.
struct AbsSeries {
  std::optional<std::string> id;
  std::string name;
  std::optional<std::string> sequence;
};

struct AbsAudioFileMetadata {
  std::optional<std::string> filename;
  std::optional<std::string> path;
};

struct AbsAudioFile {
  std::optional<std::string> ino;
  std::optional<std::int32_t> index;
  std::optional<double> duration;
  std::optional<AbsAudioFileMetadata> metadata;
};

struct AbsChapter {
  std::int32_t id = 0;
  double start = 0;
  double end = 0;
  std::string title;
};

// A book's metadata; the single-text forms (authorName, narratorName, seriesName) are what the
// real server's listing sends, the lists are what an item read sends.
struct AbsMediaMetadata {
  std::optional<std::string> title;
  std::optional<std::string> subtitle;
  std::optional<std::string> author_name;
  std::vector<AbsAuthor> authors;
  std::optional<std::string> narrator_name;
  std::vector<std::string> narrators;
  std::optional<std::string> series_name;
  std::vector<AbsSeries> series;
  std::vector<std::string> genres;
  std::optional<std::string> published_year;
  std::optional<std::string> publisher;
  std::optional<std::string> description;
  std::optional<std::string> isbn;
  std::optional<std::string> asin;
  std::optional<std::string> language;
  std::optional<bool> explicit_;
  std::optional<bool> abridged;
};

struct AbsMedia {
  std::optional<AbsMediaMetadata> metadata;
  std::optional<std::string> cover_path;
  std::optional<double> duration;
  std::vector<AbsAudioFile> audio_files;
  std::vector<std::string> tags;
  std::vector<AbsChapter> chapters;
};

struct AbsFullItem {
  std::string id;
  std::string path;
  std::optional<AbsMedia> media;
  std::optional<std::int64_t> added_at;
  std::optional<std::int64_t> updated_at;
  std::vector<std::string> tags;
};

// One page of the library listing read by the import.
struct AbsFullItemsResponse {
  std::vector<AbsFullItem> results;
  std::optional<std::uint64_t> total;
};

// One page of the plain library listing.
struct AbsLibraryItem {
  std::string id;
  std::optional<std::string> path;  // none when listed without one, or with null
  bool is_file = false;
};
struct AbsItemsResponse {
  std::vector<AbsLibraryItem> results;
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> limit;
};

// The answer to a media update.
struct UpdateMediaResponse {
  bool updated = false;
};

// Results written to the page.
struct AbsChaptersResponse {
  std::vector<AbsChapter> chapters;
  std::optional<double> duration;
  std::string title;
};
struct ConnectionTest {
  bool success = false;
  std::string message;
};

// ---- import and rescan arguments and results ----

struct AbsImportRequest {
  bool enrich_with_custom_providers = false;
};

struct AbsImportResult {
  // The books, kept as their JSON text: a library of many thousand books is far smaller so.
  platform::json::WrittenList groups;
  std::uint64_t total_imported = 0;
  std::vector<std::string> ids;  // the books' ids, in the same order (not part of the JSON form)
};

// One imported book as the page holds it.
struct AbsRescanGroup {
  std::string id;
  std::string title;
  std::string author;
  std::optional<std::string> series;
  std::optional<std::string> sequence;
  std::vector<std::string> genres;
  std::optional<std::string> subtitle;
  std::optional<std::string> narrator;
  std::optional<std::string> description;
  std::optional<std::string> year;
  std::optional<std::string> publisher;
};

struct AbsRescanRequest {
  std::vector<AbsRescanGroup> groups;
  std::string mode;
  std::optional<std::vector<std::string>> fields;
  bool enrich_with_custom_providers = false;
};

struct AbsRescanResult {
  std::vector<BookGroup> groups;
  std::uint64_t total_rescanned = 0;
  std::uint64_t total_failed = 0;
};

// ---- conversion ----

// The book group of one server item; absent when the item has no media or no media metadata.
std::optional<BookGroup> abs_item_to_book_group(const AbsFullItem& item, const config::Config& settings);

// Confidence of metadata taken from the server (title, author, narrator, series, genres).
MetadataConfidence calculate_abs_confidence(const BookMetadata& metadata);

// Fills missing series, sequence, description, genres and narrator of `metadata` from provider
// answers (highest priority first). With `add_author`, an empty or "unknown" author is taken
// from the first answer that has one, and each step is logged with the provider's name.
void merge_provider_results(BookMetadata& metadata,
                            const std::vector<custom_providers::CustomProviderResult>& answers,
                            bool add_author = false);

// The final series list of a book: the series processor's rule pass over `series`, cleaned by
// the language model when it is still ambiguous and the settings hold an OpenAI key; any failure
// of the model step gives the rule pass's list. Never fails.
std::vector<SeriesInfo> finalize_series_async(std::vector<SeriesInfo> series, const std::string& title,
                                              const std::string& author, const config::Config& settings,
                                              const std::optional<std::string>& language);

// ---- commands ----

// Pages of the library listing asked for; a full page (this many items or more) asks for the next.
inline constexpr std::uint64_t kPageSize = 100;
// Books enriched or rescanned at once.
inline constexpr std::size_t kBooksInFlight = 10;

// Loads every item of the configured library as book groups, sending "import_progress": the
// first listing page gives the total, the others are then asked for a few at once, each read in
// bulk for its name lists as it arrives (an item the bulk read leaves out is read on its own),
// and the books keep the listing's order. A book the server no longer gives is left out and
// named in the "complete" message. Fails with the settings error, "Failed to fetch from ABS:
// ...", "ABS returned error: <status>" or "Failed to parse ABS response: ..." of the earliest
// page that failed. A server that answers a full page holding no item not seen before ends the
// download with a "Failed to fetch from ABS: " error.
platform::Result<AbsImportResult> import_from_abs(const std::optional<AbsImportRequest>& request,
                                                  const events::Window& window);

// Time limits of a rescan; tests shorten them.
struct RescanLimits {
  std::chrono::milliseconds per_book{30000};
  scanner::processor::AbsCleaningLimits cleaning{};
};

// Re-cleans imported books ("genres_only": the genre policy alone, no network), sending
// "rescan_progress". Without limits, those of set_rescan_limits. Fails only when the settings
// cannot be loaded.
platform::Result<AbsRescanResult> rescan_abs_imports(const AbsRescanRequest& request,
                                                     const events::Window& window,
                                                     const std::optional<RescanLimits>& limits = std::nullopt);

// For tests: the limits of a rescan called without its own; absent restores the defaults.
void set_rescan_limits(std::optional<RescanLimits> limits);

// ---- declarations ----

bool json_read(platform::record::Tag<AbsAuthor>, nlohmann::json value, AbsAuthor& out, std::string& error);
bool json_read(platform::record::Tag<AbsSeries>, nlohmann::json value, AbsSeries& out, std::string& error);

constexpr auto describe(platform::record::Tag<AbsAuthor>) {
  using namespace platform::record;
  using T = AbsAuthor;
  return fields<T>("AbsAuthor", field("id", &T::id), field("name", &T::name));
}

constexpr auto describe(platform::record::Tag<AbsSeries>) {
  using namespace platform::record;
  using T = AbsSeries;
  return fields<T>("AbsSeries", field("id", &T::id), field("name", &T::name), field("sequence", &T::sequence));
}

constexpr auto describe(platform::record::Tag<AbsAudioFileMetadata>) {
  using namespace platform::record;
  using T = AbsAudioFileMetadata;
  return fields<T>("AbsAudioFileMetadata", field("filename", &T::filename), field("path", &T::path));
}

constexpr auto describe(platform::record::Tag<AbsAudioFile>) {
  using namespace platform::record;
  using T = AbsAudioFile;
  return fields<T>("AbsAudioFile", field("ino", &T::ino), field("index", &T::index),
                   field("duration", &T::duration), field("metadata", &T::metadata));
}

constexpr auto describe(platform::record::Tag<AbsChapter>) {
  using namespace platform::record;
  using T = AbsChapter;
  return fields<T>("AbsChapter", field("id", &T::id, required), field("start", &T::start, required),
                   field("end", &T::end, required), field("title", &T::title, required));
}

constexpr auto describe(platform::record::Tag<AbsMediaMetadata>) {
  using namespace platform::record;
  using T = AbsMediaMetadata;
  return fields<T>("AbsMediaMetadata", field("title", &T::title), field("subtitle", &T::subtitle),
                   field("authorName", &T::author_name), field("authors", &T::authors),
                   field("narratorName", &T::narrator_name), field("narrators", &T::narrators),
                   field("seriesName", &T::series_name), field("series", &T::series),
                   field("genres", &T::genres), field("publishedYear", &T::published_year),
                   field("publisher", &T::publisher), field("description", &T::description),
                   field("isbn", &T::isbn), field("asin", &T::asin), field("language", &T::language),
                   field("explicit", &T::explicit_), field("abridged", &T::abridged));
}

constexpr auto describe(platform::record::Tag<AbsMedia>) {
  using namespace platform::record;
  using T = AbsMedia;
  return fields<T>("AbsMedia", field("metadata", &T::metadata), field("coverPath", &T::cover_path),
                   field("duration", &T::duration), field("audioFiles", &T::audio_files),
                   field("tags", &T::tags), field("chapters", &T::chapters));
}

constexpr auto describe(platform::record::Tag<AbsFullItem>) {
  using namespace platform::record;
  using T = AbsFullItem;
  return fields<T>("AbsFullItem", field("id", &T::id, required), field("path", &T::path, required),
                   field("media", &T::media), field("addedAt", &T::added_at),
                   field("updatedAt", &T::updated_at), field("tags", &T::tags));
}

constexpr auto describe(platform::record::Tag<AbsFullItemsResponse>) {
  using namespace platform::record;
  using T = AbsFullItemsResponse;
  return fields<T>("AbsFullItemsResponse", field("results", &T::results, required), field("total", &T::total));
}

constexpr auto describe(platform::record::Tag<AbsLibraryItem>) {
  using namespace platform::record;
  using T = AbsLibraryItem;
  // An item listed without a path, or with a null one, is left out of the listing map.
  return fields<T>("AbsLibraryItem", field("id", &T::id, required), field("path", &T::path),
                   field("isFile", &T::is_file));
}

constexpr auto describe(platform::record::Tag<AbsItemsResponse>) {
  using namespace platform::record;
  using T = AbsItemsResponse;
  return fields<T>("AbsItemsResponse", field("results", &T::results, required), field("total", &T::total),
                   field("limit", &T::limit));
}

constexpr auto describe(platform::record::Tag<UpdateMediaResponse>) {
  using namespace platform::record;
  using T = UpdateMediaResponse;
  return fields<T>("UpdateMediaResponse", field("updated", &T::updated, required));
}

constexpr auto describe(platform::record::Tag<AbsChaptersResponse>) {
  using namespace platform::record;
  using T = AbsChaptersResponse;
  return fields<T>("AbsChaptersResponse", field("chapters", &T::chapters), field("duration", &T::duration),
                   field("title", &T::title));
}

constexpr auto describe(platform::record::Tag<ConnectionTest>) {
  using namespace platform::record;
  using T = ConnectionTest;
  return fields<T>("ConnectionTest", field("success", &T::success), field("message", &T::message));
}

constexpr auto describe(platform::record::Tag<AbsImportRequest>) {
  using namespace platform::record;
  using T = AbsImportRequest;
  return fields<T>("AbsImportRequest", field("enrich_with_custom_providers", &T::enrich_with_custom_providers));
}

constexpr auto describe(platform::record::Tag<AbsImportResult>) {
  using namespace platform::record;
  using T = AbsImportResult;
  return fields<T>("AbsImportResult", field("groups", &T::groups), field("total_imported", &T::total_imported));
}

constexpr auto describe(platform::record::Tag<AbsRescanGroup>) {
  using namespace platform::record;
  using T = AbsRescanGroup;
  return fields<T>("AbsRescanGroup", field("id", &T::id, required), field("title", &T::title, required),
                   field("author", &T::author, required), field("series", &T::series),
                   field("sequence", &T::sequence), field("genres", &T::genres, required),
                   field("subtitle", &T::subtitle), field("narrator", &T::narrator),
                   field("description", &T::description), field("year", &T::year),
                   field("publisher", &T::publisher)).whole_array();
}

constexpr auto describe(platform::record::Tag<AbsRescanRequest>) {
  using namespace platform::record;
  using T = AbsRescanRequest;
  return fields<T>("AbsRescanRequest", field("groups", &T::groups, required), field("mode", &T::mode, required),
                   field("fields", &T::fields),
                   field("enrich_with_custom_providers", &T::enrich_with_custom_providers));
}

constexpr auto describe(platform::record::Tag<AbsRescanResult>) {
  using namespace platform::record;
  using T = AbsRescanResult;
  return fields<T>("AbsRescanResult", field("groups", &T::groups), field("total_rescanned", &T::total_rescanned),
                   field("total_failed", &T::total_failed));
}

}  // namespace commands::abs
