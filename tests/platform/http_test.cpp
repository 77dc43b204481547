#include "platform/http.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "fakes/loopback.h"

namespace http = platform::http;
using namespace std::chrono_literals;

namespace {

// A request that was stopped ended well before the held reply of /hang would have come, however
// busy the machine.
constexpr auto kPrompt = 30s;

// Lets a handler block until the test releases it (or the fixture ends).
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void release() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
  void wait(std::chrono::milliseconds limit) {
    std::unique_lock l(mu);
    cv.wait_for(l, limit, [&] { return open; });
  }
};

http::Request at(std::string url, std::string method = "GET") {
  http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  return r;
}

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = srv_.server();
    // Counted before routing, so that a count taken after a reply already includes it.
    s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard l(mu_);
      ports_.insert(req.remote_port);
      ++requests_;
      return httplib::Server::HandlerResponse::Unhandled;
    });
    s.Get("/hang", [this](const httplib::Request&, httplib::Response& res) {
      gate_.wait(2min);  // the fixture's end releases it
      res.set_content("late", "text/plain");
    });
    s.Get(R"(/redirect/(.*))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", req.matches[1].str());
    });
    s.Get("/target", [](const httplib::Request&, httplib::Response& res) { res.set_content("arrived", "text/plain"); });
  }
  void TearDown() override {
    gate_.release();
    srv_.stop();
  }
  void start() { srv_.start(); }
  http::Client client(http::Options o = {}) {
    auto c = http::make_client(o);
    EXPECT_TRUE(c.ok()) << c.error();
    return c.value();
  }
  std::size_t distinct_ports() {
    std::lock_guard l(mu_);
    return ports_.size();
  }
  int requests() {
    std::lock_guard l(mu_);
    return requests_;
  }

  fakes::LoopbackServer srv_;
  Gate gate_;
  std::mutex mu_;
  std::set<int> ports_;
  int requests_ = 0;
};

TEST_F(HttpTest, SendsMethodHeadersAndBodyAndReadsTheReply) {
  auto echo = [](const httplib::Request& req, httplib::Response& res) {
    res.status = 201;
    res.set_header("X-Reply", "yes");
    res.set_content(req.method + "|" + req.get_header_value("X-Token") + "|" + req.get_header_value("Content-Type") +
                        "|" + req.body,
                    "text/plain");
  };
  srv_.server().Get("/echo", echo).Post("/echo", echo).Put("/echo", echo).Patch("/echo", echo).Delete("/echo", echo);
  start();
  struct Case {
    std::string method, body, content_type, want;
  };
  const Case cases[] = {
      {"GET", "", "", "GET|t1||"},
      {"POST", R"({"a":1})", "application/json", R"(POST|t1|application/json|{"a":1})"},
      {"POST", "", "", "POST|t1||"},
      {"PATCH", R"({"b":[1,2]})", "application/json", R"(PATCH|t1|application/json|{"b":[1,2]})"},
      {"PUT", std::string("bin\0ary", 7), "application/octet-stream",
       "PUT|t1|application/octet-stream|" + std::string("bin\0ary", 7)},
      {"DELETE", "", "", "DELETE|t1||"},
  };
  auto c = client();
  for (const Case& tc : cases) {
    http::Request r;
    r.method = tc.method;
    r.url = srv_.url("/echo");
    r.headers = {{"X-Token", "t1"}};
    r.body = tc.body;
    r.content_type = tc.content_type;
    auto res = http::send(c, r);
    ASSERT_TRUE(res.ok()) << tc.method << ": " << res.error();
    EXPECT_EQ(res->status, 201) << tc.method;
    EXPECT_EQ(res->body, tc.want) << tc.method;
    EXPECT_EQ(http::find_header(res->headers, "x-REPLY"), "yes") << tc.method;
    EXPECT_EQ(res->url, srv_.url("/echo")) << tc.method;
  }
}

TEST_F(HttpTest, JsonRequestCarriesTheJsonContentType) {
  std::string seen;
  srv_.server().Post("/j", [&](const httplib::Request& req, httplib::Response& res) {
    seen = req.get_header_value("Content-Type") + " " + req.body;
    res.set_content("{}", "application/json");
  });
  start();
  auto res = http::send(client(), http::json_request("POST", srv_.url("/j"), R"({"k":"v"})"));
  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_EQ(seen, R"(application/json {"k":"v"})");
}

TEST_F(HttpTest, ErrorStatusIsAResponseNotAFailure) {
  srv_.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("Not Found", "text/plain");
  });
  start();
  auto res = http::send(client(), at(srv_.url("/missing")));
  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "Not Found");
}

TEST_F(HttpTest, BodyLimitRefusesOversizeRepliesWithOrWithoutLength) {
  const std::string big(100000, 'x');
  srv_.server().Get("/sized", [&](const httplib::Request&, httplib::Response& res) { res.set_content(big, "text/plain"); });
  srv_.server().Get("/chunked", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      for (int i = 0; i < 10; ++i) sink.write(big.data(), 10000);
      sink.done();
      return true;
    });
  });
  start();
  struct Case { const char* path; std::size_t limit; bool ok; };
  for (const Case& c : {Case{"/sized", 99999, false}, Case{"/sized", 100000, true}, Case{"/chunked", 50000, false},
                        Case{"/chunked", 0, true}}) {
    auto r = at(srv_.url(c.path));
    r.max_body_bytes = c.limit;
    auto res = http::send(client(), r);
    EXPECT_EQ(res.ok(), c.ok) << c.path << " " << c.limit;
    if (res.ok()) EXPECT_EQ(res->body.size(), 100000u);
    else EXPECT_NE(res.error().find("larger than " + std::to_string(c.limit) + " bytes"), std::string::npos) << res.error();
  }
}

TEST_F(HttpTest, TotalTimeoutStopsASlowReply) {
  start();
  http::Options o;
  o.total_timeout = 300ms;
  auto t0 = std::chrono::steady_clock::now();
  auto res = http::send(client(o), at(srv_.url("/hang")));
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.error().find("timed out"), std::string::npos) << res.error();
  EXPECT_LT(took, kPrompt);
}

TEST_F(HttpTest, DeadlineAndCancelStopAHangingRequestPromptly) {
  start();
  auto c = client();  // 60 s total time-out: only the deadline or the flag can end these
  {
    http::Request r = at(srv_.url("/hang"));
    r.deadline = std::chrono::steady_clock::now() + 200ms;
    auto t0 = std::chrono::steady_clock::now();
    auto res = http::send(c, r);
    ASSERT_FALSE(res.ok());
    EXPECT_NE(res.error().find("deadline"), std::string::npos) << res.error();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, kPrompt);
  }
  {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    http::Request r = at(srv_.url("/hang"));
    r.cancel = flag;
    std::thread canceller([flag] {
      std::this_thread::sleep_for(200ms);
      flag->store(true);
    });
    auto t0 = std::chrono::steady_clock::now();
    auto res = http::send(c, r);
    canceller.join();
    ASSERT_FALSE(res.ok());
    EXPECT_NE(res.error().find("cancelled"), std::string::npos) << res.error();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, kPrompt);
  }
  {
    http::Request r = at(srv_.url("/target"));
    r.deadline = std::chrono::steady_clock::now() - 1ms;
    int before = requests();
    ASSERT_FALSE(http::send(c, r).ok());
    EXPECT_EQ(requests(), before);  // a passed deadline never reaches the network
  }
}

TEST_F(HttpTest, RedirectsFollowOnlyHttpTargets) {
  start();
  struct Case {
    std::string url;
    bool ok;
  };
  const Case cases[] = {
      {srv_.url("/redirect/") + srv_.url("/target"), true},
      {srv_.url("/redirect/ftp://127.0.0.1/x"), false},
      {srv_.url("/redirect/file:///etc/passwd"), false},
      {"ftp://127.0.0.1/x", false},
      {"file:///etc/passwd", false},
  };
  auto c = client();
  for (const Case& tc : cases) {
    auto res = http::send(c, at(tc.url));
    EXPECT_EQ(res.ok(), tc.ok) << tc.url << ": " << res.error();
    if (res.ok()) {
      EXPECT_EQ(res->body, "arrived");
      EXPECT_EQ(res->url, srv_.url("/target"));
    }
  }
}

// A write answered with a redirect is not sent again elsewhere: the 3xx is its answer.
TEST_F(HttpTest, OnlyReadsFollowRedirects) {
  auto& s = srv_.server();
  for (int code : {301, 302, 303, 307, 308}) {
    const std::string path = "/moved/" + std::to_string(code);
    auto handler = [code](const httplib::Request&, httplib::Response& res) {
      res.status = code;
      res.set_header("Location", "/target");
    };
    s.Get(path, handler);
    s.Post(path, handler);
    s.Put(path, handler);
    s.Patch(path, handler);
    s.Delete(path, handler);
  }
  s.Post("/target", [](const httplib::Request&, httplib::Response& res) { res.set_content("arrived", "text/plain"); });
  s.Put("/target", [](const httplib::Request&, httplib::Response& res) { res.set_content("arrived", "text/plain"); });
  s.Patch("/target", [](const httplib::Request&, httplib::Response& res) { res.set_content("arrived", "text/plain"); });
  s.Delete("/target", [](const httplib::Request&, httplib::Response& res) { res.set_content("arrived", "text/plain"); });
  start();
  struct Case {
    const char* method;
    bool follows;
  } cases[] = {{"GET", true}, {"POST", false}, {"PUT", false}, {"PATCH", false}, {"DELETE", false}};
  auto c = client();
  for (const Case& tc : cases) {
    for (int code : {301, 302, 303, 307, 308}) {
      SCOPED_TRACE(std::string(tc.method) + " " + std::to_string(code));
      http::Request r = at(srv_.url("/moved/" + std::to_string(code)));
      r.method = tc.method;
      if (std::string(tc.method) != "GET") r.body = R"({"title":"T"})";
      const int before = requests();
      auto res = http::send(c, r);
      ASSERT_TRUE(res.ok()) << res.error();
      EXPECT_EQ(res->status, tc.follows ? 200 : code);
      EXPECT_EQ(requests() - before, tc.follows ? 2 : 1);
      EXPECT_EQ(res->url, srv_.url(tc.follows ? "/target" : "/moved/" + std::to_string(code)));
    }
  }
}

TEST_F(HttpTest, ControlCharactersInHeadersAreRefusedBeforeSending) {
  start();
  struct Case {
    std::string name, value;
  };
  const Case cases[] = {
      {"Authorization", "Bearer sk-secret\r\nX-Injected: 1"},
      {"Authorization", "Bearer sk-secret\n"},
      {"Authorization", std::string("Bearer sk-secret\0x", 18)},
      {"Authorization", "Bearer sk-secret\x01"},
      {"Authorization", "Bearer sk-secret\x7f"},
      {"Authorization", "Bearer\vsk-secret"},
      {"Authorization", "Bearer sk-secret\x1f"},
      {"Bad Name", "v"},
      {"Bad:Name", "v"},
      {"", "v"},
  };
  auto c = client();
  for (const Case& tc : cases) {
    http::Request r = at(srv_.url("/target"));
    r.headers = {{tc.name, tc.value}};
    auto res = http::send(c, r);
    ASSERT_FALSE(res.ok()) << tc.name;
    EXPECT_EQ(res.error().find("sk-secret"), std::string::npos) << res.error();
  }
  http::Request bad_type = at(srv_.url("/target"), "POST");
  bad_type.body = "x";
  bad_type.content_type = "text/plain\r\nX-Injected: 1";
  EXPECT_FALSE(http::send(c, bad_type).ok());
  EXPECT_EQ(requests(), 0);
}

// A horizontal tab is legal inside a field value (RFC 9110), so a token holding one goes out
// as it is; so do bytes above ASCII.
TEST_F(HttpTest, TabsAndNonAsciiBytesInHeaderValuesAreSentUnchanged) {
  std::string seen_token, seen_type;
  srv_.server().Post("/h", [&](const httplib::Request& req, httplib::Response& res) {
    seen_token = req.get_header_value("X-Token");
    seen_type = req.get_header_value("Content-Type");
    res.set_content("ok", "text/plain");
  });
  start();
  struct Case {
    std::string value;
  };
  const Case cases[] = {{"tok\tsecond half"}, {"a\t\tb"}, {"Caf\xc3\xa9 \xff"}};
  auto c = client();
  for (const Case& tc : cases) {
    http::Request r = at(srv_.url("/h"), "POST");
    r.headers = {{"X-Token", tc.value}};
    r.body = "x";
    r.content_type = "text/plain;\tcharset=utf-8";
    auto res = http::send(c, r);
    ASSERT_TRUE(res.ok()) << res.error();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(seen_token, tc.value);
    EXPECT_EQ(seen_type, "text/plain;\tcharset=utf-8");
  }
}

TEST_F(HttpTest, MultipartUploadReachesTheServerIntact) {
  httplib::MultipartFormData file, field;
  srv_.server().Post("/upload", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.has_file("cover")) file = req.get_file_value("cover");
    if (req.has_file("note")) field = req.get_file_value("note");
    res.set_content("ok", "text/plain");
  });
  start();
  const std::string bytes("\xff\xd8\xff\xe0\0\r\n--boundary\r\n\x01", 20);
  http::Request r = at(srv_.url("/upload"), "POST");
  r.form = {{"cover", "cover.jpg", "image/jpeg", bytes}, {"note", "", "", "hello"}};
  auto res = http::send(client(), r);
  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_EQ(file.filename, "cover.jpg");
  EXPECT_EQ(file.content_type, "image/jpeg");
  EXPECT_EQ(file.content, bytes);
  EXPECT_EQ(field.content, "hello");

  http::Request bad = at(srv_.url("/upload"), "POST");
  bad.form = {{"cover", "cover.jpg", "not a type", bytes}};
  auto refused = http::send(client(), bad);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().rfind("Multipart error: ", 0), 0u) << refused.error();
}

TEST_F(HttpTest, ConnectionsAreReusedAcrossRequestsAndThreads) {
  start();
  auto c = client();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(http::send(c, at(srv_.url("/target"))).ok());
  EXPECT_EQ(distinct_ports(), 1u);

  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 15; ++i)
        if (!http::send(c, at(srv_.url("/target"))).ok()) ++failures;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(requests(), 100);
  EXPECT_LE(distinct_ports(), 6u);  // never more connections than requests at once
}

TEST_F(HttpTest, IdleConnectionsPerHostAreCapped) {
  // Each burst holds `kBurst` requests open at once, so it needs that many connections; the
  // second burst can reuse only what the client kept idle from the first.
  constexpr int kBurst = 6;
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  srv_.server().Get("/burst", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock l(m);
    int want = (++arrived + kBurst - 1) / kBurst * kBurst;
    cv.notify_all();
    cv.wait_for(l, 2min, [&] { return arrived >= want; });  // the bound only ends a broken test
    res.set_content("b", "text/plain");
  });
  start();
  struct Case {
    std::size_t max_idle;
    std::size_t want_new_connections;
  };
  const Case cases[] = {{2, kBurst - 2}, {10, 0}, {0, kBurst}};
  for (const Case& tc : cases) {
    {
      std::lock_guard l(m);
      arrived = 0;
    }
    http::Options o;
    o.max_idle_per_host = tc.max_idle;
    auto c = client(o);
    auto burst = [&] {
      std::vector<std::thread> ts;
      for (int i = 0; i < kBurst; ++i)
        ts.emplace_back([&] { EXPECT_TRUE(http::send(c, at(srv_.url("/burst"))).ok()); });
      for (auto& t : ts) t.join();
    };
    burst();
    std::size_t before = distinct_ports();
    burst();
    EXPECT_EQ(distinct_ports() - before, tc.want_new_connections) << "max_idle " << tc.max_idle;
  }
}

TEST_F(HttpTest, RequestsBeyondTheBoundWaitTheirTurn) {
  // The server holds every request until the test lets the earliest one go; a client bounded to
  // two requests at once never has a third there, and every request is answered in the end.
  constexpr int kRequests = 6;
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0, held = 0, peak = 0, let_go = 0;
  srv_.server().Get("/turn", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock l(m);
    const int mine = arrived++;
    peak = std::max(peak, ++held);
    cv.notify_all();
    cv.wait_for(l, 2min, [&] { return let_go > mine; });  // the bound only ends a broken test
    --held;
    res.set_content("t", "text/plain");
  });
  start();
  http::Options o;
  o.max_in_flight = 2;
  auto c = client(o);
  std::atomic<int> answered{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kRequests; ++i)
    ts.emplace_back([&] {
      auto r = http::send(c, at(srv_.url("/turn")));
      if (r.ok() && r->body == "t") ++answered;
    });
  for (int step = 0; step < kRequests; ++step) {
    std::unique_lock l(m);
    // Two are at the server (one, for the last request) before the earliest is let go.
    const int want = std::min(step + 2, kRequests);
    const bool came = cv.wait_for(l, 2min, [&] { return arrived >= want; });
    EXPECT_TRUE(came) << "step " << step;
    if (!came) break;
    ++let_go;
    cv.notify_all();
  }
  {
    std::lock_guard l(m);
    let_go = kRequests;
  }
  cv.notify_all();
  for (auto& t : ts) t.join();
  EXPECT_EQ(answered, kRequests);
  EXPECT_EQ(peak, 2);
}

TEST(Http, RefusedConnectionSaysSoWithoutTheQuery) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  close(fd);  // bound, never listened, now closed: nothing answers here
  auto c = http::make_client({});
  ASSERT_TRUE(c.ok());
  auto res = http::send(*c, at("http://127.0.0.1:" + std::to_string(port) + "/x?key=sk-secret"));
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.error().find("Connection refused"), std::string::npos) << res.error();
  EXPECT_EQ(res.error().find("sk-secret"), std::string::npos) << res.error();
}

TEST(Http, ReasonPhrases) {
  struct Case {
    int status;
    std::string want;
  };
  const Case cases[] = {{200, "200 OK"},
                        {401, "401 Unauthorized"},
                        {404, "404 Not Found"},
                        {429, "429 Too Many Requests"},
                        {500, "500 Internal Server Error"},
                        {503, "503 Service Unavailable"},
                        {599, "599 <unknown status code>"}};
  for (const Case& tc : cases) EXPECT_EQ(http::status_line(tc.status), tc.want);
}

TEST(Http, PercentEncoding) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"li_abc-123.x~y", "li_abc-123.x~y"},  // real ids stay as they are
      {"a b", "a%20b"},
      {"../etc/passwd", "..%2Fetc%2Fpasswd"},
      {"a?b#c&d=e+f", "a%3Fb%23c%26d%3De%2Bf"},
      {"Café", "Caf%C3%A9"},
      {"%", "%25"},
      {"", ""},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(http::encode_path_segment(tc.in), tc.want) << tc.in;
    EXPECT_EQ(http::encode_query_value(tc.in), tc.want) << tc.in;
  }
}

TEST(Http, RedactedUrlDropsCredentialsAndQuery) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"https://user:pw@host.example/a/b?token=x#f", "https://host.example/a/b"},
      {"http://127.0.0.1:8080/api?x=1", "http://127.0.0.1:8080/api"},
      {"https://host.example", "https://host.example"},
      // Unencoded "?", "#" or "@" in a password still leave no part of it behind.
      {"https://me:p?w#d@host.example/a?q=1", "https://host.example/a"},
      {"http://me:p@ss@127.0.0.1:9/x", "http://127.0.0.1:9/x"},
      // A huge address is quoted as any outside value: its start, then "…".
      {"http://h/" + std::string(10u << 20, 'a'), "http://h/" + std::string(91, 'a') + "…"},
      {"http://h/a\nb\u202e", "http://h/a\\nb\\u{202e}"},
  };
  for (const Case& tc : cases) EXPECT_EQ(http::redact_url(tc.in), tc.want);
}

TEST(Http, UrlWithoutUserinfoKeepsPathAndQuery) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"https://user:pw@host.example/a/b?title=x&author=y", "https://host.example/a/b?title=x&author=y"},
      {"https://me:p?w#d@host.example/s/search?title=T", "https://host.example/s/search?title=T"},
      {"http://tok@127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://127.0.0.1:8080/id@x/search?title=a%40b", "http://127.0.0.1:8080/id@x/search?title=a%40b"},
      {"https://host.example/search?title=T", "https://host.example/search?title=T"},
  };
  for (const Case& tc : cases) EXPECT_EQ(http::without_userinfo(tc.in), tc.want) << tc.in;
}

}  // namespace
