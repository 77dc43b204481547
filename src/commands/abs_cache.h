// The item cache commands: one refresh from the server and read-only views of what the cache
// holds (status, list, search, one item with its files or chapters, items still lacking
// metadata), plus invalidate and clear. Views work on shared immutable items outside the
// cache's lock. Any thread may call any function.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "abs_cache/cache.h"
#include "main/events.h"
#include "platform/record.h"
#include "platform/result.h"

namespace commands::abs_cache {

using ::abs_cache::CachedAbsItem;
using ::abs_cache::CachedAudioFile;
using ::abs_cache::CachedChapter;
using ::abs_cache::CachedItemSummary;
using ::abs_cache::CacheStats;
using ::abs_cache::summary_of;

struct UnprocessedItem {
  std::string id, path, title, author;
  std::vector<std::string> reasons;
  bool has_dna = false, has_genres = false, has_description = false, has_narrator = false, has_series = false,
       has_cover = false;
  std::uint64_t tag_count = 0;
};

struct CachedItemDetail {
  CachedAbsItem item;
  std::string formatted_duration, formatted_size;
};

struct AbsCacheStatus {
  bool is_loaded = false, is_stale = false;
  CacheStats stats;
};

struct CacheRefreshResult {
  bool success = false;
  std::uint64_t total_items = 0, items_with_files = 0, items_with_chapters = 0;
  std::string message;
};

// "1023 B", "2 KB", "1.5 MB", "5.00 GB" (binary units, ties to even).
std::string format_bytes(std::uint64_t bytes);
// "2h 2m" from 3600 s on, else "59m"; absent, negative or NaN reads "0m".
std::string format_duration(std::optional<double> seconds);
// Whether the entry's title, an author name or a series name contains the lower-cased query.
bool matches(const ::abs_cache::Entry& entry, std::string_view query_lower);

// Loads the settings and refreshes the cache, sending "abs_cache_progress" through window.
platform::Result<CacheRefreshResult> refresh_abs_cache(const events::Window& window);
AbsCacheStatus get_abs_cache_status();
std::vector<CachedItemSummary> get_cached_items();
// The JSON text of the list of the summaries (summary_of) of the items that match the query
// (see matches; the empty query matches every item with a title, an author or a series), in map
// order: the command's answer, copied from the texts the cache wrote when it stored the items.
std::string search_cached_items(const std::string& query);
// Fail with "Item '{id}' not found in cache".
platform::Result<CachedItemDetail> get_cached_item(const std::string& id);
platform::Result<std::vector<CachedAudioFile>> get_cached_item_files(const std::string& id);
platform::Result<std::vector<CachedChapter>> get_cached_item_chapters(const std::string& id);
// Sorted by title, byte-wise, stable.
std::vector<UnprocessedItem> get_unprocessed_abs_items();
std::string invalidate_abs_cache();
std::string clear_abs_full_cache();

constexpr auto describe(platform::record::Tag<UnprocessedItem>) {
  using namespace platform::record;
  using T = UnprocessedItem;
  return fields<T>("UnprocessedItem", field("id", &T::id), field("path", &T::path), field("title", &T::title),
                   field("author", &T::author), field("reasons", &T::reasons), field("has_dna", &T::has_dna),
                   field("has_genres", &T::has_genres), field("has_description", &T::has_description),
                   field("has_narrator", &T::has_narrator), field("has_series", &T::has_series),
                   field("has_cover", &T::has_cover), field("tag_count", &T::tag_count));
}

constexpr auto describe(platform::record::Tag<CachedItemDetail>) {
  using namespace platform::record;
  using T = CachedItemDetail;
  return fields<T>("CachedItemDetail", field("item", &T::item), field("formatted_duration", &T::formatted_duration),
                   field("formatted_size", &T::formatted_size));
}

constexpr auto describe(platform::record::Tag<AbsCacheStatus>) {
  using namespace platform::record;
  using T = AbsCacheStatus;
  return fields<T>("AbsCacheStatus", field("is_loaded", &T::is_loaded), field("is_stale", &T::is_stale),
                   field("stats", &T::stats));
}

constexpr auto describe(platform::record::Tag<CacheRefreshResult>) {
  using namespace platform::record;
  using T = CacheRefreshResult;
  return fields<T>("CacheRefreshResult", field("success", &T::success), field("total_items", &T::total_items),
                   field("items_with_files", &T::items_with_files),
                   field("items_with_chapters", &T::items_with_chapters), field("message", &T::message));
}

}  // namespace commands::abs_cache
