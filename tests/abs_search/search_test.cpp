/*
 * Checks how book and cover searches are scored, parsed, converted and run across three providers.
 * The first half feeds literal titles and JSON replies straight to the parsing functions; the
 * second half runs the two waterfalls against a FakeAbs server, so requests, parsing and the
 * choice of provider are tested together. Log lines are part of the expected behaviour, so stdout
 * is captured around the calls, and each capture has to be ended before the next one starts. In
 * the server tests the replies must be set on the fake before the search is called, and the
 * recorded requests are read afterwards.
 */
#include "abs_search.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/abs.h"
#include "platform/text.h"

namespace {

using abs_search::AbsSearchResult;
using abs_search::AbsSeriesEntry;
using abs_search::parse_abs_response;
using abs_search::parse_cover_response;
using abs_search::parse_single_result;
using fakes::AbsReply;
using fakes::FakeAbs;
using nlohmann::json;
using testing::HasSubstr;
using testing::Not;

// Only the search text is lowered and normalized here. The candidate goes in raw, so title_score
// has to deal with its case and punctuation itself.
int score(const std::string& search, const std::string& candidate) {
  return abs_search::title_score(abs_search::normalize_for_comparison(platform::text::to_lower(search)), candidate);
}

// When the candidate contains the search, the score depends on the share of its letters that the
// search covers, blanks not counted: above 0.7 gives 95, above 0.5 gives 85, otherwise 35. "Tides
// of Amber: A Novel" has 12 of 18 letters, about 0.67, hence 85. A candidate that lies inside the
// search gets 80. Without either, the score is 70 times the share of search words found, cut to a
// whole number: 2 of 3 words give 46. "TIDES-OF-AMBER" loses its hyphens and then differs only by
// blanks, hence 98.
TEST(TitleScore, RulesInOrder) {
  struct Case {
    std::string search, candidate;
    int want;
  } cases[] = {
      {"Tides of Amber", "Tides of Amber", 100},
      {"Tides of Amber", "Tides of Amber: A Novel", 85},
      {"Tides of Amber", "TIDES-OF-AMBER", 98},
      {"Tides of Amber", "Amber", 80},
      {"Tides of Amber", "Tides of the Amber Sea", 70},
      {"Tides of Amber", "Tides of Amber (Book One of the Lantern Cycle)", 35},
      {"Tides of Amber", "The Complete Collection", 20},
      {"Tides of Amber", "  tides   of amber!! ", 100},  // punctuation and blank runs go
      {"abcdefg", "abcdefg xyz", 85},                   // 7 of 10: not above 0.7
      {"abcdefgh", "abcdefgh xy", 95},                  // 8 of 10
      {"abcde", "abcde fghij", 35},                     // exactly half
      {"Tides of Amber", "Tides", 80},
      {"The Amber Road", "Amber Roads Box Set", 20},    // marker before word overlap
      {"The Amber Road", "Books Of The Road", 20},      // "books " with its blank
      {"The Amber Road", "Roadbooks", 0},
      {"a b c", "a x y", 23},                           // 1 of 3 words: 23.33 truncated
      {"a b c", "c b z", 46},
      {"Ça Été", "ça été", 100},                        // Unicode letters are kept
      {"Tides of Amber", "", 80},                       // the empty text is in every text
  };
  for (const auto& c : cases) {
    EXPECT_EQ(score(c.search, c.candidate), c.want) << c.search << " vs " << c.candidate;
  }
}

// Punctuation is deleted, not turned into a blank, so the words around a dash grow together, while
// a no-break space counts as a blank. Case is left alone, which is why the score helper lowers the
// search text first.
TEST(NormalizeForComparison, KeepsAlphanumericsAndSingleBlanks) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  Tides,  of\tAmber! ", "Tides of Amber"},
      {"Ça—été\u00a0vu", "Çaété vu"},
      {"¿?¡!", ""},
      {"Book ½ ٣", "Book ½ ٣"},  // numeric in the Unicode sense
  };
  for (const auto& c : cases) EXPECT_EQ(abs_search::normalize_for_comparison(c.in), c.want) << c.in;
}

// A value of the wrong type reads as absent and the hit itself survives. The two year keys are
// chosen by presence, not by value: a null publishedYear still blocks publishYear, which is read
// only when the first key is missing.
TEST(ParseSingleResult, ReadsEachKeyOnlyWithItsType) {
  struct Case {
    const char* what;
    json in;
    AbsSearchResult want;
  };
  // The plain expectation with nothing but a title. The others start as copies of it, so each
  // shows just the fields its case adds.
  AbsSearchResult year_hidden;
  year_hidden.title = "T";
  AbsSearchResult year_second = year_hidden;
  year_second.published_year = "2001";
  AbsSearchResult durations = year_hidden;
  durations.duration = 612;
  AbsSearchResult seqs = year_hidden;
  // No entry is dropped here: eight go in and eight come out. Numbers become text (2.0 gives "2"),
  // the text "01" keeps its zero, and true gives no sequence. Even the plain string leaves an
  // entry with both fields absent, so series_count in the log includes such entries.
  seqs.series = {{"S", "3"}, {"S", "1.5"}, {"S", "2"}, {"S", "-1"}, {"S", "01"}, {"S", std::nullopt},
                 {std::nullopt, "4"}, {std::nullopt, std::nullopt}};
  AbsSearchResult lists = year_hidden;
  // Numbers, null and objects are skipped, but an empty string is a string and stays in the list.
  // In the same way an empty subtitle is kept as present and empty, not as absent.
  lists.genres = {"Fantasy", ""};
  lists.tags = {"x"};
  lists.abridged = false;
  lists.subtitle = "";
  const Case cases[] = {
      {"publishedYear null hides publishYear", {{"title", "T"}, {"publishedYear", nullptr}, {"publishYear", "1999"}},
       year_hidden},
      {"publishYear read when the other is missing", {{"title", "T"}, {"publishYear", "2001"}}, year_second},
      {"numeric year is absent", {{"title", "T"}, {"publishedYear", 2001}}, year_hidden},
      {"612 is kept", {{"title", "T"}, {"duration", 612}}, durations},
      {"612.5 is absent", {{"title", "T"}, {"duration", 612.5}}, year_hidden},
      {"a negative duration is absent", {{"title", "T"}, {"duration", -5}}, year_hidden},
      {"sequences",
       {{"title", "T"},
        {"series", json::array({{{"series", "S"}, {"sequence", 3}},
                                {{"series", "S"}, {"sequence", 1.5}},
                                {{"series", "S"}, {"sequence", 2.0}},
                                {{"series", "S"}, {"sequence", -1}},
                                {{"series", "S"}, {"sequence", "01"}},
                                {{"series", "S"}, {"sequence", true}},
                                {{"sequence", 4}},
                                "not an object"})}},
       seqs},
      {"lists skip other types",
       {{"title", "T"}, {"subtitle", ""}, {"genres", {"Fantasy", 3, nullptr, ""}}, {"tags", {"x", {{"a", 1}}}},
        {"abridged", false}, {"author", 7}, {"narrator", nullptr}},
       lists},
  };
  for (const auto& c : cases) {
    // The parser prints a line for each titled hit; capturing it keeps the test output readable,
    // and the text itself is checked in the next test.
    testing::internal::CaptureStdout();
    EXPECT_EQ(parse_single_result(c.in, "audible"), c.want) << c.what;
    testing::internal::GetCapturedStdout();
  }
}

TEST(ParseSingleResult, LogsParsedLineOnlyForTitledHits) {
  // Both calls share one capture. The expected text holds a single line, which proves that the hit
  // without a title printed nothing.
  testing::internal::CaptureStdout();
  (void)parse_single_result({{"title", "Tides"}, {"author", "Ana"}, {"series", {{{"series", "S"}}}}}, "google");
  (void)parse_single_result({{"author", "Ana"}}, "google");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "   📦 Parsed google result: title=Some(\"Tides\"), author=Some(\"Ana\"), narrator=None, series_count=1\n");
}

// An object reply is taken as the hit whatever its title, without scoring. An array is scored
// entry by entry against the search: "Amber" and "Tides" get 80, the exact title 100. If the best
// score is too low the result is empty and a warning names that score. Entries without a text
// title cannot win and cause no such warning, and text that does not parse as JSON ends without a
// warning too.
TEST(ParseAbsResponse, ObjectArrayAndOtherReplies) {
  struct Case {
    const char* what;
    std::string reply;
    std::optional<std::string> want_title;
    std::string want_log_part;  // "" when nothing special is logged
  } cases[] = {
      {"object taken without a score", R"({"title": "Something Else Entirely"})", "Something Else Entirely", ""},
      {"object without a title still a hit", R"({"author": "Ana"})", std::nullopt, ""},
      {"best of the array", R"([{"title": "Amber"}, {"title": "Tides of Amber"}, {"title": "Tides"}])",
       "Tides of Amber", ""},
      {"equal scores: the earlier wins", R"([{"title": "Tides of Amber", "asin": "A"}, {"title": "tides of amber"}])",
       "Tides of Amber", ""},
      {"too low", R"j([{"title": "Tides of Amber (Book One of the Lantern Cycle)"}])j", std::nullopt,
       "   ⚠️  ABS audible: Best match score 35 too low (title mismatch)\n"},
      {"no titles, no too-low line", R"([{"title": 5}, {"author": "x"}, 3])", std::nullopt, ""},
      {"empty array", "[]", std::nullopt, "   ⚠️  ABS audible returned empty array\n"},
      {"a string", R"("Tides of Amber")", std::nullopt, "   ⚠️  ABS audible: Unexpected response format\n"},
      {"null", "null", std::nullopt, "   ⚠️  ABS audible: Unexpected response format\n"},
      {"not JSON", "<html>busy</html>", std::nullopt, ""},
      {"cut off", R"([{"title": "Tides of Amber"})", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    const auto got = parse_abs_response(c.reply, "audible", "Tides of Amber");
    const std::string log = testing::internal::GetCapturedStdout();
    // An absent want_title can mean no hit or a hit without a title. Only object replies may give
    // the second, so the first character of the reply tells the two apart.
    const bool object = c.reply.starts_with("{");
    EXPECT_EQ(got.has_value(), c.want_title.has_value() || object) << c.what;
    if (got) {
      EXPECT_EQ(got->title, c.want_title) << c.what;
    }
    if (c.want_log_part.empty()) {
      // The warning sign opens each of the special lines, so its absence covers them all, while
      // the ordinary parsed lines may still appear.
      EXPECT_THAT(log, Not(HasSubstr("⚠️"))) << c.what;
    } else {
      EXPECT_THAT(log, HasSubstr(c.want_log_part)) << c.what;
    }
  }
}

// Both entries score 100, so only the asin tells which was chosen. A later entry must score
// strictly higher to replace an earlier one.
TEST(ParseAbsResponse, TheChosenHitIsLoggedOnceMoreAndTiesKeepTheEarlier) {
  testing::internal::CaptureStdout();
  const auto got = parse_abs_response(R"([{"title": "Tides of Amber", "asin": "FIRST"}, {"title": "Tides of Amber"}])",
                                      "itunes", "tides of amber");
  const std::string log = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->asin, "FIRST");
  const std::string line =
      "   📦 Parsed itunes result: title=Some(\"Tides of Amber\"), author=None, narrator=None, series_count=0\n";
  // Two lines come from parsing the two entries and the third from the chosen hit. The titles are
  // equal, so the three lines are identical and the order among them cannot be seen here.
  EXPECT_EQ(log, line + line + line);
}

// An array gives the first cover that is not empty, passing over blank ones and entries without
// the key. An object gives its own cover or the first non-empty string in its results. A bare JSON
// string is not accepted, even when it looks like an address.
TEST(ParseCoverResponse, AllReplyForms) {
  struct Case {
    std::string reply;
    std::optional<std::string> want;
  } cases[] = {
      {R"([{"cover": ""}, {"x": 1}, {"cover": "http://a/1.jpg"}, {"cover": "http://a/2.jpg"}])", "http://a/1.jpg"},
      {R"({"cover": "http://a/top.jpg"})", "http://a/top.jpg"},
      {R"({"results": ["", "http://a/r1.jpg", "http://a/r2.jpg"]})", "http://a/r1.jpg"},
      {R"({"results": []})", std::nullopt},
      {R"({"cover": ""})", std::nullopt},
      {R"([{"cover": ""}])", std::nullopt},
      {R"("http://a/1.jpg")", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_cover_response(c.reply), c.want) << c.reply;
}

// Only the results form yields several addresses, with empty strings and non-strings removed. Null
// results fall through to the top-level cover, and an array of hits still gives just its first
// cover. An error object or an HTML page gives an empty list, so a caller cannot tell failure from
// no covers.
TEST(ParseCoverList, EveryAddressOfTheReply) {
  using List = std::vector<std::string>;
  struct Case {
    std::string reply;
    List want;
  } cases[] = {
      {R"({"results": ["http://a/1.jpg", "", 7, "http://a/2.jpg"]})", List{"http://a/1.jpg", "http://a/2.jpg"}},
      {R"({"results": []})", List{}},
      {R"({"results": null, "cover": "http://a/top.jpg"})", List{"http://a/top.jpg"}},
      {R"([{"cover": "http://a/1.jpg"}, {"cover": "http://a/2.jpg"}])", List{"http://a/1.jpg"}},
      {R"({"error": "Internal server error"})", List{}},
      {"<!DOCTYPE html><html>Cannot GET</html>", List{}},
  };
  for (const auto& c : cases) EXPECT_EQ(abs_search::parse_cover_list(c.reply), c.want) << c.reply;
}

// The single author becomes a list of one, the published year becomes the release date, and the
// duration is carried over as minutes. The empty narrator, the isbn and the tags are set on the
// hit but have no counterpart in the expected value.
TEST(ConvertToAudibleMetadata, FieldByField) {
  AbsSearchResult hit;
  hit.title = "Tides of Amber";
  hit.subtitle = "A Novel";
  hit.author = "Ana Reyes";
  hit.narrator = "";
  hit.publisher = "Harbor";
  hit.published_year = "2019";
  hit.description = "Waves.";
  hit.cover = "http://c/1.jpg";
  hit.isbn = "978";
  hit.asin = "B0TIDES001";
  hit.language = "English";
  hit.duration = 612;
  hit.abridged = false;
  hit.genres = {"Fantasy"};
  hit.tags = {"sea"};
  hit.series = {{"Lantern Cycle", "1"}, {std::nullopt, "2"}, {"", std::nullopt}};
  const auto m = abs_search::convert_to_audible_metadata(hit);
  audible::AudibleMetadata want;
  want.asin = "B0TIDES001";
  want.title = "Tides of Amber";
  want.subtitle = "A Novel";
  want.authors = {"Ana Reyes"};
  // A series without a name is dropped even though it has the sequence "2", but one whose name is
  // present and empty is kept.
  want.series = {{"Lantern Cycle", "1"}, {"", std::nullopt}};
  want.publisher = "Harbor";
  want.release_date = "2019";
  want.description = "Waves.";
  want.language = "English";
  want.runtime_minutes = 612;
  want.abridged = false;
  want.genres = {"Fantasy"};
  want.cover_url = "http://c/1.jpg";
  EXPECT_EQ(m, want);

  // The hit's duration is wider than runtime_minutes: 4294967301 is 2^32 + 5, so 5 remains and the
  // value is neither capped nor made absent.
  AbsSearchResult big;
  big.duration = (std::uint64_t{1} << 32) + 5;  // the low 32 bits are kept
  EXPECT_EQ(abs_search::convert_to_audible_metadata(big).runtime_minutes, 5u);
}

// ---- against the fake server ----

config::Config settings_for(const FakeAbs& fake, const std::string& suffix = "") {
  // The suffix is added to the fake's address, which lets a test hand over a base that ends in a
  // slash. The token is the one the fake accepts, so a test of refusal has to overwrite it.
  config::Config c;
  c.abs_base_url = fake.base_url() + suffix;
  c.abs_api_token = fake.token();
  return c;
}

// Without an asin the key is left out entirely, not sent as an empty string. Tests pass one to see
// which provider's hit came back.
json titled(const std::string& title, const std::string& asin = "") {
  json j = {{"title", title}, {"author", "Ana Reyes"}};
  if (!asin.empty()) j["asin"] = asin;
  return j;
}

// The audible title scores 85 and the google title 100, yet audible wins because it comes first in
// the provider order. The request count of 3 shows that the others are asked even when the first
// answer is good enough.
TEST(MetadataWaterfall, OrderDecidesNotQuality) {
  FakeAbs fake;
  fake.set_book_search("audible", json::array({titled("Tides of Amber: A Novel", "AUD")}));
  fake.set_book_search("google", json::array({titled("Tides of Amber", "GOO")}));
  testing::internal::CaptureStdout();
  const auto got = abs_search::search_metadata_waterfall(settings_for(fake), "Tides of Amber", "Ana Reyes");
  const std::string log = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->asin, "AUD");
  EXPECT_THAT(log, HasSubstr("   🔍 ABS parallel search for 'Tides of Amber'...\n"));
  EXPECT_THAT(log, HasSubstr("   ✅ ABS audible found: Some(\"Tides of Amber: A Novel\")\n"));
  EXPECT_THAT(log, Not(HasSubstr("Narrator:")));
  EXPECT_EQ(fake.request_count("GET /api/search/books"), 3u);
}

TEST(MetadataWaterfall, IncompleteFirstHitFallsToTheNext) {
  FakeAbs fake;
  // This object is taken as a hit without scoring, but its empty title makes it incomplete, so the
  // search moves on instead of stopping at the first provider.
  fake.set_book_search("audible", {{"title", ""}, {"author", "Ana"}});
  fake.set_book_search("google", {{"title", "Tides of Amber"},
                                  {"narrator", "Lee \"Q\" Park"},
                                  {"series", {{{"series", "Lantern"}, {"sequence", 1}}}}});
  testing::internal::CaptureStdout();
  const auto got = abs_search::search_metadata_waterfall(settings_for(fake), "Tides of Amber", "");
  const std::string log = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->title, "Tides of Amber");
  EXPECT_THAT(log, HasSubstr("   ⚠️  ABS audible returned incomplete data\n"));
  // The Series and Narrator lines follow the found line when the hit has those values. The numeric
  // sequence 1 is already text by then, and quotes inside a name are escaped.
  EXPECT_THAT(log, HasSubstr("   ✅ ABS google found: Some(\"Tides of Amber\")\n"
                             "      Series: [AbsSeriesEntry { series: Some(\"Lantern\"), sequence: Some(\"1\") }]\n"
                             "      Narrator: Some(\"Lee \\\"Q\\\" Park\")\n"));
}

TEST(MetadataWaterfall, NothingUsableAndFailingProviders) {
  FakeAbs fake;
  // The scripted reply serves all three provider requests, so each must log its own status line
  // before the final line says that nothing was found.
  fake.script("GET /api/search/books", AbsReply{500, "Internal Server Error", "text/plain"});
  testing::internal::CaptureStdout();
  EXPECT_FALSE(abs_search::search_metadata_waterfall(settings_for(fake), "Tides", "Ana"));
  const std::string log = testing::internal::GetCapturedStdout();
  for (const char* p : {"audible", "google", "itunes"}) {
    EXPECT_THAT(log, HasSubstr(std::string("   ⚠️  ABS ") + p + " returned status: 500 Internal Server Error\n"));
  }
  EXPECT_THAT(log, HasSubstr("   ❌ ABS: No results from any provider\n"));

  // The real server answers 200 [] when nothing matched; a wrong token gets the plain 401.
  fake.clear_script("GET /api/search/books");
  config::Config wrong = settings_for(fake);
  wrong.abs_api_token = "nope";
  testing::internal::CaptureStdout();
  // Both searches write into one capture: the empty-array line checked below comes from the first,
  // the 401 line from the second. A refused token ends as an empty result, like any other failed
  // provider.
  EXPECT_FALSE(abs_search::search_metadata_waterfall(settings_for(fake), "Tides", "Ana"));
  EXPECT_FALSE(abs_search::search_metadata_waterfall(wrong, "Tides", "Ana"));
  const std::string log2 = testing::internal::GetCapturedStdout();
  EXPECT_THAT(log2, HasSubstr("   ⚠️  ABS itunes returned empty array\n"));
  EXPECT_THAT(log2, HasSubstr("   ⚠️  ABS google returned status: 401 Unauthorized\n"));
}

// The base ends in a slash and is joined unchanged, hence the double slash in each target. In the
// query a blank becomes %20, not a plus sign, the slash and ampersand are encoded, é becomes its
// two UTF-8 bytes, and the tilde stays. An empty author is still sent as "author=".
TEST(MetadataWaterfall, RequestShapeEncodingAndTrailingSlash) {
  FakeAbs fake;
  testing::internal::CaptureStdout();
  (void)abs_search::search_metadata_waterfall(settings_for(fake, "/"), "Tides & Amber/é 1~", "");
  testing::internal::GetCapturedStdout();
  const auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 3u);
  std::vector<std::string> targets;
  for (const auto& r : seen) {
    targets.push_back(r.target);
    EXPECT_EQ(r.header("Authorization"), "Bearer " + fake.token());
  }
  // The three requests run in parallel and may arrive in any order, so the comparison must not
  // depend on it.
  EXPECT_THAT(targets, testing::UnorderedElementsAre(
                           "//api/search/books?provider=audible&title=Tides%20%26%20Amber%2F%C3%A9%201~&author=",
                           "//api/search/books?provider=google&title=Tides%20%26%20Amber%2F%C3%A9%201~&author=",
                           "//api/search/books?provider=itunes&title=Tides%20%26%20Amber%2F%C3%A9%201~&author="));
}

// Replies are set up so that a request, if sent, would have something to find. With the token or
// the address empty, both searches return at once, without even the opening search line in the
// log.
TEST(MetadataWaterfall, UnconfiguredSendsNothing) {
  FakeAbs fake;
  fake.set_book_search("audible", json::array({titled("Tides")}));
  fake.set_cover_search("audible", {"http://x/1.jpg"});
  config::Config no_token = settings_for(fake);
  no_token.abs_api_token = "";
  config::Config no_address = settings_for(fake);
  no_address.abs_base_url = "";
  for (const auto& c : {no_token, no_address}) {
    testing::internal::CaptureStdout();
    EXPECT_FALSE(abs_search::search_metadata_waterfall(c, "Tides", ""));
    EXPECT_FALSE(abs_search::search_cover_waterfall(c, "Tides", ""));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  }
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST(MetadataWaterfall, AsksTheThreeProvidersAtOnce) {
  FakeAbs fake;
  // Answers are held until three searches are waiting together.
  fake.script("GET /api/search/books", {.status = 0, .hang = true});
  // The search blocks until its replies come, so the release has to run on another thread that is
  // started first. Being declared after the fake, the thread is also joined before the fake is
  // destroyed if the test ends early.
  std::jthread release([&fake] {
    fake.wait_for_requests(3, "GET /api/search/books");
    fake.release_hangs();
  });
  testing::internal::CaptureStdout();
  (void)abs_search::search_metadata_waterfall(settings_for(fake), "Tides", "");
  testing::internal::GetCapturedStdout();
  release.join();
  // Searches made one after another would never have more than one request waiting, so a peak of 3
  // can only come from parallel calls. The join above makes sure the release has finished before
  // the peak is read.
  EXPECT_EQ(fake.peak_in_flight(), 3u);
}

// Audible has no cover, so google is the first provider with one, and its leading empty address is
// skipped. Itunes has a cover too but comes later in the order. The whole log is compared, so
// nothing may be printed about the provider that had none.
TEST(CoverWaterfall, FirstProviderWithACoverInListOrder) {
  FakeAbs fake;
  fake.set_cover_search("google", {"", "http://covers/g.jpg"});
  fake.set_cover_search("itunes", {"http://covers/i.jpg"});
  testing::internal::CaptureStdout();
  const auto got = abs_search::search_cover_waterfall(settings_for(fake), "Tides", "Ana");
  const std::string log = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->provider, "google");
  EXPECT_EQ(got->cover_url, "http://covers/g.jpg");
  EXPECT_EQ(log, "   ✅ ABS cover found via google\n");
}

// Unlike the book search, the cover search prints nothing when a provider fails or has no cover;
// even a 503 leaves the log empty.
TEST(CoverWaterfall, NothingFoundOrFailingIsSilent) {
  FakeAbs fake;
  fake.set_cover_search("audible", {"http://covers/a.jpg"});
  for (int status : {200, 503}) {
    if (status == 503) fake.script("GET /api/search/covers", AbsReply{503, "Service Unavailable", "text/plain"});
    // With 200 the audible cover is found; the title-specific empty list hides it.
    fake.set_cover_search("audible", {}, "Tides");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(abs_search::search_cover_waterfall(settings_for(fake), "Tides", "Ana")) << status;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << status;
  }
  // Two passes with three providers each make six requests, so neither an empty answer nor a 503
  // keeps the remaining providers from being asked.
  EXPECT_EQ(fake.request_count("GET /api/search/covers"), 6u);
}

}  // namespace
