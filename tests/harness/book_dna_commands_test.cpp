// The Book DNA commands end to end through the built quillane-harness binary, with HOME in a
// temporary folder and the fake OpenAI API on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
using testing::ElementsAre;
using testing::StartsWith;

constexpr const char* kKey = "sk-test-abcdef0123456789";
// The reply names no spectrums. BatchReportsInFinishingOrderWithinTheWorkerCount relies on that:
// it expects the seven spectrum tags to be filled in with the value 0.
constexpr const char* kProfile =
    R"({"length": "long", "humor_type": "none", "shelves": ["epic-fantasy"], "moods": [{"mood": "tension", "intensity": 8}]})";

// One finished run of the binary. The status stays -1 until invoke() stores the real one, so a
// default object cannot pass for a success.
struct Invoked {
  int status = -1;
  std::string text;        // the result line as printed
  json result;             // the parsed result, or the error text as a JSON string
  std::vector<json> events;  // {"event":..., "payload":...} in the order they were sent
};

// Each test gets its own temporary HOME and its own fake API, so the profile cache starts empty.
// Runs within one test share that HOME, which is how a later run can be answered from what an
// earlier one stored. A test writes the settings file, scripts the fake's replies, then calls
// invoke() and compares the result, the events and the fake's request count.
class DnaCommands : public testing::Test {
 protected:
  // The binary learns the fake's address from this variable, so it has to be set before the first
  // invoke(). The last argument, 1, replaces a value already present in the environment.
  void SetUp() override { setenv("QUILLANE_OPENAI_URL", fake_.base_url().c_str(), 1); }
  void TearDown() override { unsetenv("QUILLANE_OPENAI_URL"); }

  // Settings that hold every secret themselves, so that no credential store is asked.
  void write_settings(const std::string& key, std::uint64_t workers) {
    const json c = {{"abs_base_url", ""},  {"abs_api_token", "t"},           {"abs_library_id", ""},
                    {"openai_api_key", key}, {"librarything_dev_key", ""},   {"backup_tags", true},
                    {"genre_enforcement", true}, {"concurrency_metadata", workers}, {"custom_providers", json::array()}};
    write_settings_text(c.dump());
  }
  // Takes raw text so that a test can also store settings the binary must refuse. A second call
  // replaces the whole file, which lets a test change the key between two runs.
  void write_settings_text(const std::string& text) {
    const auto dir = home_.data_home() / "Quillane";
    std::filesystem::create_directories(dir);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a later invoke() starts the process that reads the file.
    std::ofstream(dir / "config.json") << text;
  }

  // Static because it needs nothing from the fixture: the settings reach the process through HOME
  // and the fake's address through the environment.
  static Invoked invoke(const std::string& name, const json& args) {
    std::string err;
    const auto r = test_support::run_harness(QP_HARNESS_BIN, name, args.dump(), &err);
    Invoked out;
    out.status = r.status;
    out.text = r.result;
    // Only a successful result is parsed. Error text is wrapped as a JSON string instead, so tests
    // read it with get<std::string>() and a plain message does not throw in the parser.
    out.result = r.status == 0 ? json::parse(r.result) : json(r.result);
    std::istringstream lines(err);
    // Events share stderr with whatever else the process prints there. Only lines with the event
    // prefix are taken, in the order they were written.
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with("{\"event\"")) out.events.push_back(json::parse(line));
    return out;
  }

  // Fills in five fields and leaves the optional ones out, which the object form allows. The array
  // form tested in SettingsAndArgumentErrors needs all eleven values.
  static json item(const std::string& id, const std::string& title, json tags = json::array()) {
    return {{"id", id}, {"title", title}, {"author", "Ilsa Varden"}, {"genres", json::array()}, {"tags", tags}};
  }
  static json batch(json items) { return {{"request", {{"items", std::move(items)}}}}; }

  test_support::ScopedHome home_;
  fakes::FakeOpenAi fake_{kKey};
};

std::vector<std::string> names(const Invoked& r) {
  std::vector<std::string> out;
  for (const auto& e : r.events) out.push_back(e.at("event"));
  return out;
}

TEST_F(DnaCommands, BatchReportsInFinishingOrderWithinTheWorkerCount) {
  write_settings(kKey, 2);
  // With two workers: A is held while the other worker does B, C and D one after the other; A
  // answers only after D's answer has gone out (and then after a delay), so it finishes last. B
  // answers only once A has come too, so both workers are seen busy at once whatever the load.
  fake_.on_prompt("Title: Book A\n", {.text = kProfile, .delay = 600ms, .hang = true});
  fake_.on_prompt("Title: Book B\n", {.text = kProfile, .after_requests = 2});
  fake_.set_default({.text = kProfile});
  // invoke() blocks until the process ends, so the held reply has to be released from another
  // thread, started beforehand.
  std::jthread release([this] {
    // Four requests mean that D has been asked for, but not yet answered. Waiting until at most
    // one call is in flight leaves only A open, so releasing it cannot let A overtake D.
    fake_.wait_for_requests(4);
    fake_.wait_for_in_flight_at_most(1);
    fake_.release_hangs();
  });
  const Invoked r = invoke("generate_book_dna_batch",
                       batch({item("a", "Book A", {"fantasy", "dna:length:short"}), item("b", "Book B"),
                              item("c", "Book C"), item("d", "Book D")}));
  release.join();
  ASSERT_EQ(r.status, 0) << r.result;
  // Equality checks both sides: more than 2 would break the configured limit, and 1 would mean
  // that the books were done one by one.
  EXPECT_EQ(fake_.peak_in_flight(), 2u);
  EXPECT_EQ(fake_.request_count(), 4u);

  // Results come in finishing order, not in request order, so book A, sent first, is found at
  // index 3.
  std::vector<std::string> ids;
  for (const auto& res : r.result) ids.push_back(res.at("id"));
  EXPECT_THAT(ids, ElementsAre("b", "c", "d", "a"));
  const json& a = r.result.at(3);
  const json dna = {"dna:length:long", "dna:humor:none", "dna:shelf:epic-fantasy",
                    "dna:spectrum:dark-light:0", "dna:spectrum:serious-funny:0", "dna:spectrum:plot-character:0",
                    "dna:spectrum:simple-complex:0", "dna:spectrum:action-contemplative:0",
                    "dna:spectrum:intimate-epic-scope:0", "dna:spectrum:world-density:0", "dna:mood:tension:8"};
  EXPECT_EQ(a.at("success"), true);
  EXPECT_EQ(a.at("dna_tags"), dna);
  // The plain tag is kept and comes first. The old dna:length:short is dropped, and the new DNA
  // tags follow in their own order.
  json merged = json::array({"fantasy"});
  for (const auto& t : dna) merged.push_back(t);
  EXPECT_EQ(a.at("merged_tags"), merged);
  EXPECT_EQ(a.at("error"), nullptr);

  ASSERT_THAT(names(r), ElementsAre("dna-progress", "dna-progress", "dna-progress", "dna-progress", "dna-complete"));
  // "current" is the book's position in the request, not a running count: B, C, D and A finish in
  // that order and report 2, 3, 4 and 1.
  std::vector<std::uint64_t> current;
  for (int i = 0; i < 4; ++i) current.push_back(r.events[i].at("payload").at("current"));
  EXPECT_THAT(current, ElementsAre(2u, 3u, 4u, 1u));
  EXPECT_EQ(r.events[3].at("payload"),
            (json{{"current", 1}, {"total", 4}, {"id", "a"}, {"title", "Book A"}, {"success", true}, {"error", nullptr}}));
  EXPECT_EQ(r.events[4].at("payload"), (json{{"failed", 0}, {"success", 4}, {"total", 4}}));
}

TEST_F(DnaCommands, CachedBookNeedsNoKey) {
  write_settings(kKey, 4);
  fake_.set_default({.text = kProfile});
  // This run has a key and fills the cache through the single-book command. The batch command
  // below reads the same cache.
  ASSERT_EQ(invoke("generate_book_dna", {{"request", item("x", "Cached Book")}}).status, 0);
  ASSERT_EQ(fake_.request_count(), 1u);

  write_settings("", 4);
  // The lower-case title with a trailing space must still find the stored "Cached Book", so the
  // lookup ignores case and outer blanks.
  const Invoked r = invoke("generate_book_dna_batch",
                       batch({item("1", "cached book "), item("2", "Fresh Book", {"dna:pov:second", "keep"})}));
  ASSERT_EQ(r.status, 0) << r.result;
  // Still the one request from the first run: the cached book needs none, and the fresh one fails
  // before anything is sent.
  EXPECT_EQ(fake_.request_count(), 1u);
  ASSERT_EQ(r.result.size(), 2u);
  // With four workers the finishing order is open, so the results are told apart by id.
  for (const auto& res : r.result) {
    if (res.at("id") == "1") {
      EXPECT_EQ(res.at("success"), true);
      EXPECT_FALSE(res.at("dna_tags").empty());
    } else {
      // A failed item keeps its tags as they came, the old dna: tag included. The command itself
      // still ends with status 0.
      EXPECT_EQ(res, (json{{"id", "2"}, {"success", false}, {"dna_tags", json::array()},
                           {"merged_tags", {"dna:pov:second", "keep"}}, {"error", "No OpenAI API key configured"}}));
    }
  }
  // Two progress events, one for each book whether it succeeded or not, and the closing event.
  ASSERT_EQ(r.events.size(), 3u);
  EXPECT_EQ(r.events.back(), (json{{"event", "dna-complete"}, {"payload", {{"failed", 1}, {"success", 1}, {"total", 2}}}}));
}

TEST_F(DnaCommands, EmptyBatchAndEmptyAnswers) {
  write_settings(kKey, 4);
  const Invoked empty = invoke("generate_book_dna_batch", batch(json::array()));
  ASSERT_EQ(empty.status, 0);
  EXPECT_EQ(empty.result, json::array());
  // Even with no books the closing event is sent, so a listener waiting for it is not left
  // hanging.
  EXPECT_EQ(empty.events, (std::vector<json>{
                              {{"event", "dna-complete"}, {"payload", {{"failed", 0}, {"success", 0}, {"total", 0}}}}}));

  // A model answer of {} is a failure and is not kept: the next run asks again.
  fake_.set_default({.text = "{}"});
  // The loop number doubles as the expected total of requests: 1 after the first run, 2 after the
  // second. A cached failure would leave the total at 1.
  for (std::size_t run = 1; run <= 2; ++run) {
    const Invoked r = invoke("generate_book_dna_batch", batch({item("e", "Empty Answer")}));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.result.at(0).at("success"), false);
    EXPECT_THAT(r.result.at(0).at("error").get<std::string>(), StartsWith("Invalid JSON from GPT: "));
    EXPECT_EQ(r.events.back().at("payload"), (json{{"failed", 1}, {"success", 0}, {"total", 1}}));
    EXPECT_EQ(fake_.request_count(), run);
  }
}

TEST_F(DnaCommands, SettingsAndArgumentErrors) {
  // The file is valid JSON, but the field holds a number where the other settings hold a string,
  // so loading fails on the type.
  write_settings_text("{\"abs_base_url\": 1}");
  for (const char* name : {"generate_book_dna_batch", "generate_book_dna"}) {
    const json args = std::string(name) == "generate_book_dna" ? json{{"request", item("a", "A")}}
                                                               : batch({item("a", "A")});
    const Invoked r = invoke(name, args);
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_THAT(r.result.get<std::string>(), StartsWith("Failed to load config: ")) << name;
    // Unlike an empty batch, a call that fails on its settings sends no event at all, not even the
    // closing one.
    EXPECT_TRUE(r.events.empty()) << name;
  }
  EXPECT_EQ(fake_.request_count(), 0u);

  // Replaces the unreadable settings, so that the errors below can come only from the arguments.
  write_settings(kKey, 4);
  // The request is any JSON value, since the cases cover objects, positional arrays and a bare
  // string. The error is only a part of the full message.
  struct Case {
    json request;
    const char* error;
  } cases[] = {
      {[] { auto i = item("a", "A"); i["year"] = 2001; return i; }(), "invalid type: integer `2001`, expected a string"},
      {[] { auto i = item("a", "A"); i["series_sequence"] = 2; return i; }(), "invalid type: integer `2`"},
      {[] { auto i = item("a", "A"); i["duration_minutes"] = "60"; return i; }(), "invalid type: string \"60\""},
      {json::array({"a", "A"}), "invalid length 2, expected struct GenerateDnaRequest with 11 elements"},
      // Every one of the eleven values must be there, the optional ones too.
      {json::array({"a", "A", "Ilsa Varden", nullptr, json::array(), json::array()}),
       "invalid length 6, expected struct GenerateDnaRequest with 11 elements"},
      {json::array({"a", "A", "Ilsa Varden", nullptr, json::array(), json::array(), nullptr, nullptr, nullptr, nullptr}),
       "invalid length 10, expected struct GenerateDnaRequest with 11 elements"},
      {json::array({"a", "A", "Ilsa Varden", nullptr, json::array(), json::array(), nullptr, nullptr, nullptr, nullptr,
                    nullptr, nullptr}),
       "invalid length 12, expected fewer elements in array"},
      {json("a"), "invalid type: string \"a\", expected struct GenerateDnaRequest"},
  };
  for (const auto& c : cases) {
    const Invoked r = invoke("generate_book_dna", {{"request", c.request}});
    EXPECT_EQ(r.status, 1) << c.request;
    EXPECT_THAT(r.result.get<std::string>(), testing::HasSubstr(c.error)) << c.request;
  }
  EXPECT_EQ(fake_.request_count(), 0u);

  // All eleven values, alone and as a batch item: taken.
  fake_.set_default({.text = kProfile});
  const json eleven = json::array({"a", "Array Book", "Ilsa Varden", nullptr, json::array(), json::array(), nullptr,
                                   nullptr, nullptr, nullptr, nullptr});
  const Invoked one = invoke("generate_book_dna", {{"request", eleven}});
  ASSERT_EQ(one.status, 0) << one.result;
  EXPECT_EQ(one.result.at("success"), true) << one.result;
  const Invoked many = invoke("generate_book_dna_batch", batch(json::array({eleven})));
  ASSERT_EQ(many.status, 0) << many.result;
  ASSERT_EQ(many.result.size(), 1u);
  EXPECT_EQ(many.result.at(0).at("success"), true);
  json six = eleven;
  // Drops everything from index 6 on, leaving the first six values. One such item makes the whole
  // batch fail with status 1 instead of giving one failed result.
  six.erase(six.begin() + 6, six.end());
  const Invoked short_item = invoke("generate_book_dna_batch", batch(json::array({six})));
  EXPECT_EQ(short_item.status, 1);
  EXPECT_THAT(short_item.result.get<std::string>(),
              testing::HasSubstr("invalid length 6, expected struct GenerateDnaRequest with 11 elements"));
}

TEST_F(DnaCommands, MigrationCleansCachedProfiles) {
  write_settings(kKey, 4);
  fake_.set_default({.text = R"({"pacing": "fast", "comp_vibes": ["tidal-noir"], "comp_authors": ["tana-french"]})"});
  // Both books store the same profile, but only Glass Harbor is listed in the migration request.
  // That is why two entries are counted and one is cleaned.
  ASSERT_EQ(invoke("generate_book_dna", {{"request", item("x", "Glass Harbor")}}).status, 0);
  ASSERT_EQ(invoke("generate_book_dna", {{"request", item("y", "Other Book")}}).status, 0);

  // The series was not known when the profile was made: the migration learns it now.
  const json request = {{"books", json::array({{{"title", "glass harbor"}, {"author", "Ilsa Varden"},
                                                {"series_name", "Tidal Cities"}},
                                               json::array({"Missing", "Nobody", nullptr})})}};
  const Invoked first = invoke("migrate_dna_cache", {{"request", request}});
  ASSERT_EQ(first.status, 0) << first.result;
  // The raw text is compared because parsing into nlohmann::json sorts the keys, which would hide
  // a change in their order. The listed book that has no cache entry does not count as an error.
  EXPECT_EQ(first.text,
            R"({"total_entries":2,"cleaned_entries":1,"comp_vibes_removed":1,"comp_authors_removed":0,"errors":0})");
  // Running the migration again finds nothing left to clean, so it can be repeated without further
  // effect.
  const Invoked second = invoke("migrate_dna_cache", {{"request", request}});
  EXPECT_EQ(second.result.at("cleaned_entries"), 0);

  // The cleaned profile is what the book now gets.
  write_settings("", 4);
  // Without a key only the cache can answer, so success here proves that the cleaned profile was
  // written back. The comparable author stays; only the vibe sharing a word with the series name
  // is gone.
  const Invoked after = invoke("generate_book_dna", {{"request", item("x", "Glass Harbor")}});
  ASSERT_EQ(after.status, 0);
  EXPECT_THAT(after.result.at("dna_tags"), testing::Contains("dna:comp-author:tana-french"));
  EXPECT_THAT(after.result.at("dna_tags"), testing::Not(testing::Contains("dna:comp-vibe:tidal-noir")));

  // The author is required: one book without it rejects the whole call.
  const Invoked bad = invoke("migrate_dna_cache", {{"request", {{"books", json::array({{{"title", "t"}}})}}}});
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.result.get<std::string>(), testing::HasSubstr("missing field `author`"));
}

}  // namespace
