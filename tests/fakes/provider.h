// A fake Audiobookshelf-compatible custom metadata provider on 127.0.0.1 (ephemeral port).
// It answers GET /{provider_id}/search?title=&author= from per-provider fixtures; a provider id
// may hold "/" (storytel/language:en). Like the real services it answers 401 "Unauthorized"
// (plain text) when the Authorization value is not the fixture's token, and 404 "Not Found" for
// an id it does not know. Every request is recorded. Configure with set() from the test's thread;
// the server's own threads read the fixtures under a lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/loopback.h"

namespace fakes {

// How one provider answers a search.
enum class ProviderMode {
  Matches,      // 200 {"matches": [...]}
  BareArray,    // 200 [...]
  NullMatches,  // 200 {"matches": null}
  InvalidJson,  // 200 with a body that is not JSON
  ServerError,  // 500 "Internal Server Error" (plain text)
  Hang,         // never answers until the fake is released or destroyed
};

struct ProviderFixture {
  nlohmann::json matches = nlohmann::json::array();
  ProviderMode mode = ProviderMode::Matches;
  std::optional<std::string> token;  // the Authorization value required; absent: none checked
  std::chrono::milliseconds delay{0};  // answer only after this long
};

// One request as the fake received it.
struct ProviderRequest {
  std::string provider_id;
  std::string target;                          // raw path and query as sent
  std::optional<std::string> title, author;    // decoded query values, absent when not sent
  std::optional<std::string> authorization;    // absent when the header was not sent
  std::chrono::steady_clock::time_point at;
};

class FakeProvider {
 public:
  // Starts serving at once.
  FakeProvider();
  // Releases hanging requests and stops.
  ~FakeProvider();
  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;

  // The fixture for one provider id (replacing an earlier one).
  void set(const std::string& provider_id, ProviderFixture fixture);
  // "http://127.0.0.1:PORT": the base address to configure.
  std::string base_url() const;
  // Every request so far, in arrival order.
  std::vector<ProviderRequest> requests() const;
  // Waits until at least n requests have come; false when `limit` passed first (the bound only
  // ends a broken test).
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::minutes(2)) const;
  // The most requests that were being answered at one time.
  std::size_t peak_in_flight() const;
  // Lets every hanging request (and later ones) end with a 503.
  void release();

 private:
  void handle(const httplib::Request& req, httplib::Response& res);

  mutable std::mutex mu_;
  std::condition_variable released_cv_;
  mutable std::condition_variable arrived_cv_;
  bool released_ = false;
  std::size_t in_flight_ = 0, peak_ = 0;
  // A fixture with its answer body, written once when the fixture is set (a large fixture then
  // costs a request no time).
  struct Entry {
    ProviderFixture fixture;
    std::shared_ptr<const std::string> body;
  };
  std::map<std::string, Entry> fixtures_;
  std::vector<ProviderRequest> requests_;
  LoopbackServer server_;
};

}  // namespace fakes
