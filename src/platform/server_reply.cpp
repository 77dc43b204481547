#include "platform/server_reply.h"

#include "platform/regex.h"
#include "platform/text.h"

namespace platform::server_reply {

namespace {

constexpr std::size_t kMaxText = 200;  // bytes of the server's text kept in an error

// The readable text of an error body: the <pre> block of an HTML page (where Express puts the
// message) or the body without tags, blanks collapsed, cut at a character boundary.
std::string readable(const std::string& body) {
  std::string t = text::to_valid_utf8(body);
  if (auto pre = regex::cached(R"(<pre>([\s\S]*?)</pre>)").find(t)) {
    t = std::string(pre->group(1));
  }
  t = regex::cached("<[^>]*>").replace_all(t, " ");
  t = text::trim(regex::cached(R"(\s+)").replace_all(t, " "));
  if (t.size() > kMaxText) {
    std::size_t cut = kMaxText;
    while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) --cut;
    t = t.substr(0, cut) + "…";
  }
  return t;
}

}  // namespace

std::string status_error(const http::Response& response) {
  std::string out = "Server answered " + http::status_line(response.status);
  if (const std::string t = readable(response.body); !t.empty()) out += ": " + t;
  return out;
}

Result<std::string> body(const http::Response& response) {
  if (response.status < 200 || response.status > 299) return Err{status_error(response)};
  return response.body;
}

}  // namespace platform::server_reply
