// The one HTTP client of the program, on libcurl: every outside request goes through a Client
// made by make_client. A Client is a cheap handle; any number of threads may call send() on
// the same Client at once, and idle connections are kept and reused across those threads.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace platform::http {

using Clock = std::chrono::steady_clock;

struct Options {
  // Whole request: connecting, sending and reading the full response. Zero means no limit.
  std::chrono::milliseconds total_timeout{60000};
  // Connecting alone (libcurl's default when absent).
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::string user_agent;       // no User-Agent header when empty
  std::size_t max_idle_per_host = 10;
  long max_redirects = 10;      // GET and HEAD only; http and https targets only
  // Requests of this client being sent at once at most (0: no bound); the others wait their
  // turn in arrival order, so a caller may read and work on answers in more threads than it
  // has requests out. The wait counts against no time-out: a deadline passed or a cancel
  // meanwhile is seen as soon as the turn comes.
  std::size_t max_in_flight = 0;
};

struct Header {
  std::string name;
  std::string value;
};

// One part of a multipart/form-data body; a part without file_name is a plain field.
struct FormPart {
  std::string name;
  std::string file_name;
  std::string content_type;
  std::string data;
};

struct Request {
  std::string method = "GET";
  std::string url{};
  std::vector<Header> headers{};
  std::string body{};              // sent when not empty, and always (maybe empty) for POST/PUT/PATCH
  std::string content_type{};      // Content-Type of the body; "" sends none
  std::vector<FormPart> form{};    // multipart/form-data body when not empty (body must be empty)
  std::optional<Clock::time_point> deadline{};        // the request stops when it passes
  std::shared_ptr<const std::atomic<bool>> cancel{};  // the request stops soon after it turns true
  // Largest response body read; a longer one fails the request with a text naming the limit.
  // Zero means no limit. See kMaxJsonBody / kMaxPageBody / kMaxImageBody.
  std::size_t max_body_bytes = 0;
};

// Body limits fitting the kinds of replies the program reads.
inline constexpr std::size_t kMaxJsonBody = 64u << 20;   // API replies (JSON)
inline constexpr std::size_t kMaxPageBody = 16u << 20;   // web pages (HTML)
inline constexpr std::size_t kMaxImageBody = 20u << 20;  // cover images

struct Response {
  int status = 0;
  std::vector<Header> headers;  // of the final response, in received order
  std::string body;
  std::string url;              // final address after redirects
};

struct ClientState;
struct Client {
  std::shared_ptr<ClientState> state;
};

// A new client; fails only when libcurl cannot be set up.
Result<Client> make_client(const Options& options);

// The process-wide client with this total time-out (and no User-Agent), made on first use and
// kept for the life of the process, so that every caller of the same kind (searches, cover
// downloads) reuses the connections the others left idle. Fails only when libcurl cannot be set
// up (and then again on the next call).
Result<Client> shared_client(std::chrono::milliseconds total_timeout);

// Sends one request and reads the whole response; any status is a Response. GET and HEAD follow
// redirects; for any other method a 3xx is the response. A header value
// (Content-Type included) holding a control character other than horizontal tab, or DEL, is
// refused before anything is sent. Fails with a text naming what went wrong (time-out, refused
// connection, refused header, ...); the text never holds header values, user information or
// the query part of the address.
Result<Response> send(const Client& client, const Request& request);

// Whether a failure text of send() (also inside a longer text) says that the server could not
// be reached or dropped the connection before answering: refused, unknown host, time-out,
// connection reset, empty reply. False for refused requests, cancels, deadlines and size limits.
bool is_unreachable(std::string_view error_text);

// A request with a JSON body (Content-Type application/json).
Request json_request(std::string method, std::string url, std::string json_text);

// The value of the first header named `name` (ASCII case-insensitive), or nothing.
std::optional<std::string> find_header(const std::vector<Header>& headers, std::string_view name);

// The standard reason phrase ("Not Found" for 404); "<unknown status code>" for other codes.
std::string_view reason_phrase(int status);
// "404 Not Found".
std::string status_line(int status);

// Every byte except ASCII letters, digits and - . _ ~ as "%XX" (upper-case hex).
std::string encode_path_segment(std::string_view s);
std::string encode_query_value(std::string_view s);

// The address without user information, for log lines.
std::string without_userinfo(std::string_view url);
// The address without user information, query or fragment, for error texts, cut and escaped
// as text::echo does.
std::string redact_url(std::string_view url);

}  // namespace platform::http
