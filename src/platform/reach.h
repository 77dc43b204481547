// Gives up on a server that cannot be reached. The requests of one run over many books go
// through send() with the run's Watch; after `limit` failures in a row to reach the server
// (refused, unknown host, time-out, connection dropped) with no answer between them, the watch
// gives up: requests still running stop, and later ones fail at once without being sent. A
// cancel does the same. Any number of threads may use one Watch at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http.h"
#include "platform/result.h"

namespace platform::reach {

// Failures in a row that make a run give up on its server.
inline constexpr std::size_t kStreak = 5;

struct Watch {
  explicit Watch(std::string_view base_url, std::size_t limit = kStreak);
  std::string server;  // the address named in texts, without user information
  std::size_t limit;
  std::atomic<std::size_t> streak{0};
  std::atomic<bool> unreachable{false};  // gave up because the server could not be reached
  std::atomic<bool> cancelled{false};    // gave up because the run was cancelled
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
};

// Sends the request (stopping it when the watch gives up) and records whether the server
// answered. After the watch gave up, fails at once with a "not sent" text naming why.
Result<http::Response> send(const http::Client& client, http::Request request, Watch& watch);
// As above with a watch; without one (null), a plain http::send.
Result<http::Response> send(const http::Client& client, http::Request request, Watch* watch);

// Stops the run: running requests end, later ones are not sent.
void cancel(Watch& watch);

// True once the watch gave up (unreachable server or cancel).
bool stopped(const Watch& watch);

// Whether a failure text of send() (also inside a longer text) means the request did not reach
// the server, or was stopped: the book is then counted as not sent rather than refused.
bool not_sent(std::string_view error_text);

// "The server at http://host:port cannot be reached", or "Cancelled" after a
// cancel, for the run's result.
std::string stop_text(const Watch& watch);

// The run's closing line: "<stop_text> — N updated, M not sent" (and ", K failed" when some
// books were refused).
std::string stopped_summary(const Watch& watch, std::size_t updated, std::size_t not_sent, std::size_t failed);

}  // namespace platform::reach
