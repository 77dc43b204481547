/*
 * Checks the series resolver from its pure parts up to the whole call: the prompt text, the
 * parsing of a model reply with its fallbacks, the JSON form of the result, and then the full path
 * against two fake servers. In the full path a book search supplies series data, which goes into
 * the prompt and also serves as the answer when the model gives none. The fixture points the
 * resolver at the fakes through its settings and an environment variable, and reopens the
 * process-wide cache around each test, so that a cached reply can't answer for a request the test
 * expects to see.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "cache/cache.h"
#include "fakes/abs.h"
#include "fakes/openai.h"
#include "platform/json_record.h"
#include "series_resolver.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using series_resolver::SeriesResolverInput;
using series_resolver::SeriesResolverOutput;
using testing::HasSubstr;
using testing::Not;

// Goes both to the fake API and to the resolver call, so the two can't drift apart.
constexpr const char* kKey = "sk-proj-Series1Resolver2Key3";
const std::optional<std::string> kNone;
std::optional<std::string> S(const char* s) { return std::string(s); }

// The arguments follow the field order of SeriesResolverOutput: the resolved pair first, then the
// provider's pair. The cast is needed because braces refuse to narrow an int, and it wraps above
// 255, so expected confidences must stay within 0 to 255.
SeriesResolverOutput out(std::optional<std::string> series, std::optional<std::string> sequence,
                         std::optional<std::string> audible_series, std::optional<std::string> audible_sequence,
                         int confidence, std::optional<std::string> notes) {
  return {std::move(series), std::move(sequence), std::move(audible_series), std::move(audible_sequence),
          static_cast<std::uint8_t>(confidence), std::move(notes)};
}

TEST(BuildSeriesPrompt, InputLinesOnlyForGivenValues) {
  // The metadata series and the provider series differ on purpose: if the prompt swapped the two,
  // the expected text below would not match.
  const SeriesResolverInput full{"Edgedancer", "B. Sanderson", S("Stormlight"), S("2.5")};
  const std::string p = series_resolver::build_series_prompt(full, S("The Stormlight Archive"), S("2.5"));
  // One literal fixes the order of the lines as well as their wording: title, author, provider
  // values, then current metadata.
  EXPECT_THAT(p, testing::StartsWith(
                     "Determine the CANONICAL series name and book number for this audiobook.\n\nINPUT:\n"
                     "Title: \"Edgedancer\"\nAuthor: \"B. Sanderson\"\nAudible series: \"The Stormlight Archive\"\n"
                     "Audible sequence: \"2.5\"\nCurrent metadata series: \"Stormlight\"\n"
                     "Current metadata sequence: \"2.5\"\n\nRULES:\n1. SERIES NAME: Use the official, canonical series name\n"));
  EXPECT_THAT(p, testing::EndsWith(
                     "4. If this is a STANDALONE book (not part of a series):\n   - Return series: null, sequence: null\n\n"
                     "Return ONLY valid JSON:\n"
                     "{\"series\":\"Series Name\",\"sequence\":\"1\",\"confidence\":90,\"notes\":\"brief explanation\"}"));
  // A position without a series name still gets its own line, so the optional lines don't depend
  // on each other.
  const std::string bare = series_resolver::build_series_prompt({"T", "A", kNone, kNone}, kNone, S("4"));
  EXPECT_THAT(bare, HasSubstr("INPUT:\nTitle: \"T\"\nAuthor: \"A\"\nAudible sequence: \"4\"\n\nRULES:"));
  EXPECT_THAT(bare, Not(HasSubstr("Audible series: ")));
}

// Walks down the fallbacks of the parser. A reply that parses fully keeps its confidence, or gets
// 80 when it has none. One that doesn't, but still shows a series, gives 50 and a note. Failing
// that, the provider's series name is used with 60, and without such a name the result is an
// error. For example, text after the closing brace breaks the full parse of the "Harbor", 7 reply,
// yet both values are still picked out, so it ends at 50 rather than 60.
TEST(ParseSeriesResponse, ReadsPositionsAndFallsBack) {
  struct Case {
    const char* name;
    std::string reply;
    std::optional<std::string> audible_series, audible_sequence;
    // None means the parser must return an error; the loop below picks its branch by this.
    std::optional<SeriesResolverOutput> want;
    std::string error;  // when want is none: how the error starts
    std::string log;    // a part of the log
  } cases[] = {
      {"integer position, no confidence", R"({"series":"Harbor","sequence":3})", kNone, kNone,
       out(S("Harbor"), S("3"), kNone, kNone, 80, kNone), "",
       "   ✅ Series resolved: Some(\"Harbor\") #Some(\"3\")\n"},
      {"fraction", R"({"series":"Harbor","sequence":2.5,"confidence":91,"notes":"n"})", S("H"), S("2"),
       out(S("Harbor"), S("2.5"), S("H"), S("2"), 91, S("n")), "", ""},
      {"whole float", R"( {"series":"Harbor","sequence":3.0} )", kNone, kNone,
       out(S("Harbor"), S("3"), kNone, kNone, 80, kNone), "", ""},
      {"negative integer", R"({"series":"Harbor","sequence":-2})", kNone, kNone,
       out(S("Harbor"), S("-2"), kNone, kNone, 80, kNone), "", ""},
      {"empty position and null", R"({"series":"Harbor","sequence":""})", kNone, kNone,
       out(S("Harbor"), kNone, kNone, kNone, 80, kNone), "", ""},
      {"empty series is standalone even with a provider series", R"({"series":"","sequence":null})", S("Harbor"),
       S("1"), out(kNone, kNone, S("Harbor"), S("1"), 80, kNone), "", "Series resolved: Some(\"\") #None\n"},
      {"fractional confidence: partial parse", R"({"series":"Harbor","sequence":"4","confidence":95.5})", kNone,
       kNone, out(S("Harbor"), S("4"), kNone, kNone, 50, S("Partial parse - check results")), "",
       "   ⚠️ GPT series parse error: "},
      {"unquoted position before a brace", R"({"series": "Harbor", "sequence": 7 } trailing)", S("P"), kNone,
       out(S("Harbor"), S("7"), S("P"), kNone, 50, S("Partial parse - check results")), "",
       "   📝 Raw response: {\"series\": \"Harbor\", \"sequence\": 7 } trailing\n"},
      {"partial parse with null position", R"({"series": "Harbor", "sequence": null, "confidence": -1})", kNone,
       kNone, out(S("Harbor"), kNone, kNone, kNone, 50, S("Partial parse - check results")), "", ""},
      {"position of a wrong kind", R"({"series":"null","sequence":true})", S("Tides"), S("2"),
       out(S("Tides"), S("2"), S("Tides"), S("2"), 60, S("GPT parse failed, using Audible data")), "",
       "expected a string, number, or null"},
      {"nothing readable, provider name", "no idea", S("Tides"), kNone,
       out(S("Tides"), kNone, S("Tides"), kNone, 60, S("GPT parse failed, using Audible data")), "", ""},
      {"nothing readable, provider position only", "no idea", kNone, S("3"), std::nullopt,
       "Failed to parse series response: ", ""},
      {"confidence above 255", R"({"series":"","confidence":256})", kNone, kNone, std::nullopt,
       "Failed to parse series response: invalid value: integer `256`", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStdout();
    // Runs between the start and the end of the capture, and the capture ends before the first
    // assertion: a failing ASSERT leaves the test at once and would otherwise leave standard
    // output redirected.
    auto r = series_resolver::parse_series_response(c.reply, c.audible_series, c.audible_sequence);
    const std::string log = ::testing::internal::GetCapturedStdout();
    if (c.want) {
      ASSERT_TRUE(r.ok()) << r.error();
      // Comparing the JSON texts checks the six fields in one step and shows both results in full
      // when they differ.
      EXPECT_EQ(platform::json::to_text(r.value()), platform::json::to_text(*c.want));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_THAT(r.error(), testing::StartsWith(c.error));
    }
    EXPECT_THAT(log, HasSubstr(c.log));
  }
}

TEST(SeriesResolverOutputJson, AllSixKeysInOrder) {
  // Absent values must appear as null rather than be left out, and since this compares text, a
  // changed key order fails too.
  EXPECT_EQ(platform::json::to_text(out(kNone, S("1"), kNone, kNone, 70, kNone)),
            R"({"series":null,"sequence":"1","audible_series":null,"audible_sequence":null,"confidence":70,"notes":null})");
}

// A fake server whose "audible" provider knows the book, and the fake OpenAI API.
class ResolveSeries : public ::testing::Test {
 protected:
  void SetUp() override {
    // The home_ member is built before SetUp runs, so the store is reopened with the home folder
    // already redirected to the temporary one.
    cache::testing::reopen();
    // Copied into a string, because the setenv below may invalidate the pointer that getenv
    // returned.
    if (const char* old = std::getenv("QUILLANE_OPENAI_URL")) old_url_ = old;
    setenv("QUILLANE_OPENAI_URL", openai_.base_url().c_str(), 1);
    settings_.abs_base_url = abs_.base_url();
    settings_.abs_api_token = abs_.token();
  }
  void TearDown() override {
    // Lets held requests go while the fake still exists; the fixture's members are destroyed only
    // after TearDown.
    openai_.release_hangs();
    if (old_url_) setenv("QUILLANE_OPENAI_URL", old_url_->c_str(), 1);
    else unsetenv("QUILLANE_OPENAI_URL");
    cache::testing::reopen();
  }
  // The search hit carries the same title and author that resolve() asks for. The argument becomes
  // the hit's series field, so a test can leave out the name or the position.
  void provider_series(json series) {
    abs_.set_book_search("audible", json::array({{{"title", "Night Harbor"}, {"author", "Ann Lee"}, {"series", series}}}));
  }
  // Makes one full call without current metadata, so the series lines in the prompt can come only
  // from the provider. The printed log is kept in log_ and is overwritten by the next call.
  platform::Result<SeriesResolverOutput> resolve(std::chrono::milliseconds timeout = 20s) {
    ::testing::internal::CaptureStdout();
    auto r = series_resolver::resolve_series_with_abs_and_gpt({"Night Harbor", "Ann Lee", kNone, kNone}, settings_,
                                                              kKey, timeout);
    log_ = ::testing::internal::GetCapturedStdout();
    return r;
  }

  // Declared first and so destroyed last: the fakes are gone before the temporary home is removed
  // and the old environment comes back.
  test_support::ScopedHome home_;
  fakes::FakeAbs abs_;
  fakes::FakeOpenAi openai_{kKey};
  config::Config settings_;
  // Stays empty when the variable was not set before, which tells TearDown to unset it instead of
  // restoring a value.
  std::optional<std::string> old_url_;
  std::string log_;
};

TEST_F(ResolveSeries, ProviderSeriesGoesIntoThePromptAndServesWhenTheModelFails) {
  // The first entry must win: "Harbor Saga" with position 2 is expected below, and "Other"
  // nowhere.
  provider_series(json::array({{{"series", "Harbor Saga"}, {"sequence", "2"}}, {{"series", "Other"}}}));
  struct Case {
    const char* name;
    fakes::OpenAiReply reply;
    // The held reply needs the short limit to make the call give up; the other rows get 20
    // seconds, so that they fail by their reply and not by the clock.
    std::chrono::milliseconds timeout;
    std::string notes_start;
    int confidence;
    std::string log;
  } cases[] = {
      {"time-out", {.text = "{}", .hang = true}, test_support::kGiveUpAfter, "GPT timed out, using Audible data", 70,
       "   ⚠️ GPT timed out but using Audible data\n"},
      {"client error", {.status = 500}, 20s, "GPT validation failed (GPT API error: ", 70,
       "   ⚠️ GPT failed but using Audible data: GPT API error: "},
      {"unreadable reply", {.text = "nothing useful"}, 20s, "GPT parse failed, using Audible data", 60, ""},
  };
  // Counts across the rows, because the fake keeps the requests of earlier rows: after the second
  // row it must hold two.
  std::size_t asked = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    openai_.enqueue(c.reply);
    auto r = resolve(c.timeout);
    // A held (abandoned) request may reach the fake only after the call gave up.
    ASSERT_TRUE(openai_.wait_for_requests(++asked));
    // A failed model call is still a success for the caller as long as the provider gave a series
    // name.
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->series, "Harbor Saga");
    EXPECT_EQ(r->sequence, "2");
    EXPECT_EQ(r->audible_series, "Harbor Saga");
    EXPECT_EQ(r->audible_sequence, "2");
    // Provider data counts for 70 when the model gave no answer, and for 60 when it answered with
    // something unreadable.
    EXPECT_EQ(r->confidence, c.confidence);
    EXPECT_THAT(*r->notes, testing::StartsWith(c.notes_start));
    EXPECT_THAT(log_, testing::StartsWith("📚 Series resolver starting for: \"Night Harbor\" by Ann Lee\n"));
    EXPECT_THAT(log_, HasSubstr("\n   ✅ Audible found series: \"Harbor Saga\" #Some(\"2\")\n"));
    EXPECT_THAT(log_, HasSubstr(c.log));
    const auto requests = openai_.requests();
    // Exactly one more request per row, which also shows that the status 500 was not retried.
    ASSERT_EQ(requests.size(), asked);
    // The blank line right after the provider's position proves that no metadata lines were added.
    EXPECT_THAT(requests.back().prompt,
                HasSubstr("Author: \"Ann Lee\"\nAudible series: \"Harbor Saga\"\nAudible sequence: \"2\"\n\nRULES:"));
  }
  // Nothing of the abandoned or failed calls was cached.
  EXPECT_EQ(cache::scan_prefix("gpt_").size(), 1u);  // only the readable (if unusable) reply
}

TEST_F(ResolveSeries, WithoutAProviderNameAModelFailureIsAnError) {
  // A position without a name is not enough to fall back on, so the same model failures that
  // succeed in the test above must end as errors here.
  provider_series(json::array({{{"sequence", "5"}}}));
  openai_.enqueue({.text = "{}", .hang = true});
  auto timed_out = resolve(test_support::kGiveUpAfter);
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error(), "Series resolution timed out");
  EXPECT_THAT(log_, HasSubstr("   ⚠️ Audible did not return series info\n"));
  ASSERT_TRUE(openai_.wait_for_requests(1));
  // The fake must have seen the held request before its prompt is read; front() on an empty list
  // would be undefined.
  ASSERT_EQ(openai_.request_count(), 1u);
  EXPECT_THAT(openai_.requests().front().prompt, HasSubstr("Author: \"Ann Lee\"\nAudible sequence: \"5\"\n\nRULES:"));
  // Nothing may be stored for the abandoned call, or the later calls for the same book could be
  // answered without a request.
  EXPECT_EQ(cache::scan_prefix("gpt_").size(), 0u);

  openai_.enqueue({.status = 401});
  auto failed = resolve();
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error(), testing::StartsWith("Series resolution failed: GPT API error: "));

  // A readable answer after the earlier abandoned call: asked again, not answered from a cache.
  openai_.enqueue({.text = R"({"series":"Harbor Saga","sequence":"5","confidence":88})"});
  auto ok = resolve();
  ASSERT_TRUE(ok.ok()) << ok.error();
  // The provider's position is reported even though its series name is null, so the two are
  // carried separately.
  EXPECT_EQ(platform::json::to_text(ok.value()),
            platform::json::to_text(out(S("Harbor Saga"), S("5"), kNone, S("5"), 88, kNone)));
  // One request for each of the three calls; an answer from the cache would have left the count at
  // 2.
  EXPECT_EQ(openai_.request_count(), 3u);
}

TEST_F(ResolveSeries, UnconfiguredServerIsNotAsked) {
  // Clearing the token alone is enough to count as unconfigured: the base URL is still set.
  settings_.abs_api_token.clear();
  openai_.enqueue({.text = R"({"series":null})"});
  auto r = resolve();
  ASSERT_TRUE(r.ok()) << r.error();
  // A null series from the model is a valid answer, a standalone book, and not a parse failure.
  EXPECT_FALSE(r->series);
  EXPECT_EQ(abs_.request_count(), 0u);
  const auto requests = openai_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // "Audible se" begins both "Audible series" and "Audible sequence", so one check rules out both
  // lines.
  EXPECT_THAT(requests.back().prompt, Not(HasSubstr("Audible se")));
  EXPECT_EQ(requests.back().model, "gpt-5-nano");
}

}  // namespace
