// The process-wide item cache: its state changes, statistics, reasons, staleness on an injected
// clock, and the refresh against the fake server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "abs_cache/cache.h"
#include "fakes/abs.h"
#include "platform/json_record.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ElementsAre;
using testing::UnorderedElementsAre;
using Clock = std::chrono::steady_clock;

// Fixture for the process-wide cache: a test starts and ends with it emptied, and time stands
// still unless the test moves now_. The fake server belongs to the fixture, so its request counts
// start afresh with each test.
class ItemCache : public testing::Test {
 protected:
  void SetUp() override {
    // The clock is installed before the cache is cleared, so whatever the cache does from here on
    // sees now_ and not real time.
    abs_cache::set_clock([this] { return now_; });
    abs_cache::clear_cache();
  }
  void TearDown() override {
    abs_cache::clear_cache();
    // The installed lambda holds this, so it must be replaced before the fixture is destroyed; a
    // later clock read would otherwise use a dead object.
    abs_cache::set_clock(nullptr);
  }
  // Builds a minimal item. The files are default-constructed entries, enough for counting, and the
  // size stays absent unless one is given.
  static abs_cache::CachedAbsItem item(std::string id, std::size_t files = 0, std::optional<std::uint64_t> size = {}) {
    abs_cache::CachedAbsItem i;
    i.id = std::move(id);
    i.path = "/books/" + i.id;
    i.audio_files.resize(files);
    i.size = size;
    return i;
  }
  // Loads the cache directly, without a server. The ASSERT below needs a void function and leaves
  // only this helper when it fails, not the calling test.
  static void store(std::vector<abs_cache::CachedAbsItem> items, std::string library = "lib_a") {
    abs_cache::ItemMap map;
    for (auto& i : items) {
      // The id is copied first because i is moved from in the next statement. Since C++17 the
      // right side of an assignment is evaluated first, so map[i.id] could look up an already
      // emptied string.
      std::string id = i.id;
      map[id] = abs_cache::make_entry(std::move(i));
    }
    config::Config c;
    c.abs_library_id = std::move(library);
    ASSERT_TRUE(abs_cache::store_items(std::move(map), c).ok());
  }
  config::Config fake_settings() const {
    config::Config c;
    c.abs_base_url = fake_.base_url();
    c.abs_api_token = fake_.token();
    c.abs_library_id = fakes::FakeAbs::kDefaultLibrary;
    return c;
  }
  static std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& i : abs_cache::get_all_items()) out.push_back(i->id);
    return out;
  }

  // A fixed starting point; tests shift it by hand, which makes ages exact.
  Clock::time_point now_ = Clock::time_point(1000h);
  fakes::FakeAbs fake_;
};

// The blocks build on each other: empty, loaded, invalidated, cleared, then loaded with nothing.
// Reordering them changes what the later checks see.
TEST_F(ItemCache, StatesAndStaleness) {
  auto stats = abs_cache::get_cache_stats();
  // Comparing the text pins the field order as well as the values, and that a missing library is
  // written as null.
  EXPECT_EQ(platform::json::to_text(stats),
            R"({"total_items":0,"items_with_chapters":0,"items_with_files":0,"total_files":0,)"
            R"("total_size_bytes":0,"age_seconds":0,"library_id":null})");
  // A cache that was never loaded is stale even though its age reads 0, so age alone cannot tell a
  // caller whether to refresh.
  EXPECT_TRUE(abs_cache::is_cache_stale(300));
  EXPECT_FALSE(abs_cache::get_item("a"));

  auto with_chapter = item("b");
  with_chapter.chapters.resize(2);
  store({item("a", 3, 1000), with_chapter, item("c", 1)});
  struct Age {
    std::chrono::milliseconds after;
    bool stale;
    std::uint64_t age;
  } ages[] = {{0ms, false, 0}, {300900ms, false, 300}, {301000ms, true, 301}};
  // Kept apart because now_ is overwritten in the loop; each offset counts from the load, not from
  // the previous row. Age is cut to whole seconds and must exceed the limit: 300.9 s gives 300,
  // which is not above 300, while 301 s is stale.
  const auto stored_at = now_;
  for (const auto& a : ages) {
    now_ = stored_at + a.after;
    EXPECT_EQ(abs_cache::is_cache_stale(300), a.stale) << a.after.count();
    EXPECT_EQ(abs_cache::get_cache_stats().age_seconds, a.age) << a.after.count();
  }
  // Files add up as 3 + 0 + 1 = 4, held by two items. The two chapters of b count as one item with
  // chapters, and only a has a size, so the byte total is 1000.
  stats = abs_cache::get_cache_stats();
  EXPECT_EQ(stats.total_items, 3u);
  EXPECT_EQ(stats.items_with_files, 2u);
  EXPECT_EQ(stats.items_with_chapters, 1u);
  EXPECT_EQ(stats.total_files, 4u);
  EXPECT_EQ(stats.total_size_bytes, 1000u);
  EXPECT_EQ(stats.library_id, "lib_a");

  // Back at the load time the age is 0, so the staleness checked next can come only from the
  // invalidation. Items and library id must survive it.
  now_ = stored_at;
  abs_cache::invalidate_cache();
  EXPECT_TRUE(abs_cache::is_cache_stale(300));
  EXPECT_EQ(abs_cache::get_cache_stats().age_seconds, 0u);
  EXPECT_EQ(abs_cache::get_cache_stats().library_id, "lib_a");
  EXPECT_THAT(ids(), UnorderedElementsAre("a", "b", "c"));
  ASSERT_TRUE(abs_cache::get_item("b"));
  EXPECT_EQ(abs_cache::get_item("b")->chapters.size(), 2u);
  // Ids are matched case-sensitively.
  EXPECT_FALSE(abs_cache::get_item("B"));

  abs_cache::clear_cache();
  EXPECT_TRUE(ids().empty());
  EXPECT_FALSE(abs_cache::get_cache_stats().library_id);
  EXPECT_TRUE(abs_cache::is_cache_stale(300));

  // Storing an empty map still counts as a load: the cache is fresh with zero items, unlike after
  // clear_cache.
  store({});
  EXPECT_FALSE(abs_cache::is_cache_stale(300));
  EXPECT_EQ(abs_cache::get_cache_stats().total_items, 0u);
}

TEST_F(ItemCache, ReasonsInTheirFixedOrder) {
  // Starts from an item that gives no reasons, so each case shows the effect of its one change.
  auto full = [] {
    auto i = item("x");
    i.metadata.tags = {"cozy", "dna:length:long"};
    i.metadata.genres = {"Fantasy"};
    // A single space is enough to count as a description; only the empty string yields a reason.
    i.metadata.description = " ";
    i.metadata.narrators = {"N"};
    i.metadata.series = {{std::nullopt, "S", std::nullopt}};
    return i;
  };
  // The tag test is case-sensitive and needs the colon: "DNA:length:long" and "dna" do not count,
  // while a bare "dna:" does. The last case resets all metadata to pin the order of the reasons.
  struct Case {
    void (*change)(abs_cache::CachedAbsItem&);
    std::vector<std::string> want;
  } cases[] = {
      {[](abs_cache::CachedAbsItem&) {}, {}},
      {[](abs_cache::CachedAbsItem& i) { i.metadata.tags = {"DNA:length:long", "dna"}; }, {"No DNA tags"}},
      {[](abs_cache::CachedAbsItem& i) { i.metadata.tags = {"dna:"}; }, {}},
      {[](abs_cache::CachedAbsItem& i) { i.metadata.description = ""; }, {"No description"}},
      {[](abs_cache::CachedAbsItem& i) { i.metadata.series.clear(); }, {"No series"}},
      {[](abs_cache::CachedAbsItem& i) { i.metadata = {}; },
       {"No DNA tags", "No genres", "No description", "No narrator", "No series"}},
  };
  for (const auto& c : cases) {
    auto i = full();
    c.change(i);
    EXPECT_EQ(abs_cache::reasons_of(i), c.want) << testing::PrintToString(c.want);
  }
  auto lacking = full();
  lacking.id = "y";
  lacking.metadata.genres.clear();
  // Item x lacks nothing and must be left out, so only y comes back, paired with its reasons.
  store({full(), lacking});
  const auto unprocessed = abs_cache::get_unprocessed_items();
  ASSERT_EQ(unprocessed.size(), 1u);
  EXPECT_EQ(unprocessed[0].first->id, "y");
  EXPECT_THAT(unprocessed[0].second, ElementsAre("No genres"));
}

// The 430 books make listing pages of 100, 100, 100, 100 and 30, then five bulk reads for the
// details.
TEST_F(ItemCache, RefreshReadsDetailsOfListedItemsInBulk) {
  for (int i = 0; i < 430; ++i) {
    fakes::AbsBook b;
    b.title = "Book " + std::to_string(i);
    b.authors = {"Ann Author"};
    b.audio_files = 2;
    b.chapters = 3;
    fake_.add_book(b);
  }
  // Bulk reads are held until four are waiting together.
  fake_.script("POST /api/items/batch/get", {.status = 0, .hang = true});
  // refresh_cache blocks this thread while the replies are held, so another thread has to release
  // them. Waiting for four requests first makes the peak checked below independent of timing.
  std::jthread release([this] {
    fake_.wait_for_requests(4, "POST /api/items/batch/get");
    fake_.release_hangs();
  });
  std::vector<std::string> messages;
  auto n = abs_cache::refresh_cache(fake_settings(), [&](const std::string& m, std::uint64_t c, std::uint64_t t) {
    messages.push_back(m + " " + std::to_string(c) + "/" + std::to_string(t));
  });
  // Joined before the checks, so no other thread is using the fake while its records are read.
  release.join();
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, 430u);
  // The total is 0 in the first message because no page has been read yet.
  EXPECT_THAT(messages, ElementsAre("Fetching library items... 0/0", "Loaded 100 items... 100/430",
                                    "Loaded 200 items... 200/430", "Loaded 300 items... 300/430",
                                    "Loaded 400 items... 400/430", "Loaded 430 items... 430/430",
                                    "Fetching details for 430 items... 430/430", "Cache loaded: 430 items 430/430"));
  // Five reads of at most 100 ids, at most four at once, and none of one item.
  EXPECT_EQ(fake_.request_count("GET /api/items/:id"), 0u);
  EXPECT_EQ(fake_.request_count("POST /api/items/batch/get"), 5u);
  EXPECT_EQ(fake_.peak_in_flight(), 4u);
  const auto stats = abs_cache::get_cache_stats();
  EXPECT_EQ(stats.items_with_files, 430u);
  EXPECT_EQ(stats.items_with_chapters, 430u);
  // 430 books with 2 files each.
  EXPECT_EQ(stats.total_files, 860u);
  EXPECT_EQ(stats.library_id, fakes::FakeAbs::kDefaultLibrary);
  const auto any = abs_cache::get_all_items().front();
  EXPECT_EQ(any->metadata.authors.at(0).name, "Ann Author");
  // insert reports false for an id already present, so an id requested in two bulk reads fails the
  // test; the final size shows that none was left out.
  std::set<std::string> asked;
  for (const auto& r : fake_.requests()) {
    EXPECT_EQ(r.header("Authorization"), "Bearer " + fake_.token());
    if (r.method == "POST") {
      const json ids = json::parse(r.body).at("libraryItemIds");
      EXPECT_LE(ids.size(), 100u);
      for (const auto& id : ids) EXPECT_TRUE(asked.insert(id.get<std::string>()).second) << id;
    } else {
      EXPECT_THAT(r.query, testing::EndsWith("&expanded=1&include=chapters,audioFiles"));
    }
  }
  EXPECT_EQ(asked.size(), 430u);
}

TEST_F(ItemCache, AFailedBulkReadKeepsTheListedItems) {
  for (int i = 0; i < 150; ++i) {
    fakes::AbsBook b;
    b.title = "Book " + std::to_string(i);
    b.audio_files = 2;
    fake_.add_book(b);
  }
  // One failure is queued for two bulk reads, so the other gets the fake's normal answer.
  fake_.enqueue("POST /api/items/batch/get", {.status = 500, .body = "Internal Server Error", .content_type = "text/plain"});
  auto n = abs_cache::refresh_cache(fake_settings(), nullptr);
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, 150u);
  EXPECT_EQ(fake_.request_count("POST /api/items/batch/get"), 2u);
  // One read of 100 failed: those stay as listed (no files), the other 50 are whole.
  const auto stats = abs_cache::get_cache_stats();
  EXPECT_EQ(stats.total_items, 150u);
  // The reads may overlap, and either can take the queued failure: if the read of 100 fails, 50
  // items have files; if the read of 50 fails, 100 do.
  EXPECT_TRUE(stats.items_with_files == 50u || stats.items_with_files == 100u) << stats.items_with_files;
}

TEST_F(ItemCache, ListingWithFilesNeedsNoDetailsAndPagesEndOnAShortPage) {
  struct Case {
    int books;
    // A page of 99 is short and ends the listing at once. A full page of 100 leads to a second
    // request, and an empty library still costs one.
    std::size_t listing_requests;
  } cases[] = {{99, 1}, {100, 2}, {0, 1}};
  for (const auto& c : cases) {
    // A new server per case keeps the request counts from adding up; the fixture's settings are
    // then pointed at it.
    fakes::FakeAbs fake;
    fake.set_full_listing(true);
    for (int i = 0; i < c.books; ++i) {
      fakes::AbsBook b;
      b.title = "T" + std::to_string(i);
      fake.add_book(b);
    }
    auto settings = fake_settings();
    settings.abs_base_url = fake.base_url();
    settings.abs_api_token = fake.token();
    auto n = abs_cache::refresh_cache(settings, nullptr);
    ASSERT_TRUE(n.ok()) << n.error();
    EXPECT_EQ(*n, static_cast<std::uint64_t>(c.books));
    EXPECT_EQ(fake.request_count("GET /api/libraries/:id/items"), c.listing_requests) << c.books;
    EXPECT_EQ(fake.request_count("GET /api/items/:id"), 0u) << c.books;
    EXPECT_EQ(fake.request_count("POST /api/items/batch/get"), 0u) << c.books;  // never an empty list
  }
}

// One listing entry of the real short form: no files, no chapters.
json listed(const std::string& id, const std::string& title) {
  return {{"id", id}, {"path", "/books/" + id}, {"media", {{"metadata", {{"title", title}}}}}};
}

// Leaving out total produces a listing reply without that field.
json page(std::vector<json> results, std::optional<int> total = {}) {
  json p = {{"results", results}};
  if (total) p["total"] = *total;
  return p;
}

TEST_F(ItemCache, DuplicateIdsKeepTheLaterItemAndFailedDetailsKeepTheListing) {
  std::vector<json> first;
  for (int i = 0; i < 99; ++i) first.push_back(listed("f" + std::to_string(i), "Filler"));
  // This entry fills the page to exactly 100, so the refresh goes on to the second page, where the
  // same id returns with another title.
  first.push_back(listed("dup", "Earlier"));
  fake_.enqueue("GET /api/libraries/:id/items", {.body = page(first).dump()});
  fake_.enqueue("GET /api/libraries/:id/items", {.body = page({listed("dup", "Later")}, 101).dump()});
  std::vector<std::uint64_t> totals;
  auto n = abs_cache::refresh_cache(fake_settings(), [&](const std::string&, std::uint64_t, std::uint64_t t) {
    totals.push_back(t);
  });
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, 100u);
  // The first page gave no total; the second one's is kept from then on.
  EXPECT_THAT(totals, ElementsAre(0u, 0u, 101u, 101u, 100u));
  const auto dup = abs_cache::get_item("dup");
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->metadata.title, "Later");  // the fake knows none of them: the bulk read drops them all
  // The 100 distinct ids fit in one bulk read; sending dup twice would have made 101 and needed a
  // second.
  EXPECT_EQ(fake_.request_count("POST /api/items/batch/get"), 1u);
}

TEST_F(ItemCache, AFailurePartWayKeepsTheOldCache) {
  store({item("old", 1)}, "lib_old");
  // Moved once, before the loop, so an age of 10 after each failure shows that the old load time
  // was kept too.
  now_ += 10s;
  // Both pages are full and share no ids, so the refresh reaches the third request instead of
  // stopping because a page brought nothing new.
  std::vector<json> full_page, second_page;
  for (int i = 0; i < 100; ++i) full_page.push_back(listed("n" + std::to_string(i), "New"));
  for (int i = 0; i < 100; ++i) second_page.push_back(listed("m" + std::to_string(i), "New"));
  // The third page fails by status, by a missing field, or by a repeated field. A plain nlohmann
  // parse would accept the repeated one, so the refresh has to detect it itself.
  struct Case {
    fakes::AbsReply third;
    std::string error;
  } cases[] = {
      {{.status = 500, .body = "Internal Server Error", .content_type = "text/plain"},
       "ABS returned error: 500 Internal Server Error"},
      {{.body = R"({"total": 3})"}, "Failed to parse response: missing field `results`"},
      {{.body = R"({"results": [], "results": []})"}, "Failed to parse response: duplicate field `results`"},
  };
  for (const auto& c : cases) {
    fake_.enqueue("GET /api/libraries/:id/items", {.body = page(full_page).dump()});
    fake_.enqueue("GET /api/libraries/:id/items", {.body = page(second_page).dump()});
    fake_.enqueue("GET /api/libraries/:id/items", c.third);
    auto n = abs_cache::refresh_cache(fake_settings(), nullptr);
    ASSERT_FALSE(n.ok());
    EXPECT_THAT(n.error(), testing::StartsWith(c.error));
    EXPECT_THAT(ids(), ElementsAre("old"));
    EXPECT_EQ(abs_cache::get_cache_stats().library_id, "lib_old");
    EXPECT_EQ(abs_cache::get_cache_stats().age_seconds, 10u);
  }
  // Detail reads wait for the whole listing, so none of the three failed refreshes sent one.
  EXPECT_EQ(fake_.request_count("GET /api/items/:id"), 0u);
  EXPECT_EQ(fake_.request_count("POST /api/items/batch/get"), 0u);

  // With the server stopped there is no HTTP status to report, hence a different error prefix; the
  // old items still stay.
  fake_.stop();
  auto gone = abs_cache::refresh_cache(fake_settings(), nullptr);
  ASSERT_FALSE(gone.ok());
  EXPECT_THAT(gone.error(), testing::StartsWith("Failed to fetch library: "));
  EXPECT_THAT(ids(), ElementsAre("old"));
}

TEST_F(ItemCache, AServerIgnoringThePageEndsTheRefreshWithAnError) {
  store({item("old", 1)});
  std::vector<json> full_page;
  for (int i = 0; i < 100; ++i) full_page.push_back(listed("n" + std::to_string(i), "Same"));
  // The same scripted reply answers each page request. As it is a full page and promises 100000
  // items, neither a short page nor the total would end the loop; page 1, the second request, adds
  // no new id and stops it.
  fake_.script("GET /api/libraries/:id/items", {.body = page(full_page, 100000).dump()});
  auto n = abs_cache::refresh_cache(fake_settings(), nullptr);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error(), "ABS listing did not advance: page 1 held only items already loaded");
  EXPECT_EQ(fake_.request_count("GET /api/libraries/:id/items"), 2u);
  EXPECT_THAT(ids(), ElementsAre("old"));
}

TEST_F(ItemCache, IdsArePercentEncodedIntoPaths) {
  auto settings = fake_settings();
  // The slashes become %2F and the space %20, while the dots stay, so the id remains one path
  // segment and cannot climb to another path.
  settings.abs_library_id = "lib/../x y";
  auto n = abs_cache::refresh_cache(settings, nullptr);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error(), "ABS returned error: 404 Not Found");
  const auto sent = fake_.requests();
  // A single request also shows that the 404 was not retried.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_THAT(sent[0].target, testing::StartsWith("/api/libraries/lib%2F..%2Fx%20y/items?"));

  auto client = platform::http::make_client({});
  ASSERT_TRUE(client.ok());
  auto one = abs_cache::fetch_single_item(*client, fake_settings(), "li_1?x=1");
  ASSERT_FALSE(one.ok());
  EXPECT_EQ(one.error(), "Item fetch failed: 404 Not Found");
  // The encoded ? and = keep the id from starting a query of its own; the query begins at the
  // unencoded ? after it.
  EXPECT_THAT(fake_.requests().back().target, testing::StartsWith("/api/items/li_1%3Fx%3D1?"));
}

}  // namespace
