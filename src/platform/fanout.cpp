#include "platform/fanout.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace platform::detail {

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

}  // namespace platform::detail

namespace platform {

void for_each_index(std::size_t n, std::size_t limit, const std::function<void(std::size_t)>& work) {
  if (n == 0) return;
  const std::size_t threads = std::max<std::size_t>(1, limit);
  // A few runs per thread, so that a slow run does not leave the others idle for long.
  const std::size_t run = std::max<std::size_t>(1, n / (threads * 8));
  const std::size_t runs = (n + run - 1) / run;
  detail::run_bounded(
      runs, threads,
      [&](std::size_t r) {
        const std::size_t end = std::min(n, (r + 1) * run);
        for (std::size_t i = r * run; i < end; ++i) work(i);
      },
      [](std::size_t) {});
}

}  // namespace platform
