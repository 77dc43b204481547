// The shared core of the fakes of public book-search APIs (Open Library, Google Books) on
// 127.0.0.1: one GET route whose normal answer a builder makes from the decoded query values,
// plus queued one-time replies (429 then 200, invalid JSON, server errors), a latency for every
// request, a record of every request and the peak number of requests in flight. All methods may
// be called from any thread while the fake serves.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/loopback.h"

namespace fakes {

// One scripted answer, sent instead of the normal one (after the latency and its own delay).
struct SearchApiReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json; charset=UTF-8";
  std::chrono::milliseconds delay{0};
  bool hold = false;  // answer only once release_latest() lets this request go (never, if the fake stops)
};

// One request as the fake received it.
struct SearchApiRequest {
  std::string path;
  std::string target;                          // raw path and query as sent
  std::map<std::string, std::string> params;   // decoded query values
  std::optional<std::string> user_agent;
  std::chrono::steady_clock::time_point at;
  std::optional<std::string> param(const std::string& name) const;
};

class SearchApiFake {
 public:
  // The normal answer to a request on the route.
  using Builder = std::function<SearchApiReply(const SearchApiRequest&)>;

  // Serves GET `route` at once; other paths get `not_found`.
  SearchApiFake(std::string route, Builder normal, SearchApiReply not_found);
  // Ends delayed requests at once and stops.
  ~SearchApiFake();
  SearchApiFake(const SearchApiFake&) = delete;
  SearchApiFake& operator=(const SearchApiFake&) = delete;

  // "http://127.0.0.1:PORT".
  std::string base_url() const { return server_.url(); }
  // The next request gets this answer, once (in the order queued).
  void enqueue(SearchApiReply reply);
  // Every request waits this long before answering.
  void set_latency(std::chrono::milliseconds delay);

  std::vector<SearchApiRequest> requests() const;
  std::size_t request_count() const;
  std::size_t peak_in_flight() const;
  // Waits until at least n requests have come; false when `limit` passed first (the bound only
  // ends a broken test).
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::minutes(2)) const;
  // Lets the held request that came last (of those still held) answer; false when none is held.
  bool release_latest();

 private:
  void handle(const httplib::Request& req, httplib::Response& res);

  std::string route_;
  Builder normal_;
  SearchApiReply not_found_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<SearchApiReply> queue_;
  std::vector<std::size_t> held_;  // arrival numbers of the held requests, oldest first
  std::vector<std::size_t> let_go_;
  std::chrono::milliseconds latency_{0};
  std::vector<SearchApiRequest> requests_;
  std::size_t in_flight_ = 0, peak_ = 0;
  bool stopping_ = false;
  LoopbackServer server_;
};

}  // namespace fakes
