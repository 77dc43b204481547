// Shared test helpers: temporary folders, an isolated HOME / XDG_DATA_HOME per test, and runs
// of the harness binary.
// Not thread-safe: call from the test's main thread only.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace test_support {

// The time-out of tests that make a call give up: long against the work of a loopback call even
// on a busy machine, so that the request has reached the fake before it runs out. Such tests let
// the fake hold its reply until they release it, and wait for the fake to see the request.
inline constexpr std::chrono::milliseconds kGiveUpAfter{2000};

// Waits until pred holds, looking every millisecond; false only when it still did not hold after
// two minutes (a bound for a broken test, never a guess at how long the work takes).
template <class Pred>
bool eventually(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Sets an environment variable for the object's lifetime (harness children inherit it); the
// old value, or its absence, comes back when the object dies.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A fresh temporary folder, removed with everything in it when the object dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Points HOME and XDG_DATA_HOME at a temporary folder for the object's lifetime and
// restores the previous values afterwards.
class ScopedHome {
 public:
  ScopedHome();
  ~ScopedHome();
  const std::filesystem::path& home() const { return dir_.path(); }
  std::filesystem::path data_home() const { return dir_.path() / ".local" / "share"; }

 private:
  TempDir dir_;
  std::string old_home_, old_xdg_;
  bool had_home_ = false, had_xdg_ = false;
};

// Writes a settings file under home's data folder that names the server, token and library and
// holds every secret itself (the OpenAI key given or none), so that loading it asks no
// credential store.
void write_server_settings(const ScopedHome& home, const std::string& url, const std::string& token,
                           const std::string& library, const std::string& openai_key = "");

// Whole content of a file, or an empty string when it cannot be read.
std::string read_file(const std::filesystem::path& p);

// The last line of a program's output, without line breaks (commands log above their result).
std::string last_line(std::string text);

// One run of `quillane-harness invoke`.
struct HarnessRun {
  int status = -1;     // exit status
  std::string result;  // the last line of standard output: the result or the error text
  std::string output;  // the whole standard output (the log lines above the result)
};

// Runs `program invoke name args_json` without a shell and keeps its standard output; the child
// inherits the environment (HOME included) and, unless `err` is given, standard error; with
// `err`, its standard error (the broadcast events) is stored there. Status -1 when it could not
// be started or did not exit normally.
HarnessRun run_harness(const std::string& program, const std::string& name, const std::string& args_json,
                       std::string* err = nullptr);

// True when a D-Bus session bus is there (DBUS_SESSION_BUS_ADDRESS is set); the Secret Service
// lives on it.
bool has_session_bus();

// Runs this test program again in a child process with only the tests matching `filter`
// (disabled ones included) and the environment changed by `env` (name, value). Returns the
// child's exit status, or -1 when it could not be started or did not exit normally. For tests
// that need process-wide state (such as the session bus connection) set up differently.
int run_self(const std::string& filter,
             const std::vector<std::pair<std::string, std::string>>& env);

}  // namespace test_support

// Skips the running test when there is no D-Bus session bus.
#define REQUIRE_SESSION_BUS()                                                \
  if (!test_support::has_session_bus()) {                                    \
    GTEST_SKIP() << "no D-Bus session bus; run under tools/with-session.sh"; \
  }
