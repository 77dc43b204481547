// The app:// scheme: serves the page embedded in the executable (a GResource bundle generated from
// ui/dist when the program is built) at app://localhost/, with a Content-Security-Policy header.
#include <string>

#include "desktop/shell.h"
#include "platform/page_assets.h"

namespace desktop {
namespace {

// Joined with the caller's path, which starts with "/": "/ui/index.html" becomes
// "/com/quillane-plen/ui/index.html".
constexpr const char* kPrefix = "/com/quillane-plen";
void finish_not_found(WebKitURISchemeRequest* request) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not Found");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// Each way through finishes the request exactly once, with the file or with Not Found; one left
// unfinished would keep the page waiting.
void on_request(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!uri || !platform::bridge::is_app_origin(uri)) {
    finish_not_found(request);
    return;
  }
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  // Pages are served from below "/ui" only: a request for "/bridge.js" looks up "/ui/bridge.js",
  // not the script that connect_bridge() loads.
  GBytes* bytes = lookup_resource("/ui" + path);
  if (!bytes) {
    finish_not_found(request);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(response, platform::page_assets::content_type(path));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy",
                              platform::page_assets::kContentSecurityPolicy);
  // The response takes over the headers here, which is why they alone are not released below.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

// Gives the caller a reference to release with g_bytes_unref(), or null when no embedded file has
// that path.
GBytes* lookup_resource(const std::string& path) {
  const std::string full = kPrefix + path;
  // Paths with dot segments never name an embedded file.
  if (full.find("/../") != std::string::npos || full.find("/./") != std::string::npos) return nullptr;
  return g_resources_lookup_data(full.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
}

// run() calls this before it creates the view, because the very first load already needs the
// scheme.
void register_app_scheme(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, "app", on_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
}

}  // namespace desktop
