#include "platform/responses_reply.h"

#include <utility>

namespace platform::responses {

std::optional<std::string> answer_text(ResponsesApiResponse& reply) {
  if (reply.output_text) return std::move(*reply.output_text);
  for (OutputItem& item : reply.output) {
    if (item.type != "message" || !item.content) continue;
    for (ContentItem& c : *item.content)
      if ((c.type == "output_text" || c.type == "text") && c.text) return std::move(*c.text);
  }
  return std::nullopt;
}

}  // namespace platform::responses
