// Where the settings' secrets go when the credential store cannot be used, and what a failed
// load says, through the built quillane-harness binary with HOME in a temporary folder: a
// session bus that never answers, a private secrets file left behind after its move into the
// keyring, and a settings file that cannot be read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "platform/json_record.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::HarnessRun;
using testing::HasSubstr;
using testing::StartsWith;

HarnessRun harness(const std::string& name, const json& args = json::object()) {
  return test_support::run_harness(QP_HARNESS_BIN, name, args.dump());
}

fs::path app_dir(const test_support::ScopedHome& home) { return home.data_home() / "Quillane"; }

json record_with_key(const std::string& key) {
  json c = platform::json::to_value(config::Config::defaults());
  c["openai_api_key"] = key;
  return c;
}

using test_support::ScopedEnv;

// A Unix socket that takes connections (the kernel's backlog) and never answers: a session bus
// whose daemon hangs.
class SilentBus {
 public:
  explicit SilentBus(const fs::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 16) == 0;
  }
  ~SilentBus() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  bool ok() const { return ok_; }
  std::string address() const { return "unix:path=" + path_.string(); }

 private:
  fs::path path_;
  int fd_ = -1;
  bool ok_ = false;
};

TEST(SettingsFallback, ABusThatNeverAnswersSendsTheSecretsToThePrivateFile) {
  test_support::ScopedHome home;
  SilentBus bus(home.home() / "bus");
  ASSERT_TRUE(bus.ok()) << std::strerror(errno);
  ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.address());

  const HarnessRun saved = harness("save_config", {{"config", record_with_key("sk-silent-bus-key")}});
  ASSERT_EQ(saved.status, 0) << saved.result;
  const fs::path secrets = app_dir(home) / "secrets.json";
  ASSERT_TRUE(fs::exists(secrets));
  struct stat st {};
  ASSERT_EQ(::stat(secrets.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_THAT(test_support::read_file(secrets), HasSubstr("sk-silent-bus-key"));
  EXPECT_THAT(test_support::read_file(app_dir(home) / "config.json"), Not(HasSubstr("sk-silent-bus-key")));

  const HarnessRun loaded = harness("get_config");
  ASSERT_EQ(loaded.status, 0) << loaded.result;
  EXPECT_EQ(json::parse(loaded.result).at("openai_api_key"), "sk-silent-bus-key");
}

// A save that moved the secrets into the keyring but could not remove the private file leaves
// that file as it was: it is older than the keyring and must not win on the next load. A file
// written later (a session without the keyring) still does.
TEST(SettingsFallback, APrivateFileLeftBehindDoesNotWinOverTheKeyring) {
  REQUIRE_SESSION_BUS();
  test_support::ScopedHome home;
  const fs::path secrets = app_dir(home) / "secrets.json";
  std::string left_behind;
  {
    // A session without a keyring writes the private file.
    ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.home() / "no-bus").string());
    ASSERT_EQ(harness("save_config", {{"config", record_with_key("sk-old-key")}}).status, 0);
    left_behind = test_support::read_file(secrets);
    ASSERT_THAT(left_behind, HasSubstr("sk-old-key"));
  }
  // With the keyring, a save moves the secrets there and removes the file ...
  ASSERT_EQ(harness("save_config", {{"config", record_with_key("sk-new-key")}}).status, 0);
  EXPECT_FALSE(fs::exists(secrets));
  // ... which, had the removal failed, would still be there as it was.
  std::ofstream(secrets) << left_behind;
  fs::permissions(secrets, fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    const char* step;
    const char* want;
  } cases[] = {{"load", "sk-new-key"}, {"load again after a save", "sk-newer-key"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    if (std::string(c.step) != "load") {
      ASSERT_EQ(harness("save_config", {{"config", record_with_key("sk-newer-key")}}).status, 0);
    }
    const HarnessRun r = harness("get_config");
    ASSERT_EQ(r.status, 0) << r.result;
    EXPECT_EQ(json::parse(r.result).at("openai_api_key"), c.want);
  }

  // A file written after the keyring's document is newer: it wins.
  {
    ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.home() / "no-bus").string());
    ASSERT_EQ(harness("save_config", {{"config", record_with_key("sk-offline-key")}}).status, 0);
  }
  const HarnessRun r = harness("get_config");
  ASSERT_EQ(r.status, 0) << r.result;
  EXPECT_EQ(json::parse(r.result).at("openai_api_key"), "sk-offline-key");
}

TEST(SettingsFallback, AFailedLoadNamesTheSettingsFile) {
  test_support::ScopedHome home;
  fs::create_directories(app_dir(home));
  std::ofstream(app_dir(home) / "config.json") << R"({"abs_base_url": 1})";
  const std::string path = (app_dir(home) / "config.json").string();
  struct Case {
    const char* command;
    json args;
  } cases[] = {
      {"generate_book_dna",
       {{"request", {{"id", "a"}, {"title", "T"}, {"author", "A"}, {"genres", json::array()}, {"tags", json::array()}}}}},
      {"resolve_book_age_rating", {{"request", {{"title", "T"}, {"author", "A"}, {"genres", json::array()}}}}},
      {"resolve_title", {{"request", {{"current_title", "T"}, {"current_author", "A"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const HarnessRun r = harness(c.command, c.args);
    // The age rating answers each book with its error; the others fail the call.
    const json parsed = json::parse(r.result, nullptr, false);
    const std::string error = parsed.is_object() && parsed.contains("error") ? parsed["error"].get<std::string>() : r.result;
    EXPECT_THAT(error, StartsWith("Failed to load config: "));
    EXPECT_THAT(error, HasSubstr(path));
    EXPECT_THAT(error, HasSubstr("invalid type"));
  }
}

}  // namespace
