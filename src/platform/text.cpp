/*
 * Classifies, transforms and cuts UTF-8 text, using ICU for character properties and case mapping
 * and plain byte loops for the rest. Validation, repair, counting, trimming and next_char all rely
 * on decode to judge non-ASCII bytes, so they agree on where an ill-formed sequence ends;
 * append_utf8 is its counterpart for output. ASCII input often takes a shorter path that gives the
 * same answer. The splitting functions and first_chars return views into the caller's string,
 * which must outlive them, while the transforming functions return new strings.
 */
#include "platform/text.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>

namespace platform::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool all_ascii(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size(), i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    // Copying through memcpy allows any alignment of p + i. The mask then tests the top bit of
    // eight bytes at once, so byte order does not matter.
    std::memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ULL) return false;
  }
  for (; i < n; ++i)
    if (p[i] & 0x80) return false;
  return true;
}

// Decodes one character at s[i] following the well-formed byte sequences of UTF-8. An
// ill-formed sequence yields -1 and spans its maximal valid prefix (at least one byte), so
// each one becomes a single U+FFFD, as the usual lossy conversions do.
int32_t decode(const unsigned char* p, std::size_t n, std::size_t i, std::size_t& len) {
  unsigned char b = p[i];
  len = 1;
  if (b < 0x80) return b;
  int need;
  int32_t cp;
  // The range allowed for the next continuation byte. Only the first one is ever narrowed, by the
  // lead byte; the loop below widens the range again after it.
  unsigned char lo = 0x80, hi = 0xbf;
  if (b >= 0xc2 && b <= 0xdf) {
    need = 1;
    cp = b & 0x1f;
  } else if (b >= 0xe0 && b <= 0xef) {
    need = 2;
    cp = b & 0x0f;
    // After 0xe0 a second byte below 0xa0 would encode a value under U+0800, which has a shorter
    // form. The 0xf0 case below likewise keeps out values under U+10000.
    if (b == 0xe0) lo = 0xa0;
    if (b == 0xed) hi = 0x9f;  // no surrogates
  } else if (b >= 0xf0 && b <= 0xf4) {
    need = 3;
    cp = b & 0x07;
    if (b == 0xf0) lo = 0x90;
    if (b == 0xf4) hi = 0x8f;  // nothing above U+10FFFF
  } else {
    return -1;
  }
  for (int k = 0; k < need; ++k) {
    // On failure len counts just the bytes accepted so far, and the offending byte is left for the
    // next call: E2 82 41 gives -1 with len 2, and 41 is then read as "A".
    if (i + len >= n) return -1;
    unsigned char c = p[i + len];
    if (c < lo || c > hi) return -1;
    lo = 0x80;
    hi = 0xbf;
    // Each continuation byte adds six bits: E2 82 AC starts with 0x2, becomes 0x82 and ends as
    // 0x20AC.
    cp = (cp << 6) | (c & 0x3f);
    ++len;
  }
  return cp;
}

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

void append_utf8(std::string& out, char32_t c) {
  // Surrogates and values above U+10FFFF have no UTF-8 form. Replacing them here keeps the output
  // well-formed for whatever code point a caller passes.
  if (c >= 0xD800 && c <= 0xDFFF) c = kReplacement;
  if (c > 0x10FFFF) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool ascii_space(unsigned char b) { return b == ' ' || (b >= 0x09 && b <= 0x0d); }

// Byte offset just past the leading white space.
std::size_t skip_leading_space(std::string_view s) {
  const auto* p = bytes(s);
  std::size_t i = 0, n = s.size();
  while (i < n) {
    if (p[i] < 0x80) {
      if (!ascii_space(p[i])) break;
      ++i;
      continue;
    }
    std::size_t len;
    int32_t cp = decode(p, n, i, len);
    // An ill-formed sequence stops the scan just as a visible character does, so trimming never
    // removes damaged bytes.
    if (cp < 0 || !u_isUWhiteSpace(cp)) break;
    i += len;
  }
  return i;
}

// Byte offset just past the last character that is not white space (never below `from`).
std::size_t trailing_space_start(std::string_view s, std::size_t from) {
  const auto* p = bytes(s);
  std::size_t end = s.size();
  while (end > from) {
    unsigned char b = p[end - 1];
    if (b < 0x80) {
      if (!ascii_space(b)) break;
      --end;
      continue;
    }
    // Step back to the start of the last character (at most three continuation bytes).
    std::size_t start = end - 1;
    while (start > from && end - start < 4 && (p[start] & 0xC0) == 0x80) --start;
    std::size_t len;
    int32_t cp = decode(p, s.size(), start, len);
    // The character found must end exactly at end. In E3 80 80 80 the step back reaches E3, whose
    // character is only three bytes long, so the stray last byte is kept and trimming stops.
    if (cp < 0 || start + len != end || !u_isUWhiteSpace(cp)) break;
    end = start;
  }
  return end;
}

using CaseFn = void (*)(const char*, uint32_t, icu::StringPiece, icu::ByteSink&, icu::Edits*,
                        UErrorCode&);

// Runs one of ICU's UTF-8 case mappings over s, repairing ill-formed input first. The empty locale
// name passed to fn selects the root locale, so the result does not vary with the system's
// language.
std::string map_case(std::string_view s, CaseFn fn) {
  std::string valid;
  if (!is_valid_utf8(s)) {
    valid = to_valid_utf8(s);
    // s now views the local copy, which lives until the function returns.
    s = valid;
  }
  std::string out;
  // Mapping can lengthen text, so this leaves a quarter more room; the sink still grows the string
  // if that is not enough.
  out.reserve(s.size() + s.size() / 4 + 4);
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode err = U_ZERO_ERROR;
  fn("", 0, icu::StringPiece(s.data(), static_cast<int32_t>(s.size())), sink, nullptr, err);
  if (U_FAILURE(err)) return std::string(s);  // only on allocation failure
  return out;
}

}  // namespace

std::string trim(std::string_view s) {
  std::size_t b = skip_leading_space(s);
  // Passing b as the lower limit makes e equal b for a string that is all white space, so the
  // length below is 0 and cannot wrap around.
  std::size_t e = trailing_space_start(s, b);
  return std::string(s.substr(b, e - b));
}

std::string trim_start(std::string_view s) { return std::string(s.substr(skip_leading_space(s))); }

std::string trim_end(std::string_view s) { return std::string(s.substr(0, trailing_space_start(s, 0))); }

std::string to_lower(std::string_view s) {
  // For pure ASCII the root-locale mapping changes only the letters A to Z, so ICU can be skipped
  // with the same result.
  if (all_ascii(s)) return ascii_lower(s);
  return map_case(s, &icu::CaseMap::utf8ToLower);
}

std::string to_upper(std::string_view s) {
  if (all_ascii(s)) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
  }
  return map_case(s, &icu::CaseMap::utf8ToUpper);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_whitespace(char32_t c) {
  if (c < 0x80) return ascii_space(static_cast<unsigned char>(c));
  return c <= 0x10FFFF && u_isUWhiteSpace(static_cast<UChar32>(c));
}

bool is_alphabetic(char32_t c) {
  // Setting bit 0x20 folds upper case onto lower case without letting neighbours in: "@" becomes
  // 0x60, just below "a", and "[" becomes 0x7b, just above "z".
  if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  return c <= 0x10FFFF && u_isUAlphabetic(static_cast<UChar32>(c));
}

bool is_numeric(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  if (c > 0x10FFFF) return false;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

bool is_uppercase(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return c <= 0x10FFFF && u_isUUppercase(static_cast<UChar32>(c));
}

bool is_lowercase(char32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z';
  return c <= 0x10FFFF && u_isULowercase(static_cast<UChar32>(c));
}

bool is_valid_utf8(std::string_view s) {
  const auto* p = bytes(s);
  std::size_t n = s.size(), i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      // Skip ASCII eight bytes at a time.
      while (i + 8 <= n) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        // A non-ASCII byte lies somewhere in these eight; the byte loop below walks up to it, so
        // that decode starts on a lead or stray byte.
        if (w & 0x8080808080808080ULL) break;
        i += 8;
      }
      while (i < n && p[i] < 0x80) ++i;
      if (i == n) break;
    }
    std::size_t len;
    if (decode(p, n, i, len) < 0) return false;
    i += len;
  }
  return true;
}

std::string to_valid_utf8(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  const auto* p = bytes(s);
  std::size_t i = 0, n = s.size();
  while (i < n) {
    std::size_t len;
    int32_t cp = decode(p, n, i, len);
    // One replacement character stands for the whole span that decode reports, so a cut-short
    // three-byte sequence yields one U+FFFD, not two.
    if (cp < 0) append_utf8(out, kReplacement);
    else out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

char32_t next_char(std::string_view s, std::size_t& i) {
  std::size_t len;
  int32_t cp = decode(bytes(s), s.size(), i, len);
  // decode sets len to at least 1 even on failure, so loops built on this function always move
  // forward.
  i += len;
  return cp < 0 ? kReplacement : static_cast<char32_t>(cp);
}

std::u32string to_u32(std::string_view s) {
  std::u32string out;
  // Each character takes at least one byte, so the byte count is enough room for all of them.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) out.push_back(next_char(s, i));
  return out;
}

std::string to_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

std::string to_utf8(char32_t c) {
  std::string out;
  append_utf8(out, c);
  return out;
}

std::size_t char_count(std::string_view s) {
  const auto* p = bytes(s);
  std::size_t n = s.size(), i = 0, count = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      ++i;
    } else {
      std::size_t len;
      // Only the length matters here: an ill-formed sequence counts as one character, matching
      // what next_char would return for it.
      decode(p, n, i, len);
      i += len;
    }
    ++count;
  }
  return count;
}

std::size_t floor_char_boundary(std::string_view s, std::size_t i) {
  if (i >= s.size()) return s.size();
  const auto* p = bytes(s);
  if ((p[i] & 0xC0) != 0x80) return i;
  // i is a continuation byte: it is inside a character only if a lead byte within the last
  // three bytes starts a well-formed sequence that reaches past i.
  std::size_t j = i;
  while (j > 0 && i - j < 3 && (p[j] & 0xC0) == 0x80) --j;
  // No lead byte within reach, so this stray byte belongs to no character and its own offset
  // counts as a boundary.
  if ((p[j] & 0xC0) == 0x80) return i;
  std::size_t len;
  decode(p, s.size(), j, len);
  // For C3 A9 with i = 1, the sequence at 0 has length 2 and reaches past i, so the result is 0.
  // With a further stray A9 and i = 2 it ends at 2, so i itself is returned.
  return j + len > i ? j : i;
}

bool is_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

namespace {
char fold_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool equals_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold_ascii(a[i]) != fold_ascii(b[i])) return false;
  }
  return true;
}

bool starts_with_ascii_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equals_ascii_ci(s.substr(0, prefix.size()), prefix);
}

std::vector<std::string_view> split_on(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  // sep must not be empty, since at would then never advance. Splitting ",a," on "," gives "", "a"
  // and "": after the last hit at equals s.size(), where substr is still valid and yields the
  // empty last piece.
  for (std::size_t hit; (hit = s.find(sep, at)) != std::string_view::npos; at = hit + sep.size()) {
    out.push_back(s.substr(at, hit - at));
  }
  out.push_back(s.substr(at));
  return out;
}

std::vector<std::string_view> split_words(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  std::size_t i = 0;
  while (i < s.size()) {
    // Kept from before i moves on, so a word ends ahead of the white-space character however many
    // bytes that character takes.
    const std::size_t at = i;
    const auto b = static_cast<unsigned char>(s[i]);
    bool space;
    if (b < 0x80) {
      space = is_ascii_space(b);
      ++i;
    } else {
      space = is_whitespace(next_char(s, i));
    }
    if (space) {
      if (start != std::string_view::npos) {
        words.push_back(s.substr(start, at - start));
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) words.push_back(s.substr(start));
  return words;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (true) {
    // find would match an empty from at pos again and again without moving on, so it is treated as
    // no hit and s is copied whole.
    const std::size_t hit = from.empty() ? std::string_view::npos : s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

std::optional<std::uint32_t> parse_u32(std::string_view s) {
  // Only one sign is dropped: "+" alone is then empty and "++1" meets a non-digit, so both are
  // rejected.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Checking after each digit keeps v within 32 bits before the next multiplication, so the
    // 64-bit value cannot overflow however long the input is. Leading zeros are accepted.
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) next_char(s, i);
  return s.substr(0, i);
}

namespace {

// Characters an echo shows as an escape: control characters (C0, DEL, C1), which a log line or
// a dialog would act on or hide, and the bidirectional marks and overrides, which make a text
// read in another order than it is stored.
bool shown_escaped(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x061c || c == 0x200e || c == 0x200f ||
         (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string echo(std::string_view value) {
  std::string out;
  std::size_t i = 0;
  for (std::size_t k = 0; k < kEchoChars && i < value.size(); ++k) {
    const char32_t c = next_char(value, i);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == 0) {
      out += "\\0";
    } else if (shown_escaped(c)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
    } else {
      append_utf8(out, c);  // an ill-formed sequence shows as U+FFFD
    }
  }
  // Bytes remain only if the limit ended the loop, so a value of exactly kEchoChars characters
  // gets no ellipsis.
  if (i < value.size()) out += "…";
  return out;
}

std::string shortest_decimal(double d) {
  // Fixed notation can be long: the largest doubles have 309 digits before the point, and the
  // smallest need more than 300 zeros after it.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(d);
  return std::string(buf, end);
}

}  // namespace platform::text
