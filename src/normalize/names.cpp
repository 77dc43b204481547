/*
 * Tidies raw author and narrator text and decides whether two names mean the same person. Cleaning
 * removes a credit, strips quotes, turns "Surname, Given" round and recapitalises word by word.
 * Splitting and cleaning share is_full_name_list, so a comma between full names separates people,
 * while any other comma belongs to one name. The acceptance and answer checks rest on
 * authors_match, which falls back on calculate_name_similarity. The word sets hold lower-case
 * entries, so text must be lower-cased before it is looked up.
 */
#include "normalize/names.h"

#include <array>
#include <span>
#include <unordered_set>
#include <vector>

#include "normalize/text_scan.h"
#include "normalize/titles.h"
#include "platform/text.h"

namespace normalize {

namespace {

using platform::text::trim;
namespace scan = text_scan;
using WordSet = std::unordered_set<std::string_view>;

// Credits in front of a name, tested in this order; the first that matches is removed.
constexpr std::array<std::string_view, 5> kAuthorCredits{"written by: ", "written by ",
                                                         "author: ", "by: ", "by "};
constexpr std::array<std::string_view, 7> kNarratorCredits{
    "narrated by: ", "narrated by ", "performed by: ", "performed by ",
    "read by: ",     "read by ",     "narrator: "};

// Tails after a comma that are no given names: "Doe, Jr." is not inverted.
const WordSet& name_suffixes() {
  static const WordSet words{"jr.", "sr.", "iii", "phd", "jr", "sr", "ii", "iv", "md"};
  return words;
}

// Name words used exactly as written.
const WordSet& name_particles() {
  // The numerals and dotted suffixes are here so that cleaning leaves "III" alone instead of
  // lower-casing and recapitalising it.
  static const WordSet words{"van", "von", "del", "de",  "la", "le", "da",
                             "di",  "jr.", "sr.", "iii", "ii", "iv"};
  return words;
}

// Texts that are never an author.
const WordSet& placeholder_authors() {
  static const WordSet words{"na",       "n/a",       "none",           "author",
                             "unknown",  "various",   "narrator",       "audiobook",
                             "unknown author", "various authors"};
  return words;
}

// Current authors that any valid author may replace (the empty text among them).
const WordSet& replaceable_authors() {
  // Not interchangeable with placeholder_authors: this set holds the empty text, but not "na",
  // "none" or "narrator".
  static const WordSet words{"",        "n/a",       "author",         "unknown",
                             "various", "audiobook", "unknown author", "various authors"};
  return words;
}

// Words that a person's name may carry besides capitalised name words.
const WordSet& person_name_suffixes() {
  static const WordSet words{"jr.", "sr.", "iii", "phd", "dr.", "jr",
                             "sr",  "ii",  "iv",  "md",  "dr"};
  return words;
}

// Words that mark a series rather than a person, found anywhere in the lower-cased text.
constexpr std::array<std::string_view, 11> kSeriesWords{
    "series",     "saga",     "chronicles", "trilogy", "book", "collection",
    "adventures", "mysteries", "tales",     "stories", "cycle"};

// Spellings of widely published authors: one name with its initials written three ways,
// five full names and one surname. Two names that hold different entries are different
// authors however similar they look.
constexpr std::array<std::string_view, 9> kFamousAuthorSpellings{
    "j.k. rowling",  "jk rowling",   "j. k. rowling",   "stephen king", "james patterson",
    "nora roberts",  "john grisham", "agatha christie", "tolkien"};

// True for a word that is one or more initials: "K", "K.", "J.R.R.".
bool is_initials(std::string_view word) {
  // Counts code points since the last full stop: "J.R.R." never gets beyond 1, while "Jo" reaches
  // 2 and fails. An empty word passes.
  std::size_t letters_in_piece = 0;
  for (std::size_t i = 0; i < word.size();) {
    char32_t cp = 0;
    const std::size_t len = scan::decode(word, i, cp);
    if (cp == U'.') {
      letters_in_piece = 0;
    } else if (++letters_in_piece > 1) {
      return false;
    }
    i += len;
  }
  return true;
}

// The words of a part that can carry a person's name.
std::size_t name_word_count(std::string_view part) {
  std::size_t n = 0;
  for (std::string_view word : scan::split_words(part)) {
    const std::string lowered = scan::lower(word);
    // Initials, particles and suffixes do not count, so "Ludwig van Beethoven" gives 2 and "J.R.R.
    // Tolkien" gives 1.
    if (is_initials(word) || name_particles().contains(lowered) || name_suffixes().contains(lowered) ||
        person_name_suffixes().contains(lowered)) {
      continue;
    }
    ++n;
  }
  return n;
}

using platform::text::split_on;

// s without leading and trailing runs of byte c.
std::string_view strip_char(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

std::string remove_credit(std::string text, std::span<const std::string_view> credits) {
  for (std::string_view credit : credits) {
    // At most one credit is removed per call; text without a credit comes back unchanged.
    if (scan::starts_with_ascii_ci(text, credit)) {
      return trim(std::string_view(text).substr(credit.size()));
    }
  }
  return text;
}

// Lower-cased pieces between white space, full stops and hyphens, of at least 2 bytes.
std::vector<std::string_view> similarity_words(std::string_view s) {
  // The pieces are views into s, so the caller must keep s alive, and must lower-case it
  // beforehand because nothing here does.
  std::vector<std::string_view> words;
  std::size_t start = 0;
  auto flush = [&](std::size_t end) {
    // The minimum is in bytes: an ASCII initial such as "j" is dropped, but a single letter
    // encoded in two bytes is kept.
    if (end - start >= 2) words.push_back(s.substr(start, end - start));
  };
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t len = scan::decode(s, i, cp);
    if (cp == U'.' || cp == U'-' || platform::text::is_whitespace(cp)) {
      flush(i);
      start = i + len;
    }
    i += len;
  }
  flush(s.size());
  return words;
}

}  // namespace

std::string capitalize_name_part(std::string_view word) {
  if (word.find('.') == std::string_view::npos) return capitalize_first(word);
  std::string out;
  out.reserve(word.size() + 4);
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = word.find('.', start);
    // After the last full stop dot is npos, and substr clamps the huge length to the end of the
    // word. "j.r.r." yields j, r, r and an empty piece, which rebuilds as "J.R.R.".
    const std::string_view piece = word.substr(start, dot - start);
    out.append(capitalize_first(piece));
    if (dot == std::string_view::npos) break;
    out.push_back('.');
    start = dot + 1;
  }
  return out;
}

std::string clean_author_name(std::string_view name) {
  std::string text = remove_credit(trim(name), kAuthorCredits);
  // Double quotes go first, then single ones, so a name in single quotes inside double quotes
  // loses both pairs.
  text = trim(strip_char(strip_char(text, '"'), '\''));

  // A list such as "Neil Gaiman, Terry Pratchett" must skip the inversion, or two people would be
  // merged into one reordered name.
  if (const std::size_t comma = text.find(','); comma != std::string::npos && !is_full_name_list(text)) {
    const std::string_view view(text);
    // Both halves are copied out because text, which view points into, is replaced below. "King,
    // Stephen" becomes "Stephen King".
    std::string surname = trim(view.substr(0, comma));
    std::string rest = trim(view.substr(comma + 1));
    if (!name_suffixes().contains(scan::lower(rest))) {
      rest.push_back(' ');
      rest.append(surname);
      text = std::move(rest);
    }
  }

  std::string out;
  out.reserve(text.size() + 8);
  for (std::string_view word : scan::split_words(text)) {
    if (!out.empty()) out.push_back(' ');
    const std::string lowered = scan::lower(word);
    // The lookup uses the lower-cased word but the original is written, so both "Van" and "van"
    // survive as given. Other words are lower-cased first, turning "KING" into "King".
    if (name_particles().contains(lowered)) {
      out.append(word);
    } else {
      out.append(capitalize_name_part(lowered));
    }
  }
  return out;
}

// True only for two or more non-empty parts that each hold at least two full name words. "King,
// Stephen" fails on its first part, which has one; empty parts from doubled or trailing commas are
// skipped.
bool is_full_name_list(std::string_view text) {
  std::size_t parts = 0;
  for (std::string_view part : split_on(text, ",")) {
    if (trim(part).empty()) continue;
    if (name_word_count(part) < 2) return false;
    ++parts;
  }
  return parts >= 2;
}

// Splits on " & ", then "; ", and on commas only within a piece that is a full name list. "Neil
// Gaiman & Pratchett, Terry" therefore gives "Neil Gaiman" and "Pratchett, Terry". Names are
// trimmed but not cleaned, and duplicates stay.
std::vector<std::string> split_people(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view by_amp : split_on(text, " & ")) {
    for (std::string_view piece : split_on(by_amp, "; ")) {
      const bool list = is_full_name_list(piece);
      for (std::string_view part : list ? split_on(piece, ",") : std::vector<std::string_view>{piece}) {
        std::string name = trim(part);
        if (!name.empty()) out.push_back(std::move(name));
      }
    }
  }
  return out;
}

std::string clean_narrator_name(std::string_view name) {
  // Author credits are tested afterwards too, so "Narrator: by Jane Doe" loses both prefixes.
  return clean_author_name(remove_credit(trim(name), kNarratorCredits));
}

bool is_valid_author(std::string_view name) {
  if (placeholder_authors().contains(scan::lower(trim(name)))) return false;
  // Size is in bytes, so this refuses a lone ASCII letter; empty text falls through the loop to
  // false.
  if (name.size() == 1) return false;
  for (std::size_t i = 0; i < name.size();) {
    char32_t cp = 0;
    const std::size_t len = scan::decode(name, i, cp);
    if (scan::is_alpha(cp)) return true;
    i += len;
  }
  return false;
}

// A match is accepted without checking that proposed is valid. Otherwise current must be one of
// the replaceable texts and proposed a valid author, so a real author is never swapped for a
// different one.
bool author_is_acceptable(std::string_view current, std::string_view proposed) {
  if (authors_match(current, proposed)) return true;
  if (replaceable_authors().contains(scan::lower(trim(current)))) {
    return is_valid_author(proposed);
  }
  return false;
}

bool authors_match(std::string_view a, std::string_view b) {
  const std::string x = scan::lower(trim(a));
  const std::string y = scan::lower(trim(b));
  // Equality comes before the next test, so two empty or two "unknown" texts match each other but
  // nothing else.
  if (x == y) return true;
  if (x.empty() || y.empty() || x == "unknown" || y == "unknown") return false;

  const auto words_x = scan::split_words(x);
  const auto words_y = scan::split_words(y);
  // When either side is a single word, one shared whole word is enough: "Tolkien" matches "J.R.R.
  // Tolkien".
  if (words_x.size() == 1 || words_y.size() == 1) {
    for (std::string_view wx : words_x) {
      for (std::string_view wy : words_y) {
        if (wx == wy) return true;
      }
    }
  }

  if (words_x.size() > 1 && words_y.size() > 1) {
    auto holds_famous = [](const std::string& s) {
      for (std::string_view e : kFamousAuthorSpellings) {
        if (s.find(e) != std::string::npos) return true;
      }
      return false;
    };
    if (holds_famous(x) && holds_famous(y)) {
      for (std::string_view e : kFamousAuthorSpellings) {
        if ((x.find(e) != std::string::npos) != (y.find(e) != std::string::npos)) return false;
      }
    }
  }

  // The bound is inclusive: two names of two words each that share exactly one word score 2/4 and
  // match.
  return calculate_name_similarity(x, y) >= 0.5;
}

bool is_among(std::string_view person, const std::vector<std::string>& people) {
  for (const std::string& p : people)
    if (authors_match(p, person)) return true;
  return false;
}

// All or nothing: one person in the answer who matches a current author keeps the current list
// unchanged, without adding the others. Only an answer with no match replaces the list, and an
// answer naming nobody changes nothing.
std::vector<std::string> authors_after_answer(const std::vector<std::string>& current, std::string_view answer) {
  std::vector<std::string> named = split_people(answer);
  if (named.empty()) return current;
  for (const std::string& person : named)
    if (is_among(person, current)) return current;
  return named;
}

double calculate_name_similarity(std::string_view a, std::string_view b) {
  const std::string x = scan::lower(a);
  const std::string y = scan::lower(b);
  if (x == y) return 1.0;

  const auto words_x = similarity_words(x);
  const auto words_y = similarity_words(y);
  // Names made only of single ASCII letters leave no words to compare; returning here also keeps
  // the divisor above zero.
  if (words_x.empty() || words_y.empty()) return 0.0;

  unsigned score = 0;
  // Each word of x scores once, at the first word of y that hits: 2 if equal, 1 if one is a prefix
  // of the other. "rob king" against "robert king" gives (1 + 2) / 4 = 0.75.
  for (std::string_view wx : words_x) {
    for (std::string_view wy : words_y) {
      if (wx == wy) {
        score += 2;
        break;
      }
      if (wy.starts_with(wx) || wx.starts_with(wy)) {
        score += 1;
        break;
      }
    }
  }
  return static_cast<double>(score) / static_cast<double>(words_x.size() + words_y.size());
}

bool looks_like_person_name(std::string_view text) {
  const auto words = scan::split_words(text);
  if (words.size() < 2 || words.size() > 4) return false;

  for (std::string_view word : words) {
    if (person_name_suffixes().contains(scan::lower(word))) continue;
    // The limit is in bytes, so accented letters use it up faster.
    if (word.size() > 15) return false;
    char32_t first = 0;
    scan::decode(word, 0, first);
    // Only an alphabetic first character must be upper case; a word opening with punctuation gets
    // past this test.
    if (scan::is_alpha(first) && !scan::is_upper(first)) return false;
    for (std::size_t i = 0; i < word.size();) {
      char32_t cp = 0;
      const std::size_t len = scan::decode(word, i, cp);
      if (scan::is_numeric(cp)) return false;
      i += len;
    }
  }

  const std::string lowered = scan::lower(text);
  // Catches titles that pass the word tests, such as "The Dark Tower Series" with its four
  // capitalised words.
  for (std::string_view series_word : kSeriesWords) {
    if (lowered.find(series_word) != std::string::npos) return false;
  }
  return true;
}

}  // namespace normalize
