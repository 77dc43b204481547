/*
 * Checks that the content type is picked from the text after the last dot alone, so
 * /assets/index-4f2a.js.map is JSON and not JavaScript. The match is exact and minds case: .xhtml
 * and .PNG, like a path with no dot or an empty one, give application/octet-stream.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/page_assets.h"

namespace {

TEST(PageAssets, ContentTypeGoesByTheLastExtension) {
  struct Case {
    std::string path;
    std::string type;
  };
  const Case cases[] = {
      {"/index.html", "text/html"},
      {"/assets/index-4f2a.js", "text/javascript"},
      {"/assets/worker.mjs", "text/javascript"},
      {"/assets/index-4f2a.css", "text/css"},
      {"/fonts/inter.woff2", "font/woff2"},
      {"/fonts/inter.woff", "font/woff"},
      {"/assets/index-4f2a.js.map", "application/json"},
      {"/covers/a.jpeg", "image/jpeg"},
      {"/root/ui/dist/favicon.ico", "image/x-icon"},
      {"/page.xhtml", "application/octet-stream"},
      {"/LOGO.PNG", "application/octet-stream"},
      {"/README", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::page_assets::content_type(c.path), c.type) << c.path;
  }
}

}  // namespace
