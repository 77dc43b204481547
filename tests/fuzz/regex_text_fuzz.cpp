// Feeds arbitrary bytes to the text helpers and to fixed regexes, checking their invariants.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "platform/log.h"
#include "platform/regex.h"
#include "platform/text.h"

namespace re = platform::regex;
namespace text = platform::text;

namespace {

using fuzz::check;

// Compares bytes rather than addresses, because trim hands back its own string. An empty part is
// found at position 0, so an input that trims to nothing passes.
bool is_substring_view(std::string_view whole, std::string_view part) {
  return whole.find(part) != std::string_view::npos;
}

// The fixed patterns get the raw bytes here, malformed or not, while a pattern taken from the
// input gets the repaired text.
void check_matches(const re::Regex& r, std::string_view s) {
  std::size_t last_end = 0;
  for (const re::Match& m : r.find_all(s)) {
    check(m.start() <= m.end() && m.end() <= s.size(), "match inside subject");
    // An equal position is allowed: a match may begin exactly where the previous one ended, and
    // the first may begin at 0.
    check(m.start() >= last_end, "matches in order, not overlapping");
    check(text::floor_char_boundary(s, m.start()) == m.start(), "match starts on a boundary");
    check(text::floor_char_boundary(s, m.end()) == m.end(), "match ends on a boundary");
    check(text::is_valid_utf8(m.group(0)), "matched text is valid UTF-8");
    last_end = m.end();
  }
  // Only the first fixed pattern has a group called name and several have no group 1, so this also
  // covers references to groups that do not exist. The text itself is not checked.
  std::string replaced = r.replace_all(s, "[$1${name}$$]");
  (void)replaced;
  // Fails if text between matches is lost or doubled, which empty matches make easy to get wrong.
  check(r.replace_all(s, "$0") == s, "replacing each match by itself is the identity");
  std::size_t chunks = r.split(s).size();
  // Empty pieces count too: " a" split at white space has one match and two chunks, the first
  // empty.
  check(chunks == r.find_all(s).size() + 1, "split gives one more chunk than matches");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);

  // UTF-8 handling.
  const bool valid = text::is_valid_utf8(s);
  const std::string fixed = text::to_valid_utf8(s);
  check(text::is_valid_utf8(fixed), "repair gives valid UTF-8");
  check(!valid || fixed == s, "valid text is unchanged by repair");
  std::u32string wide = text::to_u32(s);
  check(wide.size() == text::char_count(s), "char_count matches decoding");
  // Holds for malformed input as well, so decoding has to replace bad bytes exactly as the repair
  // does.
  check(text::to_utf8(wide) == fixed, "decode then encode equals repair");
  std::size_t n = 0;
  // The loop header counts characters only; next_char moves i itself and must advance on any byte,
  // or the loop would not end.
  for (std::size_t i = 0; i < s.size(); ++n) text::next_char(s, i);
  check(n == wide.size(), "next_char walks every character");
  // Runs one past the end, so an index beyond the text must be clamped to its size.
  for (std::size_t i = 0; i <= s.size() + 1; ++i) {
    std::size_t f = text::floor_char_boundary(s, i);
    check(f <= i && f <= s.size(), "floor boundary not after i");
  }

  // Trimming and case mapping.
  std::string t = text::trim(s);
  check(is_substring_view(s, t), "trim gives a part of the input");
  check(text::trim(t) == t, "trim is idempotent");
  check(text::trim_start(text::trim_end(s)) == t, "trim is both ends");
  std::string lower = text::to_lower(s), upper = text::to_upper(s);
  check(text::is_valid_utf8(lower) && text::is_valid_utf8(upper), "case mapping gives UTF-8");
  check(text::ascii_lower(s).size() == s.size(), "ascii_lower keeps length");
  bool ascii = true;
  // The cast matters where char is signed: a byte such as 0xC3 would be negative and pass for
  // ASCII.
  for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) check(lower == text::ascii_lower(s), "ASCII fast path");
  for (char32_t c : wide) {
    check(text::is_alphanumeric(c) == (text::is_alphabetic(c) || text::is_numeric(c)),
          "alphanumeric is alphabetic or numeric");
  }

  // Log rendering.
  std::string q = platform::log::debug_quote(s);
  // The size test comes first because a lone quote would satisfy both the front and the back test.
  check(q.size() >= 2 && q.front() == '"' && q.back() == '"', "quoted");
  check(text::is_valid_utf8(q), "quoted text is valid UTF-8");

  // Fixed patterns of the kinds the text rules use.
  static const char* const kPatterns[] = {
      R"((?<name>\w+)\s*(\d+))",
      R"((?i)\b(?:book|vol(?:ume)?\.?)\s*(\d+)\b)",
      R"(\s+)",
      R"([\[\(][^\]\)]*[\]\)])",
      R"(^(?:the|a|an)\s+)",
      R"((a+)+$)",
      R"()",
      R"((?m)^\s*$)",
      R"([àâäéèêëîïôöùûüÿçœæ]+)",
  };
  for (const char* p : kPatterns) check_matches(re::cached(p), s);

  // The input as a literal pattern matches itself.
  if (valid) {
    // The anchors make the match cover the whole text, so an escape that changed the meaning of a
    // character would show.
    auto lit = re::Regex::compile("^" + re::escape(s) + "$");
    check(lit.ok(), "escaped text compiles");
    check(lit->is_match(s), "escaped text matches itself");
  }
  // The input as a pattern compiles or fails cleanly, and can be run.
  if (size <= 256) {
    // The size limit bounds the cost of compiling and running an arbitrary pattern. A failed
    // compile is an accepted outcome.
    auto any = re::Regex::compile(s);
    if (any.ok()) check_matches(*any, fixed);
  }
  return 0;
}
