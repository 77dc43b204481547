// The folder import commands end to end: import_folders through the built quillane-harness on a
// tree built here (plain bytes stand in for audio: nothing reads tags), and cancel_scan,
// import_folders and get_scan_progress through the command table in this process, where the
// cancel flag and the progress state live.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cache/cache.h"
#include "commands/scan.h"
#include "fakes/abs.h"
#include "main/invoke.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Creates missing parent folders and replaces an existing file. The stream is a temporary, so it
// is closed at the end of the statement and the bytes are written out before a harness run starts.
void write(const fs::path& p, const std::string& bytes = "ID3") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Group name -> the group, for groups with distinct names.
std::map<std::string, json> by_folder(const json& result) {
  std::map<std::string, json> out;
  for (const auto& g : result.at("groups")) {
    // The key is the folder that holds the group's first file, not `group_name`: both disc folders
    // of "My Book" have that name but are filed under CD1 and CD2. Two folders with the same last
    // name would overwrite each other, and a group without files makes at(0) throw.
    out[fs::path(g.at("files").at(0).at("path").get<std::string>()).parent_path().filename().string()] = g;
  }
  return out;
}

// Keeps the order of the result, so comparing with a list checks the sorting as well as the names.
std::vector<std::string> file_names(const json& group) {
  std::vector<std::string> out;
  for (const auto& f : group.at("files")) out.push_back(f.at("filename"));
  return out;
}

TEST(ImportFoldersThroughHarness, TreeRulesGroupsOrderAndSidecars) {
  test_support::ScopedHome home;
  test_support::TempDir dir;
  const fs::path lib = dir.path() / "Library";
  // Skip rules and extensions.
  write(lib / "Loose" / "track01.MP3");
  write(lib / "Loose" / "._track01.mp3");
  write(lib / "Loose" / "book.wma");
  write(lib / "Loose" / "book.m4b.bak");
  // Neither backup folder is in the expected list, and nor is "._x", while ".hidden" is: a leading
  // dot alone does not exclude a folder.
  write(lib / "backups" / "old.mp3");
  write(lib / "backup_2024" / "old.mp3");
  write(lib / "._x" / "old.mp3");
  write(lib / ".hidden" / "kept.m4b");
  // Disc folders and chapter-folder names.
  write(lib / "My Book" / "CD1" / "a.mp3");
  write(lib / "My Book" / "CD2" / "b.mp3");
  write(lib / "Saga" / "Part 2 - The Return" / "x.mp3");
  write(lib / "Saga" / "Chapter One" / "y.mp3");
  // File order.
  for (const char* n : {"Intro.mp3", "10 - Intro.mp3", "Track 5.mp3", "2-01 x.mp3", "1-02 x.mp3"}) write(lib / "Order" / n);
  // By plain text "Chapter 10" would come before "Chapter 2", and the lower-case "chapter 3" after
  // both. The expected order is 2, 3, 10, whatever the letter case.
  for (const char* n : {"Chapter 10.mp3", "chapter 3.mp3", "Chapter 2.mp3"}) write(lib / "Chapters" / n);
  // Sidecars.
  write(lib / "Empty" / "a.mp3");
  // An empty object is still a valid sidecar, so this group counts as loaded_from_file, unlike
  // NumYear below.
  write(lib / "Empty" / "metadata.json", "{}");
  write(lib / "NumYear" / "a.mp3");
  write(lib / "NumYear" / "metadata.json", R"({"title":"Numbered","publishedYear":2020})");
  write(lib / "Covers" / "a.mp3");
  write(lib / "Covers" / "metadata.json", R"({"title":"Covered","authors":["Ann"],"publishedYear":"2020"})");
  write(lib / "Covers" / "folder.jpg", "JPEG");
  // Both images are usable, and the later check expects cover.png to win over folder.jpg.
  write(lib / "Covers" / "cover.png", "PNG");
  write(lib / "DirSidecar" / "a.mp3");
  // A folder that bears the sidecar's name must not be taken for one: the group stays not_scanned.
  fs::create_directories(lib / "DirSidecar" / "metadata.json");
  // A link loop.
  fs::create_directory_symlink(lib, lib / "Loose" / "loop");

  // The tree now links back to its own root from Loose, so the run must end by itself and must not
  // list a folder twice.
  const auto run = test_support::run_harness(QP_HARNESS_BIN, "import_folders", json{{"paths", {lib.string()}}}.dump());
  ASSERT_EQ(run.status, 0) << run.result;
  const json result = json::parse(run.result);
  auto groups = by_folder(result);

  struct Want {
    std::string folder, name, type, status;
    std::vector<std::string> files;
  } wants[] = {
      {"Loose", "Loose", "single", "not_scanned", {"track01.MP3"}},
      {".hidden", ".hidden", "single", "not_scanned", {"kept.m4b"}},
      {"CD1", "My Book", "single", "not_scanned", {"a.mp3"}},
      {"CD2", "My Book", "single", "not_scanned", {"b.mp3"}},
      {"Part 2 - The Return", "Saga", "single", "not_scanned", {"x.mp3"}},
      {"Chapter One", "Chapter One", "single", "not_scanned", {"y.mp3"}},
      {"Order", "Order", "multipart", "not_scanned",
       {"Track 5.mp3", "10 - Intro.mp3", "1-02 x.mp3", "2-01 x.mp3", "Intro.mp3"}},
      {"Chapters", "Chapters", "multipart", "not_scanned", {"Chapter 2.mp3", "chapter 3.mp3", "Chapter 10.mp3"}},
      {"Empty", "Empty", "single", "loaded_from_file", {"a.mp3"}},
      {"NumYear", "NumYear", "single", "not_scanned", {"a.mp3"}},
      {"Covers", "Covered", "single", "loaded_from_file", {"a.mp3"}},
      {"DirSidecar", "DirSidecar", "single", "not_scanned", {"a.mp3"}},
  };
  // Together with the check of each wanted folder, an equal size proves that nothing else was
  // grouped. The map hides folders with the same name, so total_groups is compared as well.
  EXPECT_EQ(groups.size(), std::size(wants));
  std::size_t files = 0;
  for (const auto& w : wants) {
    // This has to stop the test before the next line, because operator[] would add a null entry
    // for a missing folder.
    ASSERT_TRUE(groups.count(w.folder)) << w.folder;
    const json& g = groups[w.folder];
    EXPECT_EQ(g.at("group_name"), w.name) << w.folder;
    EXPECT_EQ(g.at("group_type"), w.type) << w.folder;
    EXPECT_EQ(g.at("scan_status"), w.status) << w.folder;
    EXPECT_EQ(file_names(g), w.files) << w.folder;
    files += w.files.size();
  }
  // The wanted lists hold 18 files: five in Order, three in Chapters and one in each of the other
  // ten groups. Skipped files must not be counted.
  EXPECT_EQ(result.at("total_files"), files);
  EXPECT_EQ(result.at("total_groups"), std::size(wants));

  const json& empty = groups["Empty"].at("metadata");
  EXPECT_EQ(empty.at("author"), "Unknown");
  EXPECT_FALSE(empty.contains("authors")) << "an empty sidecar leaves the author list empty";
  const json& numbered = groups["NumYear"].at("metadata");
  EXPECT_EQ(numbered.at("title"), "NumYear") << "a numeric year makes the sidecar invalid";
  EXPECT_EQ(numbered.at("authors"), json::array({"Unknown"}));
  const json& covered = groups["Covers"].at("metadata");
  EXPECT_EQ(covered.at("cover_url"), (lib / "Covers" / "cover.png").string());
  EXPECT_EQ(covered.at("cover_mime"), "image/png");
  EXPECT_EQ(covered.at("year"), "2020");
  EXPECT_EQ(covered.at("author"), "Ann");
}

// A book with a title and author but no cover in its folder gets one through the server's cover
// search; a book with a cover file is never searched for.
TEST(ImportFoldersThroughHarness, MissingCoversComeFromTheServerSearch) {
  test_support::ScopedHome home;
  test_support::TempDir dir;
  fakes::FakeAbs server;
  // The harness reads its settings from this folder under the temporary HOME, so the file must
  // exist before the run.
  const fs::path settings = home.data_home() / "Quillane";
  fs::create_directories(settings);
  std::ofstream(settings / "config.json")
      << json{{"abs_base_url", server.base_url()}, {"abs_api_token", server.token()}, {"abs_library_id", "lib"},
              {"openai_api_key", ""}, {"librarything_dev_key", ""}, {"backup_tags", true},
              {"genre_enforcement", true}, {"custom_providers", json::array()}}
             .dump();
  // The length is given because the bytes contain zeros: built from the pointer alone, the string
  // would end after the 8-byte signature instead of after all 16 bytes.
  const std::string png("\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR", 16);
  server.serve("/found.png", png, "image/png");
  server.set_cover_search("google", {server.base_url() + "/found.png"});
  const fs::path lib = dir.path() / "Library";
  write(lib / "Known" / "01.mp3");
  write(lib / "Known" / "metadata.json", R"({"title":"Tides of Amber","authors":["Ana Reyes"]})");
  write(lib / "Covered" / "01.mp3");
  // This book also has a title and an author, so the cover file is all that keeps it out of the
  // search.
  write(lib / "Covered" / "cover.jpg", "\xFF\xD8\xFF");
  write(lib / "Covered" / "metadata.json", R"({"title":"Own Cover","authors":["Ana Reyes"]})");

  const auto run = test_support::run_harness(QP_HARNESS_BIN, "import_folders", json{{"paths", {lib.string()}}}.dump());
  ASSERT_EQ(run.status, 0) << run.result;
  auto groups = by_folder(json::parse(run.result));
  EXPECT_EQ(groups["Known"].at("metadata").at("cover_url"), server.base_url() + "/found.png");
  EXPECT_EQ(groups["Known"].at("metadata").at("cover_mime"), "image/png");
  EXPECT_EQ(groups["Covered"].at("metadata").at("cover_url"), (lib / "Covered" / "cover.jpg").string());
  // Requests to other paths are ignored. A search for "Own Cover" would show up here with the
  // wrong title.
  for (const auto& r : server.requests()) {
    if (r.path == "/api/search/covers") {
      EXPECT_EQ(r.param("title"), "Tides of Amber") << r.target;
    }
  }
}

// Pipes and devices under side-file names are never opened, so the import cannot wait on them;
// links to regular files are followed. Should an import open a pipe after all, a watchdog opens
// the pipes' other end after a long while so that the run ends and the test fails, not hangs.
TEST(ImportFoldersThroughHarness, PipesAndDevicesAreNeverOpened) {
  test_support::ScopedHome home;
  test_support::TempDir dir;
  const fs::path lib = dir.path() / "Library";
  const fs::path outside = dir.path() / "elsewhere";
  write(lib / "Piped" / "a.mp3");
  write(lib / "Piped" / "cover.png", "PNG");
  write(lib / "Linked" / "a.mp3");
  write(outside / "meta.json", R"({"title":"Linked Title","authors":["Ann"]})");
  write(outside / "img.jpg", "JPEG");
  fs::create_symlink(outside / "meta.json", lib / "Linked" / "metadata.json");
  // Reading /dev/zero never reaches an end, so following this link would hang the import. The
  // cover must come from cover.jpeg, a link to a regular file.
  fs::create_symlink("/dev/zero", lib / "Linked" / "cover.jpg");
  fs::create_symlink(outside / "img.jpg", lib / "Linked" / "cover.jpeg");
  // In this folder both side files that would otherwise be read are pipes, which leaves cover.png
  // as the only regular one.
  const std::vector<fs::path> pipes = {lib / "Piped" / "metadata.json", lib / "Piped" / "cover.jpg"};
  for (const auto& p : pipes) ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;

  std::atomic<bool> finished{false};
  std::atomic<bool> unblocked{false};
  // The thread uses local variables by reference, so it must be joined before they go out of
  // scope. No ASSERT may stand between here and the join: its early return would destroy a running
  // thread object and end the whole process.
  std::thread watchdog([&] {
    // Long against the import even on a busy machine: a stuck reader waits for ever.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    // In a normal run this loop ends within about 20 ms of `finished` being set, and the second
    // loop is never entered.
    while (!finished && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    while (!finished) {  // a reader is stuck in a pipe: give it an end of file
      for (const auto& p : pipes) {
        // With O_NONBLOCK, opening a pipe for writing fails at once unless a reader has it open. A
        // valid descriptor therefore proves that the import opened the pipe, and closing it gives
        // that reader its end of file.
        const int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) {
          unblocked = true;
          ::close(fd);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const auto run = test_support::run_harness(QP_HARNESS_BIN, "import_folders", json{{"paths", {lib.string()}}}.dump());
  // Set only after the harness has exited; the watchdog then leaves its loop and can be joined.
  finished = true;
  watchdog.join();
  // Checked before the status, since a run that was freed by the watchdog may still end with
  // status 0.
  EXPECT_FALSE(unblocked) << "the import waited on a pipe";
  ASSERT_EQ(run.status, 0) << run.result;
  auto groups = by_folder(json::parse(run.result));
  ASSERT_EQ(groups.size(), 2u);

  const json& piped = groups["Piped"];
  EXPECT_EQ(piped.at("scan_status"), "not_scanned");
  EXPECT_EQ(piped.at("metadata").at("cover_url"), (lib / "Piped" / "cover.png").string());
  EXPECT_EQ(piped.at("metadata").at("cover_mime"), "image/png");
  const json& linked = groups["Linked"];
  EXPECT_EQ(linked.at("scan_status"), "loaded_from_file");
  EXPECT_EQ(linked.at("group_name"), "Linked Title");
  EXPECT_EQ(linked.at("metadata").at("cover_url"), (lib / "Linked" / "cover.jpeg").string());
  EXPECT_EQ(linked.at("metadata").at("cover_mime"), "image/jpeg");
}

TEST(ImportFoldersThroughHarness, ArgumentsAndEmptyFolders) {
  test_support::ScopedHome home;
  test_support::TempDir dir;
  // The folder exists and is not empty, but a text file forms no group. A missing folder gives the
  // same empty result, not an error.
  write(dir.path() / "notes.txt");
  struct Case {
    json args;
    int status;
    std::string result;
  } cases[] = {
      {json{{"paths", {dir.path().string()}}}, 0, R"({"groups":[],"total_files":0,"total_groups":0})"},
      {json{{"paths", json::array()}}, 0, R"({"groups":[],"total_files":0,"total_groups":0})"},
      {json{{"paths", {(dir.path() / "missing").string()}}}, 0, R"({"groups":[],"total_files":0,"total_groups":0})"},
      {json::object(), 1, "invalid args `paths` for command `import_folders`: command import_folders missing required key paths"},
      {json{{"paths", "one"}}, 1, ""},
  };
  for (const auto& c : cases) {
    const auto run = test_support::run_harness(QP_HARNESS_BIN, "import_folders", c.args.dump());
    EXPECT_EQ(run.status, c.status) << c.args;
    // An empty expected text means that only the start of the message is checked, as for a string
    // given where a list is needed.
    if (!c.result.empty()) {
      EXPECT_EQ(run.result, c.result) << c.args;
    } else {
      EXPECT_THAT(run.result, testing::StartsWith("invalid args `paths` for command `import_folders`: ")) << c.args;
    }
  }
}

// Runs a command through the command table in this process and waits for its answer.
app::Outcome call(const std::string& name, json args) {
  // The callback holds this promise by reference. Waiting in get() keeps it in scope even when the
  // answer comes from another thread after dispatch has returned.
  std::promise<app::Outcome> done;
  auto answer = done.get_future();
  app::dispatch({name, std::move(args), nullptr, [&done](app::Outcome o) { done.set_value(std::move(o)); }});
  return answer.get();
}

TEST(ScanCommandsInProcess, CancelFlagAndProgressPolling) {
  test_support::ScopedHome home;
  cache::testing::reopen();
  test_support::TempDir dir;
  // Twelve folders with one file each give 12 groups and 12 files; two of them get a cover image
  // below.
  for (int i = 0; i < 12; ++i) write(dir.path() / ("Book " + std::to_string(i)) / "a.mp3");
  write(dir.path() / "Book 3" / "cover.jpg", "JPEG");
  write(dir.path() / "Book 7" / "folder.png", "PNG");

  // From here to GetCapturedStdout there are only EXPECT checks, which do not return early, so a
  // failed check cannot leave the capture running.
  testing::internal::CaptureStdout();
  const app::Outcome cancelled = call("cancel_scan", json::object());
  EXPECT_TRUE(cancelled.ok);
  EXPECT_EQ(cancelled.body, "null");
  // The flag stays set after the command, which gives the import below something to clear.
  EXPECT_TRUE(commands::scan::CANCEL_FLAG.get()->load());

  // A scan started after a cancel clears the flag and runs to its end.
  const app::Outcome imported = call("import_folders", json{{"paths", {dir.path().string()}}});
  // The capture is collected before the ASSERT that follows, as that one can leave the test.
  const std::string log = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(imported.ok) << imported.body;
  EXPECT_FALSE(commands::scan::CANCEL_FLAG.get()->load());
  const json result = json::parse(imported.body);
  EXPECT_EQ(result.at("total_groups"), 12);
  EXPECT_THAT(log, testing::HasSubstr("Cancel requested - setting flag\n"));
  EXPECT_THAT(log, testing::HasSubstr("📁 import_folders called with 1 paths (no metadata scan)\n"));
  EXPECT_THAT(log, testing::HasSubstr("📊 Import complete: 12 groups, 12 files\n"));
  EXPECT_THAT(log, testing::HasSubstr("✅ JSON serialization OK, " + std::to_string(imported.body.size()) + " bytes\n"));

  const app::Outcome polled = call("get_scan_progress", json::object());
  ASSERT_TRUE(polled.ok);
  const json progress = json::parse(polled.body);
  // The counts come from the tree: 12 folders, with covers only in Book 3 and Book 7. The progress
  // can still be read after the import has finished, with its phase still "processing".
  EXPECT_EQ(progress.at("current_file"), "12/12 books, 2 covers");
  EXPECT_EQ(progress.at("current"), 12);
  EXPECT_EQ(progress.at("total"), 12);
  EXPECT_EQ(progress.at("phase"), "processing");
  // The temporary HOME is still in place here, because `home` is destroyed only when the test
  // returns.
  cache::testing::reopen();
}

}  // namespace
