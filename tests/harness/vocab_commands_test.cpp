// The vocabulary commands run end to end through the built quillane-harness binary.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/genres.h"
#include "support/test_support.h"

namespace {

using test_support::HarnessRun;

// Runs `quillane-harness invoke name args` without a shell and keeps its standard output.
HarnessRun invoke(const std::string& name, const std::string& args) {
  // QP_HARNESS_BIN has to be defined at build time as the path of the harness binary; the args
  // travel as JSON text in a single string.
  return test_support::run_harness(QP_HARNESS_BIN, name, args);
}

// Turns a listing into text because Case keeps its expected result as a string, which the loop
// parses again before comparing.
std::string json_text(const nlohmann::json& j) { return j.dump(); }

TEST(VocabularyThroughHarness, OrdinaryAndEdgeInputs) {
  namespace cg = commands::genres;
  // One row is one separate run of the harness, so rows share no process state and can be added in
  // any order.
  struct Case {
    const char* name;
    std::string args;
    bool ok;
    std::string want;  // the result as JSON when ok, else the start of the error text
  };
  // The expected listings come from the same functions linked into this test. These rows therefore
  // show that the harness passes the lists through unchanged, while the next test pins down what
  // they hold.
  const nlohmann::json categories = cg::get_tags_by_category();
  const std::string approved_tags = json_text(cg::get_approved_tags());
  const std::string approved_genres = json_text(cg::get_approved_genres());
  // Durations are in seconds: 36000 is 10 hours and gives "10-15-hours", and 72000 is exactly 20
  // hours and already gives "over-20-hours". 3600.5 shows that fractions are accepted, and null
  // adds no duration tag. A tag with no mapping, such as "spicy", is dropped.
  const Case cases[] = {
      {"get_approved_genres", "{}", true, approved_genres},
      {"get_approved_genres", R"({"unused":[1,2]})", true, approved_genres},
      {"map_single_tag", R"({"tag":"Enemies to Lovers"})", true, R"("enemies-to-lovers")"},
      {"map_single_tag", R"({"tag":"PG-13"})", true, "null"},
      {"map_single_tag", "{}", false,
       "invalid args `tag` for command `map_single_tag`: command map_single_tag missing "
       "required key tag"},
      {"get_approved_tags", "{}", true, approved_tags},
      {"get_tags_by_category", "{}", true, json_text(categories)},
      {"normalize_tags_local", R"({"tags":["Slow Burn","cozy","spicy"],"durationSeconds":36000})",
       true, R"(["slow-burn","cozy","10-15-hours"])"},
      {"normalize_tags_local", R"({"tags":["10-15-hours"],"durationSeconds":3600.5})", true,
       R"(["10-15-hours"])"},
      {"normalize_tags_local", R"({"tags":[],"durationSeconds":null})", true, "[]"},
      {"normalize_tags_local", R"({"tags":[],"durationSeconds":"36000"})", false,
       "invalid args `durationSeconds` for command `normalize_tags_local`: invalid type: "},
      {"normalize_genres_local", R"({"genres":["Fiction","Fantasy"],"title":"Horror House"})",
       true, R"(["Fantasy","Literary Fiction"])"},
      {"normalize_genres_local", R"({"genres":[" ",""],"series":null})", true, "[]"},
      {"normalize_genres_local", R"({"title":"x"})", false,
       "invalid args `genres` for command `normalize_genres_local`: command "
       "normalize_genres_local missing required key genres"},
      {"cleanup_genres",
       R"({"request":{"groups":[{"id":"7","title":"T","author":"A","series":null,)"
       R"("genres":["Fantasy",""],"tags":null,"duration_seconds":72000}]}})",
       true,
       R"({"results":[{"id":"7","original_genres":["Fantasy",""],"cleaned_genres":["Fantasy"],)"
       R"("original_tags":[],"cleaned_tags":["over-20-hours"],"changed":true}],)"
       R"("total_cleaned":1,"total_unchanged":0})"},
      {"cleanup_genres", R"({"request":{"groups":[]}})", true,
       R"({"results":[],"total_cleaned":0,"total_unchanged":0})"},
      {"cleanup_genres",
       R"({"request":{"groups":[{"id":"7","author":"A","genres":[]}]}})", false,
       "invalid args `request` for command `cleanup_genres`: missing field `title`"},
  };
  for (const Case& c : cases) {
    const HarnessRun r = invoke(c.name, c.args);
    const std::string label = std::string(c.name) + " " + c.args;
    if (c.ok) {
      // ASSERT ends the whole test at the first row that should succeed but doesn't, so later rows
      // are not run. The actual result is parsed without exceptions: malformed output becomes a
      // discarded value, which compares unequal and is reported with its label.
      ASSERT_EQ(r.status, 0) << label << " -> " << r.result;
      // Compared as values: the category object's member order is not defined.
      EXPECT_EQ(nlohmann::json::parse(r.result, nullptr, false), nlohmann::json::parse(c.want))
          << label << " -> " << r.result;
    } else {
      EXPECT_EQ(r.status, 1) << label;
      // Only the start is compared, so a row may leave off the tail of a message, as the one
      // ending in "invalid type: " does. A result shorter than the expected text is compared whole
      // and fails.
      EXPECT_EQ(r.result.substr(0, c.want.size()), c.want) << label << " -> " << r.result;
    }
  }
}

TEST(VocabularyThroughHarness, ListingsHoldTheirEntries) {
  const nlohmann::json tags = nlohmann::json::parse(invoke("get_approved_tags", "{}").result);
  ASSERT_TRUE(tags.is_array());
  // Counts entries, not distinct tags: "survival" stands at both 149 and 224, so removing
  // duplicates or reordering the list breaks these checks.
  EXPECT_EQ(tags.size(), 311u);
  EXPECT_EQ(tags[149], "survival");
  EXPECT_EQ(tags[224], "survival");
  const nlohmann::json cats = nlohmann::json::parse(invoke("get_tags_by_category", "{}").result);
  ASSERT_TRUE(cats.is_object());
  EXPECT_EQ(cats.size(), 21u);
  std::size_t total = 0;
  for (const auto& [name, list] : cats.items()) {
    total += list.size();
    for (const auto& t : list) EXPECT_NE(t, "in-series") << name;
  }
  // The categories add up to 20 entries fewer than the 311 of the flat list, so neither listing
  // can be derived by simply joining or splitting the other.
  EXPECT_EQ(total, 291u);
  // cats is const, so indexing can't insert a missing key: "Series" must exist. Both iterators
  // come from the same stored array.
  EXPECT_NE(std::find(cats["Series"].begin(), cats["Series"].end(), "series-starter"),
            cats["Series"].end());
}

}  // namespace
