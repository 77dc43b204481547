/*
 * Picks a media type by comparing the end of the path with a fixed table of extensions and
 * returning a string literal that stays valid for the whole run.
 */
#include "platform/page_assets.h"

namespace platform::page_assets {

const char* content_type(std::string_view path) {
  struct Type {
    std::string_view ext;
    const char* mime;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html"},        {".js", "text/javascript"},  {".mjs", "text/javascript"},
      {".css", "text/css"},          {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},         {".jpg", "image/jpeg"},       {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},       {".ico", "image/x-icon"},     {".gif", "image/gif"},
      {".woff2", "font/woff2"},      {".woff", "font/woff"},       {".ttf", "font/ttf"},
      {".map", "application/json"},  {".txt", "text/plain"},       {".wasm", "application/wasm"},
  };
  for (const auto& t : kTypes) {
    // The dot is part of the comparison, so "a.mjs" does not match ".js", and "a.js?v=1" matches
    // nothing.
    if (path.ends_with(t.ext)) return t.mime;
  }
  return "application/octet-stream";
}

}  // namespace platform::page_assets
