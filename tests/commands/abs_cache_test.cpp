// The item cache views: size and duration texts, summaries, the search test and the order of
// the unprocessed list.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "abs_cache/cache.h"
#include "commands/abs_cache.h"
#include "platform/json_record.h"

namespace {

namespace cmd = commands::abs_cache;
using abs_cache::CachedAbsItem;
using nlohmann::json;
using testing::ElementsAre;

// The unit is chosen from the byte count before rounding: 1073741823 is one byte short of a
// gigabyte and so reads "1024.0 MB". Whole kilobytes round halves to the even number, so 1536
// (1.5) and 2560 (2.5) both give "2 KB".
TEST(FormatBytes, Table) {
  struct Case {
    std::uint64_t bytes;
    std::string want;
  } cases[] = {
      {0, "0 B"},           {1023, "1023 B"},          {1024, "1 KB"},          {1536, "2 KB"},
      {2560, "2 KB"},       {1048575, "1024 KB"},      {1048576, "1.0 MB"},     {1572864, "1.5 MB"},
      {1073741823, "1024.0 MB"}, {1073741824, "1.00 GB"}, {5368709120, "5.00 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(cmd::format_bytes(c.bytes), c.want) << c.bytes;
}

// Parts are cut off, not rounded: 7322.5 s is 2 h and 122.5 s, which gives "2h 2m". Missing,
// negative and NaN values count as zero. 1e30 is capped at the largest unsigned 64-bit number,
// 18446744073709551615, which is 5124095576030431 hours and 15 seconds.
TEST(FormatDuration, Table) {
  struct Case {
    std::optional<double> seconds;
    std::string want;
  } cases[] = {
      {std::nullopt, "0m"}, {59.9, "0m"},  {3599, "59m"},    {3599.9, "59m"}, {3600, "1h 0m"},
      {7322.5, "2h 2m"},    {7325, "2h 2m"}, {-5, "0m"},     {std::nan(""), "0m"},
      {1e30, "5124095576030431h 0m"},
  };
  for (const auto& c : cases) EXPECT_EQ(cmd::format_duration(c.seconds), c.want) << c.seconds.value_or(-1);
}

CachedAbsItem book(std::string id, std::optional<std::string> title, std::vector<std::string> authors = {},
                   std::vector<std::string> series = {}) {
  CachedAbsItem i;
  i.id = std::move(id);
  // Reads `i.id`, because the parameter `id` has already been moved from.
  i.path = "/b/" + i.id;
  i.metadata.title = std::move(title);
  for (auto& a : authors) i.metadata.authors.push_back({std::nullopt, std::move(a)});
  for (auto& s : series) i.metadata.series.push_back({std::nullopt, std::move(s), std::nullopt});
  return i;
}

TEST(Summary, JoinsNamesAndTakesTheFirstSeries) {
  auto i = book("li_1", std::nullopt, {"Ann One", "Bo Two"});
  i.metadata.series = {{std::nullopt, "First", "2"}, {std::nullopt, "Second", "9"}};
  i.metadata.genres = {"Fantasy"};
  i.audio_files.resize(2);
  i.cover_path = "/c.jpg";
  i.duration = 10.5;
  // The text is compared whole, so the order of the members counts too. A missing title is written
  // as "", while a missing narrator or size is written as null.
  EXPECT_EQ(platform::json::to_text(cmd::summary_of(i)),
            R"({"id":"li_1","path":"/b/li_1","title":"","author":"Ann One, Bo Two","series":"First",)"
            R"("sequence":"2","narrator":null,"duration_seconds":10.5,"size_bytes":null,"file_count":2,)"
            R"("chapter_count":0,"has_cover":true,"genres":["Fantasy"]})");
  i.metadata.narrators = {"N1", "N2"};
  i.metadata.series.clear();
  const auto s = cmd::summary_of(i);
  EXPECT_EQ(s.narrator, "N1, N2");
  EXPECT_FALSE(s.series);
  EXPECT_FALSE(s.sequence);
}

class CacheViews : public testing::Test {
 protected:
  // The cache outlives a single test, so it is emptied before and after each one; otherwise items
  // stored by one test would turn up in the next.
  void SetUp() override { abs_cache::clear_cache(); }
  void TearDown() override { abs_cache::clear_cache(); }
  static void store(std::vector<CachedAbsItem> items) {
    abs_cache::ItemMap map;
    for (auto& i : items) {
      // The id is copied first because the right side of the assignment is evaluated before
      // `map[...]`, and by then `i` has been moved from. Of two items with the same id, the later
      // one stays.
      std::string id = i.id;
      map[id] = abs_cache::make_entry(std::move(i));
    }
    // A failed ASSERT returns from this helper only; the calling test carries on.
    ASSERT_TRUE(abs_cache::store_items(std::move(map), {}).ok());
  }
  static std::vector<std::string> found(const std::string& query) {
    std::vector<std::string> out;
    for (const auto& s : json::parse(cmd::search_cached_items(query))) out.push_back(s.at("id").get<std::string>());
    return out;
  }
  // The list of the summaries of the cached items with these ids, in map order, written by the
  // record writer.
  static std::string summaries_of(const std::vector<std::string>& ids) {
    // The order of `ids` has no effect, since the loop follows the cache. An id that is not cached
    // adds nothing.
    std::vector<cmd::CachedItemSummary> out;
    for (const auto& item : abs_cache::get_all_items())
      if (std::find(ids.begin(), ids.end(), item->id) != ids.end()) out.push_back(cmd::summary_of(*item));
    return platform::json::to_text(out);
  }
};

TEST_F(CacheViews, SearchLooksAtTitleAuthorsAndSeriesOnly) {
  auto narrated = book("narr", "Quiet Book");
  narrated.metadata.narrators = {"Zelda Voice"};
  narrated.metadata.genres = {"Zeitgeist"};
  // "bare" has no title, author or series, so there is no text to match and even the empty query
  // passes it by. "empty-title" has a title, though an empty one, and the empty query finds it.
  store({book("title", "The ÉMBER Road"), book("author", "Other", {"Mary McAllister"}),
         book("series", "Third", {}, {"Straße Saga"}), narrated, book("bare", std::nullopt),
         book("empty-title", "")});
  struct Case {
    std::string query;
    std::vector<std::string> want;
  } cases[] = {
      {"émber", {"title"}},
      {"ÉMBER road", {"title"}},
      {"ember", {}},
      {"MCALLISTER", {"author"}},
      {"STRASSE", {}},  // lower-casing is not case folding: "ß" stays
      {"straße", {"series"}},
      {"zelda", {}},
      {"zeitgeist", {}},
      {"li_", {}},
      {"", {"title", "author", "series", "narr", "empty-title"}},
  };
  for (const auto& c : cases) {
    // Order is left out here, but a missing, extra or repeated hit still fails.
    EXPECT_THAT(found(c.query), testing::UnorderedElementsAreArray(c.want)) << c.query;
  }
}

TEST_F(CacheViews, SearchAnswersTheSummariesOfTheHitsInMapOrder) {
  // The quote, the line break and the invalid byte have to come out just as the record writer puts
  // them. The query with a quote and a line break shows that matching works on the plain title,
  // not on its escaped JSON form.
  auto full = book("full", "Quote \" and\nline", {"Bad \xff byte", "Second"}, {"Saga"});
  full.metadata.series.front().sequence = "1.5";
  full.metadata.narrators = {"N1", "N2"};
  full.metadata.genres = {"Fantasy", "Horror"};
  full.audio_files.resize(3);
  full.chapters.resize(2);
  full.cover_path = "/c.jpg";
  full.duration = 7322.5;
  full.size = 123456789;
  std::vector<CachedAbsItem> items = {full, book("saga-2", "Two", {}, {"Saga"}), book("bare", std::nullopt)};
  // Titles run from "Book 0" to "Book 19", so "book 1" is a substring of eleven of them: 1 and 10
  // to 19.
  for (int i = 0; i < 20; ++i) items.push_back(book("n" + std::to_string(i), "Book " + std::to_string(i)));
  store(items);
  // What the empty query must give: every stored item but "bare", which has no text to search.
  std::vector<std::string> every;
  for (const auto& i : items)
    if (i.id != "bare") every.push_back(i.id);
  struct Case {
    std::string query;
    std::vector<std::string> ids;
  } cases[] = {
      {"saga", {"full", "saga-2"}},
      {"\" and\nl", {"full"}},
      {"book 1", {"n1", "n10", "n11", "n12", "n13", "n14", "n15", "n16", "n17", "n18", "n19"}},
      {"zzz", {}},
      {"", every},
  };
  for (const auto& c : cases) EXPECT_EQ(cmd::search_cached_items(c.query), summaries_of(c.ids)) << c.query;

  // A new store answers from the new items only.
  store({book("full", "Renamed Saga"), book("other", "Saga Two")});
  // "full" is used again with another title, and "saga-2" is no longer stored, so a hit left over
  // from the first store would change the text.
  EXPECT_EQ(cmd::search_cached_items("saga"), summaries_of({"full", "other"}));
  EXPECT_THAT(json::parse(cmd::search_cached_items("renamed")), testing::SizeIs(1));
  abs_cache::clear_cache();
  EXPECT_EQ(cmd::search_cached_items(""), "[]");
}

// Upper case sorts before lower case, as "A" is 0x41 and "a" is 0x61: "Alpha", "alpha", "beta".
// The item without a title sorts as an empty one and comes first. "done" has nothing left to
// report and is not listed.
TEST_F(CacheViews, UnprocessedSortsByTitleBytes) {
  auto done = book("done", "Done", {"A"}, {"S"});
  done.metadata.tags = {"dna:x"};
  done.metadata.genres = {"G"};
  done.metadata.description = "d";
  done.metadata.narrators = {"N"};
  auto only_series = done;
  // Only the id, title and series change in the copy; the path stays "/b/done", as the expected
  // text below shows.
  only_series.id = "only-series";
  only_series.metadata.title = "alpha";
  only_series.metadata.series.clear();
  store({book("b", "beta"), book("a", "Alpha"), book("e", std::nullopt), done, only_series});
  const auto list = cmd::get_unprocessed_abs_items();
  std::vector<std::string> order;
  for (const auto& u : list) order.push_back(u.id);
  EXPECT_THAT(order, ElementsAre("e", "a", "only-series", "b"));
  // The missing cover shows in has_cover but is not among the reasons, so it alone does not put a
  // book on the list.
  EXPECT_EQ(platform::json::to_text(list[2]),
            R"({"id":"only-series","path":"/b/done","title":"alpha","author":"A","reasons":["No series"],)"
            R"("has_dna":true,"has_genres":true,"has_description":true,"has_narrator":true,"has_series":false,)"
            R"("has_cover":false,"tag_count":1})");
}

TEST_F(CacheViews, ItemCommandsAndStatus) {
  auto i = book("li_7", "Seven");
  i.duration = 7322.5;
  i.chapters = {{1, 0, 5, "One"}};
  store({i});
  auto detail = cmd::get_cached_item("li_7");
  ASSERT_TRUE(detail.ok());
  EXPECT_EQ(detail->formatted_duration, "2h 2m");
  // The size was never set, and an unset size is shown as zero bytes.
  EXPECT_EQ(detail->formatted_size, "0 B");
  EXPECT_EQ(platform::json::to_text(cmd::get_cached_item_chapters("li_7").value()),
            R"([{"id":1,"start":0.0,"end":5.0,"title":"One"}])");
  // "LI_7" differs from the stored id only in case: ids must match exactly. All three commands
  // give the same error text.
  for (const char* id : {"x", "LI_7"}) {
    const std::string want = std::string("Item '") + id + "' not found in cache";
    EXPECT_EQ(cmd::get_cached_item(id).error(), want);
    EXPECT_EQ(cmd::get_cached_item_files(id).error(), want);
    EXPECT_EQ(cmd::get_cached_item_chapters(id).error(), want);
  }
  auto status = cmd::get_abs_cache_status();
  EXPECT_TRUE(status.is_loaded);
  EXPECT_FALSE(status.is_stale);
  // Invalidating keeps the items and only marks them stale, while clearing drops them. The status
  // has to be fetched again after each step, as the earlier value is a copy.
  EXPECT_EQ(cmd::invalidate_abs_cache(), "Cache invalidated");
  status = cmd::get_abs_cache_status();
  EXPECT_TRUE(status.is_loaded);
  EXPECT_TRUE(status.is_stale);
  EXPECT_EQ(cmd::clear_abs_full_cache(), "Cache cleared");
  // An empty cache counts as stale, and its age is 0 rather than null.
  EXPECT_EQ(platform::json::to_text(cmd::get_abs_cache_status()),
            R"({"is_loaded":false,"is_stale":true,"stats":{"total_items":0,"items_with_chapters":0,)"
            R"("items_with_files":0,"total_files":0,"total_size_bytes":0,"age_seconds":0,"library_id":null}})");
}

}  // namespace
