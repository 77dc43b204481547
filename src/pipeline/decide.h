// The decision step of the pipeline: the language model's decision (the user prompt built from
// the sources and the library's series context, the Responses request, the reading of its
// reply) and the rule-based decision used without a key or when the model fails. The prompt,
// reply and fallback functions are pure; resolve_with_gpt blocks on the network. Any number of
// threads may call every function at once.
#pragma once

#include <string>
#include <string_view>

#include "pipeline/types.h"
#include "platform/result.h"

namespace pipeline::decide {

inline constexpr std::string_view kModel = "gpt-5-nano";
inline constexpr std::uint32_t kMaxOutputTokens = 4000;

// The user message: one block per source, then the series context block, then the request.
std::string build_user_prompt(const AggregatedBookData& data);

// The decision in a reply (a Markdown fence is cut away first); fails only with
// "Invalid JSON from GPT: ..." for a reply that is not JSON.
platform::Result<ResolvedMetadata> parse_gpt_response(std::string_view reply);

// The decision by rules: each field from the most trusted source that has it, one series,
// well-known series under their display names, the genres of all sources merged.
ResolvedMetadata fallback_resolution(const AggregatedBookData& data);

// The developer message of the decision request.
const std::string& system_prompt();

// The JSON body of the decision request for the data.
std::string request_body(const AggregatedBookData& data);

// The model's decision for the data (POST /v1/responses). Fails with
// "No OpenAI API key configured", "GPT request failed: ...", "GPT returned status ...",
// "Failed to parse Responses API response: ...", "No text content in Responses API response..."
// or the reply reader's error.
platform::Result<ResolvedMetadata> resolve_with_gpt(const std::string& api_key, const AggregatedBookData& data);

}  // namespace pipeline::decide
