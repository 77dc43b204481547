/*
 * Drives the folder-name parsers with tables of names and expected results, from splitting one
 * name up to reading a whole path. Each test walks its rows in a loop and streams the input into
 * the check, so a failure shows which folder broke. The single-name rules for series and book
 * number come first, and the path and candidate tests then expect the same readings inside larger
 * inputs. Where a function reports to stdout, the text is captured around the call and compared
 * exactly, so a changed log line fails the test too.
 */
#include "scanner/processor/folder_names.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace scanner::processor {
namespace {

using Opt = std::optional<std::string>;
// Stands for an absent value in the tables. It differs from an empty string, which the sequence
// tests use for a number that was found but was only zeros.
const Opt none = std::nullopt;

// The left part has to look like a person: two to five words pass here, while one word, six words,
// a digit, a comma or a leading "The" do not. A bare hyphen separates as well, as in "Harbor
// Stone-Quiet Waters", and a hyphenated first name such as "Anna-Marie Stone" is not recognised.
// When the left part fails, the whole folder name becomes the title.
TEST(ParseFolderForBookInfo, SplitsAuthorAndTitleWhenTheLeftPartIsAName) {
  struct Case {
    std::string folder;
    std::string title, author;  // author "" = not recognised (title is then the folder)
  } cases[] = {
      {"Harbor Stone - Quiet Waters", "Quiet Waters", "Harbor Stone"},
      {"Harbor Stone – Quiet Waters", "Quiet Waters", "Harbor Stone"},
      {"Harbor Stone-Quiet Waters", "Quiet Waters", "Harbor Stone"},
      {"R. Stone - Quiet Waters", "Quiet Waters", "R. Stone"},
      {"J.R. Harper - The Quiet Shore", "The Quiet Shore", "J.R. Harper"},
      {"Jane Harper - Ember Isle 03 - The Quiet Shore (Unabridged)",
       "Ember Isle 03 - The Quiet Shore (Unabridged)", "Jane Harper"},
      {"Jane of the Harbor Lights - Storm", "Storm", "Jane of the Harbor Lights"},
      {"Jane of the Harbor Lights Two - Storm", "Jane of the Harbor Lights Two - Storm", ""},
      {"Book 3 - The Return", "Book 3 - The Return", ""},
      {"The Grey Saga - Part One", "The Grey Saga - Part One", ""},
      {"Stone - Quiet Waters", "Stone - Quiet Waters", ""},
      {"harbor stone - Quiet Waters", "harbor stone - Quiet Waters", ""},
      {"Anna-Marie Stone - Quiet Waters", "Anna-Marie Stone - Quiet Waters", ""},
      {"Harper, Jane - The Quiet Shore", "Harper, Jane - The Quiet Shore", ""},
      {"2015 - Jane Harper - The Quiet Shore", "2015 - Jane Harper - The Quiet Shore", ""},
      {"Narrated by Jane Doe - Storm", "Narrated by Jane Doe - Storm", ""},
      {"Jane Harper — The Quiet Shore", "Jane Harper — The Quiet Shore", ""},  // em dash
      {"Jane harper - Storm", "Jane harper - Storm", ""},  // a long word in lower case
      {"Jane Notebook 2 - Storm", "Jane Notebook 2 - Storm", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    // The capture has to end before the checks run, because gtest prints its failures to stdout
    // and they would be swallowed. Only one stdout capture may be open at a time.
    testing::internal::CaptureStdout();
    auto [title, author] = parse_folder_for_book_info(c.folder);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(title, c.title) << c.folder;
    EXPECT_EQ(author, c.author) << c.folder;
    // A recognised author yields exactly one log line; an unrecognised one must leave stdout
    // empty.
    std::string log = c.author.empty() ? ""
                                       : "   📁 Parsed folder: author='" + c.author + "', title='" +
                                             c.title + "'\n";
    EXPECT_EQ(out, log) << c.folder;
  }
}

// The number loses its leading zeros, so "Silver Tide Book 03" gives "Silver Tide" and "3".
// Refused are a number of zero, three digits ("Silver Tide 123"), a name made only of digits
// ("2001 12") and a very short name ("Ab"). In "Jane Harper - Ember Isle 03 - ..." the author in
// front is left out of the series, and a trailing "Series" is dropped from the name.
TEST(ExtractSeriesFromFolder, TriesThePatternsInOrder) {
  using Pair = std::optional<std::pair<std::string, std::string>>;
  struct Case {
    std::string folder;
    Pair want;
  } cases[] = {
      {"[Silver Tide #3]", std::pair{"Silver Tide", "3"}},
      {"[Ember Isle 2]", std::pair{"Ember Isle", "2"}},
      {"Silver Tide Book 03", std::pair{"Silver Tide", "3"}},
      {"Ember Isle book #04 - Storm", std::pair{"Ember Isle", "4"}},
      {"Ember Isle, Book 2 - The Quiet Shore", std::pair{"Ember Isle", "2"}},
      {"Silver Tide #2 - Storm", std::pair{"Silver Tide", "2"}},
      {"Silver Tide 02 - Storm", std::pair{"Silver Tide", "2"}},
      {"Silver Tide 7", std::pair{"Silver Tide", "7"}},
      {"Silver Tide Series 7", std::pair{"Silver Tide", "7"}},
      {"Jane Harper - Ember Isle 03 - The Quiet Shore (Unabridged)", std::pair{"Ember Isle", "3"}},
      {"Silver Tide 123", std::nullopt},
      {"2001 12", std::nullopt},
      {"Night Book 0", std::nullopt},
      {"Ab #2", std::nullopt},
      {"[0] The Quiet Shore", std::nullopt},
      {"1999 - The Quiet Shore", std::nullopt},
      {"The Quiet Shore (2015)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_series_from_folder(c.folder), c.want) << c.folder;
}

// There are three outcomes: a number, an empty string and nothing. "[0] Storm" matches and loses
// its zero, which leaves "", whereas "00 - Intro" falls through the other patterns and ends with
// nothing. Callers must therefore not take a present value for a usable number.
TEST(ExtractSequenceFromFolderName, ReadsTheBookNumber) {
  struct Case {
    std::string folder;
    Opt want;
  } cases[] = {
      {"03 - Storm", "3"},
      {"2. The Quiet Shore", "2"},
      {"00 - Intro", none},
      {"00 - Book 5", "5"},  // an empty number from the first pattern passes on
      {"[07] Storm", "7"},
      {"[0] Storm", ""},  // empty, not absent
      {"Storm Book 4", "4"},
      {"Storm book#0", ""},
      {"Storm #12", "12"},
      {"Book 2 - The Quiet Shore {Amber Field}", "2"},
      {"1999 - The Quiet Shore", none},  // a year is no book number
      {"2015 The Quiet Shore", none},
      {"Part 1", none},
      {"Storm", none},
      {"", none},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_sequence_from_folder_name(c.folder), c.want) << c.folder;
}

// The last part is the title, and with three parts the first two are author and series. With two
// parts the first one has to be judged: "ember isle" is taken as an author, but the single word
// "emberisle" and names with digits are taken as a series. The first library-like folder is the
// root, so in "/media/x/books/y" the later "books" is a series. Without a series folder, the title
// folder may supply one, as "Silver Tide #2 - Storm" does.
TEST(ParseFolderHierarchy, ReadsThePartsBelowTheLibraryRoot) {
  struct Case {
    std::string path;
    FolderHierarchy want;
  } cases[] = {
      {"D:\\Library\\Harbor Stone\\Quiet Waters", {"Harbor Stone", none, "Quiet Waters", none}},
      {"/audiobooks/Silver Tide Book 1/01 - Storm", {none, "Silver Tide Book 1", "01 - Storm", "1"}},
      {"/Audiobooks/Harbor Stone - Silver Tide/Storm", {"Harbor Stone", "Silver Tide", "Storm", none}},
      {"/Volumes/Media/Audiobooks/Harbor Stone/Silver Tide/Storm",
       {"Audiobooks", "Harbor Stone", "Silver Tide", none}},
      {"/mnt/audiobooks/Harper, Jane/Ember Isle/Book 2 - The Quiet Shore {Amber Field}",
       {"Harper, Jane", "Ember Isle", "Book 2 - The Quiet Shore {Amber Field}", "2"}},
      {"Harper, Jane/Ember Isle/Book 2 - The Quiet Shore {Amber Field}",
       {"Harper, Jane", "Ember Isle", "Book 2 - The Quiet Shore {Amber Field}", "2"}},
      {"/srv/media/Jane Harper/Jane Harper - Ember Isle 03 - The Quiet Shore (Unabridged)",
       {"Jane Harper", "Ember Isle", "Jane Harper - Ember Isle 03 - The Quiet Shore (Unabridged)", "3"}},
      {"/audiobooks/Jane Harper/2015 - The Quiet Shore", {"Jane Harper", none, "2015 - The Quiet Shore", none}},
      {"/audiobooks/Jane Harper/Silver Tide #2 - Storm", {"Jane Harper", "Silver Tide", "Silver Tide #2 - Storm", "2"}},
      {"/books/emberisle/03 - The Quiet Shore", {none, "emberisle", "03 - The Quiet Shore", "3"}},
      {"/books/ember isle/03 - The Quiet Shore", {"ember isle", none, "03 - The Quiet Shore", "3"}},
      {"/books/2nd Shelf/Storm", {none, "2nd Shelf", "Storm", none}},
      {"/books/Vol 2 #3/Storm", {none, "Vol 2 #3", "Storm", none}},
      {"/audiobooks/[0] The Quiet Shore", {none, none, "[0] The Quiet Shore", ""}},
      {"/media/x/books/y", {"x", "books", "y", none}},
      {"Quiet Waters", {none, none, "Quiet Waters", none}},
      {"/home/me/MyAudio//Storm/", {none, none, "Storm", none}},
      {"/audiobooks", {none, none, none, none}},
      {"", {none, none, none, none}},
  };
  for (const auto& c : cases) {
    FolderHierarchy got = parse_folder_hierarchy(c.path);
    EXPECT_EQ(got.author, c.want.author) << c.path;
    EXPECT_EQ(got.series, c.want.series) << c.path;
    EXPECT_EQ(got.title, c.want.title) << c.path;
    EXPECT_EQ(got.sequence, c.want.sequence) << c.path;
  }
}

// Builds a record in which only the series list is set. An empty list gives a record that exists
// but names no series, which is a different input from std::nullopt.
audible::AudibleMetadata with_series(std::vector<audible::AudibleSeries> series) {
  audible::AudibleMetadata m;
  m.series = std::move(series);
  return m;
}

// The folder is consulted only when no series of the record survives: the first row keeps two
// Audible entries and adds nothing from "Ember Isle 03". Comparison with the title ignores case.
// Rejecting a record's series is logged, while a folder series that fails its checks is dropped
// silently.
TEST(CollectSeriesCandidates, PrefersTheExternalRecordThenTheFolder) {
  // Length matters together with the " - ": this name is refused as a title with subtitle, while
  // the short "Ember - Isle" is accepted.
  const std::string long_dash = "The Quiet Shore - A Novel of the Northern Isles";  // 47 bytes
  struct Case {
    std::string folder, title;
    std::optional<audible::AudibleMetadata> record;
    // Compared as a vector, so the order of the candidates counts: they must follow the order of
    // the record's series.
    std::vector<SeriesCandidate> want;
    std::string log;
  } cases[] = {
      {"Ember Isle 03 - Storm", "Storm", with_series({{"Ember Isle", "3"}, {"Harbor Lights", std::nullopt}}),
       {{"Ember Isle", "3", "audible"}, {"Harbor Lights", std::nullopt, "audible"}}, ""},
      {"Ember Isle 03 - The Quiet Shore", "the quiet shore", with_series({{"The Quiet Shore", "1"}}),
       {{"Ember Isle", "3", "folder"}},
       "   ⚠️ Rejecting Audible series 'The Quiet Shore' (exact match with title)\n"
       "   📁 Using folder-extracted series: 'Ember Isle' #Some(\"3\")\n"},
      {"Storm", "Storm", with_series({{long_dash, "1"}}), {},
       "   ⚠️ Rejecting Audible series '" + long_dash + "' (looks like title with subtitle)\n"},
      {"Storm", "Storm", with_series({{"Ember - Isle", "1"}}), {{"Ember - Isle", "1", "audible"}}, ""},
      {"Silver Tide 2", "Silver Tide: Storm", std::nullopt, {}, ""},  // title's own beginning
      {"Silver Tide 2", "Storm", with_series({}), {{"Silver Tide", "2", "folder"}},
       "   📁 Using folder-extracted series: 'Silver Tide' #Some(\"2\")\n"},
      {"[Ab Series #2]", "Storm", std::nullopt, {}, ""},       // "Ab" after normalization
      {"[A - B - C 2]", "Storm", std::nullopt, {}, ""},        // still holds " - "
      {"Storm", "Storm", std::nullopt, {}, ""},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    auto got = collect_series_candidates(c.folder, c.title, c.record);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(got, c.want) << c.folder;
    EXPECT_EQ(out, c.log) << c.folder;
  }
}

// Fixes the limit from both sides: 52 bytes are dropped and exactly 50 are kept. The " 2" is
// needed for the name to read as a series, and it does not count towards the length.
TEST(CollectSeriesCandidates, DropsFolderNamesOverFiftyBytes) {
  std::string name = "The Extraordinarily Long Named Harbor Lights Cycle X";  // 52 bytes
  // Guards the test text itself: if someone shortens the name, the first check would no longer try
  // the limit.
  ASSERT_GT(name.size(), 50u);
  EXPECT_TRUE(collect_series_candidates(name + " 2", "Storm", std::nullopt).empty());
  // The cut falls right after "Cycle", so the shorter name ends in a letter and not in a blank
  // that trimming could remove.
  std::string shorter = name.substr(0, 50);
  EXPECT_EQ(collect_series_candidates(shorter + " 2", "Storm", std::nullopt).size(), 1u);
}

}  // namespace
}  // namespace scanner::processor
