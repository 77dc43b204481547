#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "harness.h"
#include "main/events.h"
#include "main/invoke.h"
#include "platform/tasks.h"

namespace harness {

void dispatch(app::Call call) {
  const char* selftest = std::getenv("QP_SELFTEST");
  if (selftest && *selftest && call.name == "__selftest_emit") {
    const std::uint64_t current = call.args.value("current", 0u);
    const std::uint64_t total = call.args.value("total", 0u);
    platform::tasks::spawn([current, total, window = call.window, resolve = call.resolve] {
      events::emit(window, "selftest_progress",
                   events::ProgressPayload{current, "self-test event", "testing", total, std::nullopt});
      resolve({true, "null"});
    });
    return;
  }
  app::dispatch(std::move(call));
}

}  // namespace harness

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: quillane-harness invoke NAME [ARGS_JSON]\n"
               "       quillane-harness serve --port P [--root DIR]\n");
  return 2;
}

int invoke(const std::string& name, const char* args_text) {
  nlohmann::json args = nlohmann::json::object();
  if (args_text) {
    args = nlohmann::json::parse(args_text, nullptr, false);
    if (args.is_discarded()) {
      std::fprintf(stderr, "ARGS_JSON is not valid JSON\n");
      return 2;
    }
  }
  static std::mutex err_mu;
  auto sink = std::make_shared<events::Sink>(events::Sink{
      [](std::string_view event, const std::string& payload) {
        const std::string line = events::line(event, payload) + "\n";
        std::lock_guard<std::mutex> lock(err_mu);
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
      }});
  std::promise<app::Outcome> settled;
  auto outcome = settled.get_future();
  harness::dispatch({name, std::move(args), sink,
                 [&settled](app::Outcome o) { settled.set_value(std::move(o)); }});
  const app::Outcome out = outcome.get();
  std::fflush(stdout);
  std::fwrite(out.body.data(), 1, out.body.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  return out.ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "invoke") == 0 && argc <= 4) {
    return invoke(argv[2], argc == 4 ? argv[3] : nullptr);
  }
  if (argc >= 2 && std::strcmp(argv[1], "serve") == 0) return harness::serve(argc - 2, argv + 2);
  return usage();
}
