// The desktop shell's internal pieces: the one window, the bridge between page and back end,
// the app:// scheme, the native dialogs and the test-only self-test. GTK and WebKit are touched
// on the main thread only; functions marked "any thread" hop there by themselves.
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "main/events.h"
#include "main/invoke.h"
#include "platform/bridge.h"

namespace desktop {

// The application's window and its page. Main thread only.
struct Shell {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Counts page loads, so that a call made by an earlier page never settles a call of a later one.
  std::uint64_t page_generation = 0;
  std::chrono::steady_clock::time_point started;
  int exit_status = 0;
};
Shell& shell();

// Any thread: settles call id of the page load `generation` in the page.
void settle(std::uint64_t generation, std::uint64_t id, app::Outcome outcome);

// Any thread: the calling window as commands receive it; its broadcasts reach every window.
const events::Window& window_sink();

// Serves the embedded page over app://localhost/ with the Content-Security-Policy header.
void register_app_scheme(WebKitWebContext* context);

// Injects the bridge script and connects the page's message handler.
void connect_bridge(WebKitUserContentManager* manager);

// Runs one of the five dialog operations (open, save, message, ask, confirm) and reports its
// answer as JSON; any other operation is refused.
void run_dialog(const std::string& operation, const nlohmann::json& options,
                std::function<void(app::Outcome)> done);

// Embedded resource data under the bundle's prefix, or null.
GBytes* lookup_resource(const std::string& path);

// Test-only self-test, active when QP_SELFTEST is set.
bool selftest_active();
void selftest_install(WebKitUserContentManager* manager);
// A call the self-test answers itself; false when the name is not one of its own.
bool selftest_invoke(const platform::bridge::Message& message, app::Resolver resolve);
void selftest_message(const platform::bridge::Message& message);
void selftest_load_finished();
void selftest_committed(const char* uri);

}  // namespace desktop
