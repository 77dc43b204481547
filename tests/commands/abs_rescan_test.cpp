// The language-model cleaning of one imported book and the rescan's per-book time limit, in
// process against the fake OpenAI API, with shortened limits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/abs.h"
#include "fakes/openai.h"
#include "scanner/processor/abs_import.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using scanner::processor::AbsCleaningLimits;
using scanner::processor::AbsImportData;

// Serves as the matcher that gives the themes prompt its own reply in the fake and as the text
// prompts_with counts, so these tests need it in the themes prompt and absent from the cleaning
// prompt.
constexpr const char* kThemes = "Given this audiobook's metadata";
// The baseline for telling a kept description from a replaced one. At 71 bytes it is longer than
// the 49-byte text for which extract_themes_and_tropes is expected to return nothing.
const std::string kLongDescription = "A keeper of the salt archive learns what the tides remember and forget.";

class AbsCleaning : public testing::Test {
 protected:
  // The address must be in the environment before a test makes its first call, and the key must be
  // the fake's own. The final 1 lets setenv overwrite a value already present.
  void SetUp() override {
    setenv("QUILLANE_OPENAI_URL", openai_.base_url().c_str(), 1);
    settings_.openai_api_key = openai_.api_key();
  }
  void TearDown() override {
    // TearDown runs before the fixture's members are destroyed, so held requests are let go while
    // the fake still exists.
    openai_.release_hangs();
    unsetenv("QUILLANE_OPENAI_URL");
  }
  // A book whose title makes every prompt of the test its own (replies are cached by prompt).
  AbsImportData book(const std::string& title) const {
    return {title, "Mara Quell", std::nullopt, std::nullopt, {"Fantasy"}, std::nullopt, std::nullopt,
            kLongDescription, "2019", std::nullopt};
  }
  // Counts matching requests since the fixture was built, each at most once however often the text
  // occurs in it. A test that makes several calls therefore has to subtract an earlier count.
  std::size_t prompts_with(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& r : openai_.requests()) n += r.prompt.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

  test_support::ScopedHome home_;
  fakes::FakeOpenAi openai_;
  config::Config settings_;
  // The 1ms retry base keeps the pauses between attempts negligible, so a retry test spends its
  // time only on the attempts themselves.
  AbsCleaningLimits fast_{.cleaning = 2000ms, .extraction_attempt = 2000ms, .retry_base = 1ms};
};

// Each case sends one book through the cleaning and then the themes call. The 50 and 51 byte cases
// pin the boundary: a reply description must be longer than 50 bytes to replace the input.
TEST_F(AbsCleaning, ReadsTheCleaningReply) {
  struct Case {
    const char* name;
    std::optional<std::string> series_in, sequence_in;
    std::string reply;
    std::optional<std::string> series, sequence;
    std::vector<std::string> genres;
    bool description_replaced;
  } cases[] = {
      {"null series keeps input", "Harbor Lights", std::nullopt, R"({"series":"NULL","sequence":2.5})", "Harbor Lights",
       "2.5", {"Fantasy"}, false},
      {"number ignored when input has one", "Harbor Lights", "3", R"({"series":"","sequence":2.5})", "Harbor Lights", "3",
       {"Fantasy"}, false},
      {"genre elements of other kinds skipped", std::nullopt, std::nullopt, R"({"genres":[1,"Mystery",null]})",
       std::nullopt, std::nullopt, {"Mystery"}, false},
      {"empty genre list keeps input", std::nullopt, std::nullopt, R"({"genres":[]})", std::nullopt, std::nullopt,
       {"Fantasy"}, false},
      {"50-byte description ignored", std::nullopt, std::nullopt,
       R"({"description":")" + std::string(50, 'x') + R"("})", std::nullopt, std::nullopt, {"Fantasy"}, false},
      {"51-byte description taken", std::nullopt, std::nullopt, R"({"description":")" + std::string(51, 'x') + R"("})",
       std::nullopt, std::nullopt, {"Fantasy"}, true},
      {"invalid series dropped with its sequence", "Unabridged", "4", R"({})", std::nullopt, std::nullopt, {"Fantasy"},
       false},
      {"not JSON", "Harbor Lights", "1", "no json here", "Harbor Lights", "1", {"Fantasy"}, false},
  };
  // Matched by prompt for the whole test, which leaves the single reply queued in each case to the
  // cleaning prompt.
  openai_.on_prompt(kThemes, {.text = "Themes: Grief\nTropes: Quest"});
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AbsImportData b = book("Reply case " + std::to_string(n++));
    b.series = c.series_in;
    b.sequence = c.sequence_in;
    openai_.enqueue({.text = c.reply});
    const auto m = scanner::processor::process_abs_import_with_gpt(b, settings_, fast_);
    EXPECT_EQ(m.series, c.series);
    EXPECT_EQ(m.sequence, c.sequence);
    EXPECT_EQ(m.genres, c.genres);
    EXPECT_EQ(m.description != kLongDescription, c.description_replaced);
    // Expected for the "no json here" reply too: an unreadable cleaning reply leaves the input
    // values in place and does not stop the themes call.
    EXPECT_EQ(m.themes, std::vector<std::string>{"Grief"});
    ASSERT_TRUE(m.sources);
    // The source reads Gpt even where the genres are still the input's, as with an empty genre
    // list.
    EXPECT_EQ(m.sources->genres, scanner::types::MetadataSource::Gpt);
  }
}

TEST_F(AbsCleaning, WithoutAKeyOnlyTheGenrePolicyRuns) {
  settings_.openai_api_key = "";
  AbsImportData b = book("No key");
  // One entry becomes two: the policy splits at the slash and maps "Sci-Fi" to "Science Fiction",
  // with no model involved.
  b.genres = {"Sci-Fi / Fantasy"};
  b.series = "Unabridged";  // the lookup tables are not consulted either
  const auto m = scanner::processor::process_abs_import_with_gpt(b, settings_, fast_);
  EXPECT_EQ(m.genres, (std::vector<std::string>{"Science Fiction", "Fantasy"}));
  // With a key, the same series is dropped together with its sequence, as the "invalid series"
  // case of the previous test shows.
  EXPECT_EQ(m.series, "Unabridged");
  EXPECT_FALSE(m.sources);
  EXPECT_TRUE(m.themes.empty());
  EXPECT_EQ(openai_.request_count(), 0u);
}

TEST_F(AbsCleaning, ThemesRetriesOnlyServerErrorsAndTimeouts) {
  struct Case {
    const char* name;
    fakes::OpenAiReply reply;
    // Total requests, the first one included: 3 means one try and two retries.
    std::size_t attempts;
  } cases[] = {
      // A proxy in front of the API answers its own page.
      {"502 page retried twice", {.status = 502, .body = "<html><title>502 Bad Gateway</title></html>"}, 3},
      {"401 not retried", {.status = 401}, 1},
      // Held past each attempt's limit (until the test ends).
      {"slow attempts retried", {.hang = true}, 3},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string title = "Themes case " + std::to_string(n++);
    // Ending the match with the newline and "Author" ties it to the complete title, so one title
    // cannot match another that merely begins with it.
    openai_.on_prompt("Title: " + title + "\nAuthor", c.reply);
    // The fake keeps its requests across cases, so both counts are taken before the call and only
    // the growth is compared.
    const auto before = prompts_with(kThemes);
    const auto sent_before = openai_.request_count();
    AbsCleaningLimits limits = fast_;
    limits.extraction_attempt = test_support::kGiveUpAfter;
    const auto pair = scanner::processor::extract_themes_and_tropes(title, "Mara Quell", {"Fantasy"},
                                                                   kLongDescription, openai_.api_key(), limits);
    EXPECT_FALSE(pair);
    // An abandoned attempt may reach the fake after the call gave up.
    ASSERT_TRUE(openai_.wait_for_requests(sent_before + c.attempts));
    // Equality also catches a surplus attempt that has already arrived: the 401 case must add
    // exactly 1, the hanging case exactly 3.
    EXPECT_EQ(prompts_with(kThemes) - before, c.attempts);
  }
  EXPECT_FALSE(scanner::processor::extract_themes_and_tropes("Short", "A", {}, std::string(49, 'x'), "k", fast_));
}

// The cleaning answered, then the themes call ran past the book's limit: as when the cleaning
// itself runs out of time, the request's values stand.
TEST_F(AbsCleaning, RescanFallsBackToTheRequestWhenTheThemesCallRunsOutOfTime) {
  // rescan_abs_imports takes no settings argument, so the key and the genre policy switch have to
  // reach it through the config file in the scoped home.
  const auto dir = home_.data_home() / "Quillane";
  std::filesystem::create_directories(dir);
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before the rescan starts.
  std::ofstream(dir / "config.json") << json{{"abs_base_url", ""},       {"abs_api_token", "t"},
                                             {"abs_library_id", ""},     {"openai_api_key", openai_.api_key()},
                                             {"librarything_dev_key", ""}, {"backup_tags", true},
                                             {"genre_enforcement", true}, {"custom_providers", json::array()}}
                                            .dump();
  // Series, sequence and genre all differ from the request's values, so any of them leaking into
  // the result would show that the half-finished cleaning was kept.
  openai_.on_prompt("JSON.\n\nTitle: Late themes\n", {.text = R"({"series":"Harbor Lights","sequence":"2","genres":["Mystery"]})"});
  openai_.on_prompt("JSON.\n\nTitle: Late cleaning\n", {.hang = true});
  openai_.on_prompt(kThemes, {.hang = true});

  auto group = [](const std::string& id, const std::string& title) {
    return commands::abs::AbsRescanGroup{id, title, "Mara Quell", std::nullopt, std::nullopt, {"Sci-Fi"},
                                         std::nullopt, std::nullopt, kLongDescription, std::nullopt, std::nullopt};
  };
  commands::abs::AbsRescanRequest request{{group("a", "Late themes"), group("b", "Late cleaning")}, "full",
                                          std::nullopt, false};
  std::mutex mu;
  std::vector<std::string> events;
  // The local vector named events does not get in the way here: lookup of a name before :: ignores
  // variables, so this still finds the namespace.
  auto sink = std::make_shared<events::Sink>();
  // Captures the mutex and the vector by reference. Both are declared before the sink, so they
  // outlive this function's hold on it.
  sink->deliver = [&](std::string_view name, const std::string& payload) {
    std::lock_guard lock(mu);
    events.push_back(std::string(name) + " " + payload);
  };
  commands::abs::RescanLimits limits{.per_book = test_support::kGiveUpAfter, .cleaning = fast_};

  const auto r = commands::abs::rescan_abs_imports(request, sink, limits);
  ASSERT_TRUE(r.ok()) << r.error();
  // Running out of time counts as a rescan with fallback values, not as a failure.
  EXPECT_EQ(r.value().total_failed, 0u);
  ASSERT_EQ(r.value().groups.size(), 2u);
  for (const auto& g : r.value().groups) {
    SCOPED_TRACE(g.id);
    EXPECT_EQ(g.scan_status, scanner::types::ScanStatus::NewScan);
    EXPECT_TRUE(g.metadata.themes.empty());
    // Neither the cleaning ("b") nor the themes call ("a") ended in time: the request's values.
    EXPECT_FALSE(g.metadata.series);
    EXPECT_FALSE(g.metadata.sequence);
    EXPECT_EQ(g.metadata.description, kLongDescription);
    // The genre policy still runs on the fallback, turning the request's "Sci-Fi" into "Science
    // Fiction". "Mystery" here would mean the cleaning reply had been used.
    EXPECT_EQ(g.metadata.genres, std::vector<std::string>{"Science Fiction"});
    EXPECT_FALSE(g.metadata.sources);
  }
  std::lock_guard lock(mu);
  // Must be an ASSERT, since calling back() on an empty vector is undefined.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), R"(rescan_progress {"current":2,"message":"Done! 2 rescanned, 0 failed","phase":"complete","total":2})");
}

}  // namespace
