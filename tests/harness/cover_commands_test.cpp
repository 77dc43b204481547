// The four cover commands end to end through the built quillane-harness binary, against the fake
// server and fake custom providers on 127.0.0.1: one `serve` process where the calls share what
// the import taught the back end, one `invoke` per call elsewhere.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cache/cache.h"
#include "fakes/abs.h"
#include "fakes/provider.h"
#include "platform/process.h"
#include "support/served_harness.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using nlohmann::json;
using testing::ElementsAre;
using testing::HasSubstr;

// Only the eight signature bytes are real PNG; the rest is plain text. That satisfies code that
// looks at the leading bytes, but the string cannot be decoded, so the thumbnail test makes real
// pictures instead.
const std::string kPng = std::string("\x89PNG\r\n\x1A\n", 8) + "picked-cover";
// The two literals must stay apart: a hex escape takes every hex digit that follows, so joining
// them would read the "f" of "folder" as part of \xE0.
const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "folder-cover";

// The picture bytes of a cover answer, or absent for null.
std::optional<std::string> picture(const json& answer) {
  if (answer.is_null()) return std::nullopt;
  std::string out;
  // The bytes arrive as a JSON array of numbers from 0 to 255, so 255 becomes the char with the
  // bits 0xFF.
  for (const auto& b : answer.at("data")) out.push_back(static_cast<char>(b.get<int>()));
  return out;
}

fakes::ProviderFixture matching(json matches) {
  return {std::move(matches), fakes::ProviderMode::Matches, std::nullopt, milliseconds(0)};
}

// Each test gets its own home folder, settings file and fake server. Commands reach the binary in
// two ways: invoke() starts a new process per call, so only what is on disk lasts from one call to
// the next, while call() talks to one running process that also remembers what an import taught
// it. Settings must be written before the process that reads them starts. The tests judge the
// result from the answer and from the requests the fake server recorded.
class CoverCommands : public testing::Test {
 protected:
  void SetUp() override {
    // The test process uses the cache too, through cache::, so it is reopened once home_ exists
    // and again in TearDown, to keep one test's cache from carrying over into the next.
    cache::testing::reopen();
    write_settings(json::array());
  }
  void TearDown() override {
    served_.stop();
    cache::testing::reopen();
  }

  // Replaces the whole settings file, so a test that needs custom providers calls this again
  // before its first command. The server address and token always come from this test's fake.
  void write_settings(const json& providers) {
    const json settings = {{"abs_base_url", fake_.base_url()}, {"abs_api_token", fake_.token()},
                           {"abs_library_id", fakes::FakeAbs::kDefaultLibrary}, {"openai_api_key", ""},
                           {"librarything_dev_key", ""}, {"backup_tags", true}, {"genre_enforcement", true},
                           {"custom_providers", providers}};
    const fs::path dir = home_.data_home() / "Quillane";
    fs::create_directories(dir);
    // The stream is a temporary: it is flushed and closed at the end of this statement, so a
    // process started afterwards reads the complete file.
    std::ofstream(dir / "config.json") << settings.dump();
  }

  // The first value is the exit status, 0 for success. Only a successful result is parsed; a
  // failure text need not be JSON, so it is wrapped as a JSON string, and callers search it
  // through dump().
  static std::pair<int, json> invoke(const std::string& name, const json& args) {
    const auto r = test_support::run_harness(QP_HARNESS_BIN, name, args.dump());
    return {r.status, r.status == 0 ? json::parse(r.result) : json(r.result)};
  }

  // Needs served_.start() first. Success is 200 here, not the 0 that invoke() gives.
  std::pair<int, json> call(const std::string& name, const json& args = json::object()) {
    return served_.call(name, args);
  }

  // The query is kept apart from the path, so requests for the whole cover and for a thumbnail
  // both count. Each comparison adds 0 or 1.
  std::size_t cover_gets(const std::string& id) const {
    std::size_t n = 0;
    for (const auto& r : fake_.requests()) n += r.method == "GET" && r.path == "/api/items/" + id + "/cover";
    return n;
  }

  // Members are destroyed in reverse order, so the home folder is declared first in order to
  // outlive the fake server and the served process.
  test_support::ScopedHome home_;
  fakes::FakeAbs fake_;
  test_support::ServedHarness served_;
};

TEST_F(CoverCommands, ServerCoverIsFetchedOnceThenServedFromTheCache) {
  fakes::AbsBook dune;
  dune.id = "li_dune";
  dune.title = "Dune";
  dune.authors = {"Frank Herbert"};
  dune.has_cover = true;
  fake_.add_book(dune);
  fakes::AbsBook bare = dune;
  bare.id = "li_bare";
  bare.title = "Bare";
  bare.has_cover = false;
  fake_.add_book(bare);
  // Taken from the fake before any command runs, as the bytes the answers are compared with.
  const std::string whole = fake_.cover("li_dune")->first;

  ASSERT_TRUE(served_.start(QP_HARNESS_BIN));
  // The import is what makes the book ids known to the served process; without it the cover
  // requests below would answer null, as li_later shows at the end.
  const auto [imported, groups] = call("import_from_abs", {{"request", nullptr}});
  ASSERT_EQ(imported, 200) << groups;

  // The first round fills the cache and the second must be answered from it. The request counts
  // after the loop prove this, since the answers look the same in both rounds.
  for (int round = 0; round < 2; ++round) {
    const auto [status, full] = call("get_cover_for_group", {{"groupId", "li_dune"}, {"coverUrl", nullptr}});
    ASSERT_EQ(status, 200) << full;
    EXPECT_EQ(picture(full), whole);
    EXPECT_EQ(full.at("mime_type"), "image/jpeg");
    EXPECT_EQ(full.at("size_kb"), 1);

    const auto [s2, small] = call("get_cover_for_group", {{"groupId", "li_dune"}, {"thumbnail", true}});
    ASSERT_EQ(s2, 200) << small;
    ASSERT_TRUE(picture(small));
    // The fake's thumbnail bytes contain the width it was asked for, so this shows that the server
    // did the scaling.
    EXPECT_THAT(*picture(small), HasSubstr("w=112"));
    EXPECT_EQ(small.at("mime_type"), "image/webp");

    // A book the server has no cover for is asked about once.
    EXPECT_EQ(call("get_cover_for_group", {{"groupId", "li_bare"}}), std::make_pair(200, json(nullptr)));
  }
  EXPECT_EQ(cover_gets("li_dune"), 2u);  // the whole cover and the thumbnail, once each
  EXPECT_EQ(cover_gets("li_bare"), 1u);
  // The order matters as well: the whole cover was asked for first, with raw=1, then the
  // thumbnail. A second round that reached the server would add entries to the list.
  std::vector<std::string> queries;
  for (const auto& r : fake_.requests()) {
    if (r.path == "/api/items/li_dune/cover") queries.push_back(r.query);
  }
  EXPECT_THAT(queries, ElementsAre("raw=1", "width=112&format=webp"));

  // A book neither imported nor scanned is not looked for on the server.
  fakes::AbsBook later = dune;
  // Added to the fake after the import, so the server has a cover for it but the back end has
  // never seen the id.
  later.id = "li_later";
  fake_.add_book(later);
  EXPECT_EQ(call("get_cover_for_group", {{"groupId", "li_later"}}), std::make_pair(200, json(nullptr)));
  EXPECT_EQ(cover_gets("li_later"), 0u);
}

TEST_F(CoverCommands, APickedCoverIsShownAndPushed) {
  fakes::AbsBook dune;
  dune.id = "li_dune";
  dune.title = "Dune";
  dune.authors = {"Frank Herbert"};
  dune.path = "/audiobooks/Frank Herbert/Dune";
  dune.has_cover = true;
  fake_.add_book(dune);
  // Served by the fake under a path outside its API, standing for a picture found somewhere on the
  // web.
  fake_.serve("/covers/picked.png", kPng, "image/png");

  ASSERT_TRUE(served_.start(QP_HARNESS_BIN));
  ASSERT_EQ(call("import_from_abs", {{"request", nullptr}}).first, 200);
  ASSERT_EQ(call("get_cover_for_group", {{"groupId", "li_dune"}}).first, 200);  // the server's, now cached
  const auto [stored, answer] =
      call("download_cover_from_url", {{"groupId", "li_dune"}, {"url", fake_.base_url() + "/covers/picked.png"}});
  ASSERT_EQ(stored, 200) << answer;
  EXPECT_TRUE(answer.is_null());

  // The server's cover was cached a moment ago, so getting the PNG back shows that the download
  // replaced the cached entry.
  const auto [status, shown] = call("get_cover_for_group", {{"groupId", "li_dune"}, {"coverUrl", nullptr}});
  ASSERT_EQ(status, 200) << shown;
  EXPECT_EQ(picture(shown), kPng);
  EXPECT_EQ(shown.at("mime_type"), "image/png");

  const json item = {{"path", "/audiobooks/Frank Herbert/Dune/01 - Dune.mp3"},
                     {"metadata", {{"title", "Dune (Deluxe)"}, {"author", "Frank Herbert"}}},
                     {"group_id", "li_dune"},
                     {"cover", true}};  // the page marks the cover the user picked
  // The braces around item hold no key and value pair, so nlohmann json builds an array with one
  // element from them, which is the list the command expects.
  const auto [pushed, result] = call("push_abs_updates", {{"request", {{"items", {item}}}}});
  ASSERT_EQ(pushed, 200) << result;
  EXPECT_EQ(result.at("covers_uploaded"), 1) << result;
  ASSERT_TRUE(fake_.cover("li_dune"));
  // Reads the cover back from the fake, so the test covers the bytes that were uploaded and not
  // just the reported count.
  EXPECT_EQ(fake_.cover("li_dune")->first, kPng);
}

TEST_F(CoverCommands, PushOfImportedBooksUploadsOnlyTheCoversTheUserSet) {
  for (const char* id : {"li_a", "li_b"}) {
    fakes::AbsBook b;
    b.id = id;
    b.title = id;
    b.authors = {"Ann Lee"};
    b.has_cover = true;
    fake_.add_book(b);
  }
  const std::string server_cover = fake_.cover("li_b")->first;
  const fs::path file = home_.home() / "picked.png";
  std::ofstream(file, std::ios::binary) << kPng;
  // The back end has now handled a cover for li_b as well. That it did so must not be enough to
  // upload it; only the mark in the pushed item counts.
  ASSERT_EQ(invoke("get_cover_for_group", {{"groupId", "li_b"}, {"coverUrl", fake_.base_url() + "/api/items/li_b/cover"}}).first, 0);
  ASSERT_EQ(invoke("set_cover_from_file", {{"groupId", "li_a"}, {"imagePath", file.string()}}),
            std::make_pair(0, json(nullptr)));

  // The page marks the book whose cover the user set.
  const json items = {{{"id", "li_a"}, {"metadata", {{"title", "A"}}}, {"cover", true}},
                      {{"id", "li_b"}, {"metadata", {{"title", "B"}}}}};
  const auto [status, result] = invoke("push_abs_imports", {{"request", {{"items", items}}}});
  ASSERT_EQ(status, 0) << result;
  // Both books get their metadata updated, although only one of them gets a cover.
  EXPECT_EQ(result.at("updated"), 2);
  std::vector<std::string> uploads;
  for (const auto& r : fake_.requests()) {
    if (r.method == "POST" && r.path.ends_with("/cover")) uploads.push_back(r.path);
  }
  // An exact list: an upload for li_b, or a second one for li_a, would fail here.
  EXPECT_THAT(uploads, ElementsAre("/api/items/li_a/cover"));
  EXPECT_EQ(fake_.cover("li_a")->first, kPng);
  EXPECT_EQ(fake_.cover("li_b")->first, server_cover);
}

TEST_F(CoverCommands, LocalBookShowsItsFolderCover) {
  const fs::path folder = home_.home() / "Books" / "Tides of Amber";
  fs::create_directories(folder);
  std::ofstream(folder / "01.mp3") << "not really audio";
  std::ofstream(folder / "cover.jpg", std::ios::binary) << kJpeg;

  ASSERT_TRUE(served_.start(QP_HARNESS_BIN));
  const auto [status, scanned] = call("import_folders", {{"paths", {(home_.home() / "Books").string()}}});
  ASSERT_EQ(status, 200) << scanned;
  ASSERT_EQ(scanned.at("groups").size(), 1u);
  // The import chooses the id of a scanned book, so it is read from the answer.
  const std::string id = scanned.at("groups")[0].at("id");

  EXPECT_EQ(picture(call("get_cover_for_group", {{"groupId", id}}).second), kJpeg);
  // Without the copy the import cached, the folder's current file is read.
  cache::testing::reopen();
  // Covers are cached under "cover_" followed by the group id. Removing the file leaves the book
  // known to the served process, so it can still find the folder.
  fs::remove(cache::cover_path("cover_" + id).value());
  // The new bytes differ from those the import saw, so the answer tells a fresh read of the folder
  // from a leftover copy.
  std::ofstream(folder / "cover.jpg", std::ios::binary | std::ios::trunc) << kJpeg + "-new";
  const auto [s2, again] = call("get_cover_for_group", {{"groupId", id}, {"coverUrl", nullptr}});
  ASSERT_EQ(s2, 200) << again;
  EXPECT_EQ(picture(again), kJpeg + "-new");
  // A book scanned from a folder never leads to a cover request to the server.
  EXPECT_EQ(fake_.request_count("GET /api/items/:id/cover"), 0u);
}

TEST_F(CoverCommands, CoverAddressIsDownloadedOnceForABookWithoutOtherCover) {
  fake_.serve("/covers/known.png", kPng, "image/png");
  const std::string url = fake_.base_url() + "/covers/known.png";
  // Each round is a process of its own, so the single request counted below means that the picture
  // was kept on disk.
  for (int round = 0; round < 2; ++round) {
    const auto [status, answer] = invoke("get_cover_for_group", {{"groupId", "loose"}, {"coverUrl", url}});
    ASSERT_EQ(status, 0) << answer;
    EXPECT_EQ(picture(answer), kPng);
  }
  EXPECT_EQ(fake_.request_count("GET /covers/known.png"), 1u);
  // An address that is not a web address gives null with status 0, not an error. The picture
  // cached for the same group from the other address is not returned in its place.
  EXPECT_EQ(invoke("get_cover_for_group", {{"groupId", "loose"}, {"coverUrl", "file:///etc/passwd"}}),
            std::make_pair(0, json(nullptr)));
}

// The cover dialog's candidates are shown from the back end's copy: the page may load no outside
// address. The copy is cached by address; what cannot be shown fails with a text naming why.
TEST_F(CoverCommands, CandidatePreviewsComeThroughTheCoverDownload) {
  fake_.serve("/covers/candidate.png", kPng, "image/png");
  fake_.serve("/covers/page.html", "<html>no picture</html>", "text/html");
  const std::string url = fake_.base_url() + "/covers/candidate.png";
  for (int round = 0; round < 2; ++round) {
    const auto [status, answer] = invoke("get_cover_preview", {{"url", url}});
    ASSERT_EQ(status, 0) << answer;
    EXPECT_EQ(picture(answer), kPng);
    EXPECT_EQ(answer.at("mime_type"), "image/png");
  }
  EXPECT_EQ(fake_.request_count("GET /covers/candidate.png"), 1u);
  // Unlike get_cover_for_group, which answers null, the preview command fails for each of these
  // sources.
  struct Case {
    std::string url;
    std::string error;  // a part of the failure text
  } cases[] = {
      {fake_.base_url() + "/covers/missing.png", "HTTP 404"},
      {fake_.base_url() + "/covers/page.html", "Not an image"},
      {"file:///etc/passwd", "Not a web address"},
  };
  for (const auto& c : cases) {
    const auto [status, answer] = invoke("get_cover_preview", {{"url", c.url}});
    EXPECT_NE(status, 0) << c.url;
    EXPECT_THAT(answer.dump(), HasSubstr(c.error)) << c.url;
  }
}

TEST_F(CoverCommands, BadSourcesAreClearErrorsAndStoreNothing) {
  fake_.serve("/page.html", "<!DOCTYPE html><html><body>Not Found</body></html>", "text/html; charset=utf-8");
  // The header claims a JPEG but the body is HTML, so only a check of the bytes themselves can
  // refuse it. The page before it is already refused for its content type.
  fake_.serve("/lying.jpg", "<html>an error page</html>", "image/jpeg");
  // Starts with a JPEG signature so that size is the reason for refusal: 3 bytes plus 20 MiB makes
  // 20,971,523 bytes.
  fake_.serve("/huge.jpg", std::string("\xFF\xD8\xFF", 3) + std::string((20u << 20), 'x'), "image/jpeg");
  const fs::path dir = home_.home() / "pictures";
  fs::create_directories(dir);
  const fs::path fifo = dir / "cover.jpg.fifo";
  // Opening a FIFO for reading normally blocks until a writer appears. The command has to look at
  // the file type first, or this case would hang instead of failing.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path big = dir / "big.jpg";
  std::ofstream(big, std::ios::binary) << std::string("\xFF\xD8\xFF", 3);
  // Grows the three-byte file to 20,971,521 bytes, one more than 20 MiB, without writing out the
  // contents.
  fs::resize_file(big, (20u << 20) + 1);
  const fs::path text = dir / "notes.jpg";
  std::ofstream(text) << "just some words";

  struct Case {
    std::string command;
    std::string source;
    std::string want;  // part of the error text
  } cases[] = {
      {"download_cover_from_url", "ftp://127.0.0.1/cover.jpg", "only http and https addresses are allowed"},
      {"download_cover_from_url", "file:///etc/passwd", "only http and https addresses are allowed"},
      {"download_cover_from_url", "not an address", "Invalid URL"},
      {"download_cover_from_url", fake_.base_url() + "/page.html", "Not an image (text/html) fetching cover"},
      {"download_cover_from_url", fake_.base_url() + "/lying.jpg", "Not a JPEG, PNG or WebP picture"},
      {"download_cover_from_url", fake_.base_url() + "/missing.jpg", "HTTP 404 Not Found fetching cover"},
      {"download_cover_from_url", fake_.base_url() + "/huge.jpg", "larger than"},
      {"set_cover_from_file", fifo.string(), "not a regular file"},
      {"set_cover_from_file", big.string(), "larger than"},
      {"set_cover_from_file", dir.string(), "not a regular file"},
      {"set_cover_from_file", (dir / "absent.jpg").string(), "No such file or directory"},
      {"set_cover_from_file", text.string(), "Not a JPEG, PNG or WebP picture"},
  };
  for (const auto& c : cases) {
    // The two commands name their source differently, "url" and "imagePath"; every case uses the
    // same group, g1.
    const json args = c.command == "download_cover_from_url" ? json{{"groupId", "g1"}, {"url", c.source}}
                                                             : json{{"groupId", "g1"}, {"imagePath", c.source}};
    const auto [status, error] = invoke(c.command, args);
    EXPECT_EQ(status, 1) << c.command << " " << c.source;
    EXPECT_THAT(error.dump(), HasSubstr(c.want)) << c.command << " " << c.source;
  }
  // The commands ran in other processes, so the cache is reopened before this process looks for
  // anything they may have stored.
  cache::testing::reopen();
  EXPECT_FALSE(cache::get_cover("cover_g1"));

  const fs::path good = dir / "good.png";
  std::ofstream(good, std::ios::binary) << kPng;
  // The same group then accepts a good picture, so the failures before it left nothing behind that
  // blocks it.
  ASSERT_EQ(invoke("set_cover_from_file", {{"groupId", "g1"}, {"imagePath", good.string()}}),
            std::make_pair(0, json(nullptr)));
  const auto [status, answer] = invoke("get_cover_for_group", {{"groupId", "g1"}, {"coverUrl", nullptr}});
  ASSERT_EQ(status, 0) << answer;
  EXPECT_EQ(picture(answer), kPng);
  EXPECT_EQ(answer.at("mime_type"), "image/png");
}

// A picture of about 20 MB made at test time (random pixels, which hardly compress).
std::string large_picture(const fs::path& path, const std::string& size, const std::string& interlace) {
  // Needs ImageMagick's convert on the PATH. A failure is reported with EXPECT because ASSERT
  // cannot be used in a function that returns a value; the caller's size check then stops the
  // test.
  auto made = platform::process::run({"convert", "-size", size, "xc:", "+noise", "Random", "-depth", "8", "-quality",
                                      "95", "-interlace", interlace, path.string()});
  EXPECT_TRUE(made.ok() && made->code == 0) << (made.ok() ? made->err : made.error());
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every source of a list thumbnail answers a small picture, however large the cover: one the
// user set, a folder's cover file and a cover address.
TEST_F(CoverCommands, ThumbnailsOfLargeCoversAreSmall) {
  const fs::path dir = home_.home() / "pictures";
  fs::create_directories(dir);
  // The sizes are chosen to land between 15 and 20 MiB. For the PNG, 2500 x 2700 pixels at three
  // bytes each is 20,250,000 bytes, just under 20 MiB (20,971,520), and noise leaves little to
  // compress. The progressive JPEG is stored in several scans, unlike the plain one.
  struct Picture {
    const char* name;
    const char* size;
    const char* interlace;
  } pictures[] = {{"large.jpg", "3300x3000", "None"}, {"progressive.jpg", "3300x3000", "Plane"},
                  {"large.png", "2500x2700", "None"}};
  for (const Picture& p : pictures) {
    SCOPED_TRACE(p.name);
    const std::string bytes = large_picture(dir / p.name, p.size, p.interlace);
    // Large enough to be a real test of scaling, yet within 20 MiB, since larger covers are
    // refused.
    ASSERT_GT(bytes.size(), 15u << 20);
    ASSERT_LE(bytes.size(), 20u << 20);
    // This loop prepares all three sources for each picture: a cover set under its own group id, a
    // book folder with a cover file, and an address on the fake server.
    const std::string id = std::string("set_") + p.name;
    ASSERT_EQ(invoke("set_cover_from_file", {{"groupId", id}, {"imagePath", (dir / p.name).string()}}),
              std::make_pair(0, json(nullptr)));
    fs::create_directories(home_.home() / "Books" / p.name);
    // The folder's cover keeps the extension of the picture: progressive.jpg becomes cover.jpg and
    // large.png becomes cover.png.
    fs::copy_file(dir / p.name, home_.home() / "Books" / p.name / (std::string("cover") + fs::path(p.name).extension().string()));
    std::ofstream(home_.home() / "Books" / p.name / "01.mp3") << "not really audio";
    fake_.serve(std::string("/covers/") + p.name, bytes, fs::path(p.name).extension() == ".png" ? "image/png" : "image/jpeg");
  }

  // A failed ASSERT in here leaves only this lambda, so the calling test goes on to its next
  // check.
  auto expect_small = [](const json& answer) {
    ASSERT_TRUE(picture(answer));
    // The limit is on the JSON text, where each byte of the picture takes up to four characters,
    // as in "255,". The picture itself is therefore smaller than 100 KiB.
    EXPECT_LT(answer.dump().size(), 100u << 10);
    // JPEG is expected even when the cover is a PNG, unlike the WebP thumbnail that the server
    // makes for its own books.
    EXPECT_EQ(answer.at("mime_type"), "image/jpeg");
    EXPECT_TRUE(picture(answer)->starts_with("\xFF\xD8\xFF"));
  };
  for (const Picture& p : pictures) {
    SCOPED_TRACE(p.name);
    const auto [status, answer] = invoke("get_cover_for_group", {{"groupId", std::string("set_") + p.name}, {"thumbnail", true}});
    ASSERT_EQ(status, 0) << answer;
    expect_small(answer);
    const std::string url = fake_.base_url() + "/covers/" + p.name;
    // All three addresses are asked for under the same group id, so a thumbnail must belong to its
    // address and not just to the group.
    const auto [s2, from_url] = invoke("get_cover_for_group", {{"groupId", "loose"}, {"coverUrl", url}, {"thumbnail", true}});
    ASSERT_EQ(s2, 0) << from_url;
    expect_small(from_url);
  }

  ASSERT_TRUE(served_.start(QP_HARNESS_BIN));
  const auto [status, scanned] = call("import_folders", {{"paths", {(home_.home() / "Books").string()}}});
  ASSERT_EQ(status, 200) << scanned;
  // Each folder under Books counts as one book, which gives one group per picture.
  ASSERT_EQ(scanned.at("groups").size(), std::size(pictures));
  for (const auto& group : scanned.at("groups")) {
    // Without the copy the import cached, the thumbnail comes from the folder's file.
    cache::testing::reopen();
    fs::remove(cache::cover_path("cover_" + group.at("id").get<std::string>()).value());
    const auto [s3, from_folder] = call("get_cover_for_group", {{"groupId", group.at("id")}, {"thumbnail", true}});
    ASSERT_EQ(s3, 200) << from_folder;
    expect_small(from_folder);
  }
}

TEST_F(CoverCommands, SearchMergesServerAndProviderCoversWithoutDuplicates) {
  const std::string a = "https://m.media-amazon.com/images/I/51abc._SL500_.jpg";
  const std::string b = "https://books.google.com/books/content?id=x&printsec=frontcover&img=1&zoom=1";
  const std::string c = "https://is1-ssl.mzstatic.com/image/thumb/Music/v4/aa/600x600bb.jpg";
  const std::string d = "https://covers.example/tides.jpg";
  // Overlaps are set up on purpose: b is found by two sources, c by two sources and a custom
  // provider, and one address is empty.
  fake_.set_cover_search("audible", {a, b});
  fake_.set_cover_search("google", {b, c, ""});
  fake_.set_cover_search("itunes", {c});
  fakes::FakeProvider providers;
  providers.set("one", matching(json::array({{{"title", "Tides of Amber"}, {"cover", c}}})));
  providers.set("two", matching(json::array({{{"title", "Tides of Amber"}, {"cover", d}}})));
  providers.set("off", matching(json::array({{{"title", "Tides of Amber"}, {"cover", "https://covers.example/off.jpg"}}})));
  // Builds one provider entry for the settings. All entries share the fake's address and differ by
  // provider_id, which selects the fixture set above.
  auto entry = [&](const char* name, const char* id, bool enabled) {
    return json{{"name", name},          {"provider_id", id}, {"base_url", providers.base_url()},
                {"auth_token", nullptr}, {"enabled", enabled}, {"priority", 0}};
  };
  write_settings(json::array({entry("Shelf One", "one", true), entry("Shelf Two", "two", true),
                              entry("Shelf Off", "off", false)}));

  const auto [status, options] =
      invoke("search_cover_options", {{"title", "Tides of Amber"}, {"author", "Mira Quell"}, {"isbn", nullptr}});
  ASSERT_EQ(status, 0) << options;
  // The first source to name an address keeps it, in the order Audible, Google, iTunes, custom
  // providers. So b stays with Audible and c with Google Books, iTunes and Shelf One add nothing,
  // and the empty address is dropped. Sizes come from the address: _SL500_ gives 500 x 500 and
  // 600x600bb gives 600 x 600, while b and d name no size and get 0.
  EXPECT_EQ(options, json::parse(R"([
    {"url": ")" + a + R"(", "source": "Audible", "width": 500, "height": 500, "size_estimate": "Medium resolution"},
    {"url": ")" + b + R"(", "source": "Audible", "width": 0, "height": 0, "size_estimate": "Unknown size"},
    {"url": ")" + c + R"(", "source": "Google Books", "width": 600, "height": 600, "size_estimate": "Medium resolution"},
    {"url": ")" + d + R"(", "source": "Shelf Two", "width": 0, "height": 0, "size_estimate": "Unknown size"}])"));

  std::vector<std::string> asked;
  for (const auto& r : fake_.requests()) {
    if (r.path != "/api/search/covers") continue;
    asked.push_back(r.param("provider").value_or("?"));
    EXPECT_EQ(r.param("title"), "Tides of Amber");
    EXPECT_EQ(r.param("author"), "Mira Quell");
  }
  // The order of the requests is left open, although the order of the merged list above is fixed.
  EXPECT_THAT(asked, testing::UnorderedElementsAre("audible", "google", "itunes"));
  ASSERT_EQ(providers.requests().size(), 2u);  // the disabled provider is not asked
}

TEST_F(CoverCommands, SearchKeepsWhatAnsweredWhenASourceFails) {
  fake_.set_cover_search("audible", {"https://covers.example/a.jpg"});
  // The scripted 500 answers every server search, so the Audible cover set above must not show up.
  // It stays in force until clear_script.
  fake_.script("GET /api/search/covers", {500, R"({"error":"Internal server error"})"});
  fakes::FakeProvider providers;
  providers.set("one", matching(json::array({{{"title", "Dune"}, {"cover", "https://covers.example/p.jpg"}}})));
  write_settings(json::array({json{{"name", "Shelf"}, {"provider_id", "one"}, {"base_url", providers.base_url()},
                                   {"auth_token", nullptr}, {"enabled", true}, {"priority", 0}}}));
  const auto [status, options] = invoke("search_cover_options", {{"title", "Dune"}, {"author", nullptr}, {"isbn", "978"}});
  ASSERT_EQ(status, 0) << options;
  // The command still succeeds, and the single option is the one from the custom provider.
  ASSERT_EQ(options.size(), 1u) << options;
  EXPECT_EQ(options[0].at("url"), "https://covers.example/p.jpg");

  // No title: the ISBN is what is searched for.
  fake_.clear_script("GET /api/search/covers");
  const auto [s2, by_isbn] = invoke("search_cover_options", {{"title", ""}, {"author", ""}, {"isbn", "9780441013593"}});
  ASSERT_EQ(s2, 0) << by_isbn;
  // The ISBN travels in the title parameter of the search request.
  EXPECT_EQ(fake_.requests().back().param("title"), "9780441013593");
}

}  // namespace
