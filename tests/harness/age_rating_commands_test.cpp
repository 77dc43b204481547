// The age-rating commands end to end through the built quillane-harness binary, with HOME in a
// temporary folder, the fake OpenAI API and the fake provider service on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "fakes/openai.h"
#include "fakes/provider.h"
#include "support/test_support.h"

namespace {

using nlohmann::json;
using test_support::HarnessRun;
using testing::HasSubstr;
using testing::StartsWith;

// The batch test gives this same key to the fake API and to the settings file, so the binary
// presents the key the fake was built with.
constexpr const char* kKey = "sk-proj-Harness4Age5Rating6";

// The args object is serialised whole, and its top-level names are the command's argument names.
// The caller gets back the exit status and the printed result as text, since a refused call does
// not print JSON.
HarnessRun harness(const std::string& name, const json& args) {
  return test_support::run_harness(QP_HARNESS_BIN, name, args.dump());
}

// Takes raw text rather than JSON so that a test can also store a file that does not parse. A
// second call replaces the earlier file.
void write_settings(const test_support::ScopedHome& home, const std::string& text) {
  const auto dir = home.data_home() / "Quillane";
  // An ofstream does not create missing folders, so without this step the write would fail
  // silently and the binary would find no settings.
  std::filesystem::create_directories(dir);
  // The stream is a temporary, so it is flushed and closed at the semicolon, before the binary can
  // read the file.
  std::ofstream(dir / "config.json") << text;
}

// With std::nullopt the openai_api_key field is left out altogether, rather than written as null
// or as an empty string.
json settings(json providers, std::optional<std::string> key) {
  json s = {{"abs_base_url", ""},      {"abs_api_token", ""},           {"abs_library_id", ""},
            {"backup_tags", true},     {"genre_enforcement", true},     {"custom_providers", providers}};
  if (key) s["openai_api_key"] = *key;
  return s;
}

// The optional fields are absent, not null. A brace list such as {"YA"} becomes a one-element JSON
// array here, which is the shape genres needs.
json request(const std::string& title, json genres) {
  return {{"title", title}, {"author", "Some Author"}, {"genres", genres}};
}

// The complete answer for a book decided from its own metadata. sources_used is fixed to
// existing_metadata, so a result that drew on a provider cannot be compared with this helper.
json success(const char* category, int min_age, const char* rating, json tags, const char* confidence,
             const char* reasoning) {
  return {{"success", true},         {"age_category", category}, {"min_age", min_age},
          {"content_rating", rating}, {"age_tags", tags},         {"confidence", confidence},
          {"reasoning", reasoning},   {"sources_used", {"existing_metadata"}}, {"error", nullptr}};
}

// A failed book still carries every field: null for the single values, empty arrays for the two
// lists, and the message in error.
json failure(const std::string& error) {
  return {{"success", false},         {"age_category", nullptr}, {"min_age", nullptr},
          {"content_rating", nullptr}, {"age_tags", json::array()}, {"confidence", nullptr},
          {"reasoning", nullptr},     {"sources_used", json::array()}, {"error", error}};
}

TEST(AgeRatingCommandsThroughHarness, KeywordRulesWithoutKeyOrProviders) {
  REQUIRE_SESSION_BUS();
  test_support::ScopedHome home;
  write_settings(home, settings(json::array(), std::nullopt).dump());
  json picture = request("Tiny Steps", {"Picture Books"});
  // The series is there to compete with the genre. The expected answer is ages 3-5 with the
  // picture book reasoning, so the genre has to win over the series.
  picture["series"] = "Percy Jackson";
  // Each row compares the whole result object, so a change in any tag, confidence or reasoning
  // text fails it. When Children and Erotica meet, the children's rule is expected to win, with
  // only medium confidence.
  struct Case {
    const char* name;
    json request;
    json want;
  } cases[] = {
      {"picture book with a middle-grade series", picture,
       success("Children's 3-5", 3, "G", {"age-childrens", "rated-g", "age-rec-3", "for-kids"}, "high",
               "Genre indicates picture book/board book")},
      {"YA", request("Shards", {"YA"}),
       success("Teen 13-17", 13, "PG-13", {"age-teens", "rated-pg13", "age-rec-14", "for-teens"}, "high",
               "Young adult genre or known YA series")},
      {"children and erotica", request("Mixed Shelf", {"Children", "Erotica"}),
       success("Children's 6-8", 6, "G", {"age-childrens", "rated-g", "age-rec-6", "for-kids"}, "medium",
               "Generic children's genre detected")},
      {"array form with nulls and an extra key ignored",
       json::array({"Array Book", "", nullptr, nullptr, {"Erotica"}, nullptr}),
       success("Adult", 18, "R", {"age-adult", "rated-r", "age-rec-18", "not-for-kids"}, "high",
               "Adult/erotic content genre detected")},
      {"no rule and no key", request("Cold Harbour", json::array()), failure("No OpenAI API key configured")},
  };
  for (const auto& c : cases) {
    json req = c.request;
    // The extra id must be ignored by the command. It goes on object requests only, because
    // indexing a JSON array with a string key throws, and the array form has no place for names.
    if (req.is_object()) req["id"] = "li_123";
    const HarnessRun r = harness("resolve_book_age_rating", {{"request", req}});
    // The row without a rule or key also exits with 0: a book that cannot be rated is reported
    // inside the JSON, not through the status. The assertion is fatal because parsing an error
    // text below would throw.
    ASSERT_EQ(r.status, 0) << c.name << ": " << r.result;
    EXPECT_EQ(json::parse(r.result), c.want) << c.name;
  }
}

// Unlike a book that cannot be rated, a request that cannot be decoded ends the command with
// status 1 and a plain text message.
TEST(AgeRatingCommandsThroughHarness, UndecodableRequestsAreRefused) {
  REQUIRE_SESSION_BUS();
  test_support::ScopedHome home;
  write_settings(home, settings(json::array(), std::nullopt).dump());
  json no_genres = {{"title", "T"}, {"author", "A"}};
  json null_genres = {{"title", "T"}, {"author", "A"}, {"genres", nullptr}};
  json number_title = {{"title", 5}, {"author", "A"}, {"genres", json::array()}};
  // The array form takes six positions. These two arrays lie one below and one above that, with a
  // valid genres array in fifth place, so that the length alone is wrong.
  json five = json::array({"T", "A", nullptr, nullptr, json::array()});
  json seven = json::array({"T", "A", nullptr, nullptr, json::array(), nullptr, nullptr});
  struct Case {
    const char* command;
    json args;
    std::string part;
  } cases[] = {
      {"resolve_book_age_rating", {{"request", no_genres}}, "missing field `genres`"},
      {"resolve_book_age_rating", {{"request", null_genres}}, "invalid type: null"},
      {"resolve_book_age_rating", {{"request", number_title}}, "invalid type: integer `5`"},
      {"resolve_book_age_rating", {{"request", "text"}}, "expected struct AgeRatingRequest"},
      {"resolve_book_age_rating", {{"request", five}}, "expected struct AgeRatingRequest with 6 elements"},
      {"resolve_book_age_rating", {{"request", seven}}, "invalid length 7"},
      {"resolve_book_age_rating", json::object(), "request"},
      {"resolve_age_ratings_batch", {{"requests", {request("T", json::array()), five}}},
       "expected struct AgeRatingRequest with 6 elements"},
      {"resolve_age_ratings_batch", {{"requests", nullptr}}, "invalid type: null"},
  };
  for (const auto& c : cases) {
    const HarnessRun r = harness(c.command, c.args);
    EXPECT_EQ(r.status, 1) << c.args;
    // The message must name the argument that failed. The row with empty args contains neither
    // name and belongs to the single-book command, so it falls to "request".
    EXPECT_THAT(r.result, StartsWith(std::string("invalid args `") + (c.args.contains("requests") ? "requests" : "request")))
        << c.args;
    EXPECT_THAT(r.result, HasSubstr(c.part)) << c.args;
  }
}

// Three books take three routes: Little Picture is settled by a genre rule, Broken Answer gets a
// model reply that does not parse, and Grey Orchard combines a provider match with a model reply.
TEST(AgeRatingCommandsThroughHarness, BatchKeepsOrderAndIsolatesAFailure) {
  REQUIRE_SESSION_BUS();
  test_support::ScopedHome home;
  fakes::FakeOpenAi openai(kKey);
  fakes::FakeProvider providers;
  providers.set("hc", {json::array({{{"title", "Grey Orchard"}, {"genres", {"Literary Fiction"}}}}),
                       fakes::ProviderMode::Matches, std::nullopt, std::chrono::milliseconds(0)});
  // The list needs the fake's address, so it is built after the fake has started. The name, not
  // the provider_id, is what sources_used is expected to show later.
  const json provider_list = json::array(
      {{{"name", "Hardcover"}, {"provider_id", "hc"}, {"base_url", providers.base_url()}, {"enabled", true},
        {"priority", 5}}});
  write_settings(home, settings(provider_list, kKey).dump());
  // The binary inherits this process's environment, so the variable is changed here. The old value
  // is copied into a string because the pointer from getenv may not survive the setenv call.
  std::optional<std::string> old_url;
  if (const char* old = std::getenv("QUILLANE_OPENAI_URL")) old_url = old;
  setenv("QUILLANE_OPENAI_URL", openai.base_url().c_str(), 1);

  openai.on_prompt("TITLE: \"Broken Answer\"", {"this is not JSON"});
  // The reply is deliberately thin, with a null min_age and a single tag, so the tags expected
  // further down must be completed by the command.
  openai.on_prompt("TITLE: \"Grey Orchard\"",
                   {R"({"age_category":"Adult","min_age":null,"content_rating":"PG","age_tags":["age-adult"],)"
                    R"("confidence":"high","reasoning":"literary"})"});
  const json batch = {{"requests",
                       {request("Little Picture", {"Board Book"}), request("Broken Answer", {"Drama"}),
                        request("Grey Orchard", {"Fiction"})}}};
  const HarnessRun r = harness("resolve_age_ratings_batch", batch);
  // Restored before the first assertion, because a failing ASSERT returns from the test at once
  // and would leave the fake's address behind for later tests.
  if (old_url) setenv("QUILLANE_OPENAI_URL", old_url->c_str(), 1);
  else unsetenv("QUILLANE_OPENAI_URL");
  ASSERT_EQ(r.status, 0) << r.result;
  const json got = json::parse(r.result);
  // Guards the indexing below, since reading past the end of a const JSON array is undefined.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]["age_category"], "Children's 3-5");
  EXPECT_EQ(got[0]["sources_used"], json({"existing_metadata"}));  // no match for this title
  EXPECT_EQ(got[1]["success"], false);
  EXPECT_THAT(got[1]["error"].get<std::string>(),
              StartsWith("Failed to parse GPT age rating response: "));
  EXPECT_THAT(got[1]["error"].get<std::string>(), testing::EndsWith(". Raw: this is not JSON"));
  // The model sent only age-adult. The other tags are added: rated-pg follows the PG rating, and
  // age-rec-16 and not-for-kids appear although min_age itself stays null.
  EXPECT_EQ(got[2], (json{{"success", true},
                          {"age_category", "Adult"},
                          {"min_age", nullptr},
                          {"content_rating", "PG"},
                          {"age_tags", {"age-adult", "rated-pg", "age-rec-16", "not-for-kids"}},
                          {"confidence", "high"},
                          {"reasoning", "literary"},
                          {"sources_used", {"existing_metadata", "Hardcover"}},
                          {"error", nullptr}}));
  // The model was asked for the two books no rule decided, one after the other, and the third
  // prompt holds the provider's genre.
  const auto reqs = openai.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_THAT(reqs[0].prompt, HasSubstr("TITLE: \"Broken Answer\""));
  // The book's own genre comes first and the provider's is appended to it.
  EXPECT_THAT(reqs[1].prompt, HasSubstr("GENRES FROM ALL SOURCES:\nFiction, Literary Fiction\n"));
  EXPECT_EQ(openai.peak_in_flight(), 1u);
}

// Erotica is decided by a rule in the keyword test even without a key, yet here it fails, so
// settings that cannot be read stop a book before any rule applies.
TEST(AgeRatingCommandsThroughHarness, UnreadableSettingsFailEveryBookButNotTheCommand) {
  REQUIRE_SESSION_BUS();
  test_support::ScopedHome home;
  write_settings(home, "{ not json");
  const HarnessRun single = harness("resolve_book_age_rating", {{"request", request("T", {"Erotica"})}});
  ASSERT_EQ(single.status, 0) << single.result;
  const json one = json::parse(single.result);
  EXPECT_EQ(one["success"], false);
  EXPECT_THAT(one["error"].get<std::string>(), StartsWith("Failed to load config: "));

  const HarnessRun batch =
      harness("resolve_age_ratings_batch", {{"requests", {request("A", {"Erotica"}), request("B", {"YA"})}}});
  ASSERT_EQ(batch.status, 0) << batch.result;
  // Both books must give exactly the single command's result, so the error text cannot depend on
  // the title or the genres.
  EXPECT_EQ(json::parse(batch.result), json({one, one}));

  // With no books there is nothing to fail, so the broken settings go unreported and the result is
  // an empty array.
  const HarnessRun empty = harness("resolve_age_ratings_batch", {{"requests", json::array()}});
  ASSERT_EQ(empty.status, 0) << empty.result;
  EXPECT_EQ(empty.result, "[]");
}

}  // namespace
