// Pieces the fuzz targets share: stopping on a broken invariant, splitting an input in two at
// its first NUL byte, and turning raw bytes into well-formed UTF-8 that reaches the deeper
// paths of the rules under test. Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/text.h"

namespace fuzz {

// Aborts the run, naming the broken invariant on standard error, when ok is false.
inline void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

// The same, also giving the size of the input that broke it.
inline void check(bool ok, const char* what, std::string_view input) {
  if (ok) return;
  std::fprintf(stderr, "invariant broken: %s for input of %zu bytes\n", what, input.size());
  std::abort();
}

// The parts before and after the first NUL byte; the second is empty when there is none.
inline std::pair<std::string_view, std::string_view> split_at_nul(std::string_view raw) {
  const std::size_t nul = raw.find('\0');
  return {raw.substr(0, nul), nul == std::string_view::npos ? "" : raw.substr(nul + 1)};
}

// Builds well-formed UTF-8: ASCII bytes stand for themselves, 0x80-0xBF pick one of the tokens,
// and the rest take the next byte along to form a code point (surrogates become U+FFFD).
inline std::string to_text(std::string_view raw, std::span<const std::string_view> tokens) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const auto b = static_cast<unsigned char>(raw[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else if (b < 0xC0) {
      out.append(tokens[(b - 0x80) % tokens.size()]);
    } else {
      const unsigned next = (i + 1 < raw.size()) ? static_cast<unsigned char>(raw[++i]) : 0;
      char32_t cp = static_cast<char32_t>(((b - 0xC0) << 10 | next << 2) % 0x30000 + 0x80);
      if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
      out.append(platform::text::to_utf8(cp));
    }
  }
  return out;
}

}  // namespace fuzz
