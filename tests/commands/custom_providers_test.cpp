// The custom provider commands, called through the command surface exactly as the page calls
// them, against a settings file in a temporary HOME and the Secret Service of
// tools/with-session.sh.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "config/config.h"
#include "fakes/provider.h"
#include "main/invoke.h"
#include "platform/json_record.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using config::Config;
using config::CustomProvider;
using fakes::FakeProvider;
using fakes::ProviderFixture;
using fakes::ProviderMode;
using nlohmann::json;
using test_support::read_file;

// Runs one call through the command table and waits for it to settle.
app::Outcome call(const std::string& name, json args = json::object()) {
  // Shared with the callback, because a call that settles after the wait below has given up still
  // needs a live promise to write to.
  auto settled = std::make_shared<std::promise<app::Outcome>>();
  auto outcome = settled->get_future();
  app::dispatch({name, std::move(args), nullptr, [settled](app::Outcome o) { settled->set_value(std::move(o)); }});
  // Sixty seconds is well above the fifteen-second provider cut-off tested below. A command that
  // never settles becomes a failed outcome naming it, so the test fails instead of hanging.
  if (outcome.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    return {false, "<" + name + " did not settle>"};
  }
  return outcome.get();
}

// The JSON result of a call that must succeed.
json ok(const std::string& name, json args = json::object()) {
  // A failure is recorded with EXPECT, since ASSERT cannot be used in a function that returns a
  // value. The caller then goes on with a null JSON value, which is also what a successful "null"
  // body parses to; only the recorded failure tells them apart.
  app::Outcome out = call(name, std::move(args));
  EXPECT_TRUE(out.ok) << name << ": " << out.body;
  return out.ok ? json::parse(out.body) : json();
}

// The token is a JSON value and not a string, so that leaving it out sends an explicit null for
// auth_token.
json provider(const std::string& name, const std::string& id, const std::string& base, int priority,
              bool enabled = true, json token = nullptr) {
  return {{"name", name}, {"provider_id", id},    {"base_url", base},
          {"auth_token", token}, {"enabled", enabled}, {"priority", priority}};
}

json titled(const std::string& title) { return json::array({{{"title", title}}}); }

// The answer comes without delay; a test that needs a slow provider builds its fixture by hand.
ProviderFixture answers(json matches, ProviderMode mode = ProviderMode::Matches,
                        std::optional<std::string> token = std::nullopt) {
  return {std::move(matches), mode, std::move(token), std::chrono::milliseconds(0)};
}

// A missing key or a value that is not a string throws, which fails the test instead of shortening
// the list.
std::vector<std::string> field_of(const json& list, const char* key) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.at(key).get<std::string>());
  return out;
}

// Each test gets its own fixture object and so its own temporary HOME. Tests compare file() as raw
// text to prove that nothing was rewritten, and file_json() where only the content matters.
class ProviderCommands : public ::testing::Test {
 protected:
  fs::path path() const { return home_.data_home() / "Quillane" / "config.json"; }
  std::string file() const { return read_file(path()); }
  json file_json() const { return json::parse(file()); }
  // Goes through the command and not straight to the file, so tokens take the same way into
  // storage as those sent by the page.
  void set_providers(json list) { ok("set_custom_providers", {{"providers", std::move(list)}}); }
  test_support::ScopedHome home_;
};

TEST_F(ProviderCommands, AvailableProvidersAreTheTenInOrder) {
  const json got = ok("get_available_providers");
  EXPECT_THAT(field_of(got, "id"),
              testing::ElementsAre("goodreads", "hardcover", "storytel/language:en", "storytel/language:de",
                                   "librivox", "ardaudiothek", "audioteka/lang:pl", "bigfinish",
                                   "bookbeat/market:austria", "graphicaudio"));
  EXPECT_THAT(field_of(got, "name"),
              testing::ElementsAre("Goodreads", "Hardcover", "Storytel (English)", "Storytel (German)", "LibriVox",
                                   "ARD Audiothek", "Audioteka (Polish)", "Big Finish", "BookBeat",
                                   "Graphic Audio"));
  // The keys stand in alphabetical order because nlohmann::json sorts them when it parses the
  // reply. Comparing the whole text also shows that an entry has these three keys and no others.
  EXPECT_EQ(got.at(7).dump(),
            R"({"description":"Doctor Who and other audio dramas","id":"bigfinish","name":"Big Finish"})");
  EXPECT_FALSE(fs::exists(path())) << "listing what can be added touches no settings";
}

TEST_F(ProviderCommands, RefusedEditsNameTheProviderAndLeaveTheFileAlone) {
  REQUIRE_SESSION_BUS();
  ok("reset_providers_to_defaults");  // a fresh install's first edit writes the whole file
  const std::string before = file();
  // With an empty text here, the comparisons in the loop would also hold for a file that was never
  // written.
  ASSERT_FALSE(before.empty());
  // Identifiers are compared exactly: "goodreads" is already stored, but "GoodReads" is unknown,
  // as are the display name "LibriVox" and "storytel" without its language part. The "Other name"
  // row shows that a duplicate is judged by identifier and not by name.
  struct Case {
    std::string command;
    json args;
    std::string error;
    bool prefix;  // error is only the beginning of the text
  } cases[] = {
      {"add_abs_agg_provider", {{"providerId", "goodreads"}}, "Provider 'goodreads' already exists", false},
      {"add_abs_agg_provider", {{"providerId", "GoodReads"}}, "Unknown abs-agg provider: GoodReads", false},
      {"add_abs_agg_provider", {{"providerId", "storytel"}}, "Unknown abs-agg provider: storytel", false},
      {"add_abs_agg_provider", {{"providerId", "LibriVox"}}, "Unknown abs-agg provider: LibriVox", false},
      {"add_custom_provider", {{"provider", provider("Other name", "hardcover", "http://h", 1)}},
       "Provider 'hardcover' already exists", false},
      {"toggle_provider", {{"providerId", "nope"}, {"enabled", true}}, "Provider 'nope' not found", false},
      {"toggle_provider", {{"providerId", "Goodreads"}, {"enabled", false}}, "Provider 'Goodreads' not found", false},
      {"toggle_provider", {{"providerId", "goodreads"}},
       "invalid args `enabled` for command `toggle_provider`: command toggle_provider missing required key enabled",
       false},
      {"add_custom_provider", {{"provider", {{"name", "x"}, {"provider_id", "x"}, {"base_url", "u"}}}},
       "invalid args `provider` for command `add_custom_provider`: missing field `enabled`", true},
  };
  for (const auto& c : cases) {
    const app::Outcome out = call(c.command, c.args);
    EXPECT_FALSE(out.ok) << c.command << " " << c.args;
    if (c.prefix) {
      EXPECT_THAT(out.body, testing::StartsWith(c.error));
    } else {
      EXPECT_EQ(out.body, c.error);
    }
    // Checked after each row, so a command that both refuses and writes is named in the failure.
    EXPECT_EQ(file(), before) << c.command << " " << c.args;
  }
}

TEST_F(ProviderCommands, AnUnreadableSettingsFileFailsEveryCommandThatLoadsIt) {
  fs::create_directories(path().parent_path());
  // This is well-formed JSON that Config::load nevertheless refuses, so the rows below test
  // settings that cannot be loaded, not a syntax error.
  const std::string broken = R"({"abs_base_url": "http://x", "abs_api_token": "", "abs_library_id": "l",)"
                             R"( "backup_tags": true})";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is loaded.
  std::ofstream(path(), std::ios::binary) << broken;
  const auto loaded = Config::load();
  ASSERT_FALSE(loaded.ok());
  // The error names the file.
  const std::string load_error = "Could not read the settings file " + path().string() + ": " + loaded.error();
  struct Case {
    std::string command;
    json args;
    std::string error;
  } cases[] = {
      {"get_custom_providers", json::object(), load_error},
      {"set_custom_providers", {{"providers", json::array()}}, load_error},
      {"remove_custom_provider", {{"providerId", "goodreads"}}, load_error},
      {"toggle_provider", {{"providerId", "goodreads"}, {"enabled", false}}, load_error},
      {"reset_providers_to_defaults", json::object(), load_error},
      {"add_abs_agg_provider", {{"providerId", "librivox"}}, load_error},
      // An identifier that is not offered is refused before the settings are read.
      {"add_abs_agg_provider", {{"providerId", "nope"}}, "Unknown abs-agg provider: nope"},
      {"test_provider", {{"providerId", "goodreads"}, {"title", "T"}, {"author", ""}}, load_error},
      {"search_all_custom_providers", {{"title", "T"}, {"author", ""}}, load_error},
  };
  for (const auto& c : cases) {
    const app::Outcome out = call(c.command, c.args);
    EXPECT_FALSE(out.ok) << c.command;
    EXPECT_EQ(out.body, c.error) << c.command;
    // Holds for the reset too: it reports the error and does not replace a file it cannot load
    // with defaults.
    EXPECT_EQ(file(), broken) << c.command;
  }
}

TEST_F(ProviderCommands, AFreshInstallListsTheDefaultsAndTheFirstEditWritesThem) {
  REQUIRE_SESSION_BUS();
  const json defaults = ok("get_custom_providers");
  EXPECT_EQ(defaults, platform::json::to_value(config::default_custom_providers()));
  // Reading the list must not create the file; the first edit below does.
  EXPECT_FALSE(fs::exists(path()));

  ok("add_abs_agg_provider", {{"providerId", "ardaudiothek"}});
  const auto loaded = Config::load();
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  // An added provider goes to the end of the list. Its name comes from the offered entry, as the
  // command is given only the identifier.
  auto want = config::default_custom_providers();
  want.push_back(CustomProvider::new_abs_agg("ARD Audiothek", "ardaudiothek"));
  EXPECT_EQ(loaded.value().custom_providers, want);
  // Kept in a variable because the loop walks a reference into it; a temporary document would be
  // gone before the first pass.
  const json written = file_json();
  for (const auto& p : written.at("custom_providers")) {
    EXPECT_TRUE(p.at("auth_token").is_null()) << "a provider token was written into the file: " << p;
  }
}

TEST_F(ProviderCommands, ToggleChangesTheFirstOfTwoEntriesAndRemoveTakesBoth) {
  REQUIRE_SESSION_BUS();
  // All three start disabled and the unrelated entry sits between the twins, so a toggle that hit
  // the wrong entry, or both twins, would show.
  set_providers({provider("One", "twin", "http://a", 1, false), provider("Solo", "solo", "http://b", 2, false),
                 provider("Two", "twin", "http://c", 3, false)});
  ok("toggle_provider", {{"providerId", "twin"}, {"enabled", true}});
  json list = ok("get_custom_providers");
  // Must stop the test on a short list: indexing a non-const JSON array past its end would add
  // null elements instead of failing.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].at("enabled"), true);
  EXPECT_EQ(list[1].at("enabled"), false);
  EXPECT_EQ(list[2].at("enabled"), false);

  ok("remove_custom_provider", {{"providerId", "twin"}});
  EXPECT_THAT(field_of(ok("get_custom_providers"), "name"), testing::ElementsAre("Solo"));
  // An identifier that is not stored is no error; the list stays as it is.
  ok("remove_custom_provider", {{"providerId", "twin"}});
  EXPECT_THAT(field_of(ok("get_custom_providers"), "name"), testing::ElementsAre("Solo"));
}

TEST_F(ProviderCommands, EditsKeepEveryOtherSettingAndEverySecret) {
  REQUIRE_SESSION_BUS();
  // Uses edge values as well as plain ones, such as a concurrency of 0, a priority of -2 and a
  // provider without a token, because an edit loads and saves the whole configuration and must
  // bring each of them back unchanged.
  Config c = Config::defaults();
  c.abs_base_url = "http://abs.lan:13378";
  c.abs_api_token = "abs-TOKEN-1";
  c.abs_library_id = "lib-9";
  c.openai_api_key = "sk-KEY-2";
  c.librarything_dev_key = "lt-KEY-3";
  c.backup_tags = false;
  c.performance_preset = "extreme";
  c.concurrency_abs_push = 0;
  c.concurrency_file_scan = 12;
  c.enable_age_rating_lookup = true;
  c.custom_providers = {{"A", "a", "https://a.example", std::string("pa-TOKEN-4"), true, 5},
                        {"B", "b/lang:en", "https://b.example", std::string("pb-TOKEN-5"), true, 7},
                        {"C", "c", "https://c.example", std::nullopt, false, -2}};
  ASSERT_TRUE(config::save_config(c).ok());
  // Taken from the file as saved, so the comparisons below need not know how a secret is
  // represented there.
  const json original = file_json();

  ok("toggle_provider", {{"providerId", "b/lang:en"}, {"enabled", false}});
  json want = original;
  // Index 1 is B. Changing one value in the saved document and comparing the whole shows that the
  // toggle touched nothing else.
  want["custom_providers"][1]["enabled"] = false;
  EXPECT_EQ(file_json(), want);

  ok("remove_custom_provider", {{"providerId", "a"}});
  want["custom_providers"].erase(0);
  EXPECT_EQ(file_json(), want);

  const std::string text = file();
  // The searched texts leave out the number at the end of each secret, so a secret written without
  // its last part is found too.
  for (const char* secret : {"abs-TOKEN", "sk-KEY", "lt-KEY", "pa-TOKEN", "pb-TOKEN"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " is in the settings file";
  }
  const auto loaded = Config::load();
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  Config expected = c;
  // A has to go first: erasing it moves B from index 1 to index 0, where the next line disables
  // it.
  expected.custom_providers.erase(expected.custom_providers.begin());
  expected.custom_providers[0].enabled = false;
  EXPECT_EQ(loaded.value(), expected) << "the secrets come back from the credential store";

  ok("reset_providers_to_defaults");
  expected.custom_providers = config::default_custom_providers();
  EXPECT_EQ(Config::load().value(), expected);
  // The new list is copied from the file itself, since the load above has already checked it; what
  // remains to compare is every other key.
  want["custom_providers"] = file_json().at("custom_providers");
  EXPECT_EQ(file_json(), want) << "only the provider list changed";
}

TEST_F(ProviderCommands, SearchAllRanksByPriorityWithTheStoredTokens) {
  REQUIRE_SESSION_BUS();
  FakeProvider fake;
  fake.set("a", answers(titled("Tides of Amber"), ProviderMode::Matches, "tok-a"));
  fake.set("b", answers(titled("Tides of Amber"), ProviderMode::BareArray, "tok-b"));
  fake.set("c/lang:en", answers(titled("Tides"), ProviderMode::Matches, "tok-c"));
  fake.set("off", answers(titled("Tides of Amber")));
  // Off has the highest priority, 95, so it would lead the result if disabled providers took part.
  // B and C tie at 90. C also has a slash at the end of its address and another inside its
  // identifier, and the request must still reach the fake.
  set_providers({provider("A", "a", fake.base_url(), 50, true, "tok-a"),
                 provider("B", "b", fake.base_url(), 90, true, "tok-b"),
                 provider("Off", "off", fake.base_url(), 95, false),
                 provider("C", "c/lang:en", fake.base_url() + "/", 90, true, "tok-c")});
  EXPECT_EQ(file().find("tok-"), std::string::npos);

  const json got = ok("search_all_custom_providers", {{"title", "Tides of Amber"}, {"author", "Mara Quill"}});
  // Priority outweighs stored order: A is stored first but comes last with 50. In the tie at 90,
  // B, stored earlier and matching the full title, precedes C.
  EXPECT_THAT(field_of(got, "provider_name"), testing::ElementsAre("B", "C", "A"));
  EXPECT_EQ(got.at(1).at("title"), "Tides");
  EXPECT_EQ(got.at(0).size(), 15u);
  EXPECT_EQ(fake.requests().size(), 3u) << "the disabled provider is not asked";

  set_providers(json::array());
  EXPECT_EQ(ok("search_all_custom_providers", {{"title", "Tides of Amber"}, {"author", ""}}), json::array());
  // The count is still three from the first search, so an empty list asks nobody.
  EXPECT_EQ(fake.requests().size(), 3u);
}

TEST_F(ProviderCommands, TestProviderSearchesADisabledProviderWithoutSavingAnything) {
  REQUIRE_SESSION_BUS();
  FakeProvider fake;
  fake.set("off", answers(titled("Tides of Amber"), ProviderMode::Matches, "tok-off"));
  fake.set("on", answers(titled("Tides of Amber")));
  fake.set("twin", answers(titled("Tides of Amber")));
  // The twins have opposite settings: the one with priority 1 is enabled and the one with priority
  // 8 is disabled. An answer from "Twin high" therefore shows that priority decides and the
  // enabled flag does not.
  set_providers({provider("Off", "off", fake.base_url(), 5, false, "tok-off"),
                 provider("On", "on", fake.base_url(), 9, true),
                 provider("Twin low", "twin", fake.base_url(), 1, true),
                 provider("Twin high", "twin", fake.base_url(), 8, false)});
  const std::string before = file();
  // The time is compared as well as the text, because saving identical content would leave the
  // text equal but move the time.
  const auto mtime = fs::last_write_time(path());

  const json got = ok("test_provider", {{"providerId", "off"}, {"title", "Tides of Amber"}, {"author", "M"}});
  EXPECT_EQ(got.at("provider_name"), "Off");
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u) << "only the tested provider is asked";
  EXPECT_EQ(reqs[0].provider_id, "off");
  EXPECT_EQ(reqs[0].authorization, "tok-off");

  // Both entries of a repeated identifier are asked; the higher priority answers.
  EXPECT_EQ(ok("test_provider", {{"providerId", "twin"}, {"title", "Tides"}, {"author", ""}}).at("provider_name"),
            "Twin high");
  // One request for "off" and two for the twins.
  EXPECT_EQ(fake.requests().size(), 3u);

  // An identifier that is not stored gives a successful null here, unlike toggle_provider, which
  // reports it as not found.
  EXPECT_EQ(ok("test_provider", {{"providerId", "nobody"}, {"title", "Tides"}, {"author", ""}}), json());
  EXPECT_EQ(file(), before);
  EXPECT_EQ(fs::last_write_time(path()), mtime);
  EXPECT_EQ(ok("get_custom_providers").at(0).at("enabled"), false);
}

TEST_F(ProviderCommands, TestProviderThatCannotBeReachedFailsWithTheReason) {
  REQUIRE_SESSION_BUS();
  FakeProvider fake;
  fake.set("broken", answers(titled("Tides"), ProviderMode::ServerError));
  fake.set("empty", answers(json::array()));
  set_providers({provider("Broken", "broken", fake.base_url(), 5),
                 provider("Dead", "dead", "http://127.0.0.1:9", 5),
                 provider("Empty", "empty", fake.base_url(), 5)});
  struct Case {
    std::string id;
    std::string error;  // empty: the call succeeds with no match
  };
  // A refused connection and a server error give the same text. A provider that answers with no
  // matches has been reached, so that call succeeds.
  const Case cases[] = {
      {"broken", "Provider 'broken' could not be reached (no answer or a server error)"},
      {"dead", "Provider 'dead' could not be reached (no answer or a server error)"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    const app::Outcome out = call("test_provider", {{"providerId", c.id}, {"title", "Tides"}, {"author", ""}});
    if (c.error.empty()) {
      EXPECT_TRUE(out.ok) << c.id << ": " << out.body;
      // Compared as raw text, since ok() would return a null value for a failed call as well.
      EXPECT_EQ(out.body, "null") << c.id;
    } else {
      EXPECT_FALSE(out.ok) << c.id;
      EXPECT_EQ(out.body, c.error) << c.id;
    }
  }
}

TEST_F(ProviderCommands, AHangingProviderIsCutOffAfterFifteenSeconds) {
  REQUIRE_SESSION_BUS();
  FakeProvider fake;
  fake.set("quick", answers(titled("Tides of Amber")));
  fake.set("stuck", answers(titled("Tides of Amber"), ProviderMode::Hang));
  fake.set("late", {titled("Tides of Amber"), ProviderMode::Matches, std::nullopt, std::chrono::milliseconds(300)});
  // Stuck has the highest priority, so its silence must neither hold back the other answers for
  // good nor leave a gap in their order.
  set_providers({provider("Quick", "quick", fake.base_url(), 10), provider("Stuck", "stuck", fake.base_url(), 20),
                 provider("Late", "late", fake.base_url(), 5)});
  const auto start = std::chrono::steady_clock::now();
  const json got = ok("search_all_custom_providers", {{"title", "Tides of Amber"}, {"author", ""}});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_THAT(field_of(got, "provider_name"), testing::ElementsAre("Quick", "Late"));
  // The lower bound shows that the search really waited for the stuck provider, with 100 ms of
  // slack for timers. The upper one leaves ten seconds for a slow machine, yet stays below the 30
  // seconds that two cut-offs in a row would take.
  EXPECT_GE(took, std::chrono::milliseconds(14900));
  EXPECT_LT(took, std::chrono::seconds(25));
  EXPECT_EQ(fake.requests().size(), 3u);
}

}  // namespace
