/*
 * Walks UTF-8 text character by character and answers property questions about each code point,
 * settling ASCII here and handing the rest to platform::text. A caller adds the length decode
 * returns to its offset; that length is at least 1, so such a loop also ends on malformed input.
 */
#include "normalize/text_scan.h"

#include "platform/text.h"

namespace normalize::text_scan {

namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  cp = U'\uFFFD';
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len = 0;
  char32_t value = 0;
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, value = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, value = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, value = b0 & 0x07, min = 0x10000;
  } else {
    return 1;
  }
  if (s.size() - i < len) return 1;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (!is_continuation(b)) return 1;
    value = (value << 6) | (b & 0x3F);
  }
  // Turns away overlong forms, surrogates and values past the Unicode range. E0 80 80 gives value
  // 0, below min 0x800, so it counts as one byte and cp keeps U+FFFD.
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 1;
  cp = value;
  return len;
}

bool is_lower(char32_t cp) {
  return cp < 0x80 ? (cp >= U'a' && cp <= U'z') : platform::text::is_lowercase(cp);
}

bool is_upper(char32_t cp) {
  return cp < 0x80 ? (cp >= U'A' && cp <= U'Z') : platform::text::is_uppercase(cp);
}

bool is_alpha(char32_t cp) {
  // Setting bit 0x20 folds A-Z onto a-z: 'A' (0x41) becomes 0x61, while '@' (0x40) becomes 0x60
  // and stays outside.
  return cp < 0x80 ? ((cp | 0x20) >= U'a' && (cp | 0x20) <= U'z')
                   : platform::text::is_alphabetic(cp);
}

bool is_numeric(char32_t cp) {
  return cp < 0x80 ? (cp >= U'0' && cp <= U'9') : platform::text::is_numeric(cp);
}

std::string lower(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return platform::text::to_lower(s);
  }
  return platform::text::ascii_lower(s);
}

}  // namespace normalize::text_scan
