/*
 * Decides by fixed word lists, byte lengths and word-set ratios whether tags, titles and
 * descriptions are usable, and cuts author credits and titles into cleaner text. The functions
 * don't call one another and share no state beyond the process-wide pattern cache. Comparisons
 * mostly run on lower-cased copies, while the returned text keeps its original case. Lengths are
 * counted in bytes, not characters.
 */
#include "scanner/processor/text_checks.h"

#include <array>
#include <set>

#include "platform/text.h"
#include "scanner/processor/text_util.h"

namespace scanner::processor {

using text_util::contains;

std::vector<std::string> split_authors(std::string_view text) {
  static constexpr std::array<std::string_view, 4> kSeparators = {" & ", " and ", ", ", "; "};
  // List order decides, not position in the text: "A, B & C" is split at " & " into "A, B" and
  // "C", and the comma stays inside the first name.
  for (std::string_view sep : kSeparators) {
    if (!contains(text, sep)) continue;
    std::vector<std::string> names;
    std::size_t pos = 0;
    while (true) {
      std::size_t hit = text.find(sep, pos);
      std::string piece = platform::text::trim(text.substr(pos, hit == std::string_view::npos
                                                                      ? std::string_view::npos
                                                                      : hit - pos));
      // A credit made up of nothing but separators and blanks therefore gives an empty list, so
      // callers can't count on a first name.
      if (!piece.empty()) names.push_back(std::move(piece));
      if (hit == std::string_view::npos) break;
      pos = hit + sep.size();
    }
    return names;
  }
  return {std::string(text)};
}

namespace {

// True when every character of s is numeric, white space or a hyphen-minus.
bool only_numbers_blanks_hyphens(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c = platform::text::next_char(s, i);
    if (c != U'-' && !platform::text::is_numeric(c) && !platform::text::is_whitespace(c))
      return false;
  }
  return true;
}

}  // namespace

bool tags_are_clean(std::optional<std::string_view> title, std::optional<std::string_view> author) {
  static constexpr std::array<std::string_view, 13> kTrackMarkers = {
      "track", "chapter", "part 0", "part 1", "part 2", "part 3", "disc ",
      "cd ",   "untitled", "unknown", "audio", ".mp3", ".m4b"};
  if (!title || title->empty() || !author || author->empty()) return false;
  std::string t = platform::text::to_lower(*title);
  // Markers match anywhere in the title, even inside a longer word or number: "part 1" also
  // rejects "Part 12".
  for (std::string_view m : kTrackMarkers)
    if (contains(t, m)) return false;
  // Catches bare track numbers such as "01 - 02", which hold none of the marker words.
  if (only_numbers_blanks_hyphens(*title)) return false;
  std::string a = platform::text::to_lower(*author);
  // These placeholders must equal the whole author; a longer name that merely contains one passes.
  if (a == "unknown" || a == "various" || a == "artist") return false;
  return t.size() > 2 && a.size() > 2;
}

bool titles_similar(std::string_view a, std::string_view b) {
  std::string x = platform::text::to_lower(platform::text::trim(a));
  std::string y = platform::text::to_lower(platform::text::trim(b));
  if (x == y || contains(x, y) || contains(y, x)) return true;
  // The word lists are views into x and y, so both strings must stay alive and unchanged while the
  // sets are in use.
  auto wx = text_util::words(x);
  auto wy = text_util::words(y);
  std::set<std::string_view> sx(wx.begin(), wx.end());
  std::set<std::string_view> sy(wy.begin(), wy.end());
  std::size_t shared = 0;
  for (std::string_view w : sx) shared += sy.count(w);
  std::size_t larger = std::max(sx.size(), sy.size());
  // Four shared words out of five give 0.8 and match; two out of three give 0.67 and don't.
  // Exactly 70% fails because the comparison is strict.
  return larger > 0 && text_util::ratio(shared, larger) > 0.7f;
}

bool is_description_bad(const std::optional<std::string>& description) {
  static constexpr std::array<std::string_view, 12> kAdvertising = {
      "buy now",      "download today", "listen now", "order now", "new york times", "bestseller",
      "#1",           "award-winning",  "don't miss", "click here", "subscribe",     "free trial"};
  if (!description) return true;
  std::string d = platform::text::trim(*description);
  if (d.size() < 50) return true;
  if (contains(d, "<") && contains(d, ">")) return true;
  std::string lower = platform::text::to_lower(d);
  int hits = 0;
  for (std::string_view phrase : kAdvertising) hits += contains(lower, phrase) ? 1 : 0;
  if (hits >= 2) return true;
  auto all = text_util::words(d);
  // Short texts skip the repetition test. With 24 words, 11 distinct ones (0.46) are bad and 12
  // (0.5) pass; case counts here, as the words come from d and not from lower.
  if (all.size() > 20) {
    std::set<std::string_view> distinct(all.begin(), all.end());
    if (text_util::ratio(distinct.size(), all.size()) < 0.5f) return true;
  }
  return false;
}

std::string clean_chapter_prefix(std::string_view text) {
  static constexpr std::array<std::string_view, 5> kPrefixes = {
      "^\\d+[_\\-]\\s*",
      "^\\d+\\s*[-–]\\s*",
      "^(Part\\s+[IVX\\d]+|Part\\s+\\w+)\\s*[-–:]\\s*",
      "^Chapter\\s+\\d+\\s*[-–:]\\s*",
      "^Dis[ck]\\s+\\d+\\s*[-–:]\\s*",
  };
  std::string out(text);
  // Each pattern sees what the earlier ones left: "01 - Chapter 3: Dawn" loses "01 - " and then
  // "Chapter 3: ". In "Chapter 3: Part 2 - Dawn" the part prefix stays, since its pattern ran
  // before the chapter was removed.
  for (std::string_view p : kPrefixes) out = platform::regex::cached(p).replace_first(out, "");
  std::string trimmed = platform::text::trim(out);
  if (trimmed.empty()) return std::string(text);
  return trimmed;
}

}  // namespace scanner::processor
