/*
 * Covers the path from a raw folder title to a stored Audible record: clean the title, search,
 * pick the best product link, read its page, cache the outcome. The first two tests call the pure
 * helpers directly; the fixture tests run the full fetch against a local fake site and count its
 * requests. The cache is keyed by the raw title and author, while the search uses the cleaned
 * title. A page whose author does not match is cached as none, whereas failed requests and empty
 * searches leave no entry, so they are tried again.
 */
#include "audible/search.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "cache/cache.h"
#include "cache/keys.h"
#include "fakes/audible.h"
#include "support/test_support.h"

namespace {

using audible::AudibleMetadata;
using fakes::AudibleProduct;
using fakes::AudibleReply;
using scanner::processor::clean_title_basic;
using scanner::processor::fetch_audible_metadata;
using scanner::processor::find_best_matching_asin;
using Stored = std::optional<AudibleMetadata>;

// The order matters. In "01 - Tides of Amber: Opening Credits" the number goes from the front and
// the credits from the end. In "Tides [B0ABCDEFGH] [2019]" the code is not last when its rule
// runs, so it survives once the year is removed. A bare number at the end, as in "Tides 12345", is
// part of the title.
TEST(CleanTitleBasic, RulesInOrder) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"01 - Tides of Amber: Opening Credits", "Tides of Amber"},
      {"Track 7: Tides of Amber", "Tides of Amber"},
      {"Track7 – Tides", "Tides"},
      {"2024 - 12 - Tides", "12 - Tides"},  // one leading number only
      {"Tides of Amber: prologue", "Tides of Amber"},
      {"Tides: Chapter 1 - Part 2", "Tides"},
      {"Tides - part 1 (Unabridged)", "Tides"},
      {"Tides [unabridged] extra", "Tides"},
      {"Tides [B0ABCDEFGH] [2019]", "Tides [B0ABCDEFGH]"},  // the code is looked at before the year goes
      {"Tides [B0ABCDEFGH]", "Tides"},
      {"Tides (2019) ", "Tides"},
      {"Tides [2019)", "Tides"},
      {"  Tides of Amber  ", "Tides of Amber"},
      {"Tides 12345", "Tides 12345"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_title_basic(c.in), c.want) << c.in;
}

// Slug words are scored against title words, with an extra bonus when the slug starts like the
// title. For "Tides Amber", matching both words in any order outweighs one word plus that bonus.
// Ties, including all scores zero, go to the product listed first, so a page with products always
// yields one.
TEST(FindBestMatchingAsin, ScoresSlugsAgainstTheTitle) {
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> products;
    std::string title;
    std::optional<std::string> want;
  } cases[] = {
      {"no products", {}, "Tides of Amber", std::nullopt},
      {"best slug wins", {{"Other-Book", "B000000001"}, {"Tides-of-Amber", "B000000002"}}, "Tides of Amber", "B000000002"},
      {"every word without prefix bonus beats a partial prefix",
       {{"Tides-Audiobook", "B000000001"}, {"The-Amber-Tides-Saga", "B000000002"}}, "Tides Amber", "B000000002"},
      {"equal scores keep page order", {{"Amber-One", "B000000001"}, {"Amber-Two", "B000000002"}}, "Amber", "B000000001"},
      {"short title words score 0: first on page",
       {{"Xy-Z", "B000000001"}, {"It-Is", "B000000002"}}, "It Is", "B000000001"},
      {"letters of any script count", {{"Other", "B000000001"}, {"Été-Brûlant", "B000000002"}}, "Été brûlant", "B000000002"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_best_matching_asin(fakes::audible_search_page(c.products), c.title), c.want) << c.what;
  }
  // A product listed twice is one candidate, named by its first slug.
  const std::string twice = R"(<a href="/pd/Wrong-Words/B000000001"></a><a href="/pd/Tides-of-Amber/B000000001"></a>)"
                            R"(<a href="/pd/Tides/B000000002"></a>)";
  // B000000001 is judged by Wrong-Words, its first slug. If its second slug counted, it would
  // match all three title words and win over the product that matches just Tides.
  EXPECT_EQ(find_best_matching_asin(twice, "Tides of Amber"), "B000000002");
  // A lower-case ASIN is no product link.
  EXPECT_EQ(find_best_matching_asin(R"(<a href="/pd/Tides/b000000001"></a>)", "Tides"), std::nullopt);
}

// Each case has its own HOME (so its own cache) and its own fake site.
class FetchAudible : public ::testing::Test {
 protected:
  // Members are built before SetUp, so the temporary home already exists when the cache is
  // reopened and the cache lands there. The extra slash on the base address checks joining:
  // requests must still arrive as "/search", not "//search".
  void SetUp() override {
    cache::testing::reopen();
    // Copies the old value into a string, because the pointer from getenv may not survive the
    // setenv that follows.
    if (const char* old = std::getenv("QUILLANE_AUDIBLE_URL")) old_url_ = old;
    setenv("QUILLANE_AUDIBLE_URL", (site_.base_url() + "/").c_str(), 1);
  }
  // Runs before the members are destroyed. An address that was unset before is unset again, not
  // left as an empty string.
  void TearDown() override {
    if (old_url_) setenv("QUILLANE_AUDIBLE_URL", old_url_->c_str(), 1);
    else unsetenv("QUILLANE_AUDIBLE_URL");
    cache::testing::reopen();
  }
  // A book listed for "Tides of Amber Ada Quill" with a full product page.
  AudibleProduct listed() {
    // The wrong product, Amber-Road, is listed first, so a fetch that took the first link would
    // ask for the wrong page.
    AudibleProduct p;
    p.asin = "B0LANTERN3";
    p.title = "Tides of Amber";
    p.authors = {"Ada Quill"};
    p.narrators = {"Hal Voice"};
    p.date_published = "2019-05-14";
    site_.set_search("Tides of Amber Ada Quill",
                     fakes::audible_search_page({{"Amber-Road", "B0AMBERRD1"}, {"Tides-of-Amber", p.asin}}));
    site_.set_product(p.asin, fakes::audible_product_page(p));
    return p;
  }

  test_support::ScopedHome home_;
  fakes::FakeAudible site_;
  std::optional<std::string> old_url_;
};

// The first fetch costs two requests, one search and one product page. Repeating it must return
// the same record with the count still at two, which shows that the cache answered.
TEST_F(FetchAudible, FindsCachesAndAnswersFromTheCache) {
  listed();
  bool answered = true;
  Stored got = fetch_audible_metadata("01 - Tides of Amber: Opening Credits", "Ada Quill", &answered);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(answered);
  EXPECT_EQ(got->asin, "B0LANTERN3");
  EXPECT_EQ(got->title, "Tides of Amber");
  auto reqs = site_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/search");
  EXPECT_EQ(reqs[0].keywords, "Tides of Amber Ada Quill");
  EXPECT_EQ(reqs[0].target, "/search?keywords=Tides+of+Amber+Ada+Quill");
  EXPECT_EQ(reqs[0].user_agent, "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36");
  EXPECT_EQ(reqs[1].target, "/pd/B0LANTERN3");
  // Stored under the raw title and author.
  auto stored = cache::get<Stored>(cache::key_audible("01 - Tides of Amber: Opening Credits", "Ada Quill"));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, got);
  EXPECT_EQ(fetch_audible_metadata("01 - Tides of Amber: Opening Credits", "Ada Quill"), got);
  EXPECT_EQ(site_.request_count(), 2u);
}

TEST_F(FetchAudible, AuthorMismatchIsRememberedAsNone) {
  listed();
  // The same product is listed under the other author's search text, so the fetch gets as far as
  // the product page and is refused there, because that page names Ada Quill.
  site_.set_search("Tides of Amber Bo Reed", fakes::audible_search_page({{"Tides-of-Amber", "B0LANTERN3"}}));
  EXPECT_EQ(fetch_audible_metadata("Tides of Amber", "Bo Reed"), std::nullopt);
  EXPECT_EQ(site_.request_count(), 2u);
  auto stored = cache::get<Stored>(cache::key_audible("Tides of Amber", "Bo Reed"));
  ASSERT_TRUE(stored.has_value());  // a hit ...
  EXPECT_FALSE(stored->has_value());  // ... holding none
  EXPECT_EQ(fetch_audible_metadata("Tides of Amber", "Bo Reed"), std::nullopt);
  EXPECT_EQ(site_.request_count(), 2u);  // the next call sends nothing
}

// Spaces become plus signs and reserved characters are percent-encoded; other letters are encoded
// byte by byte, so é turns into %C3%A9. An empty or unknown author is left out of the search text.
// These searches list no products, so each case costs exactly one request.
TEST_F(FetchAudible, SearchTextIsFormEncoded) {
  struct Case {
    std::string title, author, keywords, query;
  } cases[] = {
      {"Salt & Pepper's #1", "Unknown", "Salt & Pepper's #1", "Salt+%26+Pepper%27s+%231"},
      {"100% C++", "", "100% C++", "100%25+C%2B%2B"},
      {"Été", "Zoë Ash", "Été Zoë Ash", "%C3%89t%C3%A9+Zo%C3%AB+Ash"},
      {"a=b?c/d", "unknown", "a=b?c/d", "a%3Db%3Fc%2Fd"},
  };
  for (const auto& c : cases) {
    const std::size_t before = site_.request_count();
    EXPECT_EQ(fetch_audible_metadata(c.title, c.author), std::nullopt);
    auto reqs = site_.requests();
    ASSERT_EQ(reqs.size(), before + 1) << c.title;
    EXPECT_EQ(reqs.back().keywords, c.keywords);
    EXPECT_EQ(reqs.back().target, "/search?keywords=" + c.query);
  }
}

// The flag separates a site that is down from one that replied: 503 clears it, while 403 and 404
// leave it true, though none of them gives a record. The table relies on nothing being cached,
// since all cases use the same title and author and a stored entry would answer the next one
// without a request.
TEST_F(FetchAudible, FailuresAreNotCached) {
  const AudibleProduct p = listed();
  struct Case {
    std::string what;
    std::string prefix;
    AudibleReply reply;
    bool answered;
  } cases[] = {
      {"search 503", "/search", {503, "<html>Service Unavailable</html>", {}}, false},
      {"search 403", "/search", {403, "<html>Forbidden</html>", {}}, true},
      {"product 503", "/pd/", {503, "<html>Service Unavailable</html>", {}}, false},
      {"product 404", "/pd/", {404, fakes::audible_error_page(), {}}, true},
  };
  for (const auto& c : cases) {
    site_.clear_scripts();
    site_.script(c.prefix, c.reply);
    bool answered = true;
    EXPECT_EQ(fetch_audible_metadata("Tides of Amber", "Ada Quill", &answered), std::nullopt) << c.what;
    EXPECT_EQ(answered, c.answered) << c.what;
    // Tests the outer optional, so even a remembered none would count as an entry and fail here.
    EXPECT_FALSE(cache::get<Stored>(cache::key_audible("Tides of Amber", "Ada Quill")).has_value()) << c.what;
  }
  // A search page without products asks no product page and caches nothing either.
  site_.clear_scripts();
  // Counted relative to the requests already made by the table above.
  const std::size_t before = site_.request_count();
  bool answered = true;
  EXPECT_EQ(fetch_audible_metadata("Nothing Like It", "Ada Quill", &answered), std::nullopt);
  EXPECT_TRUE(answered);
  EXPECT_EQ(site_.request_count(), before + 1);
  EXPECT_FALSE(cache::get<Stored>(cache::key_audible("Nothing Like It", "Ada Quill")).has_value());
  // The site back: the book is found.
  EXPECT_EQ(fetch_audible_metadata("Tides of Amber", "Ada Quill")->asin, p.asin);
}

TEST_F(FetchAudible, UnreachableSiteIsNotAnswered) {
  setenv("QUILLANE_AUDIBLE_URL", "http://127.0.0.1:1", 1);  // nothing listens on port 1
  // Starts as true so that the expected false must have been written by the fetch.
  bool answered = true;
  EXPECT_EQ(fetch_audible_metadata("Tides of Amber", "Ada Quill", &answered), std::nullopt);
  EXPECT_FALSE(answered);
  EXPECT_FALSE(cache::get<Stored>(cache::key_audible("Tides of Amber", "Ada Quill")).has_value());
}

}  // namespace
