#include "cover_art.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "fakes/abs.h"
#include "platform/http.h"
#include "support/test_support.h"

namespace {

using cover_art::download_cover_from_url;
using cover_art::fetch_and_download_cover;
using cover_art::fetch_and_download_cover_with_url;
using fakes::AbsReply;
using fakes::FakeAbs;
using testing::HasSubstr;

constexpr char kJpegBytes[] = "\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\xFF\xD9";
constexpr char kPngBytes[] = "\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR";
const std::string kJpeg(kJpegBytes, sizeof kJpegBytes - 1);
const std::string kPng(kPngBytes, sizeof kPngBytes - 1);

// A listening socket that never accepts: tells whether anyone tried to connect.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(a.sin_port);
    ::fcntl(fd_, F_SETFL, O_NONBLOCK);
  }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }
  bool contacted() {
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return false;
    ::close(c);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(DownloadCover, AnswersAndTheirResults) {
  FakeAbs host;
  host.serve("/jpeg.jpg", kJpeg, "image/jpeg");
  host.serve("/typed.png", kPng, "image/png; charset=binary");
  host.serve("/upper.png", kPng, "IMAGE/PNG");
  host.serve("/octet.png", kPng, "application/octet-stream");
  host.serve("/page.html", "<html>login</html>", "text/html; charset=utf-8");
  host.script("GET /untyped", AbsReply{200, "GIF89a....", ""});
  host.script("GET /untyped-text", AbsReply{200, "hello there", ""});
  host.script("GET /empty", AbsReply{200, "", "image/jpeg"});
  host.script("GET /busy", AbsReply{503, "Service Unavailable", "text/plain"});
  struct Case {
    std::string path;
    std::string want_error;  // "" when the download succeeds
    std::string want_type;
  } cases[] = {
      {"/jpeg.jpg", "", "image/jpeg"},
      {"/typed.png", "", "image/png"},  // parameters are not kept
      {"/upper.png", "", "image/png"},
      {"/octet.png", "", "image/png"},  // the bytes show a PNG
      {"/untyped", "", "image/gif"},
      {"/untyped-text", "", "image/jpeg"},  // no Content-Type at all: assumed JPEG
      {"/page.html", "Not an image (text/html) fetching cover", ""},
      {"/empty", "Empty cover image", ""},
      {"/busy", "HTTP 503 Service Unavailable fetching cover", ""},
      {"/missing.jpg", "HTTP 404 Not Found fetching cover", ""},
  };
  for (const auto& c : cases) {
    const auto got = download_cover_from_url(host.base_url() + c.path);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.ok()) << c.path << ": " << got.error();
      EXPECT_EQ(got->mime_type, c.want_type) << c.path;
      EXPECT_EQ(got->url, host.base_url() + c.path);
      EXPECT_FALSE(got->data.empty());
    } else {
      EXPECT_EQ(got.error(), c.want_error) << c.path;
    }
  }
  EXPECT_EQ(download_cover_from_url(host.base_url() + "/jpeg.jpg")->data, kJpeg);
}

TEST(DownloadCover, OnlyHttpAndHttpsAreFetchedAlsoAfterARedirect) {
  SilentListener ftp;
  test_support::TempDir dir;
  const auto local = dir.path() / "cover.jpg";
  std::ofstream(local, std::ios::binary) << kJpeg;
  FakeAbs host;
  const std::string ftp_url = "ftp://127.0.0.1:" + std::to_string(ftp.port()) + "/cover.jpg";
  host.script("GET /to-ftp", AbsReply{302, "", "text/plain", {}, false, {{"Location", ftp_url}}});
  host.script("GET /to-file", AbsReply{302, "", "text/plain", {}, false, {{"Location", "file://" + local.string()}}});
  for (const std::string& url : {ftp_url, "file://" + local.string(), host.base_url() + "/to-ftp",
                                host.base_url() + "/to-file"}) {
    const auto got = download_cover_from_url(url);
    EXPECT_FALSE(got.ok()) << url;
    EXPECT_FALSE(ftp.contacted()) << url;
  }
}

TEST(DownloadCover, ABodyAboveTheImageLimitIsRefused) {
  FakeAbs host;
  host.serve("/huge.jpg", kJpeg + std::string(platform::http::kMaxImageBody, 'x'), "image/jpeg");
  host.serve("/limit.jpg", kJpeg + std::string(platform::http::kMaxImageBody - kJpeg.size(), 'x'), "image/jpeg");
  const auto huge = download_cover_from_url(host.base_url() + "/huge.jpg");
  EXPECT_THAT(huge.error(), HasSubstr("larger than"));
  const auto limit = download_cover_from_url(host.base_url() + "/limit.jpg");
  ASSERT_TRUE(limit.ok()) << limit.error();
  EXPECT_EQ(limit->data.size(), platform::http::kMaxImageBody);
}

// Settings in a fresh HOME pointing at the fake; secrets written into the file are read as-is.
void write_settings(const test_support::ScopedHome& home, const std::string& base, const std::string& token) {
  const auto dir = home.data_home() / "Quillane";
  std::filesystem::create_directories(dir);
  nlohmann::json c = {{"abs_base_url", base},   {"abs_api_token", token},   {"abs_library_id", "lib"},
                      {"openai_api_key", ""},   {"librarything_dev_key", ""}, {"backup_tags", true},
                      {"genre_enforcement", true}, {"custom_providers", nlohmann::json::array()}};
  std::ofstream(dir / "config.json") << c.dump();
}

TEST(FetchCover, AKnownAddressThatWorksAsksNoServer) {
  test_support::ScopedHome home;
  FakeAbs server;
  write_settings(home, server.base_url(), server.token());
  server.serve("/known.jpg", kJpeg, "image/jpeg");
  server.set_cover_search("audible", {server.base_url() + "/other.jpg"});
  const auto got = fetch_and_download_cover_with_url("Tides", "Ana", server.base_url() + "/known.jpg");
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->url, server.base_url() + "/known.jpg");
  EXPECT_EQ(server.request_count("* /api/search/covers"), 0u);
}

TEST(FetchCover, AKnownAddressAnswering404FallsBackToTheServerSearch) {
  test_support::ScopedHome home;
  FakeAbs server;
  write_settings(home, server.base_url(), server.token());
  server.serve("/google.png", kPng, "image/png");
  server.set_cover_search("google", {server.base_url() + "/google.png"});
  testing::internal::CaptureStdout();
  const auto got = fetch_and_download_cover_with_url("Tides", "Ana", server.base_url() + "/gone.jpg");
  const std::string log = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->url, server.base_url() + "/google.png");
  EXPECT_EQ(got->data, kPng);
  EXPECT_EQ(got->mime_type, "image/png");
  EXPECT_EQ(log, "   ✅ ABS cover found via google\n");
  EXPECT_EQ(server.request_count("GET /api/search/covers"), 3u);
}

TEST(FetchCover, EveryFailureIsNoCoverArtFound) {
  struct Case {
    const char* what;
    bool configured;      // settings name the server with its token
    bool settings_file;   // a settings file exists at all
    const char* search;   // the address the server's search gives ("" none)
  } cases[] = {
      {"no token in the settings", false, true, "/cover.jpg"},
      {"no settings file: the defaults have no token", false, false, "/cover.jpg"},
      {"the search finds nothing", true, true, ""},
      {"the found cover is empty", true, true, "/empty.jpg"},
      {"the found cover is missing", true, true, "/gone.jpg"},
  };
  for (const auto& c : cases) {
    test_support::ScopedHome home;
    FakeAbs server;
    if (c.settings_file) write_settings(home, server.base_url(), c.configured ? server.token() : "");
    server.serve("/cover.jpg", kJpeg, "image/jpeg");
    server.script("GET /empty.jpg", AbsReply{200, "", "image/jpeg"});
    if (*c.search) server.set_cover_search("audible", {server.base_url() + c.search});
    testing::internal::CaptureStdout();
    const auto got = fetch_and_download_cover("Tides", "Ana");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(got.error(), "No cover art found") << c.what;
    if (!c.configured) {
      EXPECT_EQ(server.request_count(), 0u) << c.what;
    }
  }
}

}  // namespace
