// Reading the language model's age-rating answer, and completing a list of age tags with the
// required defaults. Both are synchronous and keep no state; parse_gpt_response also writes
// log lines. Any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "age_rating_resolver/records.h"
#include "platform/record.h"
#include "platform/result.h"

namespace age_rating_resolver {

// The JSON object the age-rating prompt asks for (also read from an array of 3 to 7 values in
// this order).
struct GptAgeResponse {
  std::string age_category;
  std::optional<std::uint8_t> min_age;
  std::string content_rating;
  std::vector<std::string> age_tags;
  std::optional<std::string> confidence;
  std::optional<std::string> reasoning;
  std::optional<bool> intended_for_kids;
};

// The input tags, unchanged and in order, followed by "age-adult" when none is an age tag,
// "rated-pg" when none is a content-rating tag and "age-rec-16" when none is a reading-age
// tag (each test looks at the input only). Never fails.
std::vector<std::string> ensure_required_tags(const std::vector<std::string>& tags);

// The model's answer (a code fence removed, trimmed) read as a GptAgeResponse and turned into
// a result: tags completed, an audience tag chosen from the category when none is there,
// confidence "medium" by default, sources_used a copy of `sources`. Fails with
// "Failed to parse GPT age rating response: {fault}. Raw: {cleaned answer}".
platform::Result<AgeRatingOutput> parse_gpt_response(std::string_view answer,
                                                     const std::vector<std::string>& sources);

// The answer without its Markdown code fence, trimmed of white space.
std::string strip_code_fence(std::string_view answer);

constexpr auto describe(platform::record::Tag<GptAgeResponse>) {
  using namespace platform::record;
  using T = GptAgeResponse;
  return fields<T>("GptAgeResponse", field("age_category", &T::age_category, required),
                   field("min_age", &T::min_age), field("content_rating", &T::content_rating, required),
                   field("age_tags", &T::age_tags), field("confidence", &T::confidence),
                   field("reasoning", &T::reasoning), field("intended_for_kids", &T::intended_for_kids));
}

}  // namespace age_rating_resolver
