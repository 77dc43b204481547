// Small one-step server commands: the connection test of the settings page, the chapters of one
// server item, a library rescan, and the two commands that work on a local server container
// through the docker tool (run by argument vector, never through a shell on the host). They
// touch no state of the program; any thread may call them, and each blocks until done.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "platform/record.h"
#include "platform/result.h"

namespace commands::abs_server {

struct ConnectionTest {
  bool success = false;
  std::string message;
};

// One chapter as the server sends it, passed through.
struct AbsChapter {
  std::optional<std::int64_t> id;
  std::optional<double> start;
  double end = 0;
  std::string title;
};

struct AbsChaptersResponse {
  std::vector<AbsChapter> chapters;
  std::optional<double> duration;
  std::string title;
};

// One authenticated GET of the configured library (15 s limit). Never fails; success only for
// a 2xx answer, otherwise the message says what failed. The token is never shown.
ConnectionTest test_abs_connection(const config::Config& settings);
// The chapters, duration and title of one server item (GET /api/items/{id}, 30 s limit).
platform::Result<AbsChaptersResponse> get_abs_chapters(const std::string& abs_id);
// Asks the server to scan the configured library (60 s limit); "Rescan triggered".
platform::Result<std::string> force_abs_rescan();
// Empties /config/cache inside the container "audiobookshelf"; "Cache cleared", or
// "Failed: " and the reason.
platform::Result<std::string> clear_abs_cache();
// Restarts the container "audiobookshelf"; "Container restarted", or "Failed: " and the reason.
platform::Result<std::string> restart_abs_docker();

constexpr auto describe(platform::record::Tag<ConnectionTest>) {
  using namespace platform::record;
  using T = ConnectionTest;
  return fields<T>("ConnectionTest", field("success", &T::success), field("message", &T::message));
}

constexpr auto describe(platform::record::Tag<AbsChapter>) {
  using namespace platform::record;
  using T = AbsChapter;
  return fields<T>("AbsChapter", field("id", &T::id, omit_absent), field("start", &T::start, omit_absent),
                   field("end", &T::end, required), field("title", &T::title, required));
}

constexpr auto describe(platform::record::Tag<AbsChaptersResponse>) {
  using namespace platform::record;
  using T = AbsChaptersResponse;
  return fields<T>("AbsChaptersResponse", field("chapters", &T::chapters), field("duration", &T::duration),
                   field("title", &T::title));
}

}  // namespace commands::abs_server
