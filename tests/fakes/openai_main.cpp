// quillane-fake-openai: the fake OpenAI API as a program, for browser and window tests.
//   quillane-fake-openai [--port P] [--key K] [--replies FILE]
// The replies file is JSON: {"replies": [{"prompt": substring, "text": reply text, "status": code,
// "delay_ms": ms}], "default": {"text", "status", "delay_ms"}}. The first entry whose substring
// occurs in the request's prompt answers it; otherwise the default (an empty JSON object).
// Prints "BASE_URL KEY" on one line once it serves, then serves until SIGINT or SIGTERM.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "fakes/openai.h"

namespace {

using nlohmann::json;

int usage() {
  std::cerr << "usage: quillane-fake-openai [--port P] [--key K] [--replies FILE]\n";
  return 2;
}

fakes::OpenAiReply reply_of(const json& j) {
  fakes::OpenAiReply r;
  r.text = j.value("text", std::string("{}"));
  r.status = j.value("status", 200);
  r.delay = std::chrono::milliseconds(j.value("delay_ms", 0));
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::string key = "sk-test-abcdef0123456789";
  std::string replies;
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string v = argv[++i];
    try {
      if (a == "--port") port = std::stoi(v);
      else if (a == "--key") key = v;
      else if (a == "--replies") replies = v;
      else return usage();
    } catch (...) {
      return usage();
    }
  }
  if (port != 0) {
    std::cerr << "quillane-fake-openai: only an ephemeral port (--port 0) is supported\n";
    return usage();
  }
  json spec = json::object();
  if (!replies.empty()) {
    std::ifstream in(replies);
    std::stringstream text;
    text << in.rdbuf();
    spec = json::parse(text.str(), nullptr, false);
    if (!in || !spec.is_object()) {
      std::cerr << "quillane-fake-openai: cannot read replies file " << replies << "\n";
      return 1;
    }
  }
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  try {
    fakes::FakeOpenAi fake(key);
    for (const json& r : spec.value("replies", json::array())) fake.on_prompt(r.value("prompt", ""), reply_of(r));
    if (spec.contains("default") && spec["default"].is_object()) fake.set_default(reply_of(spec["default"]));
    std::cout << fake.base_url() << " " << fake.api_key() << std::endl;
    int sig = 0;
    sigwait(&stop_signals, &sig);
  } catch (const std::exception& e) {
    std::cerr << "quillane-fake-openai: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
