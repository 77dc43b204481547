// The part of an OpenAI Responses API reply that the program reads, and the rule that picks the
// answer text out of it: "output_text" when present, else the first "output_text" or "text"
// content item of the first "message" output item that has one. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/record.h"

namespace platform::responses {

struct ContentItem {
  std::string type;
  std::optional<std::string> text;
};
struct OutputItem {
  std::string type;
  std::optional<std::vector<ContentItem>> content;
};
// A reply without "output" reads as an empty list; a null "output" is a read error.
struct ResponsesApiResponse {
  std::vector<OutputItem> output;
  std::optional<std::string> output_text;
};

// The answer text as given (not trimmed), or none when the reply holds no text.
std::optional<std::string> answer_text(ResponsesApiResponse& reply);

// The body of a Responses request for a bare JSON answer: a developer message, a user message,
// the output token limit and low reasoning effort.
std::string json_request_body(std::string_view model, std::string_view developer, std::string_view user,
                              std::uint32_t max_output_tokens);

// The first 500 bytes of a reply body, cut back to a character boundary (error texts quote it).
std::string raw_excerpt(std::string_view body);

constexpr auto describe(platform::record::Tag<ContentItem>) {
  using namespace platform::record;
  return fields<ContentItem>("ContentItem", field("type", &ContentItem::type, required),
                             field("text", &ContentItem::text));
}
constexpr auto describe(platform::record::Tag<OutputItem>) {
  using namespace platform::record;
  return fields<OutputItem>("OutputItem", field("type", &OutputItem::type, required),
                            field("content", &OutputItem::content));
}
constexpr auto describe(platform::record::Tag<ResponsesApiResponse>) {
  using namespace platform::record;
  return fields<ResponsesApiResponse>("ResponsesApiResponse", field("output", &ResponsesApiResponse::output),
                                      field("output_text", &ResponsesApiResponse::output_text));
}

}  // namespace platform::responses
