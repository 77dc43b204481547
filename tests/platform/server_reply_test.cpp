// Server replies read as a body or as an error naming the status and the server's own text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/server_reply.h"

namespace {

namespace reply = platform::server_reply;
using platform::http::Response;

TEST(ServerReply, StatusErrorsCarryTheServersText) {
  const std::string express_404 =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Error</title>\n</head>\n"
      "<body>\n<pre>Cannot GET /api/nonexistent</pre>\n</body>\n</html>\n";
  struct Case {
    const char* label;
    int status;
    std::string body, want;
  };
  const Case cases[] = {
      {"plain 401", 401, "Unauthorized", "Server answered 401 Unauthorized: Unauthorized"},
      {"library missing", 404, "Library not found", "Server answered 404 Not Found: Library not found"},
      {"express page", 404, express_404, "Server answered 404 Not Found: Cannot GET /api/nonexistent"},
      {"tags and blanks", 400, "<p>Invalid\n\n  image</p>", "Server answered 400 Bad Request: Invalid image"},
      {"no text", 503, " \n", "Server answered 503 Service Unavailable"},
      {"long text cut", 500, std::string(199, 'x') + "é" + std::string(50, 'y'),
       "Server answered 500 Internal Server Error: " + std::string(199, 'x') + "…"},
      {"invalid bytes", 403, "bad \xFF byte", "Server answered 403 Forbidden: bad \xEF\xBF\xBD byte"},
  };
  for (const Case& c : cases) {
    Response r;
    r.status = c.status;
    r.body = c.body;
    EXPECT_EQ(reply::status_error(r), c.want) << c.label;
    auto read = reply::body(r);
    ASSERT_FALSE(read.ok()) << c.label;
    EXPECT_EQ(read.error(), c.want) << c.label;
  }
}

TEST(ServerReply, SuccessfulBodiesAreRead) {
  Response r;
  r.status = 200;
  r.body = R"(["a","b"])";
  EXPECT_EQ(reply::body(r).value(), r.body);
  EXPECT_EQ(reply::read<std::vector<std::string>>(r).value(), (std::vector<std::string>{"a", "b"}));
  r.status = 204;
  r.body = "";
  EXPECT_EQ(reply::body(r).value(), "");
  // A 2xx body that is not the record fails with the reader's text, not a status.
  r.status = 200;
  r.body = "Unauthorized";
  auto wrong = reply::read<std::vector<std::string>>(r);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().find("Server answered"), std::string::npos) << wrong.error();
  // A 3xx that was not followed is no body either.
  r.status = 302;
  EXPECT_EQ(reply::body(r).error(), "Server answered 302 Found: Unauthorized");
}

}  // namespace
