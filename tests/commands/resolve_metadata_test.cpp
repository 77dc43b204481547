/*
 * Checks how book metadata is resolved, from cleaning series and author names to a whole batch
 * that asks a model about each book. The pure helpers run over tables of input and expected
 * output, and they build on each other: merged series names and normalized authors feed a
 * registry, whose entries are then copied onto books. The batch tests first set the fakes'
 * replies, then make the call, and afterwards read the results, the request counts and the
 * progress events. Those events reach the tests through the fixture's window, which stores them
 * under a mutex.
 */
#include "commands/resolve_metadata.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cache/cache.h"
#include "fakes/abs.h"
#include "fakes/openai.h"
#include "platform/json_record.h"
#include "support/test_support.h"

namespace {

namespace cc = commands::classify;
namespace gc = gpt_consolidated;
using namespace std::chrono_literals;
using nlohmann::json;
using Opt = std::optional<std::string>;
using Strings = std::vector<std::string>;

// Given both to the fake API and to the calls under test, so the two sides agree.
constexpr const char* kKey = "sk-test-abcdef0123456789";

// Leaves audible_title unset, so a batch looks the book up on the server unless the test sets that
// field.
gc::ResolveMetadataInput book(std::string id, std::string author, Opt audible_series = std::nullopt,
                              Opt current_series = std::nullopt, Opt folder_series = std::nullopt) {
  gc::ResolveMetadataInput b;
  // Copied rather than moved, because the title below still reads id. That title also lets a test
  // pick out the book's prompt.
  b.id = id;
  b.current_title = "Title " + id;
  b.current_author = std::move(author);
  b.audible_series = std::move(audible_series);
  b.current_series = std::move(current_series);
  b.folder_series = std::move(folder_series);
  return b;
}

// A group of matching names collapses to its longest member and stands where its first member
// stood. Exact duplicates collapse the same way, and an empty list stays empty.
TEST(NormalizeAndDedupeSeries, Table) {
  struct Case {
    Strings in, want;
  };
  const Case cases[] = {
      {{}, {}},
      {{"Ember Vale", "The Ember Vale Series", "Glass Road"}, {"The Ember Vale Series", "Glass Road"}},
      {{"Glass Road", "Glass Road", "Glass Road"}, {"Glass Road"}},
      // Not transitive: "Ember Vales Legacy" does not match "Ember Vale" (10/18) but joins its group
      // through "Ember Vales" (11/18).
      {{"Ember Vale", "Ember Vales", "Ember Vales Legacy", "Glass"}, {"Ember Vales Legacy", "Glass"}},
  };
  for (const Case& c : cases) EXPECT_EQ(cc::normalize_and_dedupe_series(c.in), c.want);
}

// Lower-cases the name, accented letters included, trims the ends and replaces each pair of spaces
// by one in a single pass. That pass is not repeated, so longer runs can still leave two spaces in
// the key.
TEST(NormalizeAuthorForRegistry, Table) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"Mara  Quell", "mara quell"}, {" mara quell ", "mara quell"}, {"M. Quell", "m. quell"},
      {"A   B", "a  b"},             // three spaces become two
      {"A    B", "a  b"},            // four become two
      {"ÉLISE Noor", "élise noor"}, {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(cc::normalize_author_for_registry(c.in), c.want) << c.in;
}

TEST(BuildAuthorSeriesRegistry, MentionCountsAndDominance) {
  // A book counts once for each distinct spelling it carries. The first book repeats one spelling
  // and gives 1 mention, the second has two spellings and gives 2, and the third adds 1 for the
  // other series: 3 of 4 in all.
  const auto b1 = book("1", "Mara Quell", "Ember Vale", "Ember Vale");
  const auto b2 = book("2", "mara quell", std::nullopt, "Ember Vale", "The Ember Vale Series");
  const auto b3 = book("3", " Mara  Quell", std::nullopt, "Glass Road");
  struct Case {
    const char* name;
    std::vector<gc::ResolveMetadataInput> books;
    cc::AuthorSeriesRegistry want;
  };
  // The cases fence in the rule for a dominant series: 2 of 2 mentions are too few while 3 of 3
  // are enough, and 2 of 4 is too small a share while 3 of 4 is enough. An empty series name adds
  // no mention, so the last case lists only "Ash".
  const Case cases[] = {
      {"three books: 3 of 4 mentions", {b1, b2, b3},
       {{"mara quell", {{"The Ember Vale Series", "Glass Road"}, "The Ember Vale Series"}}}},
      {"two books: 3 of 3", {b1, b2}, {{"mara quell", {{"The Ember Vale Series"}, "The Ember Vale Series"}}}},
      {"one book: total 1", {b1}, {{"mara quell", {{"Ember Vale"}, std::nullopt}}}},
      {"same name thrice in one book is one mention",
       {book("4", "X", "Glass Road", "Glass Road", "Glass Road"), book("5", "X", "Glass Road")},
       {{"x", {{"Glass Road"}, std::nullopt}}}},
      {"three mentions of one series", {book("6", "X", "Ash"), book("7", "X", "Ash"), book("8", "X", "Ash")},
       {{"x", {{"Ash"}, "Ash"}}}},
      {"two and two: no dominant",
       {book("9", "X", "Ash", "Glass Road"), book("10", "X", "Ash", "Glass Road")},
       {{"x", {{"Ash", "Glass Road"}, std::nullopt}}}},
      {"authors without series are left out; empty authors share a key",
       {book("11", "Nobody"), book("12", "", "Ash"), book("13", "", std::nullopt, "")},
       {{"", {{"Ash"}, std::nullopt}}}},
  };
  for (const Case& c : cases) EXPECT_EQ(cc::build_author_series_registry(c.books), c.want) << c.name;
}

// The author is looked up by the normalized name, so capitals still find the entry. A hit replaces
// both fields, which means an entry without a dominant series clears the one that was sent; a miss
// touches neither.
TEST(ApplyAuthorSeries, CopiesTheAuthorsEntryOrKeepsWhatWasSent) {
  const cc::AuthorSeriesRegistry registry = {{"mara quell", {{"The Ember Vale Series"}, std::nullopt}}};
  auto known = book("1", "MARA QUELL");
  known.known_author_series = {"Sent"};
  known.dominant_author_series = "Sent";
  cc::apply_author_series(known, registry);
  EXPECT_EQ(known.known_author_series, Strings{"The Ember Vale Series"});
  EXPECT_EQ(known.dominant_author_series, std::nullopt);

  auto other = book("2", "Someone Else");
  other.known_author_series = {"Sent"};
  other.dominant_author_series = "Sent";
  cc::apply_author_series(other, registry);
  EXPECT_EQ(other.known_author_series, Strings{"Sent"});
  EXPECT_EQ(other.dominant_author_series, "Sent");
}

// Compares the exact text, so key order matters as well. Unset optionals are written as null and
// the empty author list as [], never left out.
TEST(ResolveMetadataRecords, ResultAlwaysWritesEveryKeyInOrder) {
  cc::ResolveMetadataResult r;
  r.id = "b1";
  r.title = "T";
  r.author = "A";
  r.series = "S";
  r.error = "boom";
  EXPECT_EQ(platform::json::to_text(r),
            R"({"id":"b1","title":"T","author":"A","authors":[],"subtitle":null,"series":"S","sequence":null,"narrator":null,)"
            R"("confidence":0,"notes":null,"changed":false,"error":"boom"})");
}

TEST(ResolveMetadataRecords, InputDecoding) {
  struct Case {
    std::string text;
    std::string error;  // "" when it reads
  };
  // Leaving known_author_series out gives an empty list, but an explicit null for it is an error,
  // unlike null for the optional filename. Unknown keys are ignored. The array form is read by
  // position, with the title fifth and the author sixth.
  const Case cases[] = {
      {R"({"current_title": "T", "current_author": "A"})", "missing field `id`"},
      {R"({"id": "1", "current_author": "A"})", "missing field `current_title`"},
      {R"({"id": "1", "current_title": "T"})", "missing field `current_author`"},
      {R"({"id": "1", "current_title": "T", "current_author": "A", "known_author_series": null})",
       "invalid type: null, expected a sequence"},
      {R"({"id": "1", "current_title": "T", "current_author": "A", "extra": 5, "filename": null})", ""},
      {R"(["1", null, null, null, "T", "A", null, null, null, null, null, null, null, null])", ""},
      {R"(5)", "expected struct ResolveMetadataInput"},
  };
  for (const Case& c : cases) {
    auto r = platform::json::read_text<gc::ResolveMetadataInput>(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
      EXPECT_TRUE(r->known_author_series.empty());
      EXPECT_EQ(r->folder_series, std::nullopt);
      EXPECT_EQ(r->dominant_author_series, std::nullopt);
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      // Only part of the message is compared, so text around it may vary.
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
  }
}

// The batch in this process, against the fake server and the fake API.
class ResolveBatch : public testing::Test {
 protected:
  // The members, the scoped home among them, are built before this runs, so the cache is reopened
  // with that home in place. The variable must be set before a test makes its first model call.
  void SetUp() override {
    cache::testing::reopen();
    setenv("QUILLANE_OPENAI_URL", openai_.base_url().c_str(), 1);
    // Keeps batch progress events only. The lock is needed because the sink may be called from the
    // batch's worker threads.
    window_ = std::make_shared<events::Sink>(events::Sink{[this](std::string_view name, const std::string& payload) {
      std::lock_guard lock(mu_);
      if (name == events::kBatchProgress) events_.push_back(json::parse(payload));
    }});
  }
  void TearDown() override {
    // The environment belongs to the whole process, so the address must not outlive this fixture's
    // fake.
    unsetenv("QUILLANE_OPENAI_URL");
    cache::testing::reopen();
  }
  config::Config settings() const {
    config::Config c = config::Config::defaults();
    c.openai_api_key = kKey;
    c.abs_base_url = abs_.base_url();
    c.abs_api_token = abs_.token();
    return c;
  }

  test_support::ScopedHome home_;
  fakes::FakeOpenAi openai_{kKey};
  fakes::FakeAbs abs_;
  std::mutex mu_;
  std::vector<json> events_;
  events::Window window_;
};

// Title, author, subtitle, series and sequence count; narrator, notes and confidence do not. The
// number 2 in a reply equals the stored text "2", and a subtitle missing from the reply counts as
// a change rather than being filled in from the book.
TEST_F(ResolveBatch, ChangeFlagComparesTheFiveFields) {
  struct Case {
    const char* name;
    std::string reply;
    bool changed;
  };
  const Case cases[] = {
      {"equal values, a narrator and notes", R"({"title": "Same", "author": "Mara Quell", "subtitle": "Sub",
        "series": "Ash", "sequence": 2, "narrator": "Ana Reyes", "notes": "x", "confidence": 99})",
       false},
      {"another sequence", R"({"title": "Same", "subtitle": "Sub", "series": "Ash", "sequence": "2.5"})", true},
      {"subtitle left out", R"({"title": "Same", "series": "Ash", "sequence": "2"})", true},
  };
  for (const Case& c : cases) {
    auto b = book("1", "Mara Quell", std::nullopt, "Ash");
    b.current_title = "Same";
    b.current_subtitle = "Sub";
    b.current_sequence = "2";
    b.filename = c.name;  // a prompt of its own per case
    openai_.on_prompt(std::string("Filename: \"") + c.name + "\"", {.text = c.reply});
    const auto r = cc::resolve_single_book(b, kKey, gc::kResolveTimeLimit);
    EXPECT_EQ(r.error, std::nullopt) << c.name;
    EXPECT_EQ(r.changed, c.changed) << c.name;
  }
}

TEST_F(ResolveBatch, TimedOutBookFailsAloneAndReportsItsEvent) {
  auto slow = book("slow", "Mara Quell", std::nullopt, "Ash");
  slow.current_subtitle = "Sub";
  slow.current_sequence = "4";
  slow.audible_title = "";  // present: no look-up
  auto quick = book("quick", "Mara Quell");
  quick.audible_title = "Title quick";
  openai_.on_prompt("Current title: \"Title slow\"", {.text = R"({"title": "Late"})", .hang = true});
  openai_.on_prompt("Current title: \"Title quick\"", {.text = R"({"title": "Title quick", "confidence": 70})"});

  // Ample for the quick book even under load; the slow one is held until after the call.
  auto r = cc::resolve_metadata_batch({slow, quick}, settings(), window_, test_support::kGiveUpAfter);
  // Comes before the first ASSERT, which could leave the test early with the reply still held.
  openai_.release_hangs();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->total_processed, 1u);
  EXPECT_EQ(r->total_failed, 1u);
  EXPECT_EQ(abs_.request_count(), 0u);
  // A failed book keeps its current values, with confidence 0 and no change flagged, so the caller
  // still gets a full record beside the error.
  const cc::ResolveMetadataResult want_failed{"slow", "Title slow", "Mara Quell", "Sub", "Ash", "4", std::nullopt,
                                              0, std::nullopt, false, "Metadata resolution timed out"};
  ASSERT_EQ(r->results.size(), 2u);
  EXPECT_EQ(r->results[1], want_failed);  // the quick book finished first
  EXPECT_EQ(r->results[0].id, "quick");

  std::lock_guard lock(mu_);
  // Two events per book, even though no server request was made. The timed-out book is reported
  // last and still advances the count to 2 of 2.
  ASSERT_EQ(events_.size(), 4u);
  EXPECT_EQ(events_[3], (json{{"call_type", "metadata"}, {"current", 2}, {"total", 2}, {"title", "Title slow"},
                              {"success", false}, {"error", "Metadata resolution timed out"}}));
}

TEST_F(ResolveBatch, ServerRequestsInFlightStayBounded) {
  // The delay keeps requests open long enough to overlap; with instant answers the peak could stay
  // low even without a bound.
  abs_.set_latency("GET /api/search/books", 60ms);
  std::vector<gc::ResolveMetadataInput> books;
  for (int i = 0; i < 40; ++i) books.push_back(book(std::to_string(i), "Mara Quell"));
  // A reply that holds nothing but a confidence still counts as processed.
  openai_.set_default({.text = R"({"confidence": 80})"});

  auto r = cc::resolve_metadata_batch(books, settings(), window_);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->total_processed, 40u);
  EXPECT_EQ(abs_.request_count("GET /api/search/books"), 120u);  // three providers per book
  EXPECT_LE(abs_.peak_in_flight(), 30u);
  EXPECT_LE(openai_.peak_in_flight(), cc::kResolveBooksInFlight);
  std::lock_guard lock(mu_);
  ASSERT_EQ(events_.size(), 80u);
  // Every look-up is reported before the first metadata event, and the count starts again for the
  // second phase: index 39 has current 40, index 40 has 1 and index 79 has 40. Books run side by
  // side, yet the counts must arrive in order without gaps.
  for (std::size_t i = 0; i < 80; ++i) {
    EXPECT_EQ(events_[i].at("call_type"), i < 40 ? "abs-lookup" : "metadata");
    EXPECT_EQ(events_[i].at("current"), i % 40 + 1);
  }
}

}  // namespace
