/*
 * Runs the genre and tag commands directly and compares their results with fixed tables. The first
 * tests pin the approved vocabulary, since the others use its tags as input. The next ones check
 * the mapping of one tag, then of whole tag and genre lists. After that, cleanup_genres applies
 * the same rules to a request of several books, and its response, counts and printed log are
 * compared exactly. The last group decodes requests from JSON text and encodes a response, which
 * fixes the accepted input and the key order.
 */
#include "commands/genres.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/json_record.h"

namespace {

namespace cg = commands::genres;
using Strings = std::vector<std::string>;

TEST(VocabularyListings, ApprovedTagsAndGenres) {
  const Strings tags = cg::get_approved_tags();
  ASSERT_EQ(tags.size(), 311u);
  EXPECT_EQ(tags.front(), "cozy-mystery");
  EXPECT_EQ(tags.back(), "cult-favorite");
  EXPECT_EQ(tags[149], "survival");
  EXPECT_EQ(tags[224], "survival");
  // The approved list is not free of duplicates: "survival" stands at index 149 and again at 224,
  // and the size of 311 counts both. Removing one copy shifts every later index and breaks the
  // size check.
  EXPECT_EQ(std::count(tags.begin(), tags.end(), "survival"), 2);

  const Strings genres = cg::get_approved_genres();
  ASSERT_EQ(genres.size(), 60u);
  EXPECT_EQ(genres.front(), "Literary Fiction");
  EXPECT_EQ(genres[9], "Fantasy");
  EXPECT_EQ(genres.back(), "Podcast Fiction");
}

TEST(VocabularyListings, TagsByCategory) {
  const auto cats = cg::get_tags_by_category();
  ASSERT_EQ(cats.size(), 21u);
  // The total counts entries, not distinct tags, so a tag filed under two categories adds two. It
  // comes to 291 against 311 in the flat list, so the categories do not hold every entry of that
  // list.
  std::size_t total = 0;
  for (const auto& [name, tags] : cats) {
    total += tags.size();
    EXPECT_EQ(std::count(tags.begin(), tags.end(), "in-series"), 0) << name;
    EXPECT_EQ(std::count(tags.begin(), tags.end(), "rated-pg13"), 0) << name;
  }
  EXPECT_EQ(total, 291u);
  EXPECT_EQ(cats.at("Series"),
            (Strings{"standalone", "series-starter", "series-continuation", "series-finale",
                     "duology", "trilogy", "long-series", "companion-novel", "spinoff",
                     "interconnected-standalones"}));
  EXPECT_EQ(cats.at("Length"), (Strings{"under-5-hours", "5-10-hours", "10-15-hours",
                                        "15-20-hours", "over-20-hours"}));
  EXPECT_EQ(cats.at("Pacing").front(), "fast-paced");
  EXPECT_EQ(cats.at("Pacing").back(), "action-packed");
}

// The result is an approved tag or nothing. "Found Family" is matched after lowercasing and
// hyphenating, "long" is an alias for a length tag, and an unknown word such as "spicy" gives
// nullopt instead of being passed through.
TEST(MapSingleTag, MapsOrGivesNone) {
  EXPECT_EQ(cg::map_single_tag("Found Family"), "found-family");
  EXPECT_EQ(cg::map_single_tag("long"), "over-20-hours");
  EXPECT_EQ(cg::map_single_tag("spicy"), std::nullopt);
}

// Takes the first n approved tags in list order, skipping those that contain "-hours". A length
// tag among them would stop the code under test from adding one from the duration, and the cap
// cases need exactly 15 or 16 other tags. It returns fewer than n if the list runs out.
Strings approved_tags_without_length(std::size_t n) {
  Strings out;
  for (const std::string& t : cg::get_approved_tags()) {
    if (out.size() == n) break;
    if (t.find("-hours") == std::string::npos) out.push_back(t);
  }
  return out;
}

// Each lower bound belongs to the longer band: 17999 seconds is under five hours, while 18000,
// exactly 5 * 3600, is already "5-10-hours". A negative duration falls into the shortest band, and
// a missing one adds no tag. A length tag already in the input wins over the duration, so 90000
// seconds (25 hours) leaves "10-15-hours" in place.
TEST(NormalizeTagsLocal, LengthTagRule) {
  struct Case {
    Strings tags;
    std::optional<double> seconds;
    Strings want;
  };
  const Strings fifteen = approved_tags_without_length(15);
  Strings fifteen_plus = fifteen;
  fifteen_plus.push_back("15-20-hours");
  Strings sixteen = approved_tags_without_length(16);
  // The cap of 15 applies before the length tag is added, so a result can hold 16 tags. Sixteen
  // input tags with 100 seconds keep the first 15 and then gain "under-5-hours".
  Strings capped_plus(sixteen.begin(), sixteen.begin() + 15);
  capped_plus.push_back("under-5-hours");
  const Case cases[] = {
      {{}, 17999, {"under-5-hours"}},
      {{}, 18000, {"5-10-hours"}},
      {{}, 35999, {"5-10-hours"}},
      {{}, 36000, {"10-15-hours"}},
      {{}, 53999, {"10-15-hours"}},
      {{}, 54000, {"15-20-hours"}},
      {{}, 71999, {"15-20-hours"}},
      {{}, 72000, {"over-20-hours"}},
      {{}, -1, {"under-5-hours"}},
      {{}, std::nullopt, {}},
      {{"10-15-hours", "Slow Burn"}, 90000, {"10-15-hours", "slow-burn"}},
      {{"Short", "cozy"}, 90000, {"under-5-hours", "cozy"}},  // mapped length tag counts
      {fifteen, 60000, fifteen_plus},
      {sixteen, 100, capped_plus},
      {{"spicy", "PG-13"}, std::nullopt, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(cg::normalize_tags_local(c.tags, c.seconds), c.want);
}

// Entries made only of white space are dropped, including the ideographic space U+3000, and the
// three context arguments do not fill the gap even when they are genre names themselves. A
// combined name is split in two and "Teen" becomes "Young Adult". "Fiction" leaves no entry beside
// these three genres, though next to "Fantasy" alone the cleanup table below keeps it as "Literary
// Fiction".
TEST(NormalizeGenresLocal, PolicyIgnoresContext) {
  const std::optional<std::string> none;
  EXPECT_EQ(cg::normalize_genres_local({" ", "", "\u3000"}, "Horror", "Fantasy", "Crime"),
            Strings{});
  const Strings input = {"Fiction", "", "Fantasy & Romance", "Teen"};
  const Strings want = {"Fantasy", "Romance", "Young Adult"};
  EXPECT_EQ(cg::normalize_genres_local(input, none, none, none), want);
  EXPECT_EQ(cg::normalize_genres_local(input, "Mystery Title", "Horror Series", "Someone"),
            want);
}

// One book and its expected outcome. The name doubles as the book's title and as the label of a
// failed check. Input tags may be absent, but cleaned tags are a plain list, because absent tags
// come back as an empty one.
struct CleanupCase {
  const char* name;
  Strings genres;
  std::optional<Strings> tags;
  std::optional<double> seconds;
  Strings cleaned_genres;
  Strings cleaned_tags;
  bool changed;
};

TEST(CleanupGenres, PerBookOutcome) {
  const Strings sixteen = approved_tags_without_length(16);
  const Strings fifteen(sixteen.begin(), sixteen.begin() + 15);
  Strings fifteen_plus = fifteen;
  fifteen_plus.push_back("5-10-hours");
  // A book counts as changed when either list differs, so a length tag added for 36000 seconds is
  // enough even if the genres stay the same. A dropped blank genre does not count: {"Fantasy", ""}
  // is cleaned to {"Fantasy"} and still reported as unchanged. Of the two dna tags only the mood
  // one gives a tag, "dark".
  const CleanupCase cases[] = {
      {"approved and ordered", {"Fantasy", "Young Adult"}, std::nullopt, std::nullopt,
       {"Fantasy", "Young Adult"}, {}, false},
      {"general genre last", {"Fiction", "Fantasy"}, std::nullopt, std::nullopt,
       {"Fantasy", "Literary Fiction"}, {}, true},
      {"blank entry ignored", {"Fantasy", ""}, std::nullopt, std::nullopt, {"Fantasy"}, {},
       false},
      {"length tag added", {"Fantasy"}, Strings{}, 36000, {"Fantasy"}, {"10-15-hours"}, true},
      {"existing length tag", {"Fantasy"}, Strings{"over-20-hours"}, 3600, {"Fantasy"},
       {"over-20-hours"}, false},
      {"sixteen tags cut", {"Fantasy"}, sixteen, std::nullopt, {"Fantasy"}, fifteen, true},
      {"sixteen tags and a duration", {"Fantasy"}, sixteen, 20000, {"Fantasy"}, fifteen_plus,
       true},
      {"dna tags mapped", {"Fantasy"}, Strings{"dna:mood:dark:7", "dna:pacing:fast"},
       std::nullopt, {"Fantasy"}, {"dark"}, true},
      {"tags already clean", {"Horror"}, Strings{"cozy", "dark"}, std::nullopt, {"Horror"},
       {"cozy", "dark"}, false},
  };
  cg::GenreCleanupRequest request;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const CleanupCase& c = cases[i];
    // All cases go into one request, so the test also shows that results keep the order of the
    // groups and that one book does not affect the next. The id carries the index that the second
    // loop checks.
    request.groups.push_back(cg::GenreCleanupGroup{.id = "id-" + std::to_string(i),
                                                   .title = c.name,
                                                   .author = "A",
                                                   .series = std::nullopt,
                                                   .genres = c.genres,
                                                   .tags = c.tags,
                                                   .duration_seconds = c.seconds});
  }
  const cg::GenreCleanupResponse got = cg::cleanup_genres(request);
  ASSERT_EQ(got.results.size(), std::size(cases));
  // The expected totals are derived from the table, so a new row needs no further edit. The nine
  // rows give 5 changed and 4 unchanged.
  std::uint64_t changed = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const CleanupCase& c = cases[i];
    const cg::GenreCleanupResult& r = got.results[i];
    EXPECT_EQ(r.id, "id-" + std::to_string(i)) << c.name;
    EXPECT_EQ(r.original_genres, c.genres) << c.name;
    EXPECT_EQ(r.original_tags, c.tags.value_or(Strings{})) << c.name;
    EXPECT_EQ(r.cleaned_genres, c.cleaned_genres) << c.name;
    EXPECT_EQ(r.cleaned_tags, c.cleaned_tags) << c.name;
    EXPECT_EQ(r.changed, c.changed) << c.name;
    changed += c.changed ? 1 : 0;
  }
  EXPECT_EQ(got.total_cleaned, changed);
  EXPECT_EQ(got.total_unchanged, std::size(cases) - changed);
}

// The log is compared as a whole, so an extra line fails the test too. A changed book gets one
// line for each list that changed, which makes two for "Dune", while the unchanged "Same" appears
// only in the closing count.
TEST(CleanupGenres, LogLines) {
  cg::GenreCleanupRequest request;
  request.groups.push_back({.id = "1", .title = "Dune", .author = "F", .genres = {"Fiction", "Fantasy"},
                            .tags = Strings{"Slow Burn"}});
  request.groups.push_back({.id = "2", .title = "Same", .author = "F", .genres = {"Horror"}});
  testing::internal::CaptureStdout();
  const auto got = cg::cleanup_genres(request);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(got.total_cleaned, 1u);
  EXPECT_EQ(got.total_unchanged, 1u);
  EXPECT_EQ(out,
            "🧹 Genre/Tag cleanup for 2 books\n"
            "   📚 Dune : genres [\"Fiction\", \"Fantasy\"] → [\"Fantasy\", \"Literary Fiction\"]\n"
            "   🏷️  Dune : tags [\"Slow Burn\"] → [\"slow-burn\"]\n"
            "🧹 Cleanup complete: 1 cleaned, 1 unchanged\n");

  testing::internal::CaptureStdout();
  const auto empty = cg::cleanup_genres({});
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "🧹 Genre/Tag cleanup for 0 books\n🧹 Cleanup complete: 0 cleaned, 0 unchanged\n");
  EXPECT_TRUE(empty.results.empty());
  EXPECT_EQ(empty.total_cleaned + empty.total_unchanged, 0u);
}

// id, title, author and genres are required, whereas tags, series and duration_seconds may be
// null. Unknown keys are skipped, a repeated key is an error, and types are not converted: the
// text "36000" is refused as a duration. The error text must contain the key or the kind of
// failure.
TEST(CleanupRecords, RequestDecoding) {
  struct Case {
    const char* json;
    bool ok;
    const char* error_part;  // a fragment of the error text when !ok
  };
  const Case cases[] = {
      {R"({"groups":[]})", true, ""},
      {R"({"groups":[{"id":"1","title":"T","author":"A","genres":[],"tags":null,"series":null,)"
       R"("duration_seconds":null,"extra":5}]})",
       true, ""},
      {R"({})", false, "groups"},
      {R"({"groups":[{"title":"T","author":"A","genres":[]}]})", false, "id"},
      {R"({"groups":[{"id":"1","author":"A","genres":[]}]})", false, "title"},
      {R"({"groups":[{"id":"1","title":"T","genres":[]}]})", false, "author"},
      {R"({"groups":[{"id":"1","title":"T","author":"A"}]})", false, "genres"},
      {R"({"groups":[{"id":"1","title":"T","author":"A","genres":[],"duration_seconds":"36000"}]})",
       false, "invalid type"},
      {R"({"groups":[{"id":"1","id":"2","title":"T","author":"A","genres":[]}]})", false, "id"},
      {R"({"groups":[{"id":"1","title":"T","author":"A","genres":"Fantasy"}]})", false,
       "invalid type"},
  };
  for (const Case& c : cases) {
    const auto got = platform::json::read_text<cg::GenreCleanupRequest>(c.json);
    EXPECT_EQ(got.ok(), c.ok) << c.json << " -> " << got.error();
    if (!c.ok) {
      EXPECT_NE(got.error().find(c.error_part), std::string::npos) << got.error();
    }
  }
}

// A whole number such as 36000 is read into the double as well as 3600.5 is. Keys left out give
// nullopt rather than an empty list or text.
TEST(CleanupRecords, NumbersAndAbsentValues) {
  const auto got = platform::json::read_text<cg::GenreCleanupRequest>(
      R"({"groups":[{"id":"a","title":"T","author":"A","genres":["Fiction"],"duration_seconds":36000},)"
      R"({"id":"b","title":"T","author":"A","genres":[],"duration_seconds":3600.5,"tags":["x"]}]})");
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_EQ(got->groups.size(), 2u);
  EXPECT_EQ(got->groups[0].duration_seconds, 36000.0);
  EXPECT_EQ(got->groups[0].tags, std::nullopt);
  EXPECT_EQ(got->groups[0].series, std::nullopt);
  EXPECT_EQ(got->groups[1].duration_seconds, 3600.5);
  EXPECT_EQ(got->groups[1].tags, Strings{"x"});
}

TEST(CleanupRecords, ResponseKeysInOrder) {
  cg::GenreCleanupRequest request;
  request.groups.push_back({.id = "b1", .title = "T", .author = "A", .genres = {"Fiction"},
                            .duration_seconds = 36000});
  // The capture only keeps the command's log lines out of the test output, and the captured text
  // is dropped.
  testing::internal::CaptureStdout();
  const auto response = cg::cleanup_genres(request);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(platform::json::to_text(response),
            R"({"results":[{"id":"b1","original_genres":["Fiction"],)"
            R"("cleaned_genres":["Literary Fiction"],"original_tags":[],)"
            R"("cleaned_tags":["10-15-hours"],"changed":true}],)"
            R"("total_cleaned":1,"total_unchanged":0})");
}

}  // namespace
