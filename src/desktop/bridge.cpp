// The bridge between the page and the command surface: the page posts each call as JSON text to
// the "quillane" message handler; the answer comes back later, on the main thread, as a script
// that settles the call's promise. Broadcast events take the same road.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "desktop/shell.h"
#include "platform/main_thread.h"

namespace desktop {
namespace {

constexpr const char* kChannel = "quillane";

void run_script(const std::string& script) {
  WebKitWebView* view = shell().view;
  if (!view) return;
  webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  WebKitWebView* view = shell().view;
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  if (!uri || !platform::bridge::is_app_origin(uri)) {
    std::printf("   ⚠️ Refused a bridge call from a page outside the app\n");
    std::fflush(stdout);
    return;
  }
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  auto message = platform::bridge::parse_message(text);
  const auto readable_id = message.ok() ? std::optional<std::uint64_t>(message->id) : platform::bridge::leading_id(text);
  g_free(text);
  if (!readable_id) return;  // without an id there is no call to answer

  const std::uint64_t generation = shell().page_generation;
  const std::uint64_t id = *readable_id;
  app::Resolver resolve = [generation, id](app::Outcome outcome) {
    settle(generation, id, std::move(outcome));
  };
  // A call the page made but whose text cannot be read (a lone UTF-16 surrogate in a string, or
  // nesting too deep) is answered with the reason rather than left waiting for ever.
  if (!message.ok()) return resolve({false, message.error()});
  if (message->kind == "invoke") {
    if (selftest_active() && selftest_invoke(*message, resolve)) return;
    app::dispatch({std::move(message->name), std::move(message->args), window_sink(), std::move(resolve)});
  } else if (message->kind == "dialog") {
    run_dialog(message->name, platform::json::tree_of(message->args), std::move(resolve));
  } else if (message->kind == "selftest" && selftest_active()) {
    selftest_message(*message);
  } else {
    resolve({false, "Unknown bridge call kind " + message->kind});
  }
}

}  // namespace

Shell& shell() {
  static Shell s;
  return s;
}

void settle(std::uint64_t generation, std::uint64_t id, app::Outcome outcome) {
  // Always by way of the main loop, also from the main thread itself: a result is never handed
  // to WebKit from a pool thread, whether or not the loop is running at that moment.
  // The script is built here, off the main thread for task commands: large results cost the
  // main loop only the hand-over to WebKit.
  platform::main_thread::post([generation, script = platform::bridge::settle_script(id, outcome.ok, outcome.body)] {
    // A call made by an earlier page load has nobody left to answer.
    if (generation != shell().page_generation) return;
    run_script(script);
  });
}

const events::Window& window_sink() {
  // Every window of the application: there is one, and a broadcast goes to its page.
  static const events::Window sink = std::make_shared<events::Sink>(events::Sink{
      [](std::string_view event, const std::string& payload) {
        platform::main_thread::post([script = platform::bridge::event_script(event, payload)] {
          run_script(script);
        });
      }});
  return sink;
}

void connect_bridge(WebKitUserContentManager* manager) {
  GBytes* source = lookup_resource("/bridge.js");
  if (!source) return;
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(source, &size));
  const std::string code(data, size);
  g_bytes_unref(source);

  // Only the app's own top-level page gets the bridge.
  static const gchar* const kAllow[] = {"app://localhost/*", nullptr};
  WebKitUserScript* script = webkit_user_script_new(code.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kAllow, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);

  g_signal_connect(manager, "script-message-received::quillane", G_CALLBACK(on_script_message), nullptr);
  webkit_user_content_manager_register_script_message_handler(manager, kChannel);
}

}  // namespace desktop
