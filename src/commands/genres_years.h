// The publication year resolver: for each book of a batch, the year of its first publication,
// decided by the language model with Open Library and Google Books candidates as a hint.
// fix_years_batch blocks its caller (a task of the command pool), runs at most 10 books at once
// and never fails for one book. The Open Library and Google Books look-ups are shared with the
// external-data gathering. Every function may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "platform/record.h"
#include "platform/result.h"

namespace commands::genres {

// One book of the batch. Only the year fields of a gathering are read; the dates are accepted.
struct YearFixRequest {
  std::string id;
  std::string title;
  std::string author;
  std::optional<std::string> current_year{};
  std::optional<std::string> series{};
  std::optional<std::string> description{};
  std::optional<std::string> ol_year{};
  std::optional<std::string> ol_date{};
  std::optional<std::string> gb_year{};
  std::optional<std::string> gb_date{};
  std::optional<std::string> provider_year{};
};

// One book's outcome: fixed, kept (skipped) or failed (error set, everything else null).
struct YearFixResult {
  std::string id;
  std::string title;
  std::optional<std::string> year{};
  std::optional<std::string> pub_date{};
  std::optional<std::string> pub_tag{};
  std::optional<std::string> source{};
  bool fixed = false;
  bool skipped = false;
  std::optional<std::string> error{};
};

// The results in the order the books finished.
struct YearFixResponse {
  std::vector<YearFixResult> results;
  std::uint64_t total_fixed = 0;
  std::uint64_t total_skipped = 0;
  std::uint64_t total_failed = 0;
};

// One candidate year and where it came from ("OpenLibrary", "GoogleBooks", "CustomProvider").
struct SourceDate {
  std::int32_t year = 0;
  std::string source;
};

// What a book's candidates say together.
struct MultiSourceResult {
  enum class Kind { Agree, Single, Disagree, NoSources };
  Kind kind = Kind::NoSources;
  std::string year;                 // Agree, Single
  std::string source;               // Agree: "<source> (confirmed)"; Single: the source
  std::vector<std::int32_t> years;  // Disagree: every candidate year, in candidate order
};

// A year and its date ("YYYY-MM-DD") as a look-up found them.
using PubDate = std::pair<std::int32_t, std::string>;

// How a look-up waits before another attempt; tests give one that does not sleep.
using Wait = std::function<void(std::chrono::milliseconds)>;
// Sleeps the calling thread for the duration.
void sleep_wait(std::chrono::milliseconds duration);

// At most this many books are resolved at once.
inline constexpr std::size_t kYearFixInFlight = 10;

// Fails with "OpenAI API key not configured. Go to Settings to add it." when the settings hold
// no key; otherwise one result per book, at most kYearFixInFlight books at once.
platform::Result<YearFixResponse> fix_years_batch(std::vector<YearFixRequest> books,
                                                  const ::config::Config& settings, bool force,
                                                  const Wait& wait = sleep_wait);

// One book, as fix_years_batch works on it. Never fails: a failure is the result's error.
YearFixResult fix_single_year(const YearFixRequest& book, const std::string& api_key, bool force,
                              const Wait& wait = sleep_wait);

// True for a whole number (optional sign, digits only, 32-bit) from 1800 to 2030.
bool is_valid_year(std::string_view text);

// (year text, date text) of a Google Books date: "1954", "1954-07" or "1954-07-29".
std::pair<std::string, std::string> parse_google_date(std::string_view text);

// $QUILLANE_OPENLIBRARY_URL / $QUILLANE_GOOGLEBOOKS_URL without trailing "/", or the real
// services' addresses.
std::string openlibrary_base_url();
std::string googlebooks_base_url();

// The first matching Open Library document's first-publication year, up to 3 attempts (waits
// of 1000 and 1500 ms between them, 15 s each); absent when nothing matched or every attempt
// failed. lookup_open_library_pub is the same look-up.
std::optional<PubDate> lookup_open_library_inner(const std::string& title, const std::string& author,
                                                 const Wait& wait = sleep_wait);
std::optional<PubDate> lookup_open_library_pub(const std::string& title, const std::string& author,
                                               const Wait& wait = sleep_wait);

// The earliest published date among the matching Google Books volumes, with the same attempts;
// absent when none matched. lookup_google_books_pub is the same look-up.
std::optional<PubDate> lookup_google_books_inner(const std::string& title, const std::string& author,
                                                 const Wait& wait = sleep_wait);
std::optional<PubDate> lookup_google_books_pub(const std::string& title, const std::string& author,
                                               const Wait& wait = sleep_wait);

// Both look-ups at once, summarised (with log lines).
MultiSourceResult lookup_publication_date_multi(const std::string& title, const std::string& author,
                                                const Wait& wait = sleep_wait);

// The summary of a request's pre-fetched year fields (only those that read as integers).
MultiSourceResult build_multi_source_from_prefetched(const YearFixRequest& book);

// The summary of candidates in the order added; `live` switches the summary's log lines on.
MultiSourceResult summarize_sources(const std::vector<SourceDate>& candidates, bool live);

// The language-model prompt for a book with the hint of its candidates.
std::string build_year_prompt(const YearFixRequest& book, const MultiSourceResult& sources);

// The fixed task block that ends every prompt.
const std::string& year_task_block();

// Whether a look-up's entry matches the requested title / author (both look-ups).
bool title_matches(std::string_view requested, std::string_view entry);
bool author_matches(std::string_view requested, const std::vector<std::string>& entry_names);

constexpr auto describe(platform::record::Tag<YearFixRequest>) {
  using namespace platform::record;
  using T = YearFixRequest;
  return fields<T>("YearFixRequest", field("id", &T::id, required), field("title", &T::title, required),
                   field("author", &T::author, required), field("current_year", &T::current_year),
                   field("series", &T::series), field("description", &T::description),
                   field("ol_year", &T::ol_year), field("ol_date", &T::ol_date), field("gb_year", &T::gb_year),
                   field("gb_date", &T::gb_date), field("provider_year", &T::provider_year));
}

constexpr auto describe(platform::record::Tag<YearFixResult>) {
  using namespace platform::record;
  using T = YearFixResult;
  return fields<T>("YearFixResult", field("id", &T::id, required), field("title", &T::title, required),
                   field("year", &T::year), field("pub_date", &T::pub_date), field("pub_tag", &T::pub_tag),
                   field("source", &T::source), field("fixed", &T::fixed, required),
                   field("skipped", &T::skipped, required), field("error", &T::error));
}

constexpr auto describe(platform::record::Tag<YearFixResponse>) {
  using namespace platform::record;
  using T = YearFixResponse;
  return fields<T>("YearFixResponse", field("results", &T::results, required),
                   field("total_fixed", &T::total_fixed, required),
                   field("total_skipped", &T::total_skipped, required),
                   field("total_failed", &T::total_failed, required));
}

}  // namespace commands::genres
