// A fake of the OpenAI API on 127.0.0.1 for tests: POST /v1/responses and
// POST /v1/chat/completions with the real reply and error shapes, a bearer-key check, scripted
// answers, injected failures and slowness, and a record of every request. All methods may be
// called from any thread while the fake serves.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fakes/loopback.h"

namespace fakes {

// One answer of the fake.
struct OpenAiReply {
  std::string text = "{}";             // the model's reply text
  int status = 200;                    // other codes get OpenAI's error body for that code
  std::optional<std::string> body{};   // sent verbatim instead of the built body
  std::chrono::milliseconds delay{0};  // wait before answering (after the release of a held reply)
  bool hang = false;                   // answer only after release_hangs() (never, if the fake stops)
  std::size_t after_requests = 0;      // answer only once this many requests have come (0: at once)
  bool cut_off = false;                // announce the whole body, send half of it, close
  bool no_text = false;                // a well-formed reply without any text in it
};

struct OpenAiRequest {
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string model;   // "" when the body does not read
  std::string prompt;  // the last user message; "" when the body does not read
  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

class FakeOpenAi {
 public:
  // Starts serving at once; requests must carry "Authorization: Bearer " + api_key.
  explicit FakeOpenAi(std::string api_key = "sk-test-abcdef0123456789");
  ~FakeOpenAi();
  FakeOpenAi(const FakeOpenAi&) = delete;
  FakeOpenAi& operator=(const FakeOpenAi&) = delete;

  const std::string& api_key() const { return key_; }
  // "http://127.0.0.1:PORT", to which the paths /v1/... are appended.
  std::string base_url() const { return server_.url(); }

  // Answers, in this order of precedence: the first script whose text occurs in the prompt
  // (kept for every later match), then the queue (each entry used once), then the default.
  void on_prompt(std::string substring, OpenAiReply reply);
  void enqueue(OpenAiReply reply);
  void set_default(OpenAiReply reply);

  std::vector<OpenAiRequest> requests() const;
  std::size_t request_count() const;
  std::size_t peak_in_flight() const;
  // Waits until at least n requests have come (a held one counts as soon as it came); false
  // when `limit` passed first. `limit` only keeps a broken test from waiting for ever.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::minutes(2)) const;
  // Waits until at most n requests are being answered (held and delayed ones count until they
  // have ended); false when `limit` passed first. wait_until_idle waits for none.
  bool wait_for_in_flight_at_most(std::size_t n, std::chrono::milliseconds limit = std::chrono::minutes(2)) const;
  bool wait_until_idle(std::chrono::milliseconds limit = std::chrono::minutes(2)) const {
    return wait_for_in_flight_at_most(0, limit);
  }
  // Lets every hanging request (and any later one) answer.
  void release_hangs();
  // Stops serving: hanging and delayed requests end at once without an answer.
  void stop();

 private:
  void handle(const httplib::Request& req, httplib::Response& res);
  OpenAiReply choose(const std::string& prompt);
  // Waits until `until`, release (when `release_ok`) or stop; false when stopped.
  bool pause(std::chrono::steady_clock::time_point until, bool release_ok);

  std::string key_;
  LoopbackServer server_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  mutable std::condition_variable changed_;  // a request came or ended
  std::vector<std::pair<std::string, OpenAiReply>> scripts_;
  std::deque<OpenAiReply> queue_;
  OpenAiReply default_;
  std::vector<OpenAiRequest> requests_;
  std::size_t in_flight_ = 0, peak_ = 0, next_id_ = 0;
  bool released_ = false, stopping_ = false;
};

}  // namespace fakes
