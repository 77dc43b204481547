/*
 * Checks on which thread commands run and settle, which of them get the window, and what happens
 * when no thread can be started. The first test makes two task commands wait for each other
 * through a shared Race, so it passes only if they overlap. The last case needs a process of its
 * own because it lowers the address space limit; a normal test starts it through run_self.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "main/invoke.h"
#include "platform/fanout.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

// Shared by the two bodies below: the first waits until the second has settled.
struct Race {
  // Guards all the fields below, which the two bodies, the resolver and the test thread share.
  std::mutex mu;
  std::condition_variable cv;
  bool slow_started = false;
  bool fast_settled = false;
  std::vector<std::string> settled;
  std::vector<std::thread::id> threads;
};
// Command bodies here are plain functions and cannot capture, so they reach the shared state
// through this pointer. It has to be set before the first run_command and may be cleared only
// after both calls have settled.
Race* race = nullptr;

app::Reply slow_body(const app::Args&) {
  std::unique_lock<std::mutex> lock(race->mu);
  race->slow_started = true;
  race->cv.notify_all();
  // Waiting releases the mutex, which the resolver needs to set fast_settled. If commands ran one
  // after the other, the time limit would turn the deadlock into an error text.
  if (!race->cv.wait_for(lock, 10s, [] { return race->fast_settled; })) {
    return platform::Err{"the second call never finished while the first was running"};
  }
  return std::string(R"("slow")");
}

app::Reply fast_body(const app::Args&) {
  std::unique_lock<std::mutex> lock(race->mu);
  if (!race->cv.wait_for(lock, 10s, [] { return race->slow_started; })) {
    return platform::Err{"the first call never started"};
  }
  return std::string(R"("fast")");
}

TEST(TaskCommands, TwoStartedTogetherBothRunAndSettleInFinishingOrder) {
  Race r;
  race = &r;
  constexpr app::Command slow{"resolve_title", app::Mode::Task, false, slow_body};
  constexpr app::Command fast{"resolve_title", app::Mode::Task, false, fast_body};
  // Recording the result and setting fast_settled happen under one lock, so "fast" is in the list
  // before slow_body can wake and finish. The order is thus forced, not a matter of timing.
  auto resolver = [&r](app::Outcome o) {
    std::lock_guard<std::mutex> lock(r.mu);
    r.settled.push_back(o.ok ? o.body : "error: " + o.body);
    r.threads.push_back(std::this_thread::get_id());
    if (o.body == R"("fast")") r.fast_settled = true;
    r.cv.notify_all();
  };
  // The slow call goes first, and both carry the same name, so neither the starting order nor a
  // shared name may hold the second one back.
  app::run_command(slow, {"resolve_title", nlohmann::json::object(), nullptr, resolver});
  app::run_command(fast, {"resolve_title", nlohmann::json::object(), nullptr, resolver});
  {
    std::unique_lock<std::mutex> lock(r.mu);
    ASSERT_TRUE(r.cv.wait_for(lock, 2min, [&] { return r.settled.size() == 2; }));
  }
  EXPECT_EQ(r.settled, (std::vector<std::string>{R"("fast")", R"("slow")"}));
  for (const auto& id : r.threads) EXPECT_NE(id, std::this_thread::get_id());
  race = nullptr;
}

TEST(TaskCommands, SyncCommandsSettleOnTheCallingThreadBeforeReturning) {
  std::thread::id where;
  bool settled = false;
  app::dispatch({"get_available_providers", nlohmann::json::object(), nullptr, [&](app::Outcome o) {
                   where = std::this_thread::get_id();
                   settled = o.ok;
                 }});
  EXPECT_TRUE(settled);
  EXPECT_EQ(where, std::this_thread::get_id());
}

TEST(TaskCommands, OnlyWindowCommandsReceiveTheWindow) {
  // Static, so that the lambdas can write to it without capturing. The -1 stands for a body that
  // never ran.
  static int seen_window = -1;
  constexpr app::Command with{"write_tags", app::Mode::Sync, true, [](const app::Args& a) -> app::Reply {
                                seen_window = a.window != nullptr;
                                return std::string("null");
                              }};
  constexpr app::Command without{"get_undo_status", app::Mode::Sync, false, [](const app::Args& a) -> app::Reply {
                                   seen_window = a.window != nullptr;
                                   return std::string("null");
                                 }};
  auto window = std::make_shared<events::Sink>();
  // Both calls hand in the same window; only the flag in the command decides whether the body sees
  // it.
  app::run_command(with, {"write_tags", nlohmann::json::object(), window, [](app::Outcome) {}});
  EXPECT_EQ(seen_window, 1);
  app::run_command(without, {"get_undo_status", nlohmann::json::object(), window, [](app::Outcome) {}});
  EXPECT_EQ(seen_window, 0);
}

}  // namespace

namespace {

app::Reply never_run_body(const app::Args&) { return std::string(R"("ran")"); }

// Limits this process's address space so that no new thread's stack fits; old gets the previous limit.
void leave_no_room_for_threads(rlimit& old) {
  ASSERT_EQ(getrlimit(RLIMIT_AS, &old), 0);
  const std::string status = test_support::read_file("/proc/self/status");
  const std::size_t at = status.find("VmSize:");
  ASSERT_NE(at, std::string::npos);
  // The 7 skips "VmSize:", and strtoull passes over the blanks. The figure is in kB, so 100000
  // becomes 102400000 bytes; the 2 MiB added below make the limit 104497152.
  const rlim_t size = static_cast<rlim_t>(std::strtoull(status.c_str() + at + 7, nullptr, 10)) * 1024;
  rlimit tight = old;
  // Only the soft limit is lowered. The hard one stays, which lets the test raise the limit again
  // without special rights.
  tight.rlim_cur = size + (2u << 20);
  ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
}

// Runs in its own process, whose pool has no idle worker to fall back on.
TEST(TaskCommandsChild, DISABLED_AThreadThatCannotStart) {
  // The test is disabled in normal runs, and this check also keeps it from squeezing the memory of
  // a process that was asked to run disabled tests.
  if (!std::getenv("QP_THREADS_CHILD")) GTEST_SKIP() << "runs in its own process";
  rlimit old{};
  leave_no_room_for_threads(old);
  std::optional<app::Outcome> settled;
  app::run_command(app::Command{"slow_thing", app::Mode::Task, false, never_run_body},
                   app::Call{"slow_thing", {}, nullptr, [&](app::Outcome o) { settled = std::move(o); }});
  // Items of a fan-out still all run, on the calling thread.
  std::vector<int> items = {1, 2, 3};
  int sum = 0, delivered = 0;
  // The counters need no lock because the items run on the calling thread here. Each value is
  // multiplied by ten, so the sum is 10 + 20 + 30 = 60.
  platform::fan_out(items, 3, [](int v) { return v * 10; }, [&](std::size_t, platform::Result<int> r) {
    ++delivered;
    if (r) sum += r.value();
  });
  // The limit is lifted before the checks, so that building their failure messages has memory to
  // work with.
  ASSERT_EQ(setrlimit(RLIMIT_AS, &old), 0);
  ASSERT_TRUE(settled.has_value()) << "the call was never settled";
  EXPECT_FALSE(settled->ok);
  EXPECT_TRUE(settled->body.starts_with("Failed to start a worker thread: ")) << settled->body;
  EXPECT_EQ(delivered, 3);
  EXPECT_EQ(sum, 60);
}

TEST(TaskCommands, AThreadThatCannotStartIsTheCommandsError) {
  // The variable must be passed along; without it the child would skip and check nothing.
  EXPECT_EQ(test_support::run_self("TaskCommandsChild.DISABLED_AThreadThatCannotStart", {{"QP_THREADS_CHILD", "1"}}), 0);
}

}  // namespace
