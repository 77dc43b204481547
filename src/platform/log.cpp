#include "platform/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include <unicode/uchar.h>

#include "platform/text.h"

namespace platform::log {
namespace {

std::mutex& out_mutex() {
  static std::mutex m;
  return m;
}

// Characters that a debug rendering shows as an escape: controls, format characters,
// separators other than the plain space, private-use and unassigned code points, and
// combining marks.
bool needs_unicode_escape(char32_t cp) {
  if (cp < 0x80) return cp < 0x20 || cp == 0x7f;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return true;
    default:
      return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_GRAPHEME_EXTEND);
  }
}

void append_hex_escape(std::string& out, char32_t cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
  out += buf;
}

}  // namespace

void line(std::string_view text) {
  std::string buf;
  buf.reserve(text.size() + 1);
  buf.append(text);
  buf.push_back('\n');
  std::lock_guard<std::mutex> lock(out_mutex());
  // Anything written through stdio first keeps its place before this line.
  std::fflush(stdout);
  const char* p = buf.data();
  std::size_t left = buf.size();
  while (left > 0) {
    ssize_t w = ::write(STDOUT_FILENO, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;  // standard output is gone; the log has nowhere to go
    }
    p += w;
    left -= static_cast<std::size_t>(w);
  }
}

std::string debug_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b < 0x7f && b != '"' && b != '\\') {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t next = i;
    char32_t cp = text::next_char(s, next);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (needs_unicode_escape(cp)) append_hex_escape(out, cp);
        else out += text::to_utf8(cp);  // an ill-formed sequence shows as U+FFFD
    }
    i = next;
  }
  out.push_back('"');
  return out;
}

std::string opt(const std::optional<std::string>& v) {
  if (!v) return "None";
  return "Some(" + debug_quote(*v) + ")";
}

std::string list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_quote(items[i]);
  }
  out += "]";
  return out;
}

}  // namespace platform::log
