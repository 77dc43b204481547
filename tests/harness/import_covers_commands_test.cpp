// The cover searches of import_folders against the fake server on 127.0.0.1, through the built
// quillane-harness binary: how many provider requests are in flight at once, and which books are
// asked about again within one session (one `serve` process).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "fakes/abs.h"
#include "support/served_harness.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kCovers = "GET /api/search/covers";

void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// `n` books without a cover file whose metadata.json names title and author, so each is searched.
fs::path library(const test_support::TempDir& dir, int n) {
  const fs::path lib = dir.path() / "Library";
  for (int i = 0; i < n; ++i) {
    const fs::path book = lib / ("Book " + std::to_string(i));
    write(book / "01.mp3", "ID3");
    write(book / "metadata.json", json{{"title", "Salt Book " + std::to_string(i)}, {"authors", {"Ana Vell"}}}.dump());
  }
  return lib;
}

void write_settings(const test_support::ScopedHome& home, const fakes::FakeAbs& server, int metadata_limit) {
  const fs::path dir = home.data_home() / "Quillane";
  fs::create_directories(dir);
  std::ofstream(dir / "config.json")
      << json{{"abs_base_url", server.base_url()}, {"abs_api_token", server.token()}, {"abs_library_id", "lib"},
              {"openai_api_key", ""}, {"librarything_dev_key", ""}, {"backup_tags", true},
              {"genre_enforcement", true}, {"custom_providers", json::array()},
              {"concurrency_metadata", metadata_limit}}
             .dump();
}

TEST(ImportCovers, SearchesRunTogetherWithinTheMetadataLimit) {
  struct Case {
    int limit;        // the metadata concurrency
    std::size_t peak;  // provider requests in flight at most: three per book searched
  } cases[] = {{6, 6}, {9, 9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    test_support::ScopedHome home;
    test_support::TempDir dir;
    fakes::FakeAbs server;
    write_settings(home, server, c.limit);
    const fs::path lib = library(dir, 24);
    server.script(kCovers, {.status = 0, .hang = true});  // held until released

    test_support::HarnessRun run;
    std::thread import([&] {
      run = test_support::run_harness(QP_HARNESS_BIN, "import_folders", json{{"paths", {lib.string()}}}.dump());
    });
    // Wait until the import has as many searches out as it may, then let them all answer.
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (server.in_flight() < c.peak && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(server.in_flight(), c.peak);
    server.release_hangs();
    import.join();
    ASSERT_EQ(run.status, 0) << run.result;
    EXPECT_EQ(server.peak_in_flight(), c.peak);
    EXPECT_EQ(server.request_count(kCovers), 24u * 3);
  }
}

TEST(ImportCovers, ABookFoundWithoutACoverIsNotAskedAgainInTheSession) {
  test_support::ScopedHome home;
  test_support::TempDir dir;
  fakes::FakeAbs server;
  write_settings(home, server, 20);
  const fs::path lib = library(dir, 4);
  test_support::ServedHarness served;
  ASSERT_TRUE(served.start(QP_HARNESS_BIN));

  // The first provider request fails with a 5xx: its book is not known to have no cover.
  server.enqueue(kCovers, {.status = 503, .body = "Service Unavailable", .content_type = "text/plain"});
  struct Case {
    const char* step;
    std::size_t searched;  // provider requests of the import
  } cases[] = {
      {"first import: every book", 4 * 3},
      {"second import: only the book whose search failed", 3},
      {"third import: none", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    const std::size_t before = server.request_count(kCovers);
    const auto [status, result] = served.call("import_folders", {{"paths", {lib.string()}}});
    ASSERT_EQ(status, 200) << result;
    EXPECT_EQ(result.at("total_groups"), 4);
    EXPECT_EQ(server.request_count(kCovers) - before, c.searched);
  }
  served.stop();
}

}  // namespace
