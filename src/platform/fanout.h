// Per-book work inside a command (which runs on the pool of platform/tasks.h): fan_out runs a
// list of items with at most K at once and hands the results back in completion order. Its
// workers are tasks on that same pool, which reuses idle threads and never queues a task behind
// another, so a fanned-out item may fan out again, to any depth, without deadlock; with a limit
// of 1 (or a single item) the calling thread does the work itself. Any thread may call it.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace platform {
namespace detail {

// Runs task(i) for every i < n on at most `limit` pool workers (on the calling thread when that
// is 1), and done(i) on the calling thread as each finishes. task must not throw. If done throws, no further task
// starts; the running ones are awaited and the exception is rethrown.
void run_bounded(std::size_t n, std::size_t limit, const std::function<void(std::size_t)>& task,
                 const std::function<void(std::size_t)>& done);

template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<Result<T>> : std::true_type {};

// What fan_out hands back for a work function returning R: R itself when it is a Result,
// Status for void, else Result<R>.
template <class R>
using delivered_t =
    std::conditional_t<is_result<R>::value, R, std::conditional_t<std::is_void_v<R>, Status, Result<R>>>;

inline std::string describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return std::string("Task failed: ") + x.what();
  } catch (...) {
    return "Task failed: unknown exception";
  }
}

}  // namespace detail

// Calls work(i) for every i < n on at most `limit` threads at once (0 counts as 1), handing
// each thread a run of consecutive indices rather than one index at a time: for many small items,
// where a hand-off per item would cost more than the item itself. work must not throw. Returns
// when all are done.
void for_each_index(std::size_t n, std::size_t limit, const std::function<void(std::size_t)>& work);

// Threads for work that only needs the processor and the local disk (parsing, writing text,
// listing folders): the machine's cores, at most 8 (more mostly contend for the allocator).
std::size_t cpu_workers();

// Runs every task at the same time, the first on the calling thread and the others on pool
// workers, and returns when all have ended; for asking a few sources at once, where a worker
// of its own for each would cost the caller's thread and a hand-off. An exception thrown by a
// task is dropped. When the pool cannot start a worker, that task runs on the calling thread
// after the first.
void run_together(const std::vector<std::function<void()>>& tasks);

// Calls work(items[i]) for every item with at most `limit` calls running at once (0 counts as
// 1), and on_done(i, result) on the calling thread in completion order. An exception thrown by
// work becomes an error result ("Task failed: ..."); none escapes. Returns when all are done.
template <class Items, class Work, class OnDone>
void fan_out(const Items& items, std::size_t limit, Work&& work, OnDone&& on_done) {
  using Item = decltype(*std::begin(items));
  using R = std::invoke_result_t<Work&, Item>;
  using D = detail::delivered_t<R>;
  const std::size_t n = static_cast<std::size_t>(std::size(items));
  std::vector<std::optional<D>> slots(n);
  detail::run_bounded(
      n, limit,
      [&](std::size_t i) {
        try {
          if constexpr (std::is_void_v<R>) {
            work(items[i]);
            slots[i].emplace();
          } else {
            slots[i].emplace(work(items[i]));
          }
        } catch (...) {
          slots[i].emplace(Err{detail::describe(std::current_exception())});
        }
      },
      [&](std::size_t i) { on_done(i, std::move(*slots[i])); });
}

// Calls work(item) (which returns a plain value, not a Result) for every item with at most
// `limit` calls at once and returns the values in completion order; an item whose work threw
// gives fallback(item, error text) instead.
template <class Items, class Work, class Fallback>
auto fan_out_collect(const Items& items, std::size_t limit, Work&& work, Fallback&& fallback) {
  using Item = decltype(*std::begin(items));
  using Out = std::invoke_result_t<Work&, Item>;
  static_assert(!detail::is_result<Out>::value && !std::is_void_v<Out>, "work must return a plain value");
  std::vector<Out> out;
  out.reserve(static_cast<std::size_t>(std::size(items)));
  fan_out(items, limit, work, [&](std::size_t i, Result<Out> r) {
    out.push_back(r.ok() ? std::move(r.value()) : fallback(items[i], r.error()));
  });
  return out;
}

}  // namespace platform
