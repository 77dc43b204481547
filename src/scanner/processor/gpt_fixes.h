// The per-book language-model steps of the fixer commands: checking that a description suits its
// book, rewriting or writing a description, choosing tags from the taxonomy and cleaning genres
// onto the approved list. Each step makes its calls through call_gpt_api and blocks; the steps
// keep no state, so any number of threads may run them at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/genres_gpt.h"
#include "platform/result.h"

namespace scanner::processor {

// The model's verdict on a description: usable, or not with its reason (possibly empty).
struct DescriptionVerdict {
  bool valid = true;
  std::string reason;
};

// Asks whether `description` is a usable, self-contained description of the book. Fails with
// the GPT client's error text.
platform::Result<DescriptionVerdict> validate_description_matches_book(const std::string& title,
                                                                       const std::string& author,
                                                                       const std::string& description,
                                                                       const std::string& api_key);
// The verdict in a (trimmed) validation reply: JSON with "valid" and "reason", or prose.
DescriptionVerdict read_validation_reply(std::string_view reply);

// A new description: rewritten from `description` or, when there is none or its tag-stripped
// text is short or a call to action, newly written. Fails with "GPT API error: ..." or
// "Generated description too short". With `fresh` no stored reply answers.
platform::Result<std::string> fix_description_with_gpt(const std::string& title, const std::string& author,
                                                       const std::vector<std::string>& genres,
                                                       const std::optional<std::string>& description,
                                                       const std::string& api_key, bool fresh = false);
// True when the fix step writes a new description instead of rewriting `description`.
bool wants_generated_description(const std::optional<std::string>& description);
// The description in a fix reply (JSON object, code fence and quotes removed), or
// "Generated description too short".
platform::Result<std::string> clean_fix_reply(std::string_view reply);

// Approved tags for one book, exactly as the model chose them (case, repeats and all). Fails with
// "GPT API error: ...", "Failed to parse GPT response: ..." or "GPT returned no valid tags".
// With `fresh` no stored reply answers.
platform::Result<std::vector<std::string>> assign_tags_with_gpt(const std::string& title,
                                                                const std::string& author,
                                                                const std::vector<std::string>& genres,
                                                                const std::optional<std::string>& description,
                                                                std::optional<std::uint32_t> duration_minutes,
                                                                const std::string& api_key, bool fresh = false);

// One book's genres cleaned onto the approved list; failures travel in the record. Writes its
// log line.
commands::genres::GptGenreResult cleanup_genres_with_gpt(const commands::genres::GptGenreRequest& request,
                                                         const std::string& api_key);

}  // namespace scanner::processor
