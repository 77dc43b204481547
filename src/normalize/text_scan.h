// Character scanning shared by the title and name rules: UTF-8 decoding with byte offsets
// and splitting at runs of Unicode white space. Internal to the normalize module.
// Pure functions; any thread may call them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace normalize::text_scan {

// Decodes the character starting at byte i of s (i < s.size()) into cp and returns its byte
// length. An ill-formed sequence counts as one byte holding U+FFFD.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp);

// The pieces of s between runs of White_Space characters; never an empty piece.
std::vector<std::string_view> split_words(std::string_view s);

// True when s starts with prefix, ASCII letters compared without case. Cutting prefix.size()
// bytes off s afterwards never lands inside a character.
bool starts_with_ascii_ci(std::string_view s, std::string_view prefix);

// Unicode properties with an ASCII fast path (Lowercase, Uppercase, Alphabetic, numeric
// categories Nd/Nl/No).
bool is_lower(char32_t cp);
bool is_upper(char32_t cp);
bool is_alpha(char32_t cp);
bool is_numeric(char32_t cp);

// Full Unicode lower case of s; ASCII-only text takes a fast path with the same result.
std::string lower(std::string_view s);

}  // namespace normalize::text_scan
