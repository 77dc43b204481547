/*
 * Runs each request through one path in handle(): record it, take the oldest queued reply if there
 * is one, wait out any hold and delay, then send that reply, the builder's answer or the not-found
 * reply. mu_ guards the state that changes while serving. A single condition variable carries
 * arrivals, releases and the stop, so its notifiers wake all waiters and each checks its own
 * condition.
 */
#include "fakes/search_api.h"

#include <algorithm>
#include <utility>

namespace fakes {

std::optional<std::string> SearchApiRequest::param(const std::string& name) const {
  const auto it = params.find(name);
  if (it == params.end()) return std::nullopt;
  return it->second;
}

SearchApiFake::SearchApiFake(std::string route, Builder normal, SearchApiReply not_found)
    : route_(std::move(route)), normal_(std::move(normal)), not_found_(std::move(not_found)) {
  server_.server().set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    handle(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  server_.start();
}

SearchApiFake::~SearchApiFake() {
  {
    // Set under the lock so that a handler cannot check the flag, miss the change and then sleep
    // through the notification.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  server_.stop();
}

void SearchApiFake::enqueue(SearchApiReply reply) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(reply));
}

void SearchApiFake::set_latency(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  latency_ = delay;
}

std::vector<SearchApiRequest> SearchApiFake::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t SearchApiFake::request_count() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

std::size_t SearchApiFake::peak_in_flight() const {
  std::lock_guard lock(mu_);
  return peak_;
}

bool SearchApiFake::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

bool SearchApiFake::release_latest() {
  {
    std::lock_guard lock(mu_);
    if (held_.empty()) return false;
    // With requests 2 and 3 held, the first call lets 3 go and the next lets 2 go.
    let_go_.push_back(held_.back());
    held_.pop_back();
  }
  cv_.notify_all();
  return true;
}

void SearchApiFake::handle(const httplib::Request& req, httplib::Response& res) {
  SearchApiRequest seen;
  seen.path = req.path;
  seen.target = req.target;
  // emplace() keeps the first value met for a repeated name.
  for (const auto& [name, value] : req.params) seen.params.emplace(name, value);
  if (req.has_header("User-Agent")) seen.user_agent = req.get_header_value("User-Agent");
  seen.at = std::chrono::steady_clock::now();

  std::optional<SearchApiReply> scripted;
  std::chrono::milliseconds wait{0};
  std::size_t arrival = 0;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(seen);
    // The count after the push serves as a unique number from 1, since the record only grows.
    arrival = requests_.size();
    peak_ = std::max(peak_, ++in_flight_);
    if (!queue_.empty()) {
      scripted = std::move(queue_.front());
      queue_.pop_front();
    }
    wait = latency_ + (scripted ? scripted->delay : std::chrono::milliseconds(0));
    // Done under the same lock as the record, so a test that has seen the arrival through
    // wait_for_requests() can count on release_latest() finding it.
    if (scripted && scripted->hold) held_.push_back(arrival);
  }
  cv_.notify_all();
  {
    std::unique_lock lock(mu_);
    if (scripted && scripted->hold)
      cv_.wait(lock, [&] { return stopping_ || std::find(let_go_.begin(), let_go_.end(), arrival) != let_go_.end(); });
    // The delay starts after a hold ends: a latency of 50 ms and a reply delay of 200 ms give 250
    // ms from then. Stopping ends both waits early.
    cv_.wait_for(lock, wait, [this] { return stopping_; });
  }
  SearchApiReply reply;
  // A scripted reply wins whatever the method or path. The builder runs without mu_, so it can
  // take a lock of its own and does not block other requests.
  if (scripted) reply = std::move(*scripted);
  else if (req.method == "GET" && req.path == route_) reply = normal_(seen);
  else reply = not_found_;
  res.status = reply.status;
  res.set_content(reply.body, reply.content_type);
  std::lock_guard lock(mu_);
  --in_flight_;
}

}  // namespace fakes
