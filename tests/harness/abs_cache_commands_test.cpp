// The item cache commands and the small server commands end to end through the built
// quillane-harness binary: one `invoke` per call, or one `serve` process where a call must see
// what an earlier one left in the in-memory cache. The fake server runs on 127.0.0.1; docker is a
// stub script first on PATH that records its arguments.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/abs.h"
#include "support/served_harness.h"
#include "support/test_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ElementsAre;
using testing::HasSubstr;

struct Invoked {
  int status = -1;
  json result;               // the parsed result, or the error text as a JSON string
  std::vector<json> events;  // {"event":..., "payload":...} in the order they were sent
};

// A JSON item as GET /api/items/{id} answers it, with one audio file of the given size.
json sized_item(const std::string& id, std::uint64_t bytes, double seconds) {
  return {{"id", id},
          {"path", "/audiobooks/" + id},
          {"media",
           {{"metadata", {{"title", "Sized " + id}}},
            {"audioFiles", json::array({{{"index", 1}, {"duration", seconds}, {"metadata", {{"filename", "a.mp3"}, {"size", bytes}}}}})},
            {"chapters", json::array()}}}};
}

class AbsCommands : public testing::Test {
 protected:
  void SetUp() override { write_settings(fake_.base_url(), fake_.token(), fakes::FakeAbs::kDefaultLibrary); }

  // Settings that hold every secret themselves, so that no credential store is asked.
  void write_settings(const std::string& url, const std::string& token, const std::string& library) {
    settings_ = {{"abs_base_url", url},       {"abs_api_token", token},       {"abs_library_id", library},
                 {"openai_api_key", ""},      {"librarything_dev_key", ""},   {"backup_tags", true},
                 {"genre_enforcement", true}, {"custom_providers", json::array()}};
    const auto dir = home_.data_home() / "Quillane";
    fs::create_directories(dir);
    std::ofstream(dir / "config.json") << settings_.dump();
  }

  static Invoked invoke(const std::string& name, const json& args = json::object()) {
    std::string err;
    const auto r = test_support::run_harness(QP_HARNESS_BIN, name, args.dump(), &err);
    Invoked out;
    out.status = r.status;
    out.result = r.status == 0 ? json::parse(r.result) : json(r.result);
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with("{\"event\"")) out.events.push_back(json::parse(line));
    return out;
  }

  test_support::ScopedHome home_;
  fakes::FakeAbs fake_;
  json settings_;
};

json progress(const char* phase, const std::string& message, int current, int total) {
  return {{"event", "abs_cache_progress"},
          {"payload", {{"current", current}, {"message", message}, {"phase", phase}, {"total", total}}}};
}

TEST_F(AbsCommands, RefreshOfAnEmptyLibrary) {
  const Invoked r = invoke("refresh_abs_cache");
  ASSERT_EQ(r.status, 0) << r.result;
  EXPECT_EQ(r.result, (json{{"success", true},
                            {"total_items", 0},
                            {"items_with_files", 0},
                            {"items_with_chapters", 0},
                            {"message", "Loaded 0 items (0 with files, 0 with chapters)"}}));
  EXPECT_THAT(r.events, ElementsAre(progress("starting", "Starting cache refresh...", 0, 0),
                                    progress("loading", "Fetching library items...", 0, 0),
                                    progress("loading", "Loaded 0 items...", 0, 0),
                                    progress("loading", "Cache loaded: 0 items", 0, 0),
                                    progress("complete", "Cache loaded: 0 items", 0, 0)));
}

TEST_F(AbsCommands, RefreshFailures) {
  json full_page = {{"results", json::array()}};
  json second_page = full_page;
  for (int i = 0; i < 100; ++i) full_page["results"].push_back({{"id", "n" + std::to_string(i)}, {"path", "/p"}, {"media", nullptr}});
  for (int i = 0; i < 100; ++i) second_page["results"].push_back({{"id", "m" + std::to_string(i)}, {"path", "/p"}, {"media", nullptr}});
  fake_.enqueue("GET /api/libraries/:id/items", {.body = full_page.dump()});
  fake_.enqueue("GET /api/libraries/:id/items", {.body = second_page.dump()});
  fake_.enqueue("GET /api/libraries/:id/items", {.status = 503, .body = "busy", .content_type = "text/plain"});
  const Invoked failed = invoke("refresh_abs_cache");
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.result, "ABS returned error: 503 Service Unavailable");
  ASSERT_EQ(failed.events.size(), 5u);  // starting, three loading, one error
  EXPECT_EQ(failed.events.back(), progress("error", "ABS returned error: 503 Service Unavailable", 0, 0));

  struct Case {
    std::string url, token;
    std::string want;
  } cases[] = {
      {fake_.base_url(), "", "ABS not configured. Please set URL and API token in settings."},
      {"", "t", "ABS not configured. Please set URL and API token in settings."},
  };
  for (const auto& c : cases) {
    write_settings(c.url, c.token, "lib");
    const Invoked r = invoke("refresh_abs_cache");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.result, c.want);
    EXPECT_TRUE(r.events.empty());
  }
}

TEST_F(AbsCommands, ConnectionTestMakesOneAuthenticatedRequest) {
  auto config = [&](std::string url, std::string token, std::string library) {
    json c = settings_;
    c["abs_base_url"] = url;
    c["abs_api_token"] = token;
    c["abs_library_id"] = library;
    return json{{"config", c}};
  };
  const std::string closed = [] {
    fakes::FakeAbs gone;
    std::string url = gone.base_url();
    gone.stop();
    return url;
  }();
  // Something else at the address: an unknown route there is an HTML 404 page, not the server's
  // plain "Library not found".
  fakes::FakeAbs other;
  other.script("GET /api/libraries/:id",
               {.status = 404, .body = "<!DOCTYPE html><html><body><pre>Cannot GET /api/libraries/x</pre></body></html>",
                .content_type = "text/html; charset=utf-8"});
  struct Case {
    json args;
    bool success;
    std::string message;  // exact, or the start of it for transport errors
  } cases[] = {
      {config(fake_.base_url(), fake_.token(), fakes::FakeAbs::kDefaultLibrary), true,
       "Connected to " + fake_.base_url()},
      {config(fake_.base_url(), "wrong-token", fakes::FakeAbs::kDefaultLibrary), false,
       "The server refused the API token: 401 Unauthorized"},
      {config(fake_.base_url(), "", fakes::FakeAbs::kDefaultLibrary), false,
       "The server refused the API token: 401 Unauthorized"},
      {config(fake_.base_url(), fake_.token(), "lib_missing"), false,
       "Library 'lib_missing' not found on the server (404 Not Found)"},
      {config(other.base_url(), fake_.token(), fakes::FakeAbs::kDefaultLibrary), false,
       "The server at " + other.base_url() + " is not an Audiobookshelf server (it has no library API: 404 Not Found)"},
      {config("", fake_.token(), "x"), false, "No URL configured"},
      {config(fake_.base_url(), fake_.token(), ""), false, "No library configured"},
      {config(closed, fake_.token(), "x"), false, "Could not reach " + closed + ": "},
  };
  for (const auto& c : cases) {
    const Invoked r = invoke("test_abs_connection", c.args);
    ASSERT_EQ(r.status, 0) << r.result;
    EXPECT_EQ(r.result.at("success"), c.success) << c.args;
    EXPECT_THAT(r.result.at("message").get<std::string>(), testing::StartsWith(c.message)) << c.args;
    EXPECT_THAT(r.result.dump(), testing::Not(HasSubstr(fake_.token().substr(4)))) << c.args;
  }
  const auto sent = fake_.requests();
  ASSERT_EQ(sent.size(), 4u);  // one per case that had an address and a library
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].path, std::string("/api/libraries/") + fakes::FakeAbs::kDefaultLibrary);
}

TEST_F(AbsCommands, ChaptersOfOneItem) {
  fakes::AbsBook b;
  b.title = "Three Parts";
  b.authors = {"A"};
  b.chapters = 3;
  b.duration = 300;
  const std::string id = fake_.add_book(b);
  const Invoked ok = invoke("get_abs_chapters", {{"absId", id}});
  ASSERT_EQ(ok.status, 0) << ok.result;
  EXPECT_EQ(ok.result.at("title"), "Three Parts");
  EXPECT_EQ(ok.result.at("duration"), 300.0);
  EXPECT_EQ(ok.result.at("chapters"), fake_.item(id)->at("media").at("chapters"));
  fake_.enqueue("GET /api/items/:id", {.body = R"({"id":"bare","path":"/b","media":{"metadata":{}}})"});
  const Invoked bare = invoke("get_abs_chapters", {{"absId", "bare"}});
  ASSERT_EQ(bare.status, 0) << bare.result;
  EXPECT_EQ(bare.result, (json{{"chapters", json::array()}, {"duration", nullptr}, {"title", "Unknown"}}));

  fake_.enqueue("GET /api/items/:id", {.body = R"({"id":"x","path":"/x"})"});
  fake_.enqueue("GET /api/items/:id", {.body = R"({"id":"x","media":{}})"});
  fake_.enqueue("GET /api/items/:id", {.body = R"({"id":"x","path":"/x","media":{"chapters":[{"end":1}]}})"});
  struct Case {
    std::string id, want;
  } cases[] = {
      {"x", "No media data in response"},
      {"x", "Failed to parse response: missing field `path`"},
      {"x", "Failed to parse response: missing field `title`"},
      {"missing/../" + id, "Server answered 404 Not Found"},
  };
  for (const auto& c : cases) {
    const Invoked r = invoke("get_abs_chapters", {{"absId", c.id}});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.result.get<std::string>(), testing::StartsWith(c.want));
  }
  EXPECT_EQ(fake_.requests().back().target, "/api/items/missing%2F..%2F" + id + "?expanded=1");
}

TEST_F(AbsCommands, RescanAsksTheServer) {
  fake_.enqueue("POST /api/libraries/:id/scan", {.status = 204, .body = "", .content_type = ""});
  fake_.enqueue("POST /api/libraries/:id/scan", {.status = 401, .body = "Unauthorized", .content_type = ""});
  struct Case {
    int status;
    std::string result;
  } cases[] = {{0, "Rescan triggered"}, {1, "Failed: Server answered 401 Unauthorized: Unauthorized"}, {0, "Rescan triggered"}};
  for (const auto& c : cases) {
    const Invoked r = invoke("force_abs_rescan");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.result, c.result);
  }
  EXPECT_EQ(fake_.request_count(std::string("POST /api/libraries/") + fakes::FakeAbs::kDefaultLibrary + "/scan"), 3u);
}

// docker as a script first on PATH: writes each argument on a line of its own to `argv`, prints
// $STUB_ERR on standard error and exits with $STUB_STATUS.
class DockerStub : public AbsCommands {
 protected:
  void SetUp() override {
    AbsCommands::SetUp();
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    const fs::path script = bin_.path() / "docker";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (bin_.path() / "argv").string()
                          << "'\nprintf 'noise on stdout\\n'\nprintf '%s' \"$STUB_ERR\" >&2\nexit \"${STUB_STATUS:-0}\"\n";
    fs::permissions(script, fs::perms::owner_all);
    setenv("PATH", (bin_.path().string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    unsetenv("STUB_ERR");
    unsetenv("STUB_STATUS");
  }
  std::vector<std::string> argv() const {
    std::vector<std::string> out;
    std::ifstream in(bin_.path() / "argv");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  test_support::TempDir bin_;
  std::string old_path_;
};

TEST_F(DockerStub, ContainerCommandsRunDockerWithTheExactArguments) {
  struct Case {
    std::string command;
    std::vector<std::string> argv;
    std::string done;
  } cases[] = {
      {"clear_abs_cache", {"exec", "audiobookshelf", "sh", "-c", "rm -rf /config/cache/*"}, "Cache cleared"},
      {"restart_abs_docker", {"restart", "audiobookshelf"}, "Container restarted"},
  };
  for (const auto& c : cases) {
    unsetenv("STUB_STATUS");
    const Invoked ok = invoke(c.command);
    EXPECT_EQ(ok.status, 0) << ok.result;
    EXPECT_EQ(ok.result, c.done);
    EXPECT_EQ(argv(), c.argv) << c.command;

    setenv("STUB_STATUS", "1", 1);
    setenv("STUB_ERR", "Error response from daemon: No such container: audiobookshelf \xff", 1);
    const Invoked failed = invoke(c.command);
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.result, "Failed: Error response from daemon: No such container: audiobookshelf \xEF\xBF\xBD");
  }
}

TEST_F(DockerStub, NoDockerOnPath) {
  test_support::TempDir empty;
  setenv("PATH", empty.path().c_str(), 1);
  for (const char* command : {"clear_abs_cache", "restart_abs_docker"}) {
    const Invoked r = invoke(command);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.result, "Failed: No such file or directory") << command;
  }
}

// One `quillane-harness serve` process, so that calls share the in-memory item cache.
class ServedCache : public AbsCommands {
 protected:
  void SetUp() override {
    AbsCommands::SetUp();
    ASSERT_TRUE(served_.start(QP_HARNESS_BIN));
  }
  void TearDown() override {
    served_.stop();
  }
  // The call's HTTP status (200 or 422) and its JSON result or error text.
  std::pair<int, json> call(const std::string& name, const json& args = json::object()) {
    return served_.call(name, args);
  }

  test_support::ServedHarness served_;
};

TEST_F(ServedCache, RefreshStatusItemsAndAFailurePartWay) {
  const auto [refreshed, empty] = call("refresh_abs_cache");
  ASSERT_EQ(refreshed, 200) << empty;
  const auto [s1, status] = call("get_abs_cache_status");
  ASSERT_EQ(s1, 200);
  EXPECT_EQ(status.at("is_loaded"), false);
  EXPECT_EQ(status.at("is_stale"), false);
  EXPECT_EQ(call("get_cached_item", {{"id", "x"}}), std::make_pair(422, json("Item 'x' not found in cache")));

  fake_.add_item(sized_item("kb", 1536, 7322.5));
  fake_.add_item(sized_item("almost-mb", 1048575, 59.9));
  const auto [s2, loaded] = call("refresh_abs_cache");
  ASSERT_EQ(s2, 200) << loaded;
  EXPECT_EQ(loaded.at("message"), "Loaded 2 items (2 with files, 0 with chapters)");
  struct Case {
    std::string id, size, duration;
  } cases[] = {{"kb", "2 KB", "2h 2m"}, {"almost-mb", "1024 KB", "0m"}};
  for (const auto& c : cases) {
    const auto [code, detail] = call("get_cached_item", {{"id", c.id}});
    ASSERT_EQ(code, 200) << detail;
    EXPECT_EQ(detail.at("formatted_size"), c.size);
    EXPECT_EQ(detail.at("formatted_duration"), c.duration);
    EXPECT_EQ(detail.at("item").at("id"), c.id);
  }
  const auto [s3, found] = call("search_cached_items", {{"query", "SIZED K"}});
  ASSERT_EQ(s3, 200);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].at("id"), "kb");

  // Three full pages would be needed; the third fails, and the two items loaded before stay.
  json full_page = {{"results", json::array()}};
  json second_page = full_page;
  for (int i = 0; i < 100; ++i) full_page["results"].push_back(sized_item("p" + std::to_string(i), 1, 1));
  for (int i = 0; i < 100; ++i) second_page["results"].push_back(sized_item("q" + std::to_string(i), 1, 1));
  fake_.enqueue("GET /api/libraries/:id/items", {.body = full_page.dump()});
  fake_.enqueue("GET /api/libraries/:id/items", {.body = second_page.dump()});
  fake_.enqueue("GET /api/libraries/:id/items", {.status = 500, .body = "Internal Server Error", .content_type = "text/plain"});
  EXPECT_EQ(call("refresh_abs_cache"), std::make_pair(422, json("ABS returned error: 500 Internal Server Error")));
  const auto [s4, items] = call("get_cached_items");
  ASSERT_EQ(s4, 200);
  std::vector<std::string> ids;
  for (const auto& i : items) ids.push_back(i.at("id"));
  EXPECT_THAT(ids, testing::UnorderedElementsAre("kb", "almost-mb"));
  EXPECT_EQ(call("get_abs_cache_status").second.at("is_stale"), false);

  EXPECT_EQ(call("invalidate_abs_cache"), std::make_pair(200, json("Cache invalidated")));
  EXPECT_EQ(call("get_abs_cache_status").second.at("is_stale"), true);
  EXPECT_EQ(call("clear_abs_full_cache"), std::make_pair(200, json("Cache cleared")));
  EXPECT_EQ(call("get_cached_items"), std::make_pair(200, json::array()));
}

}  // namespace
