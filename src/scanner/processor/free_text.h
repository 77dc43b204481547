// Heuristics over loosely structured text: narrator names credited in a book description, and
// the theme and trope lists of a language-model reply (JSON or "Themes: ..." lines).
// Pure apart from log lines on standard output; any thread may call them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace scanner::processor {

// The narrator credited by "read by", "narrated by", "narrator:" or "(performed by ...)", several
// names joined by "; "; nothing when no credit gives 2-8 words of 5-100 bytes.
std::optional<std::string> extract_narrator_from_description(std::string_view description);

// (themes, tropes) of a reply, at least one non-empty, items of at most 40 bytes; nothing (and
// two warning lines) when the reply holds neither.
std::optional<std::pair<std::vector<std::string>, std::vector<std::string>>> parse_themes_and_tropes(
    std::string_view reply);

}  // namespace scanner::processor
