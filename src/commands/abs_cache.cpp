/*
 * Answers the application's commands about the item cache, turning what the cache module holds
 * into results, ready-made JSON text or display strings. No item state lives here: each call asks
 * the cache afresh, so a view shows whatever the last refresh, invalidate or clear left behind.
 * Only the refresh loads settings and reports progress to a window; the lookups by id share one
 * error text. Search takes a snapshot and stitches its answer from texts stored there, while the
 * other views build records from the items.
 */
#include "commands/abs_cache.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "config/config.h"
#include "platform/text.h"

namespace commands::abs_cache {
namespace {

namespace cache = ::abs_cache;
using platform::Err;

std::string not_found(const std::string& id) { return "Item '" + platform::text::echo(id) + "' not found in cache"; }

void progress(const events::Window& window, const char* phase, std::string message, std::uint64_t current,
              std::uint64_t total) {
  // The braces fill the payload by position: current, message, phase, total, which is not the
  // order of this function's parameters.
  events::emit(window, events::kAbsCacheProgress,
               events::ProgressPayload{current, std::move(message), phase, total, std::nullopt});
}

bool contains(const std::string& text, std::string_view q) { return text.find(q) != std::string::npos; }

}  // namespace

// The unit is picked on the whole byte count and rounding comes after, so 1536 is 1.5 KB and
// prints "2 KB", while 1048575 is still below kMb and prints "1024 KB".
std::string format_bytes(std::uint64_t bytes) {
  constexpr std::uint64_t kKb = 1024, kMb = kKb * 1024, kGb = kMb * 1024;
  char buf[64];
  const double b = static_cast<double>(bytes);
  if (bytes >= kGb) {
    std::snprintf(buf, sizeof buf, "%.2f GB", b / static_cast<double>(kGb));
  } else if (bytes >= kMb) {
    std::snprintf(buf, sizeof buf, "%.1f MB", b / static_cast<double>(kMb));
  } else if (bytes >= kKb) {
    std::snprintf(buf, sizeof buf, "%.0f KB", b / static_cast<double>(kKb));
  } else {
    std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(bytes));
  }
  return buf;
}

// Fractions of a second and leftover seconds are dropped, not rounded: 7384.9 becomes 7384, giving
// 2 hours, then 184 / 60 = 3, so "2h 3m".
std::string format_duration(std::optional<double> seconds) {
  std::uint64_t s = 0;
  if (seconds && *seconds > 0) {  // NaN compares false
    // The bound is 2^64. Converting a double that large to a 64-bit integer is undefined, so such
    // values, infinity included, are clamped first.
    s = *seconds >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max()
                                             : static_cast<std::uint64_t>(*seconds);
  }
  if (s >= 3600) return std::to_string(s / 3600) + "h " + std::to_string(s % 3600 / 60) + "m";
  return std::to_string(s / 60) + "m";
}

// The comparison is case-sensitive against stored lower-case texts, so q must already be
// lower-cased. An empty q is found in any text, even an empty one, but an entry without title,
// authors or series still fails.
bool matches(const cache::Entry& entry, std::string_view q) {
  if (entry.title_lower && contains(*entry.title_lower, q)) return true;
  for (const auto& a : entry.author_names_lower)
    if (contains(a, q)) return true;
  for (const auto& s : entry.series_names_lower)
    if (contains(s, q)) return true;
  return false;
}

// Unusable settings return an error before any event is sent. Once "starting" has gone out, a
// failed refresh is reported twice, as an "error" event and as the returned error.
platform::Result<CacheRefreshResult> refresh_abs_cache(const events::Window& window) {
  auto settings = config::Config::load();
  if (!settings.ok()) return Err{settings.error()};
  if (settings->abs_base_url.empty() || settings->abs_api_token.empty())
    return Err{"ABS not configured. Please set URL and API token in settings."};
  progress(window, "starting", "Starting cache refresh...", 0, 0);
  auto n = cache::refresh_cache(*settings, [&window](const std::string& message, std::uint64_t current,
                                                     std::uint64_t total) {
    progress(window, "loading", message, current, total);
  });
  if (!n.ok()) {
    progress(window, "error", n.error(), 0, 0);
    return Err{n.error()};
  }
  // Read only after the refresh has succeeded. The result's counts come from here, whereas the
  // "complete" event uses the number the refresh itself returned.
  const CacheStats stats = cache::get_cache_stats();
  progress(window, "complete", "Cache loaded: " + std::to_string(*n) + " items", *n, *n);
  CacheRefreshResult r;
  r.success = true;
  r.total_items = stats.total_items;
  r.items_with_files = stats.items_with_files;
  r.items_with_chapters = stats.items_with_chapters;
  r.message = "Loaded " + std::to_string(r.total_items) + " items (" + std::to_string(r.items_with_files) +
              " with files, " + std::to_string(r.items_with_chapters) + " with chapters)";
  return r;
}

AbsCacheStatus get_abs_cache_status() {
  AbsCacheStatus s;
  s.stats = cache::get_cache_stats();
  s.is_stale = cache::is_cache_stale(300);
  // Derived from the item count, so a cache holding zero items reads as not loaded even just after
  // a successful refresh.
  s.is_loaded = s.stats.total_items > 0;
  return s;
}

std::vector<CachedItemSummary> get_cached_items() {
  std::vector<CachedItemSummary> out;
  for (const auto& item : cache::get_all_items()) out.push_back(summary_of(*item));
  return out;
}

std::string search_cached_items(const std::string& query) {
  const std::string q = platform::text::to_lower(query);
  const auto snap = cache::get_snapshot();
  // A query without a 0 byte cannot match across two of an entry's texts, so the block of
  // search texts answers for every entry at once; other queries test text by text.
  const bool flat = !q.empty() && q.find('\0') == std::string::npos;
  const std::string_view all = snap->search_text;
  // Summaries lie end to end in one string and summary_ends[i] is where the i-th stops: with ends
  // 10 and 25, item 1 spans bytes 10 to 25. The views point into snap, which must outlive them.
  const auto summary = [&snap](std::size_t i) {
    const std::size_t from = i == 0 ? 0 : snap->summary_ends[i - 1];
    return std::string_view(snap->summary_text).substr(from, snap->summary_ends[i] - from);
  };
  std::vector<std::size_t> hits;
  // Starts at 2 for the brackets, and each hit adds its length plus one for a comma. That is one
  // byte more than needed when there are hits, so the appends below never outgrow the reservation.
  std::size_t bytes = 2;
  std::size_t begin = 0;
  for (std::size_t i = 0; i < snap->entries.size(); ++i) {
    const std::size_t end = snap->ends[i];
    // Cutting out the entry's own slice keeps a match from running into the next entry. An empty
    // query may not take this path, since it would also be found in the empty slice of an entry
    // with no texts.
    const bool hit = flat ? all.substr(begin, end - begin).find(q) != std::string_view::npos
                          : matches(*snap->entries[i], q);
    if (hit) {
      hits.push_back(i);
      bytes += summary(i).size() + 1;
    }
    // Must advance for misses too, as the next entry's slice starts where this one ends.
    begin = end;
  }
  // The list as the record writer writes one: '[', the elements separated by ',', ']'.
  std::string out;
  out.reserve(bytes);
  out += '[';
  for (std::size_t k = 0; k < hits.size(); ++k) {
    if (k > 0) out += ',';
    out += summary(hits[k]);
  }
  out += ']';
  return out;
}

platform::Result<CachedItemDetail> get_cached_item(const std::string& id) {
  auto item = cache::get_item(id);
  if (!item) return Err{not_found(id)};
  CachedItemDetail d;
  d.item = *item;
  d.formatted_duration = format_duration(item->duration);
  // An item without a size shows as "0 B", just as one without a duration shows as "0m".
  d.formatted_size = format_bytes(item->size.value_or(0));
  return d;
}

platform::Result<std::vector<CachedAudioFile>> get_cached_item_files(const std::string& id) {
  auto item = cache::get_item(id);
  if (!item) return Err{not_found(id)};
  return item->audio_files;
}

platform::Result<std::vector<CachedChapter>> get_cached_item_chapters(const std::string& id) {
  auto item = cache::get_item(id);
  if (!item) return Err{not_found(id)};
  return item->chapters;
}

std::vector<UnprocessedItem> get_unprocessed_abs_items() {
  std::vector<UnprocessedItem> out;
  for (auto& entry : cache::get_unprocessed_items()) {
    const auto& item = entry.first;
    const auto& reasons = entry.second;
    const auto& md = item->metadata;
    UnprocessedItem u;
    u.id = item->id;
    u.path = item->path;
    u.title = md.title.value_or(std::string());
    u.author = ::abs_cache::author_names(*item);
    // The flags rest on exact reason texts: a reason not in the list counts as the item having
    // that metadata. The strings below must therefore stay identical to those the cache produces.
    const auto has = [&](const char* reason) { return std::find(reasons.begin(), reasons.end(), reason) != reasons.end(); };
    u.has_dna = !has("No DNA tags");
    u.has_genres = !has("No genres");
    u.has_description = !has("No description");
    u.has_narrator = !has("No narrator");
    u.has_series = !has("No series");
    u.has_cover = item->cover_path.has_value();
    u.tag_count = md.tags.size();
    u.reasons = std::move(reasons);
    out.push_back(std::move(u));
  }
  // std::string compares as unsigned bytes (char_traits<char>::compare uses memcmp).
  std::stable_sort(out.begin(), out.end(), [](const UnprocessedItem& a, const UnprocessedItem& b) { return a.title < b.title; });
  return out;
}

std::string invalidate_abs_cache() {
  cache::invalidate_cache();
  return "Cache invalidated";
}

std::string clear_abs_full_cache() {
  cache::clear_cache();
  return "Cache cleared";
}

}  // namespace commands::abs_cache
