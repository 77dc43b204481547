// Folder import and the group fan-out: cancel, cover attachment from the folder or a search,
// progress counting, completion order, dropped groups and nested fan-out.
#include "scanner/scan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "cache/cache.h"
#include "platform/json_record.h"
#include "progress/progress.h"
#include "scanner/collector.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using scanner::types::BookGroup;

void write(const fs::path& p, const std::string& bytes = "audio") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// An isolated HOME with settings whose file-scan concurrency is `limit` (no secrets to look up).
class ScanTest : public testing::Test {
 protected:
  void SetUp() override { cache::testing::reopen(); }
  void TearDown() override { cache::testing::reopen(); }
  void settings(int file_scan_limit) {
    const fs::path p = home_.data_home() / "Quillane" / "config.json";
    fs::create_directories(p.parent_path());
    std::ofstream(p) << R"({"abs_base_url":"","abs_api_token":"t","abs_library_id":"","openai_api_key":"k",)"
                     << R"("backup_tags":false,"genre_enforcement":false,"custom_providers":[],)"
                     << R"("concurrency_file_scan":)" << file_scan_limit << "}";
  }
  test_support::ScopedHome home_;
  test_support::TempDir lib_;
};

struct SearchCall {
  std::string title, author;
  std::optional<std::string> asin;
  std::uint64_t progress_current;  // what the progress state showed when the search ran
};

TEST_F(ScanTest, CoversFromFolderOrSearch) {
  settings(4);
  const fs::path root = lib_.path();
  write(root / "Both" / "a.mp3");
  write(root / "Both" / "folder.jpg", "JPEG");
  write(root / "Both" / "cover.png", "PNG");
  write(root / "DirCover" / "a.mp3");
  fs::create_directories(root / "DirCover" / "cover.jpg");  // exists but cannot be read: the next name wins
  write(root / "DirCover" / "folder.png", "FPNG");
  write(root / "Searched" / "a.mp3");
  write(root / "Searched" / "metadata.json", R"({"title":"Found","authors":["Ann"],"asin":"B01"})");
  write(root / "NoTitle" / "a.mp3");
  write(root / "NoTitle" / "metadata.json", R"({"title":""})");
  write(root / "Missed" / "a.mp3");

  std::mutex mu;
  std::vector<SearchCall> calls;
  const scanner::CoverSearch search = [&](const std::string& t, const std::string& a,
                                          const std::optional<std::string>& asin) -> platform::Result<scanner::FoundCover> {
    std::lock_guard lock(mu);
    calls.push_back({t, a, asin, 0});
    if (t == "Found") return scanner::FoundCover{"https://covers.test/f.png", "PNGDATA", "image/png"};
    return platform::Err{"No cover art found"};
  };
  testing::internal::CaptureStdout();
  const auto result = scanner::import_directories({root.string()}, {}, search);
  const std::string log = testing::internal::GetCapturedStdout();

  ASSERT_EQ(result.total_groups, 5u);
  EXPECT_EQ(result.total_files, 5u);
  std::map<std::string, const BookGroup*> by_name;
  for (const auto& g : result.groups) by_name[g.group_name] = &g;
  struct Want {
    std::string group;
    std::optional<std::string> url, mime, cached;
  } wants[] = {
      {"Both", (root / "Both" / "cover.png").string(), "image/png", "PNG"},
      {"DirCover", (root / "DirCover" / "folder.png").string(), "image/png", "FPNG"},
      {"Found", "https://covers.test/f.png", "image/png", "PNGDATA"},
      {"", std::nullopt, std::nullopt, std::nullopt},
      {"Missed", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& w : wants) {
    ASSERT_TRUE(by_name.count(w.group)) << w.group;
    const BookGroup& g = *by_name[w.group];
    EXPECT_EQ(g.metadata.cover_url, w.url) << w.group;
    EXPECT_EQ(g.metadata.cover_mime, w.mime) << w.group;
    auto cached = cache::get_cover("cover_" + g.id);
    EXPECT_EQ(cached ? std::optional<std::string>(cached->first) : std::nullopt, w.cached) << w.group;
    if (cached) {
      EXPECT_EQ(cached->second, w.mime.value()) << w.group;
    }
  }
  // Only the two groups with a title and an author and no image file were searched.
  ASSERT_EQ(calls.size(), 2u);
  std::set<std::string> searched;
  for (const auto& c : calls) searched.insert(c.title + "|" + c.author + "|" + c.asin.value_or("-"));
  EXPECT_EQ(searched, (std::set<std::string>{"Found|Ann|B01", "Missed|Unknown|-"}));
  EXPECT_THAT(log, testing::HasSubstr("✅ Import complete: 5 books, 3 covers\n"));
  const auto p = progress::snapshot();
  EXPECT_EQ(p.current_file, "5/5 books, 3 covers");
  EXPECT_EQ(p.current, 5u);
  EXPECT_EQ(p.total, 5u);
}

TEST_F(ScanTest, ProgressIsReportedEveryTenGroupsAndAtTheEnd) {
  settings(1);
  for (int i = 0; i < 25; ++i) write(lib_.path() / ("B" + std::to_string(i)) / "a.mp3");
  std::vector<std::uint64_t> seen;
  const scanner::CoverSearch search = [&](const std::string&, const std::string&, const std::optional<std::string>&)
      -> platform::Result<scanner::FoundCover> {
    seen.push_back(progress::snapshot().current);
    return scanner::FoundCover{std::nullopt, std::nullopt, std::nullopt};  // a result without bytes is no cover
  };
  testing::internal::CaptureStdout();
  const auto result = scanner::import_directories({lib_.path().string()}, {}, search);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(result.total_groups, 25u);
  std::vector<std::uint64_t> want;
  for (std::uint64_t i = 0; i < 25; ++i) want.push_back(i / 10 * 10);
  EXPECT_EQ(seen, want);
  EXPECT_EQ(progress::snapshot().current_file, "25/25 books, 0 covers");
}

TEST_F(ScanTest, CancelledImports) {
  settings(2);
  write(lib_.path() / "A" / "a.mp3");
  write(lib_.path() / "A" / "cover.jpg", "JPEG");
  auto flag = std::make_shared<std::atomic<bool>>(true);
  progress::update_progress(3, 9, "earlier scan");
  testing::internal::CaptureStdout();
  const auto before = scanner::import_directories({lib_.path().string()}, flag);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(platform::json::to_text(before), R"({"groups":[],"total_files":0,"total_groups":0})");
  EXPECT_EQ(log, "📁 Starting import of 1 paths (no metadata scan)\nImport cancelled before start\n");
  EXPECT_EQ(progress::snapshot().phase, "idle") << "the progress state is reset first";

  // A cancel that arrives while covers are fetched leaves the remaining groups as collected.
  flag->store(false);
  testing::internal::CaptureStdout();
  auto groups = scanner::collector::collect_and_group_files({lib_.path().string()}, flag);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(groups.size(), 1u);
  flag->store(true);
  const auto unchanged = scanner::fetch_covers_for_groups(groups, flag);
  EXPECT_EQ(unchanged, groups);
  const auto p = progress::snapshot();
  EXPECT_EQ(p.current, 0u);
  EXPECT_EQ(p.current_file, "Fetching covers...");
  EXPECT_FALSE(cache::has_cover("cover_" + groups[0].id));
}

// A preallocated or half-downloaded 8 GB file of zeros (sparse: no room taken on the disk) named
// like audio: a scan holding it ends, and ends when cancelled, in the time of a normal scan rather
// than the minutes a search of the whole file for an audio frame takes.
TEST_F(ScanTest, AScanHoldingAHugeDamagedFileEndsAndIsCancelledQuickly) {
  const fs::path p = home_.data_home() / "Quillane" / "config.json";
  fs::create_directories(p.parent_path());
  std::ofstream(p) << R"({"abs_base_url":"","abs_api_token":"","abs_library_id":"","openai_api_key":"",)"
                   << R"("backup_tags":false,"genre_enforcement":false,"custom_providers":[]})";
  write(lib_.path() / "Own Book" / "01.mp3");
  const fs::path huge = lib_.path() / "Damaged" / "part1.mp3";
  write(huge, "");
  fs::resize_file(huge, 8ull << 30);
  struct Case {
    const char* name;
    bool cancel;  // set once the books are collected, before their files are read
  } cases[] = {{"to the end", false}, {"cancelled", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto flag = std::make_shared<std::atomic<bool>>(false);
    scanner::ScanDriverOptions options;
    options.pause = [&](std::chrono::milliseconds) { flag->store(c.cancel); };
    const auto started = std::chrono::steady_clock::now();
    testing::internal::CaptureStdout();
    auto r = scanner::scan_directories_with_options({lib_.path().string()}, scanner::types::ScanMode::Normal,
                                                    std::nullopt, false, flag, options);
    testing::internal::GetCapturedStdout();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->groups.size(), 2u);
  }
}

BookGroup named(const std::string& name) {
  BookGroup g;
  g.id = name;
  g.group_name = name;
  return g;
}

std::vector<std::string> names(const std::vector<BookGroup>& groups) {
  std::vector<std::string> out;
  for (const auto& g : groups) out.push_back(g.group_name);
  return out;
}

TEST(ProcessGroups, OrderDroppedGroupsAndNestedFanOut) {
  std::vector<BookGroup> groups;
  for (const char* n : {"a", "b", "c", "d", "e"}) groups.push_back(named(n));

  // One at a time: completion order is the given order; a failing group is dropped but reported.
  std::vector<std::string> reported;
  const auto serial = scanner::process_groups(
      groups, 1,
      [](BookGroup g) -> platform::Result<BookGroup> {
        if (g.group_name == "c") return platform::Err{"boom"};
        g.total_changes = 7;
        return g;
      },
      [&](const platform::Result<BookGroup>& r) { reported.push_back(r.ok() ? r.value().group_name : r.error()); });
  EXPECT_EQ(names(serial), (std::vector<std::string>{"a", "b", "d", "e"}));
  EXPECT_EQ(reported, (std::vector<std::string>{"a", "b", "boom", "d", "e"}));
  for (const auto& g : serial) EXPECT_EQ(g.total_changes, 7u);

  // All at once: results come as they finish, and work may fan out again inside (a full inner
  // fan-out on every outer slot must not deadlock).
  std::atomic<int> delivered{0};
  const auto parallel = scanner::process_groups(
      groups, 5, [&](BookGroup g) -> platform::Result<BookGroup> {
    const auto inner = scanner::process_groups({named("x"), named("y")}, 1,
                                               [](BookGroup i) -> platform::Result<BookGroup> { return i; });
    g.total_changes = inner.size();
    // "a" finishes last: only once the four others have been delivered.
    if (g.group_name == "a") {
      while (delivered.load() < 4) std::this_thread::yield();
    }
    return g;
  }, [&](const platform::Result<BookGroup>&) { ++delivered; });
  ASSERT_EQ(parallel.size(), 5u);
  EXPECT_EQ(parallel.back().group_name, "a");
  for (const auto& g : parallel) EXPECT_EQ(g.total_changes, 2u);
}

}  // namespace
