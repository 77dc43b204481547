// Hands work to the thread that runs the process's default GLib main loop (in the application,
// the GTK main thread, the only one that may touch the window and the web view).
// post() may be called from any thread and never runs the work on the calling thread, not even
// when no thread runs the loop at that moment: the work then waits for the loop.
#pragma once

#include <functional>

namespace platform::main_thread {

// Queues work to run once on the thread that iterates the default main context.
void post(std::function<void()> work);

// Runs work on a thread of its own and returns when it has finished. Meanwhile, when the calling
// thread can own the default main context (the main thread of the window), it keeps iterating
// it, so that the window keeps painting and posted work keeps running; other callers just wait.
// work must not throw.
void run_aside(const std::function<void()>& work);

}  // namespace platform::main_thread
