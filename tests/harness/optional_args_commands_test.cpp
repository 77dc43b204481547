// Optional command arguments end to end through the built quillane-harness binary: an optional
// argument that is absent or null is not given, and the command runs as it does with the
// argument's "not given" value; a value of the wrong kind is still refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "fakes/openai.h"
#include "support/test_support.h"

namespace {

using nlohmann::json;

// Given both to the fake and, in the first test, to the commands' config, so that the two agree.
constexpr const char* kKey = "sk-proj-Optional4Args5Key6";

// The harness inherits the environment of the test process, so the address of the fake is set
// there for the length of one test and then put back.
class OptionalArgs : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string at once, because the pointer from getenv may not survive the setenv
    // below. An unset variable leaves old_url_ without a value, which differs from a variable set
    // to an empty string.
    if (const char* old = std::getenv("QUILLANE_OPENAI_URL")) old_url_ = old;
    setenv("QUILLANE_OPENAI_URL", openai_.base_url().c_str(), 1);
  }
  void TearDown() override {
    // A variable that was unset before is removed again instead of being left empty, so later
    // tests in this process see the environment as it was.
    if (old_url_) setenv("QUILLANE_OPENAI_URL", old_url_->c_str(), 1);
    else unsetenv("QUILLANE_OPENAI_URL");
  }

  test_support::ScopedHome home_;
  fakes::FakeOpenAi openai_{kKey};
  std::optional<std::string> old_url_;
};

TEST_F(OptionalArgs, ForceAbsentOrNullRunsAsNotGiven) {
  const json config = {{"abs_base_url", ""}, {"abs_api_token", ""}, {"abs_library_id", ""},
                       {"openai_api_key", kKey}, {"backup_tags", true}, {"genre_enforcement", true}};
  // Books whose present values are already good, so that force decides whether the model is asked.
  const char* good_description =
      "A lighthouse keeper finds a sealed letter that rewrites the history of her island and of her family.";
  struct Case {
    const char* command;
    json books;
  } cases[] = {
      {"fix_years_batch",
       {{{"id", "y1"}, {"title", "Ember Road"}, {"author", "Ana Vell"}, {"current_year", "1999"}, {"series", nullptr},
         {"description", nullptr}, {"ol_year", "1999"}, {"ol_date", nullptr}, {"gb_year", "1999"}, {"gb_date", nullptr},
         {"provider_year", nullptr}}}},
      {"fix_descriptions_with_gpt",
       {{{"id", "d1"}, {"title", "Ember Road"}, {"author", "Ana Vell"}, {"genres", json::array()},
         {"description", good_description}}}},
      {"fix_authors_batch", {{{"id", "a1"}, {"title", "Ember Road"}, {"current_author", "Ana Vell"}}}},
      {"fix_subtitles_batch",
       {{{"id", "s1"}, {"title", "Ember Road"}, {"author", "Ana Vell"}, {"current_subtitle", "A Novel of the Coast"}}}},
  };
  // One fixed reply for whatever is asked, so that a difference between runs comes from the
  // arguments and not from the model.
  openai_.set_default({.text = "{}"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const json with_false = {{"books", c.books}, {"config", config}, {"force", false}};
    // The run with an explicit false is the baseline that absent and null must match. If it fails
    // there is nothing to compare with, so the assertion ends the test.
    const auto want = test_support::run_harness(QP_HARNESS_BIN, c.command, with_false.dump());
    ASSERT_EQ(want.status, 0) << want.result;

    json absent = with_false;
    absent.erase("force");
    json null_force = with_false;
    null_force["force"] = nullptr;
    for (const json& args : {absent, null_force}) {
      const auto got = test_support::run_harness(QP_HARNESS_BIN, c.command, args.dump());
      EXPECT_EQ(got.status, 0) << args.dump() << ": " << got.result;
      // With exceptions turned off, a reply that is not JSON becomes a discarded value, which
      // equals nothing, so the check fails with the arguments shown instead of throwing. The
      // baseline succeeded, so it is parsed plainly.
      EXPECT_EQ(json::parse(got.result, nullptr, false), json::parse(want.result)) << args.dump();
    }

    // A string where a boolean belongs: leniency towards absent and null must not extend to wrong
    // types. The check below stops after the words invalid type, leaving the rest of the message
    // open.
    json wrong = with_false;
    wrong["force"] = "yes";
    const auto refused = test_support::run_harness(QP_HARNESS_BIN, c.command, wrong.dump());
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.result, testing::StartsWith(std::string("invalid args `force` for command `") + c.command +
                                                    "`: invalid type: "));
  }
}

// Every optional argument of the command table, absent and null: the arguments decode (whatever
// the command then answers without a server or a key).
TEST_F(OptionalArgs, EveryOptionalArgumentMayBeAbsentOrNull) {
  // No server: the commands that read the settings file stop before sending anything.
  const auto dir = home_.data_home() / "Quillane";
  std::filesystem::create_directories(dir);
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the first harness run. The directory has to exist first, as ofstream does not create it.
  std::ofstream(dir / "config.json") << json{{"abs_base_url", ""}, {"abs_api_token", ""}, {"abs_library_id", ""},
                                             {"openai_api_key", ""}, {"librarything_dev_key", ""},
                                             {"backup_tags", true}, {"genre_enforcement", true},
                                             {"custom_providers", json::array()}}
                                            .dump();
  test_support::TempDir empty;
  const json config = {{"abs_base_url", ""}, {"abs_api_token", ""}, {"abs_library_id", ""},
                       {"openai_api_key", ""}, {"backup_tags", true}, {"genre_enforcement", true}};
  const json paths = json::array({empty.path().string()});
  // One case for each optional argument, so a command with several appears several times and a
  // failure names the key at fault.
  struct Case {
    const char* command;
    json required;     // the required arguments
    const char* key;   // the optional one left out, then given as null
  } cases[] = {
      {"normalize_tags_local", {{"tags", json::array({"Cozy"})}}, "durationSeconds"},
      {"normalize_genres_local", {{"genres", json::array({"Fantasy"})}}, "title"},
      {"normalize_genres_local", {{"genres", json::array({"Fantasy"})}}, "series"},
      {"normalize_genres_local", {{"genres", json::array({"Fantasy"})}}, "author"},
      {"quick_title_cleanup", {{"title", "Ember Road (Unabridged)"}}, "author"},
      {"fix_years_batch", {{"books", json::array()}, {"config", config}}, "force"},
      {"import_from_abs", json::object(), "request"},
      {"assign_tags_single", {{"title", "T"}, {"author", "A"}, {"genres", json::array()}, {"config", config}}, "description"},
      {"assign_tags_single", {{"title", "T"}, {"author", "A"}, {"genres", json::array()}, {"config", config}}, "durationMinutes"},
      {"fix_descriptions_with_gpt", {{"books", json::array()}, {"config", config}}, "force"},
      {"fix_authors_batch", {{"books", json::array()}, {"config", config}}, "force"},
      {"fix_subtitles_batch", {{"books", json::array()}, {"config", config}}, "force"},
      {"process_abs_item", {{"absId", "li_1"}}, "initialTitle"},
      {"process_abs_item", {{"absId", "li_1"}}, "initialAuthor"},
      {"scan_library", {{"paths", paths}}, "force"},
      {"scan_library", {{"paths", paths}}, "scanMode"},
      {"scan_library", {{"paths", paths}}, "selectiveFields"},
      {"scan_library", {{"paths", paths}}, "enableTranscription"},
      {"rescan_fields", {{"paths", paths}, {"fields", json::array({"genres"})}}, "enableTranscription"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.key);
    json with_null = c.required;
    with_null[c.key] = nullptr;
    // required never holds the key, so it serves as the absent form as it stands.
    for (const json& args : {c.required, with_null}) {
      const auto r = test_support::run_harness(QP_HARNESS_BIN, c.command, args.dump());
      // The status is not checked, because a command may rightly fail later without a server or
      // key. Refused arguments are told apart by the prefix that the wrong-type check above also
      // expects.
      EXPECT_THAT(r.result, testing::Not(testing::StartsWith("invalid args"))) << args.dump();
    }
  }
}

}  // namespace
