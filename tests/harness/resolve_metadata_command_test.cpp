// resolve_metadata_batch end to end through the built quillane-harness binary, with HOME in a
// temporary folder, the fake Audiobookshelf server and the fake OpenAI API on 127.0.0.1.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/abs.h"
#include "fakes/openai.h"
#include "support/test_support.h"

namespace {

using nlohmann::json;

// The fake API is built with this key and the settings send the same one by default, so the two
// must stay equal.
constexpr const char* kKey = "sk-test-abcdef0123456789";
// The newlines are part of the match: the heading has to stand on a line of its own, and the test
// cuts the prompt from here.
constexpr const char* kKnownSeries = "\n--- Author's Known Series (USE FOR CONSISTENCY) ---\n";

// Outcome of one harness run. The type of `result` depends on `status`: only a run with status 0
// holds parsed JSON.
struct Invoked {
  int status = -1;
  json result;               // the parsed result, or the error text as a JSON string
  std::vector<json> events;  // payloads of "batch-progress", in the order they were sent
};

class ResolveMetadataCommand : public testing::Test {
 protected:
  // The harness is a child process and inherits this variable, so it must be set before run()
  // starts one. The last argument, 1, replaces a value already in the environment.
  void SetUp() override { setenv("QUILLANE_OPENAI_URL", openai_.base_url().c_str(), 1); }
  void TearDown() override { unsetenv("QUILLANE_OPENAI_URL"); }

  // The key is a json value with a default, so a test can pass an empty or blank key while the
  // other settings stay the same.
  json settings(const json& key = kKey) const {
    return {{"abs_base_url", abs_.base_url()}, {"abs_api_token", abs_.token()}, {"abs_library_id", ""},
            {"openai_api_key", key},           {"librarything_dev_key", ""},    {"backup_tags", true},
            {"genre_enforcement", true},       {"custom_providers", json::array()}};
  }

  Invoked run(const json& books, const json& key = kKey) {
    const json args = {{"books", books}, {"config", settings(key)}};
    std::string err;
    const auto r = test_support::run_harness(QP_HARNESS_BIN, "resolve_metadata_batch", args.dump(), &err);
    Invoked out;
    out.status = r.status;
    // Error text is not JSON and would make json::parse throw, so a failed run's text is wrapped
    // as a JSON string instead.
    out.result = r.status == 0 ? json::parse(r.result) : json(r.result);
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
      // Other text may share this stream, and parsing it would throw. The prefix test relies on
      // "event" being the first key of the line, with no space before it.
      if (!line.starts_with("{\"event\"")) continue;
      const json e = json::parse(line);
      if (e.at("event") == "batch-progress") out.events.push_back(e.at("payload"));
    }
    return out;
  }

  // The reference points into `r`, so `r` must outlive it. A missing id throws, which fails the
  // test with the id named.
  static const json& result_of(const Invoked& r, const std::string& id) {
    for (const json& x : r.result.at("results"))
      if (x.at("id") == id) return x;
    throw std::runtime_error("no result for " + id);
  }

  test_support::ScopedHome home_;
  fakes::FakeOpenAi openai_{kKey};
  fakes::FakeAbs abs_;
};

TEST_F(ResolveMetadataCommand, ThreeBooksOfOneAuthor) {
  // Only the first book has no server title: it alone is looked up, and the server knows its series.
  abs_.set_book_search("audible", json::array({{{"title", "Ember Vale Book One"},
                                                {"author", "Mara Quell"},
                                                {"subtitle", "Ember Vale, Book 1"},
                                                {"series", {{{"series", "The Ember Vale Series"}, {"sequence", "1"}}}}}}));
  // The three books differ in what they bring to the registry: "a" has no series until its
  // look-up, "b" has the variant "Ember Vale", and "c" writes the author in lower case yet must
  // still count as the same author.
  const json books = json::array({
      {{"id", "a"}, {"current_title", "Ember Vale Book One"}, {"current_author", "Mara Quell"}},
      {{"id", "b"},
       {"current_title", "Ember Vale Book Two"},
       {"current_author", "Mara Quell"},
       {"audible_title", "Ember Vale Book Two"},
       {"audible_series", "Ember Vale"}},
      {{"id", "c"},
       {"current_title", "Glass Road"},
       {"current_author", "mara quell"},
       {"current_series", "Glass Road"},
       {"current_sequence", "3"},
       {"audible_title", "Glass Road"}},
  });
  // Replies are chosen by a piece of the prompt, not by arrival order, so the model requests may
  // come in any order.
  openai_.on_prompt("Current title: \"Ember Vale Book One\"",
                    {.text = R"({"title": "Ember Vale Book One", "author": "Mara Quell", "series": "The Ember Vale Series", "sequence": "1", "confidence": 93})"});
  openai_.on_prompt("Current title: \"Ember Vale Book Two\"",
                    {.text = R"({"title": "Ember Vale Book Two", "author": "Mara Quell", "series": "Ember Vale", "sequence": "2", "confidence": 88, "notes": "Server agrees"})"});
  openai_.on_prompt("Current title: \"Glass Road\"", {.text = R"({"title": "Glass Road", "series": 5})"});

  const Invoked r = run(books);
  ASSERT_EQ(r.status, 0) << r.result;

  // Events: every look-up first, then every model resolution, each phase counting from 1.
  ASSERT_EQ(r.events.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(r.events[i].at("call_type"), i < 3 ? "abs-lookup" : "metadata");
    // For i from 0 to 5 this expects 1, 2, 3, 1, 2, 3. Success is checked for the look-ups only,
    // because one of the later resolutions is meant to fail.
    EXPECT_EQ(r.events[i].at("current"), i % 3 + 1);
    EXPECT_EQ(r.events[i].at("total"), 3);
    if (i < 3) {
      EXPECT_EQ(r.events[i].at("success"), true);
    }
  }

  // One search of three providers, for the book without a server title.
  const auto searches = abs_.requests();
  ASSERT_EQ(searches.size(), 3u);
  for (const auto& s : searches) {
    EXPECT_EQ(s.path, "/api/search/books");
    EXPECT_EQ(s.param("title"), "Ember Vale Book One");
    EXPECT_EQ(s.header("Authorization"), "Bearer " + abs_.token());
  }

  // Every prompt carries the author's known series, from the registry built after the look-ups.
  ASSERT_EQ(openai_.request_count(), 3u);
  for (const auto& q : openai_.requests()) {
    EXPECT_EQ(q.path, "/v1/responses");
    EXPECT_EQ(q.model, "gpt-5-nano");
    EXPECT_EQ(json::parse(q.body).at("max_output_tokens"), 1500);
    const auto at = q.prompt.find(kKnownSeries);
    ASSERT_NE(at, std::string::npos) << q.prompt;
    // Searching from the heading onwards keeps the book's own series lines, which come earlier in
    // the prompt, from satisfying the checks below.
    const std::string section = q.prompt.substr(at);
    EXPECT_NE(section.find("- \"The Ember Vale Series\"\n"), std::string::npos);
    EXPECT_NE(section.find("- \"Glass Road\"\n"), std::string::npos);
    EXPECT_EQ(section.find("- \"Ember Vale\"\n"), std::string::npos);  // grouped under its canonical name
    // Only this book was looked up, so its prompt must show the series and sequence that the
    // server returned.
    if (q.prompt.find("Current title: \"Ember Vale Book One\"") != std::string::npos) {
      EXPECT_NE(q.prompt.find("Audible series: \"The Ember Vale Series\"\nAudible sequence: \"1\"\n"),
                std::string::npos);
    }
  }

  // "Ember Vale" is brought to the author's canonical name, with the note.
  const json& b = result_of(r, "b");
  // The whole object is compared, so an extra or missing key fails too. The note joins the model's
  // own "Server agrees" with the normalisation text.
  EXPECT_EQ(b, (json{{"id", "b"},
                     {"title", "Ember Vale Book Two"},
                     {"author", "Mara Quell"},
                     {"authors", {"Mara Quell"}},
                     {"subtitle", nullptr},
                     {"series", "The Ember Vale Series"},
                     {"sequence", "2"},
                     {"narrator", nullptr},
                     {"confidence", 88},
                     {"notes", "Server agrees. Series normalized from 2 variants to: The Ember Vale Series"},
                     {"changed", true},
                     {"error", nullptr}}));
  // A series given as a number makes the whole reply unreadable.
  const json& c = result_of(r, "c");
  // The failed book keeps its input series and sequence, with confidence 0 and nothing marked as
  // changed.
  EXPECT_EQ(c.at("confidence"), 0);
  EXPECT_EQ(c.at("changed"), false);
  EXPECT_EQ(c.at("series"), "Glass Road");
  EXPECT_EQ(c.at("sequence"), "3");
  EXPECT_EQ(c.at("notes"), nullptr);
  // Column 35 is the place of the 5, counted from 1: the text before it, up to and including the
  // space after "series":, is 34 characters long.
  EXPECT_EQ(c.at("error"),
            "Failed to parse metadata response: invalid type: integer `5`, expected a string at line 1 column 35. "
            "Raw: {\"title\": \"Glass Road\", \"series\": 5}");
  // A failed book still has an entry in `results` but counts only as failed, so the two totals add
  // up to the three books sent.
  EXPECT_EQ(r.result.at("total_processed"), 2);
  EXPECT_EQ(r.result.at("total_failed"), 1);
  // The failed book's event says so.
  bool failure_reported = false;
  // The event is found by its title because the order in which books finish is not fixed here.
  for (const json& e : r.events)
    if (e.at("call_type") == "metadata" && e.at("title") == "Glass Road")
      failure_reported = e.at("success") == false && e.at("error") == c.at("error");
  EXPECT_TRUE(failure_reported);
}

TEST_F(ResolveMetadataCommand, KeyCheckAndEmptyBatch) {
  // The book is well formed, so the empty key alone causes the error, and it comes before the
  // first progress event.
  const Invoked no_key = run(json::array({{{"id", "a"}, {"current_title", "T"}, {"current_author", "A"}}}), "");
  EXPECT_EQ(no_key.status, 1);
  EXPECT_EQ(no_key.result, "OpenAI API key not configured. Go to Settings to add it.");
  EXPECT_TRUE(no_key.events.empty());

  const Invoked empty = run(json::array(), "   ");  // a key of blanks passes
  ASSERT_EQ(empty.status, 0) << empty.result;
  EXPECT_EQ(empty.result, (json{{"results", json::array()}, {"total_processed", 0}, {"total_failed", 0}}));
  EXPECT_TRUE(empty.events.empty());
  // The fakes count over the whole test, so zero covers both the refused run and the empty one.
  EXPECT_EQ(abs_.request_count() + openai_.request_count(), 0u);
}

TEST_F(ResolveMetadataCommand, BooksInArrayForm) {
  // The reply carries nothing but a confidence, so the rest of the result has to come from the
  // input.
  openai_.set_default({.text = R"({"confidence": 80})"});
  // A book may be given as an array of values in field order. Fourteen elements are enough,
  // although the error for thirteen speaks of 20.
  const json fourteen = json::array({"a", nullptr, nullptr, nullptr, "T", "A", nullptr, nullptr, nullptr, "T",
                                     nullptr, nullptr, nullptr, nullptr});
  const Invoked ok = run(json::array({fourteen}));
  ASSERT_EQ(ok.status, 0) << ok.result;
  EXPECT_EQ(ok.result.at("results").at(0).at("id"), "a");

  json thirteen = fourteen;
  thirteen.erase(thirteen.size() - 1);
  // One short book fails the whole call, even though the one before it is complete.
  const Invoked short_one = run(json::array({fourteen, thirteen}));
  EXPECT_EQ(short_one.status, 1);
  EXPECT_EQ(short_one.result,
            "invalid args `books` for command `resolve_metadata_batch`: invalid length 13, expected struct "
            "ResolveMetadataInput with 20 elements");

  // A wrong type is reported before the short array that holds it.
  json wrong = thirteen;
  // Index 1 holds null in the accepted array, so null is allowed there and a number is not.
  wrong[1] = 7;
  const Invoked typed = run(json::array({wrong}));
  EXPECT_EQ(typed.status, 1);
  EXPECT_NE(typed.result.get<std::string>().find("invalid type: integer `7`, expected a string"), std::string::npos)
      << typed.result;

  const Invoked missing = run(json::array({{{"id", "a"}, {"current_author", "A"}}}));
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.result.get<std::string>().find("missing field `current_title`"), std::string::npos)
      << missing.result;
}

}  // namespace
