// Small text helpers shared by the book-processing rules and the series processor: words of a
// text, byte-wise containment tests and single-precision ratios. Pure; any thread may call them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace scanner::processor::text_util {

// The pieces of s between runs of Unicode white space; never an empty piece.
std::vector<std::string_view> words(std::string_view s);

inline bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// s with every occurrence of `from` replaced by `to`, left to right, without rescanning.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

// a / b computed in single precision, as the rules' thresholds are compared.
inline float ratio(std::size_t a, std::size_t b) {
  return static_cast<float>(a) / static_cast<float>(b);
}

// True when s holds a character outside ASCII.
bool has_non_ascii(std::string_view s);

}  // namespace scanner::processor::text_util
