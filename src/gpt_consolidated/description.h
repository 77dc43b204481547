// The description operation: one language-model call that checks and cleans a book's
// description, or writes a new one when the book has none (or a very short one). It reads and
// writes no cache entry of its own; the GPT client answers an unchanged prompt from its reply
// store. process_description blocks its caller; any number of threads may call it at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/record.h"
#include "platform/result.h"

namespace gpt_consolidated {

struct DescriptionOutput {
  std::string description;                    // the final text
  std::optional<std::string> invalid_reason;  // why the given text was judged invalid
  bool was_valid = false;                     // the given text was judged valid
  bool was_generated = false;                 // the text was newly written
  bool operator==(const DescriptionOutput&) const = default;
};

// The prompt for one book: the validation prompt when the description, trimmed, has at least
// 50 bytes, else the generation prompt.
std::string build_description_prompt(std::string_view title, std::string_view author,
                                     const std::vector<std::string>& genres,
                                     const std::optional<std::string>& description);

// The description of one book from gpt-4o-mini (800 tokens). Does not test the key. Fails with
// "Description GPT error: " + the client's text, or parse_description_response's failure.
// A reply that cannot be read at all is dropped from the client's reply store, so the next
// call asks the model again. With `fresh` no stored reply answers: the model is asked.
platform::Result<DescriptionOutput> process_description(const std::string& title, const std::string& author,
                                                        const std::vector<std::string>& genres,
                                                        const std::optional<std::string>& description,
                                                        const std::string& api_key, bool fresh = false);

// The reply read as JSON ("description", else "text", else "content") or, when it is no JSON,
// taken whole as prose. `no_description` tells that the book had none. Fails with "Failed to
// parse description response" (prose under 50 bytes) or "Generated description too short".
platform::Result<DescriptionOutput> parse_description_response(std::string_view reply, bool no_description);

constexpr auto describe(platform::record::Tag<DescriptionOutput>) {
  using namespace platform::record;
  using T = DescriptionOutput;
  return fields<T>("DescriptionOutput", field("description", &T::description, required),
                   field("invalid_reason", &T::invalid_reason), field("was_valid", &T::was_valid, required),
                   field("was_generated", &T::was_generated, required));
}

}  // namespace gpt_consolidated
