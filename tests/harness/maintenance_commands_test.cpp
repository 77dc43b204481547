// The maintenance commands end to end through the built quillane-harness binary, one `invoke`
// per call, against the fake server on 127.0.0.1 and a cache under a temporary home.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cache/cache.h"
#include "fakes/abs.h"
#include "support/audio_fixtures.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace audio = test_support::audio;
using nlohmann::json;

// Outcome of one harness run. Success and failure land in the same JSON field, so a test compares
// either with a plain string literal; status tells which it was.
struct Invoked {
  int status = -1;
  json result;  // the parsed result, or the error text as a JSON string
};

// Sends an empty argument object, so it suits commands that need no arguments. On status 0 text
// that is not JSON would throw and fail the test; error text is wrapped without parsing.
Invoked invoke(const std::string& name) {
  const auto r = test_support::run_harness(QP_HARNESS_BIN, name, "{}");
  return {r.status, r.status == 0 ? json::parse(r.result) : json(r.result)};
}

fakes::AbsBook book(const std::string& id, const std::string& title, std::vector<std::string> genres) {
  fakes::AbsBook b;
  b.id = id;
  b.title = title;
  b.genres = std::move(genres);
  return b;
}

class MaintenanceCommands : public testing::Test {
 protected:
  void SetUp() override { write_settings(fake_.base_url(), fake_.token(), fakes::FakeAbs::kDefaultLibrary); }

  // Tests call this again to replace the settings from SetUp; each later invoke is a new run of
  // the binary and so meets the new values.
  void write_settings(const std::string& url, const std::string& token, const std::string& library) {
    test_support::write_server_settings(home_, url, token, library);
  }

  // Picks the item writes out of the fake's request log, in the order logged. Reads and the cache
  // purge use other methods and drop out.
  std::vector<fakes::AbsRequest> patches() const {
    std::vector<fakes::AbsRequest> out;
    for (auto& r : fake_.requests())
      if (r.method == "PATCH") out.push_back(r);
    return out;
  }

  test_support::ScopedHome home_;
  fakes::FakeAbs fake_;
};

TEST_F(MaintenanceCommands, GenreStatsCountNamesNeedingNormalization) {
  fake_.add_book(book("a", "A", {"Fantasy", "fantasy"}));
  fake_.add_book(book("b", "B", {"Sci-Fi / Fantasy"}));
  fake_.add_book(book("c", "C", {"Mystery, Thriller"}));
  const Invoked r = invoke("get_genre_stats");
  EXPECT_EQ(r.status, 0);
  // The four distinct spellings are Fantasy, fantasy, Sci-Fi / Fantasy and the single string
  // Mystery, Thriller. Case counts as a difference, and just the first is already in normal form,
  // which leaves 4 - 1 = 3.
  EXPECT_EQ(r.result, "4 genres in library, 3 need normalization");
}

TEST_F(MaintenanceCommands, EmptySettingsSendNothing) {
  write_settings("", "", "");
  for (const char* name : {"get_genre_stats", "clear_all_genres", "get_author_stats", "fix_author_mismatches"}) {
    const Invoked r = invoke(name);
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_EQ(r.result, "AudiobookShelf not configured") << name;
  }
  EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(MaintenanceCommands, NormalizeGenres) {
  fake_.add_book(book("dup", "Dup", {"fantasy", "Fantasy"}));
  fake_.add_book(book("none", "None", {"Audiobook"}));
  const Invoked r = invoke("normalize_genres");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.result, "Normalized 1 items, skipped 1");
  const auto sent = patches();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/api/items/dup/media");
  // The extra parentheses keep the preprocessor from splitting the braced list at its commas.
  // Comparing the whole body also proves that no other metadata field is sent along.
  EXPECT_EQ(json::parse(sent[0].body), (json{{"metadata", {{"genres", {"Fantasy"}}}}}));
  EXPECT_EQ(fake_.item("none")->at("media").at("metadata").at("genres"), json({"Audiobook"}));
}

TEST_F(MaintenanceCommands, ClearAllGenresThreeToOne) {
  fake_.add_book(book("a", "A", {"Fantasy"}));
  // The scripted list names three genres while the one book carries Fantasy, so Westerns and Cozy
  // are unused and 3 - 2 = 1 remains.
  fake_.enqueue("GET /api/libraries/:id/filterdata", {.body = R"({"genres":["Fantasy","Westerns","Cozy"]})"});
  const Invoked r = invoke("clear_all_genres");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.result, "Successfully cleared 2 unused genres! (3 → 1 genres in dropdown)");
  EXPECT_EQ(fake_.request_count("POST /api/cache/purge"), 1u);
  EXPECT_TRUE(patches().empty());
}

// The server keeps its genre list for up to 30 minutes and a purge does not refresh it: a genre
// that no book carries any more is reported as such, with the server's list refreshing later.
TEST_F(MaintenanceCommands, ClearAllGenresWithTheServersStaleList) {
  fake_.add_book(book("a", "A", {"Fantasy"}));
  fake_.add_book(book("b", "B", {"Horror", "Fantasy"}));
  // Must come before the edit: the server is asked for its genres while book b still carries
  // Horror.
  EXPECT_EQ(invoke("get_genre_stats").result, "2 genres in library, 0 need normalization");
  // The book loses its genre on the server; the server's list still holds it.
  json edited = *fake_.item("b");
  // edited is a copy, so the change reaches the fake through add_item, under the same id.
  edited["media"]["metadata"]["genres"] = json::array({"Fantasy"});
  fake_.add_item(edited);

  const Invoked r = invoke("clear_all_genres");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.result,
            "Found 1 genres not currently assigned to books: Horror. No book carries them; the server's own genre "
            "list still shows them because it keeps that list for up to 30 minutes (a cache purge does not refresh "
            "it). They drop out when it refreshes, or when ABS restarts.");
  EXPECT_EQ(fake_.request_count("POST /api/cache/purge"), 1u);
  EXPECT_TRUE(patches().empty());

  // Once the server has refreshed its list, nothing is left to clear.
  fake_.expire_filter_data();
  EXPECT_EQ(invoke("clear_all_genres").result,
            "No unused genres found - all 1 genres are assigned to at least one book");
}

TEST_F(MaintenanceCommands, AuthorStatsFlagMoreThanFifty) {
  json results = json::array();
  // Indexes 0 to 50 give Prolific Person 51 items and 51 to 100 give Busy Person 50, one on each
  // side of the limit: 51 is reported and 50 is not.
  for (int i = 0; i < 101; ++i)
    results.push_back({{"id", "i" + std::to_string(i)},
                       {"media", {{"metadata", {{"authorName", i < 51 ? "Prolific Person" : "Busy Person"}}}}}});
  fake_.enqueue("GET /api/libraries/:id/items", {.body = json{{"results", results}}.dump()});
  const Invoked r = invoke("get_author_stats");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.result, "101 items, suspicious: Prolific Person: 51");
}

TEST_F(MaintenanceCommands, FixAuthorMismatchesReadsMp3AndM4bTags) {
  test_support::TempDir dir;
  const fs::path mp3 = dir.path() / "Earthsea" / "01 - Earthsea.mp3";
  const fs::path m4b = dir.path() / "Kindred" / "Kindred.m4b";
  fs::create_directories(mp3.parent_path());
  fs::create_directories(m4b.parent_path());
  ASSERT_TRUE(audio::write_silence(audio::Format::Mp3, 1.0, mp3));
  ASSERT_TRUE(audio::set_tags(mp3, {{"ARTIST", {"Ursula K. Le Guin"}}}));
  ASSERT_TRUE(audio::write_silence(audio::Format::M4a, 1.0, m4b));
  // Both tags are set, with different names, to pin the precedence: the album artist must win over
  // the artist, which here names the narrator. The MP3 above has just ARTIST and so covers the
  // fallback.
  ASSERT_TRUE(audio::set_tags(m4b, {{"ALBUMARTIST", {"Octavia E. Butler"}}, {"ARTIST", {"A Narrator"}}}));

  fakes::AbsBook earthsea = book("earthsea", "Earthsea", {});
  earthsea.authors = {"U. Leguin Wrong"};
  earthsea.path = mp3.parent_path().string();
  fake_.add_book(earthsea);
  // The M4B item: its one file is the book file itself.
  fakes::AbsBook kindred = book("kindred", "Kindred", {});
  kindred.authors = {"Somebody Else"};
  kindred.path = m4b.parent_path().string();
  fake_.add_book(kindred);
  json full = *fake_.item("kindred");
  // Pointers into full, so the edits change it in place. The file is listed in two places and both
  // are rewritten alike, so that either one leads to the .m4b on disk.
  for (auto* files : {&full["libraryFiles"], &full["media"]["audioFiles"]}) {
    for (json& f : *files) {
      f["metadata"]["ext"] = ".m4b";
      f["metadata"]["filename"] = "Kindred.m4b";
      f["metadata"]["path"] = m4b.string();
    }
  }
  fake_.add_item(full);
  // Already right.
  fakes::AbsBook same = book("same", "Same", {});
  same.authors = {"Ursula K. Le Guin"};
  // Shares the Earthsea folder, so the tag read is the same Ursula K. Le Guin, but here it equals
  // the server's author: this is the one counted as matched.
  same.path = mp3.parent_path().string();
  same.title = "Earthsea";
  same.id = "same";
  fake_.add_book(same);

  const Invoked r = invoke("fix_author_mismatches");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.result, "Fixed 2 mismatches, skipped 1 (matched), 0 no audio file, 0 errors");
  // Reads the names back from the fake's stored item, which shows that the update took effect
  // there and not just that the command reported it.
  auto authors_of = [&](const char* id) {
    const json item = *fake_.item(id);
    std::vector<std::string> names;
    for (const json& a : item.at("media").at("metadata").at("authors")) names.push_back(a.at("name"));
    return names;
  };
  EXPECT_THAT(authors_of("earthsea"), testing::ElementsAre("Ursula K. Le Guin"));
  EXPECT_THAT(authors_of("kindred"), testing::ElementsAre("Octavia E. Butler"));
  EXPECT_EQ(patches().size(), 2u);
}

// The server answers a bad token or an unknown library in plain text: every command names the
// status and the server's text instead of failing to read JSON.
TEST_F(MaintenanceCommands, PlainTextRefusalsNameTheStatus) {
  fake_.add_book(book("a", "A", {"Fantasy"}));
  struct Case {
    const char* label;
    std::string token, library, want;
  };
  const Case cases[] = {
      {"wrong token", "wrong-token", fakes::FakeAbs::kDefaultLibrary, "Server answered 401 Unauthorized: Unauthorized"},
      {"unknown library", fake_.token(), "lib_gone", "Server answered 404 Not Found: Library not found"},
  };
  for (const Case& c : cases) {
    write_settings(fake_.base_url(), c.token, c.library);
    for (const char* name : {"get_genre_stats", "normalize_genres", "clear_all_genres", "get_author_stats",
                             "fix_author_mismatches"}) {
      const Invoked r = invoke(name);
      EXPECT_EQ(r.status, 1) << c.label << ", " << name;
      // get works because invoke stores a failure as a JSON string. Matching the end leaves each
      // command free to put its own words before the server's answer.
      EXPECT_THAT(r.result.get<std::string>(), testing::EndsWith(c.want)) << c.label << ", " << name;
    }
  }
  EXPECT_TRUE(patches().empty());
}

TEST_F(MaintenanceCommands, ClearCacheThenCount) {
  cache::testing::reopen();  // the store of this test's home
  ASSERT_TRUE(cache::set_bytes("gpt_a", "1").ok());
  ASSERT_TRUE(cache::set_bytes("book_b", "2").ok());
  ASSERT_TRUE(cache::set_cover("cover_c", "\xFF\xD8\xFF\xD9", "image/jpeg").ok());
  // Writes the entries out before another process opens the store.
  ASSERT_TRUE(cache::CACHE_DB.get().value()->flush().ok());
  // Looked up while the entry exists, because the path is needed after clear_cache to show that
  // the file is gone too.
  const fs::path cover = cache::cover_path("cover_c").value();
  ASSERT_TRUE(fs::exists(cover));
  cache::testing::reopen();  // close it, so that only the harness holds the store

  EXPECT_EQ(invoke("get_cache_stats").result, "3 cached entries");
  const Invoked cleared = invoke("clear_cache");
  EXPECT_EQ(cleared.status, 0);
  EXPECT_EQ(cleared.result, "Cache cleared successfully");
  EXPECT_FALSE(fs::exists(cover));
  // A further process does the counting, so zero means that the clearing reached the disk.
  const Invoked counted = invoke("get_cache_stats");
  EXPECT_EQ(counted.status, 0);
  EXPECT_EQ(counted.result, "0 cached entries");
}

}  // namespace
