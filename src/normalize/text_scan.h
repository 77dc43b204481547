// Character scanning shared by the title and name rules: UTF-8 decoding with byte offsets
// and Unicode properties with ASCII fast paths. Internal to the normalize module.
// Pure functions; any thread may call them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text.h"

namespace normalize::text_scan {

// Decodes the character starting at byte i of s (i < s.size()) into cp and returns its byte
// length. An ill-formed sequence counts as one byte holding U+FFFD.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp);

// Word splitting and ASCII case-insensitive prefixes live in platform/text.h.
using platform::text::split_words;
using platform::text::starts_with_ascii_ci;

// Unicode properties with an ASCII fast path (Lowercase, Uppercase, Alphabetic, numeric
// categories Nd/Nl/No).
bool is_lower(char32_t cp);
bool is_upper(char32_t cp);
bool is_alpha(char32_t cp);
bool is_numeric(char32_t cp);

// Full Unicode lower case of s; ASCII-only text takes a fast path with the same result.
std::string lower(std::string_view s);

}  // namespace normalize::text_scan
