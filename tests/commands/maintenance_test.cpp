// The maintenance commands in process against the fake server: reading the server's replies,
// the genre test, genre normalization, the unused-genre purge, author statistics and fixes from
// real audio files written by the test, and the tag read behind them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/maintenance.h"
#include "fakes/abs.h"
#include "platform/json_record.h"
#include "support/audio_fixtures.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace m = commands::maintenance;
namespace audio = test_support::audio;
using nlohmann::json;
using testing::ElementsAre;
using testing::HasSubstr;

// Given to every clear_all_genres call in these tests as its waiting time, so that none of them
// pauses for the server.
constexpr std::chrono::milliseconds kNoWait{0};

// ---- reading the server's replies ----

TEST(MaintenanceRecords, ListingReadsAllOrNothing) {
  // One unusable item makes the whole read fail, so a command never works on a listing with items
  // silently left out. The field "reads" tells whether the body must be accepted.
  struct Case {
    const char* name;
    std::string body;
    bool reads;
  };
  // Wraps one item in an otherwise valid listing. Together with ok_media, the smallest media
  // object the reader accepts, this gives each refused item a single flaw, so a failure points to
  // one rule.
  auto item = [](const std::string& inner) { return R"({"results":[)" + inner + "]}"; };
  const std::string ok_media = R"("media":{"metadata":{}})";
  // The results list must be present and not null, and unknown keys beside it are skipped whatever
  // they hold. White space may surround the value, but other text after it is an error.
  // libraryFiles and audioFiles may be left out yet not be null, numbers are not turned into text
  // (an ino of 7 is refused), and a repeated id is refused as well.
  const Case cases[] = {
      {"empty results", R"({"results":[]})", true},
      {"no results", R"({"total":0})", false},
      {"null results", R"({"results":null})", false},
      {"extra keys skipped", R"({"results":[],"total":{"a":[null]},"limit":"x"})", true},
      {"white space around", " \n{\"results\":[]} \t", true},
      {"text after the value", R"({"results":[]} x)", false},
      {"not a listing", "Unauthorized", false},
      {"missing id", item("{" + ok_media + "}"), false},
      {"missing media", item(R"({"id":"a"})"), false},
      {"media without metadata", item(R"({"id":"a","media":{}})"), false},
      {"null libraryFiles", item(R"({"id":"a",)" + ok_media + R"(,"libraryFiles":null})"), false},
      {"author without name", item(R"({"id":"a","media":{"metadata":{"authors":[{"id":"au1"}]}}})"), false},
      {"author name null", item(R"({"id":"a","media":{"metadata":{"authors":[{"name":null}]}}})"), false},
      {"numeric ino", item(R"({"id":"a",)" + ok_media + R"(,"libraryFiles":[{"ino":7,"metadata":{}}]})"), false},
      {"file without metadata", item(R"({"id":"a",)" + ok_media + R"(,"libraryFiles":[{"ino":"7"}]})"), false},
      {"numeric title", item(R"({"id":"a","media":{"metadata":{"title":3}}})"), false},
      {"object for genres", item(R"({"id":"a","media":{"metadata":{"genres":{}}}})"), false},
      {"id given twice", item(R"({"id":"a","id":"b",)" + ok_media + "}"), false},
      {"null audioFiles", item(R"({"id":"a","media":{"metadata":{},"audioFiles":null}})"), false},
  };
  for (const Case& c : cases) {
    auto r = platform::json::read_text<m::LibraryItemsResponse>(c.body);
    EXPECT_EQ(r.ok(), c.reads) << c.name << ": " << r.error();
  }
}

// Separates three states that the commands could otherwise confuse: a key left out, a key set to
// null, and a key holding an empty value. For the optional metadata fields the first two both read
// as unset, while an empty text or list reads as present.
TEST(MaintenanceRecords, PresenceAndNullRules) {
  const std::string body = R"({"results":[
    {"id":"a","media":{"metadata":{}}},
    {"id":"b","media":{"metadata":{"title":"T","authorName":"","authors":null,"genres":[]},
                       "audioFiles":[{"metadata":null},{"metadata":{"tagAlbumArtist":"X"}}]},
     "libraryFiles":[{"ino":"12","metadata":{"path":"/p/a.mp3"}}]},
    {"id":"c","media":{"metadata":{"authors":[],"authorNameLF":"x"}}},
    {"id":"d","media":{"metadata":{"authors":[{"id":"au1","name":"Ann"},{"name":"Bo"}]}}}]})";
  auto r = platform::json::read_text<m::LibraryItemsResponse>(body);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->results.size(), 4u);
  const auto& a = r->results[0];
  // All four optional fields are checked in one expression, so a single one that is set makes it
  // true and fails the test.
  EXPECT_FALSE(a.media.metadata.title || a.media.metadata.authorName || a.media.metadata.authors ||
               a.media.metadata.genres);
  EXPECT_TRUE(a.libraryFiles.empty());
  EXPECT_TRUE(a.media.audioFiles.empty());

  const auto& b = r->results[1];
  EXPECT_EQ(b.media.metadata.authorName, std::optional<std::string>(""));
  EXPECT_FALSE(b.media.metadata.authors);
  ASSERT_TRUE(b.media.metadata.genres);
  EXPECT_TRUE(b.media.metadata.genres->empty());
  ASSERT_EQ(b.media.audioFiles.size(), 2u);
  // Null is accepted for the metadata of one audio file, although null for the whole audioFiles
  // list is refused in the test above.
  EXPECT_FALSE(b.media.audioFiles[0].metadata);
  EXPECT_EQ(b.media.audioFiles[1].metadata->tagAlbumArtist, std::optional<std::string>("X"));
  ASSERT_EQ(b.libraryFiles.size(), 1u);
  EXPECT_EQ(b.libraryFiles[0].ino, std::optional<std::string>("12"));
  EXPECT_FALSE(b.libraryFiles[0].metadata.filename || b.libraryFiles[0].metadata.ext);
  EXPECT_EQ(b.libraryFiles[0].metadata.path, std::optional<std::string>("/p/a.mp3"));

  // An empty authors list stays distinct from the null one of item b. The key authorNameLF has no
  // field here and is skipped without an error.
  const auto& c = r->results[2];
  ASSERT_TRUE(c.media.metadata.authors);
  EXPECT_TRUE(c.media.metadata.authors->empty());
  const auto& d = r->results[3];
  ASSERT_TRUE(d.media.metadata.authors);
  ASSERT_EQ(d.media.metadata.authors->size(), 2u);
  // The second author has no id, and the listing is still read, so only the name is required of an
  // author.
  EXPECT_EQ((*d.media.metadata.authors)[0].name, "Ann");
}

// Genres are kept exactly as sent: variants in case and even an empty name survive the read.
// Unlike the item metadata, the genres list is required here, so both null and a missing key are
// errors.
TEST(MaintenanceRecords, FilterData) {
  auto r = platform::json::read_text<m::LibraryFilterData>(
      R"({"authors":[{"id":"x","name":"y"}],"genres":["Fantasy","fantasy",""],"bookCount":3})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_THAT(r->genres, ElementsAre("Fantasy", "fantasy", ""));
  for (const char* bad : {R"({"genres":null})", R"({"tags":[]})", R"({"genres":[1]})", "[]x"}) {
    EXPECT_FALSE(platform::json::read_text<m::LibraryFilterData>(bad).ok()) << bad;
  }
}

// A name passes only if it is already in its approved form. A different case, a leading space, two
// genres in one name and a name the vocabulary does not know all count as needing work. The last
// case shows that an apostrophe, digits and a hyphen do not by themselves make a name need it.
TEST(GenreTest, NeedsNormalization) {
  struct Case {
    const char* name;
    bool needs;
  };
  const Case cases[] = {
      {"Fantasy", false},           {"Science Fiction", false}, {"fantasy", true},
      {" Fantasy", true},           {"Sci-Fi / Fantasy", true}, {"Mystery, Thriller", true},
      {"Health & Wellness", true},  {"Xyzzy Plugh", true},      {"Audiobook", true},
      {"Children's 9-12", false},
  };
  for (const Case& c : cases) EXPECT_EQ(m::genre_needs_normalization(c.name), c.needs) << c.name;
}

// ---- commands against the fake server ----

class Maintenance : public testing::Test {
 protected:
  // googletest builds a new fixture object for each test, so books, prepared replies and recorded
  // requests do not carry over from one test to the next.
  void SetUp() override { write_settings(fake_.base_url(), fake_.token(), fakes::FakeAbs::kDefaultLibrary); }

  // The commands take no server argument and find the server through these settings. A test can
  // therefore call this again halfway through to point the next command at a wrong token, an empty
  // library or a dead address.
  void write_settings(const std::string& url, const std::string& token, const std::string& library) {
    test_support::write_server_settings(home_, url, token, library);
  }

  // Returns copies of the recorded requests in the order they are listed, filtered by method and
  // by the start of the path. The path leaves out the query, so tests that care about limit or
  // page look at the target instead.
  std::vector<fakes::AbsRequest> requests(const std::string& method, const std::string& path_start = "") const {
    std::vector<fakes::AbsRequest> out;
    for (auto& r : fake_.requests())
      if (r.method == method && r.path.starts_with(path_start)) out.push_back(r);
    return out;
  }

  // A listing reply of the given items, in the short form the server lists.
  static std::string listing(const std::vector<json>& full_items) {
    // Starting from json::array() matters for an empty input: a default json value is null, and
    // the reader refuses a listing whose results are null.
    json results = json::array();
    for (const auto& f : full_items) results.push_back(fakes::FakeAbs::short_form(f));
    return json{{"results", results}, {"total", results.size()}}.dump();
  }

  test_support::ScopedHome home_;
  fakes::FakeAbs fake_;
};

// A book of the fake library with the given genres.
fakes::AbsBook book(const std::string& id, const std::string& title, std::vector<std::string> genres,
                    int audio_files = 1) {
  fakes::AbsBook b;
  b.id = id;
  b.title = title;
  b.genres = std::move(genres);
  b.audio_files = audio_files;
  return b;
}

// Runs f and returns its result together with everything it printed, since the commands report
// their steps on stdout and the outcome in the return value. googletest allows one stdout capture
// at a time, so f must not start its own.
template <class F>
std::pair<platform::Result<std::string>, std::string> with_stdout(F&& f) {
  testing::internal::CaptureStdout();
  auto r = f();
  return {std::move(r), testing::internal::GetCapturedStdout()};
}

// Each row empties one of the three settings, and any one of them is enough to stop the command.
// The final request count of zero shows that the check comes before the first network call, even
// when address and token are good.
TEST_F(Maintenance, EmptySettingsStopBeforeAnyRequest) {
  struct Case {
    const char* name;
    std::string url, token, library;
  };
  const Case cases[] = {{"no address", "", fake_.token(), "lib_audiobooks"},
                        {"no token", fake_.base_url(), "", "lib_audiobooks"},
                        {"no library", fake_.base_url(), fake_.token(), ""}};
  for (const Case& c : cases) {
    write_settings(c.url, c.token, c.library);
    // These three commands take no arguments and share a signature, so pointers to them fit in one
    // list. clear_all_genres needs its waiting time and is called separately.
    for (auto* command : {&m::get_genre_stats, &m::get_author_stats, &m::fix_author_mismatches}) {
      auto r = command();
      EXPECT_EQ(r.error(), "AudiobookShelf not configured") << c.name;
    }
    EXPECT_EQ(m::clear_all_genres(kNoWait).error(), "AudiobookShelf not configured") << c.name;
  }
  EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(Maintenance, GenreStatsFailures) {
  struct Case {
    const char* name;
    fakes::AbsReply reply;
    std::string want_start;
  };
  const Case cases[] = {
      {"refused", {.status = 401, .body = "Unauthorized", .content_type = ""}, "Failed to fetch filter data: Server answered 401 Unauthorized: Unauthorized"},
      {"server error", {.status = 500, .body = "oops", .content_type = "text/plain"},
       "Failed to fetch filter data: Server answered 500 Internal Server Error: oops"},
  };
  for (const Case& c : cases) {
    // An enqueued reply answers one request only, so it is queued again for the second command.
    // Both commands start with the same fetch and must report its failure in the same words.
    fake_.enqueue("GET /api/libraries/:id/filterdata", c.reply);
    EXPECT_EQ(m::get_genre_stats().error(), c.want_start) << c.name;
    fake_.enqueue("GET /api/libraries/:id/filterdata", c.reply);
    EXPECT_EQ(m::clear_all_genres(kNoWait).error(), c.want_start) << c.name;
  }
  // A body that is not filter data: the reader's own text, without the prefix.
  fake_.enqueue("GET /api/libraries/:id/filterdata", {.body = R"({"genres":null})"});
  auto unreadable = m::get_genre_stats();
  ASSERT_FALSE(unreadable.ok());
  EXPECT_FALSE(unreadable.error().starts_with("Failed to fetch filter data")) << unreadable.error();
  // Nothing answers at all.
  write_settings("http://127.0.0.1:1", fake_.token(), "lib_audiobooks");
  // Nothing listens on this port, so the failure comes from the connection and not from a status.
  // Its wording depends on the platform, which is why only the prefix is compared here.
  EXPECT_THAT(m::get_genre_stats().error(), testing::StartsWith("Failed to fetch filter data: "));
  // Neither command may change anything on the server once the genre list could not be read.
  EXPECT_EQ(requests("PATCH").size() + requests("POST").size(), 0u);
}

// Nothing is merged before counting: "Fantasy" sent twice adds two, so the list counts as 5
// genres. Two of them need work, "Food & Cooking" and "horror " with its lower case and trailing
// space.
TEST_F(Maintenance, GenreStatsCountEveryEntryAsReceived) {
  fake_.enqueue("GET /api/libraries/:id/filterdata", {.body = R"({"genres":[]})"});
  EXPECT_EQ(m::get_genre_stats().value(), "0 genres in library, 0 need normalization");
  fake_.enqueue("GET /api/libraries/:id/filterdata",
                {.body = R"({"genres":["Fantasy","Fantasy","Food & Cooking","Horror","horror "]})"});
  EXPECT_EQ(m::get_genre_stats().value(), "5 genres in library, 2 need normalization");
}

// A list is written back only if normalizing changes it and leaves something. {"fantasy",
// "Fantasy"} collapses to one entry and is sent, while "Audiobook" would leave nothing, so that
// book keeps its old genre instead of losing its only one. A refused PATCH does not end the
// command with an error. The six items give 1 and 3 in the reply, so the two figures need not add
// up to the number of items.
TEST_F(Maintenance, NormalizeGenresWritesOnlyChangedNonEmptyLists) {
  fake_.add_book(book("dup", "Dup", {"fantasy", "Fantasy"}));
  fake_.add_book(book("done", "Done", {"Fantasy"}));
  fake_.add_book(book("gone", "Gone", {"Audiobook"}));
  fake_.add_book(book("empty", "Empty", {}));
  fake_.add_item({{"id", "bare"}, {"path", "/audiobooks/bare"}, {"media", {{"metadata", {{"title", "Bare"}}}}}});
  fake_.add_book(book("fail", "Fail", {"horror"}));
  fake_.script("PATCH /api/items/fail/media", {.status = 500, .body = "Internal Server Error", .content_type = "text/plain"});

  EXPECT_EQ(m::normalize_genres().value(), "Normalized 1 items, skipped 3");
  const auto patches = requests("PATCH");
  ASSERT_EQ(patches.size(), 2u);
  EXPECT_EQ(patches[0].path, "/api/items/dup/media");
  // The body holds the genres and nothing else, so the update does not send the other metadata of
  // the book.
  EXPECT_EQ(json::parse(patches[0].body), (json{{"metadata", {{"genres", {"Fantasy"}}}}}));
  EXPECT_EQ(patches[1].path, "/api/items/fail/media");
  EXPECT_EQ(fake_.item("dup")->at("media").at("metadata").at("genres"), json({"Fantasy"}));
  EXPECT_EQ(fake_.item("gone")->at("media").at("metadata").at("genres"), json({"Audiobook"}));
  const auto listings = requests("GET", "/api/libraries/");
  ASSERT_EQ(listings.size(), 1u);
  // This command reads the library in a single request with a limit of 1000 and no page number,
  // unlike clear_all_genres, which goes page by page.
  EXPECT_EQ(listings[0].target, "/api/libraries/lib_audiobooks/items?limit=1000");
}

// The server stops during the per-item updates: after a few updates in a row that cannot reach it
// the run sends nothing more and says how many items were updated and how many not sent.
TEST_F(Maintenance, NormalizeGenresStopsWhenTheServerStops) {
  // Every book needs an update, so the figures in the error can be worked out: 40 items with the
  // first one held by the server.
  constexpr int kBooks = 40;
  for (int i = 0; i < kBooks; ++i) fake_.add_book(book("b" + std::to_string(i), "B" + std::to_string(i), {"fantasy"}));
  // A scripted reply stays in force for every matching request, unlike an enqueued one. The hang
  // keeps the first PATCH open, so the server is certain to stop in the middle of an update.
  fake_.script("PATCH /api/items/:id/media", {.status = 0, .hang = true});
  // The held update ends with the stop; whether it counts as done or not sent depends on how the
  // stop ends it, so either is accepted below.
  std::jthread stopper([this] {
    // Waiting for the first PATCH makes sure that the listing has been read already. Stopping
    // earlier would test a failed listing instead.
    fake_.wait_for_requests(1, "PATCH /api/items/:id/media");
    fake_.stop();
  });
  auto got = m::normalize_genres();
  // Joined before the checks, so that the stop has finished when the address and the request count
  // are read from the fake server.
  stopper.join();
  ASSERT_FALSE(got.ok());
  // MatchesRegex compares the whole text. The three alternatives cover the held update counted as
  // not sent (0 and 40), as failed (0 and 39) or as done (1 and 39). The dots in the address act
  // as wildcards here, which still match themselves.
  EXPECT_THAT(got.error(), testing::MatchesRegex("The server at " + fake_.base_url() +
                                                 " cannot be reached — (0 updated, 40|0 updated, 39|1 updated, 39) not sent"));
  EXPECT_EQ(fake_.request_count("PATCH /api/items/:id/media"), 1u);
}

// Without a listing the command returns the error itself and writes nothing. The server's answer
// comes through without the "Failed to fetch" prefix that the genre statistics put in front of it.
TEST_F(Maintenance, NormalizeGenresFailsWithoutAListing) {
  fake_.add_book(book("dup", "Dup", {"fantasy"}));
  write_settings(fake_.base_url(), "wrong-token", "lib_audiobooks");
  auto refused = m::normalize_genres();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Server answered 401 Unauthorized: Unauthorized");
  write_settings("", "", "");
  EXPECT_FALSE(m::normalize_genres().ok());
  EXPECT_TRUE(requests("PATCH").empty());
}

// Unused names are those in the server's genre list that no listed item carries. "Old A" is sent
// twice but counts once, which gives 3 distinct names, 2 of them unused. Only one filter data
// reply is queued, so the second look is answered by the fake server from its own book, which
// leaves "Fantasy" and the "3 → 1" in the text.
TEST_F(Maintenance, ClearAllGenresRemovesNamesNoItemCarries) {
  fake_.add_book(book("a", "A", {"Fantasy"}));
  fake_.enqueue("GET /api/libraries/:id/filterdata", {.body = R"({"genres":["Fantasy","Old A","Old B","Old A"]})"});
  auto [r, out] = with_stdout([] { return m::clear_all_genres(kNoWait); });
  EXPECT_EQ(r.value(), "Successfully cleared 2 unused genres! (3 → 1 genres in dropdown)");
  EXPECT_THAT(out, HasSubstr("📋 Found 2 unused genres: [\"Old A\", \"Old B\"]\n"));
  EXPECT_THAT(out, HasSubstr("✅ Library cache purged successfully\n"));
  EXPECT_THAT(out, HasSubstr("✅ All 2 unused genres successfully removed\n"));
  const auto posts = requests("POST");
  // A successful purge on the general route is enough, so the route of the library is not tried.
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].path, "/api/cache/purge");
  EXPECT_EQ(posts[0].header("Authorization"), "Bearer " + fake_.token());
  const auto pages = requests("GET", "/api/libraries/lib_audiobooks/items");
  ASSERT_EQ(pages.size(), 1u);
  // Pages hold 500 items and start at 0. This one returns a single item, and a page that is not
  // full ends the paging without another request.
  EXPECT_EQ(pages[0].target, "/api/libraries/lib_audiobooks/items?limit=500&page=0");
  EXPECT_TRUE(requests("PATCH").empty());
}

// After the purge the command reads the genre list again, and that second look decides the wording
// of the result. Each row prepares the two looks and the purge reply, then names the final text,
// lines that must be printed and the exact POST routes used.
TEST_F(Maintenance, ClearAllGenresOutcomes) {
  struct Case {
    const char* name;
    std::vector<fakes::AbsReply> filterdata;  // first and second answers
    std::optional<fakes::AbsReply> purge;
    std::string want;
    std::vector<std::string> lines;
    std::vector<std::string> posts;
  };
  const fakes::AbsReply html404{.status = 404, .body = "<pre>Cannot POST</pre>", .content_type = "text/html"};
  // With nothing unused there is no purge at all. A failed second look is not an error, since the
  // result then only says that the cache was purged. A 404 from the purge route leads to the route
  // of the library, but a 401 does not. In both of those rows the result still follows the second
  // look, where "Old" is gone.
  const Case cases[] = {
      {"nothing unused",
       {{.body = R"({"genres":["Fantasy"]})"}},
       std::nullopt,
       "No unused genres found - all 1 genres are assigned to at least one book",
       {},
       {}},
      {"names remain",
       {{.body = R"({"genres":["Fantasy","Old"]})"}, {.body = R"({"genres":["Fantasy","Old"]})"}},
       std::nullopt,
       "Found 1 genres not currently assigned to books: Old. No book carries them; the server's own genre list "
       "still shows them because it keeps that list for up to 30 minutes (a cache purge does not refresh it). They "
       "drop out when it refreshes, or when ABS restarts.",
       {"ℹ️ 1 unused genres still listed until the server refreshes its genre list"},
       {"/api/cache/purge"}},
      {"second look fails",
       {{.body = R"({"genres":["Fantasy","Old","Older"]})"}, {.status = 503, .body = "busy", .content_type = "text/plain"}},
       std::nullopt,
       "Purged cache for 2 unused genres: Old, Older. Refresh the ABS page to see updated genre list.",
       {},
       {"/api/cache/purge"}},
      {"purge route missing: the per-library route is tried",
       {{.body = R"({"genres":["Fantasy","Old"]})"}},
       html404,
       "Successfully cleared 1 unused genres! (2 → 1 genres in dropdown)",
       {"⚠️ Cache purge returned status: 404 Not Found"},
       {"/api/cache/purge", "/api/libraries/lib_audiobooks/purge-cache"}},
      {"purge refused",
       {{.body = R"({"genres":["Fantasy","Old"]})"}},
       fakes::AbsReply{.status = 401, .body = "Unauthorized", .content_type = ""},
       "Successfully cleared 1 unused genres! (2 → 1 genres in dropdown)",
       {"⚠️ Cache purge returned status: 401 Unauthorized"},
       {"/api/cache/purge"}},
  };
  fake_.add_book(book("a", "A", {"Fantasy"}));
  for (const Case& c : cases) {
    // The fake server's request log keeps growing through the loop, so the POSTs of one case are
    // those recorded after this count.
    const std::size_t posts_before = requests("POST").size();
    // Queued replies are used in order. A row with a single one leaves the second look to the fake
    // server, which knows only the "Fantasy" of the one book added above.
    for (const auto& reply : c.filterdata) fake_.enqueue("GET /api/libraries/:id/filterdata", reply);
    if (c.purge) fake_.enqueue("POST /api/cache/purge", *c.purge);
    auto [r, out] = with_stdout([] { return m::clear_all_genres(kNoWait); });
    EXPECT_EQ(r.value(), c.want) << c.name;
    for (const auto& line : c.lines) EXPECT_THAT(out, HasSubstr(line + "\n")) << c.name;
    std::vector<std::string> posts;
    const auto all = requests("POST");
    for (std::size_t i = posts_before; i < all.size(); ++i) posts.push_back(all[i].path);
    EXPECT_EQ(posts, c.posts) << c.name;
  }
}

TEST_F(Maintenance, ClearAllGenresPagesThroughTheListing) {
  // A full first page asks for the next one, which is empty.
  for (int i = 0; i < 500; ++i) fake_.add_book(book("", "B" + std::to_string(i), {"Fantasy"}, 0));
  EXPECT_EQ(m::clear_all_genres(kNoWait).value(),
            "No unused genres found - all 1 genres are assigned to at least one book");
  EXPECT_EQ(requests("GET", "/api/libraries/lib_audiobooks/items").size(), 2u);
  EXPECT_EQ(requests("POST").size(), 0u);
}

// The same full page answers every request, so no short page ever ends the paging and only the
// page limit can. Reaching it is a warning and not a failure: the command goes on with the genres
// collected so far and still removes "Late".
TEST_F(Maintenance, ClearAllGenresStopsAfterPage100) {
  json page = {{"results", json::array()}};
  for (int i = 0; i < 500; ++i)
    page["results"].push_back({{"id", "i" + std::to_string(i)}, {"media", {{"metadata", {{"genres", {"Fantasy"}}}}}}});
  fake_.script("GET /api/libraries/:id/items", {.body = page.dump()});
  fake_.enqueue("GET /api/libraries/:id/filterdata", {.body = R"({"genres":["Fantasy","Late"]})"});
  fake_.enqueue("GET /api/libraries/:id/filterdata", {.body = R"({"genres":["Fantasy"]})"});
  auto [r, out] = with_stdout([] { return m::clear_all_genres(kNoWait); });
  EXPECT_EQ(r.value(), "Successfully cleared 1 unused genres! (2 → 1 genres in dropdown)");
  EXPECT_THAT(out, HasSubstr("⚠️ Reached page limit, library may have >50,000 items\n"));
  const auto pages = requests("GET", "/api/libraries/lib_audiobooks/items");
  // Pages 0 to 100 are 101 requests, or 50,500 items at 500 each.
  ASSERT_EQ(pages.size(), 101u);
  EXPECT_EQ(pages.back().param("page"), "100");
}

// Genres on a page that could not be read would look unused, so any page failure ends the run
// before the purge. The prefix "Failed to fetch items" marks an error status, while a body that
// cannot be decoded keeps the reader's own text.
TEST_F(Maintenance, ClearAllGenresPageFailuresEndTheRunWithoutPurge) {
  struct Case {
    const char* name;
    fakes::AbsReply reply;
    std::string want;
  };
  const Case cases[] = {
      {"status", {.status = 500, .body = "x", .content_type = "text/plain"}, "Failed to fetch items: Server answered 500 Internal Server Error: x"},
      {"unknown library", {.status = 404, .body = "Library not found", .content_type = "text/html"},
       "Failed to fetch items: Server answered 404 Not Found: Library not found"},
  };
  for (const Case& c : cases) {
    fake_.enqueue("GET /api/libraries/:id/items", c.reply);
    EXPECT_EQ(m::clear_all_genres(kNoWait).error(), c.want) << c.name;
  }
  fake_.enqueue("GET /api/libraries/:id/items", {.body = R"({"results":[{"id":"x"}]})"});
  auto unreadable = m::clear_all_genres(kNoWait);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_FALSE(unreadable.error().starts_with("Failed to fetch items")) << unreadable.error();
  EXPECT_EQ(requests("POST").size(), 0u);

  // Page 0 is sent on to an address where nothing answers.
  fake_.enqueue("GET /api/libraries/:id/items",
                {.status = 302, .body = "", .content_type = "", .headers = {{"Location", "http://127.0.0.1:1/items"}}});
  // The client follows the redirect and then fails to connect. A failure of this kind names the
  // page number, which the status errors above do not.
  auto dropped = m::clear_all_genres(kNoWait);
  EXPECT_THAT(dropped.error(), testing::StartsWith("Failed to fetch items page 0: "));
}

// ---- authors ----

json listing_of(const std::vector<json>& metadata) {
  // Builds a listing from metadata objects alone, numbering the ids i0, i1 and so on. The array is
  // created explicitly so that an empty input gives an empty list and not null.
  json results = json::array();
  int n = 0;
  for (const auto& meta : metadata) results.push_back({{"id", "i" + std::to_string(n++)}, {"media", {{"metadata", meta}}}});
  return {{"results", results}};
}

std::vector<json> times(int n, const json& meta) { return std::vector<json>(static_cast<std::size_t>(n), meta); }

// Joins two item lists inside the table below, as in 51 items of one author followed by 50 of
// another. The first list is taken by value, so the caller's list stays unchanged.
std::vector<json> operator+(std::vector<json> a, const std::vector<json>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// An author is suspicious above 50 items: 51 is reported and 50 is not. Names are compared as
// exact texts, so "Jane Doe" and "jane doe " with 26 items each stay below the limit, although
// together they make 52.
TEST_F(Maintenance, AuthorStats) {
  const json none = json::object();
  struct Case {
    const char* name;
    std::vector<json> items;
    std::string want;
  };
  // A book counts for its first listed author only. Without a usable name it goes to "Unknown",
  // whether the fields are missing, null or an empty list, so 30 and 21 items make 51. An empty
  // authorName is a name of its own and is not merged with "Unknown". Results are sorted by name
  // and not by count, so A with 51 comes before B with 52.
  const Case cases[] = {
      {"empty", {}, "0 items, no suspicious author counts found"},
      {"51 and 50", times(51, {{"authorName", "Prolific"}}) + times(50, {{"authorName", "Busy"}}),
       "101 items, suspicious: Prolific: 51"},
      {"empty name is its own author", times(26, {{"authorName", ""}}) + times(26, none),
       "52 items, no suspicious author counts found"},
      {"empty name counted", times(51, {{"authorName", ""}}), "51 items, suspicious: : 51"},
      {"no author at all", times(30, none) + times(21, {{"authors", json::array()}, {"authorName", nullptr}}),
       "51 items, suspicious: Unknown: 51"},
      {"first listed author", times(51, {{"authors", {{{"id", "a1"}, {"name", "Ann"}}, {{"name", "Bo"}}}}}),
       "51 items, suspicious: Ann: 51"},
      {"exact texts", times(26, {{"authorName", "Jane Doe"}}) + times(26, {{"authorName", "jane doe "}}),
       "52 items, no suspicious author counts found"},
      {"two", times(52, {{"authorName", "B"}}) + times(51, {{"authorName", "A"}}), "103 items, suspicious: A: 51, B: 52"},
  };
  for (const Case& c : cases) {
    fake_.enqueue("GET /api/libraries/:id/items", {.body = listing_of(c.items).dump()});
    EXPECT_EQ(m::get_author_stats().value(), c.want) << c.name;
  }
  fake_.enqueue("GET /api/libraries/:id/items", {.status = 401, .body = "Unauthorized", .content_type = ""});
  auto refused = m::get_author_stats();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Server answered 401 Unauthorized: Unauthorized");
}

struct Files {
  test_support::TempDir dir;
  // Writes a silent file in the given format and then its tags, and returns the path. The checks
  // are EXPECT, because ASSERT cannot be used in a function that returns a value, so the path
  // comes back even when writing failed. With empty props the tagging step is skipped.
  std::string make(const std::string& name, audio::Format f, const audio::Properties& props) {
    const auto path = dir.path() / name;
    EXPECT_TRUE(audio::write_silence(f, 1.0, path)) << name;
    if (!props.empty()) {
      EXPECT_TRUE(audio::set_tags(path, props)) << name;
    }
    return path.string();
  }
};

TEST(ReadAuthorFromFile, PrimaryTagAlbumArtistFirst) {
  Files fx;
  // The file first gets an ID3v2 artist, which is then stripped before an ID3v1 tag is added. Only
  // the ID3v1 artist remains, and the reader must not fall back to it.
  const std::string id3v1_only = fx.make("v1.mp3", audio::Format::Mp3, {{"ARTIST", {"Old"}}});
  ASSERT_TRUE(audio::strip_id3v2(id3v1_only));
  ASSERT_TRUE(audio::add_id3v1(id3v1_only, "T", "Only V1"));
  const auto folder = fx.dir.path() / "folder.mp3";
  fs::create_directories(folder);
  // Opening a FIFO for reading blocks until a writer appears, and none ever does here. If the
  // reader opened it, the test would hang instead of failing.
  const auto fifo = fx.dir.path() / "pipe.mp3";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto text = fx.dir.path() / "notes.txt";
  std::ofstream(text) << "ARTIST=Nobody";
  const auto link = fx.dir.path() / "link.mp3";
  const std::string both = fx.make("both.mp3", audio::Format::Mp3, {{"ALBUMARTIST", {"X"}}, {"ARTIST", {"Y"}}});
  fs::create_symlink(both, link);

  struct Case {
    const char* name;
    std::string path;
    std::optional<std::string> want;
  };
  // The album artist comes before the artist, and it wins even when it is empty: the result is
  // then an empty text and not "Y". Nullopt is kept for files without either tag and for paths
  // that are not readable audio files. A symbolic link is judged by its target.
  const Case cases[] = {
      {"album artist before artist", both, "X"},
      {"artist alone", fx.make("a.mp3", audio::Format::Mp3, {{"ARTIST", {"Y"}}}), "Y"},
      {"empty album artist", fx.make("e.m4b", audio::Format::M4a, {{"ALBUMARTIST", {""}}, {"ARTIST", {"Y"}}}), ""},
      {"m4b", fx.make("b.m4b", audio::Format::M4a, {{"ALBUMARTIST", {"Octavia"}}, {"ARTIST", {"N"}}}), "Octavia"},
      {"flac", fx.make("c.flac", audio::Format::Flac, {{"ARTIST", {"Vorbis Person"}}}), "Vorbis Person"},
      {"no artist", fx.make("t.mp3", audio::Format::Mp3, {{"TITLE", {"Only"}}}), std::nullopt},
      {"other tags are not read", id3v1_only, std::nullopt},
      {"link to a regular file", link.string(), "X"},
      {"missing", (fx.dir.path() / "none.mp3").string(), std::nullopt},
      {"folder", folder.string(), std::nullopt},
      {"fifo is never opened", fifo.string(), std::nullopt},
      {"unknown extension", text.string(), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(m::read_author_from_file(c.path), c.want) << c.name;
}

TEST(ReadAuthorFromFile, OpensForReadingOnly) {
  // A file opened for writing reports "closed after writing" on close even when nothing was
  // written, whoever the process runs as.
  Files fx;
  for (auto [name, format] : {std::pair{"w.mp3", audio::Format::Mp3}, std::pair{"w.m4b", audio::Format::M4a},
                              std::pair{"w.flac", audio::Format::Flac}}) {
    const std::string path = fx.make(name, format, {{"ARTIST", {"Ann"}}});
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The watch is added after the file has been made, so the writes of the setup are not among
    // the events.
    ASSERT_GE(::inotify_add_watch(fd, path.c_str(), IN_CLOSE_WRITE | IN_CLOSE_NOWRITE), 0);
    EXPECT_EQ(m::read_author_from_file(path), std::optional<std::string>("Ann")) << name;
    std::uint32_t seen = 0;
    // The buffer is read through inotify_event pointers below and therefore needs the alignment of
    // that type.
    alignas(inotify_event) char buf[4096];
    pollfd p{fd, POLLIN, 0};
    // Events are collected until none arrives for 100 ms. The masks are joined into one value,
    // because one read can deliver several events and their order does not matter.
    while (::poll(&p, 1, 100) > 0) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
        seen |= e->mask;
        // Each record is a fixed header followed by len bytes of name, so the step to the next one
        // has to be taken from the record itself.
        off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    ::close(fd);
    // This check gives the next one its meaning: it proves that the file was opened and that the
    // watch worked. Without it, a reader that never touched the file would pass as well.
    EXPECT_TRUE(seen & IN_CLOSE_NOWRITE) << name;
    EXPECT_FALSE(seen & IN_CLOSE_WRITE) << name;
  }
}

// A full item as the server details it, with the given files as (ext, path).
json item_with_files(const std::string& id, const std::string& author, const std::string& title,
                     const std::vector<std::pair<json, json>>& files) {
  // Extension and path are json values so that a case can pass null, which leaves the key out of
  // the item altogether. An empty author gives an item with an empty authors list.
  json lib = json::array();
  for (const auto& [ext, path] : files) {
    json meta = {{"filename", "f"}};
    if (!ext.is_null()) meta["ext"] = ext;
    if (!path.is_null()) meta["path"] = path;
    lib.push_back({{"ino", "1"}, {"metadata", meta}, {"fileType", "audio"}});
  }
  json authors = json::array();
  if (!author.empty()) authors.push_back({{"id", "au_" + id}, {"name", author}});
  return {{"id", id},
          {"path", "/audiobooks/" + id},
          {"media", {{"metadata", {{"title", title}, {"authors", authors}}}, {"audioFiles", json::array()}}},
          {"libraryFiles", lib}};
}

TEST_F(Maintenance, FixAuthorMismatchesFromTheFilesTags) {
  Files fx;
  const std::string le_guin = fx.make("a.mp3", audio::Format::Mp3, {{"ARTIST", {"Ursula K. Le Guin"}}});
  const std::string butler = fx.make("b.m4b", audio::Format::M4a, {{"ALBUMARTIST", {"Octavia E. Butler"}}, {"ARTIST", {"Reader"}}});
  const std::string unknown = fx.make("u.mp3", audio::Format::Mp3, {{"ARTIST", {"UNKNOWN"}}});
  const std::string empty_album = fx.make("e.m4b", audio::Format::M4a, {{"ALBUMARTIST", {""}}, {"ARTIST", {"Y"}}});
  const std::string rowling = fx.make("r.mp3", audio::Format::Mp3, {{"ARTIST", {"J.K. Rowling"}}});
  const std::string pair = fx.make("p.mp3", audio::Format::Mp3, {{"ARTIST", {"Ann Lee & Bo Park"}}});
  const std::string comma_pair = fx.make("c.mp3", audio::Format::Mp3, {{"ARTIST", {"Wendell Ash, Imogen Ash"}}});
  const std::string surname_first = fx.make("s.mp3", audio::Format::Mp3, {{"ARTIST", {"Le Guin, Ursula K."}}});
  const auto fifo = fx.dir.path() / "pipe.mp3";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string cover = fx.make("cover.mp3", audio::Format::Mp3, {{"ARTIST", {"Cover Person"}}});
  const auto notes = fx.dir.path() / "notes.txt";
  std::ofstream(notes) << "x";

  // The first entry with an audio extension decides, so "mp3" skips the cover and ignores the
  // second audio file. Extensions and names are compared without regard to case. A tag of
  // "UNKNOWN" or an empty album artist changes nothing. "Wendell Ash, Imogen Ash" is split into
  // two people, but "Le Guin, Ursula K." stays one name. The last item shows that the run goes on
  // after errors.
  const std::vector<json> items = {
      item_with_files("mp3", "Wrong Person", "Earthsea", {{".jpg", "/x/cover.jpg"}, {".mp3", le_guin}, {".mp3", butler}}),
      item_with_files("m4b", "Someone Else", "Kindred", {{".M4B", butler}}),
      item_with_files("same", "ursula k. le guin", "Same", {{".mp3", le_guin}}),
      item_with_files("unk", "Someone", "Unk", {{".mp3", unknown}}),
      item_with_files("emptyalbum", "Someone", "EA", {{".m4b", empty_album}}),
      item_with_files("famous", "JK Rowling", "HP", {{".mp3", rowling}}),
      item_with_files("noauthor", "", "Nobody's", {{".mp3", pair}}),
      item_with_files("commapair", "Unknown", "Small Hours", {{".mp3", comma_pair}}),
      item_with_files("surnamefirst", "Unknown", "Earthsea Again", {{".mp3", surname_first}}),
      item_with_files("noaudio", "A", "NA", {{".jpg", cover}, {nullptr, le_guin}}),
      item_with_files("nopath", "A", "NP", {{".mp3", nullptr}, {".mp3", le_guin}}),
      item_with_files("txtpath", "A", "TP", {{".mp3", notes.string()}}),
      item_with_files("fifo", "A", "Fifo", {{".mp3", fifo.string()}}),
      item_with_files("p404", "Wrong", "P404", {{".mp3", le_guin}}),
      item_with_files("vanished", "Wrong", "Vanished", {{".mp3", le_guin}}),
      item_with_files("last", "Wrong", "Last", {{".mp3", le_guin}}),
  };
  // The item "vanished" is in the listing but not on the server, so the request for its details
  // gets a 404. The short listing carries no files, which is why details are fetched at all.
  for (const auto& it : items) {
    if (it["id"] != "vanished") fake_.add_item(it);
  }
  fake_.script("GET /api/libraries/:id/items", {.body = listing(items)});
  fake_.script("PATCH /api/items/p404/media", {.status = 404, .body = "Not Found", .content_type = "text/plain"});

  auto [r, out] = with_stdout([] { return m::fix_author_mismatches(); });
  // The figures cover all 16 items: 7 + 4 + 3 + 2. The two errors are p404, whose update is
  // refused, and vanished, whose details cannot be fetched.
  EXPECT_EQ(r.value(), "Fixed 7 mismatches, skipped 4 (matched), 3 no audio file, 2 errors");
  EXPECT_THAT(out, HasSubstr("🔧 Fixing author mismatch: 'Wrong Person' -> 'Ursula K. Le Guin' for 'Earthsea'\n"));
  EXPECT_THAT(out, HasSubstr("🔧 Fixing famous author mismatch: 'JK Rowling' -> 'J.K. Rowling' for 'HP'\n"));
  EXPECT_THAT(out, HasSubstr("🔧 Fixing author mismatch: '' -> 'Ann Lee & Bo Park' for 'Nobody's'\n"));
  EXPECT_THAT(out, HasSubstr("❌ Failed to update p404: Server answered 404 Not Found: Not Found\n"));
  EXPECT_THAT(out, HasSubstr("❌ Error fetching vanished: Server answered 404 Not Found: Not Found\n"));

  // Keyed by path, so the comparison below does not depend on the order of the updates. It has
  // eight entries for seven fixes, because the refused PATCH to p404 was sent too.
  std::map<std::string, json> patched;
  for (const auto& p : requests("PATCH")) patched[p.path] = json::parse(p.body);
  auto authors = [](const char* name) { return json{{"metadata", {{"authors", {{{"name", name}}}}}}}; };
  // A tag naming several people by their full names gives one author entry each.
  auto two = [](const char* a, const char* b) {
    return json{{"metadata", {{"authors", {{{"name", a}}, {{"name", b}}}}}}};
  };
  EXPECT_EQ(patched, (std::map<std::string, json>{{"/api/items/mp3/media", authors("Ursula K. Le Guin")},
                                                  {"/api/items/m4b/media", authors("Octavia E. Butler")},
                                                  {"/api/items/famous/media", authors("J.K. Rowling")},
                                                  {"/api/items/noauthor/media", two("Ann Lee", "Bo Park")},
                                                  {"/api/items/commapair/media", two("Wendell Ash", "Imogen Ash")},
                                                  {"/api/items/surnamefirst/media", authors("Le Guin, Ursula K.")},
                                                  {"/api/items/p404/media", authors("Ursula K. Le Guin")},
                                                  {"/api/items/last/media", authors("Ursula K. Le Guin")}}));
  const json m4b_authors = fake_.item("m4b")->at("media").at("metadata").at("authors");
  ASSERT_EQ(m4b_authors.size(), 1u);
  EXPECT_EQ(m4b_authors[0]["name"], "Octavia E. Butler");
}

// A full item with several authors and one audio file.
json item_by(const std::string& id, const std::vector<std::string>& names, const std::string& file) {
  // Starts from an item without authors and appends the given names, numbering their ids by the
  // current length of the list: au_0, au_1 and so on. The id also serves as the title.
  json it = item_with_files(id, "", id, {{".mp3", file}});
  for (const auto& n : names)
    it["media"]["metadata"]["authors"].push_back({{"id", "au_" + std::to_string(it["media"]["metadata"]["authors"].size())}, {"name", n}});
  return it;
}

// A file tag naming one of a book's authors is no mismatch; one naming someone new adds them; only
// one naming none of them replaces the list. The reply counts the books the server changed.
TEST_F(Maintenance, FixAuthorMismatchesKeepsEveryCoAuthor) {
  Files fx;
  const auto tagged = [&](const char* file, const char* artist) {
    return fx.make(file, audio::Format::Mp3, {{"ARTIST", {artist}}});
  };
  // The tag "Ursula K. Le Guin" matches the listed "Le Guin, Ursula K.", so the order of the name
  // parts does not matter, nor does the place of the author in the list. "Imogen Ash & Wendell
  // Ash" names both authors in the other order and is a match as well. "Ann Lee & Bo Park" keeps
  // Ann Lee and adds Bo Park.
  const std::vector<json> items = {
      item_by("duo", {"Mirela Kostova", "Le Guin, Ursula K."}, tagged("d.mp3", "Ursula K. Le Guin")),
      item_by("trio", {"Walter M. Miller Jr.", "Дмитрий Глуховский", "李娜"}, tagged("t.mp3", "Дмитрий Глуховский")),
      item_by("both", {"Wendell Ash", "Imogen Ash"}, tagged("b.mp3", "Imogen Ash & Wendell Ash")),
      item_by("addone", {"Ann Lee"}, tagged("a.mp3", "Ann Lee & Bo Park")),
      item_by("wrong", {"Wrong Person"}, tagged("w.mp3", "Octavia E. Butler")),
      item_by("noop", {"Someone Else"}, tagged("n.mp3", "Octavia E. Butler")),
  };
  for (const auto& it : items) fake_.add_item(it);
  fake_.script("GET /api/libraries/:id/items", {.body = listing(items)});
  // The server changed nothing for this one: its answer has no "updated".
  fake_.script("PATCH /api/items/noop/media", {.body = R"({"libraryItem": {}})"});

  // Fixed are addone and wrong. The four skipped are duo, trio and both, which match, and noop,
  // whose update was sent but changed nothing on the server.
  EXPECT_EQ(m::fix_author_mismatches().value(), "Fixed 2 mismatches, skipped 4 (matched), 0 no audio file, 0 errors");
  std::map<std::string, json> patched;
  for (const auto& p : requests("PATCH")) patched[p.path] = json::parse(p.body).at("metadata").at("authors");
  const auto names = [](std::vector<std::string> list) {
    json out = json::array();
    for (const auto& n : list) out.push_back({{"name", n}});
    return out;
  };
  EXPECT_EQ(patched, (std::map<std::string, json>{{"/api/items/addone/media", names({"Ann Lee", "Bo Park"})},
                                                  {"/api/items/wrong/media", names({"Octavia E. Butler"})},
                                                  {"/api/items/noop/media", names({"Octavia E. Butler"})}}));
  // A match leaves the stored spelling alone: the surname-first form is not rewritten to the form
  // used in the tag.
  const json duo = fake_.item("duo")->at("media").at("metadata").at("authors");
  ASSERT_EQ(duo.size(), 2u);
  EXPECT_EQ(duo[1]["name"], "Le Guin, Ursula K.");
}

TEST_F(Maintenance, FixAuthorMismatchesUsesFilesTheListingCarries) {
  Files fx;
  const std::string file = fx.make("a.mp3", audio::Format::Mp3, {{"ARTIST", {"Ursula K. Le Guin"}}});
  const std::string other = fx.make("b.mp3", audio::Format::Mp3, {{"ARTIST", {"Someone Else Entirely"}}});
  // On the server both items have no files, so a command that fetched the details would find
  // nothing to read. The fix for x can only come from the files in the listing.
  fake_.add_item(item_with_files("x", "Wrong", "X", {}));
  fake_.add_item(item_with_files("y", "Wrong", "Y", {}));
  // Extensions without the dot, in any case; the first audio entry decides even when unreadable.
  const json body = {{"results",
                      {{{"id", "x"},
                        {"media", {{"metadata", {{"title", "X"}, {"authorName", "Wrong"}}}}},
                        {"libraryFiles", {{{"metadata", {{"ext", "MP3"}, {"path", file}}}}}}},
                       {{"id", "y"},
                        {"media", {{"metadata", {{"title", "Y"}, {"authorName", "Wrong"}}}}},
                        {"libraryFiles",
                         {{{"metadata", {{"ext", "mp3"}, {"path", (fx.dir.path() / "missing.mp3").string()}}}},
                          {{"metadata", {{"ext", "mp3"}, {"path", other}}}}}}}}}};
  fake_.enqueue("GET /api/libraries/:id/items", {.body = body.dump()});
  // For y the first audio entry points to a missing file, which counts as skipped and not as an
  // error. The tag of the second file is not used in its place.
  EXPECT_EQ(m::fix_author_mismatches().value(), "Fixed 1 mismatches, skipped 1 (matched), 0 no audio file, 0 errors");
  EXPECT_TRUE(requests("GET", "/api/items/").empty());
  ASSERT_EQ(requests("PATCH").size(), 1u);
  EXPECT_EQ(requests("PATCH")[0].path, "/api/items/x/media");
}

}  // namespace
