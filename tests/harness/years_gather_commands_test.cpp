// fix_years_batch and gather_external_data end to end through the built quillane-harness binary,
// with HOME in a temporary folder and every outside service faked on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/abs.h"
#include "fakes/googlebooks.h"
#include "fakes/openai.h"
#include "fakes/openlibrary.h"
#include "fakes/provider.h"
#include "support/test_support.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::HasSubstr;

// Handed both to the fake OpenAI and to the settings of the runs meant to reach it, so the two
// sides hold the same key.
constexpr const char* kKey = "sk-test-abcdef0123456789";

// A provider fixture answering these matches.
fakes::ProviderFixture matches(json list) {
  fakes::ProviderFixture f;
  f.matches = std::move(list);
  return f;
}

// A failed run keeps its error text in result as a JSON string, so tests can compare it directly
// with a literal or extract it with get. The status stays -1 until a run has filled it in.
struct Invoked {
  int status = -1;
  json result;               // the parsed result, or the error text as a JSON string
  std::vector<json> events;  // payloads of "gather-progress", in the order they were sent
};

// Builds the config argument shared by both commands. The key is taken as JSON rather than as a
// string so that a test can pass null.
json settings(const json& key, const std::string& abs_url = "", const std::string& abs_token = "",
              const json& providers = json::array()) {
  return {{"abs_base_url", abs_url},   {"abs_api_token", abs_token},   {"abs_library_id", ""},
          {"openai_api_key", key},     {"librarything_dev_key", ""},   {"backup_tags", true},
          {"genre_enforcement", true}, {"custom_providers", providers}};
}

// Runs one command and sorts its output: the result goes to out.result, and the progress events
// are picked line by line from the text collected in err.
Invoked invoke(const std::string& name, const json& args) {
  std::string err;
  const auto r = test_support::run_harness(QP_HARNESS_BIN, name, args.dump(), &err);
  Invoked out;
  out.status = r.status;
  // Only a successful run is parsed as JSON. Error text is plain prose, which json::parse would
  // reject with an exception.
  out.result = r.status == 0 ? json::parse(r.result) : json(r.result);
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    // Other lines may be mixed in with the events, so only those that start with the event key are
    // parsed. This relies on "event" being the first key, with no space before it; a matching line
    // must be complete JSON or the parse throws.
    if (!line.starts_with("{\"event\"")) continue;
    const json e = json::parse(line);
    if (e.at("event") == "gather-progress") out.events.push_back(e.at("payload"));
  }
  return out;
}

// GoogleTest builds a new fixture for each test, so request counts start from zero and queued
// answers don't leak from one test into the next.
class YearsAndGather : public testing::Test {
 protected:
  // The fakes are members and thus already constructed here, so their URLs are known. The
  // variables must be set before invoke starts the harness, which finds the fakes through them;
  // the final 1 overwrites a value that is already set.
  void SetUp() override {
    setenv("QUILLANE_OPENAI_URL", openai_.base_url().c_str(), 1);
    setenv("QUILLANE_OPENLIBRARY_URL", ol_.base_url().c_str(), 1);
    setenv("QUILLANE_GOOGLEBOOKS_URL", gb_.base_url().c_str(), 1);
  }
  // Runs before the fakes are destroyed and clears their URLs, so that later tests in this process
  // don't inherit addresses of servers that are gone.
  void TearDown() override {
    unsetenv("QUILLANE_OPENAI_URL");
    unsetenv("QUILLANE_OPENLIBRARY_URL");
    unsetenv("QUILLANE_GOOGLEBOOKS_URL");
  }
  // Adds up the three fakes of the fixture only; the Audiobookshelf and provider fakes that a test
  // creates for itself are not counted.
  std::size_t outside_requests() const {
    return openai_.request_count() + ol_.api().request_count() + gb_.api().request_count();
  }

  // Declared first, so the temporary home is in place before the fakes start and is removed after
  // they have been destroyed.
  test_support::ScopedHome home_;
  fakes::FakeOpenAi openai_{kKey};
  fakes::FakeOpenLibrary ol_;
  fakes::FakeGoogleBooks gb_;
};

// Without force, a plausible current year is kept: "1999" becomes the date "1999-01-01" and the
// tag "pub-1999-01-01". The book counts as skipped, not fixed, and has no source.
TEST_F(YearsAndGather, PlausibleYearKeptWithoutAnyRequest) {
  const json books = {{{"id", "b1"}, {"title", "Ember Road"}, {"author", "Ilsa Varden"}, {"current_year", "1999"}}};
  const Invoked r = invoke("fix_years_batch", {{"books", books}, {"config", settings(kKey)}, {"force", false}});
  ASSERT_EQ(r.status, 0) << r.result;
  const json want = {{"id", "b1"},         {"title", "Ember Road"}, {"year", "1999"},  {"pub_date", "1999-01-01"},
                     {"pub_tag", "pub-1999-01-01"}, {"source", nullptr}, {"fixed", false}, {"skipped", true},
                     {"error", nullptr}};
  // The whole result is compared, so an added or missing field fails too. The extra parentheses
  // keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(r.result, (json{{"results", {want}}, {"total_fixed", 0}, {"total_skipped", 1}, {"total_failed", 0}}));
  EXPECT_EQ(outside_requests(), 0u);
}

TEST_F(YearsAndGather, KeyMissingFailsBeforeAnything) {
  const json books = {{{"id", "b1"}, {"title", "Ember Road"}, {"author", "Ilsa Varden"}}};
  for (const json& key : {json(nullptr), json("")}) {
    // Each key is tried with one book and with no books, four runs in all. The error for an empty
    // list shows that the key is checked even when there is nothing to fix.
    for (const json& list : {books, json::array()}) {
      const Invoked r = invoke("fix_years_batch", {{"books", list}, {"config", settings(key)}, {"force", true}});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.result, "OpenAI API key not configured. Go to Settings to add it.");
    }
  }
  EXPECT_EQ(outside_requests(), 0u);
}

TEST_F(YearsAndGather, PrefetchedAgreeingYearsInThePrompt) {
  openai_.set_default({.text = R"({"date": "1937-09-21", "year": "1937", "confidence": 92})"});
  const json books = {{{"id", "h"},
                       {"title", "The Hobbit"},
                       {"author", "J.R.R. Tolkien"},
                       {"current_year", "2012"},  // plausible, so only a forced run asks
                       {"ol_year", "1937"},
                       {"ol_date", "1937-01-01"},
                       {"gb_year", "1939"},
                       {"gb_date", "1939-05-01"},
                       {"unknown_key", 5}}};
  // Force sends the book to the model although 2012 is plausible. The run also has to succeed
  // despite unknown_key, so extra fields in a book are ignored.
  const Invoked r = invoke("fix_years_batch", {{"books", books}, {"config", settings(kKey)}, {"force", true}});
  ASSERT_EQ(r.status, 0) << r.result;
  ASSERT_EQ(openai_.request_count(), 1u);
  const auto req = openai_.requests().at(0);
  EXPECT_EQ(req.model, "gpt-5-nano");
  // The pre-fetched years are 1937 and 1939; the prompt carries the earlier one and names
  // OpenLibrary as its source.
  EXPECT_THAT(req.prompt, HasSubstr("Title: \"The Hobbit\"\nAuthor: J.R.R. Tolkien\n\nAPI SOURCES SUGGEST YEAR 1937 "
                                    "(from OpenLibrary (confirmed)). Verify this is the ORIGINAL first publication"));
  EXPECT_EQ(ol_.api().request_count() + gb_.api().request_count(), 0u);  // pre-fetched: no live look-up
  const json& got = r.result.at("results").at(0);
  EXPECT_EQ(got.at("year"), "1937");
  // The tag takes the full date from the model's answer, 1937-09-21, not the pre-fetched
  // 1937-01-01.
  EXPECT_EQ(got.at("pub_tag"), "pub-1937-09-21");
  EXPECT_EQ(got.at("source"), "GPT");
  EXPECT_EQ(got.at("fixed"), true);
  EXPECT_EQ(r.result.at("total_fixed"), 1);
}

TEST_F(YearsAndGather, RateLimitedLookupRetriedAfterItsWait) {
  // The real wait runs here (once): the fakes time the gap between the two attempts.
  ol_.api().enqueue(fakes::FakeOpenLibrary::rate_limited());
  // The queued rate-limit answer is used up by the first request; the default set here then serves
  // the retry. Google Books is set up the same way, with a year one later.
  ol_.set_default_docs({{{"title", "Ember Road"}, {"author_name", {"Ilsa Varden"}}, {"first_publish_year", 1961}}});
  gb_.api().enqueue(fakes::FakeGoogleBooks::rate_limited());
  gb_.set_default_volumes({{{"title", "Ember Road"}, {"authors", {"Ilsa Varden"}}, {"publishedDate", "1962"}}});
  openai_.set_default({.text = R"({"year": "1961", "confidence": 88})"});
  const json books = {{{"id", "b1"}, {"title", "Ember Road"}, {"author", "Ilsa Varden"}}};
  const Invoked r = invoke("fix_years_batch", {{"books", books}, {"config", settings(kKey)}, {"force", false}});
  ASSERT_EQ(r.status, 0) << r.result;
  for (const auto* api : {&ol_.api(), &gb_.api()}) {
    const auto requests = api->requests();
    // Exactly two requests are expected, the refused one and its retry. The assertion also guards
    // the indexing below.
    ASSERT_EQ(requests.size(), 2u);
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(requests[1].at - requests[0].at);
    // The gap is measured between arrivals at the fake, so it holds the wait plus some overhead;
    // hence a range and not an exact value.
    EXPECT_GE(gap.count(), 1000);
    EXPECT_LT(gap.count(), 1450);  // the first wait, not the second
    // The retry has to repeat the same query, not fall through to a different search.
    EXPECT_EQ(requests[0].target, requests[1].target);
  }
  EXPECT_THAT(openai_.requests().at(0).prompt,
              HasSubstr("\nAPI SOURCES SUGGEST YEAR 1961 (from OpenLibrary (confirmed))."));
  EXPECT_EQ(r.result.at("results").at(0).at("year"), "1961");
}

// Three answers are cut off at different places. "Dated" has lost only the end of its confidence,
// "Undated" breaks off inside the date, and "Yearless" ends before any year.
TEST_F(YearsAndGather, CutOffAnswerSalvaged) {
  openai_.on_prompt("Title: \"Dated\"", {.text = "{\"date\": \"1937-09-21\", \"year\": \"1937\", \"confidence\": 9"});
  openai_.on_prompt("Title: \"Undated\"", {.text = "{\"year\": 1951, \"date\": \"195"});
  openai_.on_prompt("Title: \"Yearless\"", {.text = "{\"date\": \"1937-09-21\", \"conf"});
  json books = json::array();
  // The title doubles as the id, so each result can be traced to its answer. All three books carry
  // the provider year 1900, which must not replace a salvaged year or rescue the book that has
  // none.
  for (const char* t : {"Dated", "Undated", "Yearless"})
    books.push_back({{"id", t}, {"title", t}, {"author", "A. Writer"}, {"provider_year", "1900"}});
  const Invoked r = invoke("fix_years_batch", {{"books", books}, {"config", settings(kKey)}, {"force", false}});
  ASSERT_EQ(r.status, 0) << r.result;
  std::map<std::string, json> by_id;
  for (const json& x : r.result.at("results")) by_id[x.at("id")] = x;
  EXPECT_EQ(by_id.at("Dated").at("pub_date"), "1937-09-21");  // the salvage's confidence 75 replaces the 9
  EXPECT_EQ(by_id.at("Dated").at("fixed"), true);
  // The broken date "195" is discarded and the date is built from the year, 1951, which is
  // accepted as a number as well as a string.
  EXPECT_EQ(by_id.at("Undated").at("pub_date"), "1951-01-01");
  EXPECT_EQ(by_id.at("Undated").at("year"), "1951");
  // A complete date alone is not enough: without a year the answer can't be salvaged, and the book
  // is reported as failed while the command itself still succeeds.
  EXPECT_EQ(by_id.at("Yearless").at("error"), "Could not determine original publication date");
  EXPECT_EQ(r.result.at("total_fixed"), 2);
  EXPECT_EQ(r.result.at("total_failed"), 1);
}

TEST_F(YearsAndGather, UndecodableBooks) {
  const json bad[] = {{{"id", "b1"}, {"title", "T"}},                                          // no author
                      {{"id", "b1"}, {"title", "T"}, {"author", "A"}, {"current_year", 1999}}}; // a number
  // A book that can't be decoded fails the whole command with status 1, unlike a book whose year
  // can't be found, which only gets an error in its own result.
  for (const json& b : bad) {
    const Invoked r = invoke("fix_years_batch", {{"books", {b}}, {"config", settings(kKey)}, {"force", false}});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.result.get<std::string>(), HasSubstr("invalid args `books` for command `fix_years_batch`"));
  }
  // The explicit json::array calls matter: in bare braces, a pair that starts with a string would
  // be read as an object's key and value. Two elements are one short of the positional form, which
  // holds id, title and author.
  const Invoked g = invoke("gather_external_data", {{"books", json::array({json::array({"x", "title"})})}, {"config", settings(kKey)}});
  EXPECT_EQ(g.status, 1);
  EXPECT_THAT(g.result.get<std::string>(), HasSubstr("invalid args `books` for command `gather_external_data`"));
  EXPECT_THAT(g.result.get<std::string>(), HasSubstr("invalid length 2"));
  EXPECT_EQ(outside_requests(), 0u);
}

// Each book is known to a different source: Alpha to Audiobookshelf, Beta to the custom provider
// and Gamma to OpenLibrary. A field in the merged result thus shows which look-up supplied it.
TEST_F(YearsAndGather, ThreeBooksGiveGatherEventsOneTwoThree) {
  fakes::FakeAbs abs;
  fakes::FakeProvider provider;
  provider.set("p1", matches({{{"title", "Beta"}, {"isbn", "978-0"}, {"genres", {"Fantasy"}}}}));
  abs.set_book_search("audible", {{{"title", "Alpha"}, {"author", "Ann Writer"}}}, "Alpha");
  // The documents are registered under title and author joined by a space, so only the query for
  // Gamma gets them.
  ol_.set_docs("Gamma Ann Writer", {{{"title", "Gamma"}, {"author_name", {"Ann Writer"}}, {"first_publish_year", 1970}}});
  const json providers = {{{"name", "P1"}, {"provider_id", "p1"}, {"base_url", provider.base_url()},
                           {"auth_token", nullptr}, {"enabled", true}, {"priority", 5}}};
  // Mixed forms: objects and the positional array.
  const json books = {{{"id", "a"}, {"title", "Alpha"}, {"author", "Ann Writer"}},
                      {"b", "Beta", "Ann Writer"},
                      {{"id", "c"}, {"title", "Gamma"}, {"author", "Ann Writer"}}};
  // Gathering works with a null OpenAI key, whereas fix_years_batch refuses to start without one;
  // the request count further down confirms that the model is not asked.
  const Invoked r = invoke("gather_external_data",
                           {{"books", books}, {"config", settings(nullptr, abs.base_url(), abs.token(), providers)}});
  ASSERT_EQ(r.status, 0) << r.result;
  ASSERT_EQ(r.result.at("total"), 3);
  const json& results = r.result.at("results");
  ASSERT_EQ(results.size(), 3u);
  // Must be an ASSERT, since the loop below indexes three events without checking.
  ASSERT_EQ(r.events.size(), 3u);
  // Each book's event numbers it as it is sent (1, 2, 3 in that order); books finish in any order,
  // and the results need not come back in the order of the events.
  std::multiset<std::string> event_titles;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(r.events[i].at("current"), i + 1);
    EXPECT_EQ(r.events[i].at("total"), 3);
    event_titles.insert(r.events[i].at("title").get<std::string>());
  }
  EXPECT_EQ(event_titles, (std::multiset<std::string>{"Alpha", "Beta", "Gamma"}));
  // Results are looked up by id because their order is not fixed.
  std::map<std::string, json> by_id;
  for (const json& x : results) by_id[x.at("id")] = x;
  EXPECT_EQ(by_id.at("a").at("abs_title"), "Alpha");
  EXPECT_EQ(by_id.at("b").at("isbn"), "978-0");
  EXPECT_EQ(by_id.at("b").at("provider_genres"), json({"Fantasy"}));
  // OpenLibrary gives the year as the number 1970; the result holds it as a string, with the first
  // of January filled in for the date.
  EXPECT_EQ(by_id.at("c").at("ol_year"), "1970");
  EXPECT_EQ(by_id.at("c").at("ol_date"), "1970-01-01");
  EXPECT_EQ(openai_.request_count(), 0u);

  // No books: no event, nothing asked.
  const std::size_t before = ol_.api().request_count();
  // The counter still includes the requests of the first run, so it is compared with the value
  // saved just before and not with zero.
  const Invoked none = invoke("gather_external_data", {{"books", json::array()}, {"config", settings(nullptr)}});
  ASSERT_EQ(none.status, 0) << none.result;
  EXPECT_EQ(none.result, (json{{"results", json::array()}, {"total", 0}}));
  EXPECT_TRUE(none.events.empty());
  EXPECT_EQ(ol_.api().request_count(), before);
}

}  // namespace
