// Commands that ask the language model, end to end through the built quillane-harness binary
// against the fake OpenAI API (and the fake server where one is needed) on 127.0.0.1: the series
// override's stop words, the age-rating prompt, the rescan's time limit, retries of the themes
// call and the key kept out of error texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/abs.h"
#include "fakes/openai.h"
#include "support/test_support.h"

namespace {

using nlohmann::json;
using testing::HasSubstr;
using testing::Not;

constexpr const char* kKey = "sk-proj-Model7Replies8Key9x";
constexpr const char* kCleaning = "Clean this audiobook metadata";
constexpr const char* kThemes = "Given this audiobook's metadata";
constexpr const char* kLongDescription =
    "A keeper of the salt archive learns what the tides remember and what they forget.";

using test_support::ScopedEnv;

class ModelReplies : public testing::Test {
 protected:
  // Settings holding every secret themselves, so that no credential store is asked.
  void write_settings(const std::string& server = "") {
    const json c = {{"abs_base_url", server},       {"abs_api_token", server.empty() ? "" : "abs-token"},
                    {"abs_library_id", ""},         {"openai_api_key", kKey},
                    {"librarything_dev_key", ""},   {"backup_tags", true},
                    {"genre_enforcement", true},    {"custom_providers", json::array()}};
    const auto dir = home_.data_home() / "Quillane";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "config.json") << c.dump();
  }
  void TearDown() override { openai_.release_hangs(); }

  // Requests whose prompt holds `part`.
  std::size_t prompts_with(const std::string& part) const {
    std::size_t n = 0;
    for (const auto& r : openai_.requests()) n += r.prompt.find(part) != std::string::npos ? 1 : 0;
    return n;
  }

  test_support::ScopedHome home_;
  fakes::FakeOpenAi openai_{kKey};
  ScopedEnv openai_url_{"QUILLANE_OPENAI_URL", openai_.base_url()};
};

// ---------------------------------------------------------------------------------------------

TEST_F(ModelReplies, SeriesOverrideIgnoresStopWords) {
  struct Case {
    const char* title;     // of the book without a server series
    const char* proposed;  // the model's series for it
    const char* dominant;  // the series of the author's other three books
    const char* want;
  } cases[] = {
      {"Glass Vol 1", "Glass Vol", "Harbor Vol Chronicles", "Glass Vol"},
      {"Glass Book 1", "Glass Book", "Harbor Book Tales", "Glass Book"},
      {"Harbor Wars 1", "Harbor Wars", "Harbor Vol Chronicles", "Harbor Vol Chronicles"},  // a real shared word
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proposed);
    openai_.on_prompt(std::string("Current title: \"") + c.title + "\"",
                      {.text = json{{"title", c.title}, {"author", "Mara Quell"}, {"series", c.proposed},
                                    {"sequence", "1"}, {"confidence", 80}}
                                   .dump()});
    openai_.set_default({.text = R"({"title": "Other", "author": "Mara Quell", "confidence": 80})"});
    json books = json::array();
    for (const char* id : {"d1", "d2", "d3"}) {
      books.push_back({{"id", id}, {"current_title", std::string("Tide ") + id}, {"current_author", "Mara Quell"},
                       {"current_series", c.dominant}, {"audible_title", std::string("Tide ") + id}});
    }
    books.push_back({{"id", "x"}, {"current_title", c.title}, {"current_author", "Mara Quell"},
                     {"audible_title", c.title}});
    const json config = {{"abs_base_url", ""},         {"abs_api_token", ""},       {"abs_library_id", ""},
                         {"openai_api_key", kKey},     {"backup_tags", true},       {"genre_enforcement", true},
                         {"custom_providers", json::array()}};
    const auto r = test_support::run_harness(QP_HARNESS_BIN, "resolve_metadata_batch",
                                             json{{"books", books}, {"config", config}}.dump());
    ASSERT_EQ(r.status, 0) << r.result;
    const json got = json::parse(r.result);
    bool seen = false;
    for (const json& b : got.at("results")) {
      if (b.at("id") != "x") continue;
      seen = true;
      EXPECT_EQ(b.at("series"), c.want);
    }
    EXPECT_TRUE(seen) << got.dump();
  }
}

// ---------------------------------------------------------------------------------------------

TEST_F(ModelReplies, AgeRatingPromptListsTheRequiredTags) {
  write_settings();
  openai_.set_default({.text = R"({"intended_for_kids": false, "age_category": "Adult", "min_age": 18,)"
                               R"( "content_rating": "R", "age_tags": ["age-adult"], "confidence": "high",)"
                               R"( "reasoning": "adult"})"});
  const json request = {{"title", "Cold Harbour"}, {"author", "Some Author"}, {"genres", json::array()}};
  const auto r = test_support::run_harness(QP_HARNESS_BIN, "resolve_book_age_rating", json{{"request", request}}.dump());
  ASSERT_EQ(r.status, 0) << r.result;
  const auto sent = openai_.requests();
  ASSERT_EQ(sent.size(), 1u);
  // The rules, the required tags among them, are the system message.
  const json body = json::parse(sent[0].body);
  ASSERT_TRUE(body.contains("messages")) << sent[0].body;
  std::string prompt;
  for (const json& m : body.at("messages"))
    if (m.value("role", "") == "system") prompt = m.value("content", "");
  EXPECT_THAT(prompt, HasSubstr("\n\nREQUIRED TAGS:\n- Age tag (ONE): age-childrens, age-middle-grade, age-teens, "
                                "age-young-adult, age-adult\n- Content tag (ONE): "));
  EXPECT_THAT(prompt, Not(HasSubstr("one of each")));
}

// ---------------------------------------------------------------------------------------------

// A server search writes its findings, never a debugging dump of each answer.
TEST_F(ModelReplies, ServerSearchLogsNoDebugLines) {
  fakes::FakeAbs abs;
  abs.set_book_search("audible", json::array({{{"title", "Ember Vale Book One"},
                                               {"author", "Mara Quell"},
                                               {"series", {{{"series", "Ember Vale"}, {"sequence", "1"}}}}}}));
  openai_.set_default({.text = R"({"title": "Ember Vale Book One", "author": "Mara Quell", "confidence": 90})"});
  const json config = {{"abs_base_url", abs.base_url()}, {"abs_api_token", abs.token()}, {"abs_library_id", ""},
                       {"openai_api_key", kKey},         {"backup_tags", true},        {"genre_enforcement", true},
                       {"custom_providers", json::array()}};
  const json books = json::array({{{"id", "a"}, {"current_title", "Ember Vale Book One"}, {"current_author", "Mara Quell"}}});
  const auto r = test_support::run_harness(QP_HARNESS_BIN, "resolve_metadata_batch",
                                           json{{"books", books}, {"config", config}}.dump());
  ASSERT_EQ(r.status, 0) << r.result;
  EXPECT_GT(abs.request_count("GET /api/search/books"), 0u);
  EXPECT_THAT(r.output, Not(HasSubstr("DEBUG")));
  EXPECT_THAT(r.output, Not(HasSubstr("first 300 chars")));
}

// ---------------------------------------------------------------------------------------------

// The record's themes; an empty list when it has none (absent or null).
json themes_of(const json& metadata) {
  auto it = metadata.find("themes");
  return it != metadata.end() && it->is_array() ? *it : json::array();
}

json rescan_group(const std::string& id, const std::string& title) {
  return {{"id", id},          {"title", title},       {"author", "Mara Quell"},
          {"series", "Old Series"}, {"sequence", "4"}, {"genres", json::array({"Fantasy"})},
          {"narrator", nullptr}, {"description", kLongDescription}, {"year", nullptr}, {"publisher", nullptr}};
}

// The rescan's limit per book comes from QP_RESCAN_BOOK_LIMIT_MS, so that the test waits well
// under a second where the application waits 30 s; hanging replies are held until the fixture
// releases them.
TEST_F(ModelReplies, RescanPastItsLimitFallsBackToTheRequest) {
  write_settings();
  const std::string cleaned =
      R"({"series":"Harbor Lights","sequence":"2","genres":["Mystery"],)"
      R"("description":"A cleaned description that is comfortably longer than fifty bytes of text."})";
  struct Case {
    const char* title;
    bool cleaning_hangs, themes_hang;
    const char* limit_ms;
    bool want_cleaned;
  } cases[] = {
      {"Late Themes", false, true, "400", false},
      {"Late Cleaning", true, false, "400", false},
      {"In Time", false, false, "120000", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const std::string cleaning_prompt = std::string("\n\nTitle: ") + c.title + "\n";
    openai_.on_prompt(std::string(kCleaning) + ". Return ONLY valid JSON." + cleaning_prompt,
                      {.text = cleaned, .hang = c.cleaning_hangs});
    // The cleaning's script comes first, so this one only meets the themes prompt.
    openai_.on_prompt(std::string("Title: ") + c.title + "\nAuthor: ",
                      {.text = "Themes: Grief, Memory\nTropes: Quest", .hang = c.themes_hang});
    ScopedEnv limit("QP_RESCAN_BOOK_LIMIT_MS", c.limit_ms);
    const json request = {{"groups", json::array({rescan_group("li_1", c.title)})}, {"mode", "full"}};
    const auto r = test_support::run_harness(QP_HARNESS_BIN, "rescan_abs_imports", json{{"request", request}}.dump());
    ASSERT_EQ(r.status, 0) << r.result;
    const json got = json::parse(r.result);
    EXPECT_EQ(got.at("total_failed"), 0);
    ASSERT_EQ(got.at("groups").size(), 1u);
    const json& m = got.at("groups")[0].at("metadata");
    EXPECT_EQ(got.at("groups")[0].at("scan_status"), "new_scan");
    if (c.want_cleaned) {
      EXPECT_EQ(m.at("series"), "Harbor Lights");
      EXPECT_EQ(m.at("sequence"), "2");
      EXPECT_EQ(m.at("genres"), json::array({"Mystery"}));
      EXPECT_EQ(m.at("themes"), json::array({"Grief", "Memory"}));
    } else {
      EXPECT_EQ(m.at("series"), "Old Series");
      EXPECT_EQ(m.at("sequence"), "4");
      EXPECT_EQ(m.at("description"), kLongDescription);
      EXPECT_EQ(m.at("genres"), json::array({"Fantasy"}));
      EXPECT_EQ(themes_of(m), json::array());
    }
  }
}

// ---------------------------------------------------------------------------------------------

// OpenAI's error bodies carry no status number; the status itself decides whether the themes
// call is tried again.
TEST_F(ModelReplies, ThemesCallIsRetriedOnTheStatus) {
  write_settings();
  struct Case {
    int status;
    bool retried;
  } cases[] = {{429, true}, {503, true}, {500, true}, {502, true}, {400, false}, {401, false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // A title of its own per case: answers are cached by prompt.
    const std::string title = "Tide Book " + std::to_string(++n);
    openai_.on_prompt(std::string(kCleaning) + ". Return ONLY valid JSON.\n\nTitle: " + title + "\n",
                      {.text = R"({"genres":["Fantasy"]})"});
    openai_.enqueue({.status = c.status});
    openai_.set_default({.text = "Themes: Grief, Memory\nTropes: Quest"});
    const std::size_t before = prompts_with(kThemes);
    const json request = {{"groups", json::array({rescan_group("li_1", title)})}, {"mode", "full"}};
    const auto r = test_support::run_harness(QP_HARNESS_BIN, "rescan_abs_imports", json{{"request", request}}.dump());
    ASSERT_EQ(r.status, 0) << r.result;
    const json got = json::parse(r.result);
    ASSERT_EQ(got.at("groups").size(), 1u);
    const json& m = got.at("groups")[0].at("metadata");
    EXPECT_EQ(prompts_with(kThemes) - before, c.retried ? 2u : 1u);
    EXPECT_EQ(themes_of(m), c.retried ? json::array({"Grief", "Memory"}) : json::array());
  }
}

// ---------------------------------------------------------------------------------------------

// A 401 whose body quotes the key whole (a proxy in front of the API may do that): the error
// text and the log lines keep the status but never the key.
TEST_F(ModelReplies, KeyIsScrubbedFromAnUnauthorizedReply) {
  write_settings();
  const std::string body = std::string(R"({"error":{"message":"Incorrect API key provided: )") + kKey +
                           R"(.","type":"invalid_request_error","param":null,"code":"invalid_api_key"}})";
  openai_.set_default({.status = 401, .body = body});
  struct Case {
    const char* command;
    json args;
    const char* shown;  // what the output must still say
  } cases[] = {
      {"resolve_book_age_rating",
       {{"request", {{"title", "Cold Harbour"}, {"author", "Some Author"}, {"genres", json::array()}}}},
       "GPT returned 401 Unauthorized: "},
      {"preview_pipeline", {{"book", {{"title", "Cold Harbour"}, {"author", "Some Author"}}}},
       "GPT returned status 401 Unauthorized: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const std::size_t before = openai_.request_count();
    const auto r = test_support::run_harness(QP_HARNESS_BIN, c.command, c.args.dump());
    EXPECT_GT(openai_.request_count(), before);
    const std::string all = r.output + "\n" + r.result;
    EXPECT_THAT(all, HasSubstr(c.shown));
    EXPECT_THAT(all, HasSubstr("Incorrect API key provided: "));
    EXPECT_THAT(all, Not(HasSubstr(kKey)));
  }
}

}  // namespace
