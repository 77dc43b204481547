// The decision step's pure parts: the user prompt, the reading of the model's reply and the
// rule-based decision.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pipeline/decide.h"

namespace {

using namespace pipeline;
using testing::ElementsAre;
using Strings = std::vector<std::string>;

// The whole text is compared at once, so labels, indents, the order of fields and the blank line
// after each source are all pinned. A field that is present but empty still gets its line, as the
// subtitle shows, while an absent one gets none.
TEST(UserPrompt, RendersPresentFieldsOnly) {
  SourceData a = SourceData::make("initial", 80);
  a.title = "Tide";
  a.subtitle = "";
  a.authors = {"Ann Lee", "Bo Ray"};
  a.narrators = {"Sam Oak"};
  a.series = {{"Harbor", std::nullopt}, {"Salt", "1.5"}};
  a.genres = {"Fantasy", "Mystery"};
  a.description = std::string(500, 'x');
  a.publisher = "Quay";
  a.year = "c. 1999";
  a.language = "English";
  // The ISBN is set here, yet the expected text has no line for it: this field does not reach the
  // model through the prompt.
  a.isbn = "123";
  // A source without any field still takes a number and a heading, so the sources after it keep
  // their position in the list.
  SourceData b = SourceData::make("empty", 5);
  SourceData c = SourceData::make("wide", 75);
  // The cut is at 500 characters: 499 times "y" and one "é" remain, the second "é" goes, and "..."
  // marks the cut.
  c.description = std::string(499, 'y') + "éé";  // 501 characters
  SourceData d = SourceData::make("multibyte", 75);
  // The empty text gives the optional a value first, because the loop below appends through it.
  d.description = "";
  // These 500 characters take 1000 bytes in UTF-8 and still print whole without "...", so the
  // limit counts characters and a cut cannot fall inside one.
  for (int i = 0; i < 500; ++i) *d.description += "é";

  const std::string got = decide::build_user_prompt({"id", {a, b, c, d}, {}});
  std::string dd;
  for (int i = 0; i < 500; ++i) dd += "é";
  EXPECT_EQ(got,
            "Analyze these metadata sources and return unified metadata:\n\n"
            "SOURCE 1 (initial, confidence: 80):\n"
            "  Title: Tide\n"
            "  Subtitle: \n"
            "  Authors: Ann Lee, Bo Ray\n"
            "  Narrators: Sam Oak\n"
            "  Series:\n"
            "    - Harbor #?\n"
            "    - Salt #1.5\n"
            "  Genres: Fantasy, Mystery\n"
            "  Description: " + std::string(500, 'x') + "\n"
            "  Publisher: Quay\n"
            "  Year: c. 1999\n"
            "  Language: English\n"
            "\n"
            "SOURCE 2 (empty, confidence: 5):\n"
            "\n"
            "SOURCE 3 (wide, confidence: 75):\n"
            "  Description: " + std::string(499, 'y') + "é...\n"
            "\n"
            "SOURCE 4 (multibyte, confidence: 75):\n"
            "  Description: " + dd + "\n"
            "\n"
            "\nReturn the unified metadata JSON.\n");
  // Without sources the opening and closing sentences remain, with a blank line between them.
  EXPECT_EQ(decide::build_user_prompt({}),
            "Analyze these metadata sources and return unified metadata:\n\n\nReturn the unified metadata JSON.\n");
}

// A reply with odd or missing fields is still a usable decision: each bad field falls back on its
// own, and the parse fails only where no JSON can be read. Even a JSON array in place of an object
// passes, with "Unknown" as title and author.
TEST(GptReply, ReadsEveryShape) {
  struct Case {
    const char* label;
    std::string reply;
    std::string title, author;
    std::vector<ResolvedSeries> series;
    std::optional<std::string> year;
    Strings authors;
  } cases[] = {
      {"fenced with prose", "Here:\n```json\n{\"title\":\"T\",\"author\":\"A\"}\n```\nDone.", "T", "A", {}, {}, {}},
      {"wrong types", R"({"title":5,"author":null,"authors":["x",1,null,"y"],"year":2019.5})", "Unknown", "Unknown", {},
       std::nullopt, {"x", "y"}},
      {"integer year", R"({"year":-5})", "Unknown", "Unknown", {}, "-5", {}},
      {"text year kept", R"({"year":"circa 2019"})", "Unknown", "Unknown", {}, "circa 2019", {}},
      {"series string", R"({"series_name":"","series":"Harbor","sequence":2})", "Unknown", "Unknown",
       {{"Harbor", "2", std::nullopt, true}}, std::nullopt, {}},
      {"series_name wins", R"({"series_name":"Salt","series_sequence":4.0,"series":"Harbor"})", "Unknown", "Unknown",
       {{"Salt", "4", std::nullopt, true}}, std::nullopt, {}},
      {"series array", R"({"series":[{"sequence":"1"},{"name":"Tide","sequence":"2.5"},{"name":"Late"}]})", "Unknown",
       "Unknown", {{"Tide", "2.5", std::nullopt, true}}, std::nullopt, {}},
      {"not an object", R"(["a"])", "Unknown", "Unknown", {}, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    auto r = decide::parse_gpt_response(c.reply);
    // This stops the test on a failed parse, because the lines below read through the result.
    ASSERT_TRUE(r.ok()) << c.label << ": " << r.error();
    EXPECT_EQ(r->title, c.title) << c.label;
    EXPECT_EQ(r->author, c.author) << c.label;
    // An empty "series_name" gives way to "series", while a filled one wins over it. From an array
    // one entry is taken: the nameless first is passed over, "Tide" is used and "Late" is left
    // out. Number positions become text, 4.0 as "4".
    EXPECT_EQ(r->series, c.series) << c.label;
    // The year is kept as text without a range check: -5 becomes "-5" and "circa 2019" stays, but
    // the fraction 2019.5 is dropped.
    EXPECT_EQ(r->year, c.year) << c.label;
    // Entries that are not strings are skipped one by one, so ["x", 1, null, "y"] gives "x" and
    // "y" and the rest of the list is not lost.
    EXPECT_EQ(r->authors, c.authors) << c.label;
  }
  // The fence label counts by case: "```json" is accepted above, "```JSON" is not. Text after a
  // bare object is an error too, unlike prose around a fenced one.
  for (const char* bad : {"```JSON\n{}\n```", "{} trailing", "", "not json"}) {
    auto r = decide::parse_gpt_response(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_TRUE(r.error().starts_with("Invalid JSON from GPT: ")) << r.error();
  }
}

SourceData src(const char* name, std::uint8_t confidence) { return SourceData::make(name, confidence); }

// Each field is settled by itself: the title comes from the source with 85, while authors and year
// come from a source with 80, since the stronger one has none.
TEST(Fallback, TakesEachFieldFromTheMostTrustedSource) {
  SourceData early = src("early", 80);
  early.title = "Early Title";
  early.series = {{"Mystery Fiction Shelf", "1"}, {"Harbor", "2"}};
  early.genres = {"Mystery", "Fantasy", "Mystery", "Adventure"};
  SourceData late = src("late", 85);
  late.title = "Late Title";
  late.narrators = {"Sam Oak", "Bo Ray"};
  late.genres = {"Horror", "Romance", "Thriller", "mystery"};
  SourceData equal = src("equal", 80);
  equal.title = "Equal Title";
  equal.authors = {"Ann Lee", "Bo Ray"};
  // An empty year still counts as present, so it is taken as the answer and not treated as
  // missing.
  equal.year = "";
  // "NULL" is the last entry with a position, but it is no eligible name, so "Harbor" from the
  // first source wins.
  equal.series = {{"the wheel of time", std::nullopt}, {"NULL", "9"}};

  const auto m = decide::fallback_resolution({"id", {early, late, equal}, {}});
  EXPECT_EQ(m.title, "Late Title");
  EXPECT_EQ(m.author, "Ann Lee");
  EXPECT_THAT(m.authors, ElementsAre("Ann Lee", "Bo Ray"));
  EXPECT_EQ(m.narrator, "Sam Oak");
  EXPECT_EQ(m.year, "");
  EXPECT_EQ(m.subtitle, std::nullopt);
  // "Harbor" #2 is the last eligible entry with a position; the canonical rules do not apply.
  EXPECT_THAT(m.series, ElementsAre(ResolvedSeries{"Harbor", "2", std::nullopt, true}));
  // The genres of all sources are merged, sorted and cut to five. Capitals sort before small
  // letters, so "Thriller" and the lower-case "mystery" come sixth and seventh and fall away.
  EXPECT_THAT(m.genres, ElementsAre("Adventure", "Fantasy", "Horror", "Mystery", "Romance"));
  EXPECT_EQ(m.reasoning, "Fallback: Used highest confidence source values");
  EXPECT_TRUE(m.tags.empty());

  // With one source, the last entry that has a position wins, so "Two" beats "Three"; if none has
  // one, the last entry is taken. Placeholder and genre names are never chosen, and known names
  // get their canonical spelling.
  struct Case {
    std::vector<SeriesEntry> entries;
    std::optional<ResolvedSeries> want;
  } series[] = {
      {{{"One", "1"}, {"Two", "2"}, {"Three", std::nullopt}}, ResolvedSeries{"Two", "2", std::nullopt, true}},
      {{{"One", std::nullopt}, {"Two", std::nullopt}, {"Three", std::nullopt}},
       ResolvedSeries{"Three", std::nullopt, std::nullopt, true}},
      {{{"Unknown", "1"}, {"Science Fiction", "2"}}, std::nullopt},
      {{{"THE WHEEL OF TIME", "3"}}, ResolvedSeries{"Wheel of Time", "3", std::nullopt, true}},
      {{{"Discworld - Rincewind", "1"}}, ResolvedSeries{"Discworld", "1", std::nullopt, true}},
  };
  for (const Case& c : series) {
    SourceData s = src("s", 50);
    s.series = c.entries;
    const auto r = decide::fallback_resolution({"id", {s}, {}});
    if (c.want) {
      EXPECT_THAT(r.series, ElementsAre(*c.want)) << c.entries.front().name;
    } else {
      EXPECT_TRUE(r.series.empty()) << c.entries.front().name;
    }
  }

  // With no sources at all the result is still a complete record, with "Unknown" standing in for
  // title and author.
  const auto empty = decide::fallback_resolution({});
  EXPECT_EQ(empty.title, "Unknown");
  EXPECT_EQ(empty.author, "Unknown");
  EXPECT_TRUE(empty.authors.empty() && empty.series.empty() && empty.genres.empty());
}

}  // namespace
