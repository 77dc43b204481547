// run_aside: work off the main loop while the loop keeps running on the calling thread.
#include <gtest/gtest.h>

#include <glib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/main_thread.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

// Waits for flag; true when it turned true.
bool wait_for(const std::atomic<bool>& flag) {
  return test_support::eventually([&] { return flag.load(); });
}

TEST(RunAside, LoopKeepsRunningWhileTheWorkRuns) {
  for (int round = 0; round < 3; ++round) {
    std::atomic<bool> painted{false};
    bool work_saw_loop = false;
    std::thread::id work_thread;
    // Work posted to the loop runs only if the calling thread keeps iterating it.
    platform::main_thread::post([&] { painted.store(true); });
    platform::main_thread::run_aside([&] {
      work_thread = std::this_thread::get_id();
      work_saw_loop = wait_for(painted);
    });
    EXPECT_TRUE(work_saw_loop) << "round " << round;
    EXPECT_NE(work_thread, std::this_thread::get_id());
  }
}

TEST(RunAside, CallerOffTheLoopThreadJustWaits) {
  // Another thread owns the default context: run_aside from here must not touch it.
  GMainContext* context = g_main_context_default();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::thread owner([&] { g_main_loop_run(loop); });
  while (!g_main_loop_is_running(loop)) std::this_thread::sleep_for(1ms);

  int answer = 0;
  platform::main_thread::run_aside([&] { answer = 42; });
  EXPECT_EQ(answer, 42);

  platform::main_thread::post([&] { g_main_loop_quit(loop); });
  owner.join();
  g_main_loop_unref(loop);
}

}  // namespace
