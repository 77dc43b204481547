// process_abs_item, process_with_pipeline and run_all_enrichment end to end through the built
// quillane-harness binary, against the fake Audiobookshelf server and the fake OpenAI API on
// 127.0.0.1 (which record every request and count the requests in flight).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/abs.h"
#include "fakes/openai.h"
#include "pipeline/decide.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::HasSubstr;

// Each test puts a config.json into a scoped home directory, prepares the answers of the two
// fakes, runs one harness command and compares four things: the returned JSON, the log text, the
// progress events and the requests the fakes recorded. The fixture owns the home and the fakes,
// and its invoke turns one harness run into an Outcome. Settings and scripted answers have to be
// in place before invoke, because it returns after the command has ended. The tests go from the
// single-book command through the batch command to the enrichment of whole lists. Expected values
// are mostly complete objects or strings, so an added field or changed wording shows up as a
// failure.
constexpr const char* kDecisionPrompt = "Analyze these metadata sources";

// What one harness run left behind. With status 0, result is the parsed JSON; otherwise it is a
// JSON string holding the raw error text. Tests therefore assert the status before they index into
// result, and the refusal checks read it with get<std::string>().
struct Outcome {
  int status = -1;
  json result;
  std::string log;
  std::vector<json> events;  // {"event":..., "payload":...} in emission order
};

class PipelineBatch : public testing::Test {
 protected:
  // Runs before each test body, so the model URL is already in the environment when a test starts
  // the harness. The last argument 1 overwrites a value that was set before.
  void SetUp() override { setenv("QUILLANE_OPENAI_URL", openai_.base_url().c_str(), 1); }
  void TearDown() override { unsetenv("QUILLANE_OPENAI_URL"); }

  // Settings naming the fake server (unless `server` is false) and the key (when not empty).
  void write_settings(const std::string& key, bool server = true, bool age_rating = false) {
    // The conditional yields a pointer, which fits the pointer overload better than the bool one;
    // without that this call would recurse.
    write_settings(key, server ? &abs_ : nullptr, age_rating);
  }
  // age_rating has no default here on purpose of overload choice: a call with just a key and a
  // pointer would convert the pointer to bool and write the fixture's own server. Pass all three
  // arguments when naming another server, as ConcurrencyIsClamped does.
  void write_settings(const std::string& key, const fakes::FakeAbs* server, bool age_rating) {
    // A null server leaves the address, token and library empty, which is how a test gets a run
    // without server data.
    const json settings = {{"abs_base_url", server ? server->base_url() : ""},
                           {"abs_api_token", server ? server->token() : ""},
                           {"abs_library_id", server ? fakes::FakeAbs::kDefaultLibrary : ""},
                           {"backup_tags", true},
                           {"genre_enforcement", true},
                           {"openai_api_key", key},
                           {"enable_age_rating_lookup", age_rating},
                           {"librarything_dev_key", ""},
                           {"custom_providers", json::array()}};
    const auto dir = home_.data_home() / "Quillane";
    fs::create_directories(dir);
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before a later invoke reads it.
    std::ofstream(dir / "config.json") << settings.dump();
  }

  // Runs the command to its end and splits the output: status and log are copied, the result is
  // parsed according to the status, and the events are picked out of the text in err.
  static Outcome invoke(const std::string& command, const json& args) {
    std::string err;
    const auto r = test_support::run_harness(QP_HARNESS_BIN, command, args.dump(), &err);
    Outcome out;
    out.status = r.status;
    out.log = r.output;
    // Error text need not be JSON, so it is wrapped as a string instead of parsed; parsing it
    // would throw and hide the real failure.
    out.result = r.status == 0 ? json::parse(r.result) : json(r.result);
    std::istringstream lines(err);
    // An event is a line that begins with the key "event". Other lines in the same text are passed
    // over, and the order of the lines is kept, which the event comparisons rely on.
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with("{\"event\"")) out.events.push_back(json::parse(line));
    return out;
  }

  // The payloads of one event name.
  static std::vector<json> payloads(const Outcome& r, const std::string& event) {
    // Indexing a const json needs the key to exist; "event" does, because invoke admits just the
    // lines that start with it.
    std::vector<json> out;
    for (const json& e : r.events)
      if (e["event"] == event) out.push_back(e["payload"]);
    return out;
  }

  // The argument is a route pattern, so requests for different item ids are added together.
  std::size_t item_requests() const { return abs_.request_count("GET /api/items/:id"); }

  // GoogleTest builds a new fixture for each TEST_F, so settings, scripted answers and request
  // counts start afresh there. Within a test that loops over cases they carry over from one case
  // to the next.
  test_support::ScopedHome home_;
  fakes::FakeAbs abs_;
  fakes::FakeOpenAi openai_;
};

// Fills in the text of the model's answer and leaves the other fields at their defaults. A test
// that needs control of the whole response sets body instead, as AbsItemFallsBackToRules does.
fakes::OpenAiReply reply(std::string text) {
  fakes::OpenAiReply r;
  r.text = std::move(text);
  return r;
}

// Pins the complete model request for one book: endpoint, headers, prompt and parameters. A change
// to the prompt layout or the model settings has to be mirrored here.
TEST_F(PipelineBatch, AbsItemSendsTheDecisionRequest) {
  write_settings(openai_.api_key());
  fakes::AbsBook item;
  item.id = "li_9";
  item.title = "Cold Water";
  item.authors = {"Ruth Vale"};
  item.genres = {"Thriller"};
  item.description = std::string(500, 'x') + "é";  // 501 characters, 502 bytes
  abs_.add_book(item);
  // The answer is tied to the opening words of the decision prompt, so a request with another
  // prompt would not get it.
  openai_.on_prompt(kDecisionPrompt, reply(R"({"title":"Cold Water","author":"Ruth Vale","genres":["Thriller"]})"));

  const Outcome r = invoke("process_abs_item", {{"absId", "li_9"}, {"initialTitle", "Cold Water (Unabridged)"},
                                            {"initialAuthor", "R. Vale"}});
  ASSERT_EQ(r.status, 0) << r.result;
  ASSERT_EQ(openai_.request_count(), 1u);
  const fakes::OpenAiRequest sent = openai_.requests()[0];
  EXPECT_EQ(sent.path, "/v1/responses");
  EXPECT_EQ(sent.header("Authorization"), "Bearer " + openai_.api_key());
  EXPECT_THAT(sent.header("Content-Type").value_or(""), HasSubstr("application/json"));
  // The server item's 501-character description appears as its first 500 characters plus "...",
  // one character over the limit being enough to cut it. Each source block ends with a blank line,
  // and the closing instruction brings a line break of its own, so two blank lines stand before
  // it.
  const std::string user =
      "Analyze these metadata sources and return unified metadata:\n\n"
      "SOURCE 1 (initial, confidence: 70):\n"
      "  Title: Cold Water (Unabridged)\n"
      "  Authors: R. Vale\n"
      "\n"
      "SOURCE 2 (abs_api, confidence: 85):\n"
      "  Title: Cold Water\n"
      "  Authors: Ruth Vale\n"
      "  Genres: Thriller\n"
      "  Description: " + std::string(500, 'x') + "...\n"
      "\n"
      "\nReturn the unified metadata JSON.\n";
  // Compared as parsed JSON, so key order and spacing do not matter, but a missing or extra field
  // does. The developer message is taken from system_prompt() itself, so rewording that prompt
  // needs no edit here.
  const json want = {{"model", "gpt-5-nano"},
                     {"input", json::array({{{"role", "developer"}, {"content", pipeline::decide::system_prompt()}},
                                            {{"role", "user"}, {"content", user}}})},
                     {"max_output_tokens", 4000},
                     {"reasoning", {{"effort", "low"}}},
                     {"text", {{"format", {{"type", "json_object"}}}}}};
  EXPECT_EQ(json::parse(sent.body), want);
  // The title is the decision's, without the "(Unabridged)" of the initial title.
  EXPECT_EQ(r.result["title"], "Cold Water");
  EXPECT_EQ(r.result["author"], "Ruth Vale");
  EXPECT_EQ(r.result["genres"], json::array({"Thriller"}));
}

// Every path that ends in the rule-based decision: the result is the fallback's, built from the
// initial record (and the server item when there is one).
TEST_F(PipelineBatch, AbsItemFallsBackToRules) {
  // The item stays on the fake for all the cases. The first case writes settings without a server,
  // so its result shows the given title and author instead of the server's.
  fakes::AbsBook item;
  item.id = "li_3";
  item.title = "Server Title";
  item.authors = {"Server Author"};
  abs_.add_book(item);
  fakes::OpenAiReply empty_text;  // output_text present but empty; the message holds JSON
  empty_text.body = json{{"id", "resp_1"},
                         {"object", "response"},
                         {"status", "completed"},
                         {"output_text", ""},
                         {"output", json::array({{{"type", "message"},
                                                  {"role", "assistant"},
                                                  {"content", json::array({{{"type", "output_text"},
                                                                            {"text", R"({"title":"Model"})"}}})}}})}}
                        .dump();
  // One row per way into the fallback. model_requests is 1 for both failing answers, which also
  // pins that a failed decision is not asked for again. An absent answer leaves the fake's default
  // untouched.
  struct Case {
    const char* name;
    bool server;
    bool key;
    std::optional<fakes::OpenAiReply> answer;
    const char* log;
    std::size_t model_requests;
    const char* title;
    const char* author;
  } cases[] = {
      {"no server, no key", false, false, std::nullopt, "No GPT key, using rule-based fallback", 0, "Given Title",
       "Given Author"},
      {"empty output_text", true, true, empty_text, "GPT failed: Invalid JSON from GPT", 1, "Server Title",
       "Server Author"},
      {"model 500", true, true, fakes::OpenAiReply{.status = 500}, "GPT failed: GPT returned status 500", 1,
       "Server Title", "Server Author"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_settings(c.key ? openai_.api_key() : "", c.server);
    if (c.answer) openai_.set_default(*c.answer);
    // The fakes count across the whole loop, so each case is measured as a difference from the
    // counts taken just before its run.
    const std::size_t before = openai_.request_count(), items_before = item_requests();
    const Outcome r = invoke("process_abs_item",
                         {{"absId", "li_3"}, {"initialTitle", "Given Title"}, {"initialAuthor", "Given Author"}});
    ASSERT_EQ(r.status, 0) << r.result;
    EXPECT_THAT(r.log, HasSubstr(c.log));
    EXPECT_EQ(openai_.request_count() - before, c.model_requests);
    EXPECT_EQ(item_requests() - items_before, c.server ? 1u : 0u);
    // Without a server the failed fetch is logged and the command still ends with status 0, built
    // from the initial record alone.
    if (!c.server) {
      EXPECT_THAT(r.log, HasSubstr("⚠ ABS metadata fetch failed: "));
    }
    // The server item (confidence 85) outranks the initial record (70) in the fallback.
    EXPECT_EQ(r.result["title"], c.title);
    EXPECT_EQ(r.result["author"], c.author);
    // The single-book command reports through its log and result; no progress events are expected
    // from it.
    EXPECT_TRUE(r.events.empty());
  }
}

// The age rating adds its tags (once) and puts an age category that is a genre after the first
// genre; other categories add no genre.
TEST_F(PipelineBatch, AgeRatingTagsAndGenre) {
  // No server is named, so the initial record is the one source in the prompt, and the age rating
  // lookup is switched on.
  write_settings(openai_.api_key(), false, true);
  // The rows cover the places a category can go: ["Fantasy","Adventure"] with "Teen 13-17" gives
  // it second place, an empty list makes it the first genre, a genre already there is not
  // repeated, and "Adult" changes nothing in the list.
  struct Case {
    const char* genres;
    const char* category;
    json want_genres;
    const char* audience_tag;  // added by the resolver itself
  } cases[] = {
      {R"(["Fantasy","Adventure"])", "Teen 13-17", json::array({"Fantasy", "Teen 13-17", "Adventure"}), "for-teens"},
      {R"([])", "Young Adult", json::array({"Young Adult"}), "for-ya"},
      {R"(["Fantasy","Teen 13-17"])", "Teen 13-17", json::array({"Fantasy", "Teen 13-17"}), "for-teens"},
      {R"(["Fantasy","Adventure"])", "Adult", json::array({"Fantasy", "Adventure"}), "not-for-kids"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.category);
    // A new title each time: the age rating is cached per title and author.
    const std::string title = "Moonlit Ferry " + std::to_string(++n);
    // Two model requests have to be told apart. The long match, from the opening words to the
    // title, catches this case's decision prompt, and the age rating request gets the default
    // reply set below. Rules from earlier cases stay registered, so the titles must differ; with
    // the numbers 1 to 4 none is the beginning of another.
    openai_.on_prompt(kDecisionPrompt + std::string(" and return unified metadata:\n\nSOURCE 1 (initial, confidence: 70):\n  Title: ") + title,
                      reply(R"({"title":")" + title + R"(","author":"Ann Lee","genres":)" + c.genres +
                            R"(,"tags":["slow-burn","age-teens"]})"));
    // Only the category changes between cases; minimum age, content rating and age tags stay the
    // same. The differing last tag in the expected list, such as "for-ya" for "Young Adult",
    // therefore follows from the category and not from age_tags.
    openai_.set_default(reply(json{{"age_category", c.category},
                                   {"min_age", 13},
                                   {"content_rating", "PG-13"},
                                   {"age_tags", {"age-teens", "rated-pg13", "age-rec-14"}},
                                   {"intended_for_kids", false},
                                   {"confidence", "high"},
                                   {"reasoning", "EVIDENCE: teen protagonist"}}
                                  .dump()));
    const Outcome r = invoke("process_abs_item", {{"absId", "x"}, {"initialTitle", title}, {"initialAuthor", "Ann Lee"}});
    ASSERT_EQ(r.status, 0) << r.result;
    EXPECT_THAT(r.log, HasSubstr("✓ Age rating: " + std::string(c.category) + " (PG-13)"));
    EXPECT_EQ(r.result["genres"], c.want_genres);
    // The decision's tags first; "age-teens" is not added twice.
    EXPECT_EQ(r.result["tags"], json::array({"slow-burn", "age-teens", "rated-pg13", "age-rec-14", c.audience_tag}));
  }
}

// The one-book pipeline keeps what the user owns on the server item: every co-author while the
// decision names one of them, and the user's own tags after the decision's.
TEST_F(PipelineBatch, AbsItemKeepsOwnTagsAndEveryCoAuthor) {
  write_settings(openai_.api_key());
  // In "duo" the decision's "Ursula K. Le Guin" is recognised as the server's "Le Guin, Ursula
  // K.", so both server authors stay, in the server's spelling and joined with ", ". In "wrong"
  // the decision names nobody from the server item, so its own author text wins and is split at
  // "&" into two authors.
  struct Case {
    const char* id;
    std::vector<std::string> authors;
    const char* decided_author;
    json want_author, want_authors;
  } cases[] = {
      {"duo", {"Mirela Kostova", "Le Guin, Ursula K."}, "Ursula K. Le Guin", "Mirela Kostova, Le Guin, Ursula K.",
       {"Mirela Kostova", "Le Guin, Ursula K."}},
      {"wrong", {"Wrong Person"}, "Dana Pell & Tomas Reyne", "Dana Pell & Tomas Reyne", {"Dana Pell", "Tomas Reyne"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    fakes::AbsBook item;
    item.id = c.id;
    item.title = std::string("Tide ") + c.id;
    item.authors = c.authors;
    // Of these five tags "favorites" and "book club" survive as the user's own. "thriller",
    // "dna:pace:slow" and "age-adult" are expected to be dropped.
    item.tags = {"favorites", "thriller", "dna:pace:slow", "book club", "age-adult"};
    abs_.add_book(item);
    // The case id is part of the title, so each decision prompt meets its own rule although the
    // rule of the earlier case is still registered.
    openai_.on_prompt("Title: Tide " + std::string(c.id),
                      reply(json{{"title", item.title}, {"author", c.decided_author}, {"tags", {"slow-burn"}}}.dump()));
    const Outcome r = invoke("process_abs_item", {{"absId", c.id}, {"initialTitle", item.title}});
    ASSERT_EQ(r.status, 0) << r.result;
    EXPECT_EQ(r.result["author"], c.want_author);
    EXPECT_EQ(r.result["authors"], c.want_authors);
    EXPECT_EQ(r.result["tags"], json({"slow-burn", "favorites", "book club"}));
  }
}

// A batch without books still reports its start, processing and completion, and it asks the server
// for nothing. The request gives no concurrency, so the second message also pins the default of 5.
TEST_F(PipelineBatch, EmptyBatchEmitsThreeEvents) {
  write_settings("");
  const Outcome r = invoke("process_with_pipeline", {{"request", {{"books", json::array()}}}});
  ASSERT_EQ(r.status, 0) << r.result;
  EXPECT_EQ(r.result, json::parse(R"({"success":true,"processed":0,"failed":0,"books":[]})"));
  const std::vector<json> want = {
      json::parse(R"({"event":"pipeline_progress","payload":{"current":0,"message":"Starting pipeline for 0 books...","phase":"starting","total":0}})"),
      json::parse(R"({"event":"pipeline_progress","payload":{"current":0,"message":"Processing 0 books with 5 concurrent...","phase":"processing","total":0}})"),
      json::parse(R"({"event":"pipeline_progress","payload":{"current":0,"message":"Pipeline complete: 0 processed, 0 failed","phase":"complete","total":0}})")};
  EXPECT_EQ(r.events, want);
  EXPECT_EQ(abs_.request_count(), 0u);
}

// The concurrency asked for, as the server sees it: 0 runs one book at a time, 500 at most 150.
TEST_F(PipelineBatch, ConcurrencyIsClamped) {
  // The number of books is larger than the expected peak in both rows. With 170 books and a peak
  // of 150 it is the cap, not a lack of books, that limits the run.
  struct Case {
    json concurrency;
    int books;
    std::size_t peak;
    const char* log;
  } cases[] = {{0, 3, 1, "📚 Pipeline: Using concurrency 1"}, {500, 170, 150, "📚 Pipeline: Using concurrency 150"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.concurrency.dump());
    fakes::FakeAbs abs;  // a fresh peak count
    // Item answers are held until as many as the clamped concurrency are waiting together.
    abs.script("GET /api/items/:id", {.status = 0, .hang = true});
    // invoke blocks until the harness ends, so the held answers have to be released from a second
    // thread that is already waiting. It lets them go once c.peak item requests have arrived.
    // Being declared after abs, the jthread is joined before abs is destroyed, even if the test
    // leaves early.
    std::jthread release([&abs, &c] {
      abs.wait_for_requests(c.peak, "GET /api/items/:id");
      abs.release_hangs();
    });
    // The settings must name the local server, not the fixture's, or the requests would miss the
    // script and the peak count.
    write_settings("", &abs, false);
    json books = json::array();
    for (int i = 0; i < c.books; ++i) books.push_back({{"abs_id", "b" + std::to_string(i)}, {"title", "T"}});
    const Outcome r = invoke("process_with_pipeline", {{"request", {{"books", books}, {"concurrency", c.concurrency}}}});
    release.join();
    ASSERT_EQ(r.status, 0) << r.result;
    EXPECT_THAT(r.log, HasSubstr(c.log));
    EXPECT_EQ(abs.request_count("GET /api/items/:id"), static_cast<std::size_t>(c.books));
    // Equality checks both sides: the held answers force the full concurrency to be reached, and a
    // higher peak would mean the clamp was exceeded.
    EXPECT_EQ(abs.peak_in_flight(), c.peak);
    // One "processing" event per book, current rising by one.
    const auto progress = payloads(r, "pipeline_progress");
    // The three extra events are the starting, processing and complete ones.
    ASSERT_EQ(progress.size(), static_cast<std::size_t>(c.books) + 3);
    // Indexes 0 and 1 are the starting and processing events, so book i is at 1 + i. With 170
    // books the first is at 2, the last at 171 and the complete event at 172.
    for (int i = 1; i <= c.books; ++i) {
      EXPECT_EQ(progress[1 + i]["current"], i);
      EXPECT_EQ(progress[1 + i]["message"], "Processed " + std::to_string(i) + " of " + std::to_string(c.books) + "...");
    }
    EXPECT_EQ(r.result["processed"], c.books);
  }
}

// Results come in completion order with the request's abs_id (null without one; "temp_N" is
// only the run's identifier), and books sharing an abs_id both run.
TEST_F(PipelineBatch, ResultsInCompletionOrder) {
  // With an empty key the books are decided by rules, so the model adds no delay and no reasoning
  // text.
  write_settings("");
  fakes::AbsReply slow;
  slow.status = 0;
  slow.delay = 600ms;
  // The delay applies to this one path. With concurrency 4 all four books can start together, so
  // the first book of the request finishes last.
  abs_.script("GET /api/items/slow", slow);
  const json books = json::array({{{"abs_id", "slow"}, {"title", "First"}},
                                  {{"title", "Second"}, {"author", ""}},
                                  {{"abs_id", "dup"}, {"title", "Third"}},
                                  {{"abs_id", "dup"}, {"title", "Fourth"}}});
  const Outcome r = invoke("process_with_pipeline", {{"request", {{"books", books}, {"concurrency", 4}}}});
  ASSERT_EQ(r.status, 0) << r.result;
  const json& out = r.result["books"];
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[3]["abs_id"], "slow");
  EXPECT_EQ(out[3]["metadata"]["title"], "First");
  // The three quick books may finish in either order, so they are compared as a set with repeats;
  // both "dup" entries must be there.
  std::vector<json> early = {out[0]["abs_id"], out[1]["abs_id"], out[2]["abs_id"]};
  EXPECT_THAT(early, testing::UnorderedElementsAre(json(nullptr), json("dup"), json("dup")));
  for (const json& b : out) {
    EXPECT_EQ(b["success"], true);
    EXPECT_EQ(b["error"], nullptr);
    EXPECT_EQ(b["reasoning"], nullptr);
    // The book without an abs_id is "Second", whose author was given as an empty string. That
    // yields a list with one empty name, not an empty list.
    if (b["abs_id"].is_null()) {
      EXPECT_EQ(b["metadata"]["authors"], json::array({""}));
    }
  }
  // "Second" is at index 1 of the request, counted from 0, hence the identifier temp_1. It shows
  // up in the item request but not in the result, where abs_id is null.
  bool temp_asked = false;
  for (const auto& q : abs_.requests()) temp_asked = temp_asked || q.path == "/api/items/temp_1";
  EXPECT_TRUE(temp_asked);

  // Arguments that do not decode refuse the call before anything runs.
  for (const char* bad : {R"({"books":[{"year":1999}]})", R"({"books":[{"series":null}]})",
                          R"({"books":[{"series":[{"sequence":"1"}]}]})", R"({"books":[],"concurrency":-1})",
                          R"({"concurrency":2})"}) {
    // The rows break the request in different ways: a number for the year, null for the series, a
    // series entry without a name, a negative concurrency and no books at all. Each must name
    // `request` in its error.
    const Outcome refused = invoke("process_with_pipeline", {{"request", json::parse(bad)}});
    EXPECT_EQ(refused.status, 1) << bad;
    EXPECT_THAT(refused.result.get<std::string>(), HasSubstr("invalid args `request` for command `process_with_pipeline`"));
    EXPECT_TRUE(refused.events.empty());
  }
}

// A complete book: complete tags, genres, title, author, a description of 50 bytes, a series.
json complete_book(const std::string& id) {
  // The tests take this book as the base and spoil single fields to make it incomplete, so each
  // value here must stay just good enough. The description is at the limit: 50 bytes count as
  // complete.
  return {{"id", id},
          {"title", "Harbor Lights"},
          {"author", "Ann Lee"},
          {"series", json::array({{{"name", "Harbor"}, {"sequence", "1"}}})},
          {"genres", json::array({"Mystery"})},
          {"tags", json::array({"age-adult", "rated-pg", "age-rec-18", "cozy"})},
          {"description", std::string(50, 'd')}};
}

// Skipped books count as processed in the result (2) but not in the total of the events (0). With
// nothing to run there is also no "processing" event, just the first and the last.
TEST_F(PipelineBatch, RunAllWithEveryBookCompleteRunsNothing) {
  write_settings(openai_.api_key());
  const Outcome r = invoke("run_all_enrichment",
                       {{"request", {{"books", json::array({complete_book("a"), complete_book("b")})}}}});
  ASSERT_EQ(r.status, 0) << r.result;
  EXPECT_EQ(openai_.request_count(), 0u);
  EXPECT_EQ(abs_.request_count(), 0u);
  // The first literal uses the delimiter J because its message ends in a parenthesis followed by a
  // quote, which would close a plain raw string too early.
  const std::vector<json> want = {
      json::parse(R"J({"event":"enrichment_progress","payload":{"current":0,"message":"Processing 0 books (2 already complete)","phase":"starting","skipped":2,"total":0}})J"),
      json::parse(R"({"event":"enrichment_progress","payload":{"current":0,"message":"Complete: 0 enriched, 2 skipped, 0 failed","phase":"complete","skipped":2,"total":0}})")};
  EXPECT_EQ(r.events, want);
  EXPECT_EQ(r.result["success"], true);
  EXPECT_EQ(r.result["processed"], 2);
  EXPECT_EQ(r.result["failed"], 0);
  ASSERT_EQ(r.result["books"].size(), 2u);
  const json first = r.result["books"][0];
  // The whole entry is compared, so a skipped book must come back with its own values, null or
  // empty lists for what it did not bring, and the fixed reasoning text.
  EXPECT_EQ(first, json::parse(R"({"id":"a","success":true,"error":null,"title":"Harbor Lights","subtitle":null,
      "author":"Ann Lee","authors":[],"narrator":null,"narrators":[],"series_name":"Harbor","series_sequence":"1",
      "genres":["Mystery"],"tags":["age-adult","rated-pg","age-rec-18","cozy"],"description":")" +
                                std::string(50, 'd') +
                                R"(","themes":[],"tropes":[],"reasoning":"Fully complete - skipped"})"));
  EXPECT_THAT(r.log, HasSubstr("   ✅ 'Harbor Lights' - fully complete, skipping entirely"));
  EXPECT_THAT(r.log, HasSubstr("🚀 Run All Enrichment: 0 to process, 2 fully complete (skipped)"));
}

// Books that lack something run; only the missing aspects take the pipeline's values, complete
// tags are kept, and `force` runs a complete book and takes every aspect.
TEST_F(PipelineBatch, RunAllMergesOnlyWhatIsMissing) {
  write_settings(openai_.api_key());
  // The model's title, author, sequence, genres and tags all differ from those of complete_book,
  // so each check below can tell which side a value came from.
  openai_.set_default(reply(R"({"title":"Model Title","subtitle":"Model Sub","author":"Model Author",
      "authors":["Model Author"],"narrator":"Nia Voice","narrators":["Nia Voice"],"series_name":"Harbor",
      "series_sequence":"2","genres":["Thriller"],"tags":["slow-burn","atmospheric"],
      "description":"A model description that is long enough to be kept as it stands here.",
      "themes":["loss"],"tropes":["heist"]})"));
  json lacking = complete_book("lack");
  lacking["genres"] = json::array();
  // 49 letters and two spaces make 51 bytes, yet the book is expected to need a description: the
  // surrounding blanks do not count towards the 50.
  lacking["description"] = std::string(49, 'd') + "  ";

  const Outcome r = invoke("run_all_enrichment",
                       {{"request", {{"books", json::array({complete_book("done"), lacking})}, {"concurrency", 0}}}});
  ASSERT_EQ(r.status, 0) << r.result;
  // One request for two books: the complete one does not reach the model.
  EXPECT_EQ(openai_.request_count(), 1u);
  EXPECT_THAT(r.log, HasSubstr("   📝 'Harbor Lights' needs: [\"genres\", \"description\"]\n"));
  EXPECT_THAT(r.log, HasSubstr("🚀 Run All: Using concurrency 1"));
  EXPECT_THAT(r.log, HasSubstr("   🏷️  'Harbor Lights' - keeping existing complete tags"));
  const auto progress = payloads(r, "enrichment_progress");
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_EQ(progress[1], json::parse(R"({"current":0,"message":"Enriching 1 books with GPT...","phase":"processing","skipped":1,"total":1})"));
  EXPECT_EQ(progress[2]["message"], "Complete: 1 enriched, 1 skipped, 0 failed");
  // A batch run for one book would send four of these events; within the enrichment only one
  // appears.
  EXPECT_EQ(payloads(r, "pipeline_progress").size(), 1u);
  ASSERT_EQ(r.result["books"].size(), 2u);
  EXPECT_EQ(r.result["books"][0]["id"], "done");
  const json& m = r.result["books"][1];
  EXPECT_EQ(m["id"], "lack");
  // Title, author and series were present, so the model's values are ignored; the sequence stays
  // "1" although the model said "2".
  EXPECT_EQ(m["title"], "Harbor Lights");
  EXPECT_EQ(m["author"], "Ann Lee");
  EXPECT_EQ(m["series_sequence"], "1");
  EXPECT_EQ(m["tags"], json::array({"age-adult", "rated-pg", "age-rec-18", "cozy"}));
  EXPECT_EQ(m["genres"], json::array({"Thriller"}));
  EXPECT_EQ(m["description"], "A model description that is long enough to be kept as it stands here.");
  // Subtitle, narrators and themes are taken from the model as well, though the list of needs in
  // the log and in reasoning does not name them.
  EXPECT_EQ(m["subtitle"], "Model Sub");
  EXPECT_EQ(m["narrators"], json::array({"Nia Voice"}));
  EXPECT_EQ(m["themes"], json::array({"loss"}));
  EXPECT_EQ(m["reasoning"], "Enriched: [\"genres\", \"description\"]");

  // The same complete book that was skipped above now runs with all six aspects listed as needed.
  // Its complete tags are replaced by the model's, and the log line about keeping them must be
  // absent.
  const Outcome forced = invoke("run_all_enrichment",
                            {{"request", {{"books", json::array({complete_book("done")})}, {"force", true}}}});
  ASSERT_EQ(forced.status, 0) << forced.result;
  EXPECT_THAT(forced.log, HasSubstr("needs: [\"tags\", \"genres\", \"title\", \"author\", \"description\", \"series\"] (FORCED)"));
  const json& f = forced.result["books"][0];
  EXPECT_EQ(f["title"], "Model Title");
  EXPECT_EQ(f["author"], "Model Author");
  EXPECT_EQ(f["series_sequence"], "2");
  EXPECT_EQ(f["tags"], json::array({"slow-burn", "atmospheric"}));
  EXPECT_THAT(forced.log, testing::Not(HasSubstr("keeping existing complete tags")));

  // A string is not accepted for force, so the call is refused although its list of books is
  // empty.
  const Outcome refused = invoke("run_all_enrichment", {{"request", {{"books", json::array()}, {"force", "yes"}}}});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.events.empty());
}

}  // namespace
