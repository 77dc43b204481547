/*
 * Reduces loosely written years, series positions, descriptions and series names to one canonical
 * form, or to nothing when no usable value is left. The public functions trim their input and then
 * apply checks and rewrites whose order matters, since a later step relies on what an earlier one
 * removed or refused. Number reading is split in two, a syntax check and a conversion, so that a
 * malformed number can be told from one that is out of range. The lookup tables and patterns are
 * built once and only read afterwards.
 */
#include "normalize/values.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>
#include <unordered_set>

#include "normalize/names.h"
#include "normalize/text_scan.h"
#include "platform/regex.h"
#include "platform/text.h"
#include "validation/lookups.h"

namespace normalize {
namespace {

// Placeholders first, then genre and audience words: never a series name.
constexpr std::array<std::string_view, 82> kSeriesPlaceholders = {
    "null", "or null", "none", "n/a", "na", "unknown", "unknown series", "standalone",
    "stand-alone", "stand alone", "single", "single book", "not a series", "no series",
    "not part of a series", "no series name", "series name", "series", "title", "book",
    "audiobook", "undefined", "not applicable", "not available", "tbd", "tba", "biography",
    "autobiography", "memoir", "memoirs", "fiction", "non-fiction", "nonfiction", "mystery",
    "thriller", "romance", "fantasy", "science fiction", "sci-fi", "horror",
    "historical fiction", "literary fiction", "self-help", "self help", "history", "true crime",
    "comedy", "humor", "drama", "adventure", "action", "suspense", "classic", "classics",
    "poetry", "essay", "essays", "short stories", "anthology", "collection", "young adult", "ya",
    "children", "kids", "juvenile", "teen", "business", "economics", "psychology", "philosophy",
    "religion", "spirituality", "health", "wellness", "cooking", "travel", "science",
    "technology", "politics", "sociology", "education", "reference"};

// Answers that are never a series position.
constexpr std::array<std::string_view, 8> kSequencePlaceholders = {
    "?", "na", "n/a", "tbd", "or null", "unknown", "null", "none"};

// The views in the set point into the constexpr array, which lives as long as the program. Entries
// are lower case, so the text looked up must be lowered first.
const std::unordered_set<std::string_view>& series_placeholders() {
  static const std::unordered_set<std::string_view> set(kSeriesPlaceholders.begin(),
                                                        kSeriesPlaceholders.end());
  return set;
}

// Compares the whole text, so the caller passes it trimmed and in lower case.
bool is_sequence_placeholder(std::string_view lower) {
  for (auto p : kSequencePlaceholders)
    if (lower == p) return true;
  return false;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// True when s is a decimal floating-point number: optional sign, digits with an optional
// fraction (".5" and "5." included), optional exponent. No "inf", "nan" or hex forms.
bool is_decimal_number(std::string_view s) {
  std::size_t i = 0, n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < n && is_ascii_digit(s[i])) ++i, ++int_digits;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && is_ascii_digit(s[i])) ++i, ++frac_digits;
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." and "+" do not.
  if (int_digits + frac_digits == 0) return false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < n && is_ascii_digit(s[i])) ++i, ++exp_digits;
    // An exponent mark needs digits after it, so "3e" is not a number as a whole; clean_sequence
    // then falls back to the 3 inside it.
    if (exp_digits == 0) return false;
  }
  return i == n;
}

// The value of a decimal number, or nothing when s is not one or its value is out of the
// double range (an infinite or vanishing position is no position).
std::optional<double> parse_decimal(std::string_view s) {
  if (!is_decimal_number(s)) return std::nullopt;
  if (s.front() == '+') s.remove_prefix(1);  // from_chars takes no plus sign
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // An out-of-range value such as "1e999" passes the syntax check and is refused here through ec.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// The result code of to_chars is not examined, so decimals must stay small enough for the buffer;
// clean_sequence asks for 0 or 1.
std::string format_fixed(double v, int decimals) {
  char buf[400];  // the largest double has 309 integer digits
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  return std::string(buf, res.ptr);
}

// Removes every "<...>" holding at least one character, as the pattern "<[^>]+>" would:
// a tag runs from "<" to the next ">". Linear, whatever the input.
std::string strip_tags(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t lt = s.find('<', i);
    if (lt == std::string_view::npos) break;
    std::size_t gt = s.find('>', lt + 1);
    if (gt == std::string_view::npos) break;  // no later "<" can close either
    if (gt == lt + 1) {                       // "<>" is no tag; go on after the "<"
      // For "a<>b" this copies "a<" and resumes at the ">", which the final append then keeps.
      out.append(s.substr(i, lt + 1 - i));
      i = lt + 1;
      continue;
    }
    out.append(s.substr(i, lt - i));
    i = gt + 1;
  }
  out.append(s.substr(i));
  return out;
}

// Every run of White_Space characters becomes one blank.
std::string collapse_space(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_space = false;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t len = text_scan::decode(s, i, cp);
    if (platform::text::is_whitespace(cp)) {
      // Leading and trailing runs also leave one blank, so the caller trims afterwards.
      if (!in_space) out.push_back(' ');
      in_space = true;
    } else {
      out.append(s.substr(i, len));
      in_space = false;
    }
    i += len;
  }
  return out;
}

bool has_alphabetic(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    i += text_scan::decode(s, i, cp);
    if (text_scan::is_alpha(cp)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> validate_year(std::string_view text) {
  std::string t = platform::text::trim(text);
  // Printing the parsed number drops a sign or leading zeros. A number outside the range is not
  // refused yet but goes on to the search below.
  if (auto n = platform::text::parse_u32(t); n && *n >= 1900 && *n <= 2099) return std::to_string(*n);
  // The pattern has no word boundaries, so digits inside a longer group count: "12023" yields
  // "2023".
  static const auto& year = platform::regex::cached(R"((19|20)\d{2})");
  if (auto m = year.find(t)) return std::string(m->group(0));
  return std::nullopt;
}

std::optional<std::string> clean_sequence(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string t = platform::text::trim(*text);
  if (t.empty()) return std::nullopt;
  if (is_sequence_placeholder(text_scan::lower(t))) return std::nullopt;

  std::optional<double> value = parse_decimal(t);
  // The search runs only for text that is not itself a number. Otherwise "1e999", a number without
  // a usable value, would come back as 1. "-3" parses as a whole, so it is refused below instead
  // of turning into 3.
  if (!value && !is_decimal_number(t)) {
    static const auto& number = platform::regex::cached(R"((\d+(?:\.\d+)?))");
    if (auto m = number.find(t)) value = parse_decimal(m->group(1));
  }
  if (!value || !(*value > 0)) return std::nullopt;
  // Whole values print without decimals; others with one, rounded half to even.
  return format_fixed(*value, std::trunc(*value) == *value ? 0 : 1);
}

std::string normalize_description(std::string_view text, bool shorten, std::size_t limit) {
  std::string valid;
  if (!platform::text::is_valid_utf8(text)) {
    // The repaired copy lives in valid because text is only a view; valid must outlast the uses of
    // text.
    valid = platform::text::to_valid_utf8(text);
    text = valid;
  }
  // Tags go before entities are decoded, so an escaped "&lt;b&gt;" ends up as the visible text
  // "<b>" and is not removed as a tag.
  std::string s = strip_tags(text);
  s = platform::text::replace_all(s, "&amp;", "&");
  s = platform::text::replace_all(s, "&lt;", "<");
  s = platform::text::replace_all(s, "&gt;", ">");
  s = platform::text::replace_all(s, "&quot;", "\"");
  s = platform::text::replace_all(s, "&#39;", "'");
  s = platform::text::replace_all(s, "&nbsp;", " ");
  // This replaces the two characters backslash and n, not a real line break. The newline it puts
  // in becomes a blank in collapse_space, so it has to come first.
  s = platform::text::replace_all(s, "\\n", "\n");
  s = platform::text::replace_all(s, "\\r", "");
  s = platform::text::trim(collapse_space(s));
  if (!shorten || s.size() <= limit) return s;

  // Stepping back to a character boundary keeps the cut from splitting a multi-byte character.
  // part views s, so the returns below copy out of it.
  std::string_view part(s.data(), platform::text::floor_char_boundary(s, limit));
  // With limit 12, "One. Two three" is cut to "One. Two thr"; the stop is at 3, and stop + 1 keeps
  // it, giving "One.".
  if (std::size_t stop = part.rfind(". "); stop != std::string_view::npos)
    return std::string(part.substr(0, stop + 1));
  // With limit 9, "One two three" becomes "One two...": the dots are added after the cut, so the
  // result can exceed the limit by up to three bytes.
  if (std::size_t blank = part.rfind(' '); blank != std::string_view::npos)
    return std::string(part.substr(0, blank)) + "...";
  return std::string(part) + "...";
}

bool is_valid_series_with_author(std::string_view series, std::optional<std::string_view> author) {
  namespace lookups = validation::lookups;
  std::string trimmed = platform::text::trim(series);
  if (trimmed.size() < 2) return false;
  std::string lower = text_scan::lower(trimmed);
  if (series_placeholders().contains(lower)) return false;
  if (lookups::INVALID_SERIES.contains(lower)) return false;
  if (lookups::AUTHOR_AS_SERIES.contains(lower)) return false;
  if (!has_alphabetic(trimmed)) return false;
  // The table lookup matches whole names only; this also refuses the phrase inside a longer text,
  // such as "Dune or null".
  if (lower.find("or null") != std::string::npos) return false;
  if (!author) return true;

  std::string a = platform::text::trim(text_scan::lower(*author));
  if (a.empty()) return true;  // nothing to compare with: as if no author were given
  // Refuses a series that is the author's name or a piece of it: "Herbert" for "Frank Herbert".
  if (lower == a || a.find(lower) != std::string::npos) return false;
  // Without a comma, find gives npos and substr takes the whole name. "Doe, Jane" is thus tested
  // as "doe" and refuses "The Doe Files", while "Jane Doe" refuses only texts holding the full
  // name.
  std::string surname = platform::text::trim(std::string_view(a).substr(0, a.find(',')));
  if (lower.find(surname) != std::string::npos) return false;
  // Catches name variants that the substring tests miss. Both conditions must hold, so shared
  // words alone do not refuse a series that does not look like a person's name.
  if (looks_like_person_name(trimmed) && calculate_name_similarity(trimmed, *author) >= 0.4)
    return false;
  return true;
}

std::optional<std::string> clean_series_with_author(std::optional<std::string_view> series,
                                                    std::optional<std::string_view> author) {
  if (!series) return std::nullopt;
  std::string trimmed = platform::text::trim(*series);
  if (!is_valid_series_with_author(trimmed, author)) return std::nullopt;
  // Lower-casing happened only on copies inside the check, so the series keeps its own spelling.
  return trimmed;
}

}  // namespace normalize
