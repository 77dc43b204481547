// Small text helpers shared by the book-processing rules and the series processor: the general
// ones are platform/text.h's under the names the rules use, plus single-precision ratios.
// Pure; any thread may call them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text.h"

namespace scanner::processor::text_util {

// The pieces of s between runs of Unicode white space; never an empty piece.
inline std::vector<std::string_view> words(std::string_view s) { return platform::text::split_words(s); }

using platform::text::contains;
using platform::text::replace_all;

// a / b computed in single precision, as the rules' thresholds are compared.
inline float ratio(std::size_t a, std::size_t b) {
  return static_cast<float>(a) / static_cast<float>(b);
}

// True when s holds a character outside ASCII.
inline bool has_non_ascii(std::string_view s) { return !platform::text::is_ascii(s); }

}  // namespace scanner::processor::text_util
