#include "platform/main_thread.h"

#include <glib.h>

#include <atomic>
#include <thread>

namespace platform::main_thread {
namespace {

gboolean run_once(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void drop(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void post(std::function<void()> work) {
  // An idle source on the default context runs only where that context is iterated, unlike
  // g_main_context_invoke(), which runs the work at once on a thread that can take the context
  // (any thread, while the loop is not running).
  g_idle_add_full(G_PRIORITY_DEFAULT, run_once, new std::function<void()>(std::move(work)), drop);
}

void run_aside(const std::function<void()>& work) {
  GMainContext* context = g_main_context_default();
  std::atomic<bool> done{false};
  std::thread worker([&] {
    work();
    done.store(true);
    // Stops a blocking iteration, or makes the next one return at once: no wake-up is lost.
    g_main_context_wakeup(context);
  });
  if (g_main_context_acquire(context)) {
    while (!done.load()) g_main_context_iteration(context, TRUE);
    g_main_context_release(context);
  }
  worker.join();
}

}  // namespace platform::main_thread
