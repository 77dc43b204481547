// The title and series resolution commands end to end through the built quillane-harness binary,
// with HOME in a temporary folder, the fake OpenAI API and the fake Audiobookshelf server on
// 127.0.0.1. The settings file is written by each test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "fakes/abs.h"
#include "fakes/openai.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::HarnessRun;
using testing::HasSubstr;
using testing::StartsWith;

// The fake API is constructed with this key and the settings files carry it, so both ends agree
// unless a test writes another key.
constexpr const char* kKey = "sk-proj-Resolver7Commands8Key9";
// Expected when there is no settings file at all; kEmpty is for a file whose key is an empty
// string. The quick clean-up command answers with the first sentence alone.
constexpr const char* kNotConfigured = "OpenAI API key not configured. Please set it in Settings.";
constexpr const char* kEmpty = "OpenAI API key is empty. Please set it in Settings.";

// Gives each test its own home folder and fake servers, and sends the command's API calls to the
// fake through an environment variable. Tests write the settings before invoking a command, since
// the new home folder starts without them.
class ResolverCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old value is copied into a string because the pointer from getenv may no longer be valid
    // after setenv.
    if (const char* old = std::getenv("QUILLANE_OPENAI_URL")) old_url_ = old;
    setenv("QUILLANE_OPENAI_URL", openai_.base_url().c_str(), 1);
  }
  void TearDown() override {
    // Lets go of replies that are still held back, also when a fatal check ended the test before
    // it released them itself.
    openai_.release_hangs();
    // The optional tells a variable that was unset from one set to an empty text, so the
    // environment ends up as it was.
    if (old_url_) setenv("QUILLANE_OPENAI_URL", old_url_->c_str(), 1);
    else unsetenv("QUILLANE_OPENAI_URL");
  }
  // Without a key the field is left out entirely, while an empty key is written as "". The server
  // address and token stay blank unless with_server is set, so a test that needs the provider
  // lookup has to ask for it.
  void write_settings(std::optional<std::string> key, bool with_server = false) {
    json s = {{"abs_base_url", with_server ? abs_.base_url() : ""},
              {"abs_api_token", with_server ? abs_.token() : ""},
              {"abs_library_id", ""},
              {"backup_tags", true},
              {"genre_enforcement", true}};
    if (key) s["openai_api_key"] = *key;
    const auto dir = home_.data_home() / "Quillane";
    std::filesystem::create_directories(dir);
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // command is started. Opening it also replaces the settings of an earlier call.
    std::ofstream(dir / "config.json") << s.dump();
  }
  // Returns the raw outcome without judging it, for the tests that expect a refusal; ok() builds
  // on it for calls that must be answered.
  HarnessRun invoke(const std::string& name, const json& args) {
    return test_support::run_harness(QP_HARNESS_BIN, name, args.dump());
  }
  // Status 0 means that the call was answered, not that the resolution worked: the answer may
  // still say "success": false. Text that is not JSON gives a discarded value here instead of an
  // exception, so the status failure above it stays visible.
  json ok(const std::string& name, const json& args) {
    const HarnessRun r = invoke(name, args);
    EXPECT_EQ(r.status, 0) << name << ": " << r.result;
    return json::parse(r.result, nullptr, false);
  }

  test_support::ScopedHome home_;
  fakes::FakeOpenAi openai_{kKey};
  fakes::FakeAbs abs_;
  std::optional<std::string> old_url_;
};

// The answer to a resolution that failed without failing the call. Tests compare it as a whole, so
// an additional key such as "authors" would be noticed.
json failure(const std::string& error) { return {{"success", false}, {"result", nullptr}, {"error", error}}; }

TEST_F(ResolverCommands, KeyChecksAndEmptyInput) {
  REQUIRE_SESSION_BUS();
  const json one = {{"request", {{"folder_name", "Harbor Lights"}}}};
  const json batch = {{"request", {{"items", json::array({one["request"]})}}}};
  const json series = {{"request", {{"title", "Harbor Lights"}, {"author", "Ann Lee"}}}};
  const json quick = {{"title", "Harbor Lights"}};
  struct Case {
    const char* name;
    std::optional<std::string> key;  // none: no settings file
    std::string command;
    json args;
    std::string error;
  } cases[] = {
      {"no file: title", std::nullopt, "resolve_title", one, kNotConfigured},
      {"no file: batch", std::nullopt, "resolve_titles_batch_cmd", batch, kNotConfigured},
      {"no file: series", std::nullopt, "resolve_series", series, kNotConfigured},
      {"no file: quick", std::nullopt, "quick_title_cleanup", quick, "OpenAI API key not configured"},
      {"empty key: title", "", "resolve_title", one, kEmpty},
      {"empty key: batch", "", "resolve_titles_batch_cmd", batch, kEmpty},
      {"empty key: series", "", "resolve_series", series, kEmpty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing a file that does not exist is no error, so rows with and without a settings file
    // can stand in any order.
    if (c.key) write_settings(c.key);
    else std::filesystem::remove(home_.data_home() / "Quillane" / "config.json");
    const HarnessRun r = invoke(c.command, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.result, c.error);
  }
  // No request at all has gone out so far, which shows that the key is checked before the model or
  // the book server is contacted.
  EXPECT_EQ(openai_.request_count(), 0u);
  EXPECT_EQ(abs_.request_count(), 0u);

  // The bare clean-up does not check for an empty key: the call goes out and fails at the API.
  write_settings("");
  const json answer = ok("quick_title_cleanup", quick);
  EXPECT_EQ(answer["success"], false);
  EXPECT_THAT(answer["error"].get<std::string>(), StartsWith("GPT API error: GPT API error: "));
  // Fatal on purpose, because the next check reads the first element.
  ASSERT_EQ(openai_.request_count(), 1u);
  // The fake's server drops the blank that ends the header value "Bearer ".
  EXPECT_EQ(openai_.requests()[0].header("Authorization"), "Bearer");

  // All eight keys null or missing: answered without a request.
  write_settings(kKey);
  const json nulls = {{"filename", nullptr}, {"folder_name", nullptr}, {"current_title", nullptr}};
  // A request can come as an object or as an array that lists the fields in order; with nothing
  // but nulls both forms get the same answer.
  EXPECT_EQ(ok("resolve_title", {{"request", nulls}}), failure("No input data provided"));
  EXPECT_EQ(ok("resolve_title", {{"request", json::array({nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                           nullptr, nullptr})}}),
            failure("No input data provided"));
  // Still the one request of the quick clean-up, so neither empty request reached the model.
  EXPECT_EQ(openai_.request_count(), 1u);
}

TEST_F(ResolverCommands, UndecodableArgumentsAreRefused) {
  REQUIRE_SESSION_BUS();
  write_settings(kKey);
  // One element short: the test above shows that eight are accepted, while the error text for
  // seven speaks of 9.
  const json seven = json::array({"a.mp3", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr});
  struct Case {
    std::string command;
    json args;
    // A piece of the error text, enough to tell which field or type was refused without fixing the
    // whole message.
    std::string part;
  } cases[] = {
      {"resolve_title", {{"request", seven}}, "expected struct ResolveTitleRequest with 9 elements"},
      {"resolve_title", {{"request", "x"}}, "expected struct ResolveTitleRequest"},
      {"resolve_title", {{"request", {{"filename", 3}}}}, "invalid type: integer `3`"},
      {"resolve_titles_batch_cmd", {{"request", {{"items", json::array({seven})}}}}, "with 9 elements"},
      {"resolve_titles_batch_cmd", {{"request", json::object()}}, "missing field `items`"},
      {"quick_title_cleanup", {{"author", "Ann"}}, "title"},
      {"resolve_series", {{"request", {{"title", "T"}, {"author", nullptr}}}}, "invalid type: null"},
      {"resolve_series", {{"request", {{"title", "T"}}}}, "missing field `author`"},
      {"resolve_series", {{"request", 5}}, "expected struct ResolveSeriesRequest"},
  };
  for (const auto& c : cases) {
    const HarnessRun r = invoke(c.command, c.args);
    EXPECT_EQ(r.status, 1) << c.command << " " << c.args.dump();
    EXPECT_THAT(r.result, HasSubstr(c.part)) << c.command << " " << c.args.dump();
  }
  // The key is valid here, so the count of 0 shows that the arguments are decoded before the model
  // is called.
  EXPECT_EQ(openai_.request_count(), 0u);
}

// 70 is the first confidence that counts as good enough. At 69 the result gains the whole folder
// name as the suggested title and the part before the dash as the suggested author. Both answers
// are compared whole, so the suggestion fields must be absent at 70.
TEST_F(ResolverCommands, ConfidenceBelowSeventyAddsTheFolderSuggestions) {
  REQUIRE_SESSION_BUS();
  write_settings(kKey);
  openai_.on_prompt("\"Ann Lee - Low Tide\"", {.text = R"({"title":"Low Tide","author":"Ann Lee","confidence":69})"});
  openai_.on_prompt("\"Ann Lee - High Tide\"", {.text = R"({"title":"High Tide","author":"Ann Lee","confidence":70})"});
  const json low = ok("resolve_title", {{"request", {{"folder_name", "Ann Lee - Low Tide"}}}});
  EXPECT_EQ(low, json::parse(R"({"success":true,"result":{"title":"Low Tide","author":"Ann Lee","subtitle":null,
      "confidence":69,"notes":null,"suggested_title":"Ann Lee - Low Tide","suggested_author":"Ann Lee",
      "suggestion_source":"folder_name"},"error":null,"authors":["Ann Lee"]})"));
  const json high = ok("resolve_title", {{"request", {{"folder_name", "Ann Lee - High Tide"}}}});
  EXPECT_EQ(high, json::parse(R"({"success":true,"result":{"title":"High Tide","author":"Ann Lee","subtitle":null,
      "confidence":70,"notes":null},"error":null,"authors":["Ann Lee"]})"));
}

// The title prompt asks for one author: an answer naming one of the book's authors keeps them all;
// one naming none of them replaces the list with the people it names.
TEST_F(ResolverCommands, TitleAnswersKeepEveryCoAuthor) {
  REQUIRE_SESSION_BUS();
  write_settings(kKey);
  openai_.on_prompt("\"Duo\"", {.text = R"({"title":"Duo","author":"Ursula K. Le Guin","confidence":90})"});
  openai_.on_prompt("\"Solo\"", {.text = R"({"title":"Solo","author":"Walter M. Miller Jr.","confidence":90})"});
  openai_.on_prompt("\"Swap\"", {.text = R"({"title":"Swap","author":"Dana Pell & Tomas Reyne","confidence":90})"});
  // "Duo" has to recognise "Ursula K. Le Guin" in the request's "Le Guin, Ursula K." and returns
  // the list in the request's order and spelling. "Solo" sends only the text, and its "Jr." must
  // not become a person of its own. "Swap" names nobody from the request, so its answer is split
  // at "&" into two authors.
  struct Case {
    const char* folder;
    json request_authors;  // absent: only the text
    const char* text;
    json want;
  } cases[] = {
      {"Duo", {"Mirela Kostova", "Le Guin, Ursula K."}, "Mirela Kostova, Le Guin, Ursula K.",
       {"Mirela Kostova", "Le Guin, Ursula K."}},
      {"Solo", nullptr, "Walter M. Miller Jr.", {"Walter M. Miller Jr."}},
      {"Swap", {"Stephen Kingsley"}, "Stephen Kingsley", {"Dana Pell", "Tomas Reyne"}},
  };
  for (const Case& c : cases) {
    json request = {{"folder_name", c.folder}, {"current_title", c.folder}, {"current_author", c.text}};
    // The key is left out and not sent as null, so the author text is all that the command has to
    // go by.
    if (!c.request_authors.is_null()) request["current_authors"] = c.request_authors;
    const json got = ok("resolve_title", {{"request", request}});
    EXPECT_EQ(got.at("authors"), c.want) << c.folder;
  }
}

TEST_F(ResolverCommands, BatchOfTwelveKeepsFiveInFlightAndAnswersInInputOrder) {
  REQUIRE_SESSION_BUS();
  write_settings(kKey);
  json items = json::array();
  for (int i = 0; i < 12; ++i) {
    // The match below includes the quotes around the name. Without the closing one, "Shelf Item 1"
    // would also be found in the prompts of items 10 and 11.
    const std::string name = "Shelf Item " + std::to_string(i);
    // Item 4 has no folder to fall back on and gets an unreadable reply: it fails.
    items.push_back(i == 4 ? json{{"current_title", name}} : json{{"folder_name", name}});
    // Earlier items answer later, so the completion order is not the input order; every answer
    // is held until two requests wait together.
    openai_.on_prompt("\"" + name + "\"", {.text = i == 4 ? "no" : "{\"title\":\"Title " + std::to_string(i) + "\"}",
                                           .delay = std::chrono::milliseconds(60 * (12 - i)),
                                           .hang = true});
  }
  // ok() blocks this thread until the whole batch is answered, so the held replies have to be
  // released from a second one.
  std::jthread release([this] {
    openai_.wait_for_requests(2);
    openai_.release_hangs();
  });
  const json answer = ok("resolve_titles_batch_cmd", {{"request", {{"items", items}}}});
  release.join();
  // Fatal, because the loop below reads twelve elements by index.
  ASSERT_EQ(answer["results"].size(), 12u) << answer.dump();
  // Item 0 waits 720 ms and item 11 only 60 ms, so results listed in order of completion would
  // show the wrong titles here.
  for (int i = 0; i < 12; ++i) {
    const json& r = answer["results"][i];
    if (i == 4) {
      EXPECT_EQ(r["success"], false);
      EXPECT_THAT(r["error"].get<std::string>(), StartsWith("Failed to parse GPT response: "));
    } else {
      EXPECT_EQ(r["result"]["title"], "Title " + std::to_string(i)) << i;
    }
  }
  EXPECT_EQ(answer["success_count"], 11);
  EXPECT_EQ(answer["failed_count"], 1);
  // One request for each item, so the unreadable reply to item 4 was not followed by a second
  // attempt.
  EXPECT_EQ(openai_.request_count(), 12u);
  // The upper bound is the limit on parallel requests; the lower one shows that the items do not
  // simply run one after the other.
  EXPECT_LE(openai_.peak_in_flight(), 5u);
  EXPECT_GE(openai_.peak_in_flight(), 2u);
}

TEST_F(ResolverCommands, SeriesFallsBackOnTheProviderWhenTheReplyCannotBeRead) {
  REQUIRE_SESSION_BUS();
  write_settings(kKey, true);
  // The provider knows the book as number 3 of a series. The model's reply holds no JSON, so the
  // expected result must come from this entry.
  abs_.set_book_search("audible", json::array({{{"title", "Night Harbor"},
                                               {"author", "Ann Lee"},
                                               {"series", json::array({{{"series", "Harbor Saga"}, {"sequence", "3"}}})}}}));
  openai_.set_default({.text = "Sorry, I cannot tell."});
  const json answer = ok("resolve_series", {{"request", {{"title", "Night Harbor"}, {"author", "Ann Lee"},
                                                          {"current_series", nullptr}}}});
  EXPECT_EQ(answer, json::parse(R"({"success":true,"result":{"series":"Harbor Saga","sequence":"3",
      "audible_series":"Harbor Saga","audible_sequence":"3","confidence":60,
      "notes":"GPT parse failed, using Audible data"},"error":null})"));
  // The provider's series stands in the prompt, which shows that it is looked up before the model
  // is asked and not just after the reply fails.
  EXPECT_THAT(openai_.requests().back().prompt, HasSubstr("Audible series: \"Harbor Saga\"\nAudible sequence: \"3\""));

  // Without a provider series the same reply is a failed resolution, not a failed call.
  abs_.set_book_search("audible", json::array());
  // The default reply set above still applies, so the only difference in what the servers return
  // is the empty book search.
  const json none = ok("resolve_series", {{"request", {{"title", "Night Harbor"}, {"author", "Ann Lee"}}}});
  EXPECT_EQ(none["success"], false);
  EXPECT_THAT(none["error"].get<std::string>(), StartsWith("Failed to parse series response: "));
  EXPECT_EQ(none["result"], nullptr);
}

// The full 20-second time-out of the command: the only slow test of this folder.
TEST_F(ResolverCommands, SlowReplyGivesTheTimeOutResultAndNoCacheEntry) {
  REQUIRE_SESSION_BUS();
  write_settings(kKey);
  // The two names differ so that the fallback shows its source: the title must come from the
  // folder name and not from "Books".
  const json request = {{"request", {{"folder_name", "Quiet Harbor"}, {"current_title", "Books"}}}};
  // The reply is held back and not released before TearDown, so the command has to give up by
  // itself.
  openai_.enqueue({.text = R"({"title":"Too Late"})", .hang = true});
  const auto start = std::chrono::steady_clock::now();
  const json late = ok("resolve_title", request);
  // The bound lies a second below the 20-second limit to leave room for small timing differences.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 19s);
  EXPECT_EQ(late, json::parse(R"({"success":true,"result":{"title":"Quiet Harbor","author":null,"subtitle":null,
      "confidence":60,"notes":"GPT timeout, using folder_name"},"error":null})"));

  // The same prompt again: no cache entry answers it, so it goes to the model, which now replies.
  openai_.set_default({.text = R"({"title":"Quiet Harbor","confidence":91})"});
  const json again = ok("resolve_title", request);
  // 91 can come only from the new reply, since the time-out result carried 60. The count of 2
  // below includes the request that timed out.
  EXPECT_EQ(again["result"]["confidence"], 91);
  EXPECT_EQ(openai_.request_count(), 2u);
}

}  // namespace
