/*
 * Splits text into words on Unicode white space, replaces substrings and detects non-ASCII bytes,
 * keeping no state between calls.
 */
#include "scanner/processor/text_util.h"

#include "platform/text.h"

namespace scanner::processor::text_util {

// The pieces are views into s, so the caller must keep that text alive.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  std::size_t i = 0;
  while (i < s.size()) {
    // next_char moves i past the character, so the offset is saved first to end a word just before
    // the blank.
    std::size_t at = i;
    char32_t c = platform::text::next_char(s, i);
    if (platform::text::is_whitespace(c)) {
      if (start != std::string_view::npos) {
        out.push_back(s.substr(start, at - start));
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (true) {
    // An empty pattern would match without advancing and loop forever, so it counts as no match
    // and s is copied whole. Inserted text isn't searched again: "aaa" with "aa" replaced by "a"
    // gives "aa".
    std::size_t hit = from.empty() ? std::string_view::npos : s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

bool has_non_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  return false;
}

}  // namespace scanner::processor::text_util
