// Shared pieces of the fake servers run as programs (quillane-fake-abs, quillane-fake-openai):
// reading the JSON file named on the command line and serving until SIGINT or SIGTERM.
#pragma once

#include <signal.h>

#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace fakes {

// The JSON object in `path` ({} when the path is empty); nullopt, after a message naming the
// program, when the file cannot be read or holds no object.
inline std::optional<nlohmann::json> read_json_object(const std::string& path, const char* program, const char* what) {
  if (path.empty()) return nlohmann::json::object();
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  nlohmann::json j = nlohmann::json::parse(text.str(), nullptr, false);
  if (!in || !j.is_object()) {
    std::cerr << program << ": cannot read " << what << " file " << path << "\n";
    return std::nullopt;
  }
  return j;
}

// Blocks SIGINT and SIGTERM before any server thread starts (the threads inherit the mask), so
// that wait_for_stop_signal() on the main thread receives them.
inline sigset_t block_stop_signals() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  return stop_signals;
}

inline void wait_for_stop_signal(const sigset_t& stop_signals) {
  int sig = 0;
  sigwait(&stop_signals, &sig);
}

}  // namespace fakes
