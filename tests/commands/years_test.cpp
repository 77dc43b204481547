// The publication year resolver in process: its text rules, the Open Library and Google Books
// look-ups against their loopback fakes (waits recorded, never slept), the prompt, the reading
// of model replies and the decision, with the fake OpenAI API.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cache/cache.h"
#include "commands/genres_years.h"
#include "fakes/googlebooks.h"
#include "fakes/openai.h"
#include "fakes/openlibrary.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace {

using commands::genres::MultiSourceResult;
using commands::genres::PubDate;
using commands::genres::YearFixRequest;
using commands::genres::YearFixResult;
using nlohmann::json;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using Kind = MultiSourceResult::Kind;

// The fake OpenAI server is built with this key and the decision tests hand the same one to the
// resolver, so both sides have to keep using this constant.
constexpr const char* kKey = "sk-test-abcdef0123456789";

// Records the waits a look-up asks for instead of sleeping.
struct RecordedWaits {
  // The batch test passes one recorder to up to ten concurrent model calls, so appending to the
  // vector has to be serialised.
  std::mutex mu;
  std::vector<long> ms;
  // The returned callable captures this object by pointer and returns at once, so the recorder
  // must outlive every look-up that holds it. Durations are stored as whole milliseconds in call
  // order.
  commands::genres::Wait fn() {
    return [this](std::chrono::milliseconds d) {
      std::lock_guard lock(mu);
      ms.push_back(static_cast<long>(d.count()));
    };
  }
};

// Both ends of the range 1800 to 2030 are valid. One leading plus is accepted, while blanks, a
// fraction or a second sign make the text invalid. The eleven-digit row does not fit 32 bits and
// must be refused rather than wrapped into range.
TEST(YearRules, IsValidYear) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {{"1999", true},   {"1800", true},        {"2030", true},  {"+1999", true}, {"1799", false},
               {"2031", false},  {" 1999", false},      {"1999 ", false}, {"1999.0", false}, {"", false},
               {"-1999", false}, {"99999999999", false}, {"+-1999", false}, {"+", false},   {"19a9", false}};
  for (const auto& c : cases) EXPECT_EQ(commands::genres::is_valid_year(c.text), c.want) << c.text;
}

// A missing month or day is filled with 01: "1954-07" gains one "-01", and "1954" gains two. Text
// that already has both parts passes through unchanged, even with a tail. Nothing is validated
// here, so empty input gives an empty year and the bare "-01-01".
TEST(YearRules, ParseGoogleDate) {
  struct Case {
    const char* in;
    const char* year;
    const char* date;
  } cases[] = {{"1954", "1954", "1954-01-01"},
               {"1954-07", "1954", "1954-07-01"},
               {"1954-07-29", "1954", "1954-07-29"},
               {"1954-07-29-x", "1954", "1954-07-29-x"},
               {"", "", "-01-01"}};
  for (const auto& c : cases) {
    const auto [year, date] = commands::genres::parse_google_date(c.in);
    EXPECT_EQ(year, c.year) << c.in;
    EXPECT_EQ(date, c.date) << c.in;
  }
}

// Titles match without regard to case when either one contains the other, which is why an empty
// title on either side matches. Failing that, two shared words are enough: "Dark Winter Roads" and
// "Roads of Winter" contain neither one another nor the same order, yet share two. The last row
// needs case folding beyond ASCII.
TEST(YearRules, TitleAndAuthorTests) {
  struct TitleCase {
    const char* requested;
    const char* entry;
    bool want;
  } titles[] = {{"", "Anything", true},
                {"The Hobbit", "THE HOBBIT, OR THERE AND BACK AGAIN", true},
                {"The Hobbit: Illustrated", "the hobbit", true},
                {"Some Title", "", true},
                {"Dark Winter Roads", "Roads of Winter", true},  // "winter" and "roads"
                {"Dark Winter", "Winter Light", false},          // one word only
                {"Ärger im Wald", "ÄRGER IM WALD", true}};
  for (const auto& c : titles)
    EXPECT_EQ(commands::genres::title_matches(c.requested, c.entry), c.want) << c.requested << " / " << c.entry;

  using Names = std::vector<std::string>;
  // An entry that lists no authors passes whatever was requested, but once names are listed a
  // blank request fails. A request naming several people needs just one of them to match, and a
  // surname can carry the match when the initials are written differently.
  struct AuthorCase {
    const char* requested;
    Names names;
    bool want;
  } authors[] = {{"Ann Writer", {}, true},
                 {"", {"Ann Writer"}, false},
                 {"   ", {"Ann Writer"}, false},
                 {"", {}, true},
                 {"Writer, Ann", {"Ann Writer"}, true},
                 {"Ann Writer & Bob Penman", {"Bob Penman"}, true},
                 {"Ann Writer; Cy Other", {"Dee Person"}, false},
                 {"J. R. R. Tolkien", {"John Ronald Reuel TOLKIEN"}, true},
                 {"Ann Writer", {"Someone", "Annie Writerson"}, true}};  // a substring counts
  for (const auto& c : authors)
    EXPECT_EQ(commands::genres::author_matches(c.requested, c.names), c.want) << c.requested;
}

// Sources are read in the order Open Library, Google Books, provider. The first two that can be
// read agree when they lie at most two years apart: 1937 and 1939 agree, 1937 and 1940 do not. The
// year reported is that of the first source, not the earlier one, so 1939 with 1938 gives 1939.
TEST(YearRules, PrefetchedSummaryAndHint) {
  struct Case {
    std::optional<std::string> ol, gb, provider;
    Kind kind;
    std::string year, source;
    // Filled in just for a disagreement, in source order. In the last row " 1950" is dropped for
    // its leading blank, which leaves 1200 and -5.
    std::vector<std::int32_t> years;
    std::string hint;  // a part of the prompt that must be there ("" for none)
  } cases[] = {
      {"1937", "1939", std::nullopt, Kind::Agree, "1937", "OpenLibrary (confirmed)", {},
       "\nAPI SOURCES SUGGEST YEAR 1937 (from OpenLibrary (confirmed)). Verify this is the ORIGINAL first "
       "publication, NOT an audiobook release, reprint, or new edition.\n"},
      {std::nullopt, "1939", "1938", Kind::Agree, "1939", "GoogleBooks (confirmed)", {}, "YEAR 1939 (from GoogleBooks"},
      {"1937", "1940", std::nullopt, Kind::Disagree, "", "", {1937, 1940},
       "\nAPI SOURCES FOUND THESE YEARS (may be wrong): [1937, 1940]\nVerify which is the ORIGINAL publication, not a "
       "reprint.\n"},
      {std::nullopt, "1951", std::nullopt, Kind::Single, "1951", "GoogleBooks", {},
       "\nAPI SOURCE SUGGESTS YEAR 1951 (from GoogleBooks). Verify"},
      {"abc", std::nullopt, std::nullopt, Kind::NoSources, "", "", {}, ""},
      {"+1200", " 1950", "-5", Kind::Disagree, "", "", {1200, -5}, "[1200, -5]"},  // range not applied; blank not read
  };
  for (const auto& c : cases) {
    YearFixRequest book{"id", "Some Title", "Some Author"};
    book.ol_year = c.ol;
    book.gb_year = c.gb;
    book.provider_year = c.provider;
    // The years are still text at this point. One that cannot be read counts as absent, so a lone
    // "abc" ends as NoSources.
    const MultiSourceResult m = commands::genres::build_multi_source_from_prefetched(book);
    EXPECT_EQ(m.kind, c.kind) << c.hint;
    EXPECT_EQ(m.year, c.year) << c.hint;
    EXPECT_EQ(m.source, c.source) << c.hint;
    EXPECT_EQ(m.years, c.years) << c.hint;
    const std::string prompt = commands::genres::build_year_prompt(book, m);
    // An empty hint needs the opposite check, because every string contains the empty string. "API
    // SOURCE" is the common start of all the hint wordings in the table, so its absence rules out
    // each of them.
    if (c.hint.empty())
      EXPECT_THAT(prompt, Not(HasSubstr("API SOURCE")));
    else
      EXPECT_THAT(prompt, HasSubstr(c.hint));
  }
}

TEST(YearRules, PromptLayout) {
  const std::string& block = commands::genres::year_task_block();
  // This counts characters, not bytes, and pins the whole block: any edit to the prompt wording
  // that changes its length has to change this number too.
  EXPECT_EQ(platform::text::char_count(block), 2477u);
  // The text placed before the block already ends in a newline, so this leading one produces the
  // blank line that separates the two.
  EXPECT_EQ(block.front(), '\n');
  EXPECT_NE(block.back(), '\n');
  EXPECT_THAT(block, HasSubstr("Return ONLY this JSON (no other text):\n"
                               "{\"date\": \"YYYY-MM-DD\", \"year\": \"YYYY\", \"confidence\": 0-100}\n"));

  std::string description;
  // The four characters take 2, 2, 3 and 4 bytes, 11 together, so the 60 repeats make 660 bytes. A
  // limit counted in bytes would therefore cut at a different place from one counted in
  // characters.
  for (int i = 0; i < 60; ++i) description += "ñé火🜂";  // 240 characters
  // The quotes inside the title go into the prompt as they are, without escaping, as the expected
  // head below shows.
  YearFixRequest book{"id", "Ember \"Road\"", "Ilsa Varden"};
  // An empty series still prints its line, unlike an absent one, which is tested further down.
  book.series = "";
  book.description = description;
  // The description is cut to 200 characters. That is 50 repeats of 11 bytes, so the expected text
  // ends at byte 550, which falls on a character boundary.
  const std::string head =
      "You are a librarian and book historian. Find the ORIGINAL FIRST publication date for this book.\n\n"
      "Title: \"Ember \"Road\"\"\nAuthor: Ilsa Varden\nSeries: \nDescription: " +
      std::string(description, 0, platform::text::floor_char_boundary(description, 200 / 4 * 11)) + "\n";
  // A default summary adds no hint, so the book's details are followed directly by the task block.
  EXPECT_EQ(commands::genres::build_year_prompt(book, {}), head + block);

  // A description of 20 bytes is left out, one of 21 is there; an absent series is left out.
  book.series.reset();
  book.description = std::string(20, 'x');
  EXPECT_THAT(commands::genres::build_year_prompt(book, {}), Not(HasSubstr("Description:")));
  EXPECT_THAT(commands::genres::build_year_prompt(book, {}), Not(HasSubstr("Series:")));
  book.description = std::string(21, 'x');
  EXPECT_THAT(commands::genres::build_year_prompt(book, {}), HasSubstr("\nDescription: " + std::string(21, 'x') + "\n"));
}

// The look-ups against their fakes.
class YearLookups : public testing::Test {
 protected:
  void SetUp() override {
    // The extra slash checks that a base address ending in one is joined properly: the request
    // test compares the whole target, and a doubled slash would fail it.
    setenv("QUILLANE_OPENLIBRARY_URL", (ol_.base_url() + "/").c_str(), 1);
    setenv("QUILLANE_GOOGLEBOOKS_URL", gb_.base_url().c_str(), 1);
  }
  // The environment belongs to the whole process. Clearing it here keeps later tests from using
  // the address of a fake that is destroyed with this fixture.
  void TearDown() override {
    unsetenv("QUILLANE_OPENLIBRARY_URL");
    unsetenv("QUILLANE_GOOGLEBOOKS_URL");
  }
  fakes::FakeOpenLibrary ol_;
  fakes::FakeGoogleBooks gb_;
  RecordedWaits waits_;
};

// The documents are rejected in turn for the title, the author, a year below 1800, and a year
// given as text. The fifth is the first to pass every test, and the last one, though it also
// matches, has a later year.
TEST_F(YearLookups, OpenLibraryRequestAndDocumentChoice) {
  // The fake is keyed by the decoded query, which is the title and the author joined by one space.
  ol_.set_docs("The Hobbit J.R.R. Tolkien",
               {{{"title", "Unrelated Cookbook"}, {"author_name", {"J.R.R. Tolkien"}}, {"first_publish_year", 1990}},
                {{"title", "The Hobbit"}, {"author_name", {"Someone Else"}}, {"first_publish_year", 1980}},
                {{"title", "The Hobbit"}, {"author_name", {"J. R. R. Tolkien"}}, {"first_publish_year", 1700}},
                {{"title", "The Hobbit"}, {"author_name", {"J.R.R. Tolkien"}}, {"first_publish_year", "1937"}},
                {{"title", "The Hobbit, or There and Back Again"},
                 {"author_name", {"J.R.R. Tolkien"}},
                 {"first_publish_year", 1937},
                 {"publish_date", {"1966", "September 21, 1937"}}},
                {{"title", "The Hobbit"}, {"author_name", {"Tolkien"}}, {"first_publish_year", 1938}}});
  const auto r = commands::genres::lookup_open_library_inner("The Hobbit", "J.R.R. Tolkien", waits_.fn());
  // The date is built from the year alone. The fuller "September 21, 1937" in the chosen document
  // does not reach the result.
  EXPECT_EQ(r, (PubDate{1937, "1937-01-01"}));
  const auto requests = ol_.api().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target,
            "/search.json?q=The%20Hobbit%20J.R.R.%20Tolkien&fields=title,author_name,first_publish_year,publish_date"
            "&limit=5");
  EXPECT_TRUE(waits_.ms.empty());
}

// A look-up makes at most three attempts, waiting 1000 ms before the second and 1500 ms before the
// third, with no wait after the last. A refused request, a server error and an unreadable body all
// count as failed attempts.
TEST_F(YearLookups, RetriesAndTheirWaits) {
  using Reply = fakes::SearchApiReply;
  const json docs = {{{"title", "Ember Road"}, {"author_name", {"Ilsa Varden"}}, {"first_publish_year", 1961}}};
  ol_.set_default_docs(docs);
  gb_.set_default_volumes({{{"title", "Ember Road"}, {"authors", {"Ilsa Varden"}}, {"publishedDate", "1962-03"}}});
  struct Case {
    const char* name;
    std::vector<Reply> ol, gb;  // queued before the normal answers
    std::optional<PubDate> want_ol, want_gb;
    std::size_t requests;       // per service
    // There is one wait fewer than there are requests, since waits fall only between attempts.
    std::vector<long> waits;    // per service
  } cases[] = {
      {"first answer", {}, {}, PubDate{1961, "1961-01-01"}, PubDate{1962, "1962-03-01"}, 1, {}},
      {"429 then 200",
       {fakes::FakeOpenLibrary::rate_limited()},
       {fakes::FakeGoogleBooks::rate_limited()},
       PubDate{1961, "1961-01-01"},
       PubDate{1962, "1962-03-01"},
       2,
       {1000}},
      {"invalid JSON, then 503, then 200",
       {fakes::FakeOpenLibrary::invalid_json(), Reply{503, "Service Unavailable", "text/plain", {}}},
       {fakes::FakeGoogleBooks::invalid_json(), Reply{503, "{}", "application/json", {}}},
       PubDate{1961, "1961-01-01"},
       PubDate{1962, "1962-03-01"},
       3,
       {1000, 1500}},
      {"three failures",
       {fakes::FakeOpenLibrary::rate_limited(), Reply{500, "x", "text/plain", {}}, fakes::FakeOpenLibrary::rate_limited()},
       {fakes::FakeGoogleBooks::rate_limited(), fakes::FakeGoogleBooks::rate_limited(),
        fakes::FakeGoogleBooks::invalid_json()},
       std::nullopt,
       std::nullopt,
       3,
       {1000, 1500}},
  };
  for (const auto& c : cases) {
    // Fresh fakes for each case start with empty queues and request counts at zero. The addresses
    // set below replace those from SetUp, and TearDown clears them afterwards.
    fakes::FakeOpenLibrary ol;
    fakes::FakeGoogleBooks gb;
    ol.set_default_docs(docs);
    gb.set_default_volumes({{{"title", "Ember Road"}, {"authors", {"Ilsa Varden"}}, {"publishedDate", "1962-03"}}});
    for (const auto& r : c.ol) ol.api().enqueue(r);
    for (const auto& r : c.gb) gb.api().enqueue(r);
    setenv("QUILLANE_OPENLIBRARY_URL", ol.base_url().c_str(), 1);
    setenv("QUILLANE_GOOGLEBOOKS_URL", gb.base_url().c_str(), 1);
    // Separate recorders let each service's waits be compared with the table on their own.
    RecordedWaits ol_waits, gb_waits;
    EXPECT_EQ(commands::genres::lookup_open_library_pub("Ember Road", "Ilsa Varden", ol_waits.fn()), c.want_ol) << c.name;
    EXPECT_EQ(commands::genres::lookup_google_books_pub("Ember Road", "Ilsa Varden", gb_waits.fn()), c.want_gb) << c.name;
    EXPECT_EQ(ol.api().request_count(), c.requests) << c.name;
    EXPECT_EQ(gb.api().request_count(), c.requests) << c.name;
    EXPECT_EQ(ol_waits.ms, c.waits) << c.name;
    EXPECT_EQ(gb_waits.ms, c.waits) << c.name;
  }
}

// A readable answer without matches is final, not a failure: each service gets a single request
// and no wait is asked for. Retrying here would slow down every unknown book.
TEST_F(YearLookups, NothingFoundIsNotRetried) {
  // Open Library with no documents; Google Books answers without "items", as it does for no match.
  EXPECT_EQ(commands::genres::lookup_open_library_inner("Nope", "Nobody", waits_.fn()), std::nullopt);
  EXPECT_EQ(commands::genres::lookup_google_books_inner("Nope", "Nobody", waits_.fn()), std::nullopt);
  EXPECT_EQ(ol_.api().request_count(), 1u);
  EXPECT_EQ(gb_.api().request_count(), 1u);
  EXPECT_TRUE(waits_.ms.empty());
}

// Of the volumes that pass, the earliest year wins whatever its position in the list. The 1900
// volume fails on title, 1901 on author, 1799 on range, and 1920 because its date is a number
// instead of text.
TEST_F(YearLookups, GoogleBooksEarliestMatchingVolume) {
  gb_.set_volumes("intitle:The Hobbit inauthor:J.R.R. Tolkien",
                  {{{"title", "The Hobbit"}, {"authors", {"J.R.R. Tolkien"}}, {"publishedDate", "1960"}},
                   {{"authors", {"J.R.R. Tolkien"}}, {"publishedDate", "1937"}},  // no title: passes
                   {{"title", "The Hobbit"}, {"authors", {"J.R.R. Tolkien"}}, {"publishedDate", "1937-05"}},
                   {{"title", "Cookbook"}, {"authors", {"J.R.R. Tolkien"}}, {"publishedDate", "1900"}},
                   {{"title", "The Hobbit"}, {"authors", {"Other Person"}}, {"publishedDate", "1901"}},
                   {{"title", "The Hobbit"}, {"authors", {"J.R.R. Tolkien"}}, {"publishedDate", "1799-01-01"}},
                   {{"title", "The Hobbit"}, {"authors", {"J.R.R. Tolkien"}}, {"publishedDate", 1920}}});
  const auto r = commands::genres::lookup_google_books_inner("The Hobbit", "J.R.R. Tolkien", waits_.fn());
  // Two volumes share the year 1937. The one dated just "1937" is expected, with its date filled
  // out to January 1, rather than "1937-05".
  EXPECT_EQ(r, (PubDate{1937, "1937-01-01"}));
  const auto requests = gb_.api().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target,
            "/books/v1/volumes?q=intitle%3AThe%20Hobbit%20inauthor%3AJ.R.R.%20Tolkien&maxResults=10&orderBy=relevance");
}

// The same two-year tolerance is applied to years fetched from the services: 1937 and 1939 agree,
// while 1937 and 1951 are 14 apart and leave both year and source empty.
TEST_F(YearLookups, LiveSummary) {
  struct Case {
    std::optional<int> ol, gb;
    Kind kind;
    std::string year, source;
  } cases[] = {{1937, 1939, Kind::Agree, "1937", "OpenLibrary (confirmed)"},
               {1937, 1951, Kind::Disagree, "", ""},
               {std::nullopt, 1951, Kind::Single, "1951", "GoogleBooks"},
               {std::nullopt, std::nullopt, Kind::NoSources, "", ""}};
  for (const auto& c : cases) {
    fakes::FakeOpenLibrary ol;
    fakes::FakeGoogleBooks gb;
    // These entries carry no author names, which is what lets them pass with the empty author used
    // below. A listed name would make the match fail.
    if (c.ol) ol.set_default_docs({{{"title", "Book"}, {"first_publish_year", *c.ol}}});
    if (c.gb) gb.set_default_volumes({{{"title", "Book"}, {"publishedDate", std::to_string(*c.gb)}}});
    setenv("QUILLANE_OPENLIBRARY_URL", ol.base_url().c_str(), 1);
    setenv("QUILLANE_GOOGLEBOOKS_URL", gb.base_url().c_str(), 1);
    const auto m = commands::genres::lookup_publication_date_multi("Book", "", waits_.fn());
    EXPECT_EQ(m.kind, c.kind) << c.year;
    EXPECT_EQ(m.year, c.year);
    EXPECT_EQ(m.source, c.source);
  }
}

// One book through the model, with the fake OpenAI API and no look-up fakes needed.
class YearDecision : public testing::Test {
 protected:
  // Reopening the cache before and after each test keeps stored replies from carrying over into
  // the next one.
  void SetUp() override {
    cache::testing::reopen();
    setenv("QUILLANE_OPENAI_URL", openai_.base_url().c_str(), 1);
    setenv("QUILLANE_OPENLIBRARY_URL", ol_.base_url().c_str(), 1);
    setenv("QUILLANE_GOOGLEBOOKS_URL", gb_.base_url().c_str(), 1);
  }
  void TearDown() override {
    unsetenv("QUILLANE_OPENAI_URL");
    unsetenv("QUILLANE_OPENLIBRARY_URL");
    unsetenv("QUILLANE_GOOGLEBOOKS_URL");
    cache::testing::reopen();
  }
  // Members are built before SetUp and destroyed after TearDown, so both reopen calls run while
  // this temporary home is in place.
  test_support::ScopedHome home_;
  fakes::FakeOpenAi openai_{kKey};
  fakes::FakeOpenLibrary ol_;
  fakes::FakeGoogleBooks gb_;
  RecordedWaits waits_;
};

// Current years of 1799 and 2031 lie just outside the valid range, so those books reach the model
// without force. If the reply is then within two years, the current year is kept, even at
// confidence 10, so closeness is judged before confidence. Otherwise a readable confidence must
// reach the threshold: 49 fails and 60 passes. A reply cut off before its confidence is still
// accepted when its year can be salvaged.
TEST_F(YearDecision, RepliesAndDecisions) {
  struct Case {
    const char* name;
    std::optional<std::string> current;
    // Forcing drops the rule that keeps a close year: 1999 becomes 2000 although they are one year
    // apart.
    bool force;
    std::string reply;
    // The HTTP status of the fake answer. The 500 row carries a body that would otherwise succeed,
    // so its failure comes from the status alone.
    int status = 200;
    // Expected: year, pub_date, source, fixed, skipped (all null/false with failed).
    bool fails = false;
    // For a kept book the date is built from the current year, not taken from the reply: 2031
    // gives "2031-01-01" although the model sent "2030-01-01".
    std::string year{}, date{};
    bool fixed = false;
  } cases[] = {
      {"2031 close to 2030 is kept", "2031", false, R"({"date": "2030-01-01", "year": "2030", "confidence": 90})", 200,
       false, "2031", "2031-01-01", false},
      {"forced 1999 fixed to 2000", "1999", true, R"({"date": "2000-03-04", "year": "2000", "confidence": 60})", 200,
       false, "2000", "2000-03-04", true},
      {"confidence 49 fails", std::nullopt, false, R"({"date": "1937-01-01", "year": "1937", "confidence": 49})", 200,
       true},
      {"numeric year, text confidence, no date", std::nullopt, false, R"({"year": 1937, "confidence": "80"})", 200,
       false, "1937", "1937-01-01", true},
      {"fractional year cut", std::nullopt, false, R"({"year": 1937.9, "confidence": 70})", 200, false, "1937",
       "1937-01-01", true},
      {"unreadable confidence is 0", std::nullopt, false, R"({"year": "1937", "confidence": "high"})", 200, true},
      {"far from 1799 taken", "1799", false, R"({"year": "1937", "confidence": 95})", 200, false, "1937", "1937-01-01",
       true},
      {"close to 1799 kept", "1799", false, R"({"year": "1801", "confidence": 10})", 200, false, "1799", "1799-01-01",
       false},
      {"salvaged with date", std::nullopt, false, "{\"date\": \"1937-09-21\", \"year\": \"1937\", \"confid", 200, false,
       "1937", "1937-09-21", true},
      {"salvaged without date", std::nullopt, false, "{\"year\": 1937, \"date\": \"19", 200, false, "1937", "1937-01-01",
       true},
      {"cut off without a year", std::nullopt, false, "{\"date\": \"1937-09-21\", \"confidence\": 9", 200, true},
      {"not JSON", std::nullopt, false, "The book was first published in 1937.", 200, true},
      {"no year", std::nullopt, false, R"({"date": "1937-01-01", "confidence": 90})", 200, true},
      {"a list", std::nullopt, false, R"([1937])", 200, true},
      {"implausible year", std::nullopt, false, R"({"year": "1750", "confidence": 90})", 200, true},
      {"API error", std::nullopt, false, R"({"year": "1937", "confidence": 90})", 500, true},
  };
  for (const auto& c : cases) {
    openai_.enqueue({.text = c.reply, .status = c.status});
    // The case name makes each title, and so each prompt, different. No case can then be answered
    // by a reply stored for an earlier one.
    YearFixRequest book{"b1", std::string("Ember Road ") + c.name, "Ilsa Varden"};
    book.current_year = c.current;
    // The value only has to be present to count as pre-fetched. Being unreadable, it also leaves
    // the prompt without a year hint.
    book.ol_year = "abc";  // pre-fetched: no live look-up
    const YearFixResult r = commands::genres::fix_single_year(book, kKey, c.force, waits_.fn());
    EXPECT_EQ(r.id, "b1");
    EXPECT_EQ(r.title, book.title);
    if (c.fails) {
      EXPECT_EQ(r.error, "Could not determine original publication date") << c.name;
      // A failed book carries nothing but its id, title and error, so a caller cannot mistake it
      // for a kept or a fixed one.
      EXPECT_FALSE(r.year || r.pub_date || r.pub_tag || r.source || r.fixed || r.skipped) << c.name;
      continue;
    }
    EXPECT_EQ(r.error, std::nullopt) << c.name;
    EXPECT_EQ(r.year, c.year) << c.name;
    EXPECT_EQ(r.pub_date, c.date) << c.name;
    EXPECT_EQ(r.pub_tag, "pub-" + c.date) << c.name;
    EXPECT_EQ(r.fixed, c.fixed) << c.name;
    EXPECT_EQ(r.skipped, !c.fixed) << c.name;
    // Only a year taken from the model names a source; a kept year has none.
    EXPECT_EQ(r.source, c.fixed ? std::optional<std::string>("GPT") : std::nullopt) << c.name;
  }
  // One request per case, failures included, shows that neither an API error nor an unusable reply
  // is retried. It also shows that every queued reply went to its own case.
  EXPECT_EQ(openai_.request_count(), std::size(cases));
  for (const auto& req : openai_.requests()) EXPECT_EQ(req.model, "gpt-5-nano");
  EXPECT_EQ(ol_.api().request_count() + gb_.api().request_count(), 0u);
}

// Books 0 to 3 fail on low confidence, 4 to 19 are fixed, and 20 to 23 keep their valid year. That
// gives 4 failed, 16 fixed and 4 skipped, with 20 model calls.
TEST_F(YearDecision, BatchCountsAndBound) {
  // 24 books without a year, each answered after 50 ms: at most 10 model calls at once. The
  // answers are held until two calls wait together.
  openai_.set_default({.text = R"({"year": "1950", "confidence": 90})", .delay = 50ms, .hang = true});
  // The pattern includes the opening quote of the title line, so it picks out titles that begin
  // with "Low" and leaves the "Book" ones to the default answer.
  openai_.on_prompt("Title: \"Low", {.text = R"({"year": "1950", "confidence": 10})", .hang = true});
  // The batch call blocks this thread, so the held answers have to be released from another.
  // Waiting for two requests first guarantees an overlap, which the lower bound on the peak relies
  // on.
  std::jthread release([this] {
    openai_.wait_for_requests(2);
    openai_.release_hangs();
  });
  std::vector<YearFixRequest> books;
  for (int i = 0; i < 24; ++i) {
    YearFixRequest b{"id" + std::to_string(i), (i < 4 ? "Low " : "Book ") + std::to_string(i), "A. Writer"};
    // A pre-fetched year keeps the batch away from the live look-ups.
    b.provider_year = "1950";
    if (i >= 20) b.current_year = "1951";  // valid: kept without a call
    books.push_back(b);
  }
  config::Config settings = config::Config::defaults();
  settings.openai_api_key = kKey;
  const auto r = commands::genres::fix_years_batch(books, settings, false, waits_.fn());
  release.join();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->results.size(), 24u);
  EXPECT_EQ(r->total_fixed, 16u);
  EXPECT_EQ(r->total_skipped, 4u);
  EXPECT_EQ(r->total_failed, 4u);
  EXPECT_EQ(openai_.request_count(), 20u);
  EXPECT_LE(openai_.peak_in_flight(), commands::genres::kYearFixInFlight);
  // Without this lower bound, a batch that made its calls one at a time would also satisfy the
  // limit above.
  EXPECT_GE(openai_.peak_in_flight(), 2u);

  // An absent key and an empty one are treated alike. The whole batch is refused, even though four
  // of its books need no model call.
  for (const auto& key : {std::optional<std::string>(), std::optional<std::string>("")}) {
    settings.openai_api_key = key;
    const auto no_key = commands::genres::fix_years_batch(books, settings, false, waits_.fn());
    ASSERT_FALSE(no_key.ok());
    EXPECT_EQ(no_key.error(), "OpenAI API key not configured. Go to Settings to add it.");
  }
  // The count is unchanged from the first run, so the key is checked before any request goes out.
  EXPECT_EQ(openai_.request_count(), 20u);
}

}  // namespace
