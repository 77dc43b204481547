// The push to the Audiobookshelf server in process: the media update body, path normalizing and
// matching, the library listing and its 300 s reuse, the media update's answers and the retries
// of the push by server id, against the fake server on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cache/cache.h"
#include "commands/abs_held.h"
#include "commands/abs_push.h"

#include "abs_cache/cache.h"
#include "fakes/abs.h"
#include "platform/json_record.h"
#include "support/test_support.h"

namespace {

namespace abs = commands::abs;
namespace fs = std::filesystem;
using nlohmann::json;
using scanner::types::BookMetadata;
using scanner::types::SeriesInfo;
using testing::ElementsAre;

// Sets the title and leaves the other fields at their defaults, so a test that starts from this
// book knows that whatever else turns up in a payload comes from a field it set itself.
BookMetadata titled(std::string title) {
  BookMetadata m;
  m.title = std::move(title);
  return m;
}

// Each case compares the whole JSON body, so a key that should have been left out fails the case
// just as a wrong value does. Object keys compare without regard to order, while the entries of
// arrays such as tags, authors and series must also come in the order given.
TEST(UpdatePayload, FieldsAsTheServerStoresThem) {
  struct Case {
    const char* what;
    BookMetadata book;
    json want;
  };
  std::vector<Case> cases;
  // A book without series sends nothing for series: an empty list would remove the server's.
  cases.push_back({"title only", titled("Dune"), {{"metadata", {{"title", "Dune"}}}}});
  {
    // The empty subtitle is set but missing from the expected body: an empty text counts as
    // nothing to send. The narrator text is split at the comma into two names. The genre "not a
    // genre" goes through untouched, unlike unknown tags, which a later case expects to be
    // dropped.
    BookMetadata m = titled("T");
    m.narrator = "Scott Brick, Katherine Kellgren";
    m.subtitle = "";
    m.year = "1965";
    m.genres = {"Science Fiction", "not a genre"};
    m.isbn = "9780441013593";
    m.publisher = "Ace";
    m.description = "Desert planet.";
    cases.push_back({"optional texts",
                     m,
                     {{"metadata",
                       {{"title", "T"},
                        {"publishedYear", "1965"},
                        {"narrators", {"Scott Brick", "Katherine Kellgren"}},
                        {"genres", {"Science Fiction", "not a genre"}},
                        {"isbn", "9780441013593"},
                        {"publisher", "Ace"},
                        {"description", "Desert planet."}}}}});
  }
  {
    // The credit splits at "&" and ";" but not at the comma inside "Le Guin, Ursula K.", which
    // stays one author. The narrator text in the case above does split at its comma, so the two
    // fields cannot be checked with the same input. The ids are made up by position: new-1, new-2,
    // new-3.
    BookMetadata m = titled("T");
    m.author = "Le Guin, Ursula K. & Ann Leckie; Bob Reyes";
    cases.push_back({"authors split as the scan splits credits, numbered without gaps",
                     m,
                     {{"metadata",
                       {{"title", "T"},
                        {"authors",
                         {{{"id", "new-1"}, {"name", "Le Guin, Ursula K."}},
                          {{"id", "new-2"}, {"name", "Ann Leckie"}},
                          {{"id", "new-3"}, {"name", "Bob Reyes"}}}}}}}});
  }
  {
    BookMetadata m = titled("T");
    m.author = " \t ";
    m.sequence = "3";  // without a series: not sent
    cases.push_back({"blank author, lone sequence", m, {{"metadata", {{"title", "T"}}}}});
  }
  {
    // The list and the single series fields are both filled, so the case shows which one is read:
    // "Other" with sequence 9 must not appear. The second entry has no sequence, and its object
    // then holds the name alone rather than a null sequence.
    BookMetadata m = titled("T");
    m.all_series = {SeriesInfo{"Dune", "2", std::nullopt}, SeriesInfo{"Dune Chronicles", std::nullopt, std::nullopt}};
    m.series = "Other";
    m.sequence = "9";
    cases.push_back({"all_series wins over series",
                     m,
                     {{"metadata",
                       {{"title", "T"},
                        {"series", {{{"name", "Dune"}, {"sequence", "2"}}, {{"name", "Dune Chronicles"}}}}}}}});
  }
  {
    BookMetadata m = titled("T");
    m.series = "Saga";
    m.sequence = "2.5";
    cases.push_back({"single series with a string sequence",
                     m,
                     {{"metadata", {{"title", "T"}, {"series", {{{"name", "Saga"}, {"sequence", "2.5"}}}}}}}});
  }
  {
    // The dna tags are mixed in among the others on purpose. The unknown tag is dropped,
    // "space-opera" moves to the front, and the two dna tags follow in their own order. The tags
    // key sits beside "metadata" in the body, not inside it.
    BookMetadata m = titled("T");
    m.tags = {"dna:pacing:fast", "zzqx-no-such-tag", "space-opera", "dna:mood:dark:3"};
    cases.push_back({"tags policed, dna tags kept after",
                     m,
                     {{"metadata", {{"title", "T"}}}, {"tags", {"space-opera", "dna:pacing:fast", "dna:mood:dark:3"}}}});
  }
  {
    // When the policy leaves no tag, the tags key is missing altogether instead of being an empty
    // list. The authors and narrators come from the list fields here, since the single text fields
    // are unset, and a listed author still gets a numbered id.
    BookMetadata m = titled("T");
    m.tags = {"zzqx-no-such-tag"};
    m.authors = {"Listed Author"};
    m.narrators = {"Listed Narrator"};
    m.asin = "B000";
    m.language = "English";
    m.explicit_ = true;
    cases.push_back({"tags emptied by the policy; the lists, asin, language and explicit sent",
                     m,
                     {{"metadata",
                       {{"title", "T"},
                        {"authors", {{{"id", "new-1"}, {"name", "Listed Author"}}}},
                        {"narrators", {"Listed Narrator"}},
                        {"asin", "B000"},
                        {"language", "English"},
                        {"explicit", true}}}}});
  }
  {
    // The title is handled like the optional texts: an empty one is left out, so the body carries
    // the subtitle alone.
    BookMetadata m = titled("");
    m.subtitle = "Sub";
    cases.push_back({"empty title left out", m, {{"metadata", {{"subtitle", "Sub"}}}}});
  }
  for (const auto& c : cases) EXPECT_EQ(abs::build_update_payload(c.book), c.want) << c.what;

  // Keys in byte order, as the server receives them.
  BookMetadata m = titled("T");
  // The table above cannot see key order, because JSON objects compare equal whatever order they
  // were filled in. Comparing the dumped text pins it: authors, publishedYear, title, and id
  // before name inside the author.
  m.author = "A";
  m.year = "2000";
  EXPECT_EQ(abs::build_update_payload(m).dump(),
            R"({"metadata":{"authors":[{"id":"new-1","name":"A"}],"publishedYear":"2000","title":"T"}})");
}

// Surrounding blanks go, backslashes become slashes, and trailing slashes are cut. The root is the
// exception: "/" and "///" both end as "/", because cutting the last slash would turn the root
// into an empty path, which is what a blank input gives.
TEST(NormalizePath, Forms) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  C:\\Books\\Dune\\\\ ", "C:/Books/Dune"}, {"/a/b///", "/a/b"}, {"/", "/"}, {"///", "/"},
      {"", ""},                                    {" \t", ""},         {"a", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(abs::normalize_path(c.in), c.want) << c.in;
}

// Builds a listing from (id, path) pairs by way of make_listing, so that paths are normalized and
// indexed as in the code under test. The items keep the order of the pairs, which matters when two
// of them share a path.
abs::Listing listing_of(const std::vector<std::pair<std::string, std::string>>& id_paths) {
  std::vector<abs::AbsLibraryItem> items;
  for (const auto& [id, path] : id_paths) items.push_back({id, path, false});
  return abs::make_listing(items);
}

// The listing is chosen so that near misses exist: "Dune" is also the end of "Children of Dune",
// two items share the folder name "Collected", and one item is a bare name without any folder. A
// matcher that compared raw text endings would pick wrong items here.
TEST(FindMatchingItem, StepsAndWholePartSuffixes) {
  const abs::Listing listing = listing_of({
      {"dune", "/x/Dune"},
      {"children", "/x/Children of Dune"},
      {"tagged", "/lib/Author/Title [B000123]"},
      {"two-a", "/a/Collected"},
      {"two-b", "/b/Collected"},
      {"upper", "/lib/Shout/BOOK.MP3"},
      {"nested", "/srv/Saga/Book One"},
      {"plain", "Solo"},
  });
  // Two rows look alike but differ: "Dune" finds nothing because the item's key is "/x/Dune" and a
  // single part is not looked up by name, while "Solo" is itself a key and matches exactly.
  // "/q/Solo" has two parts, so its last part may match by name. In the row with "disc 1", the
  // root is unknown and the disc folder has to be passed over before "Title [B000123]" is found.
  struct Case {
    std::string path;
    std::optional<std::string> want;  // item id; none for no match
  } cases[] = {
      {"/x/Dune", "dune"},
      {"/x/Children of Dune", "children"},
      {"/home/me/copy/Dune/01.mp3", "dune"},      // other root, book folder by name
      {"/x/Dune/01.mp3", "dune"},                 // never "Children of Dune"
      {"/elsewhere/Of Dune/01.mp3", std::nullopt},  // a part of a name is no match
      {"/mnt/Title [B000123]/disc 1/01.m4b", "tagged"},
      {"/mnt/shout/BOOK.MP3", "upper"},           // capital extension: the file name is the name
      {"/srv/Saga/Book One/Disc 2/x.m4a", "nested"},  // via the ancestor step
      {"Dune", std::nullopt},                     // one part: no suffix step
      {"Solo", "plain"},
      {"/q/Solo", "plain"},
      {"/nothing/here.mp3", std::nullopt},
  };
  for (const auto& c : cases) {
    // The result has three states: an error for an ambiguous name, a success holding no item for
    // no match, and a success holding an item. The success is asserted first because the lines
    // below look inside the result.
    const auto got = abs::find_matching_item(c.path, listing);
    ASSERT_TRUE(got.ok()) << c.path << ": " << got.error();
    if (c.want) {
      ASSERT_TRUE(got->has_value()) << c.path;
      EXPECT_EQ((*got)->id, *c.want) << c.path;
    } else {
      // The id in the message is read only if the expectation fails, and in that case there is an
      // item to read it from.
      EXPECT_FALSE(got->has_value()) << c.path << " matched " << (*got)->id;
    }
  }

  // Two items named alike: no match, with the reason; an exact key or an ancestor still wins.
  const auto ambiguous = abs::find_matching_item("/mnt/Collected/01.mp3", listing);
  // An ambiguous name is an error and not an empty result, so that a caller can report the book
  // with its reason instead of listing it as unknown. The text names the folder and both server
  // paths.
  ASSERT_FALSE(ambiguous.ok());
  EXPECT_EQ(ambiguous.error(), "Ambiguous match: 2 server items are named \"Collected\" (/a/Collected, /b/Collected)");
  // The folder of this file, "/a/Collected", is itself a key of the listing. It is found before
  // the name "Collected" is looked up, so the second item of that name does not get in the way.
  const auto exact = abs::find_matching_item("/a/Collected/01.mp3", listing);
  ASSERT_TRUE(exact.ok() && exact->has_value()) << exact.error();
  EXPECT_EQ((*exact)->id, "two-a");
}

// Four items leave two keys. The blank path is dropped, and "/a/B/" and "/a/B" normalize to the
// same key, where the later item replaces the earlier one. The name index must then hold that path
// once: listed twice, the name "B" would look like two items and be refused as ambiguous.
TEST(MakeListing, KeysAndReplacement) {
  const abs::Listing listing = listing_of({{"blank", "  "}, {"first", "/a/B/"}, {"later", "/a/B"}, {"c", "C:\\x\\Y"}});
  EXPECT_EQ(listing.by_path.size(), 2u);
  EXPECT_EQ(listing.by_path.at("/a/B").id, "later");
  EXPECT_EQ(listing.by_path.at("C:/x/Y").id, "c");
  EXPECT_THAT(listing.by_name.at("B"), ElementsAre("/a/B"));
}

// Events sent through a window, kept in order.
struct Recorder {
  // Held while an event is added, as a window may be called from several push threads at once. The
  // tests read the events without taking it, which is sound once the call that was given the
  // window has returned.
  std::mutex mu;
  std::vector<json> events;
  // The window keeps a plain pointer to this recorder, so the recorder has to outlive whatever
  // holds the window. Payloads arrive as text and are parsed before they are stored, which lets
  // tests compare them as JSON values.
  events::Window window() {
    return std::make_shared<events::Sink>(events::Sink{[this](std::string_view name, const std::string& payload) {
      std::lock_guard lock(mu);
      events.push_back({{"event", std::string(name)}, {"payload", json::parse(payload)}});
    }});
  }
};

// Builds the full event as the recorder stores it. Because the whole object is compared, an event
// with an extra or missing payload key does not match either.
json push_event(const char* phase, const std::string& message, int current, int total) {
  return {{"event", "push_progress"},
          {"payload", {{"current", current}, {"message", message}, {"phase", phase}, {"total", total}}}};
}

// Runs each test against its own fake server, home directory and settings file. The lower-level
// calls take settings_ and client_ as arguments, while the two push commands take neither and work
// from the settings file. A test that changes settings_ and then pushes must therefore call
// write_settings again.
class AbsPush : public testing::Test {
 protected:
  // The listing, the held server values and the cache live outside the fixture and would carry
  // over from an earlier test, so they are reset before anything is set up. The settings_ fields
  // must be filled before write_settings, which copies them into the file.
  void SetUp() override {
    cache::testing::reopen();
    abs::clear_abs_library_cache();
    abs::forget_server_values();
    settings_.abs_base_url = fake_.base_url();
    settings_.abs_api_token = fake_.token();
    settings_.abs_library_id = fakes::FakeAbs::kDefaultLibrary;
    write_settings(json::object());
    auto c = platform::http::make_client({});
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with an empty
    // client.
    ASSERT_TRUE(c.ok());
    client_ = *c;
  }
  // The retry wait and the listing clock have to be taken out here: tests install lambdas that
  // capture their own local variables by reference, and those are gone once the test body ends.
  // Doing it in TearDown also covers a test that left early through a failed assertion.
  void TearDown() override {
    abs::set_retry_wait(nullptr);
    abs::set_listing_clock(nullptr);
    abs::clear_abs_library_cache();
    abs::forget_server_values();
    cache::testing::reopen();
  }
  // A settings file holding its secrets itself (no credential store is asked), with extra keys.
  void write_settings(const json& extra) {
    json s = {{"abs_base_url", settings_.abs_base_url}, {"abs_api_token", settings_.abs_api_token},
              {"abs_library_id", settings_.abs_library_id}, {"openai_api_key", ""},
              {"librarything_dev_key", ""}, {"backup_tags", true}, {"genre_enforcement", true},
              {"custom_providers", json::array()}};
    // Extra keys are added after the defaults and replace those of the same name, so a test can
    // change a default as well as add a setting such as concurrency_abs_push.
    s.update(extra);
    const fs::path dir = home_.data_home() / "Quillane";
    fs::create_directories(dir);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement
    // and can be read by the next call.
    std::ofstream(dir / "config.json") << s.dump();
  }
  // Books li_<from> .. li_<to - 1> at root + "Book <i>".
  void add_books(int to, int from = 0, const std::string& root = "/audiobooks/") {
    // The range is half open and ids, titles and paths all derive from the same number, so a test
    // can add to books already there: add_books(200, 199) adds just li_199 at "/audiobooks/Book
    // 199".
    for (int i = from; i < to; ++i) {
      fakes::AbsBook b;
      b.id = "li_" + std::to_string(i);
      b.title = "Book " + std::to_string(i);
      b.path = root + "Book " + std::to_string(i);
      fake_.add_book(b);
    }
  }

  // Declared first, so the temporary home is in place before the other members are built and is
  // destroyed after them.
  test_support::ScopedHome home_;
  fakes::FakeAbs fake_;
  config::Config settings_;
  platform::http::Client client_;
};

// The page size is 200, and a page that is not full ends the listing. 199 items need one request;
// 200 items need two, since a full first page does not show that it was the last; 401 items need
// three, with 200, 200 and 1 items.
TEST_F(AbsPush, ListingPagesEventsAndLimits) {
  struct Case {
    int items;
    std::size_t requests;
  } cases[] = {{0, 1}, {199, 1}, {200, 2}, {401, 3}};
  // The fake keeps its books from case to case, so each case adds only the difference: 199, then
  // 1, then 201.
  int added = 0;
  for (const auto& c : cases) {
    add_books(c.items, added);
    added = c.items;
    // Without this the second case would be answered from the listing held since the first and
    // would send no request.
    abs::clear_abs_library_cache();
    const std::size_t before = fake_.request_count("GET /api/libraries/:id/items");
    Recorder rec;
    auto listing = abs::fetch_abs_library_items_with_progress(client_, settings_, rec.window());
    ASSERT_TRUE(listing.ok()) << listing.error();
    EXPECT_EQ((*listing)->by_path.size(), static_cast<std::size_t>(c.items));
    EXPECT_EQ(fake_.request_count("GET /api/libraries/:id/items") - before, c.requests) << c.items;
    // One event goes out for each page asked for, plus the closing "Library loaded" event.
    ASSERT_EQ(rec.events.size(), c.requests + 1);
    EXPECT_EQ(rec.events.front(), push_event("fetching", "Fetching library page 1... (0 items so far)", 0, 0));
    EXPECT_EQ(rec.events.back(), push_event("fetching", "Library loaded: " + std::to_string(c.items) + " items",
                                            c.items, c.items));
  }
  // Pages are numbered from 0 on the wire but from 1 in the progress text, so the third and last
  // request of the 401-item case asks for page=2.
  const auto sent = fake_.requests();
  EXPECT_EQ(sent.back().target, std::string("/api/libraries/") + fakes::FakeAbs::kDefaultLibrary +
                                    "/items?limit=200&page=2");
  EXPECT_EQ(sent.back().header("Authorization"), "Bearer " + fake_.token());
}

TEST_F(AbsPush, ListingFailuresKeepTheHeldListing) {
  add_books(3);
  ASSERT_TRUE(abs::fetch_abs_library_items_with_progress(client_, settings_, nullptr).ok());
  auto t = std::chrono::steady_clock::now();
  // The lambda refers to t, so changing t below moves the clock. The listing is cleared and
  // fetched again right after, because the first one was stamped with the real clock and its age
  // could not be set exactly.
  abs::set_listing_clock([&] { return t; });
  abs::clear_abs_library_cache();
  ASSERT_TRUE(abs::fetch_abs_library_items_with_progress(client_, settings_, nullptr).ok());  // held at t

  // A server that ignores `page` answers the same full page again.
  json page = {{"results", json::array()}};
  // Exactly 200 entries make this a full page, which is what brings the listing to ask for a
  // second one and so to notice the repeat.
  for (int i = 0; i < 200; ++i) page["results"].push_back({{"id", "r" + std::to_string(i)}, {"path", "/r/" + std::to_string(i)}});
  // The held listing now has the age at which it stops being reused, so each failing call below
  // really goes to the server instead of being answered from memory.
  t += std::chrono::seconds(300);
  struct Case {
    std::vector<fakes::AbsReply> replies;
    std::string want;
  } cases[] = {
      {{{.body = page.dump()}, {.body = page.dump()}},
       "Library listing stopped at page 2: the server answered the same items again (it ignores the page parameter)"},
      {{{.status = 401, .body = "Unauthorized", .content_type = ""}},
       "Failed to fetch library items: Status 401 Unauthorized"},
      // An item without a path is only left out (see the push's harness tests); an id of the
      // wrong kind fails the page.
      {{{.status = 200, .body = R"({"results":[{"id":7,"path":"/x"}]})"}}, "Failed to parse library items: "},
  };
  for (const auto& c : cases) {
    // Queued replies are used up one per request. The repeated-page case queues two because it
    // fails on its second request, and the others fail on their first.
    for (const auto& r : c.replies) fake_.enqueue("GET /api/libraries/:id/items", r);
    auto failed = abs::fetch_abs_library_items_with_progress(client_, settings_, nullptr);
    ASSERT_FALSE(failed.ok());
    EXPECT_THAT(failed.error(), testing::StartsWith(c.want));
  }
  // Starting a fake and stopping it yields an address where nothing answers, without relying on a
  // fixed port number.
  fakes::FakeAbs gone;
  config::Config unreachable = settings_;
  unreachable.abs_base_url = gone.base_url();
  gone.stop();
  EXPECT_FALSE(abs::fetch_abs_library_items_with_progress(client_, unreachable, nullptr).ok());

  // The listing held since t is still there: 300 s later it is stale, 299 s later it is not.
  t -= std::chrono::seconds(1);
  // The clock now stands 299 s after the listing was stored. The total count is taken over all
  // routes, so the comparison shows that reuse sends nothing at all.
  const std::size_t before = fake_.request_count();
  Recorder rec;
  auto reused = abs::fetch_abs_library_items_with_progress(client_, settings_, rec.window());
  ASSERT_TRUE(reused.ok());
  EXPECT_EQ((*reused)->by_path.size(), 3u);
  EXPECT_EQ(fake_.request_count(), before);
  EXPECT_THAT(rec.events, ElementsAre(push_event("fetching", "Using cached library (3 items)", 3, 3)));
  // At exactly 300 s the listing is no longer reused. Three books fit on one page, hence the
  // single additional request.
  t += std::chrono::seconds(1);
  ASSERT_TRUE(abs::fetch_abs_library_items_with_progress(client_, settings_, nullptr).ok());
  EXPECT_EQ(fake_.request_count(), before + 1);
}

// The order of the first two cases matters: the first really changes the title from "Book 0" to
// "New Title", and the second sends the same title again and must come back as unchanged. A status
// of 0 in the table stands for letting the fake answer by itself.
TEST_F(AbsPush, MediaUpdateAnswers) {
  add_books(1);
  const BookMetadata book = titled("New Title");
  struct Case {
    fakes::AbsReply reply;
    // The three outcomes are kept apart: true is Updated, an explicit false is NotUpdated, and a
    // null or missing "updated" is Unchanged. A body that cannot be understood is a failure even
    // though the status was 200, and that status is kept in it.
    std::variant<abs::UpdateOutcome, abs::UpdateFailure> want;
  } cases[] = {
      {{.status = 0}, abs::UpdateOutcome::Updated},  // the fake's own answer: the title changed
      {{.status = 0}, abs::UpdateOutcome::Unchanged},  // the same again: no "updated"
      {{.body = R"({"updated":null})"}, abs::UpdateOutcome::Unchanged},
      {{.body = R"({"updated":false})"}, abs::UpdateOutcome::NotUpdated},
      {{.body = "{}"}, abs::UpdateOutcome::Unchanged},
      {{.body = R"({"updated":"yes"})"}, abs::UpdateFailure{"Failed to parse update response: \"updated\" is not a boolean", 200}},
      {{.body = "OK", .content_type = "text/plain"}, abs::UpdateFailure{"Failed to parse update response: ", 200}},
      {{.status = 401, .body = "Unauthorized", .content_type = ""}, abs::UpdateFailure{"Status 401 Unauthorized", 401}},
      {{.status = 404, .body = "Not Found"}, abs::UpdateFailure{"Status 404 Not Found", 404}},
      {{.status = 599, .body = ""}, abs::UpdateFailure{"Status 599 <unknown status code>", 599}},
  };
  int i = 0;
  for (const auto& c : cases) {
    if (c.reply.status != 0) fake_.enqueue("PATCH /api/items/:id/media", c.reply);
    const auto got = abs::update_abs_item(client_, settings_, "li_0", book);
    // The kinds must agree before the values are compared, because std::get below throws if the
    // expected variant holds the other type.
    ASSERT_EQ(got.index(), c.want.index()) << "case " << i;
    if (const auto* f = std::get_if<abs::UpdateFailure>(&got)) {
      // Only the start is compared, since the parse failure for the body "OK" goes on with detail
      // the table does not spell out. The status, by contrast, must match exactly.
      EXPECT_THAT(f->reason, testing::StartsWith(std::get<abs::UpdateFailure>(c.want).reason)) << "case " << i;
      EXPECT_EQ(f->status, std::get<abs::UpdateFailure>(c.want).status) << "case " << i;
    } else {
      EXPECT_EQ(std::get<abs::UpdateOutcome>(got), std::get<abs::UpdateOutcome>(c.want)) << "case " << i;
    }
    ++i;
  }
  EXPECT_EQ(fake_.item("li_0")->at("media").at("metadata").at("title"), "New Title");

  // An id goes into the path as one segment; no answer means no status.
  ASSERT_TRUE(std::holds_alternative<abs::UpdateFailure>(abs::update_abs_item(client_, settings_, "a/b?c", book)));
  EXPECT_EQ(fake_.requests().back().target, "/api/items/a%2Fb%3Fc/media");
  // The second fake lives just for the inner block. When the block ends it is destroyed and only
  // its address is left, so the update that follows gets no answer and reports a failure with an
  // empty status.
  config::Config closed = settings_;
  {
    fakes::FakeAbs gone;
    closed.abs_base_url = gone.base_url();
  }
  const auto none = abs::update_abs_item(client_, closed, "li_0", book);
  ASSERT_TRUE(std::holds_alternative<abs::UpdateFailure>(none));
  EXPECT_EQ(std::get<abs::UpdateFailure>(none).status, std::nullopt);
}

// The file name follows the media type for png, webp and jpeg. The gif case shows the fallback:
// the name becomes cover.jpg while the content type sent stays image/gif. Without a cached cover
// the call succeeds with false and sends nothing.
TEST_F(AbsPush, CoverUploadForms) {
  add_books(1);
  struct Case {
    std::optional<std::string> media_type;  // none: no cover cached
    std::string file_name;
    bool uploaded;
  } cases[] = {
      {"image/png", "cover.png", true},   {"image/webp", "cover.webp", true}, {"image/jpeg", "cover.jpg", true},
      {"image/gif", "cover.jpg", true},   {std::nullopt, "", false},
  };
  int group = 0;
  for (const auto& c : cases) {
    // Each case has a group of its own, so the case without a cover cannot pick up one stored by
    // an earlier case.
    const std::string id = "g" + std::to_string(group++);
    if (c.media_type) {
      ASSERT_TRUE(cache::set_cover("cover_" + id, "IMAGE-" + id, *c.media_type).ok());
    }
    const std::size_t before = fake_.request_count("POST /api/items/:id/cover");
    const auto got = abs::upload_cover_to_abs(client_, settings_, "li_0", id);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, c.uploaded) << id;
    if (!c.media_type) {
      EXPECT_EQ(fake_.request_count("POST /api/items/:id/cover"), before);
      continue;
    }
    const auto sent = fake_.requests().back();
    ASSERT_EQ(sent.form.size(), 1u);
    EXPECT_EQ(sent.form[0].name, "cover");
    EXPECT_EQ(sent.form[0].filename, c.file_name);
    EXPECT_EQ(sent.form[0].content_type, *c.media_type);
    EXPECT_EQ(sent.form[0].content, "IMAGE-" + id);
  }
  // A media type that is not a plain token never reaches the wire.
  for (const char* bad : {"image/png\r\nX-Evil: 1", "image/png; q=1", "png", "/png", "image/"}) {
    // Each round stores under the same key, so the media type just set is the one the upload
    // reads. These inputs are errors, not a plain false, and the total request count shows that
    // they stop before anything is sent.
    ASSERT_TRUE(cache::set_cover("cover_bad", "B", bad).ok());
    const std::size_t before = fake_.request_count();
    const auto got = abs::upload_cover_to_abs(client_, settings_, "li_0", "bad");
    EXPECT_FALSE(got.ok()) << bad;
    EXPECT_THAT(got.error(), testing::StartsWith("Multipart error: "));
    EXPECT_EQ(fake_.request_count(), before) << bad;
  }
  // A refusal by the server is a successful call that returns false, unlike the multipart errors
  // above. Group g0 still has its cover from the first case, so there is something to upload.
  fake_.enqueue("POST /api/items/:id/cover", {.status = 500, .body = "x"});
  const auto refused = abs::upload_cover_to_abs(client_, settings_, "li_0", "g0");
  ASSERT_TRUE(refused.ok());
  EXPECT_FALSE(*refused);
}

// ---- push of local books ----

// A local book whose cover (if one is cached for its group) the user set.
abs::PushItem local(std::string path, std::string title, std::string group = "") {
  return {std::move(path), titled(std::move(title)), std::move(group), true};
}

// Six requested books end up as three updates. The first two both resolve to li_0, by folder name
// and by exact path, and the earlier one wins; the later one is dropped without being counted
// anywhere. "Book 3" is ambiguous and fails, and the last path matches nothing. That leaves li_0,
// li_1 and li_2 to send.
TEST_F(AbsPush, LocalPushMatchesOnceAndRecordsEveryOutcome) {
  add_books(4);
  fakes::AbsBook twin;
  twin.id = "li_twin";
  twin.title = "Twin";
  twin.path = "/other/Book 3";  // a second item named "Book 3"
  fake_.add_book(twin);
  ASSERT_TRUE(cache::set_cover("cover_g0", "PNG", "image/png").ok());
  ASSERT_TRUE(cache::set_cover("cover_g2", "JPG", "image/jpeg").ok());
  // Meant for the cover of li_0. It is the sole cover upload in this push, because li_2 has a
  // cached cover but its update answers false, and li_1 answers 404.
  fake_.enqueue("POST /api/items/:id/cover", {.status = 500, .body = "no", .content_type = "text/plain"});
  // li_1 answers 404, li_2 answers updated false.
  fake_.script("PATCH /api/items/li_1/media", {.status = 404, .body = "Not Found", .content_type = "text/plain"});
  fake_.script("PATCH /api/items/li_2/media", {.body = R"({"updated":false})"});

  abs::PushRequest req;
  req.items = {local("/mnt/copy/Book 0/01.mp3", "First of 0", "g0"),
               local("/audiobooks/Book 0", "Second of 0", "g0"),
               local("/audiobooks/Book 1/", "One", "g1"),
               local("/audiobooks/Book 2", "Two", "g2"),
               local("/mnt/Book 3/01.mp3", "Three", "g3"),
               local(" /nowhere/x.mp3 ", "None", "g4")};
  Recorder rec;
  const auto got = abs::push_abs_updates(req, rec.window());
  ASSERT_TRUE(got.ok()) << got.error();
  // Only li_0 counts. The false answer of li_2 is neither an update nor a failure, which is why it
  // appears in none of the result's checks.
  EXPECT_EQ(got->updated, 1u);
  EXPECT_EQ(got->covers_uploaded, 0u);  // the one upload was refused
  EXPECT_THAT(got->unmatched, ElementsAre(" /nowhere/x.mp3 "));
  // The matching failure comes before the update failure although "Book 1" was requested earlier,
  // since matching is finished before sending starts. A failure that never reached an update has a
  // null status. Paths are reported as given, with their blanks or trailing slash.
  ASSERT_EQ(got->failed.size(), 2u);
  EXPECT_EQ(platform::json::to_value(got->failed[0]), (json{{"path", "/mnt/Book 3/01.mp3"},
                                         {"reason", "Ambiguous match: 2 server items are named \"Book 3\" "
                                                    "(/audiobooks/Book 3, /other/Book 3)"},
                                         {"status", nullptr}}));
  EXPECT_EQ(platform::json::to_value(got->failed[1]), (json{{"path", "/audiobooks/Book 1/"}, {"reason", "Status 404 Not Found"}, {"status", 404}}));

  // Updates may reach the server in varying order, so the list is compared without order. The
  // titles are included to show that "First of 0" was sent for li_0 and "Second of 0" was not.
  std::vector<std::string> patched, covered;
  for (const auto& r : fake_.requests()) {
    if (r.method == "PATCH") patched.push_back(r.path + " " + json::parse(r.body)["metadata"].value("title", ""));
    if (r.method == "POST" && r.path.ends_with("/cover")) covered.push_back(r.path);
  }
  // The values to compare with are read in one bulk request, never item by item.
  EXPECT_EQ(fake_.request_count("POST /api/items/batch/get"), 1u);
  EXPECT_EQ(fake_.request_count("GET /api/items/:id"), 0u);
  EXPECT_THAT(patched, testing::UnorderedElementsAre("/api/items/li_0/media First of 0", "/api/items/li_1/media One",
                                                     "/api/items/li_2/media Two"));
  EXPECT_THAT(covered, ElementsAre("/api/items/li_0/cover"));  // none for 404 or updated false

  // The first eight events are fixed. The last one is checked by pattern because its message
  // contains the elapsed time.
  ASSERT_GE(rec.events.size(), 9u);
  EXPECT_THAT(std::vector<json>(rec.events.begin(), rec.events.begin() + 8),
              ElementsAre(push_event("connecting", "Connecting to AudiobookShelf...", 0, 6),
                          push_event("fetching", "Fetching library items from ABS...", 0, 6),
                          push_event("fetching", "Fetching library page 1... (0 items so far)", 0, 0),
                          push_event("fetching", "Library loaded: 5 items", 5, 5),
                          push_event("matching", "Matching 6 items to library...", 0, 6),
                          push_event("matching", "Matching items... 0/6", 0, 6),
                          push_event("pushing", "Pushing 3 items to ABS...", 0, 3),
                          push_event("pushing", "Updating metadata... 3/3", 3, 3)));
  const json last = rec.events.back()["payload"];
  EXPECT_EQ(last["phase"], "complete");
  EXPECT_THAT(last["message"].get<std::string>(), testing::MatchesRegex("Done! 1 updated, 0 unchanged, 0 covers in [0-9]+\\.[0-9]s"));
  EXPECT_EQ(last["current"], 3);
}

// Progress goes out every 100 items while matching, starting at 0, and every 20 items while
// pushing, plus once at the end. 45 matched books give 20, 40, 45; 250 requested books give 0,
// 100, 200 and still push the same 45, leaving 205 unmatched.
TEST_F(AbsPush, LocalPushProgressCountsAndEmptyRequests) {
  add_books(300);
  struct Case {
    int items;  // request items; the first min(items, 45) match
    std::vector<int> matching, pushing;
  } cases[] = {{0, {}, {}}, {45, {0}, {20, 40, 45}}, {250, {0, 100, 200}, {20, 40, 45}}};
  for (const auto& c : cases) {
    abs::PushRequest req;
    for (int i = 0; i < c.items; ++i)
      req.items.push_back(local(i < 45 ? "/audiobooks/Book " + std::to_string(i) : "/none/" + std::to_string(i), "T"));
    Recorder rec;
    const auto got = abs::push_abs_updates(req, rec.window());
    ASSERT_TRUE(got.ok()) << got.error();
    std::vector<int> matching, pushing;
    for (const auto& e : rec.events) {
      const std::string message = e["payload"]["message"];
      if (message.starts_with("Matching items... ")) matching.push_back(e["payload"]["current"]);
      if (message.starts_with("Updating metadata... ")) pushing.push_back(e["payload"]["current"]);
    }
    EXPECT_EQ(matching, c.matching) << c.items;
    // Several updates may run at once and their events may arrive out of order, so only the set of
    // counts is compared.
    std::sort(pushing.begin(), pushing.end());
    EXPECT_EQ(pushing, c.pushing) << c.items;
    EXPECT_EQ(got->unmatched.size(), static_cast<std::size_t>(std::max(0, c.items - 45)));
    // An empty request is a success and still ends with a "complete" event, so a window waiting
    // for the end of the push gets one.
    if (c.items == 0) {
      EXPECT_EQ(got->updated, 0u);
      EXPECT_EQ(rec.events.back(), push_event("complete", "No matching items found", 0, 0));
    }
  }
}

TEST_F(AbsPush, LocalPushWholeCommandFailures) {
  abs::PushRequest req;
  req.items = {local("/audiobooks/Book 0", "T")};
  // Unreachable server, no listing held: the client's error, after connecting and fetching.
  fakes::FakeAbs gone;
  const std::string closed = gone.base_url();
  gone.stop();
  // The push reads its server address from the settings file, so changing settings_ alone would
  // leave it talking to the running fake.
  settings_.abs_base_url = closed;
  write_settings(json::object());
  Recorder rec;
  const auto failed = abs::push_abs_updates(req, rec.window());
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error(), testing::StartsWith("Failed to fetch library items: "));
  EXPECT_EQ(rec.events.size(), 3u);  // connecting, fetching, page 1

  // Settings that do not load: the loader's text.
  const fs::path file = home_.data_home() / "Quillane" / "config.json";
  // Overwrites the file that write_settings made, so loading fails before any server is involved.
  // The null window shows that a push can run without anyone listening.
  std::ofstream(file) << "{not json";
  const auto bad = abs::push_abs_updates(req, nullptr);
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(bad.error().empty());
}

// ---- push by server id ----

// Books li_0 .. li_<n - 1> with the subtitle edited to `subtitle` (the rest as the server holds it).
abs::AbsPushRequest imports(int n, const std::string& subtitle = "Edited") {
  abs::AbsPushRequest r;
  for (int i = 0; i < n; ++i) {
    r.items.push_back({"li_" + std::to_string(i), titled("Book " + std::to_string(i))});
    // The titles equal those made by add_books, so the subtitle is the one difference. An
    // unchanged book sends no update at all, and the tests below count updates.
    r.items.back().metadata.subtitle = subtitle;
  }
  return r;
}

// There are at most four attempts, with waits of 1000, 2000 and 4000 ms between them. Server
// errors are retried; 404, 401 and 302 end the book at once, also when they follow a retry: 502
// then 404 makes two requests and one wait.
TEST_F(AbsPush, ImportsRetryOnlyServerErrorsAndTransportFailures) {
  add_books(1);
  std::mutex mu;
  std::vector<long> waits;
  // Replaces the real waiting, so retries follow at once and the requested times can be compared.
  // The lock is there because the hook may be called from push threads.
  abs::set_retry_wait([&](std::chrono::milliseconds d) {
    std::lock_guard lock(mu);
    waits.push_back(static_cast<long>(d.count()));
  });
  auto reply = [](int status) { return fakes::AbsReply{.status = status, .body = "x", .content_type = "text/plain"}; };
  struct Case {
    std::vector<int> statuses;  // 0: the fake's own answer
    std::size_t requests;
    std::vector<long> waits;
    std::vector<std::string> errors;
  } cases[] = {
      {{503, 503, 0}, 3, {1000, 2000}, {}},
      {{500, 500, 500, 500}, 4, {1000, 2000, 4000}, {"Book 0: HTTP 500 Internal Server Error"}},
      {{502, 404}, 2, {1000}, {"Book 0: HTTP 404 Not Found"}},
      {{404}, 1, {}, {"Book 0: HTTP 404 Not Found"}},
      {{401}, 1, {}, {"Book 0: HTTP 401 Unauthorized"}},
      {{302}, 1, {}, {"Book 0: HTTP 302 Found"}},
      {{0}, 1, {}, {}},
  };
  // Each case needs a subtitle not used before. Repeating one that already went through would
  // leave nothing to send, and the queued replies would stay behind for the next case.
  int edit = 0;
  for (const auto& c : cases) {
    waits.clear();
    // Only the non-zero statuses are queued. Once the queue is empty the fake answers normally,
    // which is how {503, 503, 0} ends in a successful third request.
    for (int s : c.statuses)
      if (s) fake_.enqueue("PATCH /api/items/:id/media", reply(s));
    const std::size_t before = fake_.request_count("PATCH /api/items/:id/media");
    const auto got = abs::push_abs_imports(imports(1, "Edit " + std::to_string(++edit)), nullptr);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(fake_.request_count("PATCH /api/items/:id/media") - before, c.requests) << c.statuses[0];
    EXPECT_EQ(waits, c.waits) << c.statuses[0];
    EXPECT_EQ(got->errors, c.errors);
    EXPECT_EQ(got->updated, c.errors.empty() ? 1u : 0u);
    EXPECT_EQ(got->failed, c.errors.size());
  }

  // No answer at all: the bulk read of the values, then four attempts to read the item on its
  // own, and the book counts as not sent rather than refused. Those are the five failures in a
  // row that give up on the server.
  waits.clear();
  fakes::FakeAbs gone;
  const std::string closed = gone.base_url();
  gone.stop();
  settings_.abs_base_url = closed;
  write_settings(json::object());
  const auto unreachable = abs::push_abs_imports(imports(1), nullptr);
  ASSERT_TRUE(unreachable.ok());
  // Four attempts have three waits between them. The bulk read before them adds none, so it is not
  // retried with a back-off of its own.
  EXPECT_EQ(waits, (std::vector<long>{1000, 2000, 4000}));
  EXPECT_TRUE(unreachable->errors.empty());
  EXPECT_EQ(unreachable->failed, 0u);
  EXPECT_THAT(unreachable->not_sent, ElementsAre("li_0"));
  EXPECT_TRUE(unreachable->stopped.has_value());
}

// The server stops in the middle of a push: the push gives up on it after a few failures in a
// row instead of retrying every remaining book, and says how many books were updated and how many
// were not sent. Retries sleep for real here: without giving up, the 300 books left would take
// minutes of back-off.
TEST_F(AbsPush, ImportsStopSendingWhenTheServerStopsMidPush) {
  constexpr int kBooks = 300;
  add_books(kBooks);
  // At most four updates are under way at a time, and the bounds further down depend on this
  // number: up to four may be cut off, and at least 20 - 4 = 16 were answered before the stop.
  write_settings({{"concurrency_abs_push", 4}});
  std::jthread stopper([this] {
    fake_.wait_for_requests(20, "PATCH /api/items/:id/media");
    fake_.stop();
  });
  Recorder rec;
  const auto t0 = std::chrono::steady_clock::now();
  const auto got = abs::push_abs_imports(imports(kBooks), rec.window());
  const auto took = std::chrono::steady_clock::now() - t0;
  // Joined before the results are checked, so the fake has stopped and its record of requests no
  // longer changes.
  stopper.join();
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_LT(took, std::chrono::seconds(60));
  ASSERT_TRUE(got->stopped.has_value());
  EXPECT_EQ(*got->stopped, "The server at " + settings_.abs_base_url + " cannot be reached");
  // Nothing was refused, except perhaps an update under way as the server stopped (its reply cut).
  EXPECT_LE(got->failed, 4u);
  // Every book ends in exactly one of the three groups, so none is lost or counted twice when the
  // push gives up.
  EXPECT_EQ(got->updated + got->not_sent.size() + got->failed, static_cast<std::size_t>(kBooks));
  EXPECT_GE(got->updated, 16u);  // the requests answered before the stop
  // Every book the server never received is among those not sent.
  std::set<std::string> received;
  // Cuts the id out of the path: "/api/items/" has 11 characters and "/media" has 6, together 17.
  // From "/api/items/li_7/media", 21 characters long, this takes the 4 characters "li_7".
  for (const auto& r : fake_.requests())
    if (r.method == "PATCH") received.insert(r.path.substr(11, r.path.size() - 17));
  for (int i = 0; i < kBooks; ++i) {
    // Checked in one direction only: a book the server did receive may have been updated, may have
    // failed or may count as not sent, depending on whether its answer came through.
    const std::string id = "li_" + std::to_string(i);
    if (!received.count(id)) {
      EXPECT_THAT(got->not_sent, testing::Contains(id));
    }
  }
  // A push that gives up ends with the phase "stopped" instead of "complete". The failed part of
  // the message is present only when the count is not zero.
  const json last = rec.events.back()["payload"];
  EXPECT_EQ(last["phase"], "stopped");
  EXPECT_EQ(last["message"], "The server at " + settings_.abs_base_url + " cannot be reached — " +
                                 std::to_string(got->updated) + " updated, " + std::to_string(got->not_sent.size()) +
                                 " not sent" + (got->failed ? ", " + std::to_string(got->failed) + " failed" : ""));
}

// The same stop for the push by local path. Its result differs in form: failures are a list with
// reasons, and the books not sent are named by the path from the request, not by server id.
TEST_F(AbsPush, LocalPushStopsSendingWhenTheServerStopsMidPush) {
  constexpr int kBooks = 200;
  add_books(kBooks);
  write_settings({{"concurrency_abs_push", 4}});
  abs::set_retry_wait([&](std::chrono::milliseconds) {});  // retries follow at once
  std::jthread stopper([this] {
    fake_.wait_for_requests(10, "PATCH /api/items/:id/media");
    fake_.stop();
  });
  abs::PushRequest req;
  for (int i = 0; i < kBooks; ++i)
    req.items.push_back(local("/audiobooks/Book " + std::to_string(i), "Edited " + std::to_string(i)));
  const auto got = abs::push_abs_updates(req, nullptr);
  stopper.join();
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_TRUE(got->stopped.has_value());
  EXPECT_THAT(*got->stopped, testing::HasSubstr("cannot be reached"));
  EXPECT_LE(got->failed.size(), 4u);  // at most the updates under way as the server stopped
  EXPECT_EQ(got->updated + got->not_sent.size() + got->failed.size(), static_cast<std::size_t>(kBooks));
  // Every book whose update the server never received is among those not sent (how many went
  // through before the stop took effect depends on the machine's load).
  std::set<std::string> received;
  for (const auto& r : fake_.requests())
    if (r.method == "PATCH") received.insert(r.path.substr(11, r.path.size() - 17));
  for (int i = 0; i < kBooks; ++i) {
    if (!received.count("li_" + std::to_string(i))) {
      EXPECT_THAT(got->not_sent, testing::Contains("/audiobooks/Book " + std::to_string(i)));
    }
  }
}

// With a limit of two, both running updates hang at the server when the cancel comes from another
// thread. The push must return while they are still hanging; the hangs are released only
// afterwards, so a push that waited for the answers would not get past its call.
TEST_F(AbsPush, CancelStopsARunningPush) {
  add_books(30);
  write_settings({{"concurrency_abs_push", 2}});
  fake_.script("PATCH /api/items/:id/media", {.status = 0, .hang = true});
  std::jthread canceller([this] {
    fake_.wait_for_requests(2, "PATCH /api/items/:id/media");
    abs::cancel_abs_push();
  });
  const auto got = abs::push_abs_imports(imports(30), nullptr);
  canceller.join();
  fake_.release_hangs();
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_TRUE(got->stopped.has_value());
  EXPECT_EQ(*got->stopped, "Cancelled");
  // All 30 count as not sent, including the two under way, since neither was confirmed. The
  // request count below shows that no further update was started after the cancel.
  EXPECT_EQ(got->not_sent.size(), 30u);
  EXPECT_EQ(fake_.request_count("PATCH /api/items/:id/media"), 2u);
}

TEST_F(AbsPush, ImportsProgressAndConcurrency) {
  add_books(25);
  write_settings({{"concurrency_abs_push", 4}});
  // Updates are held until four are waiting together.
  fake_.script("PATCH /api/items/:id/media", {.status = 0, .hang = true});
  // The release happens only once four updates are waiting together, so it proves that the push
  // really sends four at a time. The first case sends nothing, so the four come from the 20-book
  // case, and this single release must serve the later updates as well.
  std::jthread release([this] {
    fake_.wait_for_requests(4, "PATCH /api/items/:id/media");
    fake_.release_hangs();
  });
  struct Case {
    int n;
    std::vector<int> ks;
  } cases[] = {{0, {}}, {20, {10, 20}}, {25, {10, 20, 25}}};
  for (const auto& c : cases) {
    Recorder rec;
    // The subtitle contains the number of books, so the 25-book case changes all of its books
    // again, including the 20 already edited.
    const auto got = abs::push_abs_imports(imports(c.n, "Edit " + std::to_string(c.n)), rec.window());
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->updated, static_cast<std::uint64_t>(c.n));
    // The whole event list is compared in order. Progress goes out every 10 books and at the end;
    // with 20 books the last step and the end coincide, and 20/20 is sent once.
    std::vector<json> want = {push_event("pushing", "Updating " + std::to_string(c.n) + " books in ABS...", 0, c.n)};
    for (int k : c.ks)
      want.push_back(push_event("pushing", "Pushing to ABS... " + std::to_string(k) + "/" + std::to_string(c.n), k, c.n));
    want.push_back(push_event("complete", "Done! " + std::to_string(c.n) + " updated, 0 unchanged, 0 failed", c.n, c.n));
    EXPECT_EQ(rec.events, want);
  }
  release.join();
  // Exactly four: the limit was reached and not passed.
  EXPECT_EQ(fake_.peak_in_flight(), 4u);
}

// What the server keeps of a pushed series list: a nameless entry would make it ignore the whole
// list, so such entries are not sent and the named ones are stored.
TEST_F(AbsPush, SeriesListsTheServerKeeps) {
  // The last case shows a difference from the payload builder, which leaves series out for a book
  // that has none. In a push by id the book is compared with the server's values, so a missing
  // series there means a removal and counts as an update.
  struct Case {
    const char* what;
    std::vector<SeriesInfo> all_series;
    json want;  // the item's series after the push, as "name #sequence"
    std::uint64_t updated;  // else unchanged: nothing was sent
  } cases[] = {
      {"nameless entry beside a named one", {{"", "1", std::nullopt}, {"Saga", "2", std::nullopt}}, {"Saga #2"}, 1},
      {"only blank names: the server's series stay", {{" ", "1", std::nullopt}}, {"Old #1"}, 0},
      {"no series: the server's are removed", {}, json::array(), 1},
  };
  for (const Case& c : cases) {
    // The book is put back under the same id for each case. Values held from the previous case
    // would no longer describe it, and the comparison would go wrong.
    abs::forget_server_values();
    fakes::AbsBook b;
    b.id = "li_series";
    b.title = "T";
    b.authors = {"Ann"};
    b.series = {{"Old", "1"}};
    fake_.add_book(b);
    abs::AbsPushRequest req;
    abs::AbsPushItem item{"li_series", titled("T")};
    // Title and author equal the server's, so the series list alone decides whether the book
    // counts as updated or unchanged.
    item.metadata.author = "Ann";
    item.metadata.all_series = c.all_series;
    req.items.push_back(item);
    Recorder rec;
    auto pushed = abs::push_abs_imports(req, rec.window());
    ASSERT_TRUE(pushed.ok()) << pushed.error();
    EXPECT_EQ(pushed->updated, c.updated) << c.what;
    EXPECT_EQ(pushed->unchanged, 1 - c.updated) << c.what;
    const json stored = fake_.item("li_series").value();
    json got = json::array();
    for (const json& s : stored.at("media").at("metadata").at("series"))
      got.push_back(s.at("name").get<std::string>() + " #" + (s.at("sequence").is_string() ? s.at("sequence").get<std::string>() : "-"));
    EXPECT_EQ(got, c.want) << c.what;
  }
}

// Values not held are read in bulk; an id the bulk read leaves out is read on its own and
// reported, never guessed; once a push went through, the same push sends nothing, and the cover
// the user set went up once.
TEST_F(AbsPush, ImportsReadInBulkAndSendEachChangeOnce) {
  add_books(3);
  // li_0's cover was set by the user; li_2's is cached but not marked, so it stays.
  ASSERT_TRUE(cache::set_cover("cover_li_0", "PNG", "image/png").ok());
  ASSERT_TRUE(cache::set_cover("cover_li_2", "PNG", "image/png").ok());
  abs::AbsPushRequest req;
  // The third field marks the cover as set by the user. Of the four books, li_0 and li_2 have new
  // titles, li_1 is as the server holds it, and li_gone does not exist there: two updated, one
  // unchanged, one failed.
  req.items = {{"li_0", titled("Book 0 (edited)"), true}, {"li_1", titled("Book 1")}, {"li_2", titled("Book 2 (edited)")},
               {"li_gone", titled("Gone (edited)")}};
  // In the second round the three known books have nothing new. The bulk read still happens once,
  // because no values are held for li_gone, and its single read fails again.
  struct Round {
    std::uint64_t updated, unchanged, failed;
    std::size_t bulk_reads, single_reads, patches, covers;
  } rounds[] = {
      {2, 1, 1, 1, 1, 2, 1},
      {0, 3, 1, 1, 1, 0, 0},  // nothing left to send; only the missing id is asked again
  };
  for (const Round& r : rounds) {
    // The fake counts over the whole test, so each round takes the counts first and compares the
    // differences.
    const std::size_t bulk = fake_.request_count("POST /api/items/batch/get");
    const std::size_t single = fake_.request_count("GET /api/items/:id");
    const std::size_t patches = fake_.request_count("PATCH /api/items/:id/media");
    const std::size_t covers = fake_.request_count("POST /api/items/:id/cover");
    Recorder rec;
    auto pushed = abs::push_abs_imports(req, rec.window());
    ASSERT_TRUE(pushed.ok()) << pushed.error();
    EXPECT_EQ(pushed->updated, r.updated);
    EXPECT_EQ(pushed->unchanged, r.unchanged);
    EXPECT_EQ(pushed->failed, r.failed);
    ASSERT_EQ(pushed->errors.size(), 1u);
    // The error names the book by the title in the request, as the server has no title for it.
    EXPECT_THAT(pushed->errors[0], testing::StartsWith("Gone (edited): HTTP 404"));
    EXPECT_EQ(fake_.request_count("POST /api/items/batch/get") - bulk, r.bulk_reads);
    EXPECT_EQ(fake_.request_count("GET /api/items/:id") - single, r.single_reads);
    EXPECT_EQ(fake_.request_count("PATCH /api/items/:id/media") - patches, r.patches);
    EXPECT_EQ(fake_.request_count("POST /api/items/:id/cover") - covers, r.covers);
  }
  EXPECT_EQ(fake_.item("li_0").value()["media"]["metadata"]["title"], "Book 0 (edited)");
  EXPECT_EQ(fake_.item("li_1").value()["media"]["metadata"]["title"], "Book 1");
}

// A push changes books on the server, so the item cache must be refreshed before it is trusted.
TEST_F(AbsPush, BothPushesMarkTheItemCacheStale) {
  add_books(2);
  write_settings(json::object());
  // The cache is filled anew for each kind of push, because the first push already leaves it
  // stale. The assertion that it is fresh beforehand makes sure that the staleness seen afterwards
  // comes from this push.
  for (bool imports_push : {false, true}) {
    abs_cache::CachedAbsItem item;
    item.id = "cached";
    item.path = "/books/cached";
    abs_cache::ItemMap map;
    map["cached"] = abs_cache::make_entry(std::move(item));
    ASSERT_TRUE(abs_cache::store_items(std::move(map), config::Config{}).ok());
    ASSERT_FALSE(abs_cache::is_cache_stale(300));
    Recorder rec;
    if (imports_push) {
      ASSERT_TRUE(abs::push_abs_imports(imports(2), rec.window()).ok());
    } else {
      abs::PushRequest req;
      req.items.push_back(local("/audiobooks/Book 0", "T"));
      ASSERT_TRUE(abs::push_abs_updates(req, rec.window()).ok());
    }
    EXPECT_TRUE(abs_cache::is_cache_stale(300)) << imports_push;
    EXPECT_EQ(abs_cache::get_cache_stats().total_items, 1u) << "items stay; only the refresh time is forgotten";
  }
  // The fixture's TearDown does not clear this cache, so the test removes its own entry.
  abs_cache::clear_cache();
}

}  // namespace
