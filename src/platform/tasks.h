// The process-wide pool on which commands run as tasks, and on which platform/fanout.h runs its
// workers. A spawned task starts at once, on an idle worker (or one just back from its last
// task) or on a new one, so tasks are never queued behind each other: any number may run (and
// block on the network, or wait for other tasks) at the same time, and each finishes when it
// finishes. Workers left idle for a while end. spawn() may be called from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

#include "platform/result.h"

namespace platform::tasks {

// Runs task on a pool thread. An exception escaping the task is caught and dropped. When no
// idle worker is free and no new thread can be started, task is dropped without running and
// the error is "Failed to start a worker thread: <reason>".
Status spawn(std::function<void()> task);

// Destroys value on a pool thread, so that the caller need not wait while a large structure of
// many small allocations is freed; on the calling thread when the pool cannot take it.
template <class T>
void release_later(T&& value) {
  auto held = std::make_shared<std::decay_t<T>>(std::forward<T>(value));
  (void)spawn([held = std::move(held)]() mutable { held.reset(); });
}

// Number of pool threads alive at this moment (busy or idle); for tests and diagnostics.
std::size_t worker_count();
// Number of pool threads waiting for a task at this moment; for tests and diagnostics.
std::size_t idle_count();
// Number of pool threads started since the process began; for tests and benchmarks.
std::size_t threads_started();

}  // namespace platform::tasks
