/*
 * Exercises the real command table: lookup by name, the answers for unknown and unwired names, and
 * several commands run from end to end. Calls go in by two roads: call_sync passes a value tree to
 * dispatch, and call_text parses JSON text and passes it to invoke_handler; both wait for the
 * outcome through a promise. Tests that touch settings hold a ScopedHome while they make their
 * calls, so that the files they look for are their own.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "config/config.h"
#include "main/invoke.h"
#include "platform/json_record.h"
#include "support/test_support.h"

namespace {

// One call through dispatch; a synchronous command must have settled when dispatch returns,
// the others are waited for.
app::Outcome call_sync(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
  // The promise is shared with the resolver, so a call that settles after the time limit below
  // still has a live promise to write to, even though this function has returned.
  auto settled = std::make_shared<std::promise<app::Outcome>>();
  auto outcome = settled->get_future();
  app::dispatch({name, std::move(args), nullptr, [settled](app::Outcome o) { settled->set_value(std::move(o)); }});
  const app::Command* row = app::find_command(name);
  // A name that is not in the table counts as synchronous, since dispatch answers it with the
  // not-found error at once. Waiting zero seconds only asks whether the outcome is already there.
  if (!row || row->mode == app::Mode::Sync) {
    EXPECT_EQ(outcome.wait_for(std::chrono::seconds(0)), std::future_status::ready)
        << name << " did not settle before dispatch returned";
  }
  // The limit turns a command that never settles into a failed outcome; a plain get() would hang
  // the whole test run.
  if (outcome.wait_for(std::chrono::minutes(2)) != std::future_status::ready) return {false, "<not settled>"};
  return outcome.get();
}

// Wrong names are picked around the lengths of real ones, so a lookup that goes by length first
// and compares loosely afterwards would be caught. For example, remove_dna_tagz has the 15 bytes
// of remove_dna_tags and differs only in the last.
TEST(CommandTable, NameMatchingIsExactAndByLength) {
  struct Case {
    std::string name;
    bool found;
  };
  // The name with the zero byte needs the explicit length 11; built from the literal alone, the
  // string would end at the zero and equal get_config.
  const Case cases[] = {
      {"get_config", true},
      {"save_config", true},
      {"reset_providers_to_defaults", true},   // 27 bytes, the longest
      {"search_all_custom_providers", true},   // 27 bytes
      {"get_Config", false},                   // case differs
      {"get_config ", false},                  // trailing blank
      {" get_config", false},
      {"get_confi", false},                    // 9 bytes
      {"get_config_", false},                  // 11 bytes, no such name
      {"reset_providers_to_defaultss", false}, // 28 bytes
      {"", false},
      {std::string("get_config\0", 11), false},
      {"GET_CONFIG", false},
      {"remove_dna_tag", false},
      {"remove_dna_tagz", false},              // same length as a real name
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app::find_command(c.name) != nullptr, c.found) << '"' << c.name << '"';
    if (c.found) {
      EXPECT_EQ(app::find_command(c.name)->name, c.name);
    }
  }
}

TEST(CommandTable, EveryRowIsFoundByItsNameAndNoNearMiss) {
  // A set, so two rows with the same name would count once and the total at the end would come out
  // too small.
  std::set<std::string_view> names;
  for (const auto& row : app::command_table()) {
    names.insert(row.name);
    const app::Command* found = app::find_command(row.name);
    ASSERT_NE(found, nullptr) << row.name;
    EXPECT_EQ(found->name, row.name);
    std::string upper(row.name);
    // The arithmetic expects a lowercase ASCII letter in front, as in get_config, which becomes
    // Get_config.
    upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
    EXPECT_EQ(app::find_command(upper), nullptr) << upper;
    std::string last_changed(row.name);
    // A final x is turned into y, so the changed name differs from the real one in every case.
    last_changed.back() = last_changed.back() == 'x' ? 'y' : 'x';
    // The changed name may happen to be another command's real name; those already collected are
    // left out of the check.
    if (!names.count(last_changed)) {
      EXPECT_EQ(app::find_command(last_changed), nullptr) << last_changed;
    }
  }
  // Adding or removing a command means changing this number too.
  EXPECT_EQ(names.size(), 88u);
}

TEST(CommandTable, UnknownNamesAreRejectedAsNotFound) {
  struct Case {
    std::string name;
  };
  // Besides near misses of get_config, there are names of 9 and 28 bytes, one at each side of the
  // lengths tried in the matching test.
  const Case cases[] = {{"get_Config"}, {"get_config "}, {"abcdefghi"}, {"abcdefghijklmnopqrstuvwxyzab"}, {"nope"}};
  for (const auto& c : cases) {
    // For an unknown name invoke_handler returns false and must leave the resolver uncalled. It is
    // dispatch that turns this into a settled error, so the caller still gets one answer, not two.
    EXPECT_FALSE(app::invoke_handler({c.name, nlohmann::json::object(), nullptr, [](app::Outcome) {
                                        ADD_FAILURE() << "a call that was not handled was settled";
                                      }}));
    const app::Outcome out = call_sync(c.name);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.body, "Command " + c.name + " not found");
  }
}

TEST(CommandTable, RowsNotYetWiredAnswerAPlainError) {
  int unwired = 0;
  for (const auto& row : app::command_table()) {
    // A row without a run function has no body yet. Only synchronous ones are tried here.
    if (row.run || row.mode != app::Mode::Sync) continue;
    ++unwired;
    const app::Outcome out = call_sync(std::string(row.name));
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.body, "Command " + std::string(row.name) + " is not available in this build");
  }
  // With no unwired row the loop has checked nothing, so the test reports a skip instead of a
  // pass.
  if (unwired == 0) GTEST_SKIP() << "every synchronous row is wired";
}

// Runs both filters on the same list. Each tag must land in exactly one of the two answers, in its
// old order and with duplicates kept. The prefix is the exact lowercase "dna:": that text alone
// counts, while "DNA:pace", "dna" and " dna:x" with its leading blank do not.
TEST(CommandTable, DnaTagFiltersSplitTheListInOrder) {
  struct Case {
    std::vector<std::string> tags;
    std::vector<std::string> dna;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{"dna:", "DNA:pace", "dna", "dna:mood:tense:7"}, {"dna:", "dna:mood:tense:7"}, {"DNA:pace", "dna"}},
      {{"a", "dna:pov:second", "dna", " dna:x"}, {"dna:pov:second"}, {"a", "dna", " dna:x"}},
      {{}, {}, {}},
      {{"dna:x", "dna:x", "b"}, {"dna:x", "dna:x"}, {"b"}},
      {{"dna-length", "dna;x"}, {}, {"dna-length", "dna;x"}},
  };
  for (const auto& c : cases) {
    const nlohmann::json args = {{"tags", c.tags}};
    const app::Outcome dna = call_sync("get_dna_tags_from_tags", args);
    const app::Outcome rest = call_sync("remove_dna_tags", args);
    ASSERT_TRUE(dna.ok) << dna.body;
    ASSERT_TRUE(rest.ok) << rest.body;
    EXPECT_EQ(nlohmann::json::parse(dna.body), nlohmann::json(c.dna));
    EXPECT_EQ(nlohmann::json::parse(rest.body), nlohmann::json(c.rest));
  }
}

TEST(CommandTable, DnaTagFiltersRefuseBadArguments) {
  struct Case {
    nlohmann::json args;
    std::string error;
  };
  const std::string frame = "invalid args `tags` for command `remove_dna_tags`: ";
  // An argument value that is an array has no keys, so it reads as a missing tags key. In the list
  // ["a", 1] the first element passes and the second gives the error, which names the type but not
  // the position.
  const Case cases[] = {
      {nlohmann::json::object(), frame + "command remove_dna_tags missing required key tags"},
      {{{"tags", nullptr}}, frame + "invalid type: null, expected a sequence"},
      {{{"tags", "dna:x"}}, frame + "invalid type: string \"dna:x\", expected a sequence"},
      {{{"tags", {"a", 1}}}, frame + "invalid type: integer `1`, expected a string"},
      {{{"tags", {{{"k", "v"}}}}}, frame + "invalid type: map, expected a string"},
      {nlohmann::json::array(), frame + "command remove_dna_tags missing required key tags"},
  };
  for (const auto& c : cases) {
    const app::Outcome out = call_sync("remove_dna_tags", c.args);
    EXPECT_FALSE(out.ok) << c.args.dump();
    EXPECT_EQ(out.body, c.error) << c.args.dump();
  }
  // Keys the command does not declare are ignored.
  const app::Outcome extra = call_sync("remove_dna_tags", {{"tags", {"x"}}, {"other", 1}});
  EXPECT_TRUE(extra.ok) << extra.body;
}

// A call whose arguments arrive as JSON text, the way the page sends them, through
// invoke_handler; waits for task commands to settle.
app::Outcome call_text(const std::string& name, const std::string& text) {
  auto args = platform::json::parse_written(text);
  EXPECT_TRUE(args.ok()) << text;
  // This function returns a value, so ASSERT cannot be used in it; the EXPECT above records the
  // failure and this return keeps value() from being called on a failed parse.
  if (!args.ok()) return {false, "<not JSON>"};
  auto settled = std::make_shared<std::promise<app::Outcome>>();
  auto outcome = settled->get_future();
  // True means that the name was found and the call taken on, not that it succeeded; a rejected
  // argument still arrives through the resolver as a failed outcome.
  EXPECT_TRUE(app::invoke_handler({name, std::move(args).value(), nullptr,
                                   [settled](app::Outcome o) { settled->set_value(std::move(o)); }}));
  if (outcome.wait_for(std::chrono::minutes(2)) != std::future_status::ready) return {false, "<never settled>"};
  return outcome.get();
}

TEST(CommandTable, AKeyGivenTwiceInTheArgumentsIsRejectedBeforeTheCommandRuns) {
  // Must stay alive to the end of the test: the check for a written settings directory looks below
  // this home.
  test_support::ScopedHome home;
  std::string settings = platform::json::to_text(config::Config::defaults());
  // Position 1 is just behind the opening brace, and the inserted text ends in a comma, so the
  // result is still well-formed JSON with one key given twice.
  settings.insert(1, R"("abs_base_url":"http://127.0.0.1:1",)");  // the defaults hold it as well
  const std::string provider =
      R"({"name":"A","provider_id":"a","base_url":"http://127.0.0.1:1","enabled":true,"enabled":false})";
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  // The repeat sits at two depths. For toggle_provider and remove_dna_tags the argument itself is
  // repeated, so both names in the error agree; for the others it lies inside the argument, so the
  // frame names config, provider or request and the tail names the inner key.
  const Case cases[] = {
      {"save_config", R"({"config":)" + settings + "}",
       "invalid args `config` for command `save_config`: duplicate field `abs_base_url`"},
      {"add_custom_provider", R"({"provider":)" + provider + "}",
       "invalid args `provider` for command `add_custom_provider`: duplicate field `enabled`"},
      {"toggle_provider", R"({"providerId":"goodreads","enabled":true,"enabled":false})",
       "invalid args `enabled` for command `toggle_provider`: duplicate field `enabled`"},
      {"remove_dna_tags", R"({"tags":["dna:a"],"tags":["b"]})",
       "invalid args `tags` for command `remove_dna_tags`: duplicate field `tags`"},
      {"cleanup_genres", R"({"request":{"groups":[],"groups":[{"id":"1","genres":["x"],"tags":[]}]}})",
       "invalid args `request` for command `cleanup_genres`: duplicate field `groups`"},
  };
  for (const auto& c : cases) {
    const app::Outcome out = call_text(c.name, c.text);
    EXPECT_FALSE(out.ok) << c.name << " -> " << out.body;
    EXPECT_EQ(out.body, c.error) << c.name;
  }
  // None of them got as far as the settings file.
  EXPECT_FALSE(std::filesystem::exists(home.data_home() / "Quillane")) << "a rejected call wrote settings";
  // The same arguments without the repeat are taken.
  const app::Outcome fine = call_text("remove_dna_tags", R"({"tags":["dna:a","b"],"x":1,"x":2})");
  ASSERT_TRUE(fine.ok) << fine.body;
  EXPECT_EQ(fine.body, R"(["b"])");
}

// get_config never fails: a missing or damaged settings file reads as the defaults (a damaged
// one with the file's path and the error), and only a sound file gives its own values.
TEST(CommandTable, GetConfigFallsBackToTheDefaults) {
  const std::string defaults = platform::json::to_text(config::Config::defaults());
  // The braces are left out so that a row can wrap the keys as they are, or first append another
  // abs_library_id to make a repeat.
  const std::string required =
      R"("abs_base_url":"http://abs.lan:13378","abs_api_token":"","abs_library_id":"lib","backup_tags":false,"genre_enforcement":false)";
  struct Case {
    const char* what;
    std::optional<std::string> file;  // none: no settings file
    bool defaults;
  };
  // A missing file and an empty one are different cases: nullopt creates nothing and gives the
  // plain defaults, while "" creates a damaged file that must be reported.
  const Case cases[] = {
      {"no file", std::nullopt, true},
      {"not JSON", "{not json", true},
      {"empty file", "", true},
      {"a required key missing", R"({"abs_base_url":"http://abs.lan:13378"})", true},
      {"a key given twice", "{" + std::string(required) + R"(,"abs_library_id":"x"})", true},
      {"a list instead of an object", "[]", true},
      {"a sound file", "{" + std::string(required) + "}", false},
  };
  for (const auto& c : cases) {
    // A new home for each row, so that the file written for one case is not read in the next.
    test_support::ScopedHome home;
    const auto path = home.data_home() / "Quillane" / "config.json";
    if (c.file) {
      std::filesystem::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary) << *c.file;
    }
    const app::Outcome out = call_sync("get_config");
    ASSERT_TRUE(out.ok) << c.what << ": " << out.body;
    auto got = nlohmann::json::parse(out.body);
    // Compared as text, which also proves that settings_file and settings_file_error are not added
    // when there is simply no file.
    if (c.defaults && !c.file) {
      EXPECT_EQ(out.body, defaults) << c.what;
    } else if (c.defaults) {
      EXPECT_EQ(got.value("settings_file", ""), path.string()) << c.what;
      EXPECT_FALSE(got.value("settings_file_error", "").empty()) << c.what;
      // With the two extra keys removed, the rest must equal the defaults as a whole. A damaged
      // file is therefore not merged in part: the row with only abs_base_url does not get that
      // value through.
      got.erase("settings_file");
      got.erase("settings_file_error");
      EXPECT_EQ(got, nlohmann::json::parse(defaults)) << c.what;
    } else {
      EXPECT_EQ(got["abs_base_url"], "http://abs.lan:13378") << c.what;
      EXPECT_EQ(got["abs_library_id"], "lib") << c.what;
      EXPECT_EQ(got["genre_enforcement"], false) << c.what;
    }
  }
}

TEST(CommandTable, ScanProgressIsAnObject) {
  const app::Outcome out = call_sync("get_scan_progress");
  ASSERT_TRUE(out.ok) << out.body;
  const auto snapshot = nlohmann::json::parse(out.body);
  ASSERT_TRUE(snapshot.is_object());
  // Expects that no scan is under way in this process when the test runs.
  EXPECT_EQ(snapshot["phase"], "idle");
  // A field added to the snapshot or dropped from it has to be matched here.
  EXPECT_EQ(snapshot.size(), 11u);
}

TEST(CommandTable, AvailableProvidersAreTheTenInOrder) {
  const app::Outcome out = call_sync("get_available_providers", {{"ignored", true}});
  ASSERT_TRUE(out.ok) << out.body;
  // Keys in declared order: id, name, description.
  const std::string first = R"([{"id":"goodreads","name":"Goodreads","description":"Best for series info, ratings, descriptions"},)";
  // Key order can be checked only on the raw text, because nlohmann::json sorts the keys of an
  // object when it parses.
  EXPECT_EQ(out.body.substr(0, first.size()), first);
  const auto list = nlohmann::json::parse(out.body);
  const std::vector<std::string> ids = {"goodreads", "hardcover", "storytel/language:en", "storytel/language:de",
                                        "librivox", "ardaudiothek", "audioteka/lang:pl", "bigfinish",
                                        "bookbeat/market:austria", "graphicaudio"};
  ASSERT_EQ(list.size(), ids.size());
  // Position matters as well as content, so inserting a provider in the middle fails from that
  // index on.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(list[i]["id"], ids[i]);
    EXPECT_EQ(list[i].size(), 3u);
    EXPECT_FALSE(list[i]["name"].get<std::string>().empty());
  }
  EXPECT_EQ(list[9]["name"], "Graphic Audio");
  EXPECT_EQ(list[8]["description"], "Audiobook streaming service");
}

}  // namespace
