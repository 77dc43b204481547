/*
 * Opens the main window and keeps it running: run() checks for a display and for the embedded
 * start page, then sets up the web context, the bridge, the window and the view, in that order,
 * and enters the GTK main loop. From then on signal handlers decide which addresses the view may
 * load, count page loads and end the loop when the window goes. They share shell(), whose window
 * and view pointers are set just before the first load and cleared on destruction. The exit status
 * is read from shell() once the loop has ended.
 */
#include "desktop/app.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "build_settings.h"
#include "desktop/shell.h"
#include "platform/app_dir.h"
#include "platform/bridge.h"

namespace desktop {
namespace {

constexpr const char* kProductName = "Quillane Plen";
constexpr const char* kIdentifier = "com.quillane-plen";
constexpr const char* kWindowLabel = "main";
constexpr const char* kStartPage = "app://localhost/index.html";
constexpr int kWidth = 1400;
constexpr int kHeight = 900;

int fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 101;
}

// The folder WebKit keeps its own data in: beside the settings, never WebKit's defaults.
std::string webkit_folder(const char* leaf) {
  auto app_dir = platform::app_data_dir();
  // Without a home folder in the environment, GLib's own look-up of the user's data folder.
  const std::filesystem::path base =
      app_dir.ok() ? app_dir.value() : std::filesystem::path(g_get_user_data_dir()) / "Quillane";
  return (base / "webkit" / leaf).string();
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  // The cast holds only for the two decision types let through above, so the type test has to stay
  // first.
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string target = uri ? uri : "";
  // A new-window request never passes here, even for an app address: it is ignored below, and only
  // an external link is handed on.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && platform::bridge::is_app_origin(target)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Everything else stays out of the window; a link the user followed opens in the browser.
  webkit_policy_decision_ignore(decision);
  if (platform::bridge::is_external_link(target) && webkit_navigation_action_is_user_gesture(action)) {
    g_app_info_launch_default_for_uri(target.c_str(), nullptr, nullptr);
  }
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_COMMITTED) {
    // Counted at commit, when the new page replaces the old one: settle() compares the number a
    // call was made under with this one and drops answers meant for an earlier page.
    ++shell().page_generation;
    if (selftest_active()) selftest_committed(webkit_web_view_get_uri(shell().view));
  }
  if (event == WEBKIT_LOAD_FINISHED && selftest_active()) selftest_load_finished();
}

void on_destroy(GtkWidget*, gpointer) {
  // Scripts still queued for the page find a null view in run_script() and are dropped.
  shell().view = nullptr;
  shell().window = nullptr;
  gtk_main_quit();
}

}  // namespace

int run(int argc, char** argv) {
  shell().started = std::chrono::steady_clock::now();
  g_set_prgname(kIdentifier);
  if (!gtk_init_check(&argc, &argv)) {
    return fail(
        "error while running the application: cannot open a display (set DISPLAY or "
        "WAYLAND_DISPLAY to a running display server)");
  }
  g_set_application_name(kProductName);

  // The embedded assets must hold the start page before any window is built.
  if (GBytes* page = lookup_resource("/ui/index.html")) {
    g_bytes_unref(page);
  } else {
    return fail("the generated application context failed during creation: index.html is not among the embedded assets");
  }

  const std::string data_dir = webkit_folder("data");
  const std::string cache_dir = webkit_folder("cache");
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  register_app_scheme(context);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  connect_bridge(content);
  if (selftest_active()) selftest_install(content);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), kProductName);
  gtk_window_set_role(GTK_WINDOW(window), kWindowLabel);
  gtk_widget_set_name(window, kWindowLabel);
  gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);

  // Context and content manager can only be set at construction, hence g_object_new. The view
  // keeps its own references, so both local ones are dropped right after.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_unref(context);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), nullptr);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  // Set before the load starts: on_load_changed() and the bridge reach the view through shell(),
  // and the bridge refuses calls while it is null.
  shell().window = window;
  shell().view = view;
  webkit_web_view_load_uri(view, kStartPage);
  gtk_widget_show_all(window);
  gtk_main();
  return shell().exit_status;
}

}  // namespace desktop
