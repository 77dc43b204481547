// The app:// scheme: serves the page embedded in the executable (a GResource bundle generated from
// ui/dist when the program is built) at app://localhost/, with a Content-Security-Policy header.
#include <string>
#include <string_view>

#include "desktop/shell.h"

namespace desktop {
namespace {

constexpr const char* kPrefix = "/com/quillane-plen";
// Only the app's own files; inline styles for the page's components; images also from data: and
// blob: addresses, which the page builds from image bytes.
constexpr const char* kPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:";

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
    if (path.ends_with(t.ext)) return t.mime;
  }
  return "application/octet-stream";
}

void finish_not_found(WebKitURISchemeRequest* request) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not Found");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void on_request(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!uri || !platform::bridge::is_app_origin(uri)) {
    finish_not_found(request);
    return;
  }
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  GBytes* bytes = lookup_resource("/ui" + path);
  if (!bytes) {
    finish_not_found(request);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(response, content_type(path));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", kPolicy);
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

GBytes* lookup_resource(const std::string& path) {
  const std::string full = kPrefix + path;
  // Paths with dot segments never name an embedded file.
  if (full.find("/../") != std::string::npos || full.find("/./") != std::string::npos) return nullptr;
  return g_resources_lookup_data(full.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
}

void register_app_scheme(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, "app", on_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
}

}  // namespace desktop
