/*
 * Runs small commands against one audiobook server, some over HTTP with the configured address and
 * token, some through the docker tool. The HTTP commands follow one path: a client with the
 * command's own time limit, a request from server_request, then a look at the status before
 * anything else in the answer is used. A failed exchange and an unwelcome status get different
 * messages, so the text shows whether the server was reached. The docker commands read no settings
 * and differ only in their arguments and success text.
 */
#include "commands/abs_server.h"

#include <chrono>

#include "platform/http.h"
#include "platform/json_record.h"
#include "platform/process.h"
#include "platform/server_reply.h"
#include "platform/text.h"

namespace commands::abs_server {
namespace {

namespace http = platform::http;
using platform::Err;

// Both docker commands address the container by this name; if docker knows no such container, its
// own error text comes back after "Failed: ".
constexpr const char* kContainer = "audiobookshelf";

// The parts of an item detail reply that the chapters command reads.
struct ChaptersMetadata {
  std::optional<std::string> title;
};
struct ChaptersMedia {
  std::optional<ChaptersMetadata> metadata;
  std::vector<AbsChapter> chapters;
  std::optional<double> duration;
};
struct ChaptersItem {
  std::string id, path;
  std::optional<ChaptersMedia> media;
};

constexpr auto describe(platform::record::Tag<ChaptersMetadata>) {
  using namespace platform::record;
  return fields<ChaptersMetadata>("AbsMediaMetadata", field("title", &ChaptersMetadata::title));
}
constexpr auto describe(platform::record::Tag<ChaptersMedia>) {
  using namespace platform::record;
  using T = ChaptersMedia;
  return fields<T>("AbsMedia", field("metadata", &T::metadata), field("chapters", &T::chapters),
                   field("duration", &T::duration));
}
constexpr auto describe(platform::record::Tag<ChaptersItem>) {
  using namespace platform::record;
  using T = ChaptersItem;
  // id and path are required although get_abs_chapters uses neither, so a JSON object that is no
  // item is refused while parsing. media stays optional because its absence has a message of its
  // own.
  return fields<T>("AbsFullItem", field("id", &T::id, required), field("path", &T::path, required),
                   field("media", &T::media));
}

// The path is appended to the base URL as it stands, so callers start it with a slash and encode
// variable segments themselves.
http::Request server_request(const config::Config& settings, std::string method, const std::string& path) {
  http::Request r;
  r.method = std::move(method);
  r.url = settings.abs_base_url + path;
  r.headers.push_back({"Authorization", "Bearer " + settings.abs_api_token});
  r.max_body_bytes = http::kMaxJsonBody;
  return r;
}

// Both ends count: 200 and 299 pass, 304 does not.
bool is_success(int status) { return status >= 200 && status <= 299; }

platform::Result<http::Client> client_with_limit(std::chrono::seconds limit) {
  http::Options options;
  options.total_timeout = limit;
  return http::make_client(options);
}

// Runs docker with the arguments; `done` on success, else "Failed: " and the reason.
platform::Result<std::string> docker(std::vector<std::string> argv, const char* done) {
  // Callers pass only docker's arguments; the program name has to come first in the vector.
  argv.insert(argv.begin(), "docker");
  auto ran = platform::process::run(argv);
  // An error here means the run itself failed; a nonzero exit code below means docker ran and
  // refused, and then its error output is the reason.
  if (!ran.ok()) return Err{"Failed: " + ran.error()};
  // Error output is raw bytes, so it is made valid UTF-8 before it becomes part of a message.
  if (ran->code != 0) return Err{"Failed: " + platform::text::to_valid_utf8(ran->err)};
  return std::string(done);
}

}  // namespace

// Tests the settings it is given and loads none, so values can be tried whether or not they are
// saved.
ConnectionTest test_abs_connection(const config::Config& settings) {
  if (settings.abs_base_url.empty()) return {false, "No URL configured"};
  // Without an id the request path would end at "/api/libraries/" and ask about no particular
  // library.
  if (settings.abs_library_id.empty()) return {false, "No library configured"};
  const std::string server = http::without_userinfo(settings.abs_base_url);
  auto client = client_with_limit(std::chrono::seconds(15));
  if (!client.ok()) return {false, "Could not reach " + server + ": " + client.error()};
  auto sent = http::send(*client, server_request(settings, "GET", "/api/libraries/" +
                                                                      http::encode_path_segment(settings.abs_library_id)));
  if (!sent.ok()) return {false, "Could not reach " + server + ": " + sent.error()};
  const int status = sent->status;
  if (is_success(status)) return {true, "Connected to " + settings.abs_base_url};
  if (status == 401 || status == 403)
    return {false, "The server refused the API token: " + http::status_line(status)};
  // The server answers an unknown library with a plain-text "Library not found"; any other 404
  // (an HTML page for an unknown route, above all) comes from something that is not Audiobookshelf.
  if (status == 404 && platform::text::trim(sent->body) == "Library not found")
    return {false, "Library '" + settings.abs_library_id + "' not found on the server (" + http::status_line(status) + ")"};
  if (status == 404)
    return {false, "The server at " + server + " is not an Audiobookshelf server (it has no library API: " +
                       http::status_line(status) + ")"};
  // Any other status, 500 for instance, is passed on without a guess at the cause.
  return {false, "The server answered " + http::status_line(status)};
}

platform::Result<AbsChaptersResponse> get_abs_chapters(const std::string& abs_id) {
  auto settings = config::Config::load();
  if (!settings.ok()) return Err{settings.error()};
  if (settings->abs_base_url.empty() || settings->abs_api_token.empty()) return Err{"ABS not configured"};
  auto client = client_with_limit(std::chrono::seconds(30));
  if (!client.ok()) return Err{client.error()};
  // The id is encoded so that a slash or question mark in it cannot change the path or the query.
  auto sent = http::send(*client, server_request(*settings, "GET",
                                                 "/api/items/" + http::encode_path_segment(abs_id) + "?expanded=1"));
  if (!sent.ok()) return Err{"Failed to fetch item: " + sent.error()};
  // Checked before parsing, so an error page is reported by its status and not as broken JSON.
  if (!is_success(sent->status)) return Err{platform::server_reply::status_error(*sent)};
  auto item = platform::json::read_text<ChaptersItem>(sent->body);
  if (!item.ok()) return Err{"Failed to parse response: " + item.error()};
  if (!item->media) return Err{"No media data in response"};
  // A reference into the parsed item, which lets the chapter list be moved out instead of copied.
  auto& media = *item->media;
  AbsChaptersResponse r;
  r.chapters = std::move(media.chapters);
  r.duration = media.duration;
  // Only a missing title becomes "Unknown"; an empty one is kept. metadata is tested first because
  // title lies inside it.
  r.title = media.metadata && media.metadata->title ? *media.metadata->title : "Unknown";
  return r;
}

// Success means the server answered the request with a 2xx status, not that the scan has finished.
platform::Result<std::string> force_abs_rescan() {
  auto settings = config::Config::load();
  if (!settings.ok()) return Err{settings.error()};
  auto client = client_with_limit(std::chrono::seconds(60));
  if (!client.ok()) return Err{client.error()};
  auto request = server_request(
      *settings, "POST", "/api/libraries/" + http::encode_path_segment(settings->abs_library_id) + "/scan");
  auto sent = http::send(*client, request);
  if (!sent.ok()) return Err{sent.error()};
  if (!is_success(sent->status)) return Err{"Failed: " + platform::server_reply::status_error(*sent)};
  return std::string("Rescan triggered");
}

// The directory itself stays. When the wildcard matches nothing, rm -f ignores the unmatched
// pattern, so clearing an empty cache also succeeds.
platform::Result<std::string> clear_abs_cache() {
  // The wildcard is expanded by the container's own shell; the host runs no shell, and the
  // script is a constant.
  return docker({"exec", kContainer, "sh", "-c", "rm -rf /config/cache/*"}, "Cache cleared");
}

// Success reports that the docker command ended well; the server inside may still be starting.
platform::Result<std::string> restart_abs_docker() {
  return docker({"restart", kContainer}, "Container restarted");
}

}  // namespace commands::abs_server
