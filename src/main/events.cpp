/*
 * Hands a JSON event to the window's callback, swallowing whatever the callback throws, and builds
 * the one-line text form by inserting the already serialised payload unescaped.
 */
#include "main/events.h"

namespace events {

void emit_json(const Window& window, std::string_view event, const std::string& payload_json) {
  if (!window || !window->deliver) return;
  try {
    window->deliver(event, payload_json);
  } catch (...) {
  }
}

std::string line(std::string_view event, const std::string& payload_json) {
  std::string out = "{\"event\":";
  out += platform::json::to_text(std::string(event));
  out += ",\"payload\":";
  out += payload_json;
  out += '}';
  return out;
}

}  // namespace events
