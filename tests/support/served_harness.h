// One `quillane-harness serve` process for tests whose calls must share in-memory state (the
// item cache, the push's library listing): started on an ephemeral port, called over HTTP with
// its token, stopped by its process id. Use from the test's main thread only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/test_support.h"

namespace test_support {

class ServedHarness {
 public:
  // Starts `program serve --port 0` (standard output to a file here, standard error dropped) and
  // waits for its address; false when it ended (or, after minutes, still had not printed one).
  bool start(const std::string& program) {
    const std::string out = (logs_.path() / "out").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {program, "serve", "--port", "0"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    const std::string marker = "http://127.0.0.1:";
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (token_.empty() && std::chrono::steady_clock::now() < give_up) {
      const std::string text = read_file(out);
      const auto at = text.find(marker);
      const auto eol = at == std::string::npos ? at : text.find('\n', at);
      if (eol == std::string::npos) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {  // it ended without serving
          pid_ = -1;
          return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        continue;
      }
      const std::string url = text.substr(at, eol - at);
      port_ = std::stoi(url.substr(marker.size()));
      token_ = url.substr(url.find("token=") + 6);
    }
    return !token_.empty();
  }

  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  ~ServedHarness() { stop(); }

  // The call's HTTP status (200 or 422) and its JSON result or error text; -1 without an answer.
  std::pair<int, nlohmann::json> call(const std::string& name,
                                      const nlohmann::json& args = nlohmann::json::object()) const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(120, 0);  // a bound for a broken test only
    auto res = c.Post(("/invoke/" + name).c_str(), {{"Authorization", "Bearer " + token_}}, args.dump(),
                      "application/json");
    if (!res) return {-1, nlohmann::json()};
    return {res->status, res->status == 200 ? nlohmann::json::parse(res->body) : nlohmann::json(res->body)};
  }

  // The port and token it serves with (for callers that keep their own connection).
  int port() const { return port_; }
  const std::string& token() const { return token_; }

 private:
  TempDir logs_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string token_;
};

}  // namespace test_support
