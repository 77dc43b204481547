#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/abs.h"
#include "commands/abs_push.h"
#include "harness.h"
#include "main/events.h"
#include "main/invoke.h"
#include "platform/json_record.h"
#include "platform/tasks.h"

namespace harness {

void dispatch(app::Call call) {
  const char* selftest = std::getenv("QP_SELFTEST");
  if (selftest && *selftest && call.name == "__selftest_emit") {
    const nlohmann::json args = platform::json::tree_of(call.args);
    const std::uint64_t current = args.is_object() ? args.value("current", 0u) : 0u;
    const std::uint64_t total = args.is_object() ? args.value("total", 0u) : 0u;
    platform::Status started = platform::tasks::spawn([current, total, window = call.window, resolve = call.resolve] {
      events::emit(window, "selftest_progress",
                   events::ProgressPayload{current, "self-test event", "testing", total, std::nullopt});
      resolve({true, "null"});
    });
    if (!started) call.resolve({false, started.error()});
    return;
  }
  app::dispatch(std::move(call));
}

}  // namespace harness

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: quillane-harness invoke NAME [ARGS_JSON | -]\n"
               "       quillane-harness serve --port P [--root DIR] [--io-timeout SECONDS]\n");
  return 2;
}

// All of standard input ("-" stands for it in place of ARGS_JSON: large arguments do not fit on
// a command line).
std::string read_stdin() {
  std::string text;
  char buf[1 << 16];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) text.append(buf, n);
  return text;
}

int invoke(const std::string& name, const char* args_arg) {
  platform::json::Written args;
  if (args_arg) {
    const std::string args_text = std::strcmp(args_arg, "-") == 0 ? read_stdin() : std::string(args_arg);
    // Read as written, so that a key given twice reaches the argument decoding.
    auto parsed = platform::json::parse_written(args_text);
    if (!parsed.ok()) {
      std::fprintf(stderr, "ARGS_JSON is not valid JSON: %s\n", parsed.error().c_str());
      return 2;
    }
    args = std::move(parsed).value();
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
  // Test-only: with QP_RECORD_WAITS set, retry back-off waits are written to standard error as
  // {"wait_ms":N} lines instead of being slept.
  if (const char* record = std::getenv("QP_RECORD_WAITS"); record && *record) {
    commands::abs::set_retry_wait([](std::chrono::milliseconds d) {
      const std::string line = "{\"wait_ms\":" + std::to_string(d.count()) + "}\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
    });
  }
  // Test-only: QP_RESCAN_BOOK_LIMIT_MS replaces the rescan's time limit per book (30 s).
  if (const char* limit = std::getenv("QP_RESCAN_BOOK_LIMIT_MS"); limit && *limit) {
    commands::abs::RescanLimits limits;
    limits.per_book = std::chrono::milliseconds(std::strtoll(limit, nullptr, 10));
    commands::abs::set_rescan_limits(limits);
  }
  if (argc >= 3 && std::strcmp(argv[1], "invoke") == 0 && argc <= 4) {
    return invoke(argv[2], argc == 4 ? argv[3] : nullptr);
  }
  if (argc >= 2 && std::strcmp(argv[1], "serve") == 0) return harness::serve(argc - 2, argv + 2);
  return usage();
}
