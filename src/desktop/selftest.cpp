// Test-only self-test of the window, active only when the environment sets QP_SELFTEST:
//   QP_SELFTEST=1      the page checks a command round trip, an event, rejections, the content
//                      policy, the navigation lock, the answer to a call whose text cannot be
//                      read, and that a result meant for the page before a reload never settles
//                      a call of the reloaded page, snapshots the Library
//                      tab, opens the Settings tab as a user does and checks and snapshots it;
//                      the snapshots go to the folder QP_SELFTEST_SHOTS (if set) as window.png and settings.png.
//                      With QP_SELFTEST_BOOKS=N the page also loads the configured server's
//                      library with "Load from AudiobookShelf", checks that the list holds N
//                      books and snapshots it as library.png.
//                      The application prints the report and quits, with status 0 when every
//                      check passed.
//   QP_SELFTEST=bench  the page times QP_SELFTEST_ROUNDS round trips of a result holding
//                      QP_SELFTEST_GROUPS book groups and the application prints the times.
// The commands it adds ("__selftest_emit", "__selftest_slow", "__selftest_snapshot",
// "__bench_groups") exist only in this mode.
#include <cairo.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "desktop/shell.h"
#include "platform/json_record.h"
#include "platform/tasks.h"
#include "scanner/types.h"

namespace desktop {
namespace {

using nlohmann::json;

std::string env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

double ms_since_start() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - shell().started).count();
}

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// A book group like one of a large server import, about 1.5 kB of JSON.
scanner::types::BookGroup bench_group(std::size_t i) {
  const std::string n = std::to_string(i);
  scanner::types::BookGroup g;
  g.id = "li_" + n;
  g.group_name = "The Long Road Home, Book " + n;
  auto& m = g.metadata;
  m.title = g.group_name;
  m.subtitle = "A Novel";
  m.author = "Author " + n;
  m.authors = {m.author};
  m.narrator = "Narrator " + n;
  m.narrators = {*m.narrator};
  m.series = "The Long Road";
  m.sequence = std::to_string(i % 12 + 1);
  m.all_series = {{*m.series, m.sequence, std::nullopt}};
  m.genres = {"Fantasy", "Adventure", "Young Adult"};
  m.tags = {"coming-of-age", "magic", "quest", "found-family", "dna:length:long"};
  m.description = std::string(600, 'x');
  m.publisher = "Example House";
  m.year = "2019";
  m.isbn = "9780000000000";
  m.asin = "B00000000" + std::to_string(i % 10);
  m.language = "English";
  g.files.push_back({"file-" + n, "/library/Author " + n + "/Book " + n + "/Book.m4b", "Book.m4b", {}, "unchanged"});
  return g;
}

struct SnapshotJob {
  std::string path;
  app::Resolver resolve;
};

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<SnapshotJob> job(static_cast<SnapshotJob*>(data));
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!surface) {
    job->resolve({false, std::string("snapshot failed: ") + (error ? error->message : "unknown error")});
    if (error) g_error_free(error);
    return;
  }
  const bool written = cairo_surface_write_to_png(surface, job->path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  if (!written) {
    job->resolve({false, "snapshot could not be written to " + job->path});
    return;
  }
  say("SELFTEST snapshot saved to " + job->path);
  job->resolve({true, "null"});
}

// Main thread: saves what the window shows as <QP_SELFTEST_SHOTS>/<name>.png. The name is
// letters only, so the file stays inside that folder; without the folder nothing is saved.
void snapshot(const std::string& name, app::Resolver resolve) {
  const std::string folder = env("QP_SELFTEST_SHOTS", "");
  const bool letters = !name.empty() && name.find_first_not_of("abcdefghijklmnopqrstuvwxyz") == std::string::npos;
  if (!letters) return resolve({false, "snapshot name must be lower-case letters"});
  if (folder.empty() || !shell().view) return resolve({true, "null"});
  webkit_web_view_get_snapshot(shell().view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               on_snapshot, new SnapshotJob{folder + "/" + name + ".png", std::move(resolve)});
}

// The message's arguments as a tree; anything but an object reads as an empty one.
json object_args(const platform::bridge::Message& message) {
  json args = platform::json::tree_of(message.args);
  return args.is_object() ? args : json::object();
}

void finish(int status) {
  shell().exit_status = status;
  gtk_main_quit();
}

}  // namespace

bool selftest_active() { return !env("QP_SELFTEST", "").empty(); }

void selftest_install(WebKitUserContentManager* manager) {
  GBytes* source = lookup_resource("/selftest.js");
  if (!source) return;
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(source, &size));
  const json settings = {{"mode", env("QP_SELFTEST", "check") == "bench" ? "bench" : "check"},
                         {"rounds", std::atoi(env("QP_SELFTEST_ROUNDS", "10").c_str())},
                         {"groups", std::atoi(env("QP_SELFTEST_GROUPS", "10000").c_str())},
                         {"books", std::atoi(env("QP_SELFTEST_BOOKS", "0").c_str())}};
  const std::string code = "const QP_SELFTEST = " + settings.dump() + ";\n" + std::string(data, size);
  g_bytes_unref(source);
  static const gchar* const kAllow[] = {"app://localhost/*", nullptr};
  WebKitUserScript* script = webkit_user_script_new(code.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, kAllow, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

bool selftest_invoke(const platform::bridge::Message& message, app::Resolver resolve) {
  const json args = object_args(message);
  if (message.name == "__selftest_emit") {
    const std::uint64_t current = args.value("current", 0u);
    const std::uint64_t total = args.value("total", 0u);
    platform::Status started = platform::tasks::spawn([current, total, resolve] {
      events::emit(window_sink(), "selftest_progress",
                   events::ProgressPayload{current, "self-test event", "testing", total, std::nullopt});
      resolve({true, "null"});
    });
    if (!started) resolve({false, started.error()});
    return true;
  }
  if (message.name == "__selftest_slow") {
    // Answers its text after a pause, from a task, like a slow command.
    const auto ms = args.value("ms", 0u);
    const std::string answer = platform::json::to_text(args.value("answer", std::string()));
    platform::Status started = platform::tasks::spawn([ms, answer, resolve] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      resolve({true, answer});
    });
    if (!started) resolve({false, started.error()});
    return true;
  }
  if (message.name == "__selftest_snapshot") {
    const auto name = args.find("name");
    snapshot(name != args.end() && name->is_string() ? name->get<std::string>() : "", std::move(resolve));
    return true;
  }
  if (message.name == "__bench_groups") {
    const std::size_t count = args.value("count", 10000u);
    platform::Status started = platform::tasks::spawn([count, resolve] {
      // Built once, so that the rounds time the bridge rather than the encoder.
      static std::mutex mu;
      static std::size_t built_count = 0;
      static std::string built;
      std::string text;
      {
        std::lock_guard<std::mutex> lock(mu);
        if (built.empty() || built_count != count) {
          scanner::types::ScanResult result;
          for (std::size_t i = 0; i < count; ++i) result.groups.push_back(bench_group(i));
          result.total_groups = count;
          result.total_files = count;
          built = platform::json::to_text(result);
          built_count = count;
          say("BENCH result of " + std::to_string(count) + " groups is " + std::to_string(built.size()) +
              " bytes of JSON");
        }
        text = built;
      }
      resolve({true, std::move(text)});
    });
    if (!started) resolve({false, started.error()});
    return true;
  }
  return false;
}

void selftest_message(const platform::bridge::Message& message) {
  const json args = object_args(message);
  if (message.name == "painted") {
    char line[160];
    std::snprintf(line, sizeof line, "SELFTEST first paint %.0f ms after start (page clock %.0f ms)",
                  ms_since_start(), args.value("page_ms", 0.0));
    say(line);
  } else if (message.name == "result") {
    const bool ok = args.value("ok", false);
    say("SELFTEST result " + args.dump());
    say(ok ? "SELFTEST PASSED" : "SELFTEST FAILED");
    finish(ok ? 0 : 1);
  } else if (message.name == "bench") {
    say("BENCH " + args.dump());
    finish(0);
  }
}

void selftest_committed(const char* uri) {
  if (uri && platform::bridge::is_app_origin(uri)) return;
  say(std::string("SELFTEST result: the window navigated away to ") + (uri ? uri : "(none)"));
  say("SELFTEST FAILED");
  finish(1);
}

void selftest_load_finished() {
  char line[96];
  std::snprintf(line, sizeof line, "SELFTEST page loaded %.0f ms after start", ms_since_start());
  say(line);
}

}  // namespace desktop
