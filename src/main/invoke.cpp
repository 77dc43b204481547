#include "main/invoke.h"

#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <utility>

#include "main/args.h"
#include "platform/tasks.h"

namespace app {
namespace {

using nlohmann::json;

Outcome run_body(const Command& command, const platform::json::Written& object,
                 const events::Window& window) {
  static const events::Window kNoWindow;
  if (!command.run) {
    return {false, "Command " + std::string(command.name) + " is not available in this build"};
  }
  try {
    Args args{command.name, object, command.takes_window ? window : kNoWindow};
    Reply r = command.run(args);
    if (!r.ok()) return {false, r.error()};
    return {true, std::move(r).value()};
  } catch (const ArgError& e) {
    return {false, "invalid args `" + e.key + "` for command `" + std::string(command.name) +
                       "`: " + e.reason};
  } catch (const std::exception& e) {
    return {false, e.what()};
  } catch (...) {
    return {false, "command " + std::string(command.name) + " failed"};
  }
}

// The queue of serial calls. One drain task at a time runs them in order; it ends when the queue
// is empty and the next call starts a new one.
struct SerialQueue {
  std::mutex mu;
  std::deque<std::function<void()>> calls;
  bool draining = false;
};

SerialQueue& serial_queue() {
  static SerialQueue* q = new SerialQueue;  // never destroyed: a drain may outlive main()
  return *q;
}

// Queues work behind the serial calls before it; fails when no thread can be started to run
// the queue. Calls queued meanwhile by other threads then run here, so that none is left
// waiting for a thread that never came.
platform::Status run_serially(std::function<void()> work) {
  SerialQueue& q = serial_queue();
  {
    std::lock_guard<std::mutex> lock(q.mu);
    q.calls.push_back(std::move(work));
    if (q.draining) return {};
    q.draining = true;
  }
  auto drain = [&q](bool skip_first) {
    for (bool first = true;; first = false) {
      std::function<void()> next;
      {
        std::lock_guard<std::mutex> lock(q.mu);
        if (q.calls.empty()) {
          q.draining = false;
          return;
        }
        next = std::move(q.calls.front());
        q.calls.pop_front();
      }
      if (first && skip_first) continue;
      try {
        next();
      } catch (...) {
      }
    }
  };
  platform::Status started = platform::tasks::spawn([drain] { drain(false); });
  if (!started) drain(true);
  return started;
}

}  // namespace

std::string missing_key_reason(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::optional<platform::json::Written> find_arg(const Args& a, std::string_view key) {
  auto found = platform::json::member(a.object, key);
  if (!found.ok()) throw ArgError{std::string(key), found.error()};
  return std::move(found).value();
}

void run_command(const Command& command, Call call) {
  if (command.mode == Mode::Sync) {
    Outcome out = run_body(command, call.args, call.window);
    if (call.resolve) call.resolve(std::move(out));
    return;
  }
  // The task owns the call; nobody waits for it or keeps a handle to it. The resolver is kept
  // here as well, so that a task that cannot start still settles the call.
  Resolver resolve = call.resolve;
  auto work = [command, call = std::move(call)]() mutable {
    Outcome out = run_body(command, call.args, call.window);
    if (call.resolve) call.resolve(std::move(out));
  };
  platform::Status started =
      command.mode == Mode::Serial ? run_serially(std::move(work)) : platform::tasks::spawn(std::move(work));
  if (!started && resolve) resolve({false, started.error()});
}

bool invoke_handler(Call call) {
  const Command* command = find_command(call.name);
  if (!command) return false;
  run_command(*command, std::move(call));
  return true;
}

void dispatch(Call call) {
  const Command* command = find_command(call.name);
  if (!command) {
    if (call.resolve) call.resolve({false, "Command " + call.name + " not found"});
    return;
  }
  run_command(*command, std::move(call));
}

}  // namespace app
