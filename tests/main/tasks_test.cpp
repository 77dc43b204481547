#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "main/invoke.h"

namespace {

using namespace std::chrono_literals;

// Shared by the two bodies below: the first waits until the second has settled.
struct Race {
  std::mutex mu;
  std::condition_variable cv;
  bool slow_started = false;
  bool fast_settled = false;
  std::vector<std::string> settled;
  std::vector<std::thread::id> threads;
};
Race* race = nullptr;

app::Reply slow_body(const app::Args&) {
  std::unique_lock<std::mutex> lock(race->mu);
  race->slow_started = true;
  race->cv.notify_all();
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
  auto resolver = [&r](app::Outcome o) {
    std::lock_guard<std::mutex> lock(r.mu);
    r.settled.push_back(o.ok ? o.body : "error: " + o.body);
    r.threads.push_back(std::this_thread::get_id());
    if (o.body == R"("fast")") r.fast_settled = true;
    r.cv.notify_all();
  };
  app::run_command(slow, {"resolve_title", nlohmann::json::object(), nullptr, resolver});
  app::run_command(fast, {"resolve_title", nlohmann::json::object(), nullptr, resolver});
  {
    std::unique_lock<std::mutex> lock(r.mu);
    ASSERT_TRUE(r.cv.wait_for(lock, 20s, [&] { return r.settled.size() == 2; }));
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
  app::run_command(with, {"write_tags", nlohmann::json::object(), window, [](app::Outcome) {}});
  EXPECT_EQ(seen_window, 1);
  app::run_command(without, {"get_undo_status", nlohmann::json::object(), window, [](app::Outcome) {}});
  EXPECT_EQ(seen_window, 0);
}

}  // namespace
