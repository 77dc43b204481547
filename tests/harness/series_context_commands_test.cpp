// The library's series through the pipeline commands, end to end through the built
// quillane-harness binary, against the fake Audiobookshelf server answering in the real
// server's forms (positions only in each book's joined "seriesName", items filtered by series
// id in base64) and the fake OpenAI API (which records the prompt).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "fakes/abs.h"
#include "fakes/openai.h"
#include "support/test_support.h"

namespace {

using nlohmann::json;
using testing::HasSubstr;

constexpr const char* kDecisionPrompt = "Analyze these metadata sources";

class SeriesContextCommands : public testing::Test {
 protected:
  void SetUp() override {
    setenv("QUILLANE_OPENAI_URL", openai_.base_url().c_str(), 1);
    test_support::write_server_settings(home_, abs_.base_url(), abs_.token(), fakes::FakeAbs::kDefaultLibrary,
                                        openai_.api_key());

    // The real library's two books of one series, and one book of another author.
    add("The Lantern Keeper's Daughter", "Mirela Kostova", "Tidewater Chronicles", "1");
    salt_ = add("Salt Roads", "Mirela Kostova", "Tidewater Chronicles", "2.5");
    add("Quiet Engines", "Teodor Vance", "The Gearwood Cycle", "3");
    // The model names the library's series in full.
    fakes::OpenAiReply decided;
    decided.text = R"({"title":"Salt Roads","author":"Mirela Kostova","series_name":"Tidewater Chronicles",)"
                   R"("series_sequence":"2.5","genres":["Fantasy"]})";
    openai_.on_prompt(kDecisionPrompt, decided);
  }
  void TearDown() override { unsetenv("QUILLANE_OPENAI_URL"); }

  std::string add(const std::string& title, const std::string& author, const std::string& series,
                  const std::string& sequence) {
    fakes::AbsBook b;
    b.title = title;
    b.authors = {author};
    b.series = {{series, sequence}};
    b.genres = {"Fantasy"};
    return abs_.add_book(b);
  }

  static json invoke(const std::string& command, const json& args) {
    const auto r = test_support::run_harness(QP_HARNESS_BIN, command, args.dump());
    EXPECT_EQ(r.status, 0) << command << ": " << r.result;
    return r.status == 0 ? json::parse(r.result) : json(r.result);
  }

  std::string decision_prompt() const {
    for (const auto& r : openai_.requests())
      if (r.prompt.find(kDecisionPrompt) != std::string::npos) return r.prompt;
    return "";
  }

  test_support::ScopedHome home_;
  fakes::FakeAbs abs_;
  fakes::FakeOpenAi openai_;
  std::string salt_;
};

// The prompt lists both books of the series at their positions, whether the series comes from
// the series list or, when that list does not hold it, from the items filtered by its id.
TEST_F(SeriesContextCommands, DecisionPromptShowsTheLibrarysPositions) {
  const std::string want_block =
      "Other books in the series (from your library):\n"
      "\n"
      "Tidewater Chronicles series:\n"
      "  #1 - The Lantern Keeper's Daughter by Mirela Kostova\n"
      "  #2.5 - Salt Roads by Mirela Kostova\n";
  struct Case {
    const char* label;
    bool series_list_empty;
  } cases[] = {{"series list", false}, {"items filtered by series id", true}};
  for (const Case& c : cases) {
    abs_.clear_script("GET /api/libraries/:id/series");
    if (c.series_list_empty) abs_.script("GET /api/libraries/:id/series", {.body = R"({"results":[],"total":0})"});
    const std::size_t seen = openai_.requests().size();
    const json out = invoke("process_abs_item", {{"absId", salt_}, {"initialTitle", "Salt Roads"},
                                                 {"initialAuthor", "Mirela Kostova"}});
    ASSERT_GT(openai_.requests().size(), seen) << c.label;
    EXPECT_THAT(openai_.requests()[seen].prompt, HasSubstr(want_block)) << c.label;
    EXPECT_EQ(out["series"], "Tidewater Chronicles") << c.label;
    EXPECT_EQ(out["sequence"], "2.5") << c.label;
  }
  // The fallback asked for the items of the series by its id, not by its name.
  bool by_id = false;
  for (const auto& r : abs_.requests()) {
    if (!r.path.ends_with("/items")) continue;
    const std::string f = r.param("filter").value_or("");
    EXPECT_TRUE(f.starts_with("series.")) << f;
    EXPECT_THAT(f, testing::Not(HasSubstr("Tidewater")));
    by_id = true;
  }
  EXPECT_TRUE(by_id);
}

// process_abs_item, process_with_pipeline and run_all_enrichment give the same series for the
// same book: the name the library already uses, whole.
TEST_F(SeriesContextCommands, EveryEntryPointKeepsTheLibrarysSeriesName) {
  const json abs_item = invoke("process_abs_item", {{"absId", salt_}, {"initialTitle", "Salt Roads"},
                                                    {"initialAuthor", "Mirela Kostova"}});
  const json book = {{"abs_id", salt_},
                     {"title", "Salt Roads"},
                     {"author", "Mirela Kostova"},
                     {"series", json::array({{{"name", "Tidewater Chronicles"}, {"sequence", "2.5"}}})}};
  const json batch = invoke("process_with_pipeline", {{"request", {{"books", json::array({book})}}}});
  json enrich_book = book;
  enrich_book.erase("abs_id");
  enrich_book["id"] = salt_;
  const json enriched =
      invoke("run_all_enrichment", {{"request", {{"books", json::array({enrich_book})}, {"force", true}}}});

  EXPECT_EQ(abs_item["series"], "Tidewater Chronicles");
  ASSERT_EQ(batch["books"].size(), 1u) << batch;
  EXPECT_EQ(batch["books"][0]["metadata"]["series"], "Tidewater Chronicles");
  EXPECT_EQ(batch["books"][0]["metadata"]["sequence"], "2.5");
  ASSERT_EQ(enriched["books"].size(), 1u) << enriched;
  EXPECT_EQ(enriched["books"][0]["series_name"], "Tidewater Chronicles");
  EXPECT_EQ(enriched["books"][0]["series_sequence"], "2.5");
}

}  // namespace
