/*
 * Builds the JSON text of a Responses request and pulls text out of a parsed reply or a raw body;
 * the functions share no state and send nothing themselves.
 */
#include "platform/responses_reply.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "platform/json_record.h"
#include "platform/text.h"

namespace platform::responses {

// Moves the string out of reply instead of copying it, so call this once per reply: the optional
// stays set afterwards, but its text is unspecified.
std::optional<std::string> answer_text(ResponsesApiResponse& reply) {
  // Presence decides, not content: an empty output_text is returned and output is not searched.
  if (reply.output_text) return std::move(*reply.output_text);
  for (OutputItem& item : reply.output) {
    if (item.type != "message" || !item.content) continue;
    for (ContentItem& c : *item.content)
      if ((c.type == "output_text" || c.type == "text") && c.text) return std::move(*c.text);
  }
  return std::nullopt;
}

std::string json_request_body(std::string_view model, std::string_view developer, std::string_view user,
                              std::uint32_t max_output_tokens) {
  // The doubled braces make objects; {"effort", "low"} in single braces would become a two-element
  // array.
  const nlohmann::json body = {
      {"model", model},
      {"input", nlohmann::json::array({{{"role", "developer"}, {"content", developer}},
                                       {{"role", "user"}, {"content", user}}})},
      {"max_output_tokens", max_output_tokens},
      {"reasoning", {{"effort", "low"}}},
      {"text", {{"format", {{"type", "json_object"}}}}},
  };
  return platform::json::to_text(body);
}

std::string raw_excerpt(std::string_view body) {
  constexpr std::size_t kBytes = 500;
  if (body.size() <= kBytes) return std::string(body);
  // A three-byte character at bytes 499 to 501 is dropped whole, leaving 499 bytes.
  return std::string(body.substr(0, text::floor_char_boundary(body, kBytes)));
}

}  // namespace platform::responses
