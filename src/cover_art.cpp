/*
 * Gets a cover image from an address already known or from the server's cover search, and pairs
 * its bytes with a media type. The fetch functions lead into search_and_download_cover, and both
 * routes end in download_cover_from_url, which checks status, emptiness and type in that order. A
 * known address that fails is dropped and the search goes on; a failure after that is reduced to
 * one fixed text. The type is decided from the Content-Type header first and the image's leading
 * bytes second.
 */
#include "cover_art.h"

#include <chrono>
#include <utility>

#include "abs_search.h"
#include "config/config.h"
#include "platform/http.h"
#include "platform/text.h"

namespace cover_art {
namespace {

namespace http = platform::http;

constexpr std::chrono::seconds kDownloadTimeout{15};

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Rejecting the empty string makes essence_of turn down "image/" and "/png", where one side of the
// slash is missing.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

// Visible ASCII, blanks and tabs only: a header value readable as text.
bool is_readable(std::string_view s) {
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7e)) return false;
  }
  return true;
}

std::string_view strip_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "type/subtype" of a Content-Type value, lower case; absent when it is not of that form.
std::optional<std::string> essence_of(std::string_view value) {
  // Without a ';' find gives npos and substr keeps the whole value. "Image/PNG; q=1" is cut to
  // "Image/PNG" here and leaves the function as "image/png".
  value = strip_blanks(value.substr(0, value.find(';')));
  const std::size_t slash = value.find('/');
  // The split is at the first slash, and a slash is no token character, so "image/png/x" fails on
  // its second half.
  if (slash == std::string_view::npos || !is_token(value.substr(0, slash)) || !is_token(value.substr(slash + 1))) {
    return std::nullopt;
  }
  std::string out(value);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The image type the first bytes show, or absent.
std::optional<std::string> sniffed_type(std::string_view d) {
  if (d.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (d.starts_with("\x89PNG\r\n\x1A\n")) return "image/png";
  if (d.starts_with("GIF87a") || d.starts_with("GIF89a")) return "image/gif";
  // The length test must come first: substr(8, 4) throws on data shorter than 8 bytes. Bytes 4 to
  // 7 hold the RIFF chunk size, which differs per file, so they are skipped.
  if (d.size() >= 12 && d.starts_with("RIFF") && d.substr(8, 4) == "WEBP") return "image/webp";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> image_media_type(const std::optional<std::string>& content_type,
                                            std::string_view data, std::string* shown) {
  // False both for a missing header and for one with bytes outside printable ASCII; the two cases
  // are handled alike from here on.
  const bool readable = content_type && is_readable(*content_type);
  std::optional<std::string> named = readable ? essence_of(*content_type) : std::nullopt;
  // A header naming an image wins without a look at the bytes, so types that sniffed_type does not
  // know, such as "image/svg+xml", still pass.
  if (named && named->starts_with("image/")) return named;
  // Comes before the fallbacks so that a PNG sent as "application/octet-stream" is returned as
  // "image/png", and a PNG without a header is not called a JPEG.
  if (auto sniffed = sniffed_type(data)) return sniffed;
  if (!readable) return std::string("image/jpeg");
  // Written on this failing path only. A readable header that is not "type/subtype", such as
  // "jpeg", is shown as it came, without outer blanks.
  if (shown) *shown = named ? *named : std::string(strip_blanks(*content_type));
  return std::nullopt;
}

platform::Result<CoverArt> download_cover_from_url(const std::string& url) {
  auto client = http::shared_client(kDownloadTimeout);
  if (!client.ok()) return platform::Err{client.error()};
  // The client speaks only http and https, on the first request and on every redirect.
  http::Request request;
  request.url = url;
  request.max_body_bytes = http::kMaxImageBody;
  auto response = http::send(client.value(), request);
  if (!response.ok()) return platform::Err{response.error()};
  const int status = response.value().status;
  if (status < 200 || status > 299) return platform::Err{"HTTP " + http::status_line(status) + " fetching cover"};
  std::string data = std::move(response.value().body);
  if (data.empty()) return platform::Err{"Empty cover image"};
  std::string shown;
  auto type = image_media_type(http::find_header(response.value().headers, "content-type"), data, &shown);
  if (!type) return platform::Err{"Not an image (" + platform::text::echo(shown) + ") fetching cover"};
  // The type is a string of its own, not a view into data, so the bytes can be moved out here.
  return CoverArt{url, std::move(data), std::move(*type)};
}

platform::Result<CoverArt> fetch_and_download_cover_with_url(const std::string& title,
                                                             const std::string& author,
                                                             const std::optional<std::string>& known_url) {
  // Unreadable settings do not end the call: the defaults stand in, and a known address can still
  // be downloaded, since that step uses no settings.
  auto loaded = config::Config::load();
  const config::Config settings = loaded.ok() ? std::move(loaded).value() : config::Config::defaults();
  return fetch_and_download_cover_with_url(settings, title, author, known_url);
}

platform::Result<CoverArt> fetch_and_download_cover_with_url(const config::Config& settings, const std::string& title,
                                                             const std::string& author,
                                                             const std::optional<std::string>& known_url) {
  if (known_url) {
    auto art = download_cover_from_url(*known_url);
    if (art.ok()) return art;
  }
  return search_and_download_cover(settings, title, author);
}

platform::Result<CoverArt> search_and_download_cover(const config::Config& settings, const std::string& title,
                                                     const std::string& author, bool* answered) {
  // Only the search gets answered; a failed download of the image it found leaves that flag as the
  // search set it.
  auto found = abs_search::search_cover_waterfall(settings, title, author, answered);
  if (!found) return platform::Err{"No cover art found"};
  auto art = download_cover_from_url(found->cover_url);
  if (!art.ok()) return platform::Err{"No cover art found"};
  return art;
}

platform::Result<CoverArt> fetch_and_download_cover(const std::string& title, const std::string& author) {
  return fetch_and_download_cover_with_url(title, author, std::nullopt);
}

}  // namespace cover_art
