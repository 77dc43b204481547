// Title rules: turn a raw book title (from folder names, tags, servers or a language model)
// into a clean, title-cased title, and split a title into main title and subtitle.
// Pure functions over UTF-8 text; any thread may call them at the same time. They never fail.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace normalize {

// The title without track numbers, credit trailers, part, edition and series-position
// markers, title-cased. Empty when nothing but debris was there.
std::string normalize_title(std::string_view title);

// Re-cases word by word (acronyms and mixed-case words kept, small words lower case inside
// the title) and joins the words with single spaces. Empty for text without words.
std::string to_title_case(std::string_view text);

// s with its first character replaced by its full upper-case mapping; "" stays "".
std::string capitalize_first(std::string_view s);

// (trimmed main title, trimmed subtitle) when a colon or a spaced dash separates a usable
// subtitle; otherwise (the input unchanged, no subtitle).
std::pair<std::string, std::optional<std::string>> extract_subtitle(std::string_view title);

}  // namespace normalize
