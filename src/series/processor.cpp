/*
 * Cleans a book's series entries by fixed rules and judges whether the result is still ambiguous.
 * Entries are first rewritten (canonical name, corrected position), then tested for validity,
 * author names and foreign language; the survivors are merged by name and sorted. The order
 * matters: the tests and the merge compare rewritten names, and a corrected position can decide
 * whether an entry is valid. Names are lower-cased before they meet the word tables, so a new
 * table row must be lower case too.
 */
#include "series/processor.h"

#include <algorithm>
#include <set>

#include "normalize/values.h"
#include "platform/log.h"
#include "platform/text.h"
#include "scanner/processor/text_util.h"
#include "validation/lookups.h"

namespace series {

namespace lookups = validation::lookups;
namespace text_util = scanner::processor::text_util;
using text_util::contains;

namespace {

// Matched as prefixes. The closing blank makes the article a whole word, so "la " does not hit
// "lanark"; "l'" has none because it is joined to its noun.
constexpr std::array<std::string_view, 24> kForeignArticles = {
    "la ", "le ",  "les ", "l'",  "un ",  "une ", "des ", "das ", "der ", "die ", "ein ", "eine ",
    "el ", "los ", "las ", "il ", "lo ",  "gli ", "i ",   "o ",   "os ",  "as ",  "de ",  "het "};

// Matched anywhere in the name, inside longer words too. The blank in "serie " keeps it from
// hitting the English "series".
constexpr std::array<std::string_view, 30> kForeignCollectionWords = {
    "magisches", "magische", "baumhaus", "baum", "sammlung", "magique", "cabane", "maison",
    "arbre", "collection", "casa", "coleccion", "wielka kolekcja", "kolekcja", "collezione",
    lookups::FOREIGN_EDITION_SERIES, "granth", "tiyatro", "oyun dizisi", "dizisi", "serisi",
    "kitaplari", "kitaplar", "hikaye", "hikayeler", "masallar", "romani", "romanlar", "serie ",
    "reihe"};

// Compared with the whole name: "tales" alone is rejected, but a longer name containing the word
// is not rejected for it.
constexpr std::array<std::string_view, 15> kSubseriesNames = {
    lookups::LONG_SERIES_SUBSERIES[0], lookups::LONG_SERIES_SUBSERIES[1],
    lookups::LONG_SERIES_SUBSERIES[2], lookups::LONG_SERIES_SUBSERIES[3],
    lookups::LONG_SERIES_SUBSERIES[4], lookups::LONG_SERIES_SUBSERIES[5],
    lookups::LONG_SERIES_SUBSERIES[6], lookups::LONG_SERIES_SUBSERIES[7],
    "ancient civilizations",           lookups::LONG_SERIES_SUBSERIES[8],
    "legends", "tales", "adventures", "mysteries", "cases"};

constexpr std::array<std::string_view, 37> kGenericWords = {
    "timeless classic", "timeless classics", "classic literature", "great books", "must read",
    "bestseller", "bestsellers", "award winner", "award winners", lookups::LITERARY_PRIZE,
    "new york times bestseller", "audible originals", "kindle unlimited", "prime reading", "book",
    "audiobook", "audio", "unabridged", "novel", "story", "fiction", "non-fiction", "chapter",
    "part", "volume", "edition", "complete", "collection", "anthology", "omnibus", "box set",
    lookups::PLAYWRIGHT_MANGA_LINE, "graphic novel", "comic adaptation", "illustrated edition",
    "pop-up book", "board book"};

constexpr std::array<std::string_view, 4> kCompanionMarkers = {
    "fact tracker", "research guide", "companion to", "nonfiction companion"};

bool one_of(std::string_view s, std::span<const std::string_view> rows) {
  return std::find(rows.begin(), rows.end(), s) != rows.end();
}

bool contains_any(std::string_view s, std::span<const std::string_view> parts) {
  for (std::string_view p : parts)
    if (contains(s, p)) return true;
  return false;
}

using platform::text::equals_ascii_ci;

// The spaced form is replaced first. The other way round, "a & b" would get doubled blanks around
// "and" and no longer equal "a and b".
std::string with_and(std::string_view s) {
  return text_util::replace_all(text_util::replace_all(s, " & ", " and "), "&", " and ");
}

// Expects lower-cased text and returns a view of it, so the string behind the argument has to
// outlive the result.
std::string_view without_the(std::string_view s) { return s.starts_with("the ") ? s.substr(4) : s; }

// Lower-cased, "dr." -> "dr", full stops and commas removed, trimmed.
std::string person_key(std::string_view s) {
  std::string t = text_util::replace_all(platform::text::to_lower(s), "dr.", "dr");
  std::erase(t, '.');
  std::erase(t, ',');
  return platform::text::trim(t);
}

bool has_word(const std::vector<std::string_view>& words, std::string_view w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

// Merges entries of the same lower-cased name, keeping per name the first entry with a
// sequence, else the first entry. Groups come out in order of their first entry.
std::vector<SeriesInfo> merge_duplicates(std::vector<SeriesInfo> list) {
  std::vector<std::string> keys;
  std::vector<std::size_t> kept;  // index into list, one per key
  for (std::size_t i = 0; i < list.size(); ++i) {
    std::string key = platform::text::to_lower(list[i].name);
    auto at = std::find(keys.begin(), keys.end(), key);
    if (at == keys.end()) {
      keys.push_back(std::move(key));
      kept.push_back(i);
    } else {
      // Only the index changes, not the group's place. For "Dune", "Arrakis" #1, "dune" #2 the
      // kept indexes go from 0, 1 to 2, 1, giving "dune" #2 and then "Arrakis" #1; a later "DUNE"
      // #3 would change nothing.
      std::size_t& k = kept[static_cast<std::size_t>(at - keys.begin())];
      if (!list[k].sequence && list[i].sequence) k = i;
    }
  }
  std::vector<SeriesInfo> out;
  out.reserve(kept.size());
  for (std::size_t k : kept) {
    platform::log::line("   🔄 Dedup: keeping '" + list[k].name + "' #" +
                        platform::log::opt(list[k].sequence));
    out.push_back(std::move(list[k]));
  }
  return out;
}

}  // namespace

SeriesProcessor processor() {
  return SeriesProcessor{kForeignArticles, kForeignCollectionWords, kSubseriesNames,
                         kGenericWords,    kCompanionMarkers,       lookups::SERIES_NAME_FIXES};
}

std::vector<SeriesInfo> SeriesProcessor::process_with_author(
    std::vector<SeriesInfo> series, std::string_view title, std::optional<std::string_view> author,
    std::optional<std::string_view> language) const {
  if (series.empty()) return series;
  bool foreign_filter = true;
  // Without a language the foreign filter stays on, as it does for "en-US" or "English". "de"
  // turns it off, since names in the book's own language would otherwise be dropped.
  if (language) {
    std::string lang = platform::text::to_lower(*language);
    foreign_filter = lang.size() >= 2 && lang.starts_with("en");
  }
  platform::log::line("   🔧 SeriesProcessor: processing " + std::to_string(series.size()) +
                      " series for '" + std::string(title) + "'");

  for (SeriesInfo& entry : series) {
    std::string name = normalize_name(entry.name);
    if (name == entry.name) continue;
    // A name that loses its " - " no longer denotes the sub-series, so a number counted within
    // that sub-series would be wrong for the new name and is cleared.
    if (contains(entry.name, " - ") && !contains(name, " - ") && entry.sequence) {
      platform::log::line("   🔄 Normalizing subseries: '" + entry.name + "' → '" + name +
                          "' (clearing invalid sequence #" + *entry.sequence + ")");
      entry.sequence.reset();
    } else {
      platform::log::line("   🔄 Normalizing: '" + entry.name + "' → '" + name + "'");
    }
    entry.name = std::move(name);
  }

  const std::string title_lower = platform::text::to_lower(title);
  for (SeriesInfo& entry : series) {
    // Runs after normalizing, so that rewritten spellings are recognized, and before the validity
    // test, which is more lenient towards entries with a sequence. The table's number replaces
    // whatever the entry had; a title without a row leaves it alone.
    if (platform::text::to_lower(entry.name) != lookups::LONG_SERIES_NAME) continue;
    auto number = lookups::LONG_SERIES_SEQUENCE.get(title_lower);
    if (!number) continue;
    std::string old = entry.sequence.value_or("none");
    if (old == *number) continue;
    platform::log::line("   📚 " + std::string(lookups::LONG_SERIES_DISPLAY_NAME) +
                        " sequence fix: '" + std::string(title) + "' #" + old + " → #" +
                        std::string(*number));
    entry.sequence = std::string(*number);
  }

  std::erase_if(series, [&](const SeriesInfo& e) {
    if (is_valid(e.name, title, e.sequence)) return false;
    platform::log::line("   ⚠️ Rejecting invalid series: '" + e.name + "'");
    return true;
  });
  if (author) {
    std::erase_if(series, [&](const SeriesInfo& e) {
      if (!is_author_as_series(e.name, *author)) return false;
      platform::log::line("   👤 Rejecting author-as-series: '" + e.name + "' (author: " +
                          std::string(*author) + ")");
      return true;
    });
  }
  if (foreign_filter) {
    std::erase_if(series, [&](const SeriesInfo& e) {
      if (!is_foreign_language(e.name)) return false;
      platform::log::line("   🌍 Rejecting foreign series: '" + e.name + "'");
      return true;
    });
  }

  // Suffixes are gone by now, so "Mistborn Series" and "Mistborn" fall together here.
  if (series.size() > 1) {
    series = merge_duplicates(std::move(series));
  }
  if (series.size() > 1) {
    // Parents first, then byte order. The comparison is not always a strict weak order (a
    // parent spelled in other letter case can close a cycle with a third name), so this is
    // an insertion sort: stable, and finishes for any comparison.
    std::vector<std::optional<std::string>> parents;
    // Runs parallel to `series`. Sorting indexes instead of entries keeps the two aligned and
    // needs each parent worked out just once.
    parents.reserve(series.size());
    for (const SeriesInfo& e : series) parents.push_back(extract_parent(e.name));
    auto before = [&](std::size_t a, std::size_t b) {
      // The parent rule overrides byte order: "discworld" goes before "Discworld - City Watch",
      // although "D" sorts before "d".
      if (parents[b] && equals_ascii_ci(series[a].name, *parents[b])) return true;
      if (parents[a] && equals_ascii_ci(series[b].name, *parents[a])) return false;
      return series[a].name < series[b].name;
    };
    std::vector<std::size_t> order(series.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
      order[i] = i;
      for (std::size_t j = i; j > 0 && before(order[j], order[j - 1]); --j)
        std::swap(order[j], order[j - 1]);
    }
    std::vector<SeriesInfo> sorted;
    sorted.reserve(series.size());
    for (std::size_t i : order) sorted.push_back(std::move(series[i]));
    series = std::move(sorted);
  }

  platform::log::line("   ✓ SeriesProcessor: " + std::to_string(series.size()) +
                      " series after processing");
  return series;
}

bool SeriesProcessor::is_valid(std::string_view name, std::string_view title,
                               const std::optional<std::string>& sequence) const {
  if (!normalize::is_valid_series_with_author(name, std::nullopt)) return false;
  std::string s = platform::text::trim(platform::text::to_lower(name));
  std::string t = platform::text::trim(platform::text::to_lower(title));
  if (s.size() <= 2) return false;

  // Rejects names that are largely digits: "Area 51" has 2 of 7 characters (0.29) and passes,
  // "Room 101" has 3 of 8 (0.38) and does not.
  std::size_t digits =
      std::count_if(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits > 0 && text_util::ratio(digits, name.size()) > 0.3f) return false;
  if (one_of(s, generic_words) || one_of(s, subseries_names)) return false;

  std::string s2 = with_and(s);
  std::string t2 = with_and(t);
  std::string_view s3 = without_the(s2);
  std::string_view t3 = without_the(t2);
  // Both sides are compared with and without a leading "the", so the series "The Sun & Moon"
  // matches the title "Sun and Moon".
  if (s2 == t2 || s3 == t3 || s2 == t3 || s3 == t2) {
    if (!sequence) {
      platform::log::line("   ⚠️ Rejecting series '" + std::string(name) +
                          "' - matches title (no sequence)");
      return false;
    }
    // A sequence rescues a title-like name only if the title has three words or 20 bytes. "Dune"
    // for the book "Dune" is rejected even with a number, while "The Hunger Games" for its own
    // title is allowed with one.
    if (text_util::words(t2).size() < 3 && t2.size() < 20) {
      platform::log::line("   ⚠️ Rejecting series '" + std::string(name) + "' - matches short title '" +
                          std::string(title) + "' (likely bad metadata)");
      return false;
    }
    platform::log::line("   ✓ Allowing series '" + std::string(name) +
                        "' matching title - has sequence and long title");
  } else if (!sequence) {
    // Catches a title that is the series name plus a little more: "the final empire" against "the
    // final empire 1" is 16 of 18 bytes (0.89), so without a sequence it is rejected.
    if (t2.size() >= s2.size() && t2.starts_with(s2) && text_util::ratio(s2.size(), t2.size()) > 0.8f)
      return false;
    if (s.starts_with("the ") && s.size() < 10) return false;
  }

  // A long name with a separator reads like a title with its subtitle, unless one of these words
  // marks it as a series. A sequence makes no difference here.
  if ((contains(s, ": ") || contains(s, " - ")) && s.size() > 40 && !contains(s, "series") &&
      !contains(s, "saga") && !contains(s, "chronicles"))
    return false;
  // A companion series fits only a companion book: "Magic Tree House Fact Tracker" fails for
  // "Dinosaurs Before Dark" but passes this test for a title containing "guide".
  if (contains_any(s, companion_markers)) {
    static constexpr std::array<std::string_view, 3> kCompanionTitleWords = {"fact", "guide",
                                                                             "nonfiction"};
    return contains_any(t, companion_markers) || contains_any(t, kCompanionTitleWords);
  }
  return true;
}

std::string SeriesProcessor::normalize_name(std::string_view name) const {
  static constexpr std::array<std::string_view, 6> kSuffixes = {" series", " Series", " novels",
                                                                " Novels", " books",  " Books"};
  std::string text = platform::text::trim(name);
  // One pass that goes on after a hit, so two suffixes can come off if they stand in list order:
  // "Dune Novels Series" loses " Series", then " Novels".
  for (std::string_view suffix : kSuffixes)
    if (text.ends_with(suffix)) text.resize(text.size() - suffix.size());

  std::string_view rest = text;
  // "The" is dropped for the lookup only; without a match the name keeps it, so "The Foo Series"
  // becomes "The Foo". Rows of the table need forms without a leading "the " to be found.
  if (rest.starts_with("The ") || rest.starts_with("the ")) rest.remove_prefix(4);
  std::string key = platform::text::to_lower(rest);
  for (const auto& [form, display] : canonical_fixes)
    if (key == form) return std::string(display);
  return text;
}

// " - " is tried before ": ", and the colon form asks for more than 5 bytes: "Mistborn: Wax and
// Wayne" gives "Mistborn", but "Dune: Messiah" gives nothing.
std::optional<std::string> SeriesProcessor::extract_parent(std::string_view name) const {
  if (std::size_t at = name.find(" - "); at != std::string_view::npos) {
    std::string parent = platform::text::trim(name.substr(0, at));
    if (!parent.empty()) return parent;
  }
  if (std::size_t at = name.find(": "); at != std::string_view::npos) {
    std::string parent = platform::text::trim(name.substr(0, at));
    if (parent.size() > 5) return parent;
  }
  return std::nullopt;
}

bool SeriesProcessor::is_author_as_series(std::string_view name, std::string_view author) const {
  if (author.empty()) return false;
  std::string n = person_key(name);
  std::string a = person_key(author);
  if (n == a) return true;
  auto author_words = text_util::words(a);
  // The last word counts as the surname, so "Sanderson" is rejected for Brandon Sanderson. A
  // one-word author is already covered by the equality above.
  if (author_words.size() >= 2 && n == author_words.back()) return true;

  // Looks for a pair of co-authors, such as "Preston and Child" for Douglas Preston. The parts are
  // views into `n`, and a name with more than two parts is not judged here.
  if (contains(n, " and ")) {
    std::vector<std::string_view> parts;
    std::string_view rest = n;
    for (std::size_t at; (at = rest.find(" and ")) != std::string_view::npos;) {
      parts.push_back(rest.substr(0, at));
      rest.remove_prefix(at + 5);
    }
    parts.push_back(rest);
    if (parts.size() == 2) {
      for (std::string_view part : parts) {
        if (has_word(author_words, platform::text::trim(part))) return true;
        auto part_words = text_util::words(part);
        // The emptiness tests matter because all_of is true for an empty range: an author made up
        // only of full stops would otherwise match each pair.
        if (!author_words.empty() && !part_words.empty() &&
            std::all_of(author_words.begin(), author_words.end(),
                        [&](std::string_view w) { return has_word(part_words, w); }))
          return true;
      }
    }
  }

  auto name_words = text_util::words(n);
  if (name_words.size() == 2) {
    // A first-name prefix alone does not reject a name; one of its two words must also be the
    // author's. "Robert Langdon" stays for Dan Brown, while "Anne Rice" is rejected for
    // Christopher Rice.
    bool first_name = std::any_of(COMMON_FIRST_NAMES.begin(), COMMON_FIRST_NAMES.end(),
                                  [&](std::string_view p) { return name_words[0].starts_with(p); });
    if (first_name)
      return has_word(author_words, name_words[0]) || has_word(author_words, name_words[1]);
  }
  return false;
}

bool SeriesProcessor::is_foreign_language(std::string_view name) const {
  std::string lower = platform::text::to_lower(name);
  std::string trimmed = platform::text::trim(lower);
  for (std::string_view article : foreign_articles)
    if (trimmed.starts_with(article)) return true;
  if (text_util::has_non_ascii(name)) return true;
  return contains_any(lower, foreign_collection_words);
}

bool needs_gpt_cleanup(const std::vector<SeriesInfo>& series) {
  if (series.size() < 2) return false;
  std::optional<scanner::types::MetadataSource> first_source;
  for (const SeriesInfo& e : series) {
    // Entries without a source neither count as a difference nor set the first source.
    if (!e.source) continue;
    if (!first_source) first_source = e.source;
    else if (*first_source != *e.source) return true;
  }
  std::vector<std::string> names;
  std::vector<std::set<std::string_view>> word_sets;
  // `word_sets` holds views into these strings, so `names` must be complete before the first set
  // is built and must not change afterwards.
  names.reserve(series.size());
  for (const SeriesInfo& e : series) names.push_back(platform::text::to_lower(e.name));
  for (const std::string& n : names) {
    auto w = text_util::words(n);
    word_sets.emplace_back(w.begin(), w.end());
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    for (std::size_t j = i + 1; j < names.size(); ++j) {
      if (contains(names[i], names[j]) || contains(names[j], names[i])) return true;
      // Counts distinct common words, and two are enough: "Witcher Saga" and "Saga of the Witcher"
      // share "witcher" and "saga", though neither name contains the other.
      std::size_t shared = 0;
      for (std::string_view w : word_sets[i]) shared += word_sets[j].count(w);
      if (shared > 1) return true;
    }
  }
  return series.size() > 3;
}

}  // namespace series
