// Book-group processing and the language-model client most model calls go through.
// call_gpt_api blocks the calling thread; any number of threads may call it at once. It keeps
// every complete reply in the cache under "gpt_" + model + "_" + H(prompt, model).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/result.h"

namespace scanner::processor {

// How a caller gives up on a call: at the deadline, or soon after `cancel` turns true. An
// abandoned call stops its request at once and writes nothing to the cache.
struct GptStop {
  std::optional<std::chrono::steady_clock::time_point> deadline{};
  std::shared_ptr<const std::atomic<bool>> cancel{};
};

// The base address of the OpenAI API: $QUILLANE_OPENAI_URL, or "https://api.openai.com".
std::string openai_base_url();

// The model's reply to prompt, trimmed and without a Markdown code fence; answered from the
// cache when the same prompt went to the same model before. Models named "gpt-5..." use the
// Responses endpoint, the others Chat Completions. Fails with the HTTP client's error, the
// API's error body ("GPT API error: ...") or a reply-reading error; the API key never appears
// in an error text. A reply that looks cut off is returned but not cached. `http_status`, when
// given, receives the status of the API's answer (0 when none came, as on a cache hit or a
// failed connection): the error bodies carry no status of their own. With `fresh` the cache is
// not read: the model is asked, and its reply replaces the stored one.
platform::Result<std::string> call_gpt_api(const std::string& prompt, const std::string& api_key,
                                           const std::string& model, std::uint32_t max_tokens,
                                           const GptStop& stop = {}, int* http_status = nullptr,
                                           bool fresh = false);

// The text with every occurrence of the API key masked, for error texts and log lines that
// quote an answer of the API.
std::string scrub_key(std::string text, const std::string& api_key);

// The outcome of call_gpt_api under a caller's time-out that covers the whole call (the cache
// read included): `timed_out` is set, and `reply` is an error, when the time ran out before a
// reply came. The abandoned request is stopped and nothing of it is cached.
struct TimedGptReply {
  bool timed_out = false;
  platform::Result<std::string> reply;
};
TimedGptReply call_gpt_api_within(std::chrono::milliseconds timeout, const std::string& prompt,
                                  const std::string& api_key, const std::string& model,
                                  std::uint32_t max_tokens, bool fresh = false);

}  // namespace scanner::processor
