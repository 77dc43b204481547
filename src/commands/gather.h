// The external-data gathering: for each book of a selection, what the server's provider search,
// the custom providers, Open Library and Google Books say about it, as one flat record, with one
// "gather-progress" event per finished book. gather_external_data blocks its caller (a task of
// the command pool), runs at most 25 books at once and the four searches of a book at once, and
// never fails for a book. Nothing is cached. Any thread may call it.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/genres_years.h"
#include "config/config.h"
#include "main/events.h"
#include "platform/record.h"

namespace commands::gather {

// One book to gather for (also read from an array of its three texts).
struct GatherRequest {
  std::string id;
  std::string title;
  std::string author;
};

// What the sources said about one book; absent values are written as null.
struct GatheredBookData {
  std::string id;
  std::optional<std::string> abs_title{}, abs_author{}, abs_subtitle{}, abs_series{}, abs_sequence{},
      abs_narrator{}, abs_year{}, abs_description{};
  std::optional<std::string> isbn{}, asin{}, provider_year{}, provider_description{};
  std::vector<std::string> provider_genres{};
  std::optional<std::string> provider_narrator{};
  std::optional<std::string> ol_year{}, ol_date{}, gb_year{}, gb_date{};
};

// The records in the order the books finished; total is the number of books asked for.
struct GatherBatchResponse {
  std::vector<GatheredBookData> results;
  std::uint64_t total = 0;
};

// At most this many books are gathered at once.
inline constexpr std::size_t kGatherInFlight = 25;

// Every book, at most kGatherInFlight at once; never fails.
GatherBatchResponse gather_external_data(const std::vector<GatherRequest>& books, const ::config::Config& settings,
                                         const events::Window& window,
                                         const genres::Wait& wait = genres::sleep_wait);

// One book: the four searches at once, then its record and its event, whose `current` is the
// counter after this book's increment.
GatheredBookData gather_single_book(const GatherRequest& book, const ::config::Config& settings,
                                    const events::Window& window, std::atomic<std::uint64_t>& finished,
                                    std::uint64_t total, const genres::Wait& wait = genres::sleep_wait);

constexpr auto describe(platform::record::Tag<GatherRequest>) {
  using namespace platform::record;
  using T = GatherRequest;
  return fields<T>("GatherRequest", field("id", &T::id, required), field("title", &T::title, required),
                   field("author", &T::author, required));
}

constexpr auto describe(platform::record::Tag<GatheredBookData>) {
  using namespace platform::record;
  using T = GatheredBookData;
  return fields<T>("GatheredBookData", field("id", &T::id, required), field("abs_title", &T::abs_title),
                   field("abs_author", &T::abs_author), field("abs_subtitle", &T::abs_subtitle),
                   field("abs_series", &T::abs_series), field("abs_sequence", &T::abs_sequence),
                   field("abs_narrator", &T::abs_narrator), field("abs_year", &T::abs_year),
                   field("abs_description", &T::abs_description), field("isbn", &T::isbn), field("asin", &T::asin),
                   field("provider_year", &T::provider_year),
                   field("provider_description", &T::provider_description),
                   field("provider_genres", &T::provider_genres, required),
                   field("provider_narrator", &T::provider_narrator), field("ol_year", &T::ol_year),
                   field("ol_date", &T::ol_date), field("gb_year", &T::gb_year), field("gb_date", &T::gb_date));
}

constexpr auto describe(platform::record::Tag<GatherBatchResponse>) {
  using namespace platform::record;
  using T = GatherBatchResponse;
  return fields<T>("GatherBatchResponse", field("results", &T::results, required),
                   field("total", &T::total, required));
}

}  // namespace commands::gather
