/*
 * Cleans series names and rejects false ones by checking text against fixed word lists, sizes and
 * the book's title. The first function shortens a name in steps whose order matters: book markers
 * go first, then a trailing comma and collection words, then the special spellings, and the dash
 * rule last. The second runs a chain of tests, mostly on lower-cased copies, and stops at the
 * first that fails. Validation does not shorten the name first, so a caller that wants both must
 * call both.
 */
#include "scanner/processor/series_names.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>

#include "normalize/values.h"
#include "platform/log.h"
#include "platform/text.h"
#include "scanner/processor/text_util.h"
#include "validation/lookups.h"

namespace scanner::processor {

using text_util::contains;

namespace {

// Two famous series and the canonical spelling the library uses for them.
constexpr std::string_view kBookTitleSeries = "harry potter";  // its books read "... and the ..."
constexpr std::string_view kBookTitleSeriesDisplay = "Harry Potter";
constexpr std::string_view kTwoWordSeries = "stormlight archive";
constexpr std::string_view kTwoWordSeriesDisplay = "The Stormlight Archive";

bool ends_with(std::string_view s, std::string_view tail) { return s.ends_with(tail); }

}  // namespace

std::string normalize_series_name(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kBookMarkers = {
      " (Book", "(Book", " (Books", "(Books", " - Book", "- Book", ", Book"};
  static constexpr std::array<std::string_view, 6> kCollectionEndings = {
      " series", " trilogy", " saga", " chronicles", " collection", " books"};

  std::string t = platform::text::trim(name);
  // Matching is case-sensitive and cuts at the marker's first occurrence: "Mistborn, Book 2"
  // becomes "Mistborn", and a bare "(Book 3)" becomes empty.
  for (std::string_view marker : kBookMarkers) {
    std::size_t at = t.find(marker);
    if (at != std::string::npos) t = platform::text::trim(std::string_view(t).substr(0, at));
  }
  if (!t.empty() && t.back() == ',') {
    t.pop_back();
    t = platform::text::trim(t);
  }
  // One pass in list order, so several endings go only if they stand in that order from the end:
  // "Dark Saga Series" loses " series", then " saga", while "Dark Series Saga" stops at "Dark
  // Series". The leading space in each ending keeps a bare "Saga" whole.
  for (std::string_view ending : kCollectionEndings) {
    if (!ends_with(platform::text::to_lower(t), ending) || t.size() < ending.size()) continue;
    // Lower-casing may change byte lengths; never cut inside a character.
    t.resize(platform::text::floor_char_boundary(t, t.size() - ending.size()));
  }

  std::string lower = platform::text::to_lower(t);
  // A full book title given as the series, such as "Harry Potter and the Goblet of Fire",
  // collapses to the series name.
  if (lower.size() >= kBookTitleSeries.size() && lower.starts_with(kBookTitleSeries) &&
      contains(lower, " and the "))
    return std::string(kBookTitleSeriesDisplay);
  if (contains(lower, kTwoWordSeries)) return std::string(kTwoWordSeriesDisplay);

  std::size_t dash = t.find(" - ");
  // With two or more " - " the text stays whole. With one, the right side wins if it holds a
  // series word, else the shorter side, and the left on a tie: "Terry Pratchett - Discworld" gives
  // "Discworld" (9 bytes against 15).
  if (dash != std::string::npos && t.find(" - ", dash + 3) == std::string::npos) {
    std::string first = platform::text::trim(std::string_view(t).substr(0, dash));
    std::string second = platform::text::trim(std::string_view(t).substr(dash + 3));
    std::string second_lower = platform::text::to_lower(second);
    if (contains(second_lower, "series") || contains(second_lower, "chronicle") ||
        contains(second_lower, "saga"))
      t = std::move(second);
    else
      t = second.size() < first.size() ? std::move(second) : std::move(first);
  }
  return platform::text::trim(t);
}

namespace {

// Compared with the whole lower-cased name, so "Book" is rejected but "Book of the Dead" passes
// this list. Entries must be lower case to match.
constexpr std::array<std::string_view, 17> kCommonFalsePositives = {
    "book",     "part",    "audio",   "novel",   "story",     "volume",    "fiction",
    "chapter",  "edition", "omnibus", "box set", "complete",  "audiobook", "anthology",
    "unabridged", "collection", "non-fiction"};

constexpr std::array<std::string_view, 14> kMarketingSeries = {
    "must read",      "bestseller",       "great books",        "bestsellers",
    "award winner",   "award winners",    "prime reading",      validation::lookups::LITERARY_PRIZE,
    "timeless classic", "kindle unlimited", "timeless classics", "audible originals",
    "classic literature", "new york times bestseller"};

constexpr std::array<std::string_view, 6> kFormatSeries = {
    "graphic novel", "comic adaptation", "illustrated edition", "pop-up book", "board book",
    validation::lookups::PLAYWRIGHT_MANGA_LINE};

// Seven theme words and three character names of the long series' sub-series, then five
// generic sub-series words.
constexpr std::array<std::string_view, 15> kSubSeriesIndicators = {
    validation::lookups::LONG_SERIES_SUBSERIES[0], validation::lookups::LONG_SERIES_SUBSERIES[1],
    validation::lookups::LONG_SERIES_SUBSERIES[2], validation::lookups::LONG_SERIES_SUBSERIES[3],
    validation::lookups::LONG_SERIES_SUBSERIES[4], validation::lookups::LONG_SERIES_SUBSERIES[5],
    validation::lookups::LONG_SERIES_SUBSERIES[6], validation::lookups::LONG_SERIES_SUBSERIES[7],
    validation::lookups::LONG_SERIES_SUBSERIES[8], "gods",
    "legends", "tales", "adventures", "mysteries", "cases"};

constexpr std::array<std::string_view, 4> kCompanionPhrases = {
    "fact tracker", "research guide", "companion to", "nonfiction companion"};

template <std::size_t N>
bool is_one_of(std::string_view s, const std::array<std::string_view, N>& rows) {
  return std::find(rows.begin(), rows.end(), s) != rows.end();
}

template <std::size_t N>
bool contains_any(std::string_view s, const std::array<std::string_view, N>& parts) {
  for (std::string_view p : parts)
    if (contains(s, p)) return true;
  return false;
}

std::string with_and(std::string_view s) {
  // The spaced form goes first, so "A & B" and "A&B" both give "A and B". Replacing the bare sign
  // first would leave double spaces in the former.
  return text_util::replace_all(text_util::replace_all(s, " & ", " and "), "&", " and ");
}

std::string_view without_the(std::string_view s) {
  return s.size() >= 4 && s.starts_with("the ") ? s.substr(4) : s;
}

// A ratio in percent with no decimals, rounded as printf rounds.
std::string percent(float ratio) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f", static_cast<double>(ratio * 100.0f));
  return buf;
}

// Returns false so that a test can log and fail in one statement. The opening quote is written
// here, so `reason` has to begin with the closing one.
bool reject(std::string_view series, std::string_view reason) {
  std::string line = "   ⚠️ Rejecting series '";
  line.append(series);
  line.append(reason);
  platform::log::line(line);
  return false;
}

}  // namespace

bool is_valid_series(std::string_view series, std::string_view title) {
  if (!normalize::is_valid_series_with_author(series, std::nullopt))
    return reject(series, "' - invalid/placeholder value");

  std::string sl = platform::text::to_lower(platform::text::trim(series));
  std::string tl = platform::text::to_lower(platform::text::trim(title));
  if (sl.size() < 3) return reject(series, "' - too short");

  // Digits are counted against the bytes of the untrimmed text: "1984" is 4 of 4 and fails, "Area
  // 51" is 2 of 7, about 0.29, and passes.
  std::size_t digits = std::count_if(series.begin(), series.end(),
                                     [](char c) { return c >= '0' && c <= '9'; });
  if (digits > 0 && text_util::ratio(digits, series.size()) > 0.3f)
    return reject(series, "' - too many numbers");

  std::string sn = with_and(sl);
  std::string tn = with_and(tl);
  // These views point into `sn` and `tn`, which must stay unchanged while the views are in use.
  std::string_view ss = without_the(sn);
  std::string_view ts = without_the(tn);
  if (sn == tn || ss == ts || sn == ts || ss == tn)
    return reject(series, "' - matches title '" + std::string(title) + "' (no sequence)");

  if (std::string_view(tn).starts_with(sn)) {
    float r = text_util::ratio(sn.size(), tn.size());
    if (r > 0.8f) return reject(series, "' - too similar to full title (" + percent(r) + "% overlap)");
  }
  // Needed beside the test above when only the title has the article: "Leviathan" is no prefix of
  // "The Leviathan 2", but without "the " it covers 9 of 11 bytes, 82%, and is rejected. "Dune" in
  // "Dune Messiah" is 4 of 12 and passes.
  if (!ss.empty() && ts.starts_with(ss)) {
    float r = text_util::ratio(ss.size(), ts.size());
    if (r > 0.8f) return reject(series, "' - too similar to title (" + percent(r) + "% overlap)");
  }

  if (is_one_of(sl, kCommonFalsePositives)) return reject(series, "' - common false positive");
  if (is_one_of(sl, kMarketingSeries)) return reject(series, "' - generic/marketing series");
  if (is_one_of(sl, kFormatSeries)) return reject(series, "' - format-specific series (not audiobook)");
  if (is_one_of(sl, kSubSeriesIndicators))
    return reject(series, "' - sub-series indicator (not standalone)");
  // At least 6 bytes must follow "the ": "The Rook" has 8 bytes in all and is rejected, "The
  // Witcher" has 11 and passes.
  if (sl.size() != 3 && sl.starts_with("the ") && sl.size() <= 9)
    return reject(series, "' - too short with 'the' prefix");
  if (sl.size() > 40 && (contains(sl, ": ") || contains(sl, " - ")) && !contains(sl, "series") &&
      !contains(sl, "saga") && !contains(sl, "chronicles"))
    return reject(series, "' - looks like full title with subtitle");
  // A companion line is accepted only for a title that itself reads like a companion book: "Magic
  // Tree House Fact Tracker" is rejected for "Dinosaurs Before Dark".
  if (contains_any(sl, kCompanionPhrases) && !contains_any(tl, kCompanionPhrases) &&
      !contains(tl, "fact") && !contains(tl, "guide") && !contains(tl, "nonfiction"))
    return reject(series, "' - companion series but title '" + std::string(title) +
                              "' is not a companion book");
  return true;
}

}  // namespace scanner::processor
