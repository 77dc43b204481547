#include <gtest/gtest.h>
#include <glib.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/main_thread.h"

namespace {

using namespace std::chrono_literals;

// Iterates the default main context on this thread until done() (or, in a broken test, two
// minutes have passed).
template <class Done>
bool run_loop_until(Done done) {
  const auto end = std::chrono::steady_clock::now() + 2min;
  while (!done() && std::chrono::steady_clock::now() < end) {
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
  }
  return done();
}

// Work posted from a worker while no thread runs the loop waits for the loop; it never runs on
// the worker, which could take the idle default context for itself.
TEST(MainThread, WorkRunsOnlyWhereTheLoopRuns) {
  std::atomic<int> ran{0};
  std::thread::id where;
  std::thread worker([&] {
    for (int i = 0; i < 3; ++i) {
      platform::main_thread::post([&] {
        where = std::this_thread::get_id();
        ++ran;
      });
    }
  });
  worker.join();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ran.load(), 0) << "posted work ran before the loop was iterated";
  ASSERT_TRUE(run_loop_until([&] { return ran.load() == 3; }));
  EXPECT_EQ(where, std::this_thread::get_id());
}

// While this thread runs the loop, work posted from several workers runs here, each piece once.
TEST(MainThread, WorkFromManyThreadsRunsOnceEach) {
  constexpr int kThreads = 8, kEach = 50;
  std::atomic<int> ran{0};
  std::atomic<int> elsewhere{0};
  const auto main_id = std::this_thread::get_id();
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        platform::main_thread::post([&] {
          if (std::this_thread::get_id() != main_id) ++elsewhere;
          ++ran;
        });
      }
    });
  }
  EXPECT_TRUE(run_loop_until([&] { return ran.load() == kThreads * kEach; })) << ran.load();
  for (auto& w : workers) w.join();
  EXPECT_EQ(ran.load(), kThreads * kEach);
  EXPECT_EQ(elsewhere.load(), 0);
}

}  // namespace
