/*
 * Serves canned provider searches, with each request running through handle(): check the path,
 * record the arrival, look up the fixture, check the token, wait if told to, then answer by mode.
 * set() writes the answer body ahead of time, so handle() only shares a pointer to it. mu_ guards
 * the fixtures, the request record, the counters and the released flag. One condition variable
 * reports arrivals to the test and the other ends waits inside handle().
 */
#include "fakes/provider.h"

#include <algorithm>
#include <utility>

namespace fakes {
namespace {

constexpr std::string_view kSearchSuffix = "/search";

void plain(httplib::Response& res, int status, const char* text) {
  res.status = status;
  res.set_content(text, "text/plain; charset=utf-8");
}

}  // namespace

FakeProvider::FakeProvider() {
  // Returning Handled ends httplib's own routing, so handle() has to produce the 404s too.
  server_.server().set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    handle(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  server_.start();
}

FakeProvider::~FakeProvider() {
  // Must come before stop(): a handler waiting in Hang mode has no time limit and wakes only
  // through release().
  release();
  server_.stop();
}

void FakeProvider::set(const std::string& provider_id, ProviderFixture fixture) {
  std::string body;
  // The body is written before the lock is taken, so a large fixture does not hold up requests.
  // The other modes leave it empty, and handle() does not read it for them.
  if (fixture.mode == ProviderMode::Matches) body = nlohmann::json{{"matches", fixture.matches}}.dump();
  if (fixture.mode == ProviderMode::BareArray) body = fixture.matches.dump();
  auto shared = std::make_shared<const std::string>(std::move(body));
  std::lock_guard lock(mu_);
  fixtures_[provider_id] = Entry{std::move(fixture), std::move(shared)};
}

std::string FakeProvider::base_url() const { return server_.url(); }

std::vector<ProviderRequest> FakeProvider::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool FakeProvider::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return arrived_cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

std::size_t FakeProvider::peak_in_flight() const {
  std::lock_guard lock(mu_);
  return peak_;
}

void FakeProvider::release() {
  {
    std::lock_guard lock(mu_);
    // Stays set for good, so a later Hang request passes its wait at once and a later delay is
    // skipped.
    released_ = true;
  }
  released_cv_.notify_all();
}

void FakeProvider::handle(const httplib::Request& req, httplib::Response& res) {
  const std::string& path = req.path;
  // The length test demands an id of at least one character: "//search" has 8 and is refused,
  // "/a/search" has 9 and gives the id "a". A refused request returns before it is recorded or
  // counted.
  if (req.method != "GET" || path.size() <= 1 + kSearchSuffix.size() || path.front() != '/' ||
      !path.ends_with(kSearchSuffix)) {
    plain(res, 404, "Not Found");
    return;
  }
  ProviderRequest seen;
  seen.provider_id = path.substr(1, path.size() - 1 - kSearchSuffix.size());
  seen.target = req.target;
  if (req.has_param("title")) seen.title = req.get_param_value("title");
  if (req.has_param("author")) seen.author = req.get_param_value("author");
  if (req.has_header("Authorization")) seen.authorization = req.get_header_value("Authorization");
  seen.at = std::chrono::steady_clock::now();

  // Takes the request out of the in-flight count on whichever return is used. It locks mu_ itself,
  // so it must be declared outside the scopes that hold mu_; their locks are then freed first,
  // even on a return from within them.
  struct Leave {
    FakeProvider* f;
    ~Leave() {
      std::lock_guard lock(f->mu_);
      --f->in_flight_;
    }
  };
  ProviderFixture fixture;
  std::shared_ptr<const std::string> body;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(seen);
    peak_ = std::max(peak_, ++in_flight_);
  }
  arrived_cv_.notify_all();
  Leave leave{this};
  {
    std::lock_guard lock(mu_);
    auto it = fixtures_.find(seen.provider_id);
    if (it == fixtures_.end()) {
      plain(res, 404, "Not Found");
      return;
    }
    // All but the matches, which the written body already holds.
    fixture.mode = it->second.fixture.mode;
    fixture.token = it->second.fixture.token;
    fixture.delay = it->second.fixture.delay;
    // Sharing the pointer keeps this body alive if set() replaces the fixture during the wait
    // below.
    body = it->second.body;
  }
  // A request without the header holds no value and so never equals a required token. This comes
  // before the delay, so a 401 is sent at once.
  if (fixture.token && seen.authorization != fixture.token) {
    plain(res, 401, "Unauthorized");
    return;
  }
  if (fixture.mode == ProviderMode::Hang || fixture.delay.count() > 0) {
    std::unique_lock lock(mu_);
    if (fixture.mode == ProviderMode::Hang) {
      released_cv_.wait(lock, [this] { return released_; });
    } else {
      released_cv_.wait_for(lock, fixture.delay, [this] { return released_; });
    }
    // The mode is tested again because release() also cuts a plain delay short, and such a request
    // still gets its normal answer.
    if (released_ && fixture.mode == ProviderMode::Hang) {
      plain(res, 503, "Service Unavailable");
      return;
    }
  }
  switch (fixture.mode) {
    case ProviderMode::Matches:
    case ProviderMode::BareArray:
      res.set_content(*body, "application/json");
      break;
    case ProviderMode::NullMatches:
      res.set_content(R"({"matches":null})", "application/json");
      break;
    case ProviderMode::InvalidJson:
      res.set_content("<html><body>maintenance</body></html>", "text/html");
      break;
    case ProviderMode::ServerError:
      plain(res, 500, "Internal Server Error");
      break;
    case ProviderMode::Hang:
      break;
  }
}

}  // namespace fakes
