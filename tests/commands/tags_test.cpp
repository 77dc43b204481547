#include "commands/tags.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/json_record.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace tags = commands::tags;
using nlohmann::json;
using Strings = std::vector<std::string>;
using test_support::read_file;

tags::ChangeMap changes(std::initializer_list<std::pair<const char*, const char*>> entries) {
  tags::ChangeMap m;
  for (const auto& [k, v] : entries) m[k] = {"old " + std::string(k), v};
  return m;
}

// Keeps every broadcast as (event, payload).
struct Captured {
  std::mutex mu;
  std::vector<std::pair<std::string, json>> events;
  events::Window window() {
    return std::make_shared<const events::Sink>(events::Sink{[this](std::string_view e, const std::string& p) {
      std::lock_guard<std::mutex> lock(mu);
      events.emplace_back(std::string(e), json::parse(p));
    }});
  }
  // current of every event with this phase, in order.
  std::vector<std::uint64_t> currents(const std::string& phase) {
    std::vector<std::uint64_t> out;
    for (const auto& [e, p] : events) {
      if (p["phase"] == phase) out.push_back(p["current"].get<std::uint64_t>());
    }
    return out;
  }
};

void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

TEST(BuildMetadataFromChanges, ListsSeriesAndOptionalTexts) {
  struct Case {
    const char* name;
    tags::ChangeMap changes;
    tags::AbsMetadata want;
  };
  const Case cases[] = {
      {"nothing at all", {}, {}},
      {"authors split at ampersand and comma",
       changes({{"title", "T"}, {"author", " A & B, C, , "}}),
       {.title = "T", .authors = {"A", "B", "C"}}},
      {"authors_json wins over author",
       changes({{"author", "X & Y"}, {"authors_json", R"([" A ","B"])"}}),
       {.authors = {" A ", "B"}}},
      {"an empty authors_json list wins too", changes({{"author", "X"}, {"authors_json", "[]"}}), {}},
      {"authors_json that is not a list of texts falls back",
       changes({{"author", "X & Y"}, {"authors_json", "[1]"}}),
       {.authors = {"X", "Y"}}},
      {"authors_json that is not JSON falls back",
       changes({{"author", "X"}, {"authors_json", "[\"A\""}}),
       {.authors = {"X"}}},
      {"narrator credit removed, split at semicolon",
       changes({{"narrator", "Narrated by A; B;C"}}),
       {.narrators = {"A", "B;C"}}},
      {"narrators_json", changes({{"narrator", "Z"}, {"narrators_json", R"(["Ünï"])"}}), {.narrators = {"Ünï"}}},
      {"genres trimmed, empties dropped",
       changes({{"genre", "Fantasy, , Horror "}}),
       {.genres = {"Fantasy", "Horror"}}},
      {"no genre left", changes({{"genre", " , "}}), {}},
      {"empty series drops the sequence", changes({{"series", ""}, {"sequence", "3"}}), {}},
      {"empty sequence is kept",
       changes({{"series", "Saga"}, {"sequence", ""}}),
       {.series = {{"Saga", std::string()}}}},
      {"series without sequence", changes({{"series", "Saga"}}), {.series = {{"Saga", std::nullopt}}}},
      {"empty optional texts are left out",
       changes({{"subtitle", ""}, {"year", ""}, {"publisher", ""}, {"description", ""}, {"isbn", ""},
                {"language", ""}}),
       {}},
      {"optional texts; asin and cover_url not written",
       changes({{"subtitle", "S"}, {"year", "2001"}, {"publisher", "P"}, {"description", "D\n"},
                {"isbn", "I"}, {"language", "en"}, {"asin", "B0"}, {"cover_url", "http://x"}}),
       {.subtitle = "S", .published_year = "2001", .publisher = "P", .description = "D\n", .isbn = "I",
        .language = "en"}},
  };
  for (const Case& c : cases) {
    const tags::AbsMetadata got = tags::build_metadata_from_changes(c.changes);
    EXPECT_EQ(platform::json::to_text(got), platform::json::to_text(c.want)) << c.name;
  }
}

TEST(MetadataJsonText, LayoutIsExact) {
  struct Case {
    tags::AbsMetadata metadata;
    std::string want;
  };
  const Case cases[] = {
      {{}, "{\n  \"title\": \"\",\n  \"authors\": [],\n  \"narrators\": []\n}"},
      {{.title = "Tï\"\\\x01",
        .subtitle = "Sub",
        .authors = {"A", "B"},
        .narrators = {"N"},
        .series = {{"Saga", "1.5"}, {"Other", std::nullopt}},
        .genres = {"Fantasy"},
        .published_year = "2001",
        .publisher = "P",
        .description = "line\nbreak\ttab",
        .isbn = "978",
        .language = "English"},
       R"({
  "title": "Tï\"\\\u0001",
  "subtitle": "Sub",
  "authors": [
    "A",
    "B"
  ],
  "narrators": [
    "N"
  ],
  "series": [
    {
      "name": "Saga",
      "sequence": "1.5"
    },
    {
      "name": "Other"
    }
  ],
  "genres": [
    "Fantasy"
  ],
  "publishedYear": "2001",
  "publisher": "P",
  "description": "line\nbreak\ttab",
  "isbn": "978",
  "language": "English"
})"},
  };
  for (const Case& c : cases) EXPECT_EQ(tags::metadata_json_text(c.metadata), c.want);
}

TEST(UndoStatus, AvailableForEntriesYoungerThanAnHour) {
  const tags::UndoState armed{{{"/a", std::nullopt}}, 1'000'000, 4};
  struct Case {
    tags::UndoState state;
    std::uint64_t now;
    tags::UndoStatus want;
  };
  const Case cases[] = {
      {armed, 1'003'599, {true, 4, 1'000'000, 3599}},
      {armed, 1'003'600, {false, 4, 1'000'000, 3600}},
      {armed, 999'000, {true, 4, 1'000'000, 0}},  // a timestamp in the future has age 0
      {{}, 1'700'000'000, {false, 0, 0, 1'700'000'000}},
      {{{}, 1'000'000, 3}, 1'000'001, {false, 3, 1'000'000, 1}},  // a write that found no folder
  };
  for (const Case& c : cases) {
    const auto got = tags::undo_status_at(c.state, c.now);
    EXPECT_EQ(platform::json::to_text(got), platform::json::to_text(c.want)) << c.now;
  }
}

class TagsCommands : public ::testing::Test {
 protected:
  void SetUp() override { tags::clear_undo_state(); }
  void TearDown() override { tags::clear_undo_state(); }
  // An empty audio file at root/rel.
  std::string audio(const std::string& rel) {
    const fs::path p = dir_.path() / rel;
    put(p, "");
    return p.string();
  }
  test_support::ScopedHome home_;
  test_support::TempDir dir_;
};

TEST_F(TagsCommands, OnlyTheFirstFileOfAFolderCountsAndBadPathsAreSkipped) {
  tags::WriteRequest req;
  auto add = [&](const std::string& id, const std::string& path, const char* title) {
    req.file_ids.push_back(id);
    req.files[id] = {path, changes({{"title", title}})};
  };
  add("b2", audio("book/02.mp3"), "Second");
  add("b1", audio("book/01.MP3"), "First");
  add("rel", "relative/01.mp3", "Relative");
  add("gone", (dir_.path() / "gone" / "01.mp3").string(), "Gone");
  add("text", audio("notes/readme.txt"), "Text");
  fs::create_directories(dir_.path() / "dir.mp3");
  add("dir", (dir_.path() / "dir.mp3").string(), "Folder");
  add("root", "/", "Root");
  req.file_ids.push_back("unknown");

  Captured cap;
  const tags::WriteResult r = tags::write_tags(req, cap.window());
  EXPECT_EQ(r.success, 1u);
  EXPECT_EQ(r.failed, 0u);
  EXPECT_EQ(read_file(dir_.path() / "book/metadata.json"),
            "{\n  \"title\": \"Second\",\n  \"authors\": [],\n  \"narrators\": []\n}");
  for (const char* d : {"notes", "gone", "dir.mp3"}) EXPECT_FALSE(fs::exists(dir_.path() / d / "metadata.json")) << d;
  EXPECT_FALSE(fs::exists(dir_.path() / "metadata.json"));
}

TEST_F(TagsCommands, EventCadenceForManyFilesAndFolders) {
  tags::WriteRequest req;
  for (int i = 0; i < 1001; ++i) {
    const std::string id = "f" + std::to_string(i);
    req.file_ids.push_back(id);
    if (i < 120) req.files[id] = {audio("b" + std::to_string(i) + "/a.mp3"), {}};
  }
  Captured cap;
  const tags::WriteResult r = tags::write_tags(req, cap.window());
  EXPECT_EQ(r.success, 120u);
  EXPECT_EQ(cap.currents("grouping"), (std::vector<std::uint64_t>{0, 0, 500, 1000}));
  EXPECT_EQ(cap.currents("writing"), (std::vector<std::uint64_t>{0, 50, 100, 120}));
  EXPECT_EQ(cap.currents("complete"), (std::vector<std::uint64_t>{120}));
  EXPECT_EQ(cap.events.front().second["message"], "Grouping 1001 files by book folder...");
  EXPECT_EQ(cap.events[2].second["message"], "Grouping files... 500/1001");

  // An undo of those 120 folders reports at 0, 50, 100 and 120, then completes.
  Captured undo;
  auto u = tags::undo_last_write(undo.window());
  ASSERT_TRUE(u.ok()) << u.error();
  EXPECT_EQ(u->deleted, 120u);
  EXPECT_EQ(undo.currents("undoing"), (std::vector<std::uint64_t>{0, 50, 100, 120}));
  EXPECT_EQ(undo.events.back().second,
            json({{"phase", "complete"}, {"message", "Undo complete: 0 restored, 120 deleted"}, {"current", 120},
                  {"total", 120}}));
}

TEST_F(TagsCommands, AnEmptyWriteStillReportsAndEmptiesTheUndoState) {
  // An armed snapshot from before is dropped by the empty write.
  tags::replace_undo_state({{{dir_.path().string(), std::string("x")}}, 1, 1});
  Captured cap;
  const tags::WriteResult r = tags::write_tags({}, cap.window());
  EXPECT_EQ(platform::json::to_text(r), R"({"success":0,"failed":0,"errors":[]})");
  Strings phases;
  for (const auto& [e, p] : cap.events) {
    EXPECT_EQ(e, "write_progress");
    phases.push_back(p["phase"]);
  }
  EXPECT_EQ(phases, (Strings{"grouping", "writing", "preparing_undo", "complete"}));
  auto u = tags::undo_last_write(nullptr);
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error(), "No write operation to undo");
  EXPECT_FALSE(fs::exists(dir_.path() / "metadata.json"));
}

TEST_F(TagsCommands, UndoRestoresRawBytesDeletesNewFilesAndIsUsedUp) {
  const std::string raw("{\"title\": \"\xff\xfe old\"}\r\n\0", 23);
  const std::string a = audio("a/1.mp3"), b = audio("b/1.mp3"), c = audio("c/1.mp3");
  put(dir_.path() / "a/metadata.json", raw);
  tags::WriteRequest req{{"a", "b", "c"},
                         {{"a", {a, changes({{"title", "A"}})}},
                          {"b", {b, changes({{"title", "B"}})}},
                          {"c", {c, changes({{"title", "C"}})}}},
                         false};
  ASSERT_EQ(tags::write_tags(req, nullptr).success, 3u);
  auto status = tags::get_undo_status();
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(status->available);
  EXPECT_EQ(status->books_count, 3u);
  EXPECT_LT(status->age_seconds, 5u);

  fs::remove(dir_.path() / "c/metadata.json");  // the user removed one already
  Captured cap;
  auto u = tags::undo_last_write(cap.window());
  ASSERT_TRUE(u.ok()) << u.error();
  EXPECT_EQ(platform::json::to_text(u.value()),
            R"({"success":3,"failed":0,"restored":1,"deleted":1,"errors":[]})");
  EXPECT_EQ(read_file(dir_.path() / "a/metadata.json"), raw);
  EXPECT_FALSE(fs::exists(dir_.path() / "b/metadata.json"));
  EXPECT_EQ(cap.events.front().second["message"], "Undoing changes to 3 book folders...");

  auto again = tags::undo_last_write(nullptr);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "No write operation to undo");
  status = tags::get_undo_status();
  EXPECT_FALSE(status->available);
  EXPECT_EQ(status->timestamp, 0u);
}

TEST_F(TagsCommands, AnOldSnapshotIsStillRestoredAndFailuresAreListed) {
  fs::create_directories(dir_.path() / "old");
  fs::create_directories(dir_.path() / "blocked/metadata.json/inside");  // cannot be replaced
  tags::replace_undo_state({{{(dir_.path() / "old").string(), std::string("before")},
                             {(dir_.path() / "blocked").string(), std::string("x")},
                             {(dir_.path() / "blocked").string(), std::nullopt}},
                            1,
                            2});
  EXPECT_FALSE(tags::get_undo_status()->available);
  auto u = tags::undo_last_write(nullptr);
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->success, 1u);
  EXPECT_EQ(u->failed, 2u);
  EXPECT_EQ(u->restored, 1u);
  const std::string p = (dir_.path() / "blocked/metadata.json").string();
  EXPECT_EQ(u->errors, (Strings{p + ": Is a directory", p + ": Is a directory"}));
  EXPECT_EQ(read_file(dir_.path() / "old/metadata.json"), "before");
}

TEST_F(TagsCommands, ASidecarThatCannotBeReadIsLeftAlone) {
  const std::string a = audio("a/1.mp3");
  fs::create_directories(dir_.path() / "a/metadata.json");  // not a file that can be read back
  tags::WriteRequest req{{"a"}, {{"a", {a, changes({{"title", "A"}})}}}, false};
  const tags::WriteResult r = tags::write_tags(req, nullptr);
  EXPECT_EQ(r.success, 0u);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].file_id, "a");
  EXPECT_EQ(r.errors[0].path, a);
  EXPECT_EQ(r.errors[0].error, "Existing metadata.json could not be read, left unchanged: not a regular file");
  EXPECT_TRUE(fs::is_directory(dir_.path() / "a/metadata.json"));
  // Nothing was written there, so there is nothing to undo there either.
  EXPECT_EQ(tags::undo_last_write(nullptr).error(), "No write operation to undo");
}

}  // namespace
