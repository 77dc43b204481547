// Reading language-model replies: cutting the JSON out of a reply that may carry a Markdown code
// fence, and keeping only the genres and tags of a reply that belong to the approved vocabularies.
// Pure functions over constant tables; any thread may call them.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gpt_consolidated {

// The part of a reply that should hold the JSON: the trimmed text after the first "```json"
// fence (or else the first "```" fence) up to the next fence; the trimmed reply when it has none.
std::string extract_json(std::string_view reply);

// The approved genres named by `names`, in their order, repeats kept: a name counts when it
// equals an approved genre with ASCII letters compared without regard to case, and is then
// written as the vocabulary writes it. Other names are dropped.
std::vector<std::string> approved_genres_in(std::span<const std::string> names);

// The items of `tags` that are approved tags byte for byte, in their order, repeats kept.
std::vector<std::string> approved_tags_in(std::span<const std::string> tags);

// The genres joined with ", ", or `none` when there are none (the genre line of the prompts).
std::string genre_text(std::span<const std::string> genres, std::string_view none);

// The text without every `c` at its start and at its end.
std::string strip_ends(std::string_view text, char c);

}  // namespace gpt_consolidated
