#include "scanner/processor.h"

#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "cache/cache.h"
#include "cache/keys.h"
#include "platform/http.h"
#include "platform/json_record.h"
#include "platform/log.h"
#include "platform/record.h"
#include "platform/responses_reply.h"
#include "platform/text.h"

namespace scanner::processor {
namespace {

constexpr std::string_view kDefaultBaseUrl = "https://api.openai.com";
constexpr std::string_view kResponsesSystem =
    "You extract audiobook metadata. Return ONLY valid JSON, no markdown. Be concise.";
constexpr std::string_view kChatSystem =
    "You extract audiobook metadata. Return ONLY valid JSON, no markdown.";
// What stands in for the API key wherever a text leaving this module would hold it.
constexpr std::string_view kKeyMask = "[redacted]";
constexpr std::size_t kRawExcerpt = 500;
constexpr std::size_t kTruncationPreview = 80;

// ---- reply records (only the members read here; others are ignored) ----

struct Message {
  std::optional<std::string> content;
};
struct Choice {
  Message message;
};
struct ChatResponse {
  std::vector<Choice> choices;
};
constexpr auto describe(platform::record::Tag<Message>) {
  using namespace platform::record;
  return fields<Message>("Message", field("content", &Message::content));
}
constexpr auto describe(platform::record::Tag<Choice>) {
  using namespace platform::record;
  return fields<Choice>("Choice", field("message", &Choice::message, required));
}
constexpr auto describe(platform::record::Tag<ChatResponse>) {
  using namespace platform::record;
  return fields<ChatResponse>("ChatResponse", field("choices", &ChatResponse::choices, required));
}
using platform::responses::ResponsesApiResponse;

// ---- helpers ----

bool uses_responses(std::string_view model) { return model.substr(0, 5) == "gpt-5"; }

std::string json_string(std::string_view s) { return platform::json::to_text(std::string(s)); }

// Compact, members in key order.
std::string responses_body(const std::string& prompt, const std::string& model, std::uint32_t max_tokens) {
  std::string b;
  b.reserve(prompt.size() + 256);
  b += R"({"input":[{"content":)";
  b += json_string(kResponsesSystem);
  b += R"(,"role":"developer"},{"content":)";
  b += json_string(prompt);
  b += R"(,"role":"user"}],"max_output_tokens":)";
  b += std::to_string(max_tokens);
  b += R"(,"model":)";
  b += json_string(model);
  b += R"(,"reasoning":{"effort":"low"},"text":{"format":{"type":"json_object"}}})";
  return b;
}

std::string chat_body(const std::string& prompt, const std::string& model, std::uint32_t max_tokens) {
  std::string b;
  b.reserve(prompt.size() + 256);
  b += R"({"max_tokens":)";
  b += std::to_string(max_tokens);
  b += R"(,"messages":[{"content":)";
  b += json_string(kChatSystem);
  b += R"(,"role":"system"},{"content":)";
  b += json_string(prompt);
  b += R"(,"role":"user"}],"model":)";
  b += json_string(model);
  b += R"(,"temperature":0.3})";
  return b;
}

// Keys shorter than this are taken out only where they stand as a value of their own; longer
// ones wherever they occur.
constexpr std::size_t kShortKey = 16;
// A key longer than this is no key: it is refused before anything is sent.
constexpr std::size_t kMaxKeyBytes = 4096;

bool key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// At most n bytes from the start, never cutting a character in two.
std::string_view head(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s;
  return s.substr(0, platform::text::floor_char_boundary(s, n));
}

std::string clean(std::string_view reply) {
  std::string s = platform::text::trim(reply);
  std::string_view v = s;
  while (v.starts_with("```json")) v.remove_prefix(7);
  while (v.starts_with("```")) v.remove_prefix(3);
  while (v.ends_with("```")) v.remove_suffix(3);
  return platform::text::trim(v);
}

bool looks_truncated(std::string_view s) {
  if (s.empty()) return false;
  return (s.front() == '[' && s.back() != ']') || (s.front() == '{' && s.back() != '}');
}

// Why the caller gave up, or nothing while it still waits.
const char* abandoned(const GptStop& stop) {
  if (stop.cancel && stop.cancel->load()) return "request cancelled";
  if (stop.deadline && std::chrono::steady_clock::now() >= *stop.deadline) return "deadline passed";
  return nullptr;
}

// The error of an abandoned call, worded as the HTTP client words its own.
platform::Err abandon_error(const std::string& url, const char* why) {
  return platform::Err{"error sending request for url (" + platform::http::redact_url(url) + "): " + why};
}

// The reply text of a Responses answer, or the error text. `shown` is the body as error texts
// may quote it.
platform::Result<std::string> responses_text(const std::string& body, const std::string& shown) {
  auto parsed = platform::json::read_text<ResponsesApiResponse>(body);
  if (!parsed)
    return platform::Err{"Failed to parse Responses API response: " + parsed.error() + ". Raw: " + shown};
  if (auto text = platform::responses::answer_text(parsed.value())) return std::move(*text);
  return platform::Err{"No text content in Responses API response. Raw: " +
                       std::string(head(shown, kRawExcerpt))};
}

// The reply text of a Chat Completions answer, or the error text, as above.
platform::Result<std::string> chat_text(const std::string& body, const std::string& shown) {
  std::string raw(head(shown, kRawExcerpt));
  auto parsed = platform::json::read_text<ChatResponse>(body);
  if (!parsed)
    return platform::Err{"Failed to parse Chat Completions response: " + parsed.error() + ". Raw: " + raw};
  ChatResponse& r = parsed.value();
  if (r.choices.empty()) return platform::Err{"No choices in GPT response. Raw: " + raw};
  std::optional<std::string>& content = r.choices.front().message.content;
  if (!content || content->empty()) return platform::Err{"Empty content in GPT response. Raw: " + raw};
  return std::move(*content);
}

}  // namespace

// Every occurrence of the key replaced, so that an API answer echoing it cannot leak it. A
// short key is replaced only where no letter, digit, '-' or '_' touches it, so that a key such
// as "k" does not take the letter out of every word ("API key" stays as it is).
std::string scrub_key(std::string text, const std::string& api_key) {
  if (api_key.empty()) return text;
  const bool whole_only = api_key.size() < kShortKey;
  std::size_t at = 0;
  while ((at = text.find(api_key, at)) != std::string::npos) {
    const std::size_t end = at + api_key.size();
    if (whole_only && ((at > 0 && key_char(text[at - 1])) || (end < text.size() && key_char(text[end])))) {
      ++at;
      continue;
    }
    text.replace(at, api_key.size(), kKeyMask);
    at += kKeyMask.size();
  }
  return text;
}

std::string openai_base_url() {
  const char* env = std::getenv("QUILLANE_OPENAI_URL");
  std::string base = env && *env ? env : std::string(kDefaultBaseUrl);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

platform::Result<std::string> call_gpt_api(const std::string& prompt, const std::string& api_key,
                                           const std::string& model, std::uint32_t max_tokens,
                                           const GptStop& stop, int* http_status, bool fresh) {
  if (http_status) *http_status = 0;
  const std::string key = cache::key_gpt(model, prompt);
  if (!fresh)
    if (auto hit = cache::get<std::string>(key)) return std::move(*hit);

  if (api_key.size() > kMaxKeyBytes) {
    return platform::Err{"The OpenAI API key is too long (" + std::to_string(api_key.size()) + " bytes; a key has at most " +
                         std::to_string(kMaxKeyBytes) + "): check it in Settings"};
  }
  const bool responses = uses_responses(model);
  const std::string url = openai_base_url() + (responses ? "/v1/responses" : "/v1/chat/completions");
  auto client = cache::SHARED_CLIENT.get();
  if (!client) return platform::Err{client.error()};

  platform::http::Request request = platform::http::json_request(
      "POST", url, responses ? responses_body(prompt, model, max_tokens) : chat_body(prompt, model, max_tokens));
  request.headers.push_back({"Authorization", "Bearer " + api_key});
  request.deadline = stop.deadline;
  request.cancel = stop.cancel;
  request.max_body_bytes = platform::http::kMaxJsonBody;

  auto sent = platform::http::send(client.value(), request);
  // The client's texts never hold header values; scrubbing is only a second guard.
  if (!sent) return platform::Err{scrub_key(sent.error(), api_key)};
  // A caller that has given up gets no reply, and nothing it gave up on is cached or logged.
  if (const char* why = abandoned(stop)) return abandon_error(url, why);

  // Read as text the way the rest of the program sees it: ill-formed bytes become U+FFFD.
  const std::string body = platform::text::to_valid_utf8(sent.value().body);
  // What error texts may quote: the key is taken out before any excerpt is cut, so that no
  // cut leaves part of it behind.
  const std::string shown = scrub_key(body, api_key);
  const int status = sent.value().status;
  if (http_status) *http_status = status;
  if (status < 200 || status > 299) return platform::Err{"GPT API error: " + shown};

  auto reply = responses ? responses_text(body, shown) : chat_text(body, shown);
  // The reader's message can quote a value of the body.
  if (!reply) return platform::Err{scrub_key(reply.error(), api_key)};
  std::string text = clean(reply.value());

  if (looks_truncated(text)) {
    platform::log::line("   ⚠️  GPT response appears truncated, not caching: " +
                        std::string(head(scrub_key(text, api_key), kTruncationPreview)) + "...");
    return text;
  }
  if (const char* why = abandoned(stop)) return abandon_error(url, why);
  (void)cache::set(key, text);
  return text;
}

TimedGptReply call_gpt_api_within(std::chrono::milliseconds timeout, const std::string& prompt,
                                  const std::string& api_key, const std::string& model,
                                  std::uint32_t max_tokens, bool fresh) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto reply = call_gpt_api(prompt, api_key, model, max_tokens, GptStop{.deadline = deadline}, nullptr, fresh);
  // A reply that arrived in time stands; a failure at or after the deadline is the time-out.
  const bool timed_out = !reply.ok() && std::chrono::steady_clock::now() >= deadline;
  return TimedGptReply{timed_out, std::move(reply)};
}

}  // namespace scanner::processor
