// classify_books_batch end to end through the built quillane-harness binary, with HOME in a
// temporary folder and the fake OpenAI API on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/openai.h"
#include "support/test_support.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;

constexpr const char* kKey = "sk-test-abcdef0123456789";

// One finished run. As run() keeps only the payloads of a single event type, tests index the
// events without checking names.
struct Invoked {
  int status = -1;
  json result;               // the parsed result, or the error text as a JSON string
  std::vector<json> events;  // payloads of "batch-progress", in the order they were sent
};

// These settings travel inside the call's arguments and are not written to a file. The key is a
// JSON value rather than a string so that KeyChecks can pass null.
json settings(const json& key) {
  return {{"abs_base_url", ""},     {"abs_api_token", ""},        {"abs_library_id", ""},
          {"openai_api_key", key},  {"librarything_dev_key", ""}, {"backup_tags", true},
          {"genre_enforcement", true}, {"custom_providers", json::array()}};
}

// The single genre and the single tag are the baseline for later checks: genres_changed is
// measured against "Fantasy", and a failed book must give back "old-tag".
json book(const std::string& id, const std::string& title, const std::string& author = "Ilsa Varden") {
  return {{"id", id}, {"title", title}, {"author", author}, {"genres", {"Fantasy"}}, {"tags", {"old-tag"}}};
}

// Each test has a fresh HOME, and so an empty cache, and its own fake API. Tests script the fake's
// replies first, then call run() once or more. The fake's request count grows over the whole test,
// so it shows which runs asked the model and which were answered from the cache.
class ClassifyCommand : public testing::Test {
 protected:
  void SetUp() override { setenv("QUILLANE_OPENAI_URL", fake_.base_url().c_str(), 1); }
  void TearDown() override { unsetenv("QUILLANE_OPENAI_URL"); }

  // Starts the binary once and waits for it to end. Defaults give a plain classification with a
  // valid key: cache allowed, no description step.
  static Invoked run(const std::vector<json>& books, const json& key = kKey, bool force = false, bool describe = false) {
    const json args = {{"books", json(books)}, {"includeDescription", describe}, {"forceFresh", force}, {"config", settings(key)}};
    std::string err;
    const auto r = test_support::run_harness(QP_HARNESS_BIN, "classify_books_batch", args.dump(), &err);
    Invoked out;
    out.status = r.status;
    // Error text is not JSON, so it is wrapped as a string. Reading it as an object, as tests do
    // after a success, would throw; hence the status checks that come first.
    out.result = r.status == 0 ? json::parse(r.result) : json(r.result);
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
      // Skips the other output on stderr, which json::parse would reject.
      if (!line.starts_with("{\"event\"")) continue;
      const json e = json::parse(line);
      if (e.at("event") == "batch-progress") out.events.push_back(e.at("payload"));
    }
    return out;
  }

  test_support::ScopedHome home_;
  fakes::FakeOpenAi fake_{kKey};
};

// 1,000 characters, most of them outside ASCII (2, 3 and 4 bytes each).
std::string long_description() {
  std::string d;
  // Each round adds 4 characters in 10 bytes (2 + 3 + 4 + 1), so the text has 1,000 characters but
  // 2,500 bytes. A cut counted in bytes would give a different text from one counted in
  // characters.
  for (int i = 0; i < 250; ++i) d += "ñ火🜂 ";
  return d;
}

// Mixes values that are kept with values that are changed or dropped. The code fence around the
// JSON must be accepted too. Against the expected result below, "Space Opera", "Dark" and the
// structure value disappear, letter case in genres is normalised, and the repeated tag stays
// repeated.
const char* kReply = R"(```json
{"genres": ["fantasy", "ROMANCE", "Space Opera"],
 "tags": ["epic-fantasy", "epic-fantasy", "Dark", "found-family"],
 "age_category": "Adult", "min_age": 16, "content_rating": "PG-13",
 "age_tags": ["age-adult", "rated-pg13"], "intended_for_kids": false,
 "dna": {"structure": "flashback", "pacing": "fast", "audio_friendliness": 7,
         "spectrums": [{"dimension": "dark-light", "value": 200}], "moods": [{"mood": "wonder", "intensity": 8}]},
 "themes": ["Identity"], "tropes": ["Quest"]}
```)";

TEST_F(ClassifyCommand, OneBookOneRequestMappedResultThenCached) {
  fake_.set_default({.text = kReply});
  json b = book("b1", "Ember Road");
  // 125 minutes must appear in the prompt as 2h 5m, since 125 = 2 * 60 + 5.
  b["duration_minutes"] = 125;
  b["series_name"] = "Ember";
  b["series_sequence"] = "2";
  b["narrator"] = "Sam Reed";
  b["description"] = long_description();
  // The user's own tags are not among the tags the run replaces.
  b["tags"] = {"favorites", "epic-fantasy", "dna:pace:slow", "Signed, Numbered", "age-adult", "rated-r"};
  const Invoked r = run({b});
  ASSERT_EQ(r.status, 0) << r.result;

  ASSERT_EQ(fake_.request_count(), 1u);
  const auto req = fake_.requests().at(0);
  EXPECT_EQ(req.path, "/v1/chat/completions");
  const json body = json::parse(req.body);
  EXPECT_EQ(body.at("model"), "gpt-4o-mini");
  EXPECT_EQ(body.at("max_tokens"), 3000);
  EXPECT_DOUBLE_EQ(body.at("temperature").get<double>(), 0.3);
  std::string cut;
  for (int i = 0; i < 200; ++i) cut += "ñ火🜂 ";  // the first 800 characters
  // The closing part of the prompt, compared exactly: line order, blank lines and the shortened
  // description all count. The book's current tags do not appear in it.
  const std::string block = "\n\n═══ BOOK TO CLASSIFY ═══\n\nTitle: Ember Road\nAuthor: Ilsa Varden\nDescription: " +
                            cut + "\nCurrent Genres: Fantasy\nNarrator: Sam Reed\nDuration: 2h 5m\nSeries: Ember #2\n"
                            "\nReturn the classification JSON.";
  // On failure this prints the last 400 bytes of the prompt. The min() keeps the start position
  // from wrapping below zero when the prompt is shorter than that.
  EXPECT_TRUE(req.prompt.ends_with(block)) << req.prompt.substr(req.prompt.size() - std::min<std::size_t>(req.prompt.size(), 400));
  EXPECT_THAT(req.prompt, StartsWith("\nYou are an audiobook classification specialist"));

  // Two age tags come from other fields: not-for-kids from intended_for_kids being false, and
  // age-rec-16 from min_age. An audio friendliness of 7 comes out as 5, and the spectrum value 200
  // as -56, which is 200 - 256, the value it has in a signed 8-bit integer. replaced_tags lists
  // the book's old tags that the new ones take the place of, so "favorites" and "Signed, Numbered"
  // are missing from it.
  const json want = {{"id", "b1"},
                     {"title", "Ember Road"},
                     {"genres", {"Fantasy", "Romance"}},
                     {"genres_changed", true},
                     {"tags", {"epic-fantasy", "epic-fantasy", "found-family"}},
                     {"age_category", "Adult"},
                     {"min_age", 16},
                     {"content_rating", "PG-13"},
                     {"age_tags", {"age-adult", "rated-pg13", "not-for-kids", "age-rec-16"}},
                     {"intended_for_kids", false},
                     {"dna_tags", {"dna:pacing:fast", "dna:audio-friendliness:5", "dna:spectrum:dark-light:-56",
                                   "dna:mood:wonder:8"}},
                     {"replaced_tags", {"epic-fantasy", "dna:pace:slow", "age-adult", "rated-r"}},
                     {"themes", {"Identity"}},
                     {"tropes", {"Quest"}},
                     {"description", nullptr},
                     {"description_changed", false},
                     {"error", nullptr}};
  // The whole object is compared, so a field added to the result or removed from it fails here as
  // well.
  EXPECT_EQ(r.result, (json{{"results", {want}}, {"total_processed", 1}, {"total_failed", 0}}));
  EXPECT_EQ(r.events, (std::vector<json>{{{"call_type", "classify"}, {"current", 1}, {"total", 1},
                                          {"title", "Ember Road"}, {"success", true}, {"error", nullptr}}}));

  // Same book, differently cased and padded title and author: answered from the cache.
  json again = book("b2", "  EMBER road\t", " ilsa VARDEN ");
  // These are the genres that the cached classification holds, so the comparison below must find
  // no change, although the first run reported one.
  again["genres"] = {"Fantasy", "Romance"};
  const Invoked cached = run({again});
  ASSERT_EQ(cached.status, 0) << cached.result;
  EXPECT_EQ(fake_.request_count(), 1u);
  const json& c = cached.result.at("results").at(0);
  EXPECT_EQ(c.at("genres"), want.at("genres"));
  EXPECT_EQ(c.at("genres_changed"), false);  // compared with this request's genres
  EXPECT_EQ(c.at("dna_tags"), want.at("dna_tags"));
  // The title is returned as this request wrote it. Trimming and case folding serve only the cache
  // lookup.
  EXPECT_EQ(c.at("title"), "  EMBER road\t");

  // Another author is another book.
  ASSERT_EQ(run({book("b3", "Ember Road", "Someone Else")}).status, 0);
  // The title matches the cached book, yet a request is made, so the author is part of the cache
  // key.
  EXPECT_EQ(fake_.request_count(), 2u);
}

TEST_F(ClassifyCommand, KeyChecks) {
  fake_.set_default({.text = "{}"});
  // A null key and an empty one are refused alike, before any book is handled.
  for (const json& key : {json(nullptr), json("")}) {
    const Invoked r = run({book("a", "A")}, key);
    EXPECT_EQ(r.status, 1) << key;
    EXPECT_EQ(r.result, "OpenAI API key not configured. Go to Settings to add it.") << key;
    EXPECT_TRUE(r.events.empty());
  }
  // The key is checked even when there are no books. With a valid key the same empty list
  // succeeds, as the end of this test shows.
  EXPECT_EQ(run({}, "").status, 1);
  EXPECT_EQ(fake_.request_count(), 0u);

  // A key of one space passes the test and is sent as it is (the fake refuses it with a 401).
  const Invoked blank = run({book("a", "A")}, " ");
  // The refusal by the API belongs to the book, not to the call: the status is 0 and the error is
  // found in the book's result.
  ASSERT_EQ(blank.status, 0) << blank.result;
  EXPECT_EQ(fake_.request_count(), 1u);
  EXPECT_THAT(blank.result.at("results").at(0).at("error").get<std::string>(),
              StartsWith("Classification GPT error: GPT API error: "));

  const Invoked empty = run({});
  ASSERT_EQ(empty.status, 0);
  EXPECT_EQ(empty.result, (json{{"results", json::array()}, {"total_processed", 0}, {"total_failed", 0}}));
  // An empty batch sends no progress events, because those are sent per book.
  EXPECT_TRUE(empty.events.empty());
}

TEST_F(ClassifyCommand, FailuresKeepTheRequestValuesAndAreNotCached) {
  // The line break in the pattern ends the title, so a longer title with the same beginning would
  // not match.
  fake_.on_prompt("Title: Broken Server\n", {.status = 500});
  fake_.on_prompt("Title: Chatty Model\n", {.text = "I think this is a fantasy novel."});
  json server = book("s", "Broken Server");
  server["genres"] = {"Horror", "Thriller"};
  server["tags"] = {"dark", "my-tag"};
  const Invoked r = run({server, book("p", "Chatty Model")});
  ASSERT_EQ(r.status, 0) << r.result;
  // total_processed counts successes only. Both books were handled, yet it stays 0, and together
  // with total_failed it adds up to the number of books.
  EXPECT_EQ(r.result.at("total_processed"), 0);
  EXPECT_EQ(r.result.at("total_failed"), 2);
  // The two books run side by side and may finish in either order, so the branches go by id.
  for (const json& res : r.result.at("results")) {
    const std::string error = res.at("error");
    if (res.at("id") == "s") {
      EXPECT_THAT(error, StartsWith("Classification GPT error: GPT API error: "));
      EXPECT_THAT(error, HasSubstr("server had an error"));
      // On failure the book's own genres and tags come back unchanged, so a caller that applies
      // the result loses nothing.
      EXPECT_EQ(res.at("genres"), server.at("genres"));
      EXPECT_EQ(res.at("tags"), server.at("tags"));
    } else {
      EXPECT_THAT(error, StartsWith("Invalid classification JSON: "));
      EXPECT_THAT(error, testing::EndsWith(". Raw: I think this is a fantasy novel."));
      EXPECT_EQ(res.at("genres"), json({"Fantasy"}));
      EXPECT_EQ(res.at("tags"), json({"old-tag"}));
    }
    EXPECT_EQ(res.at("genres_changed"), false);
    EXPECT_EQ(res.at("age_category"), "Unknown");
    EXPECT_EQ(res.at("content_rating"), "Unknown");
    EXPECT_EQ(res.at("min_age"), nullptr);
    for (const char* empty : {"age_tags", "dna_tags", "themes", "tropes"}) EXPECT_EQ(res.at(empty), json::array());
  }
  ASSERT_EQ(r.events.size(), 2u);
  for (const json& e : r.events) {
    EXPECT_EQ(e.at("success"), false);
    EXPECT_THAT(e.at("error").get<std::string>(), testing::AnyOf(StartsWith("Classification GPT error: "),
                                                                 StartsWith("Invalid classification JSON: ")));
  }
  // Two books and two requests: the 500 reply is not retried within the run.
  EXPECT_EQ(fake_.request_count(), 2u);

  // Both ask the model again, the unreadable reply included, forced or not.
  ASSERT_EQ(run({book("p", "Chatty Model")}).status, 0);
  EXPECT_EQ(fake_.request_count(), 3u);
  ASSERT_EQ(run({book("p", "Chatty Model")}, kKey, true).status, 0);
  EXPECT_EQ(fake_.request_count(), 4u);
  // The book with the server error is asked for again as well. With the two runs above, the total
  // goes from 2 to 5, one request for each run.
  ASSERT_EQ(run({server}).status, 0);
  EXPECT_EQ(fake_.request_count(), 5u);
}

TEST_F(ClassifyCommand, ForceFreshAsksAgainEvenForAnUnchangedPrompt) {
  fake_.set_default({.text = R"({"genres": ["Horror"]})"});
  // Stores "Horror" in the cache. The fake's reply is changed afterwards, so the genre in a result
  // tells which answer was used.
  ASSERT_EQ(run({book("a", "Quiet House")}).status, 0);
  ASSERT_EQ(fake_.request_count(), 1u);
  // Unchanged prompt: no stored reply answers a forced run; the model's new answer stands.
  fake_.set_default({.text = R"({"genres": ["Mystery"]})"});
  const Invoked forced = run({book("a", "Quiet House")}, kKey, true);
  ASSERT_EQ(forced.status, 0);
  EXPECT_EQ(fake_.request_count(), 2u);
  EXPECT_EQ(forced.result.at("results").at(0).at("genres"), json({"Mystery"}));
  // ... and replaces the cached classification.
  const Invoked cached = run({book("a", "Quiet House")});
  // The count stays at 2, so "Mystery" was read from the cache and the forced run did overwrite
  // "Horror".
  EXPECT_EQ(fake_.request_count(), 2u);
  EXPECT_EQ(cached.result.at("results").at(0).at("genres"), json({"Mystery"}));
}

TEST_F(ClassifyCommand, DescriptionStep) {
  const std::string written(80, 'w');
  fake_.on_prompt("Write a brief audiobook description", {.text = R"({"description": ")" + written + R"(", "was_valid": false, "was_generated": true})"});
  // This prompt is used for a book that already has a description. The answer "ok" is not JSON,
  // which makes the step fail for that book.
  fake_.on_prompt("EXISTING DESCRIPTION:", {.text = "ok"});
  fake_.on_prompt("Title: Fails\n", {.status = 500});
  fake_.set_default({.text = R"({"genres": ["Fantasy"]})"});
  json with = book("w", "Has Text");
  // With a description of its own the book gets the second kind of prompt; the two books without
  // one get the request to write a text.
  with["description"] = std::string(60, 'd');
  const Invoked r = run({book("n", "No Text"), with, book("f", "Fails")}, kKey, false, true);
  ASSERT_EQ(r.status, 0) << r.result;
  for (const json& res : r.result.at("results")) {
    if (res.at("id") == "n") {
      EXPECT_EQ(res.at("description"), written);
      EXPECT_EQ(res.at("description_changed"), true);
      // The model answers "Fantasy" and the book already has it: a new description alone does not
      // mark the genres as changed.
      EXPECT_EQ(res.at("genres_changed"), false);
      EXPECT_EQ(res.at("error"), nullptr);
    } else if (res.at("id") == "w") {  // the description step failed: the book still succeeds
      EXPECT_EQ(res.at("description"), nullptr);
      EXPECT_EQ(res.at("description_changed"), false);
      EXPECT_EQ(res.at("error"), nullptr);
    } else {  // failed classification: the description step ran, its text is dropped
      EXPECT_EQ(res.at("description"), nullptr);
      EXPECT_THAT(res.at("error").get<std::string>(), StartsWith("Classification GPT error: "));
    }
  }
  // 3 classifications and 3 description calls.
  EXPECT_EQ(fake_.request_count(), 6u);
  // The unreadable description reply is not kept: the next run asks again.
  ASSERT_EQ(run({with}, kKey, false, true).status, 0);
  // Only one request more: the classification of this book succeeded and comes from the cache,
  // while its description is asked for again. The two steps are therefore cached apart.
  EXPECT_EQ(fake_.request_count(), 7u);
}

TEST_F(ClassifyCommand, SixtyBooksAtMostTwentyFiveAtOnce) {
  // Replies are held until 25 calls are in flight together.
  fake_.set_default({.text = R"({"genres": ["Western"]})", .hang = true});
  // run() blocks until every book is done, so another thread has to let the held replies go. It
  // does so only once 25 requests have arrived, which proves that 25 calls really overlap.
  std::jthread release([this] {
    fake_.wait_for_requests(25);
    fake_.release_hangs();
  });
  std::vector<json> books;
  // The numbered titles keep the books distinct. Equal titles with the same author would share one
  // cache entry and blur the request count.
  for (int i = 0; i < 60; ++i) books.push_back(book(std::to_string(i), "Trail " + std::to_string(i)));
  const Invoked r = run(books);
  release.join();
  ASSERT_EQ(r.status, 0) << r.result;
  EXPECT_EQ(fake_.request_count(), 60u);
  // Exactly 25: the limit is reached and, with 35 more books waiting, not exceeded.
  EXPECT_EQ(fake_.peak_in_flight(), 25u);
  ASSERT_EQ(r.events.size(), 60u);
  std::set<std::string> titles;
  for (std::size_t i = 0; i < r.events.size(); ++i) {
    // Here "current" is a running count, 1 to 60 in the order sent, whichever book has finished.
    // In the DNA batch it is the book's position in the request.
    EXPECT_EQ(r.events[i].at("current"), i + 1);
    EXPECT_EQ(r.events[i].at("total"), 60);
    EXPECT_EQ(r.events[i].at("call_type"), "classify");
    titles.insert(r.events[i].at("title"));
  }
  // The finishing order is open, so titles are gathered in a set. 60 events with 60 different
  // titles mean one event for each book.
  EXPECT_EQ(titles.size(), 60u);
  EXPECT_EQ(r.result.at("results").size(), 60u);
  EXPECT_EQ(r.result.at("total_processed"), 60);
}

TEST_F(ClassifyCommand, UndecodableBooksRejectTheCall) {
  // The book is any JSON value, as some cases are arrays or a bare string. The error is the part
  // of the message that must occur.
  struct Case {
    json book;
    const char* error;
  } cases[] = {
      {[] { auto b = book("a", "A"); b["year"] = 2001; return b; }(), "invalid type: integer `2001`, expected a string"},
      {[] { auto b = book("a", "A"); b["series_sequence"] = 2; return b; }(), "invalid type: integer `2`"},
      {[] { auto b = book("a", "A"); b["duration_minutes"] = -5; return b; }(), "invalid value: integer `-5`"},
      {[] { auto b = book("a", "A"); b["duration_minutes"] = 1.5; return b; }(), "invalid type: floating point `1.5`"},
      {[] { auto b = book("a", "A"); b.erase("author"); b.erase("tags"); return b; }(), "missing field `author`"},
      {json::array({"a", "A", "x"}), "invalid length 3, expected struct ClassifyRequest with 12 elements"},
      {json("a"), "expected struct ClassifyRequest"},
      // Trailing optional values may not be left off; a wrong type before the end is reported first.
      {json::array({"a", "A", "x", nullptr, json::array(), json::array()}),
       "invalid length 6, expected struct ClassifyRequest with 12 elements"},
      {json::array({"a", "A", 3}), "invalid type: integer `3`, expected a string"},
      {json::array({"a", "A", "x", nullptr, json::array(), json::array(), 1, nullptr, nullptr, nullptr, nullptr,
                    nullptr, "extra"}),
       "invalid length 13, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    // A valid book goes first in each call. It must not be classified either: one undecodable book
    // rejects the list before any request is sent.
    const Invoked r = run({book("ok", "Fine"), c.book});
    EXPECT_EQ(r.status, 1) << c.book;
    // The message also names the argument that could not be decoded.
    EXPECT_THAT(r.result.get<std::string>(), HasSubstr("`books`")) << c.book;
    EXPECT_THAT(r.result.get<std::string>(), HasSubstr(c.error)) << c.book;
    EXPECT_TRUE(r.events.empty());
  }
  EXPECT_EQ(fake_.request_count(), 0u);

  // The array form of 12 values is accepted.
  fake_.set_default({.text = R"({"genres": ["Humor"]})"});
  // Values are taken by position: id, title and author first, and the duration seventh. The rest
  // are null or empty.
  const json positional = json::array({"z", "Zig", "Zag", nullptr, json::array(), json::array(), 90, nullptr, nullptr,
                                       nullptr, nullptr, nullptr});
  const Invoked ok = run({positional});
  ASSERT_EQ(ok.status, 0) << ok.result;
  EXPECT_EQ(ok.result.at("results").at(0).at("genres"), json({"Humor"}));
  // 90 minutes become 1h 30m. The null description and the empty genre list leave no line behind,
  // so the duration follows the author directly.
  EXPECT_THAT(fake_.requests().at(0).prompt, HasSubstr("Title: Zig\nAuthor: Zag\nDuration: 1h 30m\n"));
}

}  // namespace
