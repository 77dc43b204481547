/*
 * Requests that share a Watch count unreachable failures in one atomic streak, and the one that
 * reaches the limit raises the stop flag. That flag turns away later sends and also serves as the
 * cancel flag of requests that bring none of their own. A cancel raises it too, so two further
 * flags keep the reason for stop_text.
 */
#include "platform/reach.h"

#include <utility>

namespace platform::reach {
namespace {

constexpr std::string_view kNotSent = "not sent: ";

std::string origin_text(std::string_view base_url) {
  std::string s = http::redact_url(base_url);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

Watch::Watch(std::string_view base_url, std::size_t limit_) : server(origin_text(base_url)), limit(limit_ ? limit_ : 1) {}

Result<http::Response> send(const http::Client& client, http::Request request, Watch& watch) {
  if (stopped(watch)) return Err{std::string(kNotSent) + stop_text(watch)};
  if (!request.cancel) request.cancel = watch.stop;
  auto res = http::send(client, request);
  if (res) {
    watch.streak.store(0);
    return res;
  }
  // fetch_add returns the old count, so with a limit of 5 the fifth failure sees 4 + 1 and gives
  // up; other errors leave the streak as it is.
  if (http::is_unreachable(res.error()) && watch.streak.fetch_add(1) + 1 >= watch.limit) {
    // Set before stop, so a thread that sees the stop also finds its reason.
    watch.unreachable.store(true);
    watch.stop->store(true);
  }
  return res;
}

Result<http::Response> send(const http::Client& client, http::Request request, Watch* watch) {
  if (watch) return send(client, std::move(request), *watch);
  return http::send(client, request);
}

void cancel(Watch& watch) {
  watch.cancelled.store(true);
  watch.stop->store(true);
}

bool stopped(const Watch& watch) { return watch.stop->load(); }

bool not_sent(std::string_view error_text) {
  return http::is_unreachable(error_text) || error_text.find(kNotSent) != std::string_view::npos ||
         error_text.find("request cancelled") != std::string_view::npos;
}

std::string stop_text(const Watch& watch) {
  // When both flags are set, the unreachable server is the reason given.
  if (watch.cancelled.load() && !watch.unreachable.load()) return "Cancelled";
  return "The server at " + watch.server + " cannot be reached";
}

std::string stopped_summary(const Watch& watch, std::size_t updated, std::size_t not_sent, std::size_t failed) {
  std::string s = stop_text(watch) + " — " + std::to_string(updated) + " updated, " + std::to_string(not_sent) + " not sent";
  if (failed > 0) s += ", " + std::to_string(failed) + " failed";
  return s;
}

}  // namespace platform::reach
