// Runs the built quillane-harness as a separate process, with HOME pointed at a fresh folder.
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "platform/json_record.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// What one finished harness process left behind: its exit code and the complete text of both
// output streams, read by run() after the process has ended.
struct Ran {
  // Stays -1 when the process did not exit by itself, for example when a signal ended it, so a
  // crash cannot pass for one of the expected codes 0, 1 or 2.
  int status = -1;
  std::string out;
  std::string err;
};

// Starts the harness with HOME and XDG_DATA_HOME inside home; output goes to files in dir.
// selftest adds the harness's test-only event command.
// input, when given, is the file read as standard input.
pid_t start(const std::vector<std::string>& args, const fs::path& home, const fs::path& dir,
            bool selftest = false, const fs::path& input = {}) {
  // Everything after the fork is set up in the child, so the environment and descriptors of the
  // test process stay as they were. The parent gets the pid back at once and has to wait for it:
  // run() does so directly, HarnessServe in SetUp or TearDown.
  const pid_t pid = fork();
  if (pid == 0) {
    if (!input.empty()) {
      const int in = open(input.c_str(), O_RDONLY);
      // Uses _exit because a plain exit would run the exit handlers and flush the stdio buffers
      // copied from the test process. 126 means the input file could not be opened and 127, below,
      // that the binary could not be started. The tests expect 0, 1 or 2, so neither is mistaken
      // for an answer.
      if (in < 0) _exit(126);
      dup2(in, 0);
    }
    // Without selftest the variable is left as inherited, so a test that expects the event command
    // to be absent needs it unset in the test process too.
    if (selftest) setenv("QP_SELFTEST", "1", 1);
    setenv("HOME", home.c_str(), 1);
    // Set along with HOME because an XDG_DATA_HOME inherited from the developer's session would
    // otherwise take precedence over the folder below HOME and lead to real user data.
    setenv("XDG_DATA_HOME", (home / ".local" / "share").c_str(), 1);
    // Files rather than pipes: run() reads nothing until the process has ended, and a child
    // writing more than a pipe holds would block forever. They also let HarnessServe read the
    // output of a server that is still running.
    const int out = open((dir / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 1);
    dup2(err, 2);
    // execv wants an array of mutable pointers ending in a null pointer, with the program's own
    // path first. The pointers borrow from args, which stays alive in the child until the new
    // program replaces it.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(QP_HARNESS_BIN));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(QP_HARNESS_BIN, argv.data());
    _exit(127);
  }
  return pid;
}

// Runs one command to its end. The temporary folder lives until the result has been built, and the
// files are read only after waitpid, when the output is complete.
Ran run(const std::vector<std::string>& args, const fs::path& home, bool selftest = false,
        const std::string& input = {}) {
  test_support::TempDir dir;
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the child opens it. With an empty input no file is made and the child keeps the
  // standard input of the test.
  if (!input.empty()) std::ofstream(dir.path() / "stdin", std::ios::binary) << input;
  const pid_t pid = start(args, home, dir.path(), selftest, input.empty() ? fs::path() : dir.path() / "stdin");
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, test_support::read_file(dir.path() / "stdout"),
          test_support::read_file(dir.path() / "stderr")};
}

// The result is the last line on standard output (commands log above it).
using test_support::last_line;

// Looks only at whether the variable is present; its value, even an empty one, makes no
// difference.
bool has_secret_service() { return std::getenv("QP_IN_SESSION") != nullptr; }

TEST(HarnessInvoke, GetConfigWithAnEmptyHomePrintsTheDefaults) {
  test_support::TempDir home;
  const Ran r = run({"invoke", "get_config"}, home.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Both sides are compared as parsed values, so spacing and key order in the printed text do not
  // matter.
  EXPECT_EQ(json::parse(last_line(r.out)), platform::json::to_value(config::Config::defaults()));
  // Reading the settings creates nothing.
  EXPECT_TRUE(fs::is_empty(home.path()));
}

// Errors that quote an argument quote at most its first hundred characters: a ten-megabyte id
// or value does not come back whole.
TEST(HarnessInvoke, ErrorsQuoteOnlyTheStartOfAHugeArgument) {
  test_support::TempDir home;
  // 10u << 20 is 10,485,760 characters. That is far beyond what one command-line argument may
  // hold, so the loop below passes the arguments through standard input with "-".
  auto huge = [](char c) { return std::string(10u << 20, c); };
  // The expected quotation is a hundred characters and an ellipsis. The comparison below is for
  // equality, so one character more or less fails.
  auto quoted = [](char c) { return std::string(100, c) + "…"; };
  // A provider whose id is ten megabytes long is already there.
  json settings = platform::json::to_value(config::Config::defaults());
  // The provider is written straight into the settings file so that the add_custom_provider case
  // meets an existing id and fails as a duplicate.
  settings["custom_providers"] = json::array({{{"name", "Big"}, {"provider_id", huge('p')}, {"base_url", "https://x.example"},
                                               {"auth_token", "t"}, {"enabled", true}}});
  // The same folder that start() sets as XDG_DATA_HOME, with the program's own directory inside
  // it.
  const fs::path dir = home.path() / ".local" / "share" / "Quillane";
  fs::create_directories(dir);
  std::ofstream(dir / "config.json") << settings.dump();
  struct Case {
    std::string command;
    json args;
    std::string want;
  };
  // A different letter for each kind of argument shows which one the error quotes. The last case
  // fails earlier than the others: a string stands where a boolean is expected, so the text comes
  // from decoding the arguments and not from the command.
  const Case cases[] = {
      {"get_cached_item", {{"id", huge('i')}}, "Item '" + quoted('i') + "' not found in cache"},
      {"get_cached_item_files", {{"id", huge('i')}}, "Item '" + quoted('i') + "' not found in cache"},
      {"get_cached_item_chapters", {{"id", huge('i')}}, "Item '" + quoted('i') + "' not found in cache"},
      {"toggle_provider", {{"providerId", huge('q')}, {"enabled", true}}, "Provider '" + quoted('q') + "' not found"},
      {"add_abs_agg_provider", {{"providerId", huge('a')}}, "Unknown abs-agg provider: " + quoted('a')},
      {"add_custom_provider",
       {{"provider", {{"name", "Again"}, {"provider_id", huge('p')}, {"base_url", "https://y.example"}, {"enabled", true}}}},
       "Provider '" + quoted('p') + "' already exists"},
      {"toggle_provider", {{"providerId", "goodreads"}, {"enabled", huge('b')}},
       "invalid args `enabled` for command `toggle_provider`: invalid type: string \"" + quoted('b') +
           "\", expected a boolean"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const Ran r = run({"invoke", c.command, "-"}, home.path(), false, c.args.dump());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(last_line(r.out), c.want);
  }
}

TEST(HarnessInvoke, SavedSettingsComeBack) {
  // The token must come back from get_config and yet be absent from config.json, so it has to be
  // kept somewhere else, which needs the session's secret store.
  if (!has_secret_service()) GTEST_SKIP() << "needs the Secret Service (run under tools/with-session.sh)";
  test_support::TempDir home;
  // Starts from the defaults and changes strings, a flag, a number and the provider list, so that
  // a field lost on the way shows up as a difference.
  config::Config saved = config::Config::defaults();
  saved.abs_base_url = "http://127.0.0.1:13378";
  saved.abs_api_token = "server-token-123";
  saved.abs_library_id = "lib-1";
  saved.genre_enforcement = false;
  saved.concurrency_abs_push = 7;
  // The defaults must hold at least two custom providers: one is removed here and the next line
  // indexes the first of those that remain.
  saved.custom_providers.pop_back();
  saved.custom_providers[0].enabled = false;
  const json args = {{"config", platform::json::to_value(saved)}};
  const Ran save = run({"invoke", "save_config", args.dump()}, home.path());
  ASSERT_EQ(save.status, 0) << save.out << save.err;
  EXPECT_EQ(last_line(save.out), "null");

  // A second process, so the settings can only come from what the first one stored, not from its
  // memory.
  const Ran got = run({"invoke", "get_config"}, home.path());
  ASSERT_EQ(got.status, 0) << got.out << got.err;
  EXPECT_EQ(json::parse(last_line(got.out)), platform::json::to_value(saved));
  const std::string file = test_support::read_file(home.path() / ".local/share/Quillane/config.json");
  // Finding the library id shows that the file was written and read. Without this check the next
  // one would also pass on an empty or missing file.
  EXPECT_NE(file.find("lib-1"), std::string::npos);
  EXPECT_EQ(file.find("server-token-123"), std::string::npos);
}

TEST(HarnessInvoke, FailuresPrintTheTextAndExitOne) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
  };
  // Command names are compared exactly: a capital C or a trailing blank makes another name, and
  // the blank is kept in the message, hence the two spaces before "not found". Duplicate keys are
  // refused both at the top level of the arguments and inside a nested object.
  const Case cases[] = {
      {{"invoke", "get_Config"}, "Command get_Config not found"},
      {{"invoke", "get_config "}, "Command get_config  not found"},
      {{"invoke", "save_config", "{}"},
       "invalid args `config` for command `save_config`: command save_config missing required key config"},
      {{"invoke", "save_config", R"({"config":{"abs_base_url":"x"}})"},
       "invalid args `config` for command `save_config`: missing field `abs_api_token`"},
      {{"invoke", "get_dna_tags_from_tags", R"({"tags":"dna:x"})"},
       "invalid args `tags` for command `get_dna_tags_from_tags`: invalid type: string \"dna:x\", expected a sequence"},
      {{"invoke", "get_dna_tags_from_tags", R"({"tags":[],"tags":["dna:x"]})"},
       "invalid args `tags` for command `get_dna_tags_from_tags`: duplicate field `tags`"},
      {{"invoke", "cleanup_genres", R"({"request":{"groups":[],"groups":[]}})"},
       "invalid args `request` for command `cleanup_genres`: duplicate field `groups`"},
      {{"invoke", "save_config", R"({"config":{"abs_base_url":"x","abs_base_url":"y"}})"},
       "invalid args `config` for command `save_config`: duplicate field `abs_base_url`"},
  };
  test_support::TempDir home;
  for (const auto& c : cases) {
    const Ran r = run(c.args, home.path());
    EXPECT_EQ(r.status, 1) << c.text;
    EXPECT_EQ(last_line(r.out), c.text);
  }
  // The cases share one home, so this shows that none of the refused calls left a file or folder
  // behind.
  EXPECT_TRUE(fs::is_empty(home.path()));
}

TEST(HarnessInvoke, BroadcastsGoToStandardErrorAsJsonLines) {
  test_support::TempDir home;
  const Ran r = run({"invoke", "__selftest_emit", R"({"current":1,"total":2})"}, home.path(), true);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(last_line(r.out), "null");
  // Compares the whole stream: exactly one line with its newline, and no log text beside it. The
  // payload must also be printed with its keys in this order.
  EXPECT_EQ(r.err,
            R"({"event":"selftest_progress","payload":{"current":1,"message":"self-test event","phase":"testing","total":2}})"
            "\n");
  // Without the test switch the command does not exist.
  const Ran plain = run({"invoke", "__selftest_emit"}, home.path());
  EXPECT_EQ(plain.status, 1);
  EXPECT_EQ(last_line(plain.out), "Command __selftest_emit not found");
}

TEST(HarnessInvoke, ADashReadsTheArgumentsFromStandardInput) {
  test_support::TempDir home;
  // Far larger than one command-line argument may be.
  const std::string pad(4u << 20, 'p');
  // The 4 MiB "pad" value is an extra key that the command does not echo. The event below shows
  // that current and total, placed after it, were still read, so the input was not cut off.
  const std::string args = R"({"pad":")" + pad + R"(","current":3,"total":4})";
  const Ran r = run({"invoke", "__selftest_emit", "-"}, home.path(), true, args);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(last_line(r.out), "null");
  EXPECT_EQ(r.err,
            R"({"event":"selftest_progress","payload":{"current":3,"message":"self-test event","phase":"testing","total":4}})"
            "\n");
  // Separates two kinds of failure: arguments that are JSON but do not fit the command give 1 and
  // a text, while input that is not JSON gives 2 and nothing on standard output.
  struct Case {
    std::string input;
    int status;
    std::string out;
  } cases[] = {
      {R"({"config":{"abs_base_url":"x"}})", 1,
       "invalid args `config` for command `save_config`: missing field `abs_api_token`"},
      {"{not json", 2, ""},
  };
  for (const auto& c : cases) {
    const Ran bad = run({"invoke", "save_config", "-"}, home.path(), false, c.input);
    EXPECT_EQ(bad.status, c.status) << c.input;
    EXPECT_EQ(last_line(bad.out), c.out) << c.input;
  }
}

// Exit code 2 stands for a call the harness could not carry out at all: no command name, arguments
// that are not JSON, or an unknown mode. Code 1 is kept for commands that ran or were looked up
// and failed.
TEST(HarnessInvoke, BadUsageIsNotACommandFailure) {
  test_support::TempDir home;
  EXPECT_EQ(run({"invoke"}, home.path()).status, 2);
  EXPECT_EQ(run({"invoke", "get_config", "{not json"}, home.path()).status, 2);
  EXPECT_EQ(run({"frobnicate"}, home.path()).status, 2);
}

// Given to the server and also used to derive the client's limits in
// StalledClientsDoNotHoldUpTheOthers. There 600 / 5 gives 120 seconds, so a reply that comes only
// after the server's own time-out is too late.
constexpr int kServerIoTimeout = 600;  // seconds

// Starts a separate server for each test, on a port the system picks, and learns port and token
// from the address the server prints. The tests then talk to it through client() and auth().
class HarnessServe : public ::testing::Test {
 protected:
  void SetUp() override {
    // A long I/O time-out: only it would free a worker held by a stalled client.
    pid_ = start({"serve", "--port", "0", "--io-timeout", std::to_string(kServerIoTimeout)}, home_.path(), dir_.path(),
                 true);
    // Until it prints its address or ends; the bound only stops a broken test.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (url_.empty() && std::chrono::steady_clock::now() < give_up) {
      const std::string out = test_support::read_file(dir_.path() / "stdout");
      const auto at = out.find("http://127.0.0.1:");
      // The file may be read while the address is being written. Waiting for the newline after it
      // keeps a token that is only half there from being taken as complete.
      if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
        url_ = out.substr(at, out.find('\n', at) - at);
      } else if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        // waitpid has already collected the process, so the pid may be given to another one. With
        // -1, TearDown neither signals nor waits.
        pid_ = -1;
        break;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
    }
    ASSERT_FALSE(url_.empty()) << test_support::read_file(dir_.path() / "stderr");
    const auto q = url_.find("/?token=");
    ASSERT_NE(q, std::string::npos) << url_;
    base_ = url_.substr(0, q);
    token_ = url_.substr(q + 8);
    port_ = std::stoi(base_.substr(base_.rfind(':') + 1));
  }
  // Also runs when SetUp fails with the server still up. It waits for the end of the process, so
  // the server no longer uses the two temporary folders when they are destroyed with the fixture.
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Gives up after ten seconds without data, so a server that does not answer fails the test
  // instead of hanging it.
  httplib::Client client() {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(10, 0);
    return c;
  }
  httplib::Headers auth() const { return {{"Authorization", "Bearer " + token_}}; }

  // The output files are kept out of the home folder, which then holds nothing but what the server
  // itself creates.
  test_support::TempDir home_, dir_;
  pid_t pid_ = -1;
  std::string url_, base_, token_;
  int port_ = 0;
};

TEST_F(HarnessServe, EveryRequestNeedsTheToken) {
  auto c = client();
  struct Case {
    std::string path;
    httplib::Headers headers;
    int status;
  };
  // The token is refused when missing, wrong or one character short, and accepted as query
  // parameter, cookie or bearer header. The 404 cases send it as well, so their status speaks of
  // the path and not of access.
  const Case cases[] = {
      {"/", {}, 401},
      {"/index.html", {{"Authorization", "Bearer wrong"}}, 401},
      {"/?token=" + token_.substr(1), {}, 401},
      {"/events", {}, 401},
      {"/?token=" + token_, {}, 200},
      {"/", {{"Cookie", "qp_harness=" + token_}}, 200},
      {"/", auth(), 200},
      {"/missing.js", auth(), 404},
      {"/../../etc/passwd", auth(), 404},
  };
  for (const auto& k : cases) {
    auto res = c.Get(k.path.c_str(), k.headers);
    ASSERT_TRUE(res) << k.path;
    EXPECT_EQ(res->status, k.status) << k.path;
  }
  auto unauth = c.Post("/invoke/get_config", "{}", "application/json");
  ASSERT_TRUE(unauth);
  EXPECT_EQ(unauth->status, 401);
}

// The cookie reaches the harness from pages of any port of 127.0.0.1, so the token alone does not
// tell its own page from another: a request naming a foreign origin is refused, token or not.
TEST_F(HarnessServe, RequestsFromOtherOriginsAreRefused) {
  auto c = client();
  const std::string own = "http://127.0.0.1:" + std::to_string(port_);
  const std::string cookie = "qp_harness=" + token_;
  struct Case {
    std::string origin;
    int status;
  };
  // Each refused origin differs from the server's own in one respect: port, host name, scheme or a
  // suffix, or is the literal "null". The suffix case would pass a comparison that looks at the
  // beginning only. At port 65535 the neighbour is 1, because 65536 is no port.
  const Case cases[] = {
      {own, 200},
      {"", 200},  // no Origin header at all, as for the page's own plain requests
      {"http://127.0.0.1:" + std::to_string(port_ == 65535 ? 1 : port_ + 1), 403},
      {"http://localhost:" + std::to_string(port_), 403},
      {"https://127.0.0.1:" + std::to_string(port_), 403},
      {"null", 403},
      {own + ".evil.example", 403},
  };
  for (const auto& k : cases) {
    httplib::Headers headers = {{"Cookie", cookie}};
    // An empty origin means that the header is left out, which is not the same request as one with
    // an empty header.
    if (!k.origin.empty()) headers.emplace("Origin", k.origin);
    auto call = c.Post("/invoke/remove_dna_tags", headers, R"({"tags":["b"]})", "application/json");
    ASSERT_TRUE(call) << k.origin;
    EXPECT_EQ(call->status, k.status) << k.origin;
    if (k.status == 200) {
      EXPECT_EQ(call->body, R"(["b"])");
    }
    auto page = c.Get("/", headers);
    ASSERT_TRUE(page) << k.origin;
    EXPECT_EQ(page->status, k.status) << k.origin;
  }
}

TEST_F(HarnessServe, ThePageGetsTheBridgeAndTheCookie) {
  auto c = client();
  auto res = c.Get(("/?token=" + token_).c_str());
  ASSERT_TRUE(res);
  EXPECT_NE(res->body.find("<script src=\"/__harness/bridge.js\"></script>"), std::string::npos);
  EXPECT_NE(res->get_header_value("Set-Cookie").find("HttpOnly"), std::string::npos);
  EXPECT_NE(res->get_header_value("Content-Security-Policy").find("default-src 'self'"), std::string::npos);
  // The client keeps no cookies between requests, so the cookie set by the page is not sent here
  // and the header has to carry the token.
  auto script = c.Get("/__harness/bridge.js", auth());
  ASSERT_TRUE(script);
  EXPECT_EQ(script->status, 200);
  EXPECT_NE(script->body.find("window, 'quillane'"), std::string::npos);
}

TEST_F(HarnessServe, CallsAnswerJsonOrPlainErrorText) {
  auto c = client();
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string want;  // JSON for 200, text otherwise
  };
  // 400 is for a body that is not JSON, 422 for a command that is unknown or cannot decode its
  // arguments. An empty body is accepted by get_config. "dna" without a colon does not count as a
  // DNA tag. In the last case the repeated key sits inside "x", which the command does not use,
  // and is let through.
  const Case cases[] = {
      {"remove_dna_tags", R"({"tags":["dna:a","b","dna"]})", 200, R"(["b","dna"])"},
      {"get_dna_tags_from_tags", R"({"tags":["dna:a","b"]})", 200, R"(["dna:a"])"},
      {"get_config", "", 200, platform::json::to_text(config::Config::defaults())},
      {"get_Config", "{}", 422, "Command get_Config not found"},
      {"remove_dna_tags", "{}", 422,
       "invalid args `tags` for command `remove_dna_tags`: command remove_dna_tags missing required key tags"},
      {"remove_dna_tags", "{oops", 400, "the request body is not valid JSON"},
      {"remove_dna_tags", R"({"tags":["dna:a"],"tags":["b"]})", 422,
       "invalid args `tags` for command `remove_dna_tags`: duplicate field `tags`"},
      {"cleanup_genres", R"({"request":{"groups":[],"groups":[]}})", 422,
       "invalid args `request` for command `cleanup_genres`: duplicate field `groups`"},
      {"remove_dna_tags", R"({"tags":["dna:a","b"],"x":{"k":1,"k":2}})", 200, R"(["b"])"},
  };
  for (const auto& k : cases) {
    auto res = c.Post(("/invoke/" + k.name).c_str(), auth(), k.body, "application/json");
    ASSERT_TRUE(res) << k.name;
    EXPECT_EQ(res->status, k.status) << k.name;
    if (k.status == 200) {
      EXPECT_EQ(json::parse(res->body), json::parse(k.want)) << k.name;
    } else {
      EXPECT_EQ(res->body, k.want) << k.name;
    }
  }
}

TEST_F(HarnessServe, TheEventStreamOpensAtOnce) {
  auto c = client();
  std::string received;
  // Returning false makes the client drop the connection, which is the way out of a stream that
  // has no end. Get then reports a cancelled request, so its result is not checked.
  c.Get("/events", auth(), [&](const char* data, std::size_t n) {
    received.append(data, n);
    return received.find("\n\n") == std::string::npos;  // stop after the first message
  });
  // The seven characters are a comment line of the event-stream format, which a browser's
  // EventSource skips.
  EXPECT_EQ(received.substr(0, 7), ": open\n");
}

TEST_F(HarnessServe, BroadcastsReachTheEventStream) {
  std::mutex mu;
  std::condition_variable cv;
  std::string received;
  std::thread reader([&] {
    auto c = client();
    c.Get("/events", auth(), [&](const char* data, std::size_t n) {
      std::lock_guard<std::mutex> lock(mu);
      received.append(data, n);
      cv.notify_all();
      // Reads on until a blank line follows "data: ". The opening comment ends with a blank line
      // too, so looking for that alone would stop before the event.
      return received.find("data: ") == std::string::npos || received.find("\n\n", received.find("data: ")) == std::string::npos;
    });
  });
  {
    // The event is sent only once the stream is known to be open; sent earlier, it could go out
    // before there was a listener.
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::minutes(2), [&] { return received.find(": open") != std::string::npos; }));
  }
  auto c = client();
  auto res = c.Post("/invoke/__selftest_emit", auth(), R"({"current":3,"total":4})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The reader stops by itself after the complete event. Joining it first is what allows received
  // to be read below without the lock.
  reader.join();
  EXPECT_NE(received.find(
                R"(data: {"event":"selftest_progress","payload":{"current":3,"message":"self-test event","phase":"testing","total":4}})"
                "\n\n"),
            std::string::npos)
      << received;
}

}  // namespace

namespace {

// Opens a connection to the harness that sends only part of a request and then nothing.
int stalled_connection(int port, const std::string& partial) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // MSG_NOSIGNAL keeps a connection the server has already closed from ending the test process
  // with SIGPIPE. The result is dropped on purpose. The caller owns the returned descriptor and
  // closes it.
  if (!partial.empty()) (void)!::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
  return fd;
}

TEST_F(HarnessServe, StalledClientsDoNotHoldUpTheOthers) {
  // More stalled connections than a fixed pool of workers would have, some silent, some in the
  // middle of a request head or body.
  std::vector<int> stalled;
  // The second text lacks the blank line that ends a request head. The third has a complete head
  // that promises 100 bytes of body and then sends one.
  const std::string partials[] = {"", "GET / HTTP/1.1\r\nHost: x\r\n",
                                  "POST /invoke/get_config HTTP/1.1\r\nContent-Length: 100\r\n\r\n{"};
  // Sixty connections, twenty of each kind. They stay open until the end of the test, so both
  // requests below are made while all of them are waiting.
  for (int i = 0; i < 60; ++i) {
    const int fd = stalled_connection(port_, partials[i % 3]);
    ASSERT_GE(fd, 0);
    stalled.push_back(fd);
    // The server's accept queue is short; a burst beyond it waits for SYN retransmission.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Well within the server's own read time-out, which is what would free a fixed pool.
  httplib::Client c("127.0.0.1", port_);
  c.set_connection_timeout(kServerIoTimeout / 5, 0);
  c.set_read_timeout(kServerIoTimeout / 5, 0);
  auto page = c.Get("/", auth());
  ASSERT_TRUE(page) << httplib::to_string(page.error());
  EXPECT_EQ(page->status, 200);
  auto call = c.Post("/invoke/get_config", auth(), "{}", "application/json");
  ASSERT_TRUE(call) << httplib::to_string(call.error());
  EXPECT_EQ(call->status, 200);
  for (int fd : stalled) ::close(fd);
}

// Many pages with their event streams open (more than the connection cap): every stream opens,
// and calls are still answered.
TEST_F(HarnessServe, OpenEventStreamsDoNotStarveCalls) {
  constexpr int kStreams = 200;
  std::vector<int> streams;
  // A complete request this time: stalled_connection only sends it and leaves the socket open,
  // which is all that an event stream needs.
  const std::string request = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token_ + "\r\n\r\n";
  for (int i = 0; i < kStreams; ++i) {
    const int fd = stalled_connection(port_, request);
    ASSERT_GE(fd, 0) << "stream " << i;
    streams.push_back(fd);
    // Waits until the stream is open (its opening comment arrives).
    std::string head;
    char buf[512];
    // The text may arrive in pieces, so it is collected until the comment is there. A result of 0
    // means that the server closed the connection, a negative one that reading failed.
    while (head.find(": open") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      ASSERT_GT(n, 0) << "stream " << i << " ended: " << head;
      head.append(buf, static_cast<std::size_t>(n));
    }
    // rfind with position 0 can match only at the very start, so this is a test for the beginning
    // of the status line.
    EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
  }
  auto c = client();
  auto call = c.Post("/invoke/get_config", auth(), "{}", "application/json");
  ASSERT_TRUE(call) << httplib::to_string(call.error());
  EXPECT_EQ(call->status, 200);
  auto page = c.Get("/", auth());
  ASSERT_TRUE(page) << httplib::to_string(page.error());
  EXPECT_EQ(page->status, 200);
  for (int fd : streams) ::close(fd);
}

}  // namespace
