// The all-in-one enrichment run's needs check, its "current" source and the wire form of a
// failed book.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "commands/enrichment.h"
#include "platform/json_record.h"

namespace {

using commands::enrichment::EnrichmentBookInput;
using commands::enrichment::EnrichmentNeeds;
using nlohmann::json;

// The baseline needs nothing, so whatever a case reports comes from its own change. It sits on the
// limits on purpose: the description has exactly 50 bytes.
EnrichmentBookInput complete() {
  EnrichmentBookInput b;
  b.id = "b";
  b.title = "Harbor Lights";
  b.author = "Ann Lee";
  b.genres = {"Mystery"};
  // The recommendation tag must stay last, because one case removes it with pop_back.
  b.tags = {"age-adult", "rated-pg", "age-rec-18"};
  b.description = std::string(50, 'd');
  return b;
}

TEST(EnrichmentNeeds, Boundaries) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, since the lambdas capture nothing; each edits a fresh
    // copy of the baseline.
    void (*change)(EnrichmentBookInput&);
    std::vector<std::string> want;
  } cases[] = {
      {"complete", [](EnrichmentBookInput&) {}, {}},
      {"no recommendation tag", [](EnrichmentBookInput& b) { b.tags.pop_back(); }, {"tags"}},
      {"no genres", [](EnrichmentBookInput& b) { b.genres.clear(); }, {"genres"}},
      {"one-letter title", [](EnrichmentBookInput& b) { b.title = "A"; }, {"title"}},
      {"two letters in blanks", [](EnrichmentBookInput& b) { b.title = "  Ab \t"; }, {}},
      {"no title", [](EnrichmentBookInput& b) { b.title.reset(); }, {"title"}},
      {"blank author, no authors", [](EnrichmentBookInput& b) { b.author = "   "; }, {"author"}},
      {"no author, one in authors",
       [](EnrichmentBookInput& b) {
         // Either form of the author satisfies the check, so the single text may be missing when
         // the list holds a name.
         b.author.reset();
         b.authors = {"Ann Lee"};
       },
       {}},
      {"49-byte description after trim",
       [](EnrichmentBookInput& b) { b.description = " " + std::string(49, 'd') + "\n"; },
       {"description"}},
      {"25 two-byte characters are 50 bytes",
       [](EnrichmentBookInput& b) {
         // Length is counted in bytes: 25 times "é" makes 50 and passes, although it is only 25
         // characters.
         b.description = "";
         for (int i = 0; i < 25; ++i) *b.description += "é";
       },
       {}},
      {"Book 12 in the title", [](EnrichmentBookInput& b) { b.title = "Harbor Lights, BOOK 12"; }, {"series"}},
      {"Vol. in the title", [](EnrichmentBookInput& b) { b.title = "Harbor Vol. 3"; }, {"series"}},
      {"#2 in the title but a series",
       [](EnrichmentBookInput& b) {
         // A number in the title asks for a series only while the book has none; here the series
         // is already known.
         b.title = "Harbor #2";
         b.series = {{"Harbor", "2"}};
       },
       {}},
      {"Part 3 is no hint", [](EnrichmentBookInput& b) { b.title = "Harbor Part 3"; }, {}},
      {"everything missing",
       [](EnrichmentBookInput& b) { b = EnrichmentBookInput{}; },
       {"tags", "genres", "title", "author", "description"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnrichmentBookInput b = complete();
    c.change(b);
    const EnrichmentNeeds n = commands::enrichment::check_enrichment_needs(b);
    // The order of the names is compared too. An empty book lists five needs but not "series",
    // because without a title there is no hint of one.
    EXPECT_EQ(n.summary(), c.want);
    EXPECT_EQ(n.any(), !c.want.empty());
  }
}

TEST(EnrichmentNeeds, CurrentSource) {
  EnrichmentBookInput b = complete();
  b.narrator = "Nia Voice";
  b.series = {{"Harbor", "2"}, {"Other", std::nullopt}};
  b.year = "2001";
  // The current values enter the decision as one more source, with a fixed name and confidence;
  // single author and narrator texts become lists of one.
  auto s = commands::enrichment::enrichment_input_to_source_data(b);
  EXPECT_EQ(s.source_name, "current");
  EXPECT_EQ(s.confidence, 85);
  EXPECT_EQ(s.authors, std::vector<std::string>{"Ann Lee"});
  EXPECT_EQ(s.narrators, std::vector<std::string>{"Nia Voice"});
  ASSERT_EQ(s.series.size(), 2u);
  EXPECT_EQ(s.series[1].name, "Other");
  EXPECT_EQ(s.year, "2001");
  EXPECT_EQ(s.genres, b.genres);
  // The list forms win over the single texts.
  b.authors = {"X", "Y"};
  // The single narrator text is still set, so this shows that the list replaces it and the two are
  // not merged.
  b.narrators = {"Z"};
  s = commands::enrichment::enrichment_input_to_source_data(b);
  EXPECT_EQ(s.authors, (std::vector<std::string>{"X", "Y"}));
  EXPECT_EQ(s.narrators, std::vector<std::string>{"Z"});
}

TEST(EnrichmentNeeds, FailedBookCarriesOnlyIdAndError) {
  const auto r = commands::enrichment::failed_book_result("b7", "Task failed: boom");
  // Both sides are parsed first, so key order and spacing do not matter. Null and missing keys do
  // differ: a failed book must still carry each key, with null for texts and empty arrays for
  // lists.
  EXPECT_EQ(json::parse(platform::json::to_text(r)),
            json::parse(R"({"id":"b7","success":false,"error":"Task failed: boom","title":null,"subtitle":null,
                "author":null,"authors":[],"narrator":null,"narrators":[],"series_name":null,"series_sequence":null,
                "genres":[],"tags":[],"description":null,"themes":[],"tropes":[],"reasoning":null})"));
}

}  // namespace
