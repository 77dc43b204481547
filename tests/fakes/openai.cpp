/*
 * Serves two model endpoints from scripted replies and lets tests hold, delay, fail or truncate an
 * answer. handle() parses and records a request, picks its reply, checks the key and the JSON,
 * waits as the reply demands and then builds the body for the endpoint. Test threads and handler
 * threads share the scripts, counters and flags under mu_. Two condition variables split the
 * wake-ups: cv_ wakes handlers that are waiting to answer, changed_ wakes tests that watch the
 * request counts. stop() must wake the waiting handlers before it shuts the server down.
 */
#include "fakes/openai.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <memory>

namespace fakes {
namespace {

using ojson = nlohmann::ordered_json;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The casts matter: std::tolower is undefined for a negative char, which a byte above 127 can
  // be.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string error_body(std::string message, const char* type, const char* code) {
  ojson e = {{"message", std::move(message)}, {"type", type}, {"param", nullptr}, {"code", nullptr}};
  // code may be null and then stays JSON null. It is set apart from the initializer because a JSON
  // string cannot be built from a null pointer.
  if (code) e["code"] = code;
  return ojson{{"error", e}}.dump();
}

// OpenAI shows a wrong key with its middle masked.
std::string masked(std::string_view key) {
  // Seven characters are shown, so a shorter key would be given away whole. "abcdefgh" becomes
  // "abcde***gh".
  if (key.size() < 8) return "***";
  return std::string(key.substr(0, 5)) + "***" + std::string(key.substr(key.size() - 2));
}

std::string wrong_key_body(std::string_view presented) {
  return error_body("Incorrect API key provided: " + masked(presented) +
                        ". You can find your API key at https://platform.openai.com/account/api-keys.",
                    "invalid_request_error", "invalid_api_key");
}

// Builds the error body for a scripted status that brings no body of its own. The key is used for
// 401 only, and the model for 429 only, with a fallback name when the request gave none.
std::string status_body(int status, std::string_view key, const std::string& model) {
  switch (status) {
    case 401: return wrong_key_body(key);
    case 429:
      return error_body("Rate limit reached for " + (model.empty() ? std::string("gpt-4o-mini") : model) +
                            " in organization org-fake on requests per min (RPM): Limit 500, Used 500, Requested 1. "
                            "Please try again in 120ms. Visit https://platform.openai.com/account/rate-limits to "
                            "learn more.",
                        "requests", "rate_limit_exceeded");
    case 500:
      return error_body("The server had an error while processing your request. Sorry about that!", "server_error",
                        nullptr);
    case 503: return error_body("The server is overloaded or not ready yet.", "server_error", nullptr);
    default: return error_body("Request failed with status " + std::to_string(status) + ".", "invalid_request_error", nullptr);
  }
}

// Multiplying by an odd constant modulo 2^64 keeps different n different while the ids look
// random. n = 1 gives 9e3779b97f4a7c15 and n = 2 gives 3c6ef372fe94f82a, always 16 digits.
std::string hex_id(std::size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(n) * 0x9e3779b97f4a7c15ULL);
  return buf;
}

// A rough count of one token per four bytes, plus one so that it is never zero: 8 bytes count as
// 3.
int tokens(std::string_view s) { return static_cast<int>(s.size() / 4 + 1); }

std::string responses_body(const OpenAiReply& r, const std::string& model, const std::string& prompt, std::size_t id) {
  ojson output = ojson::array();
  // The reasoning item comes first, so a client has to look for the message item instead of taking
  // output[0]. With no_text it is the only item.
  output.push_back({{"id", "rs_" + hex_id(id)}, {"type", "reasoning"}, {"summary", ojson::array()}});
  if (!r.no_text) {
    output.push_back({{"id", "msg_" + hex_id(id)},
                      {"type", "message"},
                      {"status", "completed"},
                      {"content",
                       ojson::array({{{"type", "output_text"},
                                      {"annotations", ojson::array()},
                                      {"logprobs", ojson::array()},
                                      {"text", r.text}}})},
                      {"role", "assistant"}});
  }
  // Reasoning tokens count as output. An 8-byte prompt answered with "{}" gives 3 input tokens, 1
  // + 64 = 65 output tokens and 68 in total.
  int in = tokens(prompt), out = r.no_text ? 0 : tokens(r.text), reasoning = 64;
  return ojson{{"id", "resp_" + hex_id(id)},
               {"object", "response"},
               {"created_at", static_cast<long long>(std::time(nullptr))},
               {"status", r.no_text ? "incomplete" : "completed"},
               {"error", nullptr},
               {"incomplete_details", r.no_text ? ojson{{"reason", "max_output_tokens"}} : ojson(nullptr)},
               {"model", model},
               {"output", output},
               {"usage",
                {{"input_tokens", in},
                 {"input_tokens_details", {{"cached_tokens", 0}}},
                 {"output_tokens", out + reasoning},
                 {"output_tokens_details", {{"reasoning_tokens", reasoning}}},
                 {"total_tokens", in + out + reasoning}}}}
      .dump();
}

// Unlike responses_body(), a reply without text keeps its message here, with empty content and
// finish_reason "length".
std::string chat_body(const OpenAiReply& r, const std::string& model, const std::string& prompt, std::size_t id) {
  int in = tokens(prompt), out = r.no_text ? 0 : tokens(r.text);
  return ojson{{"id", "chatcmpl-" + hex_id(id)},
               {"object", "chat.completion"},
               {"created", static_cast<long long>(std::time(nullptr))},
               {"model", model},
               {"choices",
                ojson::array({{{"index", 0},
                               {"message",
                                {{"role", "assistant"},
                                 {"content", r.no_text ? std::string() : r.text},
                                 {"refusal", nullptr},
                                 {"annotations", ojson::array()}}},
                               {"logprobs", nullptr},
                               {"finish_reason", r.no_text ? "length" : "stop"}}})},
               {"usage",
                {{"prompt_tokens", in},
                 {"completion_tokens", out},
                 {"total_tokens", in + out},
                 {"prompt_tokens_details", {{"cached_tokens", 0}, {"audio_tokens", 0}}},
                 {"completion_tokens_details", {{"reasoning_tokens", 0}, {"audio_tokens", 0}}}}},
               {"service_tier", "default"},
               {"system_fingerprint", "fp_fake0001"}}
      .dump();
}

// The last user message of either request shape.
std::string user_prompt(const ojson& body, const char* list_key) {
  // The contains() check must come first, because operator[] on a const object does not allow a
  // missing key.
  if (!body.is_object() || !body.contains(list_key)) return {};
  const ojson& list = body[list_key];
  // "input" may be a plain string instead of a message list; it is then the prompt itself.
  if (list.is_string()) return list.get<std::string>();
  if (!list.is_array()) return {};
  // Walks from the back. A user message whose content is not a plain string is skipped, so an
  // earlier one can be returned.
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (it->is_object() && it->value("role", "") == "user" && it->contains("content") && (*it)["content"].is_string())
      return (*it)["content"].get<std::string>();
  }
  return {};
}

}  // namespace

std::optional<std::string> OpenAiRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

FakeOpenAi::FakeOpenAi(std::string api_key) : key_(std::move(api_key)) {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  auto not_found = [](const httplib::Request& req, httplib::Response& res) {
    res.status = 404;
    res.set_content(error_body("Invalid URL (" + req.method + " " + req.path + ")", "invalid_request_error", nullptr),
                    "application/json");
  };
  // Routes are tried in the order they are added, so the catch-all patterns must follow the two
  // endpoints.
  server_.server()
      .Post("/v1/responses", handler)
      .Post("/v1/chat/completions", handler)
      .Post(".*", not_found)
      .Get(".*", not_found);
  // Serving starts last, when the routes are set and the members declared after server_, which
  // handle() uses, have been built.
  server_.start();
}

// The explicit stop is needed because members die in reverse order: mu_ and the queues would go
// before server_, while handlers could still be using them. A second stop after a test's own does
// no harm.
FakeOpenAi::~FakeOpenAi() { stop(); }

void FakeOpenAi::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  // Waiting handlers have to wake before server_.stop(), which waits for the serving thread and
  // with it for the handlers.
  cv_.notify_all();
  server_.stop();
}

// Scripts are searched in the order added, so an earlier one wins. An empty substring matches
// every prompt.
void FakeOpenAi::on_prompt(std::string substring, OpenAiReply reply) {
  std::lock_guard lock(mu_);
  scripts_.emplace_back(std::move(substring), std::move(reply));
}

void FakeOpenAi::enqueue(OpenAiReply reply) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(reply));
}

void FakeOpenAi::set_default(OpenAiReply reply) {
  std::lock_guard lock(mu_);
  default_ = std::move(reply);
}

std::vector<OpenAiRequest> FakeOpenAi::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t FakeOpenAi::request_count() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

std::size_t FakeOpenAi::peak_in_flight() const {
  std::lock_guard lock(mu_);
  return peak_;
}

bool FakeOpenAi::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

// Also true before a request has arrived. To wait for the end of work just sent, call
// wait_for_requests() first.
bool FakeOpenAi::wait_for_in_flight_at_most(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return in_flight_ <= n; });
}

void FakeOpenAi::release_hangs() {
  {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  cv_.notify_all();
}

// The caller must hold mu_; nothing is locked here. Scripts and the default are copied, while a
// queue entry is moved out and gone.
OpenAiReply FakeOpenAi::choose(const std::string& prompt) {
  for (const auto& [needle, reply] : scripts_)
    if (prompt.find(needle) != std::string::npos) return reply;
  if (!queue_.empty()) {
    OpenAiReply r = std::move(queue_.front());
    queue_.pop_front();
    return r;
  }
  return default_;
}

// Reaching `until` counts as success, just like a release. With release_ok false a release is
// ignored, so a delay runs its full time even after release_hangs().
bool FakeOpenAi::pause(std::chrono::steady_clock::time_point until, bool release_ok) {
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, until, [&] { return stopping_ || (release_ok && released_); });
  return !stopping_;
}

void FakeOpenAi::handle(const httplib::Request& req, httplib::Response& res) {
  OpenAiRequest rec{req.path, {}, req.body, {}, {}};
  for (const auto& [k, v] : req.headers) rec.headers.emplace_back(k, v);
  // The false argument makes a parse error yield a discarded value instead of an exception. Such a
  // request is still recorded, with model and prompt empty.
  ojson body = ojson::parse(req.body, nullptr, false);
  const bool responses = req.path == "/v1/responses";
  if (!body.is_discarded()) {
    if (body.is_object() && body.contains("model") && body["model"].is_string()) rec.model = body["model"].get<std::string>();
    rec.prompt = user_prompt(body, responses ? "input" : "messages");
  }

  OpenAiReply reply;
  std::size_t id;
  {
    // Recording, counting and choosing happen under one lock, so ids follow the order of the
    // record and two requests cannot take the same queue entry. This precedes the key check: a
    // request refused below is still recorded and uses up its entry.
    std::lock_guard lock(mu_);
    requests_.push_back(rec);
    peak_ = std::max(peak_, ++in_flight_);
    id = ++next_id_;
    reply = choose(rec.prompt);
  }
  changed_.notify_all();
  // Handlers held by after_requests wait on cv_, and this arrival may be the one they need.
  cv_.notify_all();
  // Lowers the in-flight count on every way out of handle(), the early returns included.
  struct Leave {
    FakeOpenAi* f;
    ~Leave() {
      {
        std::lock_guard lock(f->mu_);
        --f->in_flight_;
      }
      f->changed_.notify_all();
    }
  } leave{this};

  res.set_header("x-request-id", "req_" + hex_id(id));
  std::string auth = req.get_header_value("Authorization");
  // "Bearer " has 7 characters, so a header of exactly that size names the scheme but carries no
  // key.
  if (auth.rfind("Bearer ", 0) != 0 || auth.size() == 7) {
    res.status = 401;
    res.set_content(error_body("You didn't provide an API key. You need to provide your API key in an Authorization "
                               "header using Bearer auth (i.e. Authorization: Bearer YOUR_KEY), or as the password "
                               "field (with blank username) if you're accessing the API from your browser and are "
                               "prompted for a username. You can obtain an API key from "
                               "https://platform.openai.com/account/api-keys.",
                               "invalid_request_error", nullptr),
                    "application/json");
    return;
  }
  if (auth.substr(7) != key_) {
    res.status = 401;
    res.set_content(wrong_key_body(auth.substr(7)), "application/json");
    return;
  }
  // Checked after the key, so a broken body sent with a wrong key gets 401, not 400.
  if (body.is_discarded()) {
    res.status = 400;
    res.set_content(error_body("We could not parse the JSON body of your request. (HINT: This likely means you aren't "
                               "using your HTTP library correctly. The OpenAI API expects a JSON payload, but what was "
                               "sent was not valid JSON. If you have trouble figuring out how to fix this, please "
                               "contact us through our help center at help.openai.com.)",
                               "invalid_request_error", nullptr),
                    "application/json");
    return;
  }

  // A reply waits for the requests it waits for, then (when held) for its release, then for its
  // delay.
  if (reply.after_requests > 0) {
    std::unique_lock lock(mu_);
    // The request itself is already counted: after_requests 1 answers at once, while 3 holds the
    // first request until the third has come.
    cv_.wait(lock, [&] { return stopping_ || requests_.size() >= reply.after_requests; });
    if (stopping_) return;
  }
  // The 24 hours are only an upper bound; normally release_hangs() or stop() ends the wait.
  if (reply.hang && !pause(std::chrono::steady_clock::now() + std::chrono::hours(24), true)) return;
  if (reply.delay.count() > 0 && !pause(std::chrono::steady_clock::now() + reply.delay, false)) return;

  res.status = reply.status;
  // A scripted body wins over everything, whatever the status. Otherwise a status other than 200
  // gets its error body, and 200 gets the shape of the endpoint called.
  std::string text = reply.body        ? *reply.body
                     : reply.status != 200 ? status_body(reply.status, key_, rec.model)
                     : responses         ? responses_body(reply, rec.model, rec.prompt, id)
                                         : chat_body(reply, rec.model, rec.prompt, id);
  if (!reply.cut_off) {
    res.set_content(text, "application/json");
    return;
  }
  // The library calls the provider after handle() has returned, so the text needs an owner that
  // the lambda keeps alive.
  auto shared = std::make_shared<std::string>(std::move(text));
  res.set_content_provider(shared->size(), "application/json",
                           [shared](size_t offset, size_t, httplib::DataSink& sink) {
                             // For 100 bytes the header announces 100 and the first call sends 50.
                             // The next call comes with offset 50 and returns false, which makes
                             // the library give up, so the client sees a body cut short.
                             if (offset > 0) return false;  // the rest never comes
                             sink.write(shared->data(), shared->size() / 2);
                             return true;
                           });
}

}  // namespace fakes
