#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/tasks.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using test_support::eventually;

// Tasks are never queued behind each other: many tasks that all wait for each other can only
// finish if every one of them runs at the same time.
TEST(Tasks, ManyBlockingTasksRunAtTheSameTime) {
  constexpr int kTasks = 64;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  std::atomic<int> finished{0};
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(platform::tasks::spawn([&] {
      std::unique_lock<std::mutex> lock(mu);
      ++arrived;
      cv.notify_all();
      if (cv.wait_for(lock, 2min, [&] { return arrived == kTasks; })) ++finished;
      cv.notify_all();
    }).ok());
  }
  std::unique_lock<std::mutex> lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 2min, [&] { return finished.load() == kTasks; })) << "finished " << finished.load();
}

TEST(Tasks, IdleWorkersAreReused) {
  const std::size_t before = platform::tasks::worker_count();
  std::atomic<int> done{0};
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(platform::tasks::spawn([&] { ++done; }).ok());
    // Until the task has run and its worker waits for the next one.
    ASSERT_TRUE(eventually([&] { return done.load() > round && platform::tasks::idle_count() > 0; }));
  }
  EXPECT_EQ(done.load(), 20);
  // Twenty tasks one after the other need about one thread more than were there, not twenty
  // (idle workers only ever end, so the count cannot have grown for another reason); a little
  // slack for a worker the scheduler kept from going idle in time.
  EXPECT_LE(platform::tasks::worker_count(), before + 5);
}

TEST(Tasks, AnExceptionInATaskDoesNotEndThePool) {
  ASSERT_TRUE(platform::tasks::spawn([] { throw std::runtime_error("boom"); }).ok());
  std::atomic<bool> ran{false};
  ASSERT_TRUE(platform::tasks::spawn([&] { ran = true; }).ok());
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

// A value that notes the thread on which it was destroyed (a moved-from one notes nothing).
struct NotesItsEnd {
  std::shared_ptr<std::atomic<std::thread::id>> ended_on = std::make_shared<std::atomic<std::thread::id>>();
  NotesItsEnd() = default;
  NotesItsEnd(NotesItsEnd&& other) noexcept = default;
  ~NotesItsEnd() {
    if (ended_on) ended_on->store(std::this_thread::get_id());
  }
};

TEST(Tasks, ReleaseLaterDestroysTheValueOnAPoolThread) {
  NotesItsEnd value;
  const auto ended_on = value.ended_on;
  platform::tasks::release_later(std::move(value));
  ASSERT_TRUE(eventually([&] { return ended_on->load() != std::thread::id{}; }));
  EXPECT_NE(ended_on->load(), std::this_thread::get_id());
}

}  // namespace
