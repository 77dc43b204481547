/*
 * Repairs a decided book record with fixed rules and lookup tables, falling back on the gathered
 * sources. Title and author are mended first, because the series check compares the decided
 * entries with both. That check works in two steps: rejection() gives a reason to drop an entry,
 * then settle() gives a survivor its final name and position; when none survives, the sources' own
 * entries are tried. Genres, description and year are cleaned independently afterwards. The steps
 * that warn share one list, which is logged and added to the reasoning at the end.
 */
#include "pipeline/validate.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/log.h"
#include "platform/regex.h"
#include "platform/text.h"
#include "validation/lookups.h"

namespace pipeline::validate {

namespace {

namespace text = platform::text;
namespace lookups = validation::lookups;
using text::contains;

// Matched with exact case, which is why "[Unabridged]" and "[unabridged]" both appear. The title
// loop applies them in this order.
constexpr std::array<std::string_view, 14> kTitleArtifacts = {
    "_mp3", ".mp3", "_m4b", ".m4b", "_m4a", ".m4a", "[Unabridged]", "(Unabridged)", "[unabridged]", "[Abridged]",
    "(Abridged)", " - Audiobook", " (Audiobook)", " [Audiobook]"};
constexpr std::array<std::string_view, 3> kNarratorPhrases = {"narrated by", "read by", "performed by"};
// Compared with a whole lower-cased genre, never as a part of one, so "Science Fiction" stays
// while "Fiction" goes.
constexpr std::array<std::string_view, 10> kJunkGenres = {"audiobook", "audio book", "book",        "ebook",
                                                          "e-book",    "fiction",    "nonfiction",  "non-fiction",
                                                          "unabridged", "abridged"};
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kEntities = {{{"&nbsp;", " "},
                                                                                     {"&amp;", "&"},
                                                                                     {"&lt;", "<"},
                                                                                     {"&gt;", ">"},
                                                                                     {"&quot;", "\""},
                                                                                     {"&#39;", "'"},
                                                                                     {"&apos;", "'"}}};
// Both bounds are themselves accepted years.
constexpr std::uint32_t kFirstYear = 1400;
constexpr std::uint32_t kLastYear = 2100;

// ---- series checks ----
constexpr std::array<std::string_view, 16> kNonPersonWords = {
    "series", "chronicles", "saga",      "trilogy",   "collection", "adventures", "mysteries", "stories",
    "files",  "novels",     "inspector", "detective", "agent",      "captain",    "dr.",       "doctor"};
// Matched as beginnings of the first word, so "jon" also covers "jonathan".
constexpr std::array<std::string_view, 56> kGivenNames = {
    "eric",    "mo",     "sandra",  "audrey",  "don",      "jan",       "kevin",  "laura",   "margaret", "maurice",
    "shel",    "robert", "bill",    "leo",     "tomie",    "richard",   "jon",    "oliver",  "julia",    "axel",
    "stan",    "beverly", "roald",  "judith",  "ezra",     "arnold",    "james",  "john",    "mary",     "peter",
    "paul",    "david",  "michael", "william", "thomas",   "george",    "edward", "elizabeth", "susan",  "linda",
    "patricia", "barbara", "jennifer", "anne", "anna",     "charles",   "joseph", "daniel",  "mark",     "karen",
    "nancy",   "lisa",   "betty",   "helen",   "sarah",    "emily"};
// Searched as substrings of a trimmed, lower-cased name. The blank at the end of "serie " matters:
// without it the word would match the English "series".
constexpr std::array<std::string_view, 31> kForeignCollectionWords = {
    // Turkish
    "dizisi", "serisi", "kitaplari", "romani", "öyküleri", "hikayeleri", "koleksiyonu", "külliyati",
    // German
    "reihe", "sammlung", "bücher", "romane", "geschichten", "erzählungen", "taschenbücher", "ausgabe",
    // French
    "série", "collection", "romans", "histoires", "contes", "bibliothèque", "édition", "la petite poule",
    // Spanish
    "serie ", "colección", "novelas", "historias", "cuentos", "biblioteca", "edición"};
// These words only raise a suspicion; is_adaptation() needs a second sign before it rejects a
// name.
constexpr std::array<std::string_view, 27> kAdaptationWords = {
    "stories",    "tales",       "graphic",   "illustrated",   "retelling",    "retellings",  "adaptation",
    "adaptations", "children's", "childrens", "kids",          "young readers", "classics illustrated", "manga",
    "comic",      "easy reader", "picture book", "board book", "made easy",    "simplified",  "abridged",
    "for kids",   "for children", "study guide", "cliffsnotes", "sparknotes",  "reader's digest"};
constexpr std::array<std::string_view, 18> kClassicAuthors = {
    "shakespeare", "dickens", "austen", "twain", "tolstoy",  "dostoevsky", "hugo",  "dumas",     "homer",
    "bronte",      "melville", "verne", "poe",   "wilde",    "kafka",      "orwell", "hawthorne", "stevenson"};
constexpr std::array<std::string_view, 12> kAdaptationSeries = {
    "illustrated classics", "graphic classics",         "manga classics",            "classical comics",
    "classic tales",        "fairy tales",              "folk tales",                "calico illustrated classics",
    "stepping stone classics", "great illustrated classics", "campfire classics",   "barron's graphic classics"};

// ---- series name rules ----
constexpr std::array<std::string_view, 6> kSuffixes = {" Series", " Novels", " Books", " Saga", " Chronicles", " Trilogy"};
// Written in lower case, all starting with the four bytes "the ", which normalize_series_name()
// cuts off by count. A name added without that article would lose its first letters.
constexpr std::array<std::string_view, 7> kLeadingArticleNames = {
    "the expanse",      "the belgariad",     "the dark tower",          "the hunger games",
    "the wheel of time", "the vampire chronicles", "the kingkiller chronicle"};

// The needles are searched as substrings, inside words too, and case counts; callers pass text
// that is already lower-cased.
template <class List>
bool contains_any(std::string_view s, const List& needles) {
  for (std::string_view n : needles)
    if (contains(s, n)) return true;
  return false;
}

template <class List>
bool equals_any(std::string_view s, const List& items) {
  for (std::string_view n : items)
    if (s == n) return true;
  return false;
}

std::string in_quotes(std::string_view s) { return "'" + std::string(s) + "'"; }

// The owner variants as a list: ["a", "b"] with quotes and backslashes escaped.
std::string owner_list(const std::vector<std::string_view>& owners) {
  std::string out = "[";
  for (std::size_t i = 0; i < owners.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char c : owners[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

// An owner variant needs only to occur somewhere in the author text, so one match among several
// joined authors is enough. An empty owner list matches nobody.
bool owned_by(const std::vector<std::string_view>& owners, std::string_view lower_author) {
  for (std::string_view o : owners)
    if (contains(lower_author, o)) return true;
  return false;
}

// "dr." as "dr", no "." or ",", trimmed.
std::string clean_person(std::string_view s) {
  // Makes spellings comparable: "j.k. doe" and "jk doe" both end as "jk doe".
  std::string t = text::replace_all(s, "dr.", "dr");
  t = text::replace_all(t, ".", "");
  t = text::replace_all(t, ",", "");
  return text::trim(t);
}

// Takes a lower-cased name and accepts two shapes: a known given name plus a second word of at
// least three bytes ("anne shirley"), or two words around "and" ("frog and toad"). A word such as
// "inspector" anywhere rules a person out first. A true result is no rejection yet; rejection()
// also compares the name with the author.
bool reads_as_person(std::string_view n) {
  if (contains_any(n, kNonPersonWords)) return false;
  const auto words = text::split_words(n);
  if (words.size() == 2) {
    if (words[1].size() <= 2) return false;
    for (std::string_view g : kGivenNames)
      if (words[0].starts_with(g)) return true;
    return false;
  }
  return words.size() == 3 && words[1] == "and";
}

// Needs one adaptation word, then one confirming sign: a classic author, a known adaptation line,
// the title's first word together with a "graphic " start or a stories/tales ending, or such an
// ending in a name of at most two words. So "bedtime stories" is an adaptation, while "tales of
// the city" is not, unless the ending is there.
bool is_adaptation(std::string_view n, std::string_view lower_title) {
  if (!contains_any(n, kAdaptationWords)) return false;
  if (contains_any(n, kClassicAuthors) || contains_any(n, kAdaptationSeries)) return true;
  const bool short_ending = n.ends_with(" stories") || n.ends_with(" tales");
  const auto title_words = text::split_words(lower_title);
  if (!title_words.empty() && contains(n, title_words.front()) && (n.starts_with("graphic ") || short_ending))
    return true;
  return short_ending && text::split_words(n).size() <= 2;
}

std::string capitalised(std::string_view s) {
  if (s.empty()) return "";
  return text::to_upper(s.substr(0, 1)) + std::string(s.substr(1));
}

// One call's inputs in the forms the checks need, computed once. validate_series() fills it by
// position and five of the members are strings, so reordering them would still compile but swap
// their values. `data` is borrowed and must outlive the context.
struct Context {
  std::string title, lower_title, normalised_title, lower_author, author;
  const AggregatedBookData* data = nullptr;
};

// The people of a joined "A, B" author text, in lower case.
std::vector<std::string> lower_names(std::string_view joined) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // When no separator is left, `end` becomes the text's length and `start` then passes it, which
  // ends the loop. "A, B" gives "a" and "b"; an empty text, or an empty piece, gives nothing.
  while (start <= joined.size()) {
    const std::size_t end = std::min(joined.find(", ", start), joined.size());
    if (std::string name = text::to_lower(text::trim(joined.substr(start, end - start))); !name.empty())
      out.push_back(std::move(name));
    start = end + 2;
  }
  return out;
}

// The library's own spelling of a series name it already uses for this book (the server
// item's series) or for this author (the series context): such a name is kept whole, as
// shortening it would split the series on the server.
std::optional<std::string> library_series_name(std::string_view name, const Context& c) {
  if (!c.data) return std::nullopt;
  const std::string wanted = text::to_lower(text::trim(name));
  // The server item comes first and needs no author test, because it describes this very book.
  for (const SourceData& s : c.data->sources) {
    if (s.source_name != "abs_api") continue;
    for (const SeriesEntry& e : s.series)
      if (text::to_lower(text::trim(e.name)) == wanted) return e.name;
  }
  // A context book counts only if it shares a whole person's name with this book's author.
  // Comparing joined texts instead would miss co-authors, and a substring test would confuse short
  // names with longer ones.
  const std::vector<std::string> authors = lower_names(c.lower_author);
  for (const SeriesContextBook& b : c.data->series_context) {
    if (text::to_lower(text::trim(b.series_name)) != wanted) continue;
    for (const std::string& person : lower_names(b.author))
      if (std::find(authors.begin(), authors.end(), person) != authors.end()) return b.series_name;
  }
  return std::nullopt;
}

// The checks of one decided entry: the rejection warning, or nothing when it survives.
std::optional<std::string> rejection(const ResolvedSeries& entry, const Context& c) {
  // `N` keeps the case for the messages, `n` is the form the tables and word lists are searched
  // with. The first check that applies decides the warning.
  const std::string N = text::trim(entry.name);
  const std::string n = text::to_lower(N);
  if (N.empty()) return "Removed empty series name";
  if (lookups::INVALID_SERIES.contains(n)) return "Rejected invalid series " + in_quotes(N) + " (in INVALID_SERIES)";
  if (lookups::AUTHOR_AS_SERIES.contains(n)) return "Rejected author-as-series " + in_quotes(N) + " (in AUTHOR_AS_SERIES)";
  const std::string normalised = normalize_for_comparison(N);
  // A short title (at most two words and under 20 bytes) rejects an equal series name even with a
  // sequence; a longer one only when the sequence is absent. With the title "Dune", series "Dune"
  // #1 goes; with "The Lost Harbour", a series of that name with #1 stays.
  if (normalised == c.normalised_title) {
    if (text::split_words(c.normalised_title).size() <= 2 && normalised.size() < 20)
      return "Rejected series " + in_quotes(N) + " - matches short title";
    if (!entry.sequence) return "Rejected series " + in_quotes(N) + " - matches title without sequence";
  }
  // A series missing from the ownership table has no owner to check and passes.
  if (const auto* owners = lookups::SERIES_OWNERSHIP.get(n); owners && !owned_by(*owners, c.lower_author))
    return "Rejected series " + in_quotes(N) + " - wrong author " + in_quotes(c.author) + " (expected one of: " +
           owner_list(*owners) + ")";
  if (lookups::LONG_SERIES_ORPHANS.contains(n) && !contains(n, lookups::LONG_SERIES_NAME))
    return "Rejected orphan " + capitalised(lookups::LONG_SERIES_NAME) + " subseries " + in_quotes(N);
  // Being a person's name is not enough: the entry goes only when it also matches the author, so a
  // series named after a character stays. Without an author there is nothing to compare, and the
  // test is skipped.
  if (reads_as_person(n) && !lookups::VALID_CHARACTER_SERIES.contains(n) && !c.lower_author.empty()) {
    const std::string name = clean_person(n);
    const std::string author = clean_person(c.lower_author);
    const auto words = text::split_words(author);
    if (name == author || (words.size() > 1 && words.back() == name))
      return "Rejected person-name series " + in_quotes(N) + " (matches author)";
  }
  if (contains_any(n, kForeignCollectionWords)) return "Rejected foreign language series " + in_quotes(N);
  if (is_adaptation(n, c.lower_title)) return "Rejected adaptation series " + in_quotes(N);
  return std::nullopt;
}

// Steps that give a surviving (or source) entry its canonical name and a fitting position.
void settle(ResolvedSeries& entry, const Context& c, bool repair_sequence, std::vector<std::string>& warnings) {
  // The old name is kept because the steps below compare it with the new one to decide whether the
  // sequence still fits.
  const std::string old = entry.name;
  const auto known = library_series_name(old, c);
  entry.name = known ? *known : normalize_series_name(old);
  // Takes the first number in the text: "Book 3" becomes "3", "Vol. 1.5" becomes "1.5", and a text
  // without digits leaves no sequence. This must precede the position logic below, which tests
  // whether a sequence is present. Source entries skip it and keep their text.
  if (repair_sequence && entry.sequence && !is_valid_sequence(*entry.sequence)) {
    auto m = platform::regex::cached(R"((\d+(?:\.\d+)?))").find(*entry.sequence);
    entry.sequence = m ? std::optional<std::string>(std::string(m->group(1))) : std::nullopt;
  }
  const std::string lower_new = text::to_lower(entry.name);
  // Losing a " - " part means the entry moved from a subseries to its parent, even though the new
  // name still begins the old one, as in "Discworld - Death" to "Discworld".
  const bool loses_part = contains(old, " - ") && !contains(entry.name, " - ");
  // The sequence remains meaningful when the library's spelling was used or when only an ending
  // was cut: "Harbour Saga" #2 shortened to "Harbour" is still #2.
  const bool same = known || (!loses_part && text::to_lower(old).starts_with(lower_new));
  const bool long_series = lower_new == lookups::LONG_SERIES_NAME;
  std::optional<std::string> reading_order;
  // Only the long series has a table of positions, looked up by the whole lower-cased title; a
  // title not in it leaves this empty.
  if (long_series)
    if (auto p = lookups::LONG_SERIES_SEQUENCE.get(c.lower_title)) reading_order = std::string(*p);
  const std::string display = capitalised(lookups::LONG_SERIES_NAME);
  // Here no old number can mislead, so the entry stays as it is unless the table knows the
  // position. The table then overrides any other number, and a warning is given only if the value
  // changes.
  if (same || !entry.sequence) {
    if (!reading_order) return;
    const std::string current = entry.sequence.value_or("none");
    const std::string wanted(*reading_order);
    if (current != wanted)
      warnings.push_back("Fixed " + display + " sequence: " + in_quotes(c.title) + " #" + current + " → #" + wanted);
    entry.sequence = wanted;
    return;
  }
  // The series changed and a number came along. It counted places in the old series, so it is
  // replaced by the table's position, or dropped when there is none: "Discworld - Death" #2 does
  // not become "Discworld" #2.
  const std::string s = *entry.sequence;
  if (reading_order) {
    warnings.push_back("Subseries→parent: " + in_quotes(old) + " → " + in_quotes(entry.name) + " (sequence #" + s + " → #" +
                       std::string(*reading_order) + ")");
    entry.sequence = std::string(*reading_order);
  } else {
    warnings.push_back("Subseries→parent: " + in_quotes(old) + " → " + in_quotes(entry.name) +
                       " (clearing invalid sequence #" + s + ")");
    entry.sequence.reset();
  }
}

}  // namespace

std::optional<double> read_number(std::string_view t) {
  // from_chars() accepts a leading minus but no plus, so the plus is removed by hand. A second
  // sign is refused here, as "+-5" would otherwise be read as -5.
  if (t.starts_with('+')) {
    t.remove_prefix(1);
    if (t.starts_with('+') || t.starts_with('-')) return std::nullopt;
  }
  // "nan(...)" is no number here.
  if (t.empty() || t.find('(') != std::string_view::npos) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole text must be used up: "3rd" stops after the digit and is refused. An out-of-range
  // number such as "1e999" is accepted, but `v` keeps its initial 0, so use the result as a yes or
  // no in that case.
  if (ec == std::errc::invalid_argument || end != t.data() + t.size()) return std::nullopt;
  return v;  // a value out of range still has the form of a number
}

bool is_valid_sequence(std::string_view sequence) {
  const std::string t = text::trim(sequence);
  // The whole text is tried before it is split, since a minus may belong to a number: "-1" or
  // "1e-5" would fall apart at the "-".
  if (read_number(t)) return true;
  if (!contains(t, "-") && !contains(t, ",")) return false;
  std::size_t start = 0;
  // Running one step past the last character closes the final piece. Each piece must be a number,
  // so "1-3" and "1, 2" pass, while "1-" fails on its empty end.
  for (std::size_t i = 0; i <= t.size(); ++i) {
    if (i < t.size() && t[i] != '-' && t[i] != ',') continue;
    if (!read_number(text::trim(std::string_view(t).substr(start, i - start)))) return false;
    start = i + 1;
  }
  return true;
}

std::string normalize_author(std::string_view name) {
  // The key is the lower-cased name, so the case of the input does not matter for a match; without
  // one the name comes back with its own case.
  if (auto display = lookups::AUTHOR_CANONICAL.get(text::to_lower(name))) return std::string(*display);
  return std::string(name);
}

std::string normalize_series_name(std::string_view name) {
  const std::string L = text::to_lower(name);
  // The rules run from specific to general and the first match returns: table, then the named
  // series, then the general endings. An entry in the table therefore overrides everything below.
  if (auto canonical = lookups::SERIES_CANONICAL.get(L)) return std::string(*canonical);
  if (contains(L, "hieronymus") && contains(L, "harry bosch")) return "Harry Bosch";
  if (contains(L, "gamache") && (contains(L, "chief") || contains(L, "inspector"))) return "Inspector Gamache";
  if (L == "the wheel of time") return "Wheel of Time";
  if (L.starts_with("discworld -") || L.starts_with("discworld:")) return "Discworld";
  if (contains(L, "the 39 clues") && contains(L, "cahill")) return "The 39 Clues: Cahill Missions";
  std::string out(name);
  // Only one ending is cut, with exact case: "Harbour Saga Series" becomes "Harbour Saga", not
  // "Harbour".
  for (std::string_view suffix : kSuffixes) {
    if (out.ends_with(suffix)) {
      out.resize(out.size() - suffix.size());
      break;
    }
  }
  // Tested after the ending is gone, so that "The Expanse Series", if the table has no entry for
  // it, first becomes "The Expanse" and then "Expanse".
  if (equals_any(text::to_lower(out), kLeadingArticleNames)) out.erase(0, 4);
  return out;
}

std::string normalize_for_comparison(std::string_view t) {
  const std::string lower = text::to_lower(t);
  std::string kept;
  std::size_t i = 0;
  while (i < lower.size()) {
    // Remembers where the character starts, since next_char() moves `i` past it; all its bytes are
    // then copied together, so multi-byte letters stay intact.
    const std::size_t at = i;
    const char32_t c = text::next_char(lower, i);
    if (text::is_alphanumeric(c) || text::is_whitespace(c)) kept.append(lower, at, i - at);
  }
  std::string out;
  // Dropped punctuation leaves no blank behind, so "Spider-Man" gives "spiderman", while "A - B"
  // leaves two blanks that are joined here into "a b".
  for (std::string_view w : text::split_words(kept)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

std::vector<ResolvedSeries> validate_series(const std::vector<ResolvedSeries>& series, const std::string& author,
                                            const std::string& title, const AggregatedBookData& data,
                                            std::vector<std::string>& warnings) {
  // The values follow the member order of Context.
  Context c{title, text::to_lower(title), normalize_for_comparison(title), text::to_lower(author), author, &data};
  std::vector<ResolvedSeries> kept;
  for (const ResolvedSeries& entry : series) {
    if (auto why = rejection(entry, c)) {
      warnings.push_back(std::move(*why));
      continue;
    }
    // Only reported here; settle() does the repair later, so the warning can still quote the
    // original text.
    if (entry.sequence && !is_valid_sequence(*entry.sequence))
      warnings.push_back("Series " + in_quotes(text::trim(entry.name)) + " has invalid sequence " +
                         in_quotes(*entry.sequence) + ", will extract number");
    kept.push_back(entry);
  }
  if (!kept.empty()) {
    for (ResolvedSeries& entry : kept) settle(entry, c, true, warnings);
  } else {
    // Reached when every decided entry was rejected and also when the decision named no series at
    // all.
    bool any = false;
    for (const SourceData& s : data.sources) any = any || !s.series.empty();
    if (any) {
      warnings.push_back("All GPT series rejected, checking original series");
      // Sources are tried in their stored order, without regard to confidence, and the first
      // acceptable entry wins. Only the three table tests apply here; the title, person, language
      // and adaptation checks of rejection() do not.
      for (const SourceData& s : data.sources) {
        for (const SeriesEntry& e : s.series) {
          const std::string n = text::to_lower(e.name);
          if (lookups::INVALID_SERIES.contains(n) || lookups::AUTHOR_AS_SERIES.contains(n)) continue;
          if (const auto* owners = lookups::SERIES_OWNERSHIP.get(n); owners && !owned_by(*owners, c.lower_author))
            continue;
          ResolvedSeries taken{e.name, e.sequence, std::nullopt, true};
          settle(taken, c, false, warnings);
          kept.push_back(std::move(taken));
          // Leaves only the inner loop; the test on `kept` below ends the outer one.
          break;
        }
        if (!kept.empty()) break;
      }
    }
  }
  // The first survivor in the decision's order is the one kept.
  if (kept.size() > 1) kept.resize(1);
  for (ResolvedSeries& e : kept) e.decided = true;
  return kept;
}

platform::Result<ResolvedMetadata> validate_metadata(ResolvedMetadata m, const AggregatedBookData& data) {
  std::vector<std::string> warnings;

  // The best source of a field: highest confidence, the last of equals in stored order.
  const SourceData* titled = nullptr;
  // Both pointers refer into data.sources and stay null when no source has the field, so each use
  // below tests them first.
  const SourceData* authored = nullptr;
  for (const SourceData& s : data.sources) {
    if (s.title && (!titled || s.confidence >= titled->confidence)) titled = &s;
    if (!s.authors.empty() && (!authored || s.confidence >= authored->confidence)) authored = &s;
  }

  // Title.
  std::string title = text::trim(m.title);
  // Trimming after each removal lets stacked artifacts go in one pass: "Dune (Unabridged).mp3"
  // loses ".mp3", then "(Unabridged)", and ends as "Dune".
  for (std::string_view artifact : kTitleArtifacts) {
    if (!contains(title, artifact)) continue;
    warnings.push_back("Removed artifact " + in_quotes(artifact) + " from title");
    title = text::trim(text::replace_all(title, artifact, ""));
  }
  // Keeps the length test below away from a title just taken from a source, so a source's
  // one-letter title stands and no second warning appears.
  bool replaced = false;
  if ((title.empty() || title == "Unknown") && titled) {
    warnings.push_back("GPT title was empty, using original");
    title = *titled->title;
    replaced = true;
  }
  // The length is in bytes. Without a titled source the short title remains.
  if (!replaced && title.size() < 2 && titled) {
    warnings.push_back("Title " + in_quotes(title) + " too short, using original");
    title = *titled->title;
  }
  m.title = title;

  // Author.
  const std::string A = text::trim(m.author);
  const std::string a = text::to_lower(A);
  // The replacement is sought in order: the decision's first listed author if it is a valid one,
  // then the first author of the best source, then "Unknown".
  if (lookups::INVALID_AUTHORS.contains(a)) {
    if (!m.authors.empty() && !lookups::INVALID_AUTHORS.contains(text::to_lower(m.authors.front()))) {
      warnings.push_back("Author " + in_quotes(A) + " invalid, using " + in_quotes(m.authors.front()));
      m.author = m.authors.front();
    } else if (authored) {
      warnings.push_back("Author " + in_quotes(A) + " invalid, using original");
      m.author = authored->authors.front();
    } else {
      m.author = "Unknown";
    }
  } else if (contains_any(a, kNarratorPhrases)) {
    warnings.push_back("Author " + in_quotes(A) + " contains narrator info");
    // The whole text is the fallback. It stays when no phrase has anything in front of it, as in
    // "read by Tom", whereas "Ann Lee read by Tom" becomes "Ann Lee".
    m.author = A;
    const std::string folded = text::ascii_lower(A);  // same byte offsets as A
    for (std::string_view phrase : kNarratorPhrases) {
      const std::size_t at = folded.find(phrase);
      if (at == std::string::npos) continue;
      std::string before = text::trim(std::string_view(A).substr(0, at));
      if (!before.empty()) {
        m.author = std::move(before);
        break;
      }
    }
  } else {
    m.author = A;
  }
  // Must run before the series check, which compares ownership and library authors with this name.
  // The list gets the same treatment so that both agree.
  m.author = normalize_author(m.author);
  for (std::string& name : m.authors) name = normalize_author(name);

  // Title and author must be final by now, since the entries are judged against them.
  m.series = validate_series(m.series, m.author, m.title, data, warnings);

  // The placeholder "Unknown" is kept out of the list, so an empty list still means that no author
  // is known.
  if (m.authors.empty() && !m.author.empty() && m.author != "Unknown") m.authors.push_back(m.author);
  if (m.narrators.empty() && m.narrator) m.narrators.push_back(*m.narrator);

  std::vector<std::string> genres;
  for (const std::string& g : m.genres) {
    if (equals_any(text::to_lower(g), kJunkGenres)) continue;
    std::string t = text::trim(g);
    if (t.empty()) continue;
    // The first five acceptable genres stay in their order; later ones are dropped without a
    // warning.
    if (genres.size() < 5) genres.push_back(std::move(t));
  }
  m.genres = std::move(genres);

  if (m.description) {
    // Tags go before entities are decoded, so an escaped "&lt;" in the prose is not mistaken for
    // the start of a tag. White space is collapsed last, as "&nbsp;" adds blanks: "a&nbsp; b" ends
    // as "a b".
    std::string d = platform::regex::cached("<[^>]+>").replace_all(*m.description, "");
    for (const auto& [entity, plain] : kEntities) d = text::replace_all(d, entity, plain);
    d = platform::regex::cached(R"(\s+)").replace_all(d, " ");
    m.description = text::trim(d);
  }

  if (m.year) {
    const auto y = text::parse_u32(*m.year);
    // A text that does not parse is treated like a year out of range; the parse result must be
    // tested first, before it is read.
    if (!y || *y < kFirstYear || *y > kLastYear) {
      warnings.push_back("Invalid year " + in_quotes(*m.year) + ", removing");
      m.year.reset();
    }
  }

  // The suffix is built once all steps have added their warnings, and earlier reasoning is kept in
  // front of it. With no warnings the reasoning stays untouched, even when absent.
  if (!warnings.empty()) {
    std::string suffix = "\nValidation warnings: ";
    for (std::size_t i = 0; i < warnings.size(); ++i) {
      platform::log::line("   ⚠ Validation: " + warnings[i]);
      suffix += (i ? "; " : "") + warnings[i];
    }
    m.reasoning = m.reasoning ? *m.reasoning + suffix : suffix;
  }
  return m;
}

}  // namespace pipeline::validate
