// The fan-out on the shared pool: nested fan-outs whose items wait for each other, thread reuse
// across calls, and the calling thread doing the work of a limit of one.
#include "platform/fanout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <stdexcept>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/tasks.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

// Every item of every inner fan-out waits until all of them run at once: this finishes only if
// no worker of an inner fan-out waits in a queue behind the outer items that hold the pool's
// threads, from a command task as from a plain thread.
TEST(FanOut, NestedItemsThatWaitForEachOtherAllRunAtOnce) {
  constexpr std::size_t kOuter = 6, kInner = 4;
  std::mutex mu;
  std::condition_variable cv;
  std::size_t arrived = 0;
  std::atomic<std::size_t> met{0};
  auto command = [&] {
    std::vector<int> outer(kOuter), inner(kInner);
    platform::fan_out(
        outer, kOuter,
        [&](int) {
          platform::fan_out(
              inner, kInner,
              [&](int) {
                std::unique_lock lock(mu);
                ++arrived;
                cv.notify_all();
                if (cv.wait_for(lock, 2min, [&] { return arrived >= kOuter * kInner; })) ++met;
              },
              [](std::size_t, const platform::Status&) {});
        },
        [](std::size_t, const platform::Status&) {});
  };
  std::promise<void> from_task;
  ASSERT_TRUE(platform::tasks::spawn([&] {
    command();
    from_task.set_value();
  }).ok());
  from_task.get_future().get();
  EXPECT_EQ(met.load(), kOuter * kInner);
  arrived = 0;
  met = 0;
  command();
  EXPECT_EQ(met.load(), kOuter * kInner);
}

// Fan-outs one after the other take idle pool threads rather than starting their own.
TEST(FanOut, ReusesIdlePoolThreads) {
  constexpr std::size_t kLimit = 4;
  std::vector<int> items(3 * kLimit);
  auto round = [&] {
    std::atomic<int> ran{0};
    platform::fan_out(items, kLimit, [&](int) { ++ran; }, [](std::size_t, platform::Status) {});
    EXPECT_EQ(ran.load(), static_cast<int>(items.size()));
    // Until the workers are back waiting for the next task.
    ASSERT_TRUE(test_support::eventually([&] { return platform::tasks::idle_count() >= kLimit; }));
  };
  round();
  const std::size_t before = platform::tasks::threads_started();
  constexpr int kRounds = 50;
  for (int r = 0; r < kRounds; ++r) round();
  // Threads of their own would be kRounds x kLimit starts; a little slack for a worker the
  // scheduler kept from going idle in time.
  EXPECT_LE(platform::tasks::threads_started() - before, kLimit);
}

// With a limit of one, the calling thread does the work itself.
TEST(FanOut, ALimitOfOneRunsOnTheCallingThread) {
  std::vector<int> items(5);
  const auto caller = std::this_thread::get_id();
  std::atomic<int> elsewhere{0};
  platform::fan_out(items, 1, [&](int) { elsewhere += std::this_thread::get_id() == caller ? 0 : 1; },
                    [](std::size_t, const platform::Status&) {});
  EXPECT_EQ(elsewhere.load(), 0);
}

// run_together: every task runs at the same time (each waits until all have started), the
// first on the calling thread; one that throws does not keep the others from running.
TEST(RunTogether, AllRunAtOnceTheFirstOnTheCallingThread) {
  constexpr std::size_t kTasks = 4;
  std::mutex mu;
  std::condition_variable cv;
  std::size_t arrived = 0;
  std::atomic<std::size_t> met{0};
  std::thread::id first;
  std::vector<std::function<void()>> tasks;
  for (std::size_t i = 0; i < kTasks; ++i) {
    tasks.push_back([&, i] {
      if (i == 0) first = std::this_thread::get_id();
      std::unique_lock lock(mu);
      ++arrived;
      cv.notify_all();
      if (cv.wait_for(lock, 2min, [&] { return arrived == kTasks; })) ++met;
      if (i == 2) throw std::runtime_error("one source failed");
    });
  }
  platform::run_together(tasks);
  EXPECT_EQ(met.load(), kTasks);
  EXPECT_EQ(first, std::this_thread::get_id());
  platform::run_together({});  // nothing to run
}

}  // namespace
