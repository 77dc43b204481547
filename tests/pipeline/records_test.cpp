// The pipeline records, the reading of a server item and of a provider match, and the series
// context block.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pipeline/context.h"
#include "pipeline/gather.h"
#include "pipeline/types.h"

namespace {

using namespace pipeline;
using nlohmann::json;
using scanner::types::MetadataSource;
using testing::ElementsAre;

// A new source has no data until a field is set, and a field set to an empty text already counts.
TEST(Records, DataAndSeriesNames) {
  EXPECT_FALSE(SourceData::make("abs_api", 85).has_data());
  SourceData s = SourceData::make("a", 1);
  s.title = "";
  EXPECT_TRUE(s.has_data());
  SourceData t = SourceData::make("b", 1);
  t.series = {{"B", std::nullopt}, {"A", "1"}};
  SourceData u = SourceData::make("c", 1);
  u.series = {{"B", "2"}, {"b", std::nullopt}};
  // Names from all sources are merged without duplicates and sorted by bytes. "B" occurs in both
  // sources and is listed once, while "b" is a different name and comes after the capitals.
  EXPECT_THAT((AggregatedBookData{"id", {t, u}, {}}.all_series_names()), ElementsAre("A", "B", "b"));
}

// The record is filled in part, to show which source marks depend on a field being present.
TEST(Records, ToBookMetadata) {
  ResolvedMetadata r;
  r.title = "T";
  r.author = "A";
  r.narrator = "N";
  // Only the first series is carried over, both in the single fields and in the list, so "Second"
  // is lost.
  r.series = {{"First", "2", std::nullopt, true}, {"Second", "5", std::nullopt, true}};
  r.tropes = {"found family"};
  r.reasoning = "why";
  const auto b = to_book_metadata(r);
  EXPECT_EQ(b.series, "First");
  EXPECT_EQ(b.sequence, "2");
  ASSERT_EQ(b.all_series.size(), 1u);
  EXPECT_EQ(b.all_series[0].source, MetadataSource::Gpt);
  // Themes were left empty and get no source, while the tropes, which hold an entry, are marked as
  // coming from the model.
  EXPECT_EQ(b.themes_source, std::nullopt);
  EXPECT_EQ(b.tropes_source, "gpt");
  ASSERT_TRUE(b.sources);
  EXPECT_EQ(b.sources->narrator, MetadataSource::Gpt);
  EXPECT_EQ(b.sources->series, MetadataSource::Gpt);
  // A field without a value must not name a source, or it would seem that the model had supplied
  // it.
  EXPECT_EQ(b.sources->description, std::nullopt);
  EXPECT_EQ(b.sources->genres, std::nullopt);
  EXPECT_EQ(b.sources->year, std::nullopt);
  EXPECT_EQ(b.confidence, std::nullopt);
}

// The same fields may sit under media.metadata, under metadata or on the item itself, and the
// table covers all three places.
TEST(AbsItem, ReadsEveryShape) {
  struct Case {
    const char* label;
    json item;
    std::optional<std::string> title;
    std::vector<std::string> authors;
    std::vector<SeriesEntry> series;
    std::optional<std::string> year;
    std::optional<std::string> subtitle;
  } cases[] = {
      {"full form", {{"id", "li 1"}, {"media", {{"metadata", {{"title", "T"}, {"authors", json::array({{{"name", "A"}}, "B", {{"name", 5}}})}}}}}},
       "T", {"A"}, {}, std::nullopt, std::nullopt},
      {"media without metadata", {{"media", json::object()}, {"title", "Top"}, {"authorName", "Z"}}, "Top", {"Z"}, {},
       std::nullopt, std::nullopt},
      {"item metadata", {{"metadata", {{"title", "M"}, {"subtitle", ""}}}}, "M", {}, {}, std::nullopt, std::nullopt},
      {"empty list beats name", {{"authors", json::array()}, {"authorName", "A"}}, std::nullopt, {}, {}, std::nullopt,
       std::nullopt},
      {"series forms",
       {{"series", json::array({{{"name", "S"}, {"sequence", 2}}, {{"name", "H"}, {"sequence", 2.5}},
                                {{"name", "N"}, {"sequence", nullptr}}, {{"sequence", "1"}}})},
        {"publishedYear", 1999}, {"subtitle", "Sub"}},
       std::nullopt, {}, {{"S", "2"}, {"H", "2.5"}, {"N", std::nullopt}}, "1999", "Sub"},
      {"short form series", {{"seriesName", ""}, {"seriesSequence", 3.0}, {"publishedYear", "1999"}}, std::nullopt, {},
       {{"", "3"}}, "1999", std::nullopt},
      {"fraction year", {{"publishedYear", 1999.5}, {"title", ""}}, "", {}, {}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const SourceData s = gather::parse_abs_item(c.item);
    EXPECT_EQ(s.source_name, "abs_api");
    EXPECT_EQ(s.confidence, 85);
    EXPECT_EQ(s.title, c.title) << c.label;
    // In the list, only objects with a text name count: the bare "B" and the number 5 are skipped.
    // An empty list is still an answer, so "authorName" is not used after it.
    EXPECT_EQ(s.authors, c.authors) << c.label;
    // Entries without a name are dropped from a list, but the short form keeps an empty name when
    // it has a position. The number 2 becomes "2" and 2.5 stays "2.5".
    EXPECT_EQ(s.series, c.series) << c.label;
    // Whole numbers and texts are accepted as a year; 1999.5 gives none.
    EXPECT_EQ(s.year, c.year) << c.label;
    // An empty subtitle is read as absent, whereas an empty title is kept as an empty text.
    EXPECT_EQ(s.subtitle, c.subtitle) << c.label;
  }
  // The blank in the id is percent-encoded in the path. This relies on the first table entry being
  // the one with that id.
  EXPECT_EQ(gather::parse_abs_item(cases[0].item).cover_url, "/api/items/li%201/cover");
}

TEST(ProviderMatch, BecomesASource) {
  custom_providers::CustomProviderResult r;
  r.provider_name = "Shelf";
  // A description alone does not make a match useful, so the source still reports no data.
  r.description = "only a description";
  EXPECT_FALSE(gather::custom_provider_result_to_source_data(r).has_data());
  r.author = "Ann Lee";
  r.published_year = "2001";
  // The entry without a name is dropped even though it has a position.
  r.series = {{std::nullopt, "1"}, {"Harbor", "2"}};
  const SourceData s = gather::custom_provider_result_to_source_data(r);
  EXPECT_EQ(s.source_name, "Shelf");
  EXPECT_EQ(s.confidence, 75);
  EXPECT_THAT(s.authors, ElementsAre("Ann Lee"));
  EXPECT_EQ(s.year, "2001");
  EXPECT_EQ(s.series, (std::vector<SeriesEntry>{{"Harbor", "2"}}));
}

TEST(SeriesContext, Block) {
  EXPECT_EQ(context::format_series_context({}), "");
  // Positions sort as numbers, so 10 follows 3. Books with a missing or non-numeric position come
  // after them in the order given here, and "nan" is treated as such a text although it can be
  // parsed as a number.
  const std::vector<SeriesContextBook> books = {
      {"A", "X", "S", "2"}, {"B", "Y", "S", std::nullopt}, {"C", "Z", "S", "10"}, {"D", "W", "S", "one"},
      {"E", "V", "S", "nan"}, {"F", "U", "S", "3"}};
  EXPECT_EQ(context::format_series_context(books),
            "Other books in the series (from your library):\n\nS series:\n"
            "  #2 - A by X\n  #3 - F by U\n  #10 - C by Z\n  #? - B by Y\n  #one - D by W\n  #nan - E by V\n");
}

}  // namespace
