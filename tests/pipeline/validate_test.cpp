// The validation pass over a decided book: title, author, genre, description and year repairs,
// the series check and the name normalisers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pipeline/validate.h"

namespace {

using namespace pipeline;
using pipeline::validate::validate_metadata;
using pipeline::validate::validate_series;
using testing::ElementsAre;
using testing::ElementsAreArray;
using Strings = std::vector<std::string>;

// Passing no title gives a source that cannot serve as a title fallback, which differs from one
// with an empty title.
SourceData source(const char* name, std::uint8_t confidence, std::optional<std::string> title,
                  Strings authors = {}, std::vector<SeriesEntry> series = {}) {
  SourceData s = SourceData::make(name, confidence);
  s.title = std::move(title);
  s.authors = std::move(authors);
  s.series = std::move(series);
  return s;
}

// The default author is a valid name, so tests about other fields get no author warnings mixed in.
ResolvedMetadata decided(std::string title, std::string author = "Ann Lee") {
  ResolvedMetadata m;
  m.title = std::move(title);
  m.author = std::move(author);
  return m;
}

// The validator appends its warnings to the reasoning as one text joined by "; ". This takes them
// apart again, so that tests can compare them one by one and in order.
std::vector<std::string> warnings_of(const ResolvedMetadata& m) {
  if (!m.reasoning) return {};
  // The line break belongs to the marker, and it is there even when the book had no reasoning
  // before.
  const std::string marker = "\nValidation warnings: ";
  const auto at = m.reasoning->find(marker);
  if (at == std::string::npos) return {};
  std::vector<std::string> out;
  std::string rest = m.reasoning->substr(at + marker.size());
  // Each round cuts off the text before "; " and erases it with the two separator characters: "a;
  // b" yields "a" here and leaves "b" for the last push. A warning that itself contained "; "
  // would be split in two.
  for (std::size_t cut; (cut = rest.find("; ")) != std::string::npos; rest.erase(0, cut + 2))
    out.push_back(rest.substr(0, cut));
  out.push_back(rest);
  return out;
}

// Artifacts are removed first and the remaining title is judged afterwards. "(Unabridged)"
// therefore becomes empty and then falls back to a source title, which gives two warnings in that
// order.
TEST(ValidateMetadata, TitleArtifactsAndFallback) {
  struct Case {
    std::string title;
    std::string want;
    Strings warnings;
  } cases[] = {
      {"Tidewater [Unabridged] - Audiobook", "Tidewater",
       {"Removed artifact '[Unabridged]' from title", "Removed artifact ' - Audiobook' from title"}},
      {"Tidewater.mp3", "Tidewater", {"Removed artifact '.mp3' from title"}},
      {"Tidewater_mp3", "Tidewater", {"Removed artifact '_mp3' from title"}},
      {"(Unabridged)", "Q Title", {"Removed artifact '(Unabridged)' from title", "GPT title was empty, using original"}},
      {"Unknown", "Q Title", {"GPT title was empty, using original"}},
      {"X", "Q Title", {"Title 'X' too short, using original"}},
      {"Xy", "Xy", {}},
  };
  // Equal confidences: the source stored last is the best.
  AggregatedBookData data{"id", {source("P", 85, "P Title"), source("low", 10, "Low"), source("Q", 85, "Q Title")}, {}};
  for (const Case& c : cases) {
    auto out = validate_metadata(decided(c.title), data);
    ASSERT_TRUE(out.ok());
    // Two characters are enough for a title: "Xy" stays, while "X" is replaced by the title of the
    // best source.
    EXPECT_EQ(out->title, c.want) << c.title;
    EXPECT_EQ(warnings_of(out.value()), c.warnings) << c.title;
  }
  // Without a titled source an empty or "Unknown" title stays as it is.
  AggregatedBookData none{"id", {source("P", 85, std::nullopt)}, {}};
  EXPECT_EQ(validate_metadata(decided("Unknown"), none)->title, "Unknown");
  // The blank title is still trimmed to an empty text, but no replacement is invented.
  EXPECT_EQ(validate_metadata(decided(" "), none)->title, "");
}

// An invalid author is replaced from the book's own author list first, and after that from the
// sources by confidence. In the second case the list holds only another invalid name, so "Ola
// Finch" with 90 wins over "Ida Marsh" with 70.
TEST(ValidateMetadata, AuthorRepairs) {
  struct Case {
    std::string author;
    Strings authors;
    std::vector<SourceData> sources;
    std::string want;
    Strings want_authors;
    Strings warnings;
  } cases[] = {
      {"Pimsleur", {"Rosa Vale"}, {}, "Rosa Vale", {"Rosa Vale"}, {"Author 'Pimsleur' invalid, using 'Rosa Vale'"}},
      {"unknown", {"Pimsleur"}, {source("a", 70, "T", {"Ida Marsh"}), source("b", 90, "T", {"Ola Finch"})},
       "Ola Finch", {"Pimsleur"}, {"Author 'unknown' invalid, using original"}},
      {"unknown", {}, {}, "Unknown", {}, {}},
      {"Narrated by Sam Oak", {}, {}, "Narrated by Sam Oak", {"Narrated by Sam Oak"},
       {"Author 'Narrated by Sam Oak' contains narrator info"}},
      {"Ann Lee, read by Sam Oak", {}, {}, "Ann Lee,", {"Ann Lee,"},
       {"Author 'Ann Lee, read by Sam Oak' contains narrator info"}},
      {" jrr tolkien ", {"j.r.r. tolkien"}, {}, "J. R. R. Tolkien", {"J. R. R. Tolkien"}, {}},
  };
  for (const Case& c : cases) {
    ResolvedMetadata m = decided("Some Title", c.author);
    // The list is set apart from the single author, because the pass repairs both and each has its
    // own expected value.
    m.authors = c.authors;
    auto out = validate_metadata(m, AggregatedBookData{"id", c.sources, {}});
    EXPECT_EQ(out->author, c.want) << c.author;
    // An empty list is filled with the final author, but not when that is "Unknown": a placeholder
    // must not turn into a list entry.
    EXPECT_EQ(out->authors, c.want_authors) << c.author;
    // When there is nothing to replace an unknown author with, no warning is given; spelling
    // repairs such as "J. R. R. Tolkien" are silent too.
    EXPECT_EQ(warnings_of(out.value()), c.warnings) << c.author;
  }
}

TEST(ValidateMetadata, GenresDescriptionYearAndReasoning) {
  ResolvedMetadata m = decided("Some Title");
  m.narrator = "Sam Oak";
  // Rejected genres are matched by case after trimming, so "Fiction" goes and " fiction" stays as
  // "fiction". The list is cut to five after the removals, which is why "C" is lost although "A"
  // and "B" are kept.
  m.genres = {"Fiction", " Fantasy ", "Audiobook", "", "Mystery", " fiction", "A", "B", "C"};
  // Tags are stripped before entities are decoded, so "<fall>", which appears only through
  // decoding, survives. The doubled "&amp;lt;" turns into "&lt;" and then into "<". Runs of
  // blanks, line breaks and "&nbsp;" shrink to one blank.
  m.description = "<p>Salt &amp; Tide</p>&nbsp;&nbsp;Rise\n\n and &amp;lt;fall&amp;gt;  ";
  auto out = validate_metadata(m, {});
  EXPECT_THAT(out->genres, ElementsAre("Fantasy", "Mystery", "fiction", "A", "B"));
  EXPECT_EQ(out->description, "Salt & Tide Rise and <fall>");
  // The narrator list was empty and is filled from the single narrator.
  EXPECT_THAT(out->narrators, ElementsAre("Sam Oak"));
  EXPECT_EQ(out->reasoning, std::nullopt);  // no warning: left exactly as it was

  // A year must be a whole number from 1400 to 2100, both ends included. A plus sign and leading
  // zeros are allowed, but blanks, fractions and values too large for the number type are not.
  struct Case {
    const char* year;
    bool kept;
  } years[] = {{"1999", true},  {"+2001", true},  {"0001999", true}, {"1400", true},    {"2100", true},
               {"1399", false}, {"2101", false},  {" 1999", false},  {"1999.0", false}, {"-1999", false},
               {"19x9", false}, {"", false},      {"99999999999", false}};
  for (const Case& c : years) {
    ResolvedMetadata y = decided("Some Title");
    y.year = c.year;
    y.reasoning = "model says";
    auto v = validate_metadata(y, {});
    if (c.kept) {
      // A valid year keeps its spelling, so "0001999" is not rewritten as "1999".
      EXPECT_EQ(v->year, c.year);
      EXPECT_EQ(v->reasoning, "model says");
    } else {
      EXPECT_EQ(v->year, std::nullopt) << c.year;
      // The warning is added after the model's own words, which must not be lost.
      EXPECT_EQ(v->reasoning, "model says\nValidation warnings: Invalid year '" + std::string(c.year) + "', removing");
    }
  }
}

// One row of the series table. A single optional result is enough, because the check returns at
// most one series in these cases.
struct SeriesCase {
  const char* label;
  std::vector<ResolvedSeries> series;
  std::string title;
  std::string author;
  std::vector<SourceData> sources;
  std::optional<ResolvedSeries> want;
  Strings warnings;
};

// The last two fields are the same throughout, so the tables vary only in name and position.
ResolvedSeries rs(std::string name, std::optional<std::string> seq = std::nullopt) {
  return {std::move(name), std::move(seq), std::nullopt, true};
}

// The rows follow the rules one after another, often with a near miss beside a rejection. A short
// title equal to the series rejects it even with a position, a long one only without. A person's
// name is rejected only when it matches the author, and "Ivy and Bean" is exempt even then.
TEST(ValidateSeries, Table) {
  const SeriesCase cases[] = {
      {"blank name", {rs("   ")}, "Some Title", "Ann Lee", {}, std::nullopt, {"Removed empty series name"}},
      {"invalid", {rs("Standalone")}, "Some Title", "Ann Lee", {}, std::nullopt,
       {"Rejected invalid series 'Standalone' (in INVALID_SERIES)"}},
      {"short title", {rs("salt road!", "2")}, "Salt Road", "Ann Lee", {}, std::nullopt,
       {"Rejected series 'salt road!' - matches short title"}},
      {"long title with position", {rs("The Long Salt Road Home", "2")}, "The Long Salt Road Home", "Ann Lee", {},
       rs("The Long Salt Road Home", "2"), {}},
      {"long title without position", {rs("The Long Salt Road Home")}, "The Long Salt Road Home", "Ann Lee", {},
       std::nullopt, {"Rejected series 'The Long Salt Road Home' - matches title without sequence"}},
      {"wrong owner", {rs("Harry Hole", "3")}, "Some Title", "Ann Lee", {}, std::nullopt,
       {R"(Rejected series 'Harry Hole' - wrong author 'Ann Lee' (expected one of: ["jo nesbø", "jo nesbo"]))"}},
      {"right owner", {rs("Harry Hole", "3")}, "Some Title", "Jo Nesbø", {}, rs("Harry Hole", "3"), {}},
      {"person name matching author", {rs("Peter Moss")}, "Some Title", "Peter Moss", {}, std::nullopt,
       {"Rejected person-name series 'Peter Moss' (matches author)"}},
      {"person name of someone else", {rs("Peter Moss")}, "Some Title", "Ann Lee", {}, rs("Peter Moss"), {}},
      {"character series", {rs("Ivy and Bean", "1")}, "Some Title", "Ivy and Bean", {}, rs("Ivy and Bean", "1"), {}},
      {"person pair matching author", {rs("Pip and Ola")}, "Some Title", "Pip and Ola", {}, std::nullopt,
       {"Rejected person-name series 'Pip and Ola' (matches author)"}},
      {"foreign collection", {rs("Harbor Collection")}, "Some Title", "Ann Lee", {}, std::nullopt,
       {"Rejected foreign language series 'Harbor Collection'"}},
      {"english series word", {rs("Harbor Series", "1")}, "Some Title", "Ann Lee", {}, rs("Harbor", "1"), {}},
      {"study guide", {rs("Dickens Study Guide")}, "Some Title", "Ann Lee", {}, std::nullopt,
       {"Rejected adaptation series 'Dickens Study Guide'"}},
      {"graphic alone", {rs("Graphic Harbor", "1")}, "Some Title", "Ann Lee", {}, rs("Graphic Harbor", "1"), {}},
      {"Book 3", {rs("Harbor Watch", "Book 3")}, "Some Title", "Ann Lee", {}, rs("Harbor Watch", "3"),
       {"Series 'Harbor Watch' has invalid sequence 'Book 3', will extract number"}},
      {"two words", {rs("Harbor Watch", "book three")}, "Some Title", "Ann Lee", {}, rs("Harbor Watch"),
       {"Series 'Harbor Watch' has invalid sequence 'book three', will extract number"}},
      {"sub-series to parent", {rs("Percy Jackson", "2")}, "Some Title", "Rick Riordan", {},
       rs("Percy Jackson and the Olympians"),
       {"Subseries→parent: 'Percy Jackson' → 'Percy Jackson and the Olympians' (clearing invalid sequence #2)"}},
      {"long series sub-series", {rs("Discworld - Witches", "2")}, "Mort", "Terry Pratchett", {},
       rs("Discworld", "4"), {"Subseries→parent: 'Discworld - Witches' → 'Discworld' (sequence #2 → #4)"}},
      {"long series fixed", {rs("Discworld")}, "Mort", "Terry Pratchett", {}, rs("Discworld", "4"),
       {"Fixed Discworld sequence: 'Mort' #none → #4"}},
      {"two survivors", {rs("Harbor Watch", "1"), rs("Tide Keepers", "2")}, "Some Title", "Ann Lee", {},
       rs("Harbor Watch", "1"), {}},
      {"all rejected, source taken", {rs("Standalone")}, "Some Title", "Ann Lee",
       {source("a", 80, "T", {}, {{"Unknown", "1"}, {"Harbor Watch Series", "5"}})}, rs("Harbor Watch", "5"),
       {"Rejected invalid series 'Standalone' (in INVALID_SERIES)", "All GPT series rejected, checking original series"}},
      {"nothing decided, no source series", {}, "Some Title", "Ann Lee", {source("a", 80, "T")}, std::nullopt, {}},
  };
  for (const SeriesCase& c : cases) {
    // The check appends to this list, so each case needs a fresh one or it would see the warnings
    // of the case before.
    Strings warnings;
    AggregatedBookData data{"id", c.sources, {}};
    // The title also decides positions: for "Mort" a missing Discworld position becomes 4, and the
    // 2 counted within "Discworld - Witches" is replaced by 4 once the name moves to the parent.
    // "Percy Jackson" moves to its parent too, but with no known position for the title its 2 is
    // cleared.
    auto out = validate_series(c.series, c.author, c.title, data, warnings);
    // Of two acceptable series the first is kept. If all decided ones are rejected, the sources
    // are searched under the same rules: "Unknown" is passed over and "Harbor Watch Series" is
    // shortened to "Harbor Watch" with position 5.
    if (c.want) {
      EXPECT_THAT(out, ElementsAre(*c.want)) << c.label;
    } else {
      EXPECT_TRUE(out.empty()) << c.label;
    }
    // Texts and order must both match. An accepted name may be shortened without a warning, as
    // "Harbor Series" is.
    EXPECT_EQ(warnings, c.warnings) << c.label;
  }
}

// A series name the library already uses for this book or author keeps the library's spelling
// whole; the shortening rules apply only to names the library does not know.
TEST(ValidateSeries, LibraryNamesStayWhole) {
  // This library book makes "Tidewater Chronicles" a known name for its author; for anyone else
  // the ending is removed and "Tidewater" is left.
  const SeriesContextBook kostova{"Salt Roads", "Mirela Kostova", "Tidewater Chronicles", "2.5"};
  // The library gives both authors in one text, and a book by either of them must match it.
  const SeriesContextBook pair{"Maps", "Wendell Ash, Imogen Ash", "Cartography Series", "1"};
  struct Case {
    const char* label;
    ResolvedSeries decided;
    std::string author;
    std::vector<SourceData> sources;
    std::vector<SeriesContextBook> context;
    ResolvedSeries want;
  };
  // Author and series are matched without regard to case, and the library's spelling is returned.
  // The two source rows hold the same series and differ in the source: "abs_api" speaks for the
  // library, "initial" does not. Keeping the name does not protect the position, so "Book 2" still
  // becomes "2".
  const Case cases[] = {
      {"context of this author", rs("Tidewater Chronicles", "1"), "Mirela Kostova", {}, {kostova},
       rs("Tidewater Chronicles", "1")},
      {"library spelling wins", rs("tidewater chronicles", "1"), "mirela kostova", {}, {kostova},
       rs("Tidewater Chronicles", "1")},
      {"context of another author", rs("Tidewater Chronicles", "1"), "Ann Lee", {}, {kostova}, rs("Tidewater", "1")},
      {"one of two authors", rs("Cartography Series", "2"), "Imogen Ash", {}, {pair}, rs("Cartography Series", "2")},
      {"the server item's own series", rs("Tidewater Chronicles", "2.5"), "Ann Lee",
       {source("abs_api", 85, "Salt Roads", {"Ann Lee"}, {{"Tidewater Chronicles", "2.5"}})}, {},
       rs("Tidewater Chronicles", "2.5")},
      {"another source's series is not the library's", rs("Tidewater Chronicles", "2.5"), "Ann Lee",
       {source("initial", 80, "Salt Roads", {"Ann Lee"}, {{"Tidewater Chronicles", "2.5"}})}, {},
       rs("Tidewater", "2.5")},
      {"a sequence still repaired", rs("Tidewater Chronicles", "Book 2"), "Mirela Kostova", {}, {kostova},
       rs("Tidewater Chronicles", "2")},
  };
  for (const Case& c : cases) {
    Strings warnings;
    AggregatedBookData data{"id", c.sources, c.context};
    // The warnings are collected because the call needs a list, but only the resulting series is
    // compared here.
    EXPECT_THAT(validate_series({c.decided}, c.author, "Some Title", data, warnings), ElementsAre(c.want)) << c.label;
  }
}

TEST(ValidationNormalisers, IsValidSequence) {
  // A position may be a number, a range or a comma list, with blanks around it ignored. The number
  // forms are those of a float, so "1e2", "inf" and "NaN" pass, and "-3" is a negative number, not
  // a range with a missing start.
  for (const char* yes : {"3", "2.5", " 4 ", "1-3", "1.5-2", "1, 2", "-3", ".5", "5.", "1e2", "inf", "NaN"})
    EXPECT_TRUE(validate::is_valid_sequence(yes)) << yes;
  // Each part of a range or list must be a number itself, so "3-" and "1," fail on their empty
  // second part.
  for (const char* no : {"Book 3", "3a", "3-", "-", "", "  ", "1,", "++3", "nan(1)"})
    EXPECT_FALSE(validate::is_valid_sequence(no)) << no;
}

TEST(ValidationNormalisers, Names) {
  struct Case {
    const char* in;
    const char* want;
  } series[] = {
      {"Harbor Series", "Harbor"},           {"Harbor series", "Harbor series"},
      {"Harbor Series Books", "Harbor Series"}, {" Series", ""},
      {"the vampire chronicles", "vampire chronicles"}, {"The Vampire Chronicles", "The Vampire"},
      {"THE BELGARIAD Saga", "BELGARIAD"},   {"Discworld: Witches", "Discworld"},
      {"Wintersmith Trilogy", "Wintersmith"},
  };
  // The ending is matched by case and removed once: "Harbor series" stays, and "Harbor Series
  // Books" loses only "Books". A name made of nothing but the ending becomes empty, so callers
  // must be ready for an empty result.
  for (const Case& c : series) EXPECT_EQ(validate::normalize_series_name(c.in), c.want) << c.in;
  // Punctuation disappears without leaving a blank, which joins "Salt-Keeper's" into
  // "saltkeepers", while a run of blanks or a tab becomes one blank. The leading article is kept.
  EXPECT_EQ(validate::normalize_for_comparison("The Salt-Keeper's  Tale: Part\tOne"), "the saltkeepers tale part one");
  // Lower-casing also covers letters outside ASCII, and these are not removed as punctuation.
  EXPECT_EQ(validate::normalize_for_comparison("Élan Vital!"), "élan vital");
  EXPECT_EQ(validate::normalize_author("JRR Tolkien"), "J. R. R. Tolkien");
  // This function does not trim, and a leading blank keeps the name from being recognised. The
  // full pass handles " jrr tolkien " because it trims the author first, so other callers must do
  // the same.
  EXPECT_EQ(validate::normalize_author(" jrr tolkien"), " jrr tolkien");
}

}  // namespace
