// The consolidated classification command: each requested book classified in one language-model
// call (cached per title and author), optionally with its description checked or written, at
// most 25 books at once, one "batch-progress" event per finished book. Returns proposals only;
// nothing is written to the server or the books. classify_books_batch blocks its caller (a
// task of the command pool); a failing book becomes a record with an error and never fails it.
// The same module holds the description batch: every book's description checked, cleaned or
// newly written by one call, 25 books at a time, one "batch-progress" event per finished book.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "main/events.h"
#include "platform/record.h"
#include "platform/result.h"

namespace commands::classify {

// One book to classify (also read from an array of its 12 values in this order).
struct ClassifyRequest {
  std::string id;
  std::string title;
  std::string author;
  std::optional<std::string> description;
  std::vector<std::string> genres;
  std::vector<std::string> tags;
  std::optional<std::uint32_t> duration_minutes;
  std::optional<std::string> narrator;
  std::optional<std::string> series_name;
  std::optional<std::string> series_sequence;
  std::optional<std::string> year;
  std::optional<std::string> publisher;
};

// One book's outcome. On failure: the request's genres and tags, "Unknown" age category and
// content rating, empty lists, and the error text.
struct ClassifyBookResult {
  std::string id;
  std::string title;
  std::vector<std::string> genres;
  bool genres_changed = false;
  std::vector<std::string> tags;
  std::string age_category;
  std::optional<std::uint8_t> min_age;
  std::string content_rating;
  std::vector<std::string> age_tags;
  bool intended_for_kids = false;
  std::vector<std::string> dna_tags;
  // The request's tags that the tags above take the place of: all but the user's own tags
  // (genres::is_own_tag), which a merge keeps after the run's tags. Empty on failure.
  std::vector<std::string> replaced_tags;
  std::vector<std::string> themes;
  std::vector<std::string> tropes;
  std::optional<std::string> description;
  bool description_changed = false;
  std::optional<std::string> error;
};

// The command's answer: the records in finishing order; total_processed counts the successes.
struct ClassifyBatchResponse {
  std::vector<ClassifyBookResult> results;
  std::uint64_t total_processed = 0;
  std::uint64_t total_failed = 0;
};

// At most this many books are classified at once.
inline constexpr std::size_t kMaxInFlight = 25;

// One book: classification, then (when asked) the description step, whatever the
// classification gave. Never fails: a failure becomes the record's error.
ClassifyBookResult classify_single_book(const ClassifyRequest& request, const std::string& api_key,
                                        bool include_description, bool force_fresh);

// Every book, at most kMaxInFlight at once; as each finishes, one "batch-progress" event whose
// `current` counts the books finished so far. Fails, before anything else, with "OpenAI API key
// not configured. Go to Settings to add it." when the settings hold no key (or an empty one).
platform::Result<ClassifyBatchResponse> classify_books_batch(const std::vector<ClassifyRequest>& books,
                                                             bool include_description, bool force_fresh,
                                                             const config::Config& config,
                                                             const events::Window& window);

constexpr auto describe(platform::record::Tag<ClassifyRequest>) {
  using namespace platform::record;
  using T = ClassifyRequest;
  return fields<T>("ClassifyRequest", field("id", &T::id, required), field("title", &T::title, required),
                   field("author", &T::author, required), field("description", &T::description),
                   field("genres", &T::genres, required), field("tags", &T::tags, required),
                   field("duration_minutes", &T::duration_minutes), field("narrator", &T::narrator),
                   field("series_name", &T::series_name), field("series_sequence", &T::series_sequence),
                   field("year", &T::year), field("publisher", &T::publisher)).whole_array();
}

constexpr auto describe(platform::record::Tag<ClassifyBookResult>) {
  using namespace platform::record;
  using T = ClassifyBookResult;
  return fields<T>("ClassifyBookResult", field("id", &T::id, required), field("title", &T::title, required),
                   field("genres", &T::genres, required), field("genres_changed", &T::genres_changed, required),
                   field("tags", &T::tags, required), field("age_category", &T::age_category, required),
                   field("min_age", &T::min_age), field("content_rating", &T::content_rating, required),
                   field("age_tags", &T::age_tags, required),
                   field("intended_for_kids", &T::intended_for_kids, required),
                   field("dna_tags", &T::dna_tags, required), field("replaced_tags", &T::replaced_tags),
                   field("themes", &T::themes, required),
                   field("tropes", &T::tropes, required), field("description", &T::description),
                   field("description_changed", &T::description_changed, required), field("error", &T::error));
}

constexpr auto describe(platform::record::Tag<ClassifyBatchResponse>) {
  using namespace platform::record;
  using T = ClassifyBatchResponse;
  return fields<T>("ClassifyBatchResponse", field("results", &T::results, required),
                   field("total_processed", &T::total_processed, required),
                   field("total_failed", &T::total_failed, required));
}

// ---- The description batch ----

using BatchProgressEvent = events::BatchProgressEvent;

// One book; the array form holds exactly the five values.
struct DescriptionRequest {
  std::string id;
  std::string title;
  std::string author;
  std::vector<std::string> genres;
  std::optional<std::string> description{};
};

// The proposal for one book; `error` is null on success.
struct DescriptionResult {
  std::string id;
  std::string title;
  std::string description;
  bool was_valid = true;
  bool was_generated = false;
  bool changed = false;
  std::optional<std::string> error{};
};

struct DescriptionBatchResponse {
  std::vector<DescriptionResult> results;
  std::uint64_t total_processed = 0;
  std::uint64_t total_failed = 0;
};

constexpr auto describe(platform::record::Tag<DescriptionRequest>) {
  using namespace platform::record;
  using T = DescriptionRequest;
  return fields<T>("DescriptionRequest", field("id", &T::id, required), field("title", &T::title, required),
                   field("author", &T::author, required), field("genres", &T::genres, required),
                   field("description", &T::description)).whole_array();
}

constexpr auto describe(platform::record::Tag<DescriptionResult>) {
  using namespace platform::record;
  using T = DescriptionResult;
  return fields<T>("DescriptionResult", field("id", &T::id, required), field("title", &T::title, required),
                   field("description", &T::description, required),
                   field("was_valid", &T::was_valid, required),
                   field("was_generated", &T::was_generated, required),
                   field("changed", &T::changed, required), field("error", &T::error));
}

constexpr auto describe(platform::record::Tag<DescriptionBatchResponse>) {
  using namespace platform::record;
  using T = DescriptionBatchResponse;
  return fields<T>("DescriptionBatchResponse", field("results", &T::results, required),
                   field("total_processed", &T::total_processed, required),
                   field("total_failed", &T::total_failed, required));
}

// The descriptions of all books, in finishing order; fails only with the missing-key text. With
// `force` no stored model reply answers.
platform::Result<DescriptionBatchResponse> process_descriptions_batch(std::vector<DescriptionRequest> books,
                                                                      const ::config::Config& config,
                                                                      const events::Window& window, bool force = false);

}  // namespace commands::classify
