#include "custom_providers/search.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "fakes/provider.h"
#include "platform/http.h"
#include "platform/json_record.h"
#include "support/test_support.h"

namespace {

using config::Config;
using config::CustomProvider;
using custom_providers::calculate_match_score;
using custom_providers::CustomProviderResult;
using custom_providers::CustomSeriesEntry;
using custom_providers::parse_provider_response;
using custom_providers::search_custom_providers;
using fakes::FakeProvider;
using fakes::ProviderFixture;
using fakes::ProviderMode;
using nlohmann::json;
using std::chrono::milliseconds;

TEST(MatchScore, EqualContainedAndWordOverlap) {
  struct Case {
    std::string a, b;
    int want;
  } cases[] = {
      {"tides of amber", "tides of amber", 100},
      {"", "", 100},
      {"tides of amber", "tides", 80},
      {"tides", "tides of amber", 80},
      {"tides of amber", "", 80},                // the empty text is in every text
      {"tides of amber", "tides: of amber", 50},  // "tides:" keeps its colon: 2 of 4 words
      {"tides of amber", "the lantern cycle", 0},
      {"b a", "a b c", 66},                      // 2 of 3 words, truncated, not rounded
      {"a b", "a c", 33},
      {"a a b", "b  a", 100},                    // distinct words, runs of blanks
      {"a\u00a0b", "b\ta", 100},                 // Unicode white space separates words
      {"the amber, road", "the amber road x", 40},  // punctuation stays part of a word: 2 of 5
      {"Amber", "amber", 0},                     // the caller lower-cases, not the score
      {"   ", "\t", 0},                          // no words at all
  };
  for (const auto& c : cases) {
    EXPECT_EQ(calculate_match_score(c.a, c.b), c.want) << '"' << c.a << "\" vs \"" << c.b << '"';
  }
}

// Which match a reply yields for a search title: found or not, and the chosen match's title.
TEST(ParseProviderResponse, PicksTheBestMatchAboveTheThreshold) {
  const std::optional<std::string> none;
  struct Case {
    const char* what;
    std::string reply;
    std::string search;
    bool found;
    std::optional<std::string> title;
  } cases[] = {
      {"matches object", R"({"matches": [{"title": "Tides of Amber"}]})", "Tides of Amber", true, "Tides of Amber"},
      {"bare array", R"([{"title": "Tides of Amber"}])", "Tides of Amber", true, "Tides of Amber"},
      {"matches null", R"({"matches": null})", "Tides of Amber", false, none},
      {"matches not a list", R"({"matches": {"title": "Tides of Amber"}})", "Tides of Amber", false, none},
      {"a bare string", R"("Tides of Amber")", "Tides of Amber", false, none},
      {"empty list", R"({"matches": []})", "Tides of Amber", false, none},
      {"not JSON", "<html>oops</html>", "Tides of Amber", false, none},
      {"cut off", R"({"matches": [{"title": "Tides of Amber"}])", "Tides of Amber", false, none},
      {"no common word", R"({"matches": [{"title": "The Lantern Cycle"}]})", "Tides of Amber", false, none},
      {"37 is too low", R"([{"title": "a b c x y z"}])", "a b c d e", false, none},
      {"40 is enough", R"([{"title": "a b x y"}])", "a b c", true, "a b x y"},
      {"title and subtitle by containment", R"([{"title": "Tides", "subtitle": "of Amber"}])", "Tides of Amber",
       true, "Tides"},
      {"equal scores keep the first", R"([{"title": "Tides"}, {"title": "Amber"}])", "Tides of Amber", true,
       "Tides"},
      {"a strictly higher score wins", R"([{"title": "Tides"}, {"title": "TIDES OF AMBER"}])", "Tides of Amber",
       true, "TIDES OF AMBER"},
      {"full Unicode lower-casing", R"([{"title": "Été À Paris"}])", "ÉTÉ à paris", true, "Été À Paris"},
      {"an empty title is contained in the search", R"([{"title": ""}])", "Tides of Amber", true, ""},
      {"empty search takes the first titled match", R"([{"author": "X"}, {"title": "Zebra"}, {"title": "Tides"}])",
       "", true, "Zebra"},
      {"a subtitle alone can select", R"([{"subtitle": "Tides of Amber"}])", "Tides of Amber", true, none},
      {"matches that are not objects score 0", R"([1, "Tides of Amber", null])", "Tides of Amber", false, none},
  };
  for (const auto& c : cases) {
    auto got = parse_provider_response(c.reply, "P", c.search);
    ASSERT_EQ(got.has_value(), c.found) << c.what;
    if (!got) continue;
    EXPECT_EQ(got->title, c.title) << c.what;
    EXPECT_EQ(got->provider_name, "") << c.what;
  }
}

TEST(ParseProviderResponse, ReadsEveryFieldByItsType) {
  const std::string reply = R"({"matches": [{
      "title": " Tides of Amber ", "subtitle": "", "author": "Mara Quill", "narrator": "Ines Holt",
      "publisher": "Lark", "publishedYear": "2019", "releaseDate": "2018-01-01",
      "description": "Ships.", "cover": "https://c.example/1.jpg", "isbn": "978", "asin": "B0ABCDEFGH",
      "language": "English", "genres": ["Fantasy", 3, null, "Sea"],
      "series": [{"series": "Amber Coast", "sequence": "1.5"}, {"series": "Other", "sequence": 2},
                 "loose", {"sequence": "3"}],
      "duration": 36000, "tags": ["ignored"]}]})";
  auto got = parse_provider_response(reply, "P", "tides of amber");
  ASSERT_TRUE(got);
  CustomProviderResult want;
  want.title = " Tides of Amber ";
  want.subtitle = "";
  want.author = "Mara Quill";
  want.narrator = "Ines Holt";
  want.publisher = "Lark";
  want.published_year = "2019";
  want.description = "Ships.";
  want.cover = "https://c.example/1.jpg";
  want.isbn = "978";
  want.asin = "B0ABCDEFGH";
  want.language = "English";
  want.genres = {"Fantasy", "Sea"};
  want.series = {CustomSeriesEntry{"Amber Coast", "1.5"}, CustomSeriesEntry{"Other", std::nullopt},
                 CustomSeriesEntry{}, CustomSeriesEntry{std::nullopt, "3"}};
  want.duration = 36000;
  EXPECT_EQ(*got, want) << platform::json::debug_text(*got);
}

TEST(ParseProviderResponse, OptionalValuesOfOtherTypesAreAbsent) {
  struct Case {
    std::string fields;  // members added to a match titled "T"
    std::optional<std::string> year;
    std::optional<std::uint64_t> duration;
    std::size_t series;
    std::optional<std::string> author;
  } cases[] = {
      {R"("releaseDate": "2001-05-01")", "2001-05-01", std::nullopt, 0, std::nullopt},
      {R"("publishedYear": 2001, "releaseDate": "2001")", std::nullopt, std::nullopt, 0, std::nullopt},
      {R"("publishedYear": null, "releaseDate": "2001")", std::nullopt, std::nullopt, 0, std::nullopt},
      {R"("duration": 0)", std::nullopt, 0, 0, std::nullopt},
      {R"("duration": 18446744073709551615)", std::nullopt, 18446744073709551615ull, 0, std::nullopt},
      {R"("duration": -1)", std::nullopt, std::nullopt, 0, std::nullopt},
      {R"("duration": 1.5)", std::nullopt, std::nullopt, 0, std::nullopt},
      {R"("duration": "3600")", std::nullopt, std::nullopt, 0, std::nullopt},
      {R"("series": {"series": "S"})", std::nullopt, std::nullopt, 0, std::nullopt},
      {R"("series": [null, 4], "author": 7)", std::nullopt, std::nullopt, 2, std::nullopt},
      {R"("author": ["A"])", std::nullopt, std::nullopt, 0, std::nullopt},
      {R"("author": "")", std::nullopt, std::nullopt, 0, ""},
  };
  for (const auto& c : cases) {
    const std::string reply = R"([{"title": "T", )" + c.fields + "}]";
    auto got = parse_provider_response(reply, "P", "t");
    ASSERT_TRUE(got) << c.fields;
    EXPECT_EQ(got->published_year, c.year) << c.fields;
    EXPECT_EQ(got->duration, c.duration) << c.fields;
    EXPECT_EQ(got->series.size(), c.series) << c.fields;
    EXPECT_EQ(got->author, c.author) << c.fields;
  }
}

TEST(ParseProviderResponse, DeeplyNestedRepliesAreRefusedWithoutCrashing) {
  const std::string deep = R"([{"title": "T", "series": )" + std::string(200000, '[') + std::string(200000, ']') + "}]";
  EXPECT_FALSE(parse_provider_response(deep, "P", "t"));
  const std::string fine = R"([{"title": "T", "series": )" + std::string(20, '[') + std::string(20, ']') + "}]";
  auto got = parse_provider_response(fine, "P", "t");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->series.size(), 1u);
}

TEST(CustomProviderResult, JsonFormKeepsEveryKeyInOrder) {
  CustomProviderResult r;
  r.provider_name = "Goodreads";
  r.title = "Tides";
  r.genres = {"Sea"};
  r.series = {CustomSeriesEntry{"Amber", std::nullopt}};
  r.duration = 60;
  EXPECT_EQ(platform::json::to_text(r),
            R"({"provider_name":"Goodreads","title":"Tides","subtitle":null,"author":null,"narrator":null,)"
            R"("publisher":null,"published_year":null,"description":null,"cover":null,"isbn":null,)"
            R"("asin":null,"language":null,"genres":["Sea"],"series":[{"series":"Amber","sequence":null}],)"
            R"("duration":60})");
}

CustomProvider provider(const std::string& name, const std::string& id, const std::string& base, int priority,
                        std::optional<std::string> token = std::nullopt, bool enabled = true) {
  return {name, id, base, std::move(token), enabled, priority};
}

json titled(const std::string& title) { return json::array({{{"title", title}}}); }

ProviderFixture answers(json matches, ProviderMode mode = ProviderMode::Matches,
                        std::optional<std::string> token = std::nullopt, milliseconds delay = milliseconds(0)) {
  return {std::move(matches), mode, std::move(token), delay};
}

Config with(std::vector<CustomProvider> providers) {
  Config c = Config::defaults();
  c.custom_providers = std::move(providers);
  return c;
}

std::vector<std::string> names_of(const std::vector<CustomProviderResult>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.provider_name);
  return out;
}

TEST(SearchCustomProviders, HighestPriorityFirstWhateverFinishesFirst) {
  FakeProvider fake;
  // A answers at once, B late, C in between: the order still follows the priorities, and B
  // before C (equal priority) follows the settings order.
  fake.set("a", answers(titled("Tides of Amber")));
  fake.set("b", answers(titled("Tides of Amber"), ProviderMode::BareArray, std::nullopt, milliseconds(400)));
  fake.set("c", answers(titled("Tides of Amber"), ProviderMode::Matches, std::nullopt, milliseconds(150)));
  const Config settings = with({provider("A", "a", fake.base_url(), 50), provider("B", "b", fake.base_url(), 90),
                                provider("C", "c", fake.base_url(), 90)});
  const auto got = search_custom_providers(settings, "Tides of Amber", "Mara Quill");
  EXPECT_THAT(names_of(got), testing::ElementsAre("B", "C", "A"));
  EXPECT_EQ(fake.requests().size(), 3u);
}

TEST(SearchCustomProviders, ProvidersAreAskedAtTheSameTime) {
  FakeProvider fake;
  std::vector<CustomProvider> list;
  for (int i = 0; i < 4; ++i) {
    const std::string id = "p" + std::to_string(i);
    fake.set(id, answers(titled("Tides"), ProviderMode::Hang));
    list.push_back(provider("P" + std::to_string(i), id, fake.base_url(), i));
  }
  // Every answer is held until all four have been asked.
  std::jthread release([&fake] {
    fake.wait_for_requests(4);
    fake.release();
  });
  search_custom_providers(with(list), "Tides", "");
  release.join();
  ASSERT_EQ(fake.requests().size(), 4u);
  // All four were waiting for their answers at the same time.
  EXPECT_EQ(fake.peak_in_flight(), 4u);
}

TEST(SearchCustomProviders, AddressTokenAndQueryAsSent) {
  FakeProvider fake;
  fake.set("storytel/language:en", answers(titled("Tides of Amber & Co/1?")));
  fake.set("plain", answers(titled("Tides of Amber & Co/1?")));
  const Config settings =
      with({provider("Storytel", "storytel/language:en", fake.base_url() + "///", 1, std::string("abc DEF")),
            provider("Plain", "plain", fake.base_url(), 1)});
  const auto got = search_custom_providers(settings, "Tides of Amber & Co/1?", "Café Ñ");
  EXPECT_EQ(got.size(), 2u);
  const std::string query = "/search?title=Tides%20of%20Amber%20%26%20Co%2F1%3F&author=Caf%C3%A9%20%C3%91";
  struct Want {
    std::string id;
    std::optional<std::string> authorization;
  } wants[] = {{"storytel/language:en", "abc DEF"}, {"plain", std::nullopt}};
  for (const auto& w : wants) {
    bool seen = false;
    for (const auto& r : fake.requests()) {
      if (r.provider_id != w.id) continue;
      seen = true;
      EXPECT_EQ(r.target, "/" + w.id + query);
      EXPECT_EQ(r.title, "Tides of Amber & Co/1?");
      EXPECT_EQ(r.author, "Café Ñ");
      EXPECT_EQ(r.authorization, w.authorization) << w.id;
    }
    EXPECT_TRUE(seen) << w.id;
  }
}

// A one-shot HTTP peer that keeps the raw request head (the fake's HTTP library drops header
// lines with an empty value) and answers one match.
class RawPeer {
 public:
  RawPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("raw peer: cannot listen");
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      while (head_.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head_.append(buf, static_cast<std::size_t>(n));
      }
      const std::string body = R"([{"title": "T"}])";
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  ~RawPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The request head; read only after the search has returned.
  const std::string& head() const { return head_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::string head_;
  std::thread thread_;
};

TEST(SearchCustomProviders, AnEmptyTokenSendsAnEmptyAuthorization) {
  RawPeer peer;
  const auto got = search_custom_providers(with({provider("B", "b", peer.url(), 0, std::string(""))}), "T", "");
  EXPECT_THAT(names_of(got), testing::ElementsAre("B"));
  EXPECT_THAT(peer.head(), testing::StartsWith("GET /b/search?title=T&author= HTTP/1.1\r\n"));
  EXPECT_THAT(peer.head(), testing::HasSubstr("\r\nAuthorization:\r\n"));
}

TEST(SearchCustomProviders, AnEmptyAuthorIsStillSent) {
  FakeProvider fake;
  fake.set("x", answers(titled("T")));
  search_custom_providers(with({provider("X", "x", fake.base_url(), 0)}), "T", "");
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0].target, "/x/search?title=T&author=");
}

TEST(SearchCustomProviders, AFailingProviderGivesNothingAndTheOthersGoOn) {
  FakeProvider fake;
  fakes::LoopbackServer closed;  // started, then stopped: its port refuses connections
  closed.start();
  const std::string dead = closed.url();
  closed.stop();
  struct Case {
    const char* what;
    ProviderFixture fixture;
    std::optional<std::string> token;
    std::string base;  // empty: the fake
  } cases[] = {
      {"server error", answers(titled("Tides"), ProviderMode::ServerError), std::nullopt, ""},
      {"invalid JSON", answers(titled("Tides"), ProviderMode::InvalidJson), std::nullopt, ""},
      {"matches null", answers(titled("Tides"), ProviderMode::NullMatches), std::nullopt, ""},
      {"empty matches", answers(json::array(), ProviderMode::BareArray), std::nullopt, ""},
      {"wrong token", answers(titled("Tides"), ProviderMode::Matches, "right"), "wrong", ""},
      {"no token", answers(titled("Tides"), ProviderMode::Matches, "right"), std::nullopt, ""},
      {"score too low", answers(titled("The Lantern Cycle")), std::nullopt, ""},
      {"unknown id", answers(json::array()), std::nullopt, ""},
      {"connection refused", answers(titled("Tides")), std::nullopt, dead},
  };
  fake.set("good", answers(titled("Tides"), ProviderMode::Matches, std::string("right")));
  for (const auto& c : cases) {
    const std::string id = std::string("bad-") + std::to_string(&c - cases);
    if (std::string(c.what) != "unknown id") fake.set(id, c.fixture);
    const Config settings = with({provider("Bad", id, c.base.empty() ? fake.base_url() : c.base, 100, c.token),
                                  provider("Good", "good", fake.base_url(), 1, std::string("right"))});
    EXPECT_THAT(names_of(search_custom_providers(settings, "Tides", "")), testing::ElementsAre("Good")) << c.what;
  }
}

TEST(SearchCustomProviders, NoEnabledProviderMeansNoRequest) {
  FakeProvider fake;
  fake.set("x", answers(titled("T")));
  const Config settings = with({provider("X", "x", fake.base_url(), 0, std::nullopt, false)});
  EXPECT_TRUE(search_custom_providers(settings, "T", "").empty());
  EXPECT_TRUE(search_custom_providers(with({}), "T", "").empty());
  EXPECT_TRUE(fake.requests().empty());
}

TEST(SearchCustomProviders, TokensStayOutOfTheLogAndControlCharactersAreNeverSent) {
  FakeProvider fake;
  fake.set("ok", answers(titled("Tides"), ProviderMode::Matches, std::string("tok-OK-51")));
  fake.set("denied", answers(titled("Tides"), ProviderMode::Matches, std::string("something-else")));
  fake.set("bad", answers(titled("Tides")));
  fake.set("del", answers(titled("Tides")));
  const Config settings = with({provider("Ok", "ok", fake.base_url(), 3, std::string("tok-OK-51")),
                                provider("Denied", "denied", fake.base_url(), 2, std::string("tok-DENIED-52")),
                                provider("Bad", "bad", fake.base_url(), 1, std::string("tok-BAD-53\r\nX-Injected: 1")),
                                provider("Del", "del", fake.base_url(), 0, std::string("tok-DEL-54\x7f"))});
  testing::internal::CaptureStdout();
  const auto got = search_custom_providers(settings, "Tides", "");
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_THAT(names_of(got), testing::ElementsAre("Ok"));
  for (const char* token : {"tok-OK", "tok-DENIED", "tok-BAD", "X-Injected", "tok-DEL"}) {
    EXPECT_EQ(log.find(token), std::string::npos) << token << " appeared in the log";
  }
  EXPECT_THAT(log, testing::HasSubstr("Bad network error"));
  EXPECT_THAT(log, testing::HasSubstr("Del network error"));
  EXPECT_THAT(log, testing::HasSubstr("Denied HTTP error: 401 Unauthorized"));
  for (const auto& r : fake.requests()) {
    EXPECT_NE(r.provider_id, "bad") << "a token with a line break was sent";
    EXPECT_NE(r.provider_id, "del") << "a token with DEL was sent";
  }
}

// A tab is allowed inside a token: it goes out unchanged and the provider accepts it.
TEST(SearchCustomProviders, ATokenWithATabIsSentAsStored) {
  FakeProvider fake;
  const std::string token = "tok-TAB-55\tpart two";
  fake.set("tab", answers(titled("Tides"), ProviderMode::Matches, token));
  testing::internal::CaptureStdout();
  const auto got = search_custom_providers(with({provider("Tab", "tab", fake.base_url(), 1, token)}), "Tides", "");
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_THAT(names_of(got), testing::ElementsAre("Tab"));
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0].authorization, token);
  EXPECT_EQ(log.find("TAB-55"), std::string::npos);
}

// Credentials written into a provider's base address never reach the log, neither in the
// address line nor in a network error.
TEST(SearchCustomProviders, CredentialsInTheBaseAddressStayOutOfTheLog) {
  FakeProvider fake;
  fake.set("u", answers(titled("Tides")));
  fakes::LoopbackServer closed;
  closed.start();
  const std::string dead_port = std::to_string(closed.port());
  closed.stop();
  const std::string live_port = fake.base_url().substr(fake.base_url().rfind(':') + 1);
  struct Case {
    std::string port;
    bool found;
  } cases[] = {{live_port, true}, {dead_port, false}};
  for (const auto& c : cases) {
    const std::string base = "http://reader:pw-SECRET-9@127.0.0.1:" + c.port + "/";
    testing::internal::CaptureStdout();
    const auto got = search_custom_providers(with({provider("U", "u", base, 1)}), "Tides", "");
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(got.size(), c.found ? 1u : 0u) << c.port;
    EXPECT_THAT(log, testing::HasSubstr("      URL: http://127.0.0.1:" + c.port + "/u/search?title=Tides&author=\n"));
    EXPECT_EQ(log.find("pw-SECRET"), std::string::npos) << log;
    EXPECT_EQ(log.find("reader"), std::string::npos) << log;
  }
}

}  // namespace

namespace {

TEST(SearchCustomProviders, AddressesWithBlanksAreReadAsAUrlParserReadsThem) {
  FakeProvider fake;
  fake.set("a b", answers(titled("T")));  // the fake keys fixtures by the decoded path
  fake.set("plain", answers(titled("T")));
  fake.set("ab", answers(titled("T")));
  struct Case {
    std::string id, base, target;
  } cases[] = {
      {"a b", fake.base_url(), "/a%20b/search?title=T&author="},
      {" \tplain \t", "  " + fake.base_url() + "/ \t", "/plain/search?title=T&author="},
      {"a\tb", fake.base_url() + "\n", "/ab/search?title=T&author="},  // tabs and line breaks are dropped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::size_t before = fake.requests().size();
    const auto got = search_custom_providers(with({provider("P", c.id, c.base, 1)}), "T", "");
    ASSERT_EQ(fake.requests().size(), before + 1);
    EXPECT_EQ(fake.requests().back().target, c.target);
    EXPECT_EQ(got.size(), 1u);
  }
}

TEST(SearchCustomProviders, ARefusedAddressIsLoggedWithItsCause) {
  testing::internal::CaptureStdout();
  const auto got = search_custom_providers(with({provider("Bad", "x", "http://exa mple.invalid", 1)}), "T", "");
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(got.empty());
  EXPECT_THAT(log, testing::HasSubstr("Bad network error: Invalid URL (Bad hostname)"));
  EXPECT_EQ(log.find("only http and https"), std::string::npos) << log;
}

TEST(SearchCustomProviders, AnOverSizeReplyIsRefusedWithTheLimit) {
  FakeProvider fake;
  const std::string huge(platform::http::kMaxJsonBody, 'd');
  fake.set("big", answers(json::array({{{"title", "T"}, {"description", huge}}})));
  fake.set("small", answers(json::array({{{"title", "T"}, {"description", "short"}}})));
  testing::internal::CaptureStdout();
  const auto got = search_custom_providers(
      with({provider("Big", "big", fake.base_url(), 2), provider("Small", "small", fake.base_url(), 1)}), "T", "");
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_THAT(names_of(got), testing::ElementsAre("Small"));
  EXPECT_THAT(log, testing::HasSubstr("Big network error: error sending request for url (" + fake.base_url() +
                                      "/big/search): response body larger than 67108864 bytes"));
}

// Runs in its own process so that its peak memory is its own.
TEST(SearchCustomProvidersChild, DISABLED_ManyProvidersAndAHugeTitle) {
  if (!std::getenv("QP_PROVIDERS_CHILD")) GTEST_SKIP() << "runs in its own process";
  // A port that refuses connections: every request fails at once, as an unreachable provider does.
  fakes::LoopbackServer closed;
  closed.start();
  const std::string dead = closed.url();
  closed.stop();
  std::vector<CustomProvider> many;
  for (int i = 0; i < 10000; ++i) many.push_back(provider("P" + std::to_string(i), "p" + std::to_string(i), dead, i));
  const std::string title(10u << 20, 't');
  // Ten thousand providers log a lot; none of it matters here.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  const int null = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(null, 0);
  ::dup2(null, STDOUT_FILENO);
  const auto got = search_custom_providers(with(many), title, "Author");
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(null);
  ::close(saved);
  EXPECT_TRUE(got.empty());
  // The peak resident size of this program since it started (getrusage would count the
  // parent's too: its high-water mark survives the spawn).
  const std::string status = test_support::read_file("/proc/self/status");
  const std::size_t at = status.find("VmHWM:");
  ASSERT_NE(at, std::string::npos);
  const long peak_kib = std::strtol(status.c_str() + at + 6, nullptr, 10);
  EXPECT_GT(peak_kib, 10 * 1024) << "the title alone takes 10 MB";
#ifndef __SANITIZE_ADDRESS__
  // AddressSanitizer keeps freed memory in quarantine, so the bound holds for real builds only.
  EXPECT_LT(peak_kib, 200 * 1024) << "peak resident KiB";
#endif
}

TEST(SearchCustomProviders, TenThousandProvidersAndATenMegabyteTitleStayUnder200MB) {
  EXPECT_EQ(test_support::run_self("SearchCustomProvidersChild.DISABLED_ManyProvidersAndAHugeTitle",
                                   {{"QP_PROVIDERS_CHILD", "1"}}),
            0);
}

}  // namespace
