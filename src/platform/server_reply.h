// Reading an HTTP server's reply: the body of a 2xx reply, anything else as an error that names
// the status and the server's own text (servers answer errors in plain text or HTML, not JSON).
// Pure functions; any thread may call them.
#pragma once

#include <string>

#include "platform/http.h"
#include "platform/json_record.h"
#include "platform/result.h"

namespace platform::server_reply {

// "Server answered 401 Unauthorized: Unauthorized": the status line and the server's text
// (an HTML page's <pre> text or its text without tags, blanks collapsed, at most 200 bytes);
// without any text, the status line alone.
std::string status_error(const http::Response& response);

// The body of a 2xx reply; any other status fails with status_error.
Result<std::string> body(const http::Response& response);

// A 2xx reply's body read as the record T; any other status fails with status_error, a body
// that is not a T with the reader's text.
template <class T>
Result<T> read(const http::Response& response) {
  auto text = body(response);
  if (!text.ok()) return Err{text.error()};
  return json::read_text<T>(text.value());
}

}  // namespace platform::server_reply
