/*
 * Tests the online look-up of a book against local fakes of the Audiobookshelf server, its custom
 * providers, the Audible site and the OpenAI service. The server is asked first, Audible steps in
 * when the server has no match, and the providers fill gaps or supply the record themselves. The
 * merged series can then be checked by a model, and the outcome goes into the cache. The tests
 * judge the result, the number of requests each fake received and the cache entry, which together
 * show who was asked and what was remembered.
 */
#include "scanner/processor/online_lookup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "cache/cache.h"
#include "cache/keys.h"
#include "fakes/abs.h"
#include "fakes/audible.h"
#include "fakes/openai.h"
#include "fakes/provider.h"
#include "support/test_support.h"

namespace {

using audible::AudibleMetadata;
using audible::AudibleSeries;
using nlohmann::json;
using scanner::processor::clean_series_with_gpt;
using scanner::processor::fetch_metadata_via_abs;
using Stored = std::optional<AudibleMetadata>;
using Strings = std::vector<std::string>;

// Title and author also form the cache key and the Audible search text, so the fakes and the
// look-up must use the same pair.
constexpr const char* kTitle = "Tides of Amber";
constexpr const char* kAuthor = "Ada Quill";
constexpr const char* kOpenAiKey = "sk-test-abcdef0123456789";

using test_support::ScopedEnv;

// Fields in extra override the title if they repeat it, because update() replaces existing keys.
json provider_match(const std::string& title, json extra) {
  json m = {{"title", title}};
  m.update(extra);
  return m;
}

// One HOME (so one cache) per case, and a fake of every source.
class OnlineLookup : public ::testing::Test {
 protected:
  // The members are built before this body runs, so the temporary HOME is in place when the cache
  // is reopened.
  OnlineLookup() { cache::testing::reopen(); }
  // This body runs before the members are destroyed, so the temporary HOME still exists at this
  // point.
  ~OnlineLookup() override { cache::testing::reopen(); }

  // Without a key the series check by the model is skipped, so most tests leave it out. Both
  // providers live on one fake server and are told apart by their lower-case id.
  config::Config settings(bool with_key = false) {
    config::Config c;
    c.abs_base_url = server_.base_url();
    c.abs_api_token = server_.token();
    if (with_key) c.openai_api_key = kOpenAiKey;
    c.custom_providers = {
        {"Goodreads", "goodreads", providers_.base_url(), std::string("abc"), true, 100},
        {"Hardcover", "hardcover", providers_.base_url(), std::string("abc"), true, 90},
    };
    return c;
  }
  // The Audible site lists and describes the book.
  void list_on_audible() {
    // A look-up takes two requests, the search page and then the product page found through the
    // asin. The search is registered under title, space and author, and must match the look-up's
    // query exactly.
    fakes::AudibleProduct p;
    p.asin = "B0LANTERN3";
    p.title = kTitle;
    p.authors = {kAuthor};
    p.narrators = {"Hal Voice"};
    site_.set_search(std::string(kTitle) + " " + kAuthor, fakes::audible_search_page({{"Tides-of-Amber", p.asin}}));
    site_.set_product(p.asin, fakes::audible_product_page(p));
  }
  // Each provider answers with a list of one match. An empty object is a match without any fields
  // and so contributes nothing.
  void set_providers(json goodreads, json hardcover) {
    providers_.set("goodreads", {json::array({goodreads}), fakes::ProviderMode::Matches, "abc"});
    providers_.set("hardcover", {json::array({hardcover}), fakes::ProviderMode::Matches, "abc"});
  }
  // The count runs on for the whole test, so later steps compare it with an earlier value.
  std::size_t server_searches() const { return server_.request_count("GET /api/search/books"); }
  // The cache holds an optional inside an optional: the outer one says whether there is an entry,
  // the inner one whether the book was found. This helper folds both into one, so an empty result
  // needs has_entry() to tell "not remembered" from "remembered as unknown".
  Stored stored() const { return cache::get<Stored>(cache::key_abs_meta(kTitle, kAuthor)).value_or(Stored{}); }
  bool has_entry() const { return cache::get<Stored>(cache::key_abs_meta(kTitle, kAuthor)).has_value(); }

  // The order of the members matters. The address overrides below read base_url() from the fakes,
  // so the fakes must be declared first; on teardown the overrides then go before the servers they
  // point to.
  test_support::ScopedHome home_;
  fakes::FakeAbs server_;
  fakes::FakeProvider providers_;
  fakes::FakeAudible site_;
  fakes::FakeOpenAi openai_{kOpenAiKey};
  ScopedEnv audible_url_{"QUILLANE_AUDIBLE_URL", site_.base_url()};
  ScopedEnv openai_url_{"QUILLANE_OPENAI_URL", openai_.base_url()};
};

// Audible is set up to know the book, so that its count of zero requests proves it was skipped and
// not just empty-handed.
TEST_F(OnlineLookup, ServerHitFirstAndProvidersFillItsGaps) {
  list_on_audible();
  // "Unknown Author" and the series called "Series" are placeholders: the first may be replaced by
  // a provider, the second must be dropped.
  server_.set_book_search("audible", json::array({{{"title", kTitle},
                                                   {"author", "Unknown Author"},
                                                   {"publishedYear", "2019"},
                                                   {"series", json::array({{{"series", "The Lantern Cycle"}, {"sequence", "3"}},
                                                                           {{"series", "Series"}, {"sequence", "1"}}})}}}));
  // The first provider repeats a known series in lower case with sequence 9. It counts as the same
  // series, so the server's spelling and its 3 stay, and just "Winter Tales" is added.
  set_providers(provider_match(kTitle, {{"author", kAuthor},
                                        {"narrator", "Hal Voice"},
                                        {"description", "From Goodreads."},
                                        {"genres", {"Fantasy"}},
                                        {"publisher", "Harbor Audio"},
                                        {"series", json::array({{{"series", "the lantern cycle"}, {"sequence", "9"}},
                                                                {{"series", "Winter Tales"}, {"sequence", "2"}}})}}),
                provider_match(kTitle, {{"author", "Bo Reed"},
                                        {"narrator", "Ivy Tone"},
                                        {"description", "From Hardcover."},
                                        {"publishedYear", "1999"},
                                        {"genres", {"Horror", "Mystery"}}}));
  Stored got = fetch_metadata_via_abs(kTitle, kAuthor, settings());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->title, kTitle);
  EXPECT_EQ(got->authors, Strings{kAuthor});          // the placeholder replaced by the first provider
  EXPECT_EQ(got->narrators, Strings{"Hal Voice"});    // the second provider's changes nothing
  EXPECT_EQ(got->description, "From Goodreads.");
  EXPECT_EQ(got->genres, Strings{"Fantasy"});
  EXPECT_EQ(got->publisher, "Harbor Audio");
  // The server gave the year, so the 1999 of the second provider is ignored.
  EXPECT_EQ(got->release_date, "2019");
  EXPECT_EQ(got->series, (std::vector<AudibleSeries>{{"The Lantern Cycle", "3"}, {"Winter Tales", "2"}}));
  EXPECT_EQ(site_.request_count(), 0u);  // the server had the book: no Audible look-up
  EXPECT_EQ(openai_.request_count(), 0u);  // no key, no series check
  EXPECT_EQ(stored(), got);
  // Remembered: the next call asks nobody.
  const std::size_t asked = server_searches() + providers_.requests().size();
  // Same result with unchanged request counts, so the answer came from the cache.
  EXPECT_EQ(fetch_metadata_via_abs(kTitle, kAuthor, settings()), got);
  EXPECT_EQ(server_searches() + providers_.requests().size(), asked);
}

TEST_F(OnlineLookup, AudibleOnlyWhenTheServerFoundNothing) {
  list_on_audible();
  // An empty list is a proper answer that knows no such book, unlike the failures tested further
  // down.
  providers_.set("goodreads", {json::array(), fakes::ProviderMode::Matches, "abc"});
  providers_.set("hardcover", {json::array(), fakes::ProviderMode::Matches, "abc"});
  Stored got = fetch_metadata_via_abs(kTitle, kAuthor, settings());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->asin, "B0LANTERN3");
  EXPECT_EQ(got->narrators, Strings{"Hal Voice"});
  EXPECT_EQ(server_searches(), 3u);  // audible, google, itunes
  // One request for the search page and one for the product page.
  EXPECT_EQ(site_.request_count(), 2u);
  EXPECT_EQ(stored(), got);
}

TEST_F(OnlineLookup, FirstProviderIsPrimaryWhenNothingElseFound) {
  // With no hit from the server or Audible, the first provider's match becomes the base and the
  // second fills what it lacks, here the description. The narrator is already known, so "Ivy Tone"
  // is ignored.
  set_providers(provider_match(kTitle, {{"author", kAuthor},
                                        {"narrator", "Hal Voice"},
                                        {"duration", 725},
                                        {"series", json::array({{{"series", "The Lantern Cycle"}, {"sequence", "3"}},
                                                                {{"series", "Series"}}})}}),
                provider_match(kTitle, {{"narrator", "Ivy Tone"},
                                        {"description", "From Hardcover."},
                                        {"series", json::array({{{"series", "THE LANTERN CYCLE"}},
                                                                {{"series", "Winter Tales"}, {"sequence", "2"}}})}}));
  Stored got = fetch_metadata_via_abs(kTitle, kAuthor, settings());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->authors, Strings{kAuthor});
  EXPECT_EQ(got->narrators, Strings{"Hal Voice"});
  EXPECT_EQ(got->description, "From Hardcover.");
  // The provider's duration is taken over as minutes, unchanged.
  EXPECT_EQ(got->runtime_minutes, 725u);
  // No source said anything about this, so it must stay unset and not turn into false.
  EXPECT_EQ(got->abridged, std::nullopt);
  EXPECT_EQ(got->series, (std::vector<AudibleSeries>{{"The Lantern Cycle", "3"}, {"Winter Tales", "2"}}));
  EXPECT_EQ(site_.request_count(), 1u);  // the Audible search was tried and listed nothing
}

// An empty result may be cached only if it is a real "not found". If an outage were stored, the
// book would stay unknown after the source came back.
TEST_F(OnlineLookup, NoResultIsRememberedOnlyWhenEverySourceAnswered) {
  server_.script("* /api/search/books", {503, "Service Unavailable", "text/plain"});
  providers_.set("goodreads", {json::array(), fakes::ProviderMode::Hang, "abc"});
  providers_.set("hardcover", {json::array(), fakes::ProviderMode::Hang, "abc"});
  providers_.release();  // hanging providers now answer 503 at once
  site_.script("/", {});  // 503 page
  EXPECT_EQ(fetch_metadata_via_abs(kTitle, kAuthor, settings()), std::nullopt);
  EXPECT_FALSE(has_entry());
  // Three server searches, two provider requests and one site request mean that each was tried
  // once, without a retry after the 503.
  EXPECT_EQ(server_searches(), 3u);
  EXPECT_EQ(providers_.requests().size(), 2u);
  EXPECT_EQ(site_.request_count(), 1u);

  // One source down is enough to keep asking.
  struct Case {
    std::string what;
    bool server_down, providers_down, site_down;
  } cases[] = {
      {"server down", true, false, false},
      {"providers down", false, true, false},
      {"site down", false, false, true},
  };
  // Each round first undoes the failure of the previous one, so that exactly one source is down.
  // In the provider row just one of the two fails, and that is already enough to prevent caching.
  for (const auto& c : cases) {
    server_.clear_script("* /api/search/books");
    if (c.server_down) server_.script("* /api/search/books", {503, "Service Unavailable", "text/plain"});
    const fakes::ProviderMode mode = c.providers_down ? fakes::ProviderMode::ServerError : fakes::ProviderMode::Matches;
    providers_.set("goodreads", {json::array(), mode, "abc"});
    providers_.set("hardcover", {json::array(), fakes::ProviderMode::Matches, "abc"});
    site_.clear_scripts();
    if (c.site_down) site_.script("/", {});
    const std::size_t before = server_searches();
    EXPECT_EQ(fetch_metadata_via_abs(kTitle, kAuthor, settings()), std::nullopt) << c.what;
    // Three further searches show that the previous round left nothing in the cache.
    EXPECT_EQ(server_searches(), before + 3) << c.what;  // asked again
    EXPECT_FALSE(has_entry()) << c.what;
  }

  // Everyone back and nobody knows the book: now the empty result is remembered.
  server_.clear_script("* /api/search/books");
  // Restores the normal answers on all sides, as the last round left the site failing.
  providers_.set("goodreads", {json::array(), fakes::ProviderMode::Matches, "abc"});
  site_.clear_scripts();
  EXPECT_EQ(fetch_metadata_via_abs(kTitle, kAuthor, settings()), std::nullopt);
  // The entry must exist and hold no book. Checking stored() alone would also pass without an
  // entry.
  ASSERT_TRUE(has_entry());
  EXPECT_FALSE(stored().has_value());
  const std::size_t asked = server_searches() + providers_.requests().size() + site_.request_count();
  EXPECT_EQ(fetch_metadata_via_abs(kTitle, kAuthor, settings()), std::nullopt);
  EXPECT_EQ(server_searches() + providers_.requests().size() + site_.request_count(), asked);
}

// The providers are reached through the server's settings path, so without a token they are
// skipped too. The Audible result is remembered under its own key and not under the one for the
// combined look-up.
TEST_F(OnlineLookup, WithoutServerTokenOnlyAudibleIsAsked) {
  list_on_audible();
  config::Config c = settings();
  c.abs_api_token.clear();
  Stored got = fetch_metadata_via_abs(kTitle, kAuthor, c);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->asin, "B0LANTERN3");
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_TRUE(providers_.requests().empty());
  EXPECT_FALSE(has_entry());
  EXPECT_TRUE(cache::get<Stored>(cache::key_audible(kTitle, kAuthor)).has_value());
}

TEST_F(OnlineLookup, ModelWeedsOutSeries) {
  // Three candidates, of which the model will approve one. The subtitle is given because it has to
  // reach the prompt.
  server_.set_book_search("audible", json::array({{{"title", kTitle},
                                                   {"author", kAuthor},
                                                   {"subtitle", "A Full-Cast Drama"},
                                                   {"series", json::array({{{"series", "The Lantern Cycle"}, {"sequence", "3"}},
                                                                           {{"series", "Winter Tales"}, {"sequence", "1"}},
                                                                           {{"series", "Harbor Classics"}}})}}}));
  set_providers(json::object(), json::object());
  // The answer differs in case from the candidate and contains a number. Names are matched without
  // regard to case and entries that are not strings are skipped, while the kept series retains its
  // own spelling and sequence.
  openai_.set_default({R"({"valid_series": ["the LANTERN cycle", 7]})"});
  Stored got = fetch_metadata_via_abs(kTitle, kAuthor, settings(true));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->series, (std::vector<AudibleSeries>{{"The Lantern Cycle", "3"}}));
  // Must stop the test on failure, because front() on an empty list is undefined.
  ASSERT_EQ(openai_.request_count(), 1u);
  const auto req = openai_.requests().front();
  EXPECT_EQ(req.model, "gpt-5-nano");
  // The candidates appear in the order in which they were collected, before anything is weeded
  // out.
  EXPECT_NE(req.prompt.find("Title: Tides of Amber\nAuthor: Ada Quill\nSubtitle/Edition: A Full-Cast Drama\n"
                            "Series candidates: [\"The Lantern Cycle\", \"Winter Tales\", \"Harbor Classics\"]"),
            std::string::npos)
      << req.prompt;
  // What gets cached is the list after weeding, so later calls need no model.
  EXPECT_EQ(stored(), got);
}

// A missing or malformed list leaves the series as they were, since an unusable answer is no
// verdict. A valid empty list is one and drops them all. A name the model returns that was no
// candidate, such as "Unknown", is not added.
TEST(CleanSeriesWithGpt, KeepsEverySeriesWhenTheAnswerIsUnusable) {
  // This test doesn't use the fixture, so it sets up its own HOME, and it does so before reopening
  // the cache.
  test_support::ScopedHome home;
  cache::testing::reopen();
  fakes::FakeOpenAi openai(kOpenAiKey);
  ScopedEnv url("QUILLANE_OPENAI_URL", openai.base_url());
  const std::vector<AudibleSeries> series = {{"The Lantern Cycle", "3"}, {"Winter Tales", std::nullopt}};
  struct Case {
    std::string what;
    fakes::OpenAiReply reply;
    std::vector<AudibleSeries> want;
  } cases[] = {
      {"not JSON", {"I think both are fine."}, series},
      {"no list", {R"({"series": ["Winter Tales"]})"}, series},
      {"list of the wrong type", {R"({"valid_series": "Winter Tales"})"}, series},
      {"API error", {"", 500}, series},
      {"empty list drops all", {R"({"valid_series": []})"}, {}},
      {"one kept", {R"({"valid_series": ["winter tales", "Unknown"]})"}, {{"Winter Tales", std::nullopt}}},
  };
  for (const auto& c : cases) {
    openai.set_default(c.reply);
    // A different title per case keeps the model's cached replies apart.
    EXPECT_EQ(clean_series_with_gpt(series, c.what, kAuthor, std::nullopt, kOpenAiKey), c.want) << c.what;
  }
  // The last request belongs to the last row. A missing subtitle is written as "none", so the
  // prompt keeps its line.
  const auto reqs = openai.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_NE(reqs.back().prompt.find("Subtitle/Edition: none\n"), std::string::npos);
  // Runs while the temporary HOME is still in scope, as the fixture's destructor does.
  cache::testing::reopen();
}

}  // namespace
