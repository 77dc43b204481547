/*
 * Runs four lookups for each book side by side, with several books in flight, and flattens the
 * answers into one record per book. gather_external_data owns the counter of finished books and
 * hands it to every gather_single_book call, which numbers its progress event from it. Sources
 * that give nothing leave their fields empty, and a book whose task fails still yields a record
 * holding its id.
 */
#include "commands/gather.h"

#include <functional>
#include <mutex>

#include "abs_search.h"
#include "custom_providers/search.h"
#include "platform/fanout.h"
#include "platform/log.h"

namespace commands::gather {
namespace {

const char* mark(bool found) { return found ? "✓" : "✗"; }

// Sets `field` to `value` unless it already holds one.
void fill(std::optional<std::string>& field, const std::optional<std::string>& value) {
  if (!field) field = value;
}

}  // namespace

GatheredBookData gather_single_book(const GatherRequest& book, const ::config::Config& settings,
                                    const events::Window& window, std::atomic<std::uint64_t>& finished,
                                    std::uint64_t total, const genres::Wait& wait) {
  GatheredBookData out{book.id};
  std::optional<abs_search::AbsSearchResult> server;
  std::vector<custom_providers::CustomProviderResult> providers;
  std::optional<genres::PubDate> ol, gb;
  // Each search writes its own local variable, so they need no lock among themselves, but all four
  // must be finished before the code below reads them. A search without an answer leaves its
  // variable empty, so the statuses are ignored.
  const std::vector<std::function<void()>> searches = {
      [&] { server = abs_search::search_metadata_waterfall(settings, book.title, book.author); },
      [&] { providers = custom_providers::search_custom_providers(settings, book.title, book.author); },
      [&] { ol = genres::lookup_open_library_pub(book.title, book.author, wait); },
      [&] { gb = genres::lookup_google_books_pub(book.title, book.author, wait); }};
  platform::fan_out(searches, searches.size(), [](const std::function<void()>& f) { f(); },
                    [](std::size_t, const platform::Status&) {});

  if (server) {
    out.abs_title = server->title;
    out.abs_author = server->author;
    out.abs_subtitle = server->subtitle;
    out.abs_narrator = server->narrator;
    out.abs_year = server->published_year;
    out.abs_description = server->description;
    if (!server->series.empty()) {
      out.abs_series = server->series.front().series;
      out.abs_sequence = server->series.front().sequence;
    }
  }
  // Fields are filled one by one and the earlier provider wins: if the first gives just an ISBN
  // and the second an ISBN and an ASIN, the record holds the first's ISBN and the second's ASIN.
  for (const auto& p : providers) {
    fill(out.isbn, p.isbn);
    fill(out.asin, p.asin);
    fill(out.provider_year, p.published_year);
    fill(out.provider_description, p.description);
    fill(out.provider_narrator, p.narrator);
    if (out.provider_genres.empty()) out.provider_genres = p.genres;
  }
  if (ol) {
    out.ol_year = std::to_string(ol->first);
    out.ol_date = ol->second;
  }
  if (gb) {
    out.gb_year = std::to_string(gb->first);
    out.gb_date = gb->second;
  }
  platform::log::line("   📡 " + book.title + " : ABS=" + mark(out.abs_title.has_value()) +
                      " Provider=" + mark(out.isbn || out.asin) + " OL=" + mark(out.ol_year.has_value()) +
                      " GB=" + mark(out.gb_year.has_value()));
  {
    // Numbered and sent under one lock, so that the events go out as 1, 2, 3... even when two
    // books finish at the same moment.
    static std::mutex order;
    std::lock_guard<std::mutex> lock(order);
    // fetch_add returns the old value, so the first book to finish gets 1.
    const std::uint64_t current = finished.fetch_add(1) + 1;
    events::emit(window, events::kGatherProgress, events::GatherProgressEvent{current, total, book.title});
  }
  return out;
}

GatherBatchResponse gather_external_data(const std::vector<GatherRequest>& books, const ::config::Config& settings,
                                         const events::Window& window, const genres::Wait& wait) {
  platform::log::line("📡 Phase 1: Gathering external data for " + std::to_string(books.size()) + " books");
  std::atomic<std::uint64_t> finished{0};
  GatherBatchResponse out;
  out.total = books.size();
  platform::fan_out(
      books, kGatherInFlight,
      [&](const GatherRequest& book) { return gather_single_book(book, settings, window, finished, out.total, wait); },
      [&](std::size_t i, platform::Result<GatheredBookData> r) {
        // Results arrive in the order books finish, so i is what ties a failed one back to its
        // book's id. The push_back takes no lock and relies on fan_out delivering results one at a
        // time.
        out.results.push_back(r.ok() ? std::move(r).value() : GatheredBookData{books[i].id});
      });
  platform::log::line("✅ Phase 1 complete: gathered data for " + std::to_string(out.results.size()) + " books");
  return out;
}

}  // namespace commands::gather
