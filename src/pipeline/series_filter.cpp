/*
 * Removes series entries that text rules take for something other than a series of the book, such
 * as a publisher's label, the author's name or the title itself. pre_filter_series lower-cases
 * name, title and author and hands them to the predicates, which compare them with lower-case
 * tables. Apart from the author comparison the predicates do not fold case themselves, so other
 * callers must pass lower-case text too. The first rule that matches supplies the logged reason.
 * The tables never change after they are built, so calls share no changing state.
 */
#include "pipeline/series_filter.h"

#include <array>
#include <utility>

#include "platform/log.h"
#include "platform/text.h"

namespace pipeline {

namespace {

using platform::text::contains;
using Words = std::initializer_list<std::string_view>;

// These are found anywhere in a name, even inside a word: "reihe" also matches "krimireihe".
constexpr std::array<std::string_view, 17> kForeignMarkers = {
    "tiyatro", "oyun dizisi", "dizisi", "serisi",   "kitaplari", "kitaplar",       "hikaye",     "hikayeler",
    "masallar", "romani",     "sammlung", "reihe",  "baumhaus",  "magisches",      "magische",   "cabane magique",
    "collection"};
// The trailing space makes each a whole word: "le " does not match "legend".
constexpr std::array<std::string_view, 9> kForeignArticles = {"la ", "le ", "el ", "les ", "das ",
                                                              "der ", "die ", "los ", "las "};
// A marker alone rejects nothing; is_adaptation_series asks for a second sign.
constexpr std::array<std::string_view, 24> kAdaptationMarkers = {
    "stories",     "tales",       "graphic",      "illustrated", "retelling",   "adaptation",
    "children's",  "childrens",   "kids",         "young readers", "classics illustrated", "manga",
    "comic",       "made easy",   "simplified",   "study guide", "cliffsnotes", "sparknotes",
    "reader's digest", "easy reader", "picture book", "board book", "for kids", "for children"};
constexpr std::array<std::string_view, 12> kClassicAuthors = {
    "shakespeare", "dickens", "austen", "twain", "tolstoy", "dostoevsky",
    "hugo",        "dumas",   "homer",  "bronte", "melville", "verne"};
// These are consulted only after a marker was found, so a new phrase takes effect only if it also
// contains one of the markers, as "folk tales" contains "tales".
constexpr std::array<std::string_view, 7> kAdaptationPhrases = {
    "classic tales", "fairy tales", "folk tales", "illustrated classics", "graphic classics", "manga classics",
    "classical comics"};
constexpr std::array<std::string_view, 21> kGenericWords = {
    "audiobook",   "unabridged",   "abridged",      "bestseller",     "bestsellers",    "audible originals",
    "kindle unlimited", "prime reading", "award winner", "award winners", "pulitzer", "new york times",
    "timeless classic", "timeless classics", "great books", "must read", "classic literature", "book",
    "novel",       "fiction",      "nonfiction"};

// Both fields are compared with text from normalize_person, so entries must be lower case and free
// of "." and ",": "dr seuss", not "dr. seuss". The views point at string literals, which live as
// long as the program.
struct Spellings {
  std::string_view author;
  std::vector<std::string_view> series;
};
// The rows hold vectors, so they are built on the first call; the language makes that safe when
// several threads arrive together.
const std::vector<Spellings>& picture_book_authors() {
  static const std::vector<Spellings> rows = {
      {"dr seuss", {"dr seuss", "seuss", "dr seuss's beginner"}},
      {"eric carle", {"eric carle", "carle", "world of eric carle"}},
      {"mo willems", {"mo willems", "willems"}},
      {"audrey wood", {"audrey wood", "audrey and don wood"}},
  };
  return rows;
}

// Any one of the owners found in the author text is enough, so a surname alone can serve as an
// owner.
struct Owned {
  std::string_view series;
  std::vector<std::string_view> owners;
};
const std::vector<Owned>& wrong_author_table() {
  static const std::vector<Owned> rows = {
      {"poirot", {"agatha christie", "christie"}},
      {"miss marple", {"christie"}},
      {"maigret", {"simenon"}},
      {"inspector rebus", {"ian rankin", "rankin"}},
      {"wallander", {"mankell"}},
      {"harry hole", {"nesbo", "nesbø"}},
      {"jack reacher", {"lee child", "andrew child"}},
      {"alex cross", {"james patterson", "patterson"}},
      {"harry bosch", {"michael connelly", "connelly"}},
      {"kinsey millhone", {"sue grafton", "grafton"}},
      {"stephanie plum", {"janet evanovich", "evanovich"}},
      {"jack ryan", {"tom clancy", "clancy", "greaney"}},
      {"inspector morse", {"colin dexter", "dexter"}},
      {"hardy boys", {}},
  };
  return rows;
}

constexpr std::array<std::string_view, 8> kSeriesWords = {"series",     "chronicles", "saga",      "trilogy",
                                                           "collection", "adventures", "mysteries", "stories"};
constexpr std::array<std::string_view, 27> kGivenNames = {
    "james", "john",  "mary",   "peter",  "paul",     "david",  "michael", "robert",    "william",
    "richard", "thomas", "george", "edward", "elizabeth", "margaret", "susan", "linda", "sandra",
    "eric",  "mo",    "audrey", "don",    "beverly",  "roald",  "jan",     "kevin",     "dr"};
// Two-word names that would pass for a person but do name a series. Only the two-word case reads
// this list, so longer names have no effect here.
constexpr std::array<std::string_view, 44> kKnownCharacters = {
    "harry potter",    "percy jackson",  "jack reacher",    "alex cross",      "harry bosch",     "harry hole",
    "kinsey millhone", "stephanie plum", "jack ryan",       "lincoln rhyme",   "dirk pitt",       "mitch rapp",
    "gabriel allon",   "scot harvath",   "jason bourne",    "james bond",      "sherlock holmes", "hercule poirot",
    "jane marple",     "nancy drew",     "judy moody",      "amelia bedelia",  "ramona quimby",   "henry huggins",
    "peter rabbit",    "paddington bear", "artemis fowl",   "tom swift",       "cam jansen",      "encyclopedia brown",
    "john rain",       "joe pike",       "elvis cole",      "lucas davenport", "virgil flowers",  "eve dallas",
    "mickey haller",   "peter grant",    "kate daniels",    "mercy thompson",  "anita blake",     "john puller",
    "amos decker",     "robert langdon"};
constexpr std::array<std::string_view, 4> kSingleWordNonSeries = {"classic", "classics", "beginner", "anthology"};

// A template, because the lists are arrays of different lengths or vectors. An empty list gives
// false, which the wrong-author table relies on.
template <class List>
bool contains_any(std::string_view text, const List& needles) {
  for (std::string_view n : needles)
    if (contains(text, n)) return true;
  return false;
}

template <class List>
bool equals_any(std::string_view text, const List& items) {
  for (std::string_view n : items)
    if (text == n) return true;
  return false;
}

// "dr." as "dr", no "." or ",", trimmed, lower case.
std::string normalize_person(std::string_view text) {
  std::string s = platform::text::replace_all(text, "dr.", "dr");
  s = platform::text::replace_all(s, ".", "");
  s = platform::text::replace_all(s, ",", "");
  // Spaces inside the text stay, so "J.R.R. Tolkien" becomes "jrr tolkien" but "J. R. R. Tolkien"
  // becomes "j r r tolkien", and the two do not compare equal.
  return platform::text::to_lower(platform::text::trim(s));
}

}  // namespace

bool is_foreign_series(std::string_view name) {
  if (contains_any(name, kForeignMarkers)) return true;
  for (std::string_view a : kForeignArticles)
    if (name.starts_with(a)) return true;
  return false;
}

bool is_adaptation_series(std::string_view name) {
  if (!contains_any(name, kAdaptationMarkers)) return false;
  if (contains_any(name, kClassicAuthors) || contains_any(name, kAdaptationPhrases)) return true;
  // Without a classic author or a set phrase, only a short name counts: "bedtime stories" has two
  // words and is rejected, "old bedtime stories" has three and is not.
  return (name.ends_with(" stories") || name.ends_with(" tales")) && platform::text::split_words(name).size() < 3;
}

bool is_generic_series(std::string_view name) {
  for (std::string_view w : kGenericWords) {
    if (name == w) return true;
    // The name must end in the generic term as a separate word: "fantasy novel" matches, but
    // "handbook" does not, since a "d" stands before "book". The size test keeps the index from
    // running below zero.
    if (name.size() > w.size() && name.ends_with(w) && name[name.size() - w.size() - 1] == ' ') return true;
  }
  return false;
}

bool is_author_as_series(std::string_view name, std::string_view author) {
  if (author.empty()) return false;
  const std::string n = normalize_person(name);
  const std::string a = normalize_person(author);
  if (n == a) return true;
  const auto words = platform::text::split_words(a);
  // A surname alone counts as the author: "christie" for "agatha christie". The size test also
  // protects back() from an author that normalizes to nothing.
  if (words.size() >= 2 && n == words.back()) return true;
  for (const Spellings& row : picture_book_authors()) {
    // For these authors the match is looser: one listed spelling anywhere in the name is enough.
    // The author is searched too, so a text that also names a co-author still finds its row.
    if (!contains(a, row.author)) continue;
    if (contains_any(n, row.series)) return true;
  }
  return false;
}

bool is_wrong_author_series(std::string_view name, std::string_view author) {
  for (const Owned& row : wrong_author_table()) {
    if (!contains(name, row.series)) continue;
    // "hercule poirot" passes with "agatha christie" and is rejected with "lee child". A row
    // without owners rejects its series for every author, and an empty author text rejects every
    // listed series.
    if (!contains_any(author, row.owners)) return true;
  }
  return false;
}

bool is_person_name_series(std::string_view name) {
  // A series word settles the matter first, so "john smith mysteries" is not taken for a person.
  if (contains_any(name, kSeriesWords)) return false;
  const auto words = platform::text::split_words(name);
  if (words.size() == 1) return equals_any(name, kSingleWordNonSeries);
  if (words.size() == 2) {
    bool given = false;
    // Given names match as prefixes, so "don" also covers "donald".
    for (std::string_view g : kGivenNames) given = given || words[0].starts_with(g);
    // "john smith" is taken for a person, while "john rain" is spared by the character list.
    return given && words[1].size() >= 3 && !contains_any(name, kKnownCharacters);
  }
  // Three words joined by "and" read as a pair of people, as in "ann and ben". An empty name has
  // no words and ends here as false.
  return words.size() == 3 && words[1] == "and";
}

// Expects lower-case text. The pieces are cut wherever they occur, not only at the ends, which
// suits a comparison where both sides are cut alike: "the dune series" and "dune" both give
// "dune".
std::string normalize_for_compare(std::string_view text) {
  std::string s(text);
  for (std::string_view cut : {"the ", " series", " novels", " books"}) s = platform::text::replace_all(s, cut, "");
  return platform::text::trim(s);
}

void pre_filter_series(std::vector<SourceData>& sources, std::string_view search_title, std::string_view search_author) {
  const std::string title = platform::text::to_lower(search_title);
  const std::string author = platform::text::to_lower(search_author);
  const std::string title_key = normalize_for_compare(title);
  for (SourceData& source : sources) {
    const std::size_t before = source.series.size();
    std::vector<SeriesEntry> kept;
    for (SeriesEntry& entry : source.series) {
      // The lower-case copy serves the tests only; the log and the kept entry have the name as the
      // source spelled it.
      const std::string n = platform::text::to_lower(entry.name);
      const std::string quoted = "'" + entry.name + "'";
      std::string reason;
      // Each rule that matches rejects the entry, so the order of the tests decides only which
      // reason is logged.
      if (is_foreign_series(n)) {
        reason = "foreign series " + quoted;
      } else if (is_adaptation_series(n)) {
        reason = "adaptation series " + quoted;
      } else if (!entry.sequence && normalize_for_compare(n) == title_key) {
        // A position protects the entry, since a book can share its series' name: for the title
        // "Dune", "Dune" at position "1" passes this test, while "Dune" or "The Dune Series"
        // without a position is dropped.
        reason = "series " + quoted + " - matches title";
      } else if (is_generic_series(n)) {
        reason = "generic series " + quoted;
      } else if (is_author_as_series(n, author)) {
        reason = "author-as-series " + quoted;
      } else if (is_wrong_author_series(n, author)) {
        reason = "wrong-author series " + quoted;
      } else if (is_person_name_series(n)) {
        reason = "person-name series " + quoted;
      }
      // The text doubles as the verdict, so a new rule must set a reason that is not empty.
      if (!reason.empty()) {
        platform::log::line("   🚫 Pre-filter: Rejecting " + reason);
        continue;
      }
      kept.push_back(std::move(entry));
    }
    // Kept entries were moved out of the old list, so it has to be replaced even when nothing was
    // rejected. A source that loses all its series stays in the vector with its other values.
    source.series = std::move(kept);
    if (source.series.size() != before)
      platform::log::line("   📋 Pre-filter: " + std::to_string(before) + " → " + std::to_string(source.series.size()) +
                          " series for source '" + source.source_name + "'");
  }
}

}  // namespace pipeline
