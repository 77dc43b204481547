/*
 * Holds one copy of the server library in memory and fills it over HTTP. A refresh pages through
 * the listing into a local map, reads the bare items again in bulk, and hands the map to
 * store_items, which builds a snapshot and swaps it in. Readers either copy the snapshot pointer
 * and work without the lock, or run a short function under it through with_state. That helper is
 * also where an exception marks the shared state as damaged. fetch_single_item asks the server
 * directly and leaves the stored copy alone.
 */
#include "abs_cache/cache.h"

#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/fanout.h"
#include "platform/json_record.h"
#include "platform/log.h"
#include "platform/text.h"

namespace abs_cache {
namespace {

using Clock = std::chrono::steady_clock;
using platform::Err;

// Walks the map once, so entries, ends and summary_ends share one index. With the title "dune" and
// the author "herbert" first, the texts take 5 + 8 bytes including their 0 bytes, and ends[0] is
// 13. An entry without any text repeats the previous end, which gives it an empty range.
SnapshotPtr make_snapshot(ItemMap items) {
  auto snap = std::make_shared<Snapshot>();
  snap->entries.reserve(items.size());
  snap->ends.reserve(items.size());
  snap->summary_ends.reserve(items.size());
  for (const auto& [id, e] : items) {
    snap->entries.push_back(e);
    auto add = [&](const std::string& t) {
      snap->search_text += t;
      snap->search_text += '\0';
    };
    if (e->title_lower) add(*e->title_lower);
    for (const auto& a : e->author_names_lower) add(a);
    for (const auto& n : e->series_names_lower) add(n);
    snap->ends.push_back(snap->search_text.size());
    snap->summary_text += platform::json::to_text(summary_of(e->item));
    snap->summary_ends.push_back(snap->summary_text.size());
  }
  snap->search_text.shrink_to_fit();
  snap->summary_text.shrink_to_fit();
  // Moved last, because the loop above still reads the map.
  snap->by_id = std::move(items);
  return snap;
}

// One shared empty snapshot stands in for "nothing stored", so callers can dereference the pointer
// without a null check.
const SnapshotPtr& empty_snapshot() {
  static const SnapshotPtr empty = std::make_shared<const Snapshot>();
  return empty;
}

// The shared state; mu guards every other field. Nothing here resets damaged, so after one failure
// with_state keeps giving fallbacks until the process ends, even to clear_cache and store_items.
struct State {
  std::mutex mu;
  SnapshotPtr items = empty_snapshot();
  std::optional<Clock::time_point> last_refresh;
  std::optional<std::string> library_id;
  bool damaged = false;  // an operation failed while holding the lock; for good
  std::function<Clock::time_point()> now;
};

State& state() {
  static State s;
  return s;
}

// The caller must hold the lock, because set_clock may replace s.now at any moment otherwise.
Clock::time_point now_locked(const State& s) { return s.now ? s.now() : Clock::now(); }

// Runs f(state) under the lock, or gives `fallback` when the state is damaged. An exception
// thrown by f damages the state and gives `fallback`.
template <class R, class F>
R with_state(R fallback, F&& f) {
  State& s = state();
  // The mutex is not recursive: f must not call get_snapshot or any other function that takes this
  // lock. The result of f is built before the lock is released, so it may be copied from the
  // state.
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.damaged) return fallback;
  try {
    return f(s);
  } catch (...) {
    s.damaged = true;
    return fallback;
  }
}

// Rounds down, so 59.9 s counts as 59. Without a refresh time, or with a clock that stands before
// it, the answer is 0 and the cast never sees a negative number.
std::uint64_t whole_seconds_since(const State& s) {
  if (!s.last_refresh) return 0;
  const auto d = now_locked(s) - *s.last_refresh;
  if (d.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// Also the end test of the listing: a page with fewer results than this is taken as the last one.
constexpr std::size_t kPageSize = 100;
constexpr std::size_t kDetailIds = 100;      // ids per bulk read
constexpr std::size_t kDetailsInFlight = 4;  // bulk reads at once

// One page of the library listing: the raw items, and the server's item count when given.
struct ItemsPage {
  std::vector<nlohmann::json> results;
  std::optional<std::uint64_t> total;
};

// An answer without "results" fails to decode and ends the refresh, while a missing "total" is
// accepted.
constexpr auto describe(platform::record::Tag<ItemsPage>) {
  using namespace platform::record;
  return fields<ItemsPage>("AbsItemsPageResponse", field("results", &ItemsPage::results, required),
                           field("total", &ItemsPage::total));
}

// An empty callback is allowed and simply means no progress is reported.
void report(const Progress& progress, const std::string& message, std::uint64_t current, std::uint64_t total) {
  if (progress) progress(message, current, total);
}

// Replaces the listed items of `ids` with their whole form, read with POST /api/items/batch/get
// (kDetailIds a request, kDetailsInFlight at once). The answer keeps neither the request's order
// nor unknown ids, so items go by their own id. A request that fails, and an item that does not
// convert or that the server no longer has, leave the listed version.
void read_details(const platform::http::Client& client, const config::Config& settings,
                  const std::vector<std::string>& ids, ItemMap& items) {
  platform::fan_out(
      id_runs(ids, kDetailIds), kDetailsInFlight,
      [&](const std::vector<std::string>& run) -> platform::Result<std::vector<CachedAbsItem>> {
        auto sent = platform::http::send(client, batch_get_request(settings, run));
        if (!sent.ok()) return Err{sent.error()};
        if (sent->status < 200 || sent->status > 299) return Err{platform::http::status_line(sent->status)};
        auto value = platform::json::parse(sent->body);
        if (!value.ok()) return Err{value.error()};
        std::vector<CachedAbsItem> out;
        // An answer without a "libraryItems" array gives an empty list rather than an error, so
        // the listed versions stay.
        if (auto list = value->find("libraryItems"); value->is_object() && list != value->end() && list->is_array())
          for (const auto& v : *list)
            if (auto item = parse_item_from_value(v, settings)) out.push_back(std::move(*item));
        return out;
      },
      [&](std::size_t, platform::Result<std::vector<CachedAbsItem>> r) {
        if (!r.ok()) return;
        for (auto& item : r.value()) {
          auto it = items.find(item.id);
          // Only ids already in the map are replaced; an item the listing did not contain is
          // dropped, so the item count stays the same.
          if (it != items.end()) it->second = make_entry(std::move(item));
        }
      });
}

}  // namespace

// The address and the path are joined as plain text, so path_and_query has to bring its own
// leading slash.
platform::http::Request get_request(const config::Config& settings, std::string path_and_query) {
  platform::http::Request r;
  r.url = settings.abs_base_url + path_and_query;
  r.headers.push_back({"Authorization", "Bearer " + settings.abs_api_token});
  r.max_body_bytes = platform::http::kMaxJsonBody;
  return r;
}

platform::http::Request batch_get_request(const config::Config& settings, const std::vector<std::string>& ids) {
  platform::http::Request req = platform::http::json_request(
      "POST", settings.abs_base_url + "/api/items/batch/get", nlohmann::json{{"libraryItemIds", ids}}.dump());
  req.headers.push_back({"Authorization", "Bearer " + settings.abs_api_token});
  req.max_body_bytes = platform::http::kMaxJsonBody;
  return req;
}

// 250 ids with n = 100 give the ranges 0-100, 100-200 and 200-250; std::min cuts the last one
// short. No ids give no runs, so no empty request is sent. With n = 0 the index would never
// advance.
std::vector<std::vector<std::string>> id_runs(const std::vector<std::string>& ids, std::size_t n) {
  std::vector<std::vector<std::string>> runs;
  for (std::size_t i = 0; i < ids.size(); i += n)
    runs.emplace_back(ids.begin() + static_cast<std::ptrdiff_t>(i),
                      ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), i + n)));
  return runs;
}

EntryPtr make_entry(CachedAbsItem item) {
  auto e = std::make_shared<Entry>();
  if (item.metadata.title) e->title_lower = platform::text::to_lower(*item.metadata.title);
  for (const auto& a : item.metadata.authors) e->author_names_lower.push_back(platform::text::to_lower(a.name));
  for (const auto& s : item.metadata.series) e->series_names_lower.push_back(platform::text::to_lower(s.name));
  // The item is moved only after its title and names have been read for the search texts.
  e->item = std::move(item);
  return e;
}

ItemPtr item_of(const EntryPtr& entry) {
  if (!entry) return nullptr;
  // The aliasing constructor points at the item but counts references on the entry, so the whole
  // entry lives for as long as anyone holds the item.
  return ItemPtr(entry, &entry->item);
}

// Only the pointer is copied under the lock. The snapshot behind it does not change, so callers
// can read it at leisure while a refresh swaps in another.
SnapshotPtr get_snapshot() {
  return with_state(empty_snapshot(), [](State& s) { return s.items; });
}

std::vector<ItemPtr> get_all_items() {
  const auto snap = get_snapshot();
  std::vector<ItemPtr> out;
  out.reserve(snap->entries.size());
  for (const auto& e : snap->entries) out.push_back(item_of(e));
  return out;
}

// The returned pointer keeps its entry alive by itself, so the item outlasts the local snapshot
// and later refreshes.
ItemPtr get_item(const std::string& id) {
  const auto snap = get_snapshot();
  auto it = snap->by_id.find(id);
  return it == snap->by_id.end() ? ItemPtr{} : item_of(it->second);
}

CacheStats get_cache_stats() {
  // Counts under the lock, unlike get_all_items, so that the totals, the age and the library id
  // belong to the same refresh.
  return with_state(CacheStats{}, [](State& s) {
    CacheStats st;
    st.total_items = s.items->entries.size();
    for (const auto& e : s.items->entries) {
      const auto& item = e->item;
      if (!item.chapters.empty()) ++st.items_with_chapters;
      if (!item.audio_files.empty()) ++st.items_with_files;
      st.total_files += item.audio_files.size();
      // An item of unknown size adds nothing to the sum.
      if (item.size) st.total_size_bytes += *item.size;
    }
    st.age_seconds = whole_seconds_since(s);
    st.library_id = s.library_id;
    return st;
  });
}

bool is_cache_stale(std::uint64_t max_age_seconds) {
  return with_state(true, [&](State& s) {
    if (!s.last_refresh) return true;
    // The comparison is strict and on whole seconds: with a limit of 60, an age of 60.9 s still
    // counts as fresh and 61 s is stale.
    return whole_seconds_since(s) > max_age_seconds;
  });
}

std::vector<std::string> reasons_of(const CachedAbsItem& item) {
  const auto& md = item.metadata;
  std::vector<std::string> reasons;
  bool dna = false;
  // Matches the prefix in this exact case. A tag shorter than four characters just compares
  // unequal, and an empty tag does not throw, because position 0 is valid for it.
  for (const auto& t : md.tags) dna = dna || t.compare(0, 4, "dna:") == 0;
  if (!dna) reasons.emplace_back("No DNA tags");
  if (md.genres.empty()) reasons.emplace_back("No genres");
  if (!md.description || md.description->empty()) reasons.emplace_back("No description");
  if (md.narrators.empty()) reasons.emplace_back("No narrator");
  if (md.series.empty()) reasons.emplace_back("No series");
  return reasons;
}

std::vector<std::pair<ItemPtr, std::vector<std::string>>> get_unprocessed_items() {
  using Out = std::vector<std::pair<ItemPtr, std::vector<std::string>>>;
  // The reasons are worked out while the lock is held, so an exception in reasons_of would damage
  // the state for good.
  return with_state(Out{}, [](State& s) {
    Out out;
    for (const auto& e : s.items->entries) {
      auto reasons = reasons_of(e->item);
      if (!reasons.empty()) out.emplace_back(item_of(e), std::move(reasons));
    }
    return out;
  });
}

void invalidate_cache() {
  // Afterwards is_cache_stale answers true and the reported age is 0, while readers still get the
  // old items. The 0 returned here only gives with_state a result type.
  with_state(0, [](State& s) {
    s.last_refresh.reset();
    return 0;
  });
}

void clear_cache() {
  SnapshotPtr old;  // the old items are freed after the lock is released
  with_state(0, [&](State& s) {
    old = std::exchange(s.items, empty_snapshot());
    s.last_refresh.reset();
    s.library_id.reset();
    return 0;
  });
}

platform::Status store_items(ItemMap items, const config::Config& settings) {
  // Built before the lock is taken, since lower-cased texts and summaries of a large library take
  // time and readers would wait. An exception here also leaves the shared state undamaged.
  SnapshotPtr snap = make_snapshot(std::move(items));
  const bool stored = with_state(false, [&](State& s) {
    // The copy and the clock reading, which may throw, come before the swap; the assignments after
    // it cannot, so the items never appear with another refresh's time or library id.
    std::optional<std::string> library = settings.abs_library_id;
    const auto at = now_locked(s);
    // The swap leaves the previous snapshot in the local variable, so this function lets go of it
    // only after the lock is released.
    s.items.swap(snap);
    s.last_refresh = at;
    s.library_id = std::move(library);
    return true;
  });
  if (!stored) return Err{"Cache lock failed"};
  return {};
}

// Locks directly instead of using with_state, so the clock can be set even on a damaged state.
void set_clock(std::function<Clock::time_point()> now) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.now = std::move(now);
}

// Returns the item to the caller only; the cached entry for this id, if there is one, is not
// updated.
platform::Result<CachedAbsItem> fetch_single_item(const platform::http::Client& client,
                                                  const config::Config& settings, const std::string& id) {
  auto sent = platform::http::send(
      client, get_request(settings, "/api/items/" + platform::http::encode_path_segment(id) +
                                        "?expanded=1&include=chapters,audioFiles"));
  if (!sent.ok()) return Err{"Failed to fetch item: " + sent.error()};
  if (sent->status < 200 || sent->status > 299) return Err{"Item fetch failed: " + platform::http::status_line(sent->status)};
  auto value = platform::json::parse(sent->body);
  if (!value.ok()) return Err{"Failed to parse item: " + value.error()};
  auto item = parse_item_from_value(*value, settings);
  if (!item) return Err{"Failed to parse item data"};
  return std::move(*item);
}

platform::Result<std::uint64_t> refresh_cache(const config::Config& settings, const Progress& progress) {
  platform::http::Options options;
  options.total_timeout = std::chrono::seconds(120);
  auto client = platform::http::make_client(options);
  if (!client.ok()) return Err{"Failed to create HTTP client: " + client.error()};
  // Checked after the client is made, so a client failure is reported first even when the settings
  // are empty.
  if (settings.abs_base_url.empty() || settings.abs_api_token.empty()) return Err{"ABS not configured"};
  report(progress, "Fetching library items...", 0, 0);

  ItemMap items;
  // Every id seen in the raw listing, including those of items that fail to convert; it decides
  // whether a page brought anything new.
  std::unordered_set<std::string> listed;
  std::uint64_t total = 0;
  const std::string listing =
      "/api/libraries/" + platform::http::encode_path_segment(settings.abs_library_id) + "/items?limit=" +
      std::to_string(kPageSize) + "&page=";
  // With 250 items, pages 0 and 1 are full and page 2 with 50 ends the loop. With exactly 200,
  // page 2 comes back empty and ends it.
  for (std::int32_t page = 0;; ++page) {
    auto sent = platform::http::send(
        *client, get_request(settings, listing + std::to_string(page) + "&expanded=1&include=chapters,audioFiles"));
    if (!sent.ok()) return Err{"Failed to fetch library: " + sent.error()};
    if (sent->status < 200 || sent->status > 299) return Err{"ABS returned error: " + platform::http::status_line(sent->status)};
    auto decoded = platform::json::read_text<ItemsPage>(sent->body);
    if (!decoded.ok()) return Err{"Failed to parse response: " + decoded.error()};
    // Keeps the first count that is not zero. It only feeds the progress reports; the loop does
    // not rely on it.
    if (total == 0 && decoded->total) total = *decoded->total;
    // The guard below counts listed ids, not converted items: a page of unusable items (no
    // path) still advances.
    const std::size_t before = listed.size();
    for (const auto& value : decoded->results) {
      if (auto id = value.is_object() ? value.find("id") : value.end(); id != value.end() && id->is_string())
        listed.insert(id->get<std::string>());
      if (auto item = parse_item_from_value(value, settings)) {
        // The id is copied out first because the right side of the assignment, which moves the
        // item away, is evaluated before the subscript. An id listed twice keeps its later
        // version.
        std::string id = item->id;
        items[std::move(id)] = make_entry(std::move(*item));
      }
    }
    report(progress, "Loaded " + std::to_string(items.size()) + " items...", items.size(), total);
    if (decoded->results.size() < kPageSize) break;
    // A server that ignores `page` sends the same full page for ever: stop rather than loop.
    if (listed.size() == before) {
      return Err{"ABS listing did not advance: page " + std::to_string(page) + " held only items already loaded"};
    }
  }

  // The real server's listing never carries files or chapters: those items are read whole, in bulk.
  std::vector<std::string> wanted;
  // Both lists must be empty: an item listed with files but no chapters is kept as it is.
  for (const auto& [id, e] : items)
    if (e->item.audio_files.empty() && e->item.chapters.empty()) wanted.push_back(id);
  if (!wanted.empty()) {
    report(progress, "Fetching details for " + std::to_string(wanted.size()) + " items...", items.size(), total);
    // Gives back no error, so the refresh still succeeds when some or all of the bulk reads fail.
    read_details(*client, settings, wanted, items);
  }

  // Taken before the map is moved into store_items, after which its size can no longer be relied
  // on.
  const std::uint64_t n = items.size();
  if (auto stored = store_items(std::move(items), settings); !stored.ok()) return Err{stored.error()};
  report(progress, "Cache loaded: " + std::to_string(n) + " items", n, n);
  platform::log::line("📚 ABS Cache refreshed: " + std::to_string(n) + " items loaded");
  return n;
}

}  // namespace abs_cache
