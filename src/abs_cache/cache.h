// The process-wide, memory-only copy of every item of the server library, and its refresh.
// Items are shared immutable values: readers get pointers to items that never change, and a
// refresh builds a complete new map off the lock and swaps it in, so readers see the old or
// the new contents whole. Any thread may call any function; the state is created on first use
// and guarded by one lock that is held only for in-memory work, never during network waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "abs_cache/item.h"
#include "config/config.h"
#include "platform/http.h"
#include "platform/record.h"
#include "platform/result.h"

namespace abs_cache {

// A cached item with its search texts, lower-cased once when the entry is made.
struct Entry {
  CachedAbsItem item;
  std::optional<std::string> title_lower;
  std::vector<std::string> author_names_lower;
  std::vector<std::string> series_names_lower;
};

using ItemPtr = std::shared_ptr<const CachedAbsItem>;
using EntryPtr = std::shared_ptr<const Entry>;
// Item id -> entry; iteration order is unspecified.
using ItemMap = std::unordered_map<std::string, EntryPtr>;

// The stored contents, immutable once made: the entries by id and in map order, and their
// search texts laid out one after another (entry i owns search_text[ends[i-1], ends[i]): the
// lower-cased title when present and each author and series name, each text followed by a 0
// byte), so that a search reads one block of memory. The JSON text of each entry's list entry
// (summary_of) is written once here too, one after another without separators (entry i owns
// summary_text[summary_ends[i-1], summary_ends[i])), so that an answer listing many items
// copies text instead of rebuilding and writing each one.
struct Snapshot {
  ItemMap by_id;
  std::vector<EntryPtr> entries;
  std::string search_text;
  std::vector<std::size_t> ends;
  std::string summary_text;
  std::vector<std::size_t> summary_ends;
};
using SnapshotPtr = std::shared_ptr<const Snapshot>;

// The current contents (never null); empty when the state is damaged.
SnapshotPtr get_snapshot();

struct CacheStats {
  std::uint64_t total_items = 0;
  std::uint64_t items_with_chapters = 0;
  std::uint64_t items_with_files = 0;
  std::uint64_t total_files = 0;
  std::uint64_t total_size_bytes = 0;
  std::uint64_t age_seconds = 0;
  std::optional<std::string> library_id;
};

// An entry for the item, with its lower-cased search texts.
EntryPtr make_entry(CachedAbsItem item);
// The item of an entry, sharing the entry's ownership.
ItemPtr item_of(const EntryPtr& entry);

// Every cached item, in map order; empty when the state is damaged.
std::vector<ItemPtr> get_all_items();
// The item stored under exactly this id, or null (also when the state is damaged).
ItemPtr get_item(const std::string& id);
// Counts and sums of the current state; zeros and no library id when the state is damaged.
CacheStats get_cache_stats();
// True without a refresh time, when the state is damaged, or when more than max_age_seconds
// whole seconds have passed since the last refresh.
bool is_cache_stale(std::uint64_t max_age_seconds);
// Every item that lacks something, with the reasons in their fixed order ("No DNA tags",
// "No genres", "No description", "No narrator", "No series"), in map order.
std::vector<std::pair<ItemPtr, std::vector<std::string>>> get_unprocessed_items();
// The reasons for one item, possibly none.
std::vector<std::string> reasons_of(const CachedAbsItem& item);
// Forgets the refresh time; items and library id stay.
void invalidate_cache();
// Forgets items, refresh time and library id.
void clear_cache();

// The store step of a refresh: replaces the items by `items`, sets the refresh time to now and
// the library id to settings.abs_library_id. Fails with "Cache lock failed" when the state is
// damaged.
platform::Status store_items(ItemMap items, const config::Config& settings);

// Progress of a refresh: message, current, total. Called from the refreshing thread.
using Progress = std::function<void(const std::string&, std::uint64_t, std::uint64_t)>;

// Loads the whole library (pages of 100, then the details of the items listed without files
// and chapters, 10 at a time) and stores it; the number of items now cached. On any listing
// failure the cache is left as it was and the error text is returned.
platform::Result<std::uint64_t> refresh_cache(const config::Config& settings, const Progress& progress);

// An authorised GET of a server path (with its query), read with the JSON body limit.
platform::http::Request get_request(const config::Config& settings, std::string path_and_query);
// The bulk read of whole items, POST /api/items/batch/get {"libraryItemIds": ids}. The server
// refuses an empty list (403), answers unknown ids with nothing and keeps its own order.
platform::http::Request batch_get_request(const config::Config& settings, const std::vector<std::string>& ids);
// The ids in runs of at most n (n > 0), in order.
std::vector<std::vector<std::string>> id_runs(const std::vector<std::string>& ids, std::size_t n);

// The full record of one item from GET /api/items/{id}; fails with "Failed to fetch item: ...",
// "Item fetch failed: <status>", "Failed to parse item: ..." or "Failed to parse item data".
platform::Result<CachedAbsItem> fetch_single_item(const platform::http::Client& client,
                                                  const config::Config& settings, const std::string& id);

// The clock that refresh times and ages are read from; null restores the steady clock. For tests.
void set_clock(std::function<std::chrono::steady_clock::time_point()> now);

constexpr auto describe(platform::record::Tag<CacheStats>) {
  using namespace platform::record;
  using T = CacheStats;
  return fields<T>("CacheStats", field("total_items", &T::total_items),
                   field("items_with_chapters", &T::items_with_chapters),
                   field("items_with_files", &T::items_with_files), field("total_files", &T::total_files),
                   field("total_size_bytes", &T::total_size_bytes), field("age_seconds", &T::age_seconds),
                   field("library_id", &T::library_id));
}

}  // namespace abs_cache
