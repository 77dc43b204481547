// The age-rating records and the age vocabulary: the request for one book, the book's data
// merged with the custom providers' answers, and the result (also the value of an
// "age_rating_" cache entry, in its binary form). The vocabulary and the tag-family tests are
// shared with every other reader of age tags. Plain data and pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/record.h"

namespace age_rating_resolver {

// The audience categories, in the order the language model is offered them. The first four
// are the children's categories.
inline constexpr std::array<std::string_view, 7> kAgeCategories = {
    "Children's 0-2", "Children's 3-5", "Children's 6-8", "Children's 9-12",
    "Teen 13-17",     "Young Adult",    "Adult"};
inline constexpr std::array<std::string_view, 4> kContentRatings = {"G", "PG", "PG-13", "R"};

// The four families of age tags. A content-rating tag is any tag beginning with
// kRatedPrefix, a reading-age tag any tag beginning with kReadingAgePrefix.
inline constexpr std::array<std::string_view, 5> kAgeTags = {
    "age-childrens", "age-middle-grade", "age-teens", "age-young-adult", "age-adult"};
inline constexpr std::array<std::string_view, 4> kContentRatingTags = {"rated-g", "rated-pg", "rated-pg13",
                                                                       "rated-r"};
inline constexpr std::array<std::string_view, 9> kReadingAgeTags = {
    "age-rec-0", "age-rec-3", "age-rec-6", "age-rec-8", "age-rec-10",
    "age-rec-12", "age-rec-14", "age-rec-16", "age-rec-18"};
inline constexpr std::array<std::string_view, 4> kAudienceTags = {"for-kids", "for-teens", "for-ya",
                                                                  "not-for-kids"};
inline constexpr std::string_view kRatedPrefix = "rated-";
inline constexpr std::string_view kReadingAgePrefix = "age-rec-";

// Family tests, byte for byte (no trimming, no case folding).
// An age tag: begins with one of kAgeTags.
bool is_age_tag(std::string_view tag);
// A content-rating tag: begins with "rated-".
inline bool is_content_rating_tag(std::string_view tag) { return tag.starts_with(kRatedPrefix); }
// A reading-age tag: begins with "age-rec-".
inline bool is_reading_age_tag(std::string_view tag) { return tag.starts_with(kReadingAgePrefix); }
// An audience tag: exactly one of kAudienceTags.
bool is_audience_tag(std::string_view tag);

// The request for one book.
struct AgeRatingInput {
  std::string title;
  std::string author;  // may be empty
  std::vector<std::string> genres;
  std::optional<std::string> series;
  std::optional<std::string> description;
  std::optional<std::string> publisher;
  bool operator==(const AgeRatingInput&) const = default;
};

// The book's data merged with the provider results (see aggregate_for_age_rating).
struct AggregatedAgeData {
  std::string title;
  std::string author;
  std::optional<std::string> series;
  std::vector<std::string> genres;
  std::vector<std::string> descriptions;
  std::vector<std::string> publishers;
  std::vector<std::string> sources;  // "existing_metadata", then one provider name per result
  bool operator==(const AggregatedAgeData&) const = default;
};

// The result; its fields in this order are the cached binary form.
struct AgeRatingOutput {
  std::string age_category;
  std::optional<std::uint8_t> min_age;
  std::string content_rating;
  std::vector<std::string> age_tags;
  std::string confidence;
  std::string reasoning;
  std::vector<std::string> sources_used;
  bool intended_for_kids = false;
  bool operator==(const AgeRatingOutput&) const = default;
};

constexpr auto describe(platform::record::Tag<AgeRatingInput>) {
  using namespace platform::record;
  using T = AgeRatingInput;
  return fields<T>("AgeRatingInput", field("title", &T::title, required), field("author", &T::author, required),
                   field("genres", &T::genres, required), field("series", &T::series),
                   field("description", &T::description), field("publisher", &T::publisher));
}

constexpr auto describe(platform::record::Tag<AggregatedAgeData>) {
  using namespace platform::record;
  using T = AggregatedAgeData;
  return fields<T>("AggregatedAgeData", field("title", &T::title, required),
                   field("author", &T::author, required), field("series", &T::series),
                   field("genres", &T::genres, required), field("descriptions", &T::descriptions, required),
                   field("publishers", &T::publishers, required), field("sources", &T::sources, required));
}

constexpr auto describe(platform::record::Tag<AgeRatingOutput>) {
  using namespace platform::record;
  using T = AgeRatingOutput;
  return fields<T>("AgeRatingOutput", field("age_category", &T::age_category, required),
                   field("min_age", &T::min_age), field("content_rating", &T::content_rating, required),
                   field("age_tags", &T::age_tags, required), field("confidence", &T::confidence, required),
                   field("reasoning", &T::reasoning, required),
                   field("sources_used", &T::sources_used, required),
                   field("intended_for_kids", &T::intended_for_kids, required));
}

}  // namespace age_rating_resolver
