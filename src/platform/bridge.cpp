#include "platform/bridge.h"

#include "platform/text.h"

namespace platform::bridge {

namespace {

// The value of one key of a message, read as T; none when absent, given twice or of another kind.
template <class T>
std::optional<T> field(const json::Written& message, std::string_view key) {
  auto v = json::member(message, key);
  if (!v.ok() || !v.value()) return std::nullopt;
  auto r = json::read<T>(*v.value());
  if (!r.ok()) return std::nullopt;
  return std::move(r).value();
}

}  // namespace

Result<Message> parse_message(std::string_view text) {
  // Read with the record reader's parser and kept as written, so that a key given twice inside
  // the arguments still reaches the argument decoding.
  auto doc = json::parse_written(text);
  if (!doc.ok()) return Err{"the call's JSON could not be read: " + doc.error()};
  auto id = field<std::uint64_t>(doc.value(), "id");
  if (!id) return Err{"bridge message without an id"};
  auto kind = field<std::string>(doc.value(), "kind");
  if (!kind) return Err{"bridge message without a kind"};
  auto name = field<std::string>(doc.value(), "name");
  if (!name) return Err{"bridge message without a name"};
  auto args = json::member(doc.value(), "args");
  if (!args.ok()) return Err{"bridge message with its args twice"};
  Message m;
  m.id = *id;
  m.kind = std::move(*kind);
  m.name = std::move(*name);
  if (args.value() && !json::is_null(*args.value())) m.args = std::move(*args.value());
  return m;
}

std::optional<std::uint64_t> leading_id(std::string_view text) {
  constexpr std::string_view kStart = "{\"id\":";
  if (!text.starts_with(kStart)) return std::nullopt;
  std::size_t i = kStart.size();
  std::uint64_t id = 0;
  const std::size_t first = i;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const auto digit = static_cast<std::uint64_t>(text[i] - '0');
    if (id > (UINT64_MAX - digit) / 10) return std::nullopt;
    id = id * 10 + digit;
  }
  if (i == first || i >= text.size() || text[i] != ',') return std::nullopt;
  if (text[first] == '0' && i - first > 1) return std::nullopt;  // JSON has no leading zeros
  return id;
}

namespace {

// Calls emit with the pieces of the string literal of s (valid UTF-8), quotes included.
template <class Emit>
void literal_pieces(std::string_view s, Emit&& emit) {
  static constexpr char kHex[] = "0123456789abcdef";
  emit(std::string_view("\""));
  std::size_t run = 0;  // start of the bytes not yet given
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
    emit(s.substr(run, i - run));
    emit(std::string_view(escape));
    if (c == 0xE2) i += 2;
    run = i + 1;
  }
  emit(s.substr(run));
  emit(std::string_view("\""));
}

// Appends the string literal of s to out, with room made first for it and `then` bytes more: a
// call's result can be tens of megabytes, and growing by doubling would hold it several times.
void append_literal(std::string& out, std::string_view s, std::size_t then) {
  std::string repaired;
  if (!text::is_valid_utf8(s)) {
    repaired = text::to_valid_utf8(s);
    s = repaired;
  }
  std::size_t size = 0;
  literal_pieces(s, [&](std::string_view piece) { size += piece.size(); });
  out.reserve(out.size() + size + then);
  literal_pieces(s, [&](std::string_view piece) { out.append(piece); });
}

}  // namespace

std::string js_string(std::string_view s) {
  std::string out;
  append_literal(out, s, 0);
  return out;
}

std::string settle_script(std::uint64_t id, bool ok, std::string_view body) {
  std::string out = "window.__quillane_bridge.settle(" + std::to_string(id);
  if (ok) {
    out += ",true,JSON.parse(";
    append_literal(out, body, 2);
    out += "))";
  } else {
    out += ",false,";
    append_literal(out, body, 1);
    out += ')';
  }
  return out;
}

std::string event_script(std::string_view event, std::string_view payload_json) {
  std::string out = "window.__quillane_bridge.emit(";
  append_literal(out, event, 0);
  out += ",JSON.parse(";
  append_literal(out, payload_json, 2);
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
