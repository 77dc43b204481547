#include "platform/main_thread.h"

#include <glib.h>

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

}  // namespace platform::main_thread
