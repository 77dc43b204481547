#include "normalize/text_scan.h"

#include "platform/text.h"

namespace normalize::text_scan {

namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

bool is_ascii_space(unsigned char b) {
  return b == ' ' || (b >= '\t' && b <= '\r');
}

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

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
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 1;
  cp = value;
  return len;
}

std::vector<std::string_view> split_words(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = 1;
    bool space = false;
    if (b < 0x80) {
      space = is_ascii_space(b);
    } else {
      char32_t cp = 0;
      len = decode(s, i, cp);
      space = platform::text::is_whitespace(cp);
    }
    if (space) {
      if (start != std::string_view::npos) {
        words.push_back(s.substr(start, i - start));
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) words.push_back(s.substr(start));
  return words;
}

bool starts_with_ascii_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equal_ascii_ci(s.substr(0, prefix.size()), prefix);
}

bool is_lower(char32_t cp) {
  return cp < 0x80 ? (cp >= U'a' && cp <= U'z') : platform::text::is_lowercase(cp);
}

bool is_upper(char32_t cp) {
  return cp < 0x80 ? (cp >= U'A' && cp <= U'Z') : platform::text::is_uppercase(cp);
}

bool is_alpha(char32_t cp) {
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
