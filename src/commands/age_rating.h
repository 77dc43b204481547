// The age-rating commands: one book, or several strictly one after another. Each loads the
// settings itself and never fails as a command: a book's failure travels in its response.
// Both block their caller (they run as tasks); they keep no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/record.h"

namespace commands::age_rating {

// One book as the page sends it; the array form must hold exactly six values.
struct AgeRatingRequest {
  std::string title;
  std::string author;
  std::optional<std::string> series;
  std::optional<std::string> description;
  std::vector<std::string> genres;
  std::optional<std::string> publisher;
};

// The answer for one book: the result's fields on success, the error text on failure.
struct AgeRatingResponse {
  bool success = false;
  std::optional<std::string> age_category;
  std::optional<std::uint8_t> min_age;
  std::optional<std::string> content_rating;
  std::vector<std::string> age_tags;
  std::optional<std::string> confidence;
  std::optional<std::string> reasoning;
  std::vector<std::string> sources_used;
  std::optional<std::string> error;
};

// The age rating of one book; with `force` no cached rating answers.
AgeRatingResponse resolve_book_age_rating(AgeRatingRequest request, bool force = false);
// One response per request, in order, each book resolved after the previous one finished.
std::vector<AgeRatingResponse> resolve_age_ratings_batch(std::vector<AgeRatingRequest> requests);

constexpr auto describe(platform::record::Tag<AgeRatingRequest>) {
  using namespace platform::record;
  using T = AgeRatingRequest;
  return fields<T>("AgeRatingRequest", field("title", &T::title, required), field("author", &T::author, required),
                   field("series", &T::series), field("description", &T::description),
                   field("genres", &T::genres, required), field("publisher", &T::publisher)).whole_array();
}

constexpr auto describe(platform::record::Tag<AgeRatingResponse>) {
  using namespace platform::record;
  using T = AgeRatingResponse;
  return fields<T>("AgeRatingResponse", field("success", &T::success, required),
                   field("age_category", &T::age_category), field("min_age", &T::min_age),
                   field("content_rating", &T::content_rating), field("age_tags", &T::age_tags),
                   field("confidence", &T::confidence), field("reasoning", &T::reasoning),
                   field("sources_used", &T::sources_used), field("error", &T::error));
}

}  // namespace commands::age_rating
