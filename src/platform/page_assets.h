// How the page's own files are served, the same by the application's app:// scheme and by the
// test harness's HTTP server: the media type of a file and the Content-Security-Policy sent
// with it. Pure; any thread.
#pragma once

#include <string_view>

namespace platform::page_assets {

// Only the page's own files; inline styles for the page's components; images also from data:
// and blob: addresses, which the page builds from image bytes.
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:";

// The media type for a file path or address path, by its extension (case-sensitive);
// "application/octet-stream" for any other.
const char* content_type(std::string_view path);

}  // namespace platform::page_assets
