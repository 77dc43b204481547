/*
 * Checks how settings are read, given defaults, turned into concurrency numbers and saved, with
 * the secrets kept apart from the settings file. Most tests share a fixture that gives them a home
 * folder of their own: they write a file there, load it, and compare the whole record with one
 * built by small helper functions. The save tests then look at both sides, the bytes on disk and
 * the secrets in the credential store, and load again to see the two joined. Tests that need
 * another session, or a process that can be killed, start this same binary again with a filter and
 * environment variables; the DISABLED_ tests are those child halves and skip themselves when their
 * variable is absent.
 */
#include "config/config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "build_settings.h"
#include "platform/json_record.h"
#include "platform/secret_store.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace secrets = platform::secrets;
using config::ConcurrencyOperation;
using config::Config;
using config::CustomProvider;
using test_support::read_file;

// GoogleTest builds a new fixture object for every test, so home_ and the settings path under it
// are not shared between tests. The store is addressed by that path as well, which keeps the
// secrets of one test out of the next.
class ConfigFile : public ::testing::Test {
 protected:
  // Spelled out here rather than asked of Config, so that a change of the real location shows up
  // as a failure instead of moving the tests along with it.
  fs::path path() const { return home_.data_home() / "Quillane" / "config.json"; }
  // The store's scope is the full text of the settings file's path; a different folder therefore
  // means a different set of secrets.
  std::string scope() const { return path().string(); }
  // The secrets of the latest save in the settings file's document, by name; fails the test
  // when they cannot be read.
  std::map<std::string, std::string> stored() const {
    // Two kinds of "nothing" are told apart: a read that fails marks the test as failed, while a
    // good read that finds no document just gives an empty map.
    auto doc = secrets::read_document(scope());
    EXPECT_TRUE(doc.ok()) << doc.error();
    if (!doc.ok() || !doc.value()) return {};
    auto tree = platform::json::parse(*doc.value());
    EXPECT_TRUE(tree.ok()) << tree.error();
    if (!tree.ok()) return {};
    // The document nests the names and values under "latest" and then "secrets"; a change to that
    // layout in the save code has to be matched here.
    auto map = platform::json::read<std::map<std::string, std::string>>(tree.value()["latest"]["secrets"]);
    EXPECT_TRUE(map.ok()) << map.error();
    return map.ok() ? map.value() : std::map<std::string, std::string>{};
  }
  // Makes the folder first, since nothing else creates it before a first save. The stream is a
  // temporary that closes at the end of its statement, so the text is on disk before the caller
  // goes on to load it.
  void write(const std::string& text) {
    fs::create_directories(path().parent_path());
    std::ofstream(path(), std::ios::binary) << text;
  }
  test_support::ScopedHome home_;
};

// A fragment without braces or a final comma, so that cases can put keys before or after it: "{" +
// kRequired + "}" is the smallest file that loads.
const std::string kRequired =
    R"("abs_base_url": "http://abs.lan:13378", "abs_api_token": "tok", "abs_library_id": "lib", )"
    R"("backup_tags": false, "genre_enforcement": false)";
// The JSON twin of mine(); the two must be changed together, since the "every key" case loads this
// text and expects that value.
const std::string kProvider =
    R"({"name": "Mine", "provider_id": "mine", "base_url": "https://p.example", "auth_token": "pt", )"
    R"("enabled": true, "priority": 7})";

// The record a file holding only the five required keys above reads as.
Config required_only() {
  // The other members keep what a new Config starts with, among them the preset "balanced" and the
  // built-in provider list. Tests that want no providers, or just their own, must replace
  // custom_providers.
  Config c;
  c.abs_base_url = "http://abs.lan:13378";
  c.abs_api_token = "tok";
  c.abs_library_id = "lib";
  c.backup_tags = false;
  c.genre_enforcement = false;
  return c;
}

// Filled by position: name, provider_id, base_url, auth_token, enabled, priority. Reordering the
// members of CustomProvider would change what this and the other brace lists in these tests mean.
CustomProvider mine() {
  return {"Mine", "mine", "https://p.example", std::string("pt"), true, 7};
}

// Each case writes one file and loads it. A good case starts from required_only(), applies its
// small change and compares the whole record, so a key that leaks into another member is noticed
// as well. A bad case gives just the start of the error text, which leaves the position at its end
// free to vary.
TEST_F(ConfigFile, ReadingRules) {
  using Adjust = std::function<void(Config&)>;
  struct Case {
    const char* what;
    std::string text;
    std::string error;  // beginning of the error text; empty when the file must load
    // Does nothing by default, so a case that should read as the bare required keys needs no
    // function of its own.
    Adjust want = [](Config&) {};
  } cases[] = {
      {"only the required keys", "{" + kRequired + "}", ""},
      {"trailing white space", "{" + kRequired + "}\n\t \n", ""},
      {"every key", "{" + kRequired + R"(, "openai_api_key": "sk-1", "librarything_dev_key": "lt",
         "performance_preset": "extreme", "concurrency_metadata": 0, "concurrency_super_scanner": 3,
         "concurrency_json_writes": 18446744073709551615, "concurrency_abs_push": 2,
         "concurrency_file_scan": 9, "enable_age_rating_lookup": true,
         "custom_providers": [)" + kProvider + "]}",
       "", [](Config& c) {
         c.openai_api_key = "sk-1";
         c.librarything_dev_key = "lt";
         c.performance_preset = "extreme";
         // Zero is kept as written when the file is read. It is raised to 1 later, when
         // get_concurrency is asked, as the override test below shows.
         c.concurrency_metadata = 0;
         c.concurrency_super_scanner = 3;
         // 2^64 - 1, the largest value the key can hold. The "override beyond u64" case uses the
         // number one higher and must be refused, so the pair pins the upper edge of the range.
         c.concurrency_json_writes = 18446744073709551615ull;
         c.concurrency_abs_push = 2;
         c.concurrency_file_scan = 9;
         c.enable_age_rating_lookup = true;
         c.custom_providers = {mine()};
       }},
      {"null optional keys", "{" + kRequired + R"(, "openai_api_key": null, "concurrency_abs_push": null})", ""},
      {"unknown keys are skipped", "{" + kRequired + R"(, "theme": {"dark": [1, {"x": null}]}, "z": 1})", ""},
      {"an unknown key given twice is skipped both times",
       R"({"legacy": 1, "legacy": {"a": [2]}, )" + kRequired + R"(, "legacy": null, "concurrency_abs_push": 4})", "",
       [](Config& c) { c.concurrency_abs_push = 4; }},
      {"empty provider list", "{" + kRequired + R"(, "custom_providers": []})", "",
       [](Config& c) { c.custom_providers.clear(); }},
      {"provider without priority or token",
       "{" + kRequired + R"(, "custom_providers": [{"name": "N", "provider_id": "n", "base_url": "b", "enabled": false}]})",
       "", [](Config& c) { c.custom_providers = {{"N", "n", "b", std::nullopt, false, 0}}; }},
      {"lowest priority", "{" + kRequired + R"(, "custom_providers": [{"name": "N", "provider_id": "n",
         "base_url": "b", "enabled": true, "priority": -2147483648}]})",
       "", [](Config& c) { c.custom_providers = {{"N", "n", "b", std::nullopt, true, INT32_MIN}}; }},
      {"any preset text", "{" + kRequired + R"(, "performance_preset": ""})", "",
       [](Config& c) { c.performance_preset = ""; }},

      {"missing required key", R"({"abs_base_url": "u", "abs_api_token": "", "abs_library_id": "l", "backup_tags": true})",
       "missing field `genre_enforcement`"},
      {"key given twice", "{" + kRequired + R"(, "abs_base_url": "again"})", "duplicate field `abs_base_url`"},
      {"null for a required key",
       R"({"abs_base_url": "u", "abs_api_token": "", "abs_library_id": "l", "backup_tags": null, "genre_enforcement": true})",
       "invalid type: null"},
      {"null for a defaulted key", "{" + kRequired + R"(, "performance_preset": null})", "invalid type: null"},
      {"wrong type", "{" + kRequired + R"(, "enable_age_rating_lookup": "yes"})", "invalid type"},
      {"provider without enabled",
       "{" + kRequired + R"(, "custom_providers": [{"name": "N", "provider_id": "n", "base_url": "b"}]})",
       "missing field `enabled`"},
      {"priority beyond i32", "{" + kRequired + R"(, "custom_providers": [{"name": "N", "provider_id": "n",
         "base_url": "b", "enabled": true, "priority": 3000000000}]})",
       "invalid value: integer `3000000000`"},
      {"priority below i32", "{" + kRequired + R"(, "custom_providers": [{"name": "N", "provider_id": "n",
         "base_url": "b", "enabled": true, "priority": -2147483649}]})",
       "invalid value: integer `-2147483649`"},
      {"negative override", "{" + kRequired + R"(, "concurrency_abs_push": -1})", "invalid value: integer `-1`"},
      {"override beyond u64", "{" + kRequired + R"(, "concurrency_abs_push": 18446744073709551616})", "invalid"},
      {"providers not a list", "{" + kRequired + R"(, "custom_providers": {}})", "invalid type"},
      {"text after the object", "{" + kRequired + "} {}", "trailing characters"},
      {"not an object", "42", "invalid type"},
      {"empty file", "", "EOF while parsing"},
      {"not UTF-8", "{" + kRequired + ", \"abs_library_id\": \"\xff\"}", "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    write(c.text);
    auto got = Config::load();
    if (c.error.empty()) {
      // An assertion, not an expectation, because value() is used right after it. It ends the
      // whole test, so the cases after the first such failure are not run.
      ASSERT_TRUE(got.ok()) << c.what << ": " << got.error();
      Config want = required_only();
      c.want(want);
      EXPECT_EQ(got.value(), want) << c.what;
    } else {
      ASSERT_FALSE(got.ok()) << c.what;
      // rfind with start position 0 can match nowhere but at the beginning, which makes this a
      // test for a prefix.
      EXPECT_EQ(got.error().rfind(c.error, 0), 0u) << c.what << ": " << got.error();
    }
    EXPECT_EQ(read_file(path()), c.text) << c.what << ": a load never changes the file";
  }
}

TEST_F(ConfigFile, ErrorsCarryLineAndColumn) {
  write("{\n" + kRequired + ",\n  \"backup_tags\": true\n}");
  auto got = Config::load();
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().find("duplicate field `backup_tags` at line 3 column"), std::string::npos)
      << got.error();
}

// Only a regular file of reasonable size is read: anything else fails at once, never hangs or
// fills memory. A symbolic link to a sound file is followed.
TEST_F(ConfigFile, OnlyARegularFileIsRead) {
  fs::create_directories(path().parent_path());
  // Lies beside the settings file under another name, so it outlives the clearing of path() before
  // each case and is still there for the last link to point at.
  const fs::path sound = path().parent_path() / "elsewhere.json";
  std::ofstream(sound) << "{" + kRequired + "}";
  // The large file holds 16 x 2^20 = 16777216 filler characters, which alone reach the limit; the
  // braces and keys around them carry it over. It is otherwise valid JSON, so size is the one
  // reason to refuse it.
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string error;  // empty: loads
  } cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path().c_str(), 0600), 0); }, "not a regular file"},
      {"a link to a device", [&] { fs::create_symlink("/dev/zero", path()); }, "not a regular file"},
      {"a folder", [&] { fs::create_directory(path()); }, "not a regular file"},
      {"a file over 16 MiB",
       [&] { std::ofstream(path()) << "{" + kRequired + ", \"pad\": \"" + std::string(16u << 20, 'x') + "\"}"; },
       "larger than 16777216 bytes"},
      {"a link to a sound file", [&] { fs::create_symlink(sound, path()); }, ""},
  };
  for (const auto& c : cases) {
    // Each case needs the name free, whatever kind of entry the last one left there. remove_all
    // deletes a symbolic link itself and not what it points to, so neither the device nor the
    // sound file is touched.
    fs::remove_all(path());
    c.make();
    // Run apart, so that a load that hangs fails the test instead of stopping it.
    auto done = std::async(std::launch::async, [] { return Config::load(); });
    ASSERT_EQ(done.wait_for(std::chrono::minutes(2)), std::future_status::ready) << c.what << " hangs";
    auto got = done.get();
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.what << ": " << got.error();
      EXPECT_EQ(got.value(), required_only());
    } else {
      // Here the whole error text must match, not just its beginning. A load that wrongly succeeds
      // shows up as "loaded" in the failure message.
      EXPECT_EQ(got.ok() ? "loaded" : got.error(), c.error) << c.what;
    }
  }
  fs::remove_all(path());
}

TEST_F(ConfigFile, MissingFileMeansDefaultsAndCreatesNothing) {
  auto got = Config::load();
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got.value(), Config::defaults());
  EXPECT_EQ(got.value().custom_providers.size(), 6u);
  // Loading must not write, not even on a first start: neither the file nor its folder may appear
  // until something is saved.
  EXPECT_FALSE(fs::exists(path()));
  EXPECT_FALSE(fs::exists(path().parent_path()));
}

TEST_F(ConfigFile, NoHomeDirectory) {
  // Both have to go, since with XDG_DATA_HOME gone the path is built from HOME. Asking for the
  // path, loading and saving must then all report the same text, so a load does not pass this off
  // as a missing file with defaults.
  unsetenv("HOME");
  unsetenv("XDG_DATA_HOME");
  const std::string want = "Could not find home directory";
  EXPECT_EQ(Config::get_config_path().error(), want);
  EXPECT_EQ(Config::load().error(), want);
  EXPECT_EQ(config::save_config(Config::defaults()).error(), want);
}

TEST_F(ConfigFile, PathFollowsXdgDataHome) {
  EXPECT_EQ(Config::get_config_path().value(), path());
  // The XDG base directory rules count a relative path as invalid, so it must be ignored in favour
  // of .local/share under the home folder rather than resolved against the working directory.
  setenv("XDG_DATA_HOME", "relative/ignored", 1);
  EXPECT_EQ(Config::get_config_path().value(), home_.home() / ".local/share/Quillane/config.json");
}

// The address and token of the providers come from the build settings, so they are compared with
// those constants and not with fixed text. That lets the test hold for builds with and without an
// aggregator.
TEST(ConfigDefaults, BuiltInValues) {
  Config c = Config::defaults();
  EXPECT_EQ(c.abs_base_url, "http://localhost:13378");
  EXPECT_EQ(c.abs_api_token, "");
  EXPECT_EQ(c.abs_library_id, "");
  EXPECT_EQ(c.openai_api_key, std::nullopt);
  EXPECT_TRUE(c.backup_tags);
  EXPECT_TRUE(c.genre_enforcement);
  EXPECT_EQ(c.performance_preset, "balanced");
  EXPECT_EQ(config::default_preset(), "balanced");
  EXPECT_FALSE(c.enable_age_rating_lookup);

  struct Want {
    const char* name;
    const char* id;
    int priority;
    bool enabled;
  } want[] = {{"Goodreads", "goodreads", 100, true},  {"Hardcover", "hardcover", 90, true},
              {"Storytel", "storytel/language:en", 80, true}, {"Graphic Audio", "graphicaudio", 70, true},
              {"Big Finish", "bigfinish", 60, true}, {"LibriVox", "librivox", 50, false}};
  // The five are on only when the build names an aggregator that can resolve.
  const bool configured = config::aggregator_configured(build_settings::kAggregatorUrl);
  ASSERT_EQ(c.custom_providers.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const auto& p = c.custom_providers[i];
    EXPECT_EQ(p.name, want[i].name);
    EXPECT_EQ(p.provider_id, want[i].id);
    EXPECT_EQ(p.priority, want[i].priority);
    // LibriVox is off in either kind of build. Goodreads, for one, is expected on when configured
    // is true and off when it is false, while its place and priority stay the same.
    EXPECT_EQ(p.enabled, want[i].enabled && configured);
    EXPECT_EQ(p.base_url, build_settings::kAggregatorUrl);
    EXPECT_EQ(p.auth_token, std::optional<std::string>(build_settings::kAggregatorToken));
  }
  EXPECT_EQ(config::default_custom_providers(), c.custom_providers);

  // The helper takes just a name and an id and fills in the build's address and token. The result
  // is enabled with priority 0 whether or not the aggregator is configured, unlike the default
  // list above.
  CustomProvider agg = CustomProvider::new_abs_agg("Audible DE", "audible/de");
  EXPECT_EQ(agg, (CustomProvider{"Audible DE", "audible/de", build_settings::kAggregatorUrl,
                                 std::string(build_settings::kAggregatorToken), true, 0}));
}

// The presets scale one row of base numbers, the balanced one: half for conservative, double for
// performance, six times for extreme. For metadata that is 20, giving 10, 40 and 120. Any other
// preset text falls back to the balanced row instead of failing, which is why the reader can
// accept any string.
TEST(ConfigConcurrency, PresetsAndOverrides) {
  using Op = ConcurrencyOperation;
  // The order matters: ops[i] is paired with want[i] in each row of the table below.
  const Op ops[] = {Op::Metadata, Op::SuperScanner, Op::JsonWrites, Op::AbsPush, Op::FileScan};
  struct Case {
    std::string preset;
    std::size_t want[5];
  } cases[] = {
      {"conservative", {10, 4, 50, 3, 8}},  // 5 x 0.5 = 2.5 rounds up to 3
      {"balanced", {20, 8, 100, 5, 16}},
      {"performance", {40, 16, 200, 10, 32}},
      {"extreme", {120, 48, 600, 30, 96}},
      {"Extreme", {20, 8, 100, 5, 16}},  // compared exactly
      {"", {20, 8, 100, 5, 16}},
      {" balanced", {20, 8, 100, 5, 16}},
  };
  for (const auto& c : cases) {
    Config cfg = Config::defaults();
    cfg.performance_preset = c.preset;
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(cfg.get_concurrency(ops[i]), c.want[i]) << "'" << c.preset << "' kind " << i;
    }
  }

  // Pairs each override key with the kind of work it must steer, through a pointer to member, so
  // one loop can set the key and ask for the matching kind. A mix-up between two keys would show
  // in the last check of the loop.
  struct Override {
    std::optional<std::uint64_t> Config::*key;
    Op op;
  } overrides[] = {{&Config::concurrency_metadata, Op::Metadata},
                   {&Config::concurrency_super_scanner, Op::SuperScanner},
                   {&Config::concurrency_json_writes, Op::JsonWrites},
                   {&Config::concurrency_abs_push, Op::AbsPush},
                   {&Config::concurrency_file_scan, Op::FileScan}};
  for (const auto& o : overrides) {
    Config cfg = Config::defaults();
    cfg.performance_preset = "extreme";
    // An override of 0 must not mean no workers at all, so the answer is at least 1. There is no
    // upper cap in the tried range: 500 comes back as 500 even for AbsPush, whose extreme preset
    // is 30. An override may also go below the preset, as 2 does.
    cfg.*o.key = 0;
    EXPECT_EQ(cfg.get_concurrency(o.op), 1u);
    cfg.*o.key = 500;
    EXPECT_EQ(cfg.get_concurrency(o.op), 500u);
    cfg.*o.key = 2;
    EXPECT_EQ(cfg.get_concurrency(o.op), 2u);
    // The other kinds still follow the preset.
    for (Op other : ops) {
      if (other != o.op) {
        // The smallest number in the extreme row is 30, so a result of 2 or less could come only
        // from the override reaching a kind it does not belong to.
        EXPECT_GT(cfg.get_concurrency(other), 2u);
      }
    }
  }
}

// The page form and the provider list form: compact, declared order, absent values as null,
// non-ASCII as UTF-8; each reads back to the same value.
TEST(ConfigForms, CompactFormsKeepOrderAndNulls) {
  Config c = required_only();
  c.abs_library_id = "Bibliothèque";
  c.openai_api_key = "sk-1";
  // A set value of zero must be written as 0 and not as null, or an override of 0 would turn into
  // "no override" on the way back.
  c.concurrency_file_scan = 0;
  c.custom_providers = {mine(), {"Ö", "o", "b", std::nullopt, false, -1}};
  const std::string providers =
      R"([{"name":"Mine","provider_id":"mine","base_url":"https://p.example","auth_token":"pt","enabled":true,"priority":7},)"
      R"({"name":"Ö","provider_id":"o","base_url":"b","auth_token":null,"enabled":false,"priority":-1}])";
  // This form carries the secrets as they are: "tok", "sk-1" and "pt" all appear. Blanking them
  // belongs to the save, not to turning a record into text, so this text must not be written to
  // the settings file directly.
  EXPECT_EQ(platform::json::to_text(c),
            R"({"abs_base_url":"http://abs.lan:13378","abs_api_token":"tok","abs_library_id":"Bibliothèque",)"
            R"("openai_api_key":"sk-1","librarything_dev_key":null,"backup_tags":false,"genre_enforcement":false,)"
            R"("performance_preset":"balanced","concurrency_metadata":null,"concurrency_super_scanner":null,)"
            R"("concurrency_json_writes":null,"concurrency_abs_push":null,"concurrency_file_scan":0,)"
            R"("enable_age_rating_lookup":false,"custom_providers":)" + providers + "}");
  EXPECT_EQ(platform::json::to_text(c.custom_providers), providers);
  EXPECT_EQ(platform::json::read_text<Config>(platform::json::to_text(c)).value(), c);
  EXPECT_EQ(platform::json::read_text<std::vector<CustomProvider>>(providers).value(), c.custom_providers);
}

// ---- saving (needs the credential store) ----

TEST_F(ConfigFile, SavedFileIsPrettyPrivateAndWithoutSecrets) {
  REQUIRE_SESSION_BUS();
  Config c = required_only();
  c.abs_api_token = "server-token-123";
  c.abs_library_id = "Bibliothèque \"α\"";
  c.openai_api_key = "sk-openai-456";
  c.concurrency_abs_push = 4;
  c.custom_providers = {mine(), {"Open", "open", "https://o", std::nullopt, false, -3}};
  ASSERT_TRUE(config::save_config(c).ok());

  // Compared byte for byte: two spaces of indent, declared key order, no line break at the end.
  // The blanked server token is "" and not null because the key is required and a null there would
  // make the file unreadable; the optional secrets become null. The key that was set and the one
  // that never was look alike here.
  const std::string want = R"({
  "abs_base_url": "http://abs.lan:13378",
  "abs_api_token": "",
  "abs_library_id": "Bibliothèque \"α\"",
  "openai_api_key": null,
  "librarything_dev_key": null,
  "backup_tags": false,
  "genre_enforcement": false,
  "performance_preset": "balanced",
  "concurrency_metadata": null,
  "concurrency_super_scanner": null,
  "concurrency_json_writes": null,
  "concurrency_abs_push": 4,
  "concurrency_file_scan": null,
  "enable_age_rating_lookup": false,
  "custom_providers": [
    {
      "name": "Mine",
      "provider_id": "mine",
      "base_url": "https://p.example",
      "auth_token": null,
      "enabled": true,
      "priority": 7
    },
    {
      "name": "Open",
      "provider_id": "open",
      "base_url": "https://o",
      "auth_token": null,
      "enabled": false,
      "priority": -3
    }
  ]
})";
  EXPECT_EQ(read_file(path()), want);
  struct stat st;
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing but the file itself and the save's lock file is left in the folder.
  std::set<std::string> entries;
  for (const auto& e : fs::directory_iterator(path().parent_path())) entries.insert(e.path().filename());
  // The exact set also rules out a forgotten temporary file. The lock file is expected to stay
  // after the save.
  EXPECT_EQ(entries, (std::set<std::string>{"config.json", "config.json.lock"}));

  auto back = Config::load();
  ASSERT_TRUE(back.ok()) << back.error();
  // The file alone has lost three secrets, so equality here proves that the load put them back
  // from the store, and that the provider without a token did not gain one.
  EXPECT_EQ(back.value(), c);
}

TEST_F(ConfigFile, KeyringRoundTripAndClearing) {
  REQUIRE_SESSION_BUS();
  Config c = Config::defaults();
  c.abs_api_token = "abs-secret-token";
  c.librarything_dev_key = "lt-secret";
  // Added last on purpose: the clearing step below removes it again with pop_back and leaves the
  // built-in providers in place.
  c.custom_providers.push_back(mine());
  ASSERT_TRUE(config::save_config(c).ok());

  const std::string file = read_file(path());
  // The short token is searched with its quotes, since two bare letters could turn up inside some
  // longer word in the file.
  for (const char* secret : {"abs-secret-token", "lt-secret", "\"pt\""}) {
    EXPECT_EQ(file.find(secret), std::string::npos) << secret << " must not be in the file";
  }
  EXPECT_EQ(file.find("\"auth_token\": \"" + std::string(build_settings::kAggregatorToken) + "\""),
            std::string::npos)
      << "the aggregator token is a secret too";
  // Names in the document: a setting's secret goes under its own key, a provider's under
  // "custom_provider:" and its id. The lists of kept and unread secrets use these same names.
  EXPECT_EQ(stored().at("abs_api_token"), "abs-secret-token");
  EXPECT_EQ(stored().at("custom_provider:mine"), "pt");
  EXPECT_TRUE(secrets::read_all(scope()).value().empty()) << "all secrets sit in the one document";
  EXPECT_EQ(Config::load().value(), c);

  // Clearing the token and the key and removing a provider deletes them from the store.
  Config cleared = c;
  cleared.abs_api_token = "";
  cleared.librarything_dev_key = std::nullopt;
  cleared.custom_providers.pop_back();
  ASSERT_TRUE(config::save_config(cleared).ok());
  const auto after = stored();
  EXPECT_EQ(after.count("abs_api_token"), 0u);
  EXPECT_EQ(after.count("librarything_dev_key"), 0u);
  EXPECT_EQ(after.count("custom_provider:mine"), 0u);
  // Removing one provider must leave the tokens of the others alone; a save that emptied the
  // document and wrote too little back would be caught here.
  EXPECT_EQ(after.count("custom_provider:goodreads"), 1u);
  EXPECT_EQ(Config::load().value(), cleared);

  // An empty optional secret is written as null and reads back absent.
  cleared.openai_api_key = "";
  ASSERT_TRUE(config::save_config(cleared).ok());
  EXPECT_NE(read_file(path()).find("\"openai_api_key\": null"), std::string::npos);
  cleared.openai_api_key = std::nullopt;
  EXPECT_EQ(Config::load().value(), cleared);
}

TEST_F(ConfigFile, ClearTextSecretsReadUnchangedThenMoveToTheStore) {
  REQUIRE_SESSION_BUS();
  // An older value in the store under the same name as one in the file. The text in the file must
  // win: the load gives "tok", not "older-stored", and the next save replaces the stored value
  // with it.
  ASSERT_TRUE(secrets::store(scope(), "abs_api_token", "older-stored").ok());
  write("{" + kRequired + R"(, "openai_api_key": "sk-clear", "custom_providers": [)" + kProvider + "]}");
  auto loaded = Config::load();
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(loaded.value().abs_api_token, "tok");
  EXPECT_EQ(loaded.value().openai_api_key, std::optional<std::string>("sk-clear"));
  EXPECT_EQ(loaded.value().custom_providers.at(0).auth_token, std::optional<std::string>("pt"));

  ASSERT_TRUE(config::save_config(loaded.value()).ok());
  // After the save the store holds the sole copy, so the last load must give the same record as
  // the one that read the secrets from clear text.
  EXPECT_EQ(read_file(path()).find("sk-clear"), std::string::npos);
  EXPECT_EQ(stored().at("abs_api_token"), "tok");
  EXPECT_EQ(Config::load().value(), loaded.value());
}

TEST_F(ConfigFile, RepeatedProviderIdsKeepTheirOwnTokens) {
  REQUIRE_SESSION_BUS();
  Config c = required_only();
  // Same id, different name and token. With the id alone as the name in the store, the second
  // token would overwrite the first, and both providers would read back with "other-token".
  CustomProvider a = mine(), b = mine();
  b.name = "Mine again";
  b.auth_token = "other-token";
  c.custom_providers = {a, b};
  ASSERT_TRUE(config::save_config(c).ok());
  EXPECT_EQ(Config::load().value(), c);
}

TEST_F(ConfigFile, SaveDropsUnknownKeysAndWritesEveryKey) {
  REQUIRE_SESSION_BUS();
  write("{" + kRequired + R"(, "legacy_option": true})");
  // An unknown key is skipped on reading and so is not part of the record. The save writes from
  // the record, not from the old file, and the key is lost at that point.
  ASSERT_TRUE(config::save_config(Config::load().value()).ok());
  const std::string file = read_file(path());
  EXPECT_EQ(file.find("legacy_option"), std::string::npos);
  for (const char* key : {"openai_api_key", "performance_preset", "concurrency_file_scan",
                          "enable_age_rating_lookup", "custom_providers"}) {
    // The colon and the space are part of the search, so the text must occur as a key in the
    // indented form and not merely as some value.
    EXPECT_NE(file.find("\"" + std::string(key) + "\": "), std::string::npos) << key;
  }
  // The file ends right at the closing brace, without a line break.
  EXPECT_EQ(file.back(), '}');
}

// A blank secret in a record can mean "cleared by the user" or "could not be read". The list given
// to save_config tells them apart: a blank secret named in it keeps its stored value, a blank one
// not named is deleted, and a value in the record beats both.
TEST_F(ConfigFile, KeptSecretsStayWhenTheRecordHoldsThemBlank) {
  REQUIRE_SESSION_BUS();
  Config c = required_only();
  c.abs_api_token = "stored-token";
  c.openai_api_key = "stored-key";
  c.custom_providers = {mine()};
  ASSERT_TRUE(config::save_config(c).ok());

  // The record as a load that could not read the store hands it over: every secret blank.
  Config blank = c;
  blank.abs_api_token.clear();
  blank.openai_api_key.reset();
  blank.custom_providers[0].auth_token.reset();
  // One ordinary setting changes too, to show that the rest of the record is saved even while its
  // secrets are kept from the store.
  blank.abs_library_id = "changed";
  struct Case {
    const char* what;
    // The names of the secrets to keep, written as they are in the store's document.
    std::vector<std::string> keep;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"all kept", {"abs_api_token", "openai_api_key", "custom_provider:mine"},
       {{"abs_api_token", "stored-token"}, {"openai_api_key", "stored-key"}, {"custom_provider:mine", "pt"}}},
      // The user cleared the key on purpose: it is no longer listed, so it goes.
      {"the key cleared", {"abs_api_token", "custom_provider:mine"},
       {{"abs_api_token", "stored-token"}, {"custom_provider:mine", "pt"}}},
      // A typed value wins over keeping.
      {"a new token typed", {"abs_api_token", "custom_provider:mine"}, {{"abs_api_token", "typed"}, {"custom_provider:mine", "pt"}}},
  };
  for (const auto& k : cases) {
    // Puts all three secrets back before each case, since the case before may have deleted or
    // replaced some of them.
    ASSERT_TRUE(config::save_config(c).ok());
    Config record = blank;
    // The case is picked by its label, so a change to that text in the table must be made here
    // too, or no token gets typed.
    if (std::string(k.what) == "a new token typed") record.abs_api_token = "typed";
    auto saved = config::save_config(record, k.keep);
    ASSERT_TRUE(saved.ok()) << k.what << ": " << saved.error();
    // The maps must be equal, not just overlap: in the last two cases this also proves that
    // openai_api_key, blank and not listed, is gone.
    EXPECT_EQ(stored(), k.want) << k.what;
    EXPECT_EQ(Config::load().value().abs_library_id, "changed") << k.what;
  }
}

TEST_F(ConfigFile, SingleSecretsOfOlderVersionsMoveIntoTheDocument) {
  REQUIRE_SESSION_BUS();
  // Stores the secrets one item each, without the document, which is how the load finds them here.
  // It must accept both layouts, and the next save must bring them into the document and delete
  // the single items.
  ASSERT_TRUE(secrets::store(scope(), "abs_api_token", "old-token").ok());
  ASSERT_TRUE(secrets::store(scope(), "custom_provider:mine", "old-pt").ok());
  CustomProvider p = mine();
  p.auth_token.reset();
  Config file = required_only();
  // The file has to hold the secrets blank, as a saved file does. With text in place the load
  // would take that and never show whether the single items are read.
  file.abs_api_token.clear();
  file.custom_providers = {p};
  fs::create_directories(path().parent_path());
  write(platform::json::to_pretty_text(file));

  Config want = required_only();
  want.abs_api_token = "old-token";
  p.auth_token = "old-pt";
  want.custom_providers = {p};
  ASSERT_EQ(Config::load().value(), want);
  ASSERT_TRUE(config::save_config(want).ok());
  EXPECT_EQ(stored(), (std::map<std::string, std::string>{{"abs_api_token", "old-token"},
                                                           {"custom_provider:mine", "old-pt"}}));
  EXPECT_TRUE(secrets::read_all(scope()).value().empty()) << "the single items are gone";
  EXPECT_EQ(Config::load().value(), want);
}

// Many provider tokens are one item, read and written in one call each.
TEST_F(ConfigFile, AThousandProviderTokensAreOneItem) {
  REQUIRE_SESSION_BUS();
  // Starts with the built-in providers, so the list is emptied before the loop; otherwise their
  // tokens would add to the count below.
  Config c = required_only();
  c.custom_providers.clear();
  for (int i = 0; i < 1000; ++i) {
    // i % 600 makes the ids repeat: p0 to p399 occur twice, p400 to p599 once. Entries 0 and 600
    // share p0 but hold token-0 and token-600, and each must get its own back.
    c.custom_providers.push_back(
        {"P" + std::to_string(i), "p" + std::to_string(i % 600), "https://p", "token-" + std::to_string(i), true, i});
  }
  ASSERT_TRUE(config::save_config(c).ok());
  // 1000 provider tokens plus the server token "tok" from required_only(). A lower count would
  // mean that repeated ids had overwritten one another.
  EXPECT_EQ(stored().size(), 1001u);
  EXPECT_TRUE(secrets::read_all(scope()).value().empty());
  EXPECT_EQ(Config::load().value(), c);
}

// A settings file that cannot be read is never silently replaced: the save keeps it beside
// the new one. Temporary files of a save that died are cleared away.
TEST_F(ConfigFile, ADamagedFileIsKeptAsideAndStrayTemporariesGo) {
  REQUIRE_SESSION_BUS();
  // Breaks off in the middle, yet holds an address the user may want back; that is why the save
  // has to keep these bytes.
  const std::string damaged = "{\"abs_base_url\": \"http://mine\", oops";
  write(damaged);
  ::chmod(path().c_str(), 0644);  // as a text editor leaves it
  // The name has the shape of the save's own temporaries: a dot, the file name, ".tmp-" and a
  // suffix. A save clears away files of this shape, so no other file in the folder should be named
  // like that.
  const fs::path stray = path().parent_path() / ".config.json.tmp-0123456789ab";
  std::ofstream(stray) << "half a save";
  ASSERT_FALSE(Config::load().ok());

  auto saved = config::save_config(required_only());
  ASSERT_TRUE(saved.ok()) << saved.error();
  // The caller learns from the result where the old file went, so that it can tell the user; the
  // name is the settings path with ".damaged" added.
  EXPECT_EQ(saved.value().damaged_kept, std::optional<fs::path>(path().string() + ".damaged"));
  EXPECT_EQ(read_file(path().string() + ".damaged"), damaged);
  // The kept copy may hold a token in clear text: only its owner may read it.
  struct stat kept;
  ASSERT_EQ(::stat((path().string() + ".damaged").c_str(), &kept), 0);
  EXPECT_EQ(kept.st_mode & 0777, 0600u);
  EXPECT_EQ(Config::load().value(), required_only());
  EXPECT_FALSE(fs::exists(stray));
  // A sound file is simply replaced.
  auto again = config::save_config(required_only());
  ASSERT_TRUE(again.ok());
  // No value means that nothing was set aside, which is the ordinary case when the old file could
  // be read.
  EXPECT_EQ(again.value().damaged_kept, std::nullopt);
}

// When the file cannot be written, the secrets go back to what they were.
TEST_F(ConfigFile, AFailedWriteUndoesTheSecretChange) {
  REQUIRE_SESSION_BUS();
  Config c = required_only();
  c.abs_api_token = "before";
  ASSERT_TRUE(config::save_config(c).ok());
  // A damaged file that cannot be moved aside (a folder holds its place) fails the write.
  write("garbage");
  // The blocker makes the folder non-empty as well. A plain file cannot be renamed over a folder,
  // so moving the damaged file aside fails and the save has to give up after the token was already
  // changed to "after".
  fs::create_directories(path().string() + ".damaged/blocker");
  c.abs_api_token = "after";
  auto saved = config::save_config(c);
  ASSERT_FALSE(saved.ok());
  EXPECT_NE(saved.error().find(path().string()), std::string::npos) << saved.error();
  // Besides "before", the document holds one token for each of the six built-in providers, because
  // required_only() leaves that list as it is. Full equality shows that the undo restored the
  // whole set and not just the changed entry.
  EXPECT_EQ(stored(), (std::map<std::string, std::string>{{"abs_api_token", "before"},
                                                           {"custom_provider:bigfinish", build_settings::kAggregatorToken},
                                                           {"custom_provider:goodreads", build_settings::kAggregatorToken},
                                                           {"custom_provider:graphicaudio", build_settings::kAggregatorToken},
                                                           {"custom_provider:hardcover", build_settings::kAggregatorToken},
                                                           {"custom_provider:librivox", build_settings::kAggregatorToken},
                                                           {"custom_provider:storytel/language:en", build_settings::kAggregatorToken}}));
  EXPECT_EQ(read_file(path()), "garbage");
}

// ---- without a Secret Service (in a child process without a session bus) ----

bool in_child() { return std::getenv("QP_CONFIG_CHILD") != nullptr; }

// Every file under the settings folder that holds text.
std::vector<fs::path> files_holding(const fs::path& dir, const std::string& text) {
  std::vector<fs::path> out;
  // The folder must exist, or the iterator throws. It goes through subfolders as well, in no fixed
  // order; callers compare the result with one file or with none, where order does not matter.
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && read_file(e.path()).find(text) != std::string::npos) out.push_back(e.path());
  }
  return out;
}

// The child half of the test after it. It works in the parent's settings folder but cannot reach a
// session bus, so it shows what a load reports and where a save puts the secrets when there is no
// keyring. The parent judges it by its exit code.
TEST_F(ConfigFile, DISABLED_ChildNoSecretService) {
  if (!in_child()) GTEST_SKIP() << "runs in its own process";
  // A bus can be found in more ways than by its address: through a socket in the runtime folder,
  // or started on demand for a display. All of these have to be closed, or the child might reach
  // the keyring after all.
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  test_support::TempDir runtime;  // no "bus" socket in it
  setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  // The parent's settings folder.
  setenv("XDG_DATA_HOME", std::getenv("QP_CONFIG_CHILD"), 1);
  const fs::path dir = fs::path(std::getenv("QP_CONFIG_CHILD")) / "Quillane";

  // The keyring of the parent holds the server token; this session cannot reach it.
  auto loaded = config::load_config();
  // An unreachable store does not fail the load. The settings come back with the secrets blank,
  // and the report says why and which names could not be read.
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  const config::LoadReport& report = loaded.value().report;
  ASSERT_TRUE(report.store_error.has_value());
  EXPECT_TRUE(secrets::is_unavailable(*report.store_error)) << *report.store_error;
  EXPECT_EQ(report.secrets_file, std::optional<fs::path>(dir / "secrets.json"));
  EXPECT_EQ(loaded.value().config.abs_api_token, "");
  EXPECT_NE(std::find(report.unread_secrets.begin(), report.unread_secrets.end(), "abs_api_token"),
            report.unread_secrets.end());

  Config c = loaded.value().config;
  c.openai_api_key = "typed-without-keyring";
  // Hands on the list from the load. Without it the blank server token would count as cleared by
  // the user, and the later move into the keyring could lose the stored one.
  auto saved = config::save_config(c, report.unread_secrets);
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(saved.value().secrets_file, std::optional<fs::path>(dir / "secrets.json"));
  // The typed key may be in this one file and nowhere else under the settings folder, neither in
  // config.json nor in a leftover temporary.
  EXPECT_EQ(files_holding(dir, "typed-without-keyring"),
            std::vector<fs::path>{dir / "secrets.json"});
  struct stat st;
  ASSERT_EQ(::stat((dir / "secrets.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto back = config::load_config();
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back.value().config.openai_api_key, std::optional<std::string>("typed-without-keyring"));
  // The secrets this session never saw are still listed as unread, and kept.
  std::vector<std::string> unseen = report.unread_secrets;
  // This session has now stored that key itself, so it is no longer unread. The rest of the list
  // must be the same, in the same order; had the name not been listed, the erase would do nothing.
  std::erase(unseen, "openai_api_key");
  EXPECT_EQ(back.value().report.unread_secrets, unseen);
}

TEST_F(ConfigFile, WithoutSecretServiceSecretsGoToAPrivateFileThenIntoTheKeyring) {
  REQUIRE_SESSION_BUS();
  Config c = required_only();
  c.abs_api_token = "from-the-keyring";
  ASSERT_TRUE(config::save_config(c).ok());

  // The child gets the data folder through the variable, which also switches its test on. Exit
  // code 0 means that its checks passed.
  ASSERT_EQ(test_support::run_self("ConfigFile.DISABLED_ChildNoSecretService",
                                   {{"QP_CONFIG_CHILD", home_.data_home().string()}}),
            0);
  const fs::path file = path().parent_path() / "secrets.json";
  ASSERT_TRUE(fs::exists(file));

  // A later run with a keyring reads both, and its save moves everything into the keyring.
  auto loaded = config::load_config();
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_FALSE(loaded.value().report.store_error.has_value());
  Config want = c;
  want.openai_api_key = "typed-without-keyring";
  // The result joins two places: the server token saved to the keyring before the child ran, and
  // the OpenAI key the child left in the private file.
  EXPECT_EQ(loaded.value().config, want);
  auto saved = config::save_config(loaded.value().config);
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(saved.value().secrets_file, std::nullopt);
  // Once the keyring holds everything the private file has to go, so that no secret stays behind
  // in clear text.
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(stored().at("openai_api_key"), "typed-without-keyring");
  EXPECT_EQ(stored().at("abs_api_token"), "from-the-keyring");
  EXPECT_TRUE(files_holding(path().parent_path(), "typed-without-keyring").empty());
  EXPECT_EQ(Config::load().value(), want);
}

// A keyring that answers but has no default collection and cannot make one (creating it needs
// a password prompt, and no prompt can be shown): a fresh keyring before its first unlock.
TEST_F(ConfigFile, DISABLED_ChildKeyringWithoutCollection) {
  // The variable is set by the test after this one, which prepares the keyring. Here a service
  // exists but cannot store anything. Unlike a session with no service at all, that must make the
  // save fail and must not lead to a secrets file.
  if (!std::getenv("QP_CONFIG_NO_COLLECTION")) GTEST_SKIP() << "runs in its own session";
  Config c = Config::defaults();
  c.abs_api_token = "never-in-clear";
  auto st = config::save_config(c);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("credential store"), std::string::npos) << st.error();
  EXPECT_EQ(st.error().find("No Secret Service"), std::string::npos) << "a service did answer";
  // Error texts may be shown or logged, so the secret that could not be stored must not appear in
  // them.
  EXPECT_EQ(st.error().find("never-in-clear"), std::string::npos);
  EXPECT_FALSE(fs::exists(path()));

  // Second half: with a settings file already there, a failed save has to leave its bytes alone.
  // The load still works because this file carries its token in clear text.
  const std::string before = "{" + kRequired + "}";
  write(before);
  EXPECT_FALSE(config::save_config(c).ok());
  EXPECT_EQ(read_file(path()), before);
  auto loaded = Config::load();
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(loaded.value(), required_only());
}

// Builds a session with its own bus and a keyring that was never unlocked, and runs the child test
// above inside it. The whole chain is judged by one exit code: 0 when the child passed, 3 when the
// daemon did not take its name on the bus in time.
TEST_F(ConfigFile, KeyringWithoutCollectionFailsTheSaveAndKeepsTheFile) {
  for (const char* tool : {"/usr/bin/dbus-run-session", "/usr/bin/gnome-keyring-daemon", "/usr/bin/dbus-send"}) {
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
  }
  // Serves as home and runtime folder for the daemon, so that it starts without any existing
  // keyring files. The child test keeps the ordinary environment.
  test_support::TempDir keyring;
  // Starts a keyring daemon without unlocking it (so it has no login collection), waits until
  // it owns the Secret Service name, then runs the child test in that session.
  const std::string script =
      "HOME=\"$KEYRING_HOME\" XDG_RUNTIME_DIR=\"$KEYRING_HOME\" "
      "gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1\n"
      "owned() { dbus-send --session --print-reply --dest=org.freedesktop.DBus / "
      "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | "
      "grep -q 'boolean true'; }\n"
      "for _ in $(seq 1 200); do owned && break; sleep 0.05; done\n"
      "owned || exit 3\n"
      "exec \"$0\" --gtest_filter=ConfigFile.DISABLED_ChildKeyringWithoutCollection "
      "--gtest_also_run_disabled_tests\n";
  std::map<std::string, std::string> vars;
  // Copied into a map so that names can be removed or replaced without ending up twice in the
  // child's environment.
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // No display: the daemon's password prompt must fail rather than open a window.
  // Nor may it find and reuse the keyring of the session this test runs in.
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "GNOME_KEYRING_CONTROL"}) {
    vars.erase(name);
  }
  // Without this the child test would skip itself, end with exit code 0 and make this test pass
  // without having checked anything.
  vars["QP_CONFIG_NO_COLLECTION"] = "1";
  vars["KEYRING_HOME"] = keyring.path().string();
  std::vector<std::string> env_text;
  // All strings are added before any pointer is taken. A push_back can move the strings in memory,
  // and pointers taken earlier would then point at freed text.
  for (const auto& [k, v] : vars) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  // posix_spawn finds the end of both lists by a null pointer, so each needs one as its last
  // entry.
  envp.push_back(nullptr);
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  // The order is fixed: the program's own name, "--" to end its options, then the shell command
  // with the script and, after it, the value for $0.
  std::vector<std::string> args = {"dbus-run-session", "--", "bash", "-c", script, exe};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // Returns an error number and does not set errno; 0 means the process was started. The path is
  // given in full because this call does not search PATH.
  ASSERT_EQ(posix_spawn(&pid, "/usr/bin/dbus-run-session", nullptr, nullptr, argv.data(), envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The exit code means something only when the process ended by itself and was not killed by a
  // signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}


// ---- saves killed at any moment ----

// Two saves that differ in the settings and in every kind of secret; the second one removes
// the OpenAI key and a provider.
Config killed_save(bool first) {
  Config c = required_only();
  // Every secret and one plain setting differ between the two records. A mix, such as
  // "library-one" with "token-two", therefore equals neither of them, and that is how a
  // half-finished save is recognised.
  c.abs_library_id = first ? "library-one" : "library-two";
  c.abs_api_token = first ? "token-one" : "token-two";
  // Present in one record alone, as is the Extra provider below, so that going from the first to
  // the second also has to delete secrets and not just replace them.
  if (first) c.openai_api_key = "openai-one";
  c.librarything_dev_key = first ? "lt-one" : "lt-two";
  c.custom_providers = {mine()};
  c.custom_providers[0].auth_token = first ? "provider-one" : "provider-two";
  if (first) c.custom_providers.push_back({"Extra", "extra", "https://x.example", std::string("extra-one"), true, 1});
  return c;
}

// Saves the two records in turn until killed, the one QP_SAVER_FIRST names ("1": the first)
// first. Writes "b" to the descriptor before each save and "s" after it, or "E" and the error
// text when one fails.
TEST(ConfigSaver, DISABLED_SavesUntilKilled) {
  // The variable holds the number of the descriptor to write to, 3 when started by kill_a_saver.
  // QP_SAVER_FIRST must then be set as well, since it is read below without a check.
  const char* fd_text = std::getenv("QP_SAVER_FD");
  if (!fd_text) GTEST_SKIP() << "runs in its own process";
  const int fd = std::atoi(fd_text);
  auto note = [fd](const std::string& text) {
    // A note that cannot be written means that no one is listening, so the endless loop must end.
    // _exit leaves at once, without running destructors or GoogleTest's closing steps.
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(1);
  };
  // Alternates so that every save changes something; a kill during a save of the record already on
  // disk could not be told from no save at all.
  for (bool first = std::string(std::getenv("QP_SAVER_FIRST")) == "1";; first = !first) {
    note("b");
    auto saved = config::save_config(killed_save(first));
    note(saved.ok() ? "s" : "E" + saved.error());
    if (!saved.ok()) _exit(1);
  }
}

// Starts the saver with the given environment, times its first save, kills it at a random
// moment within about the time of one more save, and answers how it went ("" when it was
// killed as meant). Two saves of the same record write the same, so the saver starts with the
// record that is not saved now.
std::string kill_a_saver(std::vector<std::string> env, bool first, std::mt19937& random) {
  int pipe_fds[2];
  // Close-on-exec keeps both ends out of the new process. The copy made on descriptor 3 by the
  // dup2 action below does not carry the flag, so it is the one thing the saver inherits.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return "pipe failed";
  env.push_back("QP_SAVER_FD=3");
  env.push_back(std::string("QP_SAVER_FIRST=") + (first ? "1" : "0"));
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args = {exe, "--gtest_filter=ConfigSaver.DISABLED_SavesUntilKilled",
                                   "--gtest_also_run_disabled_tests"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 3);
  // Drops GoogleTest's own output, which would otherwise mix with the report of the test that
  // started the saver, once for each of the kills.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return "the saver could not be started";
  }
  // Reads the next note: "" when it is `want`, else what went wrong.
  auto expect_note = [&](char want) -> std::string {
    char c = 0;
    // Anything but 1 means end of file or an error. End of file comes once no process holds the
    // write end, which is why the parent closed its own copy after starting the saver; otherwise
    // this read would wait forever on a dead one.
    if (::read(pipe_fds[0], &c, 1) != 1) return "the saver stopped before it was killed";
    if (c == want) return "";
    std::string error;
    char buf[512];
    // The saver sends "E", the error text, and exits. The "E" is already in c, so what remains up
    // to the end of file is the text.
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) error.append(buf, static_cast<std::size_t>(n));
    return "a save failed: " + error;
  };
  // The first "b" comes when the saver is about to save, so the time it takes to start up is not
  // counted.
  std::string problem = expect_note('b');
  const auto started = std::chrono::steady_clock::now();
  if (problem.empty()) problem = expect_note('s');
  if (problem.empty()) {
    const auto one_save = std::chrono::steady_clock::now() - started;
    // The delay is drawn evenly from 0 to the length of the first save. If that took 8 ms, the
    // kill comes 0 to 8000 microseconds after it, while the saver is likely writing the other
    // record.
    std::uniform_int_distribution<long long> moment(
        0, std::chrono::duration_cast<std::chrono::microseconds>(one_save).count());
    std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
  }
  ::kill(pid, SIGKILL);
  // Waiting ends the saver for good before the caller looks at its files, and clears its process
  // entry. Until then its number cannot be given to another process, so the kill reaches the right
  // one even if the saver had already stopped by itself.
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(pipe_fds[0]);
  return problem;
}

// Saves the record QP_SAVER_FIRST names once, in a session without a Secret Service.
TEST(ConfigSaver, DISABLED_SavesOnceWithoutSecretService) {
  // Unlike the saver above this one saves a single time and ends normally, to leave behind a
  // finished private file.
  const char* first = std::getenv("QP_SAVER_FIRST");
  if (!first) GTEST_SKIP() << "runs in its own process";
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  test_support::TempDir runtime;  // no "bus" socket in it
  setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  auto saved = config::save_config(killed_save(std::string(first) == "1"));
  ASSERT_TRUE(saved.ok()) << saved.error();
  // Proves that the secrets went to the private file; had the child found a keyring after all, the
  // parent's test would rest on nothing.
  ASSERT_TRUE(saved.value().secrets_file.has_value());
}

// A save that moves the secrets from the private file into the keyring and stops before it
// deletes the file (killed, or the file cannot be deleted): the old file's secrets do not come
// back with the new settings.
TEST_F(ConfigFile, APrivateFileLeftBehindByAMoveIntoTheKeyringIsNotRead) {
  REQUIRE_SESSION_BUS();
  ASSERT_EQ(test_support::run_self("ConfigSaver.DISABLED_SavesOnceWithoutSecretService", {{"QP_SAVER_FIRST", "1"}}), 0);
  const fs::path file = path().parent_path() / "secrets.json";
  // The bytes are kept because the next save deletes the file. Putting them back afterwards
  // creates the state of a move that stopped just before the deletion.
  const std::string left_behind = read_file(file);
  ASSERT_NE(left_behind.find("token-one"), std::string::npos);
  // While the private file belongs to the latest save it is read, even though this session can
  // reach a keyring.
  EXPECT_EQ(Config::load().value(), killed_save(true));

  ASSERT_TRUE(config::save_config(killed_save(false)).ok());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(stored().at("abs_api_token"), "token-two");
  std::ofstream(file, std::ios::binary) << left_behind;
  // Gives the file the permissions a saved secrets file has, so that nothing but its age sets it
  // apart.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  // The old file says "token-one", the keyring "token-two". The load has to take the secrets that
  // belong to the current settings, not simply prefer the file because it exists.
  EXPECT_EQ(Config::load().value(), killed_save(false));
  // The next save deletes it.
  ASSERT_TRUE(config::save_config(killed_save(true)).ok());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(Config::load().value(), killed_save(true));
}

// A save killed at any moment leaves the settings file and the secrets of one save, whether
// the secrets go to the keyring or to the private file.
TEST_F(ConfigFile, SavesKilledAtAnyMomentLeaveOneSaveWhole) {
  struct Case {
    const char* name;
    bool keyring;
  };
  const Case cases[] = {{"private file", false}, {"keyring", true}};
  // The moment of each kill is random, so one run proves little; many runs spread the kills over
  // the steps of a save.
  constexpr int kKills = 150;  // on each path
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.keyring && !test_support::has_session_bus()) {
      // Counts as a failure rather than a skip, so a run without a bus cannot pass for a full one.
      // The private file case comes first in the list and has been done by then.
      ADD_FAILURE() << "no D-Bus session bus; run under tools/with-session.sh";
      continue;
    }
    // A new home for each path, so that the keyring case does not start with the private file of
    // the case before it. The environment is copied after this, which gives the saver the same
    // settings folder as the loads below.
    test_support::ScopedHome home;
    test_support::TempDir runtime;  // no "bus" socket in it
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string kv = *e;
      const std::string name = kv.substr(0, kv.find('='));
      // Takes away from the saver the ways to a session bus; this process keeps its own
      // environment. The runtime folder is replaced by an empty one after the loop.
      if (!c.keyring && (name == "DBUS_SESSION_BUS_ADDRESS" || name == "DISPLAY" || name == "WAYLAND_DISPLAY" ||
                         name == "XDG_RUNTIME_DIR")) {
        continue;
      }
      env.push_back(kv);
    }
    if (!c.keyring) env.push_back("XDG_RUNTIME_DIR=" + runtime.path().string());
    // Shown when a check fails, so that the same series of delays can be tried again.
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    const fs::path dir = home.data_home() / "Quillane";
    // Which of the two records the last load found. At the start nothing is saved, so the first
    // saver begins with the first record.
    bool first_saved = false;
    for (int kill = 0; kill < kKills; ++kill) {
      // Begins with the record that is not on disk: if the last load found the second one, this
      // saver starts with the first. Its first save is completed before the kill, so there is a
      // whole save to find afterwards.
      const std::string problem = kill_a_saver(env, !first_saved, random);
      ASSERT_EQ(problem, "") << "kill " << kill << ", seed " << seed;
      ASSERT_EQ(fs::exists(dir / "secrets.json"), !c.keyring) << "kill " << kill;
      auto loaded = Config::load();
      ASSERT_TRUE(loaded.ok()) << "kill " << kill << ": " << loaded.error();
      // The kill may fall before or after the point where the new save takes effect, so either
      // record is right. What the test rules out is a record that equals neither, such as new
      // settings with old secrets.
      first_saved = loaded.value() == killed_save(true);
      ASSERT_TRUE(first_saved || loaded.value() == killed_save(false))
          << "kill " << kill << ", seed " << seed << ": " << platform::json::to_text(loaded.value());
    }
    // The next save clears the temporary files the killed ones left behind.
    ASSERT_TRUE(config::save_config(killed_save(true)).ok());
    // A killed save cannot remove its own temporaries, and they may hold secrets; the completed
    // save just above has to have swept the folder.
    for (const auto& e : fs::directory_iterator(dir)) {
      EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
    }
  }
}


}  // namespace

namespace {

// The top-level domain "invalid" is reserved and never resolves, so it can stand for "no
// aggregator". Just the last label of the host decides: capitals, a closing dot, a port, a login
// and a path make no difference. "agg.invalid." with port 8443 is refused, while
// "invalid.example.org" with the path "path.invalid" counts. Numeric addresses count too, and an
// address without a host does not.
TEST(AggregatorAddress, OnlyAnAddressThatCanResolveCounts) {
  struct Case {
    const char* url;
    bool want;
  } cases[] = {
      {"https://metadata-aggregator.invalid", false},
      {"https://metadata-aggregator.INVALID/", false},
      {"https://agg.invalid.:8443/api", false},
      {"http://user:pw@x.invalid/", false},
      {"https://invalid", false},
      {"", false},
      {"https://", false},
      {"https://agg.example.org", true},
      {"http://127.0.0.1:3001", true},
      {"http://[::1]:3001/", true},
      {"https://invalid.example.org/path.invalid", true},
  };
  for (const auto& c : cases) EXPECT_EQ(config::aggregator_configured(c.url), c.want) << c.url;
}

}  // namespace
