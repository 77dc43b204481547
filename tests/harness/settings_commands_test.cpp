// The settings and provider commands through the built quillane-harness binary, against the
// real keyring of the test session: keyring faults never cost a stored secret, concurrent saves
// never mix, and damaged or odd settings files are never lost or waited on.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "platform/json_record.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::HarnessRun;

HarnessRun harness(const std::string& name, const json& args = json::object()) {
  return test_support::run_harness(QP_HARNESS_BIN, name, args.dump());
}

fs::path config_path(const test_support::ScopedHome& home) { return home.data_home() / "Quillane" / "config.json"; }

// A page record: the defaults with a server token, an OpenAI key and a token on the first provider.
json page_record(const std::string& library, const std::string& token, const std::string& key) {
  json c = platform::json::to_value(config::Config::defaults());
  c["abs_library_id"] = library;
  c["abs_api_token"] = token;
  c["openai_api_key"] = key;
  c["custom_providers"][0]["auth_token"] = "provider-" + token;
  return c;
}

json get_config() {
  const HarnessRun r = harness("get_config");
  EXPECT_EQ(r.status, 0) << r.result;
  return json::parse(r.result);
}

// ---- a keyring that stops answering (in a session of its own, whose keyring is frozen) ----

// The process id of whoever owns the Secret Service name on the session bus, or 0.
pid_t keyring_pid() {
  FILE* p = ::popen(
      "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
      "org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null",
      "r");
  if (!p) return 0;
  std::string out;
  char buf[256];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  auto at = out.find("uint32 ");
  return at == std::string::npos ? 0 : static_cast<pid_t>(std::stol(out.substr(at + 7)));
}

// Stops the keyring for its lifetime, as a keyring stuck on an unlock prompt behaves.
struct Frozen {
  explicit Frozen(pid_t p) : pid(p) { ::kill(pid, SIGSTOP); }
  ~Frozen() { ::kill(pid, SIGCONT); }
  pid_t pid;
};

TEST(SettingsCommands, DISABLED_ChildFrozenKeyring) {
  if (!std::getenv("QP_FROZEN_CHILD")) GTEST_SKIP() << "runs in a session of its own";
  test_support::ScopedHome home;
  ASSERT_EQ(harness("save_config", {{"config", page_record("lib-1", "server-token", "sk-key")}}).status, 0);
  const json before = get_config();
  ASSERT_EQ(before["abs_api_token"], "server-token");
  const pid_t pid = keyring_pid();
  ASSERT_GT(pid, 0);

  json page;
  {
    Frozen frozen(pid);
    // A provider edit whose load gets no answer refuses to save.
    const HarnessRun toggled = harness("toggle_provider", {{"providerId", "goodreads"}, {"enabled", false}});
    EXPECT_EQ(toggled.status, 1);
    EXPECT_NE(toggled.result.find(config_path(home).string()), std::string::npos) << toggled.result;
    EXPECT_NE(toggled.result.find("nothing was saved"), std::string::npos) << toggled.result;
    const HarnessRun listed = harness("get_custom_providers");
    EXPECT_EQ(listed.status, 1) << "a list with blank tokens would be saved back blank: " << listed.result;

    // The page gets the settings without their secrets, told which ones could not be read.
    page = get_config();
    EXPECT_EQ(page["abs_api_token"], "");
    EXPECT_TRUE(page["openai_api_key"].is_null());
    EXPECT_TRUE(page.contains("credential_store_error"));
    std::vector<std::string> unread = page.value("unread_secrets", std::vector<std::string>{});
    for (const char* name : {"abs_api_token", "openai_api_key", "custom_provider:goodreads"}) {
      EXPECT_NE(std::find(unread.begin(), unread.end(), name), unread.end()) << name;
    }
    // A save while the keyring still does not answer fails and changes nothing.
    page["abs_library_id"] = "lib-while-frozen";
    EXPECT_EQ(harness("save_config", {{"config", page}}).status, 1);
  }
  // The page saves its copy once the keyring answers again: the unread secrets stay.
  page["abs_library_id"] = "lib-2";
  const HarnessRun saved = harness("save_config", {{"config", page}});
  ASSERT_EQ(saved.status, 0) << saved.result;
  json after = get_config();
  EXPECT_EQ(after["abs_library_id"], "lib-2");
  after["abs_library_id"] = "lib-1";
  EXPECT_EQ(after, before) << "every secret in place, and the refused toggle not applied";
}

TEST(SettingsCommands, AFrozenKeyringNeverCostsAStoredSecret) {
  for (const char* tool : {"/usr/bin/dbus-run-session", "/usr/bin/gnome-keyring-daemon", "/usr/bin/dbus-send"}) {
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
  }
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    const std::string name = kv.substr(0, kv.find('='));
    // The child starts a bus and a keyring of its own: freezing it stops nobody else.
    if (name == "QP_IN_SESSION" || name == "DBUS_SESSION_BUS_ADDRESS" || name == "GNOME_KEYRING_CONTROL") continue;
    env_text.push_back(kv);
  }
  env_text.push_back("QP_FROZEN_CHILD=1");
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args = {QP_WITH_SESSION, exe, "--gtest_filter=SettingsCommands.DISABLED_ChildFrozenKeyring",
                                   "--gtest_also_run_disabled_tests"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, QP_WITH_SESSION, nullptr, nullptr, argv.data(), envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---- the session's own keyring ----

TEST(SettingsCommands, ConcurrentSavesEndWithTheFileAndSecretsOfOneSave) {
  REQUIRE_SESSION_BUS();
  test_support::ScopedHome home;
  for (int round = 0; round < 2; ++round) {
    constexpr int kSaves = 20;
    std::vector<HarnessRun> runs(kSaves);
    std::vector<std::thread> threads;
    for (int i = 0; i < kSaves; ++i) {
      threads.emplace_back([&runs, i, round] {
        const std::string n = std::to_string(round) + "-" + std::to_string(i);
        runs[i] = harness("save_config", {{"config", page_record("lib-" + n, "token-" + n, "key-" + n)}});
      });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kSaves; ++i) EXPECT_EQ(runs[i].status, 0) << "save " << i << ": " << runs[i].result;

    const json now = get_config();
    const std::string n = now["abs_library_id"].get<std::string>().substr(4);
    EXPECT_EQ(now["abs_api_token"], "token-" + n);
    EXPECT_EQ(now["openai_api_key"], "key-" + n);
    EXPECT_EQ(now["custom_providers"][0]["auth_token"], "provider-token-" + n);
    for (const auto& e : fs::directory_iterator(config_path(home).parent_path())) {
      EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
    }
  }
}

TEST(SettingsCommands, OddAndDamagedSettingsFiles) {
  REQUIRE_SESSION_BUS();
  test_support::ScopedHome home;
  const fs::path path = config_path(home);
  fs::create_directories(path.parent_path());

  // A FIFO is refused at once (a read would wait for a writer for ever).
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  const json fifo = get_config();
  EXPECT_EQ(fifo.value("settings_file", ""), path.string());
  EXPECT_EQ(fifo.value("settings_file_error", ""), "not a regular file");
  const HarnessRun toggled = harness("toggle_provider", {{"providerId", "goodreads"}, {"enabled", false}});
  EXPECT_EQ(toggled.status, 1);
  EXPECT_EQ(toggled.result, "Could not read the settings file " + path.string() + ": not a regular file");
  fs::remove(path);

  // An unknown key given twice is skipped; a provider edit keeps everything else.
  std::string text = platform::json::to_pretty_text(config::Config::defaults());
  text.insert(1, R"("old_key": 1, "old_key": [2], "abs_library_id": "kept",)");
  text.erase(text.find(R"("abs_library_id": "")"), std::string(R"("abs_library_id": "",)").size());
  std::ofstream(path) << text;
  ASSERT_EQ(harness("toggle_provider", {{"providerId", "goodreads"}, {"enabled", false}}).status, 0);
  const json edited = get_config();
  EXPECT_EQ(edited["abs_library_id"], "kept");
  EXPECT_EQ(edited["custom_providers"][0]["enabled"], false);

  // A damaged file: the page sees the defaults with the file and the error; a provider edit
  // refuses naming the file; the first save keeps the damaged one beside the new one.
  const std::string damaged = R"({"abs_base_url": "http://my-server", "abs_api_token": )";
  std::ofstream(path, std::ios::trunc) << damaged;
  const json shown = get_config();
  EXPECT_EQ(shown["abs_base_url"], "http://localhost:13378");
  EXPECT_EQ(shown.value("settings_file", ""), path.string());
  EXPECT_NE(shown.value("settings_file_error", "").find("EOF while parsing"), std::string::npos) << shown;
  const HarnessRun refused = harness("reset_providers_to_defaults");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.result.rfind("Could not read the settings file " + path.string() + ": ", 0), 0u) << refused.result;
  EXPECT_EQ(test_support::read_file(path), damaged);

  json page = shown;
  page["abs_library_id"] = "fresh";
  const HarnessRun saved = harness("save_config", {{"config", page}});
  ASSERT_EQ(saved.status, 0) << saved.result;
  EXPECT_EQ(json::parse(saved.result), (json{{"damaged_file", path.string() + ".damaged"}}));
  EXPECT_EQ(test_support::read_file(path.string() + ".damaged"), damaged);
  const json fresh = get_config();
  EXPECT_EQ(fresh["abs_library_id"], "fresh");
  EXPECT_FALSE(fresh.contains("settings_file_error"));
}

}  // namespace
