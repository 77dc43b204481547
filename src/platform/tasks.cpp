#include "platform/tasks.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace platform::tasks {
namespace {

constexpr auto kIdleLifetime = std::chrono::seconds(30);

// Never destroyed: detached workers may still use it while the process exits.
struct Pool {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  std::size_t idle = 0;
  // Workers whose task has ended and that are on their way back to waiting: a task spawned now
  // is theirs within moments, so no thread is started for it.
  std::atomic<std::size_t> returning{0};
  std::size_t workers = 0;
  std::size_t started = 0;
};

Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

void worker_loop() {
  Pool& p = pool();
  std::unique_lock<std::mutex> lock(p.mu);
  for (bool back = false;; back = true) {
    ++p.idle;
    if (back) --p.returning;
    const bool got = p.cv.wait_for(lock, kIdleLifetime, [&] { return !p.queue.empty(); });
    --p.idle;
    if (!got) {
      --p.workers;
      return;
    }
    std::function<void()> task = std::move(p.queue.front());
    p.queue.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
    }
    task = nullptr;  // release captured state before taking the lock again
    ++p.returning;
    lock.lock();
  }
}

}  // namespace

Status spawn(std::function<void()> task) {
  Pool& p = pool();
  std::unique_lock<std::mutex> lock(p.mu);
  // Every queued task needs a free worker of its own; start one when the idle ones and those
  // on their way back are all spoken for. The thread starts before the task is queued, so that a thread that cannot start
  // leaves no task behind that nobody runs.
  if (p.queue.size() + 1 > p.idle + p.returning.load()) {
    try {
      std::thread(worker_loop).detach();
    } catch (const std::system_error& e) {
      return Err{std::string("Failed to start a worker thread: ") + e.what()};
    }
    ++p.workers;
    ++p.started;
  }
  p.queue.push_back(std::move(task));
  lock.unlock();
  p.cv.notify_one();
  return {};
}

std::size_t worker_count() {
  Pool& p = pool();
  std::lock_guard<std::mutex> lock(p.mu);
  return p.workers;
}

std::size_t idle_count() {
  Pool& p = pool();
  std::lock_guard<std::mutex> lock(p.mu);
  return p.idle;
}

}  // namespace platform::tasks

namespace platform::tasks {

std::size_t threads_started() {
  Pool& p = pool();
  std::lock_guard<std::mutex> lock(p.mu);
  return p.started;
}

}  // namespace platform::tasks
