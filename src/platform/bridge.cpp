#include "platform/bridge.h"

#include "platform/text.h"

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
  std::string repaired;
  if (!text::is_valid_utf8(s)) {
    repaired = text::to_valid_utf8(s);
    s = repaired;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + s.size() / 8 + 2);
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const char* escape = nullptr;
    char buf[7];
    if (c == '"') {
      escape = "\\\"";
    } else if (c == '\\') {
      escape = "\\\\";
    } else if (c == '\n') {
      escape = "\\n";
    } else if (c == '\r') {
      escape = "\\r";
    } else if (c == '\t') {
      escape = "\\t";
    } else if (c < 0x20) {
      buf[0] = '\\', buf[1] = 'u', buf[2] = '0', buf[3] = '0', buf[4] = kHex[c >> 4], buf[5] = kHex[c & 15];
      buf[6] = '\0';
      escape = buf;
    } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // U+2028 and U+2029 end a line inside older engines' string literals.
      escape = static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    }
    if (!escape) continue;
    out.append(s.data() + run, i - run);
    out += escape;
    if (c == 0xE2) i += 2;
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
  return out;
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
