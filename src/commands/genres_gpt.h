// The language-model fixers of the vocabulary commands: descriptions checked and rewritten,
// tags chosen from the taxonomy, genres cleaned onto the approved list. Each batch runs its
// books 25 at a time and never fails for one book; they only return proposals and send no
// events. All block their caller (they run as tasks) and keep no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "platform/record.h"
#include "platform/result.h"

namespace commands::genres {

// One book of the description fixer; the array form holds exactly the five values.
struct DescriptionFixRequest {
  std::string id;
  std::string title;
  std::string author;
  std::vector<std::string> genres;
  std::optional<std::string> description{};
};

struct DescriptionFixResult {
  std::string id;
  std::string title;
  std::optional<std::string> original_description{};
  std::optional<std::string> new_description{};  // only when fixed
  bool was_bad = false;                           // went through the fix step
  bool fixed = false;                             // the fix step gave a new description
  std::optional<std::string> mismatch_reason{};   // why the fix step ran
  std::optional<std::string> extracted_narrator{};
  std::optional<std::string> error{};
};

struct DescriptionFixResponse {
  std::vector<DescriptionFixResult> results;
  std::uint64_t total_fixed = 0;
  std::uint64_t total_skipped = 0;
  std::uint64_t total_failed = 0;
};

// One book of the tag assignment; the array form holds the first six values, then the tags.
struct GptTagRequest {
  std::string id;
  std::string title;
  std::string author;
  std::vector<std::string> genres;
  std::optional<std::string> description{};
  std::optional<std::uint32_t> duration_minutes{};
  std::vector<std::string> tags{};  // the book's tags as they stand
};

struct GptTagResult {
  std::string id;
  std::string title;
  std::vector<std::string> suggested_tags;  // empty when the book failed
  // The request's tags the suggested ones take the place of: neither the user's own
  // (genres::is_own_tag) nor "dna:" tags. Empty when the book failed.
  std::vector<std::string> replaced_tags{};
  std::optional<std::string> error{};
};

struct GptTagResponse {
  std::vector<GptTagResult> results;
  std::uint64_t total_success = 0;
  std::uint64_t total_failed = 0;
};

// One book of the genre clean-up; the array form holds four or five values.
struct GptGenreRequest {
  std::string id;
  std::string title;
  std::string author;
  std::vector<std::string> genres;
  std::optional<std::string> description{};
};

struct GptGenreResult {
  std::string id;
  std::string title;
  std::vector<std::string> original_genres;
  std::vector<std::string> cleaned_genres;  // the request's genres when the book failed
  bool changed = false;
  std::optional<std::string> error{};
};

struct GptGenreResponse {
  std::vector<GptGenreResult> results;
  std::uint64_t total_cleaned = 0;
  std::uint64_t total_unchanged = 0;
  std::uint64_t total_failed = 0;
};

constexpr auto describe(platform::record::Tag<DescriptionFixRequest>) {
  using namespace platform::record;
  using T = DescriptionFixRequest;
  return fields<T>("DescriptionFixRequest", field("id", &T::id, required), field("title", &T::title, required),
                   field("author", &T::author, required), field("genres", &T::genres, required),
                   field("description", &T::description)).whole_array();
}

constexpr auto describe(platform::record::Tag<DescriptionFixResult>) {
  using namespace platform::record;
  using T = DescriptionFixResult;
  return fields<T>("DescriptionFixResult", field("id", &T::id, required), field("title", &T::title, required),
                   field("original_description", &T::original_description),
                   field("new_description", &T::new_description), field("was_bad", &T::was_bad, required),
                   field("fixed", &T::fixed, required), field("mismatch_reason", &T::mismatch_reason),
                   field("extracted_narrator", &T::extracted_narrator), field("error", &T::error));
}

constexpr auto describe(platform::record::Tag<DescriptionFixResponse>) {
  using namespace platform::record;
  using T = DescriptionFixResponse;
  return fields<T>("DescriptionFixResponse", field("results", &T::results, required),
                   field("total_fixed", &T::total_fixed, required),
                   field("total_skipped", &T::total_skipped, required),
                   field("total_failed", &T::total_failed, required));
}

constexpr auto describe(platform::record::Tag<GptTagRequest>) {
  using namespace platform::record;
  using T = GptTagRequest;
  return fields<T>("GptTagRequest", field("id", &T::id, required), field("title", &T::title, required),
                   field("author", &T::author, required), field("genres", &T::genres, required),
                   field("description", &T::description), field("duration_minutes", &T::duration_minutes),
                   field("tags", &T::tags))
      .array_at_least(6);
}

constexpr auto describe(platform::record::Tag<GptTagResult>) {
  using namespace platform::record;
  using T = GptTagResult;
  return fields<T>("GptTagResult", field("id", &T::id, required), field("title", &T::title, required),
                   field("suggested_tags", &T::suggested_tags, required),
                   field("replaced_tags", &T::replaced_tags), field("error", &T::error));
}

constexpr auto describe(platform::record::Tag<GptTagResponse>) {
  using namespace platform::record;
  using T = GptTagResponse;
  return fields<T>("GptTagResponse", field("results", &T::results, required),
                   field("total_success", &T::total_success, required),
                   field("total_failed", &T::total_failed, required));
}

constexpr auto describe(platform::record::Tag<GptGenreRequest>) {
  using namespace platform::record;
  using T = GptGenreRequest;
  return fields<T>("GptGenreRequest", field("id", &T::id, required), field("title", &T::title, required),
                   field("author", &T::author, required), field("genres", &T::genres, required),
                   field("description", &T::description));
}

constexpr auto describe(platform::record::Tag<GptGenreResult>) {
  using namespace platform::record;
  using T = GptGenreResult;
  return fields<T>("GptGenreResult", field("id", &T::id, required), field("title", &T::title, required),
                   field("original_genres", &T::original_genres, required),
                   field("cleaned_genres", &T::cleaned_genres, required),
                   field("changed", &T::changed, required), field("error", &T::error));
}

constexpr auto describe(platform::record::Tag<GptGenreResponse>) {
  using namespace platform::record;
  using T = GptGenreResponse;
  return fields<T>("GptGenreResponse", field("results", &T::results, required),
                   field("total_cleaned", &T::total_cleaned, required),
                   field("total_unchanged", &T::total_unchanged, required),
                   field("total_failed", &T::total_failed, required));
}

// Descriptions checked (rule-based, then by the model unless `force`) and replaced where bad;
// narrators pulled from every description. Fails only with the missing-key text.
platform::Result<DescriptionFixResponse> fix_descriptions_with_gpt(std::vector<DescriptionFixRequest> books,
                                                                   const ::config::Config& config, bool force);

// Tags from the taxonomy for every book; with `force` no stored reply answers. Fails only with
// the missing-key text.
platform::Result<GptTagResponse> assign_tags_with_gpt(std::vector<GptTagRequest> books,
                                                      const ::config::Config& config, bool force = false);

// Tags for one book given by its fields; fails with "OpenAI API key not configured" or the
// book's error text.
platform::Result<std::vector<std::string>> assign_tags_single(const std::string& title, const std::string& author,
                                                              const std::vector<std::string>& genres,
                                                              const std::optional<std::string>& description,
                                                              std::optional<std::uint32_t> duration_minutes,
                                                              const ::config::Config& config);

// Genres cleaned onto the approved list for every book. Fails only with the missing-key text.
platform::Result<GptGenreResponse> cleanup_genres_with_gpt(std::vector<GptGenreRequest> books,
                                                           const ::config::Config& config);

}  // namespace commands::genres
