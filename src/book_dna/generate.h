// Book DNA generation for one book: the cached profile when there is one, else one request to
// the OpenAI Responses endpoint, whose answer is parsed, cleaned of self-references and cached
// under "dna_v3_" + H(title, author). generate_dna blocks its caller; any number of threads may
// call it at once (concurrent calls for one book are not merged; the last write stays).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "book_dna/types.h"
#include "config/config.h"
#include "platform/result.h"

namespace book_dna {

// The book values a profile is generated from, used as received.
struct DnaInput {
  std::string title;
  std::string author;
  std::optional<std::string> description;
  std::vector<std::string> genres;
  std::vector<std::string> tags;
  std::optional<std::string> narrator;
  std::optional<std::uint32_t> duration_minutes;
  std::optional<std::string> series_name;
  std::optional<std::string> series_sequence;
  std::optional<std::string> year;
};

// The fixed system prompt sent with every request (built once).
const std::string& dna_system_prompt();

// The user message for one book.
std::string build_dna_prompt(const DnaInput& input);

// The complete request body for one user message.
std::string build_dna_request_body(const std::string& user_message);

// The profile of a book: from the cache (logged, no key needed), or generated with the settings'
// OpenAI key and cached. Fails with "No OpenAI API key configured", "DNA generation request
// failed: ...", "GPT returned status ...: body", "Failed to read GPT response: ...",
// "Failed to parse Responses API: ... Raw: <at most 500 bytes>", "No text content in response"
// or the reply parser's error; nothing is cached on failure. With `fresh` the cached profile is
// not read: the model is asked and its profile replaces the cached one.
platform::Result<BookDNA> generate_dna(const config::Config& config, const DnaInput& input, bool fresh = false);

}  // namespace book_dna
