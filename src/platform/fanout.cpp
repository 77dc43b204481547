#include "platform/fanout.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <memory>
#include <thread>

#include "platform/tasks.h"

namespace platform::detail {

void run_bounded(std::size_t n, std::size_t limit, const std::function<void(std::size_t)>& task,
                 const std::function<void(std::size_t)>& done) {
  if (n == 0) return;
  const std::size_t want = std::min(std::max<std::size_t>(1, limit), n);
  if (want == 1) {  // one at a time: the calling thread does it, no hand-off
    for (std::size_t i = 0; i < n; ++i) {
      task(i);
      done(i);
    }
    return;
  }

  // Shared with the workers, which may still hold it for a moment after the call returned (they
  // tell the caller they are leaving while holding the lock, then let go of the lock).
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::size_t> finished;
    std::size_t next = 0;
    std::size_t workers = 0;  // worker loops not yet left
    bool stop = false;
  };
  auto sh = std::make_shared<Shared>();
  // `task` lives on the caller's stack: a worker calls it only for an index it took, and the
  // caller returns only once every worker has left.
  const std::function<void(std::size_t)>* work = &task;
  auto worker = [sh, work, n] {
    std::unique_lock lock(sh->mu);
    for (;;) {
      if (sh->stop || sh->next >= n) break;
      const std::size_t i = sh->next++;
      lock.unlock();
      (*work)(i);
      lock.lock();
      sh->finished.push_back(i);
      sh->cv.notify_all();
    }
    --sh->workers;
    sh->cv.notify_all();
  };

  {
    std::lock_guard lock(sh->mu);
    sh->workers = want;
  }
  std::size_t started = 0;
  for (; started < want; ++started)
    if (!tasks::spawn(worker).ok()) break;  // run with the workers there are
  if (started < want) {
    std::lock_guard lock(sh->mu);
    sh->workers -= want - started;
  }
  if (started == 0) {  // not even one worker: do the work here, one item at a time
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
      std::unique_lock lock(sh->mu);
      sh->cv.wait(lock, [&] { return !sh->finished.empty(); });
      i = sh->finished.front();
      sh->finished.pop_front();
    }
    try {
      done(i);
    } catch (...) {
      failure = std::current_exception();
      std::lock_guard lock(sh->mu);
      sh->stop = true;
      break;
    }
  }
  {
    std::unique_lock lock(sh->mu);
    sh->cv.wait(lock, [&] { return sh->workers == 0; });
  }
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

std::size_t cpu_workers() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
}

void run_together(const std::vector<std::function<void()>>& tasks) {
  auto run = [](const std::function<void()>& task) {
    try {
      task();
    } catch (...) {
    }
  };
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t running = 0;
  };
  auto sh = std::make_shared<Shared>();
  std::vector<const std::function<void()>*> here;  // those no worker took
  for (std::size_t i = 1; i < tasks.size(); ++i) {
    {
      std::lock_guard lock(sh->mu);
      ++sh->running;
    }
    const std::function<void()>* task = &tasks[i];  // the caller waits for it below
    const bool started = tasks::spawn([sh, task, run] {
                           run(*task);
                           std::lock_guard lock(sh->mu);
                           --sh->running;
                           sh->cv.notify_all();
                         }).ok();
    if (!started) {
      std::lock_guard lock(sh->mu);
      --sh->running;
      here.push_back(task);
    }
  }
  if (!tasks.empty()) run(tasks.front());
  for (const auto* task : here) run(*task);
  std::unique_lock lock(sh->mu);
  sh->cv.wait(lock, [&] { return sh->running == 0; });
}

}  // namespace platform
