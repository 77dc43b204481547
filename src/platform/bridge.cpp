#include "platform/bridge.h"

namespace platform::bridge {

Result<Message> parse_message(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Err{"bridge message is not a JSON object"};
  auto id = j.find("id");
  auto kind = j.find("kind");
  auto name = j.find("name");
  if (id == j.end() || !id->is_number_unsigned()) return Err{"bridge message without an id"};
  if (kind == j.end() || !kind->is_string()) return Err{"bridge message without a kind"};
  if (name == j.end() || !name->is_string()) return Err{"bridge message without a name"};
  Message m;
  m.id = id->get<std::uint64_t>();
  m.kind = kind->get<std::string>();
  m.name = name->get<std::string>();
  auto args = j.find("args");
  if (args == j.end() || args->is_null()) {
    m.args = nlohmann::json::object();
  } else {
    m.args = std::move(*args);
  }
  return m;
}

std::string js_string(std::string_view s) {
  // A JSON string literal is a JavaScript string literal; the replace handler turns ill-formed
  // UTF-8 into U+FFFD instead of failing.
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string settle_script(std::uint64_t id, bool ok, std::string_view body) {
  std::string out = "window.__quillane_bridge.settle(" + std::to_string(id);
  if (ok) {
    out += ",true,JSON.parse(";
    out += js_string(body);
    out += "))";
  } else {
    out += ",false,";
    out += js_string(body);
    out += ')';
  }
  return out;
}

std::string event_script(std::string_view event, std::string_view payload_json) {
  std::string out = "window.__quillane_bridge.emit(";
  out += js_string(event);
  out += ",JSON.parse(";
  out += js_string(payload_json);
  out += "))";
  return out;
}

bool is_app_origin(std::string_view uri) {
  if (!uri.starts_with(kAppOrigin)) return false;
  const std::string_view rest = uri.substr(kAppOrigin.size());
  return rest.empty() || rest.front() == '/';
}

bool is_external_link(std::string_view uri) {
  return uri.starts_with("https://") || uri.starts_with("http://") || uri.starts_with("mailto:");
}

}  // namespace platform::bridge
