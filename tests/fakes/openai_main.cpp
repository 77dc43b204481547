// quillane-fake-openai: the fake OpenAI API as a program, for browser tests.
//   quillane-fake-openai [--script FILE] [--key K]
// The script file is JSON: {"replies": [{"prompt": substring, "text", "status", "delay_ms"}],
// "default": {"text", "status", "delay_ms"}}. A request is answered by the first reply whose
// prompt text occurs in its prompt, else by the default. Prints "BASE_URL KEY" on one line once
// it serves, then serves until SIGINT or SIGTERM.
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "fakes/openai.h"
#include "fakes/program.h"

namespace {

using nlohmann::json;

fakes::OpenAiReply reply_of(const json& j) {
  fakes::OpenAiReply r;
  r.text = j.value("text", std::string("{}"));
  r.status = j.value("status", 200);
  r.delay = std::chrono::milliseconds(j.value("delay_ms", 0));
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::string script;
  std::string key = "sk-test-abcdef0123456789";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--script") script = argv[i + 1];
    else if (a == "--key") key = argv[i + 1];
    else {
      std::cerr << "usage: quillane-fake-openai [--script FILE] [--key K]\n";
      return 2;
    }
  }
  const auto scripted = fakes::read_json_object(script, "quillane-fake-openai", "script");
  if (!scripted) return 1;
  const json& s = *scripted;
  const sigset_t stop_signals = fakes::block_stop_signals();
  try {
    fakes::FakeOpenAi fake(key);
    for (const json& r : s.value("replies", json::array())) fake.on_prompt(r.value("prompt", ""), reply_of(r));
    if (s.contains("default") && s["default"].is_object()) fake.set_default(reply_of(s["default"]));
    std::cout << fake.base_url() << " " << fake.api_key() << std::endl;
    fakes::wait_for_stop_signal(stop_signals);
  } catch (const std::exception& e) {
    std::cerr << "quillane-fake-openai: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
