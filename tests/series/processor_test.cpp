/*
 * Pins the rules that clean a book's series list without a model. The first tests call single
 * rules of the processor, such as renaming, parent lookup and rejection, with tables of names. The
 * ProcessWithAuthor tests then send whole lists through run(), which returns the resulting entries
 * together with the printed log, so the wording of the log is part of what is fixed here. The last
 * test covers needs_gpt_cleanup, which decides from a list whether it is still ambiguous.
 */
#include "series/processor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace series {
namespace {

using scanner::types::MetadataSource;
using Opt = std::optional<std::string>;
const Opt none = std::nullopt;

SeriesInfo entry(std::string name, Opt sequence = std::nullopt,
                 std::optional<MetadataSource> source = std::nullopt) {
  return SeriesInfo{std::move(name), std::move(sequence), source};
}

// Only the sizes are pinned. Adding or removing a word means updating the number here, while
// swapping one word for another goes unnoticed unless a rule test below uses it.
TEST(SeriesProcessor, HoldsItsWordSets) {
  SeriesProcessor p = processor();
  EXPECT_EQ(p.foreign_articles.size(), 24u);
  EXPECT_EQ(p.foreign_collection_words.size(), 30u);
  EXPECT_EQ(p.subseries_names.size(), 15u);
  EXPECT_EQ(p.generic_words.size(), 37u);
  EXPECT_EQ(p.companion_markers.size(), 4u);
  EXPECT_EQ(p.canonical_fixes.size(), 8u);
}

// Suffixes are case-sensitive and include their leading space, so "Saltmarsh SERIES" and a bare
// "Series" stay. "Foo Books Series" loses " Series" first and then " Books", which leaves "Foo".
// The canonical name is looked up after that: "The Rebus Novels" becomes "The Rebus", is looked up
// without its article and gives "Inspector Rebus". Where no canonical name exists the article
// stays, as in "The Saltmarsh".
TEST(SeriesProcessor, NormalizeNameRemovesOneSuffixOfEachSpelling) {
  SeriesProcessor p = processor();
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Copperwick Series", "Copperwick"},
      {"The Saltmarsh Novels", "The Saltmarsh"},
      {"Saltmarsh SERIES", "Saltmarsh SERIES"},
      {"Series", "Series"},
      {"  Foo Books ", "Foo"},
      {"Foo Series Books", "Foo Series"},  // " Books" is tested after " Series"
      {"Foo Books Series", "Foo"},
      {"Rebus", "Inspector Rebus"},
      {"The Rebus Novels", "Inspector Rebus"},
      {"DI Rebus", "Inspector Rebus"},
      {"THE rebus", "THE rebus"},  // only "The " and "the " are dropped for the key
      {"  Arkangel Shakespeare Series ", "The Arkangel Shakespeare"},
      {"Shakespeare", "The Arkangel Shakespeare"},
  };
  for (const auto& c : cases) EXPECT_EQ(p.normalize_name(c.in), c.want) << c.in;
}

// The dash is tried before the colon and has no minimum length, so "A - B: Cdefgh" gives "A". An
// empty dash parent falls through to the colon. The colon length is taken after trimming: " - Bet"
// becomes "- Bet", 5 bytes and too short, while "- Beta" has 6 and passes.
TEST(SeriesProcessor, ExtractParent) {
  SeriesProcessor p = processor();
  struct Case {
    std::string in;
    Opt want;
  } cases[] = {
      {"Alpha - Beta", "Alpha"},
      {"Discworld: Rincewind", "Discworld"},
      {"Alpha: Beta", none},  // a colon parent must be longer than 5 bytes
      {"Alphas: Beta", "Alphas"},
      {" - Beta", none},
      {" - Bet: Gamma", none},  // empty dash parent; colon parent "- Bet" is 5 bytes
      {" - Beta: Gamma", "- Beta"},
      {"A - B: Cdefgh", "A"},
      {"Alpha", none},
  };
  for (const auto& c : cases) EXPECT_EQ(p.extract_parent(c.in), c.want) << c.in;
}

// Case and the period in "Dr." make no difference, and a single shared surname is enough. A name
// joined by "and" is split only when that gives exactly two parts. The inverted form "Doe, Jane"
// is not recognised. A true result makes process_with_author drop the entry.
TEST(SeriesProcessor, IsAuthorAsSeries) {
  SeriesProcessor p = processor();
  struct Case {
    std::string name, author;
    bool want;
  } cases[] = {
      {"Smith", "Jane Smith", true},
      {"Jane Doe", "jane doe", true},
      {"Dr. Seuss", "Dr Seuss", true},
      {"Jane and Tom", "Jane Doe", true},
      {"Jane Doe and Tom Roe", "Tom Roe", true},
      {"A and B and C", "B", false},  // three parts
      {"Bob Martin", "Martin Grey", true},
      {"Mo Grey", "Ann Grey", true},
      {"Robin Hood", "Jane Doe", false},
      {"Doe, Jane", "Jane Doe", false},
      {"Dr. Seuss", "Theodor Geisel", false},
      {"Smith", "Smith", true},
      {"Smith", "", false},
      {"", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(p.is_author_as_series(c.name, c.author), c.want) << c.name << " / " << c.author;
}

// Words are matched whole, not as prefixes: "Lo and Behold" counts as foreign but "Loose Ends"
// does not, and "Serie A" does but "Series Name" does not. Leading spaces do not hide an article.
// The rule looks at words and not at meaning, so some English names count as foreign too.
TEST(SeriesProcessor, IsForeignLanguage) {
  SeriesProcessor p = processor();
  struct Case {
    std::string name;
    bool want;
  } cases[] = {
      {"Les Enquêtes", true},    {"I Remember Rain", true}, {"The Collection", true},
      {"Café Stories", true},    {"Harbor Lights", false},  {"  La Casa", true},
      {"Reihe Zwei", true},      {"Serie A", true},         {"Series Name", false},
      {"Lo and Behold", true},   {"Loose Ends", false},     {"L'Arbre", true},
      {"Das Magische Baumhaus", true},
  };
  for (const auto& c : cases) EXPECT_EQ(p.is_foreign_language(c.name), c.want) << c.name;
}

// Similarity to the title must exceed 0.8 to reject. "Abcd" against "Abcde" is 4/5 and passes,
// while "Copperwick Lane" against "Copperwick Lanes" is 15/16 and fails unless a sequence is
// given. An exact match needs both a sequence and a long title to pass; a leading "The" is ignored
// there, and "&" equals "and". A short "The" name needs 10 bytes or a sequence: "The Ferns" has 9,
// "The Fernsx" has 10. "Animal Fact Tracker" shows that the verdict can also depend on words in
// the title.
TEST(SeriesProcessor, IsValid) {
  SeriesProcessor p = processor();
  struct Case {
    std::string name, title;
    Opt sequence;
    bool want;
    // is_valid prints only when the name matches the title, whether it then rejects or allows it.
    // Other rejections are silent here; the line "Rejecting invalid series" comes from
    // process_with_author.
    std::string log;
  } cases[] = {
      {"Copperwick", "Copperwick", none, false,
       "   ⚠️ Rejecting series 'Copperwick' - matches title (no sequence)\n"},
      {"Copperwick", "Copperwick", "1", false,
       "   ⚠️ Rejecting series 'Copperwick' - matches short title 'Copperwick' (likely bad metadata)\n"},
      {"The Copperwick Lantern Keepers", "Copperwick Lantern Keepers", "2", true,
       "   ✓ Allowing series 'The Copperwick Lantern Keepers' matching title - has sequence and long title\n"},
      {"Salt & Pepper", "Salt and Pepper", none, false,
       "   ⚠️ Rejecting series 'Salt & Pepper' - matches title (no sequence)\n"},
      {"Unit 222", "Storm", none, false, ""},
      {"K9 Unit 22", "Storm", none, true, ""},
      {"Copperwick", "Copperwick Lanes", none, true, ""},
      {"Copperwick Lane", "Copperwick Lanes", none, false, ""},
      {"Copperwick Lane", "Copperwick Lanes", "1", true, ""},
      {"Abcd", "Abcde", none, true, ""},  // exactly 0.8
      {"The Ferns", "Storm", none, false, ""},
      {"The Ferns", "Storm", "1", true, ""},
      {"The Fernsx", "Storm", none, true, ""},
      {"Tales", "Storm", none, false, ""},
      {"Ancient Civilizations", "Storm", none, false, ""},
      {"Wizards", "Storm", none, false, ""},
      {"Winter Tales", "Storm", none, true, ""},
      {"Box Set", "Storm", none, false, ""},
      {"Ab", "Storm", none, false, ""},
      {"Harbor Lights - The Long Road to Ember Hall", "Storm", "1", false, ""},
      {"Harbor Lights - The Long Road to Ember Hall Saga", "Storm", "1", true, ""},
      {"Animal Fact Tracker", "The Big Storm", none, false, ""},
      {"Animal Fact Tracker", "Storms: A Nonfiction Companion", none, true, ""},
      {"Animal Fact Tracker", "The Storm Guide", none, true, ""},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    bool valid = p.is_valid(c.name, c.title, c.sequence);
    // The capture ends before the checks, because GoogleTest reports failures on stdout and they
    // would otherwise be swallowed by it.
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(valid, c.want) << c.name << " / " << c.title;
    EXPECT_EQ(out, c.log) << c.name << " / " << c.title;
  }
}

struct Outcome {
  std::vector<SeriesInfo> out;
  std::string log;
};

Outcome run(std::vector<SeriesInfo> in, std::string title, std::optional<std::string> author = std::nullopt,
        std::optional<std::string> language = std::nullopt) {
  SeriesProcessor p = processor();
  // The views point into the by-value parameters author and language, which live until run()
  // returns and so outlast the call below.
  std::optional<std::string_view> a, l;
  if (author) a = *author;
  if (language) l = *language;
  testing::internal::CaptureStdout();
  // The result is stored first so that the pass has finished printing before the capture is read.
  auto out = p.process_with_author(std::move(in), title, a, l);
  return {std::move(out), testing::internal::GetCapturedStdout()};
}

TEST(ProcessWithAuthor, EmptyListIsReturnedSilently) {
  // An empty list returns before the opening and closing log lines, so there is no "processing 0
  // series".
  Outcome r = run({}, "Storm");
  EXPECT_TRUE(r.out.empty());
  EXPECT_EQ(r.log, "");
}

// The expected logs also fix the order of the steps. Names are normalized first. The filters then
// go over the whole list one after another: invalid, author, foreign. That is why "Standalone" is
// reported first although it comes third in the input. Merging follows and is logged only when
// more than one entry is left. Sorting comes last, so the dedup lines keep the input order while
// the result does not.
TEST(ProcessWithAuthor, LogsEachStep) {
  struct Case {
    std::string name;
    // In "Copperwick - Books" #2, stripping " Books" leaves "Copperwick -". The sub-series part is
    // gone, so its number is cleared as well. Without a number the ordinary normalizing line is
    // printed instead.
    std::vector<SeriesInfo> in;
    // The Discworld position is found by title, ignoring case in both title and series name, so
    // "MORT" gives 4. The title is not trimmed: " Mort" finds nothing and the entry keeps its 2.
    std::string title;
    Opt author, language;
    // When spellings merge, the kept entry brings its own name, sequence and source: "copperwick"
    // #1 from Audible replaces "Copperwick" from Folder. If neither has a sequence, the first one
    // stays.
    std::vector<SeriesInfo> want;
    // A missing sequence is written in two ways, "#none" in the Discworld line and "#None" in the
    // dedup lines, where a present one appears as "#Some(\"2\")". Keep both forms when changing
    // the messages.
    std::string log;
  } cases[] = {
      {"normalizes one entry", {entry("Copperwick Series")}, "Lantern Night", none, none,
       {entry("Copperwick")},
       "   🔧 SeriesProcessor: processing 1 series for 'Lantern Night'\n"
       "   🔄 Normalizing: 'Copperwick Series' → 'Copperwick'\n"
       "   ✓ SeriesProcessor: 1 series after processing\n"},
      {"clears the sequence of a vanished sub-series", {entry("Copperwick - Books", "2")}, "Lantern Night",
       none, none, {entry("Copperwick -")},
       "   🔧 SeriesProcessor: processing 1 series for 'Lantern Night'\n"
       "   🔄 Normalizing subseries: 'Copperwick - Books' → 'Copperwick -' (clearing invalid sequence #2)\n"
       "   ✓ SeriesProcessor: 1 series after processing\n"},
      {"keeps a dash name's missing sequence quiet", {entry("Copperwick - Books")}, "Lantern Night", none,
       none, {entry("Copperwick -")},
       "   🔧 SeriesProcessor: processing 1 series for 'Lantern Night'\n"
       "   🔄 Normalizing: 'Copperwick - Books' → 'Copperwick -'\n"
       "   ✓ SeriesProcessor: 1 series after processing\n"},
      {"fixes the long series' position", {entry("DISCWORLD")}, "Mort", none, none,
       {entry("DISCWORLD", "4")},
       "   🔧 SeriesProcessor: processing 1 series for 'Mort'\n"
       "   📚 Discworld sequence fix: 'Mort' #none → #4\n"
       "   ✓ SeriesProcessor: 1 series after processing\n"},
      {"keeps a right position silently", {entry("Discworld", "4")}, "MORT", none, none,
       {entry("Discworld", "4")},
       "   🔧 SeriesProcessor: processing 1 series for 'MORT'\n"
       "   ✓ SeriesProcessor: 1 series after processing\n"},
      {"finds no padded title", {entry("Discworld", "2")}, " Mort", none, none, {entry("Discworld", "2")},
       "   🔧 SeriesProcessor: processing 1 series for ' Mort'\n"
       "   ✓ SeriesProcessor: 1 series after processing\n"},
      {"filters invalid, author and foreign entries",
       {entry("Jane Doe"), entry("Les Enquêtes"), entry("Standalone"), entry("Harbor Lights", "2")},
       "Storm", "Jane Doe", none, {entry("Harbor Lights", "2")},
       "   🔧 SeriesProcessor: processing 4 series for 'Storm'\n"
       "   ⚠️ Rejecting invalid series: 'Standalone'\n"
       "   👤 Rejecting author-as-series: 'Jane Doe' (author: Jane Doe)\n"
       "   🌍 Rejecting foreign series: 'Les Enquêtes'\n"
       "   ✓ SeriesProcessor: 1 series after processing\n"},
      {"keeps foreign entries for a foreign book", {entry("Les Enquêtes"), entry("Harbor Lights", "2")},
       "Storm", none, "Français", {entry("Harbor Lights", "2"), entry("Les Enquêtes")},
       "   🔧 SeriesProcessor: processing 2 series for 'Storm'\n"
       "   🔄 Dedup: keeping 'Les Enquêtes' #None\n"
       "   🔄 Dedup: keeping 'Harbor Lights' #Some(\"2\")\n"
       "   ✓ SeriesProcessor: 2 series after processing\n"},
      {"merges spellings, preferring one with a sequence",
       {entry("Copperwick", none, MetadataSource::Folder), entry("copperwick", "1", MetadataSource::Audible),
        entry("Zeta")},
       "Storm", none, none, {entry("Zeta"), entry("copperwick", "1", MetadataSource::Audible)},
       "   🔧 SeriesProcessor: processing 3 series for 'Storm'\n"
       "   🔄 Dedup: keeping 'copperwick' #Some(\"1\")\n"
       "   🔄 Dedup: keeping 'Zeta' #None\n"
       "   ✓ SeriesProcessor: 2 series after processing\n"},
      {"keeps the first of two spellings without a sequence",
       {entry("Harbor Lights"), entry("HARBOR LIGHTS")}, "Storm", none, none, {entry("Harbor Lights")},
       "   🔧 SeriesProcessor: processing 2 series for 'Storm'\n"
       "   🔄 Dedup: keeping 'Harbor Lights' #None\n"
       "   ✓ SeriesProcessor: 1 series after processing\n"},
  };
  for (const auto& c : cases) {
    Outcome r = run(c.in, c.title, c.author, c.language);
    EXPECT_EQ(r.out, c.want) << c.name;
    EXPECT_EQ(r.log, c.log) << c.name;
  }
}

// The filter stays on when no language is given, and for values that begin with "en" in any case,
// such as "en-GB" or "eng". A lone "e" does not count as English, so the foreign entry is kept.
TEST(ProcessWithAuthor, LanguageSwitchesTheForeignFilter) {
  struct Case {
    Opt language;
    bool foreign_kept;
  } cases[] = {
      {none, false},     {"English", false}, {"en", false}, {"en-GB", false}, {"eng", false},
      {"EN", false},     {"German", true},   {"fr", true},  {"", true},       {"e", true},
      {"Français", true},
  };
  for (const auto& c : cases) {
    Outcome r = run({entry("Les Enquêtes", "1"), entry("Harbor Lights", "2")}, "Storm", none, c.language);
    bool kept = std::any_of(r.out.begin(), r.out.end(),
                            [](const SeriesInfo& e) { return e.name == "Les Enquêtes"; });
    EXPECT_EQ(kept, c.foreign_kept) << c.language.value_or("<none>");
  }
}

std::vector<std::string> names(const std::vector<SeriesInfo>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.name);
  return out;
}

// The parent comparison ignores case, but the fallback order does not. By bytes "ALPHA - Beta"
// would precede "alpha", yet the parent still goes first. "Zeta Two" has no dash or colon and
// hence no parent, so it sorts before "zeta" because "Z" is 90 and "z" is 122.
TEST(ProcessWithAuthor, PutsParentsFirstThenByteOrder) {
  struct Case {
    std::vector<std::string> in, want;
  } cases[] = {
      {{"Alpha - Beta", "Alpha", "Zeta"}, {"Alpha", "Alpha - Beta", "Zeta"}},
      {{"ALPHA - Beta", "alpha"}, {"alpha", "ALPHA - Beta"}},  // the parent rule beats byte order
      {{"alpha", "ALPHA - Beta"}, {"alpha", "ALPHA - Beta"}},
      {{"Harborlight: Tales", "harborlight"}, {"harborlight", "Harborlight: Tales"}},
      {{"zeta", "Zeta Two", "Alpha"}, {"Alpha", "Zeta Two", "zeta"}},
  };
  for (const auto& c : cases) {
    std::vector<SeriesInfo> in;
    for (const auto& n : c.in) in.push_back(entry(n));
    EXPECT_EQ(names(run(in, "Storm").out), c.want);
  }
}

// std::sort needs a strict weak ordering, and a rule with a cycle is not one; using it there would
// be undefined behaviour. Any change to the sorting step must still end on such input and neither
// lose nor repeat an entry.
TEST(ProcessWithAuthor, FinishesWhenTheOrderHasACycle) {
  // "Abc - z" < "Abd" < "abc" by bytes, while "abc" is the parent of "Abc - z".
  std::vector<std::string> in = {"Abc - z", "Abd", "abc", "Abd - q", "ABD", "Abe"};
  std::vector<SeriesInfo> list;
  for (const auto& n : in) list.push_back(entry(n));
  Outcome r = run(list, "Storm");
  std::vector<std::string> got = names(r.out);
  // "Abd" and "ABD" merge into the first spelling; every other entry survives once.
  std::vector<std::string> want = {"Abc - z", "Abd", "abc", "Abd - q", "Abe"};
  // No order can satisfy both rules here, so both lists are sorted and only their contents are
  // compared.
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

// Two different sources are enough, but an unset source does not count as one. Otherwise names
// overlap when one contains the other, ignoring case, or when they share two distinct words in any
// order: "Red Moon Rising" and "Rising Red Sun" share two, while "red red moon" and "red sun red"
// share only "red". Without overlap, three entries from one source pass as clear and four do not.
TEST(NeedsGptCleanup, DecidesFromSourcesOverlapAndCount) {
  struct Case {
    std::string name;
    // The lists go straight to the decision without the rule pass, so a pair such as "Alpha" and
    // "ALPHA", which merging would have reduced to one, can be tested here.
    std::vector<SeriesInfo> list;
    bool want;
  } cases[] = {
      {"empty", {}, false},
      {"one entry", {entry("Alpha", "1", MetadataSource::Audible)}, false},
      {"two sources",
       {entry("Alpha", none, MetadataSource::Audible), entry("Omega", none, MetadataSource::Folder)}, true},
      {"one source and an unset one", {entry("Alpha", none, MetadataSource::Audible), entry("Omega")}, false},
      {"containment", {entry("The Copper Gate"), entry("Copper Gate")}, true},
      {"equal names", {entry("Alpha"), entry("ALPHA")}, true},
      {"empty name", {entry(""), entry("Alpha")}, true},
      {"two shared words", {entry("Red Moon Rising"), entry("Rising Red Sun")}, true},
      {"one shared word", {entry("Red Moon"), entry("Red Sun")}, false},
      {"repeated word counts once", {entry("red red moon"), entry("red sun red")}, false},
      {"unrelated pair", {entry("Alpha"), entry("Omega")}, false},
      {"three unrelated", {entry("Alpha"), entry("Omega"), entry("Delta")}, false},
      {"four unrelated from one source",
       {entry("Alpha", none, MetadataSource::Gpt), entry("Omega", none, MetadataSource::Gpt),
        entry("Delta", none, MetadataSource::Gpt), entry("Sigma", none, MetadataSource::Gpt)},
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(needs_gpt_cleanup(c.list), c.want) << c.name;
}

}  // namespace
}  // namespace series
