#include "platform/fanout.h"

#include <algorithm>
#include <system_error>

namespace platform {

TaskPool::TaskPool(std::size_t max_threads) : max_threads_(std::max<std::size_t>(1, max_threads)) {}

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : threads_) t.join();
}

bool TaskPool::spawn(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  if (stopping_) return false;
  queue_.push_back(std::move(fn));
  if (queue_.size() > idle_ && threads_.size() < max_threads_) {
    try {
      threads_.emplace_back([this] { worker(); });
    } catch (const std::system_error&) {
      // No new thread: the task waits for one of the running ones.
      if (threads_.empty()) {
        queue_.pop_back();
        return false;
      }
    }
  }
  lock.unlock();
  cv_.notify_one();
  return true;
}

std::size_t TaskPool::thread_count() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

void TaskPool::worker() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping, and nothing left to run
    std::function<void()> fn = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      fn();
    } catch (...) {
      // A command reports its own failures; nothing may end the worker.
    }
    fn = nullptr;
    lock.lock();
  }
}

TaskPool& task_pool() {
  // Commands block on the network most of the time, so the pool is wider than the machine.
  static TaskPool* pool = new TaskPool(std::max(16u, 2 * std::thread::hardware_concurrency()));
  return *pool;
}

bool spawn(std::function<void()> fn) { return task_pool().spawn(std::move(fn)); }

namespace detail {

void run_bounded(std::size_t n, std::size_t limit, const std::function<void(std::size_t)>& task,
                 const std::function<void(std::size_t)>& done) {
  if (n == 0) return;
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::size_t> finished;
    std::size_t next = 0;
    bool stop = false;
  } sh;
  auto worker = [&] {
    for (;;) {
      std::size_t i;
      {
        std::lock_guard lock(sh.mu);
        if (sh.stop || sh.next >= n) return;
        i = sh.next++;
      }
      task(i);
      {
        std::lock_guard lock(sh.mu);
        sh.finished.push_back(i);
      }
      sh.cv.notify_one();
    }
  };

  std::vector<std::thread> threads;
  const std::size_t want = std::min(std::max<std::size_t>(1, limit), n);
  for (std::size_t t = 0; t < want; ++t) {
    try {
      threads.emplace_back(worker);
    } catch (const std::system_error&) {
      break;  // run with the threads there are
    }
  }
  if (threads.empty()) {  // not even one thread: do the work here, one item at a time
    for (std::size_t i = 0; i < n; ++i) {
      task(i);
      done(i);
    }
    return;
  }

  std::exception_ptr failure;
  for (std::size_t delivered = 0; delivered < n; ++delivered) {
    std::size_t i;
    {
      std::unique_lock lock(sh.mu);
      sh.cv.wait(lock, [&] { return !sh.finished.empty(); });
      i = sh.finished.front();
      sh.finished.pop_front();
    }
    try {
      done(i);
    } catch (...) {
      failure = std::current_exception();
      std::lock_guard lock(sh.mu);
      sh.stop = true;
      break;
    }
  }
  for (std::thread& t : threads) t.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace detail
}  // namespace platform
