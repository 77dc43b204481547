// The consolidated classification of one book: genres, tags, age rating, Book DNA, themes and
// tropes from one gpt-4o-mini call, cached under "classify_" + H(title, author, version).
// classify_book blocks its caller; any number of threads may call it at once (calls for the
// same book are not merged; the last store wins).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gpt_consolidated/parse.h"
#include "platform/result.h"

namespace gpt_consolidated {

// What the classifier sees of a book; every field as the caller gave it.
struct ClassifyInput {
  std::string title{};
  std::string author{};
  std::vector<std::string> genres{};
  std::optional<std::string> description{};
  std::optional<std::string> narrator{};
  std::optional<std::string> series_name{};
  std::optional<std::string> series_sequence{};
  std::optional<std::string> year{};
  std::optional<std::string> publisher{};
  std::optional<std::uint32_t> duration_minutes{};
};

// The fixed instructions that open every classification prompt.
const std::string& classification_system_text();

// The whole prompt for one book: the instructions, then the book block.
std::string build_classify_prompt(const ClassifyInput& input);

// The classification of a book: the cached one unless `force` is set, else the model's, parsed
// and cached. Fails with "Classification GPT error: " + the client's text or the parser's
// failure; nothing is cached on failure, and a stored model reply that does not parse is
// dropped so that the next call asks the model again.
platform::Result<ClassifyOutput> classify_book(const ClassifyInput& input, const std::string& api_key, bool force);

}  // namespace gpt_consolidated
