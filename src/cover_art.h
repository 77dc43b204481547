// Cover images for a book: a download from a given address, or a search through the
// Audiobookshelf server's cover search followed by a download. Only http and https addresses are
// fetched (redirects included), at most 20 MB, and only images are returned. Any thread may call
// these; each call blocks its caller (15 s per download); downloads share one process-wide client
// (platform::http::shared_client) and nothing else is kept.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "platform/result.h"

namespace cover_art {

struct CoverArt {
  std::string url;        // the address the image was requested from
  std::string data;       // the image bytes, never empty
  std::string mime_type;  // "type/subtype" of an image, lower case, without parameters
};

// Downloads the image at url. Fails with the HTTP client's text, "HTTP <status> fetching cover",
// "Empty cover image" or "Not an image (<type>) fetching cover".
platform::Result<CoverArt> download_cover_from_url(const std::string& url);

// The known address's image when it downloads, else the server cover search's image (settings
// read from the settings file); fails with "No cover art found" whatever went wrong.
platform::Result<CoverArt> fetch_and_download_cover_with_url(const std::string& title,
                                                             const std::string& author,
                                                             const std::optional<std::string>& known_url);

// The same with settings the caller already holds (a scan reads them once).
platform::Result<CoverArt> fetch_and_download_cover_with_url(const config::Config& settings, const std::string& title,
                                                             const std::string& author,
                                                             const std::optional<std::string>& known_url);

// The server cover search's image with these settings; fails with "No cover art found" whatever
// went wrong. `answered` as abs_search::search_cover_waterfall sets it.
platform::Result<CoverArt> search_and_download_cover(const config::Config& settings, const std::string& title,
                                                     const std::string& author, bool* answered = nullptr);

// fetch_and_download_cover_with_url without a known address.
platform::Result<CoverArt> fetch_and_download_cover(const std::string& title, const std::string& author);

// The media type of a reply: the Content-Type's "type/subtype" (lower case) when it names an
// image; else the type the bytes show (JPEG, PNG, GIF, WebP); else "image/jpeg" when there is no
// readable Content-Type; absent when the reply names another type and the bytes are no image.
// `shown` gets the type the reply named (for the error text).
std::optional<std::string> image_media_type(const std::optional<std::string>& content_type,
                                            std::string_view data, std::string* shown = nullptr);

}  // namespace cover_art
