// The vocabulary commands: approved genre and tag listings, single-tag mapping, the tag and
// genre policies for one book, and the local genre/tag clean-up of a list of books.
// Every function is pure over constant tables (cleanup_genres also writes log lines); any
// thread may call any of them at any time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/record.h"

namespace commands::genres {

// One book of a clean-up request.
struct GenreCleanupGroup {
  std::string id;
  std::string title;
  std::string author;  // accepted, not used
  std::optional<std::string> series{};  // accepted, not used
  std::vector<std::string> genres;
  std::optional<std::vector<std::string>> tags{};
  std::optional<double> duration_seconds{};
};

struct GenreCleanupRequest {
  std::vector<GenreCleanupGroup> groups;
};

// The outcome for one book.
struct GenreCleanupResult {
  std::string id;
  std::vector<std::string> original_genres;
  std::vector<std::string> cleaned_genres;
  std::vector<std::string> original_tags;
  std::vector<std::string> cleaned_tags;
  bool changed = false;
};

struct GenreCleanupResponse {
  std::vector<GenreCleanupResult> results;
  std::uint64_t total_cleaned = 0;
  std::uint64_t total_unchanged = 0;
};

constexpr auto describe(platform::record::Tag<GenreCleanupGroup>) {
  using namespace platform::record;
  using T = GenreCleanupGroup;
  return fields<T>("GenreCleanupGroup", field("id", &T::id, required),
                   field("title", &T::title, required), field("author", &T::author, required),
                   field("series", &T::series), field("genres", &T::genres, required),
                   field("tags", &T::tags), field("duration_seconds", &T::duration_seconds));
}

constexpr auto describe(platform::record::Tag<GenreCleanupRequest>) {
  using namespace platform::record;
  using T = GenreCleanupRequest;
  return fields<T>("GenreCleanupRequest", field("groups", &T::groups, required));
}

constexpr auto describe(platform::record::Tag<GenreCleanupResult>) {
  using namespace platform::record;
  using T = GenreCleanupResult;
  return fields<T>("GenreCleanupResult", field("id", &T::id, required),
                   field("original_genres", &T::original_genres, required),
                   field("cleaned_genres", &T::cleaned_genres, required),
                   field("original_tags", &T::original_tags, required),
                   field("cleaned_tags", &T::cleaned_tags, required),
                   field("changed", &T::changed, required));
}

constexpr auto describe(platform::record::Tag<GenreCleanupResponse>) {
  using namespace platform::record;
  using T = GenreCleanupResponse;
  return fields<T>("GenreCleanupResponse", field("results", &T::results, required),
                   field("total_cleaned", &T::total_cleaned, required),
                   field("total_unchanged", &T::total_unchanged, required));
}

// The 60 approved genres in vocabulary order.
std::vector<std::string> get_approved_genres();
// The approved tag `tag` maps to, or none.
std::optional<std::string> map_single_tag(const std::string& tag);
// The 311 approved tags in vocabulary order, the repeated entry included.
std::vector<std::string> get_approved_tags();
// The 21 display categories, category name -> its tags; member order is not defined.
std::unordered_map<std::string, std::vector<std::string>> get_tags_by_category();
// The tag policy over `tags`, then the length tag for `duration_seconds` when one is given.
std::vector<std::string> normalize_tags_local(const std::vector<std::string>& tags,
                                              std::optional<double> duration_seconds);
// The genre policy (with splitting) over the non-blank `genres`; the other inputs are ignored.
std::vector<std::string> normalize_genres_local(const std::vector<std::string>& genres,
                                                const std::optional<std::string>& title,
                                                const std::optional<std::string>& series,
                                                const std::optional<std::string>& author);
// Cleans each book's genres and tags with the policies and reports what changed. Never fails.
GenreCleanupResponse cleanup_genres(const GenreCleanupRequest& request);

}  // namespace commands::genres
