/*
 * Imports the library of an ABS server as book groups and rescans groups imported earlier. The
 * import reads listing pages several at a time, puts the name lists of a bulk read into their
 * items, converts these and takes the pages in by page number; on request the books then go
 * through the custom providers. The rescan cleans the requested books within a time limit, may ask
 * the same providers, and falls back on the request's own values. Both paths share the confidence
 * score, the provider merge and the series clean-up, and both report to the window by progress
 * events. Work on pool threads returns its results by value, and the sinks given to fan_out gather
 * them without a lock, so they must not run at the same time.
 */
#include "commands/abs.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <map>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "../genres.h"  // the vocabulary; "genres.h" here would be this folder's header
#include "abs_cache/cache.h"
#include "commands/abs_held.h"
#include "platform/fanout.h"
#include "platform/http.h"
#include "platform/json_record.h"
#include "platform/log.h"
#include "platform/text.h"
#include "series/gpt_cleanup.h"
#include "series/processor.h"

namespace commands::abs {
namespace {

using nlohmann::json;
using scanner::types::AudioFile;
using scanner::types::GroupType;
using scanner::types::MetadataSource;
using scanner::types::MetadataSources;
using scanner::types::ScanStatus;
namespace text = platform::text;
namespace log = platform::log;

// Sends one progress event; current and total count items or books according to the phase, and
// both are 0 while the size of the library is still unknown.
void progress(const events::Window& window, std::string_view event, std::string phase, std::string message,
              std::uint64_t current, std::uint64_t total) {
  events::ProgressPayload p;
  p.phase = std::move(phase);
  p.message = std::move(message);
  p.current = current;
  p.total = total;
  events::emit(window, event, p);
}

// Null clears out and a string is copied into it; any other type fills error and leaves out as it
// was. A field that is absent is the caller's case, since the callers look it up first.
bool read_optional_text(const json& v, std::optional<std::string>& out, std::string& error) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_string()) {
    error = platform::json::invalid_type_text(v, "a string");
    return false;
  }
  out = v.get<std::string>();
  return true;
}

// Series candidates of a "Name #2.5, Other" text.
std::vector<SeriesInfo> series_from_name(std::string_view series_name) {
  std::vector<SeriesInfo> out;
  std::size_t start = 0;
  // With <= the piece after a trailing comma is still looked at; it is empty and skipped. start
  // then becomes size + 1, which ends the loop.
  while (start <= series_name.size()) {
    std::size_t comma = series_name.find(',', start);
    if (comma == std::string_view::npos) comma = series_name.size();
    const std::string piece = text::trim(series_name.substr(start, comma - start));
    start = comma + 1;
    if (piece.empty()) continue;
    // The last # divides name and number, so "A #1 #2" gives the name "A #1" and the sequence "2".
    const std::size_t hash = piece.rfind('#');
    if (hash == std::string::npos) {
      out.push_back({piece, std::nullopt, MetadataSource::Abs});
      continue;
    }
    std::string name = text::trim(std::string_view(piece).substr(0, hash));
    if (name.empty()) continue;
    const std::string rest = text::trim(std::string_view(piece).substr(hash + 1));
    // Takes the leading run of dots and numeric characters, stepping by whole characters so that
    // the cut cannot fall inside one. "2.5 (part)" gives "2.5"; "Book 2" starts with a letter and
    // gives no sequence.
    std::size_t i = 0, run = 0;
    while (i < rest.size()) {
      std::size_t next = i;
      const char32_t c = text::next_char(rest, next);
      if (c != U'.' && !text::is_numeric(c)) break;
      i = run = next;
    }
    std::optional<std::string> sequence;
    if (run > 0) sequence = rest.substr(0, run);
    out.push_back({std::move(name), std::move(sequence), MetadataSource::Abs});
  }
  return out;
}

// The text is compared whole and without case: "UNKNOWN" counts as no author, "Unknown Artist" as
// a real one.
bool is_unknown_author(const std::string& author) {
  if (author.empty()) return true;
  const std::string lower = text::to_lower(author);
  return lower == "unknown" || lower == "unknown author";
}

// Sets series and sequence from the first entry of a finished series list.
void take_primary_series(BookMetadata& m) {
  // An empty list leaves a series set earlier in place instead of clearing it.
  if (m.all_series.empty()) return;
  m.series = m.all_series.front().name;
  m.sequence = m.all_series.front().sequence;
}

// Looks one book up by title and author, merges the answers, has the series list cleaned and then
// sets the primary series from it. Without answers the group comes back unchanged. The group is
// taken by value because the caller keeps its own as the fallback for a failed task. k serves only
// the progress messages, which may arrive out of order since books run side by side.
BookGroup enrich_group_with_providers(std::size_t k, BookGroup g, const config::Config& settings,
                                      const events::Window& window, std::size_t total) {
  auto answers = custom_providers::search_custom_providers(settings, g.metadata.title, g.metadata.author);
  if (!answers.empty()) {
    merge_provider_results(g.metadata, answers);
    g.metadata.all_series = finalize_series_async(g.metadata.all_series, g.metadata.title, g.metadata.author,
                                                  settings, g.metadata.language);
    take_primary_series(g.metadata);
  }
  // k counts from 0, so of 50 books the messages say 1, 21, 41 and 50.
  if (k % 20 == 0 || k + 1 == total)
    progress(window, events::kImportProgress, "enriching",
             "Enriching... " + std::to_string(k + 1) + "/" + std::to_string(total), k + 1, total);
  return g;
}

// Requests to the server at once while the listing is read (listing pages after the first, each
// followed by the bulk read of its items).
constexpr std::size_t kPagesInFlight = 4;
// Pages worked on at once: twice the requests, so that reading one page's answers never leaves
// a request turn unused.
constexpr std::size_t kPagesAtOnce = 2 * kPagesInFlight;
// Pages asked for on the strength of the first page's total at most (a million items); a larger
// library is read on, page by page, until a short page.
constexpr std::uint64_t kMostPlannedPages = 10000;
// Bounds only the memory set aside on the strength of the server's stated total, not the number of
// books imported.
constexpr std::uint64_t kMostReservedBooks = 100000;
// Books the result message names when the server could not give them; the rest are counted.
constexpr std::size_t kMissingNamed = 10;

// total is absent when the answer states none; the import then goes by the number of items on the
// first page.
struct ListingPage {
  std::vector<AbsFullItem> items;
  std::optional<std::uint64_t> total;
};

// One page of the listing (0-based).
platform::Result<ListingPage> fetch_listing_page(const platform::http::Client& client, const config::Config& settings,
                                                 std::uint64_t page) {
  namespace http = platform::http;
  // The library id is encoded as one path segment, so that a slash or question mark in it cannot
  // change which address is asked.
  http::Request req = ::abs_cache::get_request(
      settings, "/api/libraries/" + http::encode_path_segment(settings.abs_library_id) +
                    "/items?limit=" + std::to_string(kPageSize) + "&page=" + std::to_string(page) +
                    "&minified=0&expanded=1");
  auto res = http::send(client, req);
  // Three failures are told apart by their text: no answer, a status outside 200 to 299, and a
  // body that cannot be parsed. page_groups words the failures of its bulk read the same way.
  if (!res.ok()) return platform::Err{"Failed to fetch from ABS: " + res.error()};
  if (res->status < 200 || res->status > 299)
    return platform::Err{"ABS returned error: " + http::status_line(res->status)};
  auto body = platform::json::read_text<AbsFullItemsResponse>(res->body);
  if (!body.ok()) return platform::Err{"Failed to parse ABS response: " + body.error()};
  return ListingPage{std::move(body->results), body->total};
}

// What the import's log line says of the books read.
struct BookCounts {
  std::size_t books = 0, no_author = 0, tagged = 0, in_series = 0;
  void count(const BookGroup& g) {
    ++books;
    no_author += g.metadata.author.empty() ? 1 : 0;
    tagged += g.metadata.tags.empty() ? 0 : 1;
    in_series += g.metadata.series ? 1 : 0;
  }
  // Pages are counted on pool threads, each in a BookCounts of its own, and summed here as they
  // are taken in, so the threads share no counter.
  void add(const BookCounts& o) {
    books += o.books;
    no_author += o.no_author;
    tagged += o.tagged;
    in_series += o.in_series;
  }
};

// One page of the listing made into book groups: kept as records when the import goes on with
// them, otherwise only as their JSON text.
struct PageGroups {
  std::vector<std::string> ids;      // as listed, in order
  std::vector<BookGroup> groups;     // when kept as records
  platform::json::WrittenList written;  // otherwise
  std::vector<std::string> group_ids;   // the groups' ids, in order
  BookCounts counts;
  std::size_t kept = 0;              // items listed and still on the server
  std::vector<std::string> missing;  // "'Title' (id)" of those the server no longer gives
};

// Puts the server's own authors, narrators and series lists into the listed items (the listing
// only joins them into texts, which cannot tell a name holding a comma from two names), then
// makes them book groups and remembers what the server holds for each. Items the server no
// longer gives are left out and named.
platform::Result<PageGroups> page_groups(const platform::http::Client& client, const config::Config& settings,
                                         std::vector<AbsFullItem> items, bool keep_records) {
  namespace http = platform::http;
  PageGroups out;
  std::vector<std::string> ids;
  for (const auto& item : items) {
    out.ids.push_back(item.id);
    // An item without metadata makes no book, so its lists are not asked for; it still counts as
    // listed and as kept.
    if (item.media && item.media->metadata) ids.push_back(item.id);
  }
  std::unordered_map<std::string, NameLists> lists;
  if (!ids.empty()) {  // the server refuses an empty list
    auto read = fetch_name_lists(client, settings, ids);
    // A failure without a status means that no answer came; one with a status in the 200s means
    // that the answer came but could not be read.
    if (const auto* f = std::get_if<ReadFailure>(&read)) {
      if (!f->status) return platform::Err{"Failed to fetch from ABS: " + f->reason};
      if (*f->status < 200 || *f->status > 299)
        return platform::Err{"ABS returned error: " + http::status_line(*f->status)};
      return platform::Err{"Failed to parse ABS response: " + f->reason};
    }
    lists = std::move(std::get<0>(read));
  }
  out.groups.reserve(items.size());
  for (auto& item : items) {
    if (item.media && item.media->metadata) {
      AbsMediaMetadata& meta = *item.media->metadata;
      auto it = lists.find(item.id);
      if (it == lists.end()) {
        out.missing.push_back("'" + meta.title.value_or("") + "' (" + item.id + ")");
        continue;
      }
      meta.authors = std::move(it->second.authors);
      meta.narrators = std::move(it->second.narrators);
      meta.series = std::move(it->second.series);
    }
    ++out.kept;
    if (auto g = abs_item_to_book_group(item, settings)) {
      // Must come after the lists were put into the item and before the item is emptied below, or
      // the remembered values would lack them. Several pages may do this at once on different
      // threads.
      remember_server_values(settings.abs_base_url, item.id, server_values_of(item));  // what a later push compares with
      out.counts.count(*g);
      out.group_ids.push_back(g->id);
      out.groups.push_back(std::move(*g));
    }
    item = AbsFullItem{};  // the item is no longer needed
  }
  // Ids and counts were taken in the loop because they are needed after the records are gone.
  // Assigning a new vector gives the storage back, which clear() would keep.
  if (!keep_records) {
    out.written.add(out.groups);
    out.groups = std::vector<BookGroup>{};
  }
  return out;
}

// The per-phase summary of what the listing gave.
void log_import_summary(const BookCounts& c) {
  log::line("   📥 " + std::to_string(c.books) + " books read: " + std::to_string(c.no_author) +
            " without author, " + std::to_string(c.in_series) + " in a series, " + std::to_string(c.tagged) +
            " with tags, " + std::to_string(c.books - c.tagged) + " without");
}

// The request's title, author and series with policy-mapped genres, scored: the group of the
// genre clean-up and of a failed rescan.
BookGroup request_group(const AbsRescanGroup& q, ScanStatus status) {
  BookMetadata m;
  m.title = q.title;
  m.author = q.author;
  m.series = q.series;
  m.genres = ::genres::enforce_genre_policy_with_split(q.genres);
  m.confidence = calculate_abs_confidence(m);
  BookGroup g;
  g.id = q.id;
  g.group_name = q.title;
  g.metadata = std::move(m);
  g.scan_status = status;
  return g;
}

// The flag true makes the rescan count the book as failed, and NotScanned marks the group itself.
std::pair<BookGroup, bool> failed_group(const AbsRescanGroup& q) { return {request_group(q, ScanStatus::NotScanned), true}; }

// Whether `fields` selects the name (ASCII letters compared without case).
bool selected(const std::vector<std::string>& fields, std::string_view name) {
  // Only the entries of fields are lowered, so name has to be passed in lower case.
  for (const auto& f : fields)
    if (text::ascii_lower(f) == name) return true;
  return false;
}

// Result of a rescan limited to some fields: a selected one comes from the rescanned m, the others
// from the request as sent. "series" takes the sequence along, so that a name is not paired with
// the number of another series. Whatever is not assigned here, such as all_series, keeps its
// default, so a field added to the request needs a line here too.
BookMetadata select_fields(const AbsRescanGroup& q, const BookMetadata& m, const std::vector<std::string>& fields) {
  BookMetadata out;
  const bool series = selected(fields, "series");
  out.title = selected(fields, "title") ? m.title : q.title;
  out.author = selected(fields, "author") ? m.author : q.author;
  out.series = series ? m.series : q.series;
  out.sequence = series ? m.sequence : q.sequence;
  out.genres = selected(fields, "genres") ? m.genres : q.genres;
  out.subtitle = selected(fields, "subtitle") ? m.subtitle : q.subtitle;
  out.narrator = selected(fields, "narrator") ? m.narrator : q.narrator;
  out.description = selected(fields, "description") ? m.description : q.description;
  out.year = selected(fields, "year") ? m.year : q.year;
  out.publisher = selected(fields, "publisher") ? m.publisher : q.publisher;
  out.sources = m.sources;
  return out;
}

// Rescans one book on a pool thread and returns its group with a flag that is true on failure. The
// order is clean-up up to the deadline, provider merge, title check, choice of fields, score; the
// later steps rely on the values the earlier ones leave.
std::pair<BookGroup, bool> rescan_one_group(const AbsRescanGroup& q, const config::Config& settings,
                                            const events::Window& window,
                                            const std::optional<std::vector<std::string>>& fields, std::size_t total,
                                            std::atomic<std::size_t>& started, bool use_providers,
                                            const RescanLimits& limits) {
  // Counts books begun, not finished. fetch_add gives each book a number of its own, so just one
  // of them reports c == total. Relaxed order is enough because no other data is published through
  // the counter.
  const std::size_t c = started.fetch_add(1, std::memory_order_relaxed) + 1;
  if (c % 10 == 0 || c == total)
    progress(window, events::kRescanProgress, "processing",
             "Processing... " + std::to_string(c) + "/" + std::to_string(total), c, total);
  // The values are matched by position, so their order must follow the fields of AbsImportData;
  // two swapped texts would still compile.
  const scanner::processor::AbsImportData data{q.title,    q.author,   q.series,      q.sequence, q.genres,
                                               q.subtitle, q.narrator, q.description, q.year,     q.publisher};
  // The time runs from the start of this book, so waiting for a free thread costs it nothing. The
  // deadline is passed to the clean-up alone; the provider look-up below does not receive it.
  const auto deadline = std::chrono::steady_clock::now() + limits.per_book;
  auto cleaned = scanner::processor::process_abs_import_within(data, settings, deadline, limits.cleaning);
  BookMetadata m;
  if (cleaned) {
    m = std::move(*cleaned);
  } else {
    // Without a clean-up result the book goes on with the request's values, and only its genres
    // are mapped by policy. This alone is not a failure: the flag stays false as long as there is
    // a title.
    m.title = q.title;
    m.author = q.author;
    m.series = q.series;
    m.sequence = q.sequence;
    m.subtitle = q.subtitle;
    m.narrator = q.narrator;
    m.description = q.description;
    m.year = q.year;
    m.publisher = q.publisher;
    m.genres = ::genres::enforce_genre_policy_with_split(q.genres);
  }
  if (use_providers) {
    auto answers = custom_providers::search_custom_providers(settings, m.title, m.author);
    if (!answers.empty()) {
      log::line("   🔌 Custom providers found " + std::to_string(answers.size()) + " results for '" + m.title + "'");
      merge_provider_results(m, answers, /*add_author=*/true);
      m.all_series = finalize_series_async(m.all_series, m.title, m.author, settings, m.language);
      take_primary_series(m);
    }
  }
  // Checked before the fields are chosen, because select_fields may put the request's title back
  // and so hide that the rescan ended without one.
  if (m.title.empty()) return failed_group(q);
  // An absent list and an empty one both mean that all fields are taken.
  if (fields && !fields->empty()) m = select_fields(q, m, *fields);
  // Scored last, so that the score describes the values given back and not those that
  // select_fields dropped.
  m.confidence = calculate_abs_confidence(m);
  BookGroup g;
  g.id = q.id;
  g.group_name = m.title;
  g.metadata = std::move(m);
  g.scan_status = ScanStatus::NewScan;
  return {std::move(g), false};
}

}  // namespace

// ---- reading of the two entry records ----

bool json_read(platform::record::Tag<AbsAuthor>, json value, AbsAuthor& out, std::string& error) {
  // A bare string is a name without id. In an object, id and name may be missing or null, a
  // missing name becoming empty text; another type fails the read. out is written only on success.
  if (value.is_string()) {
    out = AbsAuthor{std::nullopt, value.get<std::string>()};
    return true;
  }
  if (!value.is_object()) {
    error = platform::json::invalid_type_text(value, "a string or an object with 'name' field");
    return false;
  }
  AbsAuthor a;
  std::optional<std::string> name;
  if (auto it = value.find("id"); it != value.end() && !read_optional_text(*it, a.id, error)) return false;
  if (auto it = value.find("name"); it != value.end() && !read_optional_text(*it, name, error)) return false;
  a.name = name.value_or("");
  out = std::move(a);
  return true;
}

// Unlike an author, a series given as a bare string is refused. A missing or null name becomes
// empty text, and blank names are dropped later by abs_item_to_book_group. out is written only on
// success.
bool json_read(platform::record::Tag<AbsSeries>, json value, AbsSeries& out, std::string& error) {
  if (!value.is_object()) {
    error = platform::json::invalid_type_text(value, "a series object with name and optional sequence");
    return false;
  }
  AbsSeries s;
  std::optional<std::string> name;
  if (auto it = value.find("id"); it != value.end() && !read_optional_text(*it, s.id, error)) return false;
  if (auto it = value.find("name"); it != value.end() && !read_optional_text(*it, name, error)) return false;
  s.name = name.value_or("");
  // The sequence is read leniently: an empty string, null, another type or a number that cannot be
  // turned into text leaves it absent and does not fail the whole item.
  if (auto it = value.find("sequence"); it != value.end()) {
    if (it->is_string()) {
      if (!it->get_ref<const std::string&>().empty()) s.sequence = it->get<std::string>();
    } else if (it->is_number()) {
      auto t = platform::json::deserialize_string_or_int(*it);
      if (t.ok()) s.sequence = t.value();
    }
  }
  out = std::move(s);
  return true;
}

// ---- conversion ----

MetadataConfidence calculate_abs_confidence(const BookMetadata& m) {
  // Scores which fields are filled, not whether their values are right.
  MetadataConfidence c;
  c.title = m.title.empty() ? 30 : 95;
  c.author = m.author.empty() ? 30 : 95;
  c.narrator = m.narrator ? 95 : 50;
  // Having no series scores higher than having one, so a standalone book is not marked down.
  c.series = m.series ? 90 : 100;
  const unsigned genres = m.genres.empty() ? 50 : 85;
  // The weights add up to 100, so the result stays between the lowest and highest part and fits
  // eight bits. With title, author, narrator and genres but no series the sum is 2850 + 2375 +
  // 1425 + 1500 + 1275 = 9425, which gives 94.
  c.overall = static_cast<std::uint8_t>((30u * c.title + 25u * c.author + 15u * c.narrator + 15u * c.series +
                                         15u * genres) / 100u);
  c.sources_used = {"AudiobookShelf"};
  return c;
}

// Converts one server item to a book group, or gives nothing when it has no media metadata. For
// authors, narrators and series the lists that page_groups put in win; the joined texts of the
// listing serve only where a list is empty.
std::optional<BookGroup> abs_item_to_book_group(const AbsFullItem& item, const config::Config& settings) {
  if (!item.media || !item.media->metadata) return std::nullopt;
  const AbsMedia& media = *item.media;
  const AbsMediaMetadata& meta = *media.metadata;

  BookMetadata m;
  m.title = meta.title.value_or("");
  m.subtitle = meta.subtitle;
  m.publisher = meta.publisher;
  m.year = meta.published_year;
  m.isbn = meta.isbn;
  m.asin = meta.asin;
  m.language = meta.language;
  m.explicit_ = meta.explicit_;
  m.abridged = meta.abridged;

  if (!meta.authors.empty()) {
    for (const auto& a : meta.authors) m.authors.push_back(a.name);
    m.author = scanner::processor::join_texts(m.authors, ", ");
  } else {
    // The joined text goes into author alone, and authors stays empty, because the text cannot be
    // split reliably.
    m.author = meta.author_name.value_or("");
  }

  // Names, series, genres, tags and the description stay as the server holds them: a book keeps
  // what was loaded, and only what the user changes is ever sent back.
  m.narrators = meta.narrators;
  if (!m.narrators.empty()) m.narrator = scanner::processor::join_texts(m.narrators, ", ");
  // The real server's listing sends "narratorName": "" for a book without narrator.
  else if (meta.narrator_name && !meta.narrator_name->empty())
    m.narrator = *meta.narrator_name;

  std::vector<SeriesInfo> candidates;
  if (!meta.series.empty()) {
    // The trim only tests for a blank name; the name goes in as the server wrote it. A list
    // holding nothing but blank names does not fall back on the joined text.
    for (const auto& s : meta.series)
      if (!text::trim(s.name).empty()) candidates.push_back({s.name, s.sequence, MetadataSource::Abs});
  } else if (meta.series_name && !text::trim(*meta.series_name).empty()) {
    candidates = series_from_name(*meta.series_name);
  }
  if (!candidates.empty()) {
    m.all_series = std::move(candidates);
    take_primary_series(m);
  }

  m.genres = meta.genres;

  // The item's own tags win, and those of its media are used only when it has none; the two are
  // not merged.
  const std::vector<std::string>* tags = !item.tags.empty() ? &item.tags : !media.tags.empty() ? &media.tags : nullptr;
  if (tags) m.tags = *tags;

  // An empty description is left absent, which lets merge_provider_results fill it, since that
  // tests for absence and not for empty text.
  if (meta.description && !meta.description->empty()) m.description = meta.description;
  // The server's cover path only tells that a cover exists; the address is built from the item's
  // id.
  if (media.cover_path) m.cover_url = settings.abs_base_url + "/api/items/" + item.id + "/cover";
  if (media.duration) m.runtime_minutes = ::genres::duration_minutes(*media.duration);

  // Filled after the fields above are settled, because most marks depend on them. Title, author
  // and narrator are marked as coming from the server even when empty, the others only when they
  // hold a value.
  MetadataSources sources;
  sources.title = sources.author = sources.narrator = MetadataSource::Abs;
  if (m.series) sources.series = MetadataSource::Abs;
  if (!m.genres.empty()) sources.genres = MetadataSource::Abs;
  if (m.description) sources.description = MetadataSource::Abs;
  if (m.publisher) sources.publisher = MetadataSource::Abs;
  if (m.year) sources.year = MetadataSource::Abs;
  m.sources = sources;
  m.confidence = calculate_abs_confidence(m);
  m.source_path = item.path;
  m.added_at = item.added_at;
  m.updated_at = item.updated_at;

  BookGroup g;
  g.id = item.id;
  g.group_name = m.title;
  for (std::size_t p = 0; p < media.audio_files.size(); ++p) {
    const AbsAudioFile& f = media.audio_files[p];
    if (!f.metadata) continue;
    AudioFile a;
    // p also counts files skipped for lack of metadata, so the made-up names keep the place in the
    // listing: when the first file is skipped, the second gets the item id with "_1" and the name
    // "Track 2".
    a.id = f.ino ? *f.ino : item.id + "_" + std::to_string(p);
    a.path = f.metadata->path.value_or("");
    a.filename = f.metadata->filename ? *f.metadata->filename : "Track " + std::to_string(p + 1);
    a.status = "ready";
    g.files.push_back(std::move(a));
  }
  // Counts the files kept, not those listed; a book without any file is Single as well.
  g.group_type = g.files.size() >= 2 ? GroupType::Chapters : GroupType::Single;
  g.metadata = std::move(m);
  g.total_changes = 0;
  g.scan_status = ScanStatus::LoadedFromFile;
  return g;
}

// Fills the gaps of m from the answers in the order given, so an earlier provider wins over a
// later one. Values already present stay, except that an unknown author is replaced when
// add_author is set; that flag also turns on the log lines of the single fields. The series list
// gathers entries from all answers.
void merge_provider_results(BookMetadata& m, const std::vector<custom_providers::CustomProviderResult>& answers,
                            bool add_author) {
  const series::SeriesProcessor proc = series::processor();
  // A book without a language is treated as English, as is any language text starting with "en",
  // such as "en-US" or "English". For other languages foreign series names are kept.
  const bool drop_foreign = !m.language || text::to_lower(*m.language).starts_with("en");
  auto named = [](const custom_providers::CustomSeriesEntry& e) { return e.series && !e.series->empty(); };
  for (const auto& r : answers) {
    const std::string& provider = r.provider_name;
    if (add_author && is_unknown_author(m.author) && r.author && !r.author->empty() &&
        text::to_lower(*r.author) != "unknown") {
      log::line("   ✍️  Added author from " + provider + ": '" + *r.author + "' (was: '" + m.author + "')");
      // Both forms are set together so that they agree; the provider's text counts as one author
      // even when it holds a comma.
      m.author = *r.author;
      m.authors = {*r.author};
    }
    // Series list.
    for (const auto& e : r.series) {
      if (!named(e)) continue;
      const std::string& n = *e.series;
      if (drop_foreign && proc.is_foreign_language(n)) {
        log::line("   🌍 Skipping foreign series: " + n);
        continue;
      }
      const std::string lower = text::to_lower(n);
      // Points into all_series and would dangle once push_back moves the list, so the branches
      // below use it only where nothing is added.
      SeriesInfo* listed = nullptr;
      for (auto& s : m.all_series)
        if (text::to_lower(s.name) == lower) {
          listed = &s;
          break;
        }
      // Tested for listed series too, so an offer judged invalid cannot supply a missing sequence
      // either.
      const bool valid = proc.is_valid(n, m.title, e.sequence);
      if (!valid) {
        log::line("   ⚠️ Skipping invalid series: " + n);
      } else if (!listed) {
        m.all_series.push_back({n, e.sequence, MetadataSource::CustomProvider});
        log::line("   📚 Added series to all_series: " + n + " #" + log::opt(e.sequence));
      } else if (e.sequence && !listed->sequence) {
        listed->sequence = e.sequence;
        log::line("   📚 Updated sequence for " + n + ": #" + log::opt(e.sequence));
      }
    }
    // Primary series and sequence.
    if (!m.series || m.series->empty()) {
      // The first named entry that passes the language test becomes the primary series for now.
      // Both callers run take_primary_series afterwards, which replaces it by the first entry of
      // the finished list unless that list is empty.
      for (const auto& e : r.series) {
        if (!named(e) || (drop_foreign && proc.is_foreign_language(*e.series))) continue;
        m.series = *e.series;
        m.sequence = e.sequence;
        if (add_author)
          log::line("   📚 Added primary series from " + provider + ": " + *e.series + " #" + log::opt(e.sequence));
        break;
      }
    } else if (!m.sequence || m.sequence->empty()) {
      const std::string current = text::to_lower(*m.series);
      for (const auto& e : r.series) {
        if (!named(e) || !e.sequence) continue;
        const std::string lower = text::to_lower(*e.series);
        // Either name may contain the other, so a book in "Harbour" can take the number offered
        // for "Harbour Tales", and the other way round.
        if (lower.find(current) == std::string::npos && current.find(lower) == std::string::npos) continue;
        m.sequence = e.sequence;
        if (add_author) log::line("   📚 Added sequence from " + provider + ": " + *e.series + " #" + *e.sequence);
        break;
      }
    }
    if (!m.description && r.description) {
      // When nothing is left once the header is stripped, the description stays absent and the
      // next answer gets its turn.
      std::string d = scanner::processor::strip_themes_tropes_header(*r.description);
      if (!d.empty()) m.description = std::move(d);
      if (add_author) log::line("   📝 Added description from " + provider);
    }
    // Provider genres go through the policy before they are stored; if it leaves none, the list is
    // still empty and the next answer is tried.
    if (m.genres.empty() && !r.genres.empty()) {
      m.genres = ::genres::enforce_genre_policy_with_split(r.genres);
      if (add_author) log::line("   🏷️  Added " + std::to_string(r.genres.size()) + " genres from " + provider);
    }
    if (!m.narrator && r.narrator) {
      m.narrator = r.narrator;
      if (add_author) log::line("   🎙️  Added narrator from " + provider);
    }
  }
}

// Runs the clean-up on the calling thread and returns when it is done, whatever the name suggests.
// Enrichment and rescan call it from pool threads, so it may run for several books at once.
std::vector<SeriesInfo> finalize_series_async(std::vector<SeriesInfo> series, const std::string& title,
                                              const std::string& author, const config::Config& settings,
                                              const std::optional<std::string>& language) {
  return series::process_with_gpt_fallback(series, title, author, settings, language);
}

// ---- commands ----

platform::Result<AbsImportResult> import_from_abs(const std::optional<AbsImportRequest>& request,
                                                  const events::Window& window) {
  // The settings are read anew for each import. settings refers into loaded, and the page and
  // enrichment tasks refer to settings, so loaded has to outlive both fan-outs.
  auto loaded = config::Config::load();
  if (!loaded.ok()) return platform::Err{loaded.error()};
  const config::Config& settings = loaded.value();
  platform::http::Options options;
  options.total_timeout = std::chrono::seconds(60);
  options.max_in_flight = kPagesInFlight;
  auto client = platform::http::make_client(options);
  if (!client.ok()) return platform::Err{client.error()};
  progress(window, events::kImportProgress, "fetching", "Fetching library from ABS...", 0, 0);

  // The first page gives the total; the other pages are then asked for at once, each read in
  // bulk as it arrives, and taken into the import in page order.
  auto first = fetch_listing_page(client.value(), settings, 0);
  if (!first.ok()) return platform::Err{first.error()};
  // Without a stated total the first page's own count stands in. If that page was full, one more
  // page is planned, and the loop after the fan-out reads on from there. At 100 items a page, a
  // total of 250 would plan pages 0 to 2.
  const std::uint64_t listed_total = first->total.value_or(first->items.size());
  // The listing ends with a short page: the one after the last full page, empty when the total
  // is a whole number of pages.
  const std::uint64_t planned = std::min(kMostPlannedPages, listed_total / kPageSize + 1);
  // Moved out by the task for page 0 and touched by no other, so it needs no lock.
  std::vector<AbsFullItem> first_items = std::move(first->items);

  // No request at all means no enrichment.
  const bool enrich = request && request->enrich_with_custom_providers;
  // Lets page tasks that have not begun give up without asking the server once the import has
  // ended. Tasks already running finish, and take drops what they bring.
  std::atomic<bool> stop{false};
  auto read_page = [&](std::uint64_t page) -> platform::Result<PageGroups> {
    if (stop.load()) return platform::Err{"stopped"};  // never taken in: the import has ended
    std::vector<AbsFullItem> items;
    if (page == 0) {
      items = std::move(first_items);
    } else {
      auto p = fetch_listing_page(client.value(), settings, page);
      if (!p.ok()) return platform::Err{p.error()};
      items = std::move(p->items);
    }
    return page_groups(client.value(), settings, std::move(items), enrich);
  };

  // The books are kept as records only for the enrichment; otherwise each page writes its
  // books' text at once, which is what the result is made of (a fraction of the records' size).
  AbsImportResult result;
  std::vector<BookGroup> groups;
  BookCounts counts;
  // Room for the books the first page announced, so the lists do not grow by doubling (a
  // book group is over a kilobyte); a total past the bound grows as pages come.
  const std::uint64_t room = std::min<std::uint64_t>(listed_total, kMostReservedBooks);
  if (enrich) groups.reserve(room);
  result.ids.reserve(room);
  std::vector<std::string> missing;
  std::unordered_set<std::string> seen;
  std::optional<std::string> failure;
  std::uint64_t listed = 0, kept = 0, next_page = 0;
  bool ended = false;  // a short page came, or the import failed
  // Takes in one page, in page order: adds up totals, books, ids and missing names, and decides
  // whether the listing has ended. next_page is raised even after the end, since the sink below
  // looks for waiting pages by that number.
  auto take = [&](platform::Result<PageGroups> r) {
    const std::uint64_t page = next_page++;
    if (ended) return;
    // Because pages come here in order, the failure reported is that of the lowest failed page,
    // and an error on a page past the end of the listing does not spoil the import.
    if (!r.ok()) {
      failure = r.error();
      ended = true;
      stop = true;
      return;
    }
    PageGroups& p = r.value();
    bool any_new = false;
    // insert has to stand before ||: the other way round, the first new id would end the
    // evaluation for the rest, and they would never enter seen.
    for (auto& id : p.ids) any_new = seen.insert(std::move(id)).second || any_new;
    listed += p.ids.size();
    progress(window, events::kImportProgress, "fetching", "Fetching... " + std::to_string(listed) + " items loaded",
             listed, listed_total);
    kept += p.kept;
    // Depending on enrich, either the records or the written text of a page is empty, so one of
    // these two steps adds nothing.
    std::move(p.groups.begin(), p.groups.end(), std::back_inserter(groups));
    result.groups.add(std::move(p.written));
    std::move(p.group_ids.begin(), p.group_ids.end(), std::back_inserter(result.ids));
    counts.add(p.counts);
    std::move(p.missing.begin(), p.missing.end(), std::back_inserter(missing));
    // Judged by the ids listed, not by the books made: items left out still fill the page, and
    // counting books could end the import too early.
    if (p.ids.size() < kPageSize) {
      ended = true;
      stop = true;
    } else if (!any_new) {
      // A server that keeps answering full pages of items already loaded would never end.
      failure = "Failed to fetch from ABS: page " + std::to_string(page) +
                " held only items already loaded; the server keeps repeating its listing";
      ended = true;
      stop = true;
    }
  };
  {
    // The work list holds page numbers from 0, so the position passed to the sink and the page
    // number are the same.
    std::vector<std::uint64_t> pages(planned);
    for (std::uint64_t i = 0; i < planned; ++i) pages[i] = i;
    std::map<std::uint64_t, platform::Result<PageGroups>> waiting;  // come before an earlier page
    platform::fan_out(pages, kPagesAtOnce, read_page,
                      [&](std::size_t i, platform::Result<PageGroups> r) {
                        waiting.emplace(pages[i], std::move(r));
                        // Each arrival releases the unbroken run that starts at next_page: with
                        // page 0 taken and 2 and 3 waiting, page 1 lets all three through. take
                        // raises next_page, so the search is made anew after each erase.
                        for (auto it = waiting.find(next_page); it != waiting.end(); it = waiting.find(next_page)) {
                          take(std::move(it->second));
                          waiting.erase(it);
                        }
                      });
  }
  // More items than the first page said: on, page by page, until a short page.
  while (!ended) take(read_page(next_page));
  // A failed import returns none of its books, though the server values remembered for pages
  // already converted remain.
  if (failure) return platform::Err{*failure};
  // The pages' bulk answers were read on pool threads, each with its own allocator arena; once
  // freed they stay resident there unless handed back, and the result is yet to be written.
  ::malloc_trim(0);
  // The books were made as their pages came; the page shows the listing's progress while it
  // lasts, then theirs.
  progress(window, events::kImportProgress, "processing", "Processing " + std::to_string(kept) + " items...", 0, kept);
  // For 45 items the messages say 1, 21, 41 and 45.
  for (std::uint64_t i = 0; i < kept; ++i)
    if (i % 20 == 0 || i + 1 == kept)
      progress(window, events::kImportProgress, "processing",
               "Processing... " + std::to_string(i + 1) + "/" + std::to_string(kept), i + 1, kept);
  log::line("📥 Listed " + std::to_string(listed) + " items of ABS in " + std::to_string(next_page) + " pages");
  log_import_summary(counts);
  std::string missing_text;
  if (!missing.empty()) {
    // Starts with a semicolon because it is appended to the text of the log line and of the final
    // message; with nothing missing it stays empty and both read as usual.
    missing_text = "; " + std::to_string(missing.size()) + (missing.size() == 1 ? " book" : " books") +
                   " the server no longer gives: ";
    // The comma goes before every name but the first. With 12 books missing, ten are named and
    // "and 2 more" follows.
    for (std::size_t k = 0; k < missing.size() && k < kMissingNamed; ++k)
      missing_text += (k ? ", " : "") + missing[k];
    if (missing.size() > kMissingNamed) missing_text += " and " + std::to_string(missing.size() - kMissingNamed) + " more";
    log::line("   ⚠️ Left out of the import" + missing_text);
  }
  // When enriching, this equals groups.size(), since each book was counted once as its record was
  // made; the indexing of groups below rests on that.
  const std::size_t g = counts.books;

  if (enrich) {
    progress(window, events::kImportProgress, "enriching",
             "Enriching " + std::to_string(g) + " books with Goodreads/Hardcover...", 0, g);
    log::line("🔌 Enriching " + std::to_string(g) + " books with custom providers...");
    // The tasks are given positions and not records, so the originals stay in groups for the sink
    // to fall back on.
    std::vector<std::size_t> positions(g);
    for (std::size_t k = 0; k < g; ++k) positions[k] = k;
    std::vector<BookGroup> finished;
    finished.reserve(g);
    platform::fan_out(
        positions, kBooksInFlight,
        [&](std::size_t k) { return enrich_group_with_providers(k, groups[k], settings, window, g); },
        [&](std::size_t k, platform::Result<BookGroup> r) {
          // A failed task gives back the book as it was imported, so no book is lost. Its original
          // may be moved out here because the task that copied it has ended.
          finished.push_back(r.ok() ? std::move(r).value() : std::move(groups[k]));
        });
    // In the order the enrichment finished them, as the page has always had them.
    result.ids.clear();
    // The ids gathered in listing order are replaced by those of the list written next, so that
    // ids and groups run in the same order.
    for (const auto& book : finished) result.ids.push_back(book.id);
    result.groups.add(finished);
  }

  progress(window, events::kImportProgress, "complete",
           "Imported " + std::to_string(g) + " books from ABS" + missing_text, g, g);
  log::line("📚 Imported " + std::to_string(g) + " books from ABS library");
  result.total_imported = g;
  return result;
}

namespace {

// Holds the limits for rescans that are given none of their own; mu guards limits.
struct RescanLimitsSeam {
  std::mutex mu;
  std::optional<RescanLimits> limits;
};

// A local static is built once, on first use, even when several threads arrive together, so it
// does not depend on the order in which global objects are built.
RescanLimitsSeam& rescan_limits_seam() {
  static RescanLimitsSeam seam;
  return seam;
}

}  // namespace

// Applies to rescans started later without limits of their own; an empty value brings back the
// defaults. A running rescan works on its own copy and is not affected.
void set_rescan_limits(std::optional<RescanLimits> limits) {
  std::lock_guard lock(rescan_limits_seam().mu);
  rescan_limits_seam().limits = std::move(limits);
}

// Gives one group for each requested book. Mode "genres_only" maps the genres on this thread,
// without clean-up, providers or time limits; other modes run rescan_one_group for several books
// at once. Those groups are stored as their results come in, so they are to be matched by id and
// not by position.
platform::Result<AbsRescanResult> rescan_abs_imports(const AbsRescanRequest& request, const events::Window& window,
                                                     const std::optional<RescanLimits>& given) {
  // The argument comes first, then the limits set by set_rescan_limits, then the defaults. They
  // are copied under the lock, which is released before the long work begins.
  const RescanLimits limits = given ? *given : [] {
    std::lock_guard lock(rescan_limits_seam().mu);
    return rescan_limits_seam().limits.value_or(RescanLimits{});
  }();
  auto loaded = config::Config::load();
  if (!loaded.ok()) return platform::Err{loaded.error()};
  const config::Config& settings = loaded.value();
  const std::size_t n = request.groups.size();

  bool use_providers = request.enrich_with_custom_providers;
  // This mode turns the providers on by itself when at least one is enabled in the settings; the
  // other modes go by the request alone.
  if (request.mode == "force_fresh" && !use_providers) {
    std::size_t enabled = 0;
    for (const auto& p : settings.custom_providers) enabled += p.enabled ? 1 : 0;
    if (enabled > 0) {
      log::line("   🔌 Auto-enabling custom providers (found " + std::to_string(enabled) + " enabled in config)");
      use_providers = true;
    }
  }
  log::line("🔄 Rescan ABS imports: " + std::to_string(n) + " books, mode=" + request.mode +
            ", fields=" + (request.fields ? scanner::processor::join_texts(*request.fields, ", ") : std::string("all")) +
            (use_providers ? " + custom providers" : ""));
  progress(window, events::kRescanProgress, "starting", "Rescanning " + std::to_string(n) + " books...", 0, n);

  AbsRescanResult result;
  result.groups.reserve(n);
  if (request.mode == "genres_only") {
    for (std::size_t j = 0; j < n; ++j) {
      result.groups.push_back(request_group(request.groups[j], ScanStatus::LoadedFromFile));
      // Reports at 0, 20, 40 and so on; the full count comes with the final event.
      if (j % 20 == 0)
        progress(window, events::kRescanProgress, "processing",
                 "Cleaning genres... " + std::to_string(j) + "/" + std::to_string(n), j, n);
    }
  } else {
    // Shared by all tasks through a reference, so it has to live until the fan-out has returned.
    std::atomic<std::size_t> started{0};
    platform::fan_out(
        request.groups, kBooksInFlight,
        [&](const AbsRescanGroup& q) {
          return rescan_one_group(q, settings, window, request.fields, n, started, use_providers, limits);
        },
        [&](std::size_t i, platform::Result<std::pair<BookGroup, bool>> r) {
          // A task that broke off is replaced by the group made from its request, so the book
          // still appears in the result and is counted as failed.
          auto [group, failed] = r.ok() ? std::move(r).value() : failed_group(request.groups[i]);
          result.total_failed += failed ? 1 : 0;
          result.groups.push_back(std::move(group));
        });
  }
  // groups holds the failed books as well, so the difference cannot fall below zero: 10 books with
  // 2 failed give 8.
  result.total_rescanned = result.groups.size() - result.total_failed;
  progress(window, events::kRescanProgress, "complete",
           "Done! " + std::to_string(result.total_rescanned) + " rescanned, " + std::to_string(result.total_failed) +
               " failed",
           n, n);
  log::line("✅ ABS rescan complete: " + std::to_string(result.total_rescanned) + " rescanned, " +
            std::to_string(result.total_failed) + " failed");
  return result;
}

}  // namespace commands::abs
