// The age rating resolver: one book's age rating from the cache, else from the keyword rules
// over the book's data merged with the custom providers' answers, else from one chat-completions
// call to the OpenAI API. Every result is cached under "age_rating_" + H(title, author); errors
// are not. resolve_age_rating blocks its caller (provider search, then the model); any number
// of threads may call it at once and they share only the cache and the shared HTTP client.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "age_rating_resolver/records.h"
#include "config/config.h"
#include "custom_providers/search.h"
#include "platform/result.h"

namespace age_rating_resolver {

// The book's age rating. Fails with "No OpenAI API key configured" when no rule applies and the
// settings hold no key, or with the model call's error ("GPT request failed: ...",
// "GPT returned {status}: {body}", "Failed to parse GPT response: ...",
// "No content in GPT response", "Failed to parse GPT age rating response: ..."). With `fresh`
// the cached rating is not read; the new one replaces it.
platform::Result<AgeRatingOutput> resolve_age_rating(const AgeRatingInput& input, const config::Config& settings,
                                                     bool fresh = false);

// The input merged with the provider results, in their order: new genres (trimmed, compared
// under ASCII case folding), non-empty descriptions, new non-empty publishers, provider names.
AggregatedAgeData aggregate_for_age_rating(const AgeRatingInput& input,
                                           const std::vector<custom_providers::CustomProviderResult>& results);

// The user message of the model call for the merged data.
std::string user_prompt(const AggregatedAgeData& data);
// The fixed system message of the model call.
std::string_view system_prompt();
// The JSON body of the chat-completions request for the merged data.
std::string chat_request_body(const AggregatedAgeData& data);

}  // namespace age_rating_resolver
