// The author and subtitle fixers: for each book whose author (or subtitle) fails its quality
// test, the server's provider search is asked first and the language model after it. Each batch
// runs 50 books at once, while the provider searches of both fixers together keep at most 30
// requests in flight to the server. They block their caller (they run as tasks), never fail for
// one book, only return proposals and keep no state of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "platform/record.h"
#include "platform/result.h"

namespace commands::genres {

// One book of the author fixer; the array form holds the first five values, then the list.
struct AuthorFixRequest {
  std::string id;
  std::string title;
  std::string current_author;
  std::optional<std::string> narrator{};
  std::optional<std::string> series{};
  // The book's authors one entry per person; empty: the people current_author names.
  std::vector<std::string> current_authors{};
};

struct AuthorFixResult {
  std::string id;
  std::string title;
  std::optional<std::string> author{};  // the current author when skipped
  // The authors one entry per person: the current ones when skipped, the new ones when fixed.
  std::vector<std::string> authors{};
  std::optional<std::string> source{};  // "ABS" or "GPT" when fixed
  bool fixed = false;
  bool skipped = false;
  std::optional<std::string> error{};
};

struct AuthorFixResponse {
  std::vector<AuthorFixResult> results;
  std::uint64_t total_fixed = 0;
  std::uint64_t total_skipped = 0;
  std::uint64_t total_failed = 0;
};

// One book of the subtitle fixer; the array form holds exactly the four values.
struct SubtitleFixRequest {
  std::string id;
  std::string title;
  std::string author;
  std::optional<std::string> current_subtitle{};
};

struct SubtitleFixResult {
  std::string id;
  std::string title;
  std::optional<std::string> subtitle{};  // the current subtitle when skipped
  std::optional<std::string> source{};    // "ABS", "GPT-Lookup" or "GPT-Generated" when fixed
  bool fixed = false;
  bool skipped = false;
  std::optional<std::string> error{};  // never set by this fixer
};

struct SubtitleFixResponse {
  std::vector<SubtitleFixResult> results;
  std::uint64_t total_fixed = 0;
  std::uint64_t total_skipped = 0;  // books with nothing found count here too
  std::uint64_t total_failed = 0;
};

constexpr auto describe(platform::record::Tag<AuthorFixRequest>) {
  using namespace platform::record;
  using T = AuthorFixRequest;
  return fields<T>("AuthorFixRequest", field("id", &T::id, required), field("title", &T::title, required),
                   field("current_author", &T::current_author, required), field("narrator", &T::narrator),
                   field("series", &T::series), field("current_authors", &T::current_authors))
      .array_at_least(5);
}

constexpr auto describe(platform::record::Tag<AuthorFixResult>) {
  using namespace platform::record;
  using T = AuthorFixResult;
  return fields<T>("AuthorFixResult", field("id", &T::id, required), field("title", &T::title, required),
                   field("author", &T::author), field("authors", &T::authors),
                   field("source", &T::source), field("fixed", &T::fixed, required),
                   field("skipped", &T::skipped, required), field("error", &T::error));
}

constexpr auto describe(platform::record::Tag<AuthorFixResponse>) {
  using namespace platform::record;
  using T = AuthorFixResponse;
  return fields<T>("AuthorFixResponse", field("results", &T::results, required),
                   field("total_fixed", &T::total_fixed, required),
                   field("total_skipped", &T::total_skipped, required),
                   field("total_failed", &T::total_failed, required));
}

constexpr auto describe(platform::record::Tag<SubtitleFixRequest>) {
  using namespace platform::record;
  using T = SubtitleFixRequest;
  return fields<T>("SubtitleFixRequest", field("id", &T::id, required), field("title", &T::title, required),
                   field("author", &T::author, required), field("current_subtitle", &T::current_subtitle))
      .whole_array();
}

constexpr auto describe(platform::record::Tag<SubtitleFixResult>) {
  using namespace platform::record;
  using T = SubtitleFixResult;
  return fields<T>("SubtitleFixResult", field("id", &T::id, required), field("title", &T::title, required),
                   field("subtitle", &T::subtitle), field("source", &T::source),
                   field("fixed", &T::fixed, required), field("skipped", &T::skipped, required),
                   field("error", &T::error));
}

constexpr auto describe(platform::record::Tag<SubtitleFixResponse>) {
  using namespace platform::record;
  using T = SubtitleFixResponse;
  return fields<T>("SubtitleFixResponse", field("results", &T::results, required),
                   field("total_fixed", &T::total_fixed, required),
                   field("total_skipped", &T::total_skipped, required),
                   field("total_failed", &T::total_failed, required));
}

// True when `author` looks like a real author's name for the book titled `title`: not a
// placeholder, the title, a series mention, markup, web or credit text, mostly non-letters,
// nor too short or too long.
bool is_good_author(std::string_view author, std::string_view title);

// True when `subtitle` looks like a real subtitle of the book: not a placeholder, the title or
// author, a piece of the title, markup or junk; typical subtitle phrases always pass.
bool is_good_subtitle(std::string_view subtitle, std::string_view title, std::string_view author);

// The authors of every book. Each person of a book is judged on their own; a book whose people
// are all good is skipped unless `force`. A found author that is one of the book's good people
// keeps them (skipped, nothing changed); one that is none of them gives the people it names
// (fixed). Fails only with the missing-key text.
platform::Result<AuthorFixResponse> fix_authors_batch(std::vector<AuthorFixRequest> books,
                                                      const ::config::Config& config, bool force);

// A proposed subtitle for every book. Fails only with the missing-key text.
platform::Result<SubtitleFixResponse> fix_subtitles_batch(std::vector<SubtitleFixRequest> books,
                                                          const ::config::Config& config, bool force);

}  // namespace commands::genres
