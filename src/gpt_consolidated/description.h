// The description operation: one language-model call that checks and cleans a book's
// description, or writes a new one when the book has none or only a very short one.
// Stateless; any number of threads may call process_description at once (it blocks).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace gpt_consolidated {

// What the operation proposes for one book.
struct DescriptionOutput {
  std::string description;
  std::optional<std::string> invalid_reason;
  bool was_valid = false;
  bool was_generated = false;
};

// Validates and cleans `description` (50 bytes or more after trimming) or writes a new one;
// fails with "Description GPT error: ..." or the reply reader's text. Does not test the key.
platform::Result<DescriptionOutput> process_description(const std::string& title,
                                                        const std::string& author,
                                                        const std::vector<std::string>& genres,
                                                        const std::optional<std::string>& description,
                                                        const std::string& api_key);

// Reads a reply of the operation; `no_description` is true when the book had none. Fails with
// "Failed to parse description response" or "Generated description too short".
platform::Result<DescriptionOutput> parse_description_response(const std::string& reply,
                                                               bool no_description);

}  // namespace gpt_consolidated
