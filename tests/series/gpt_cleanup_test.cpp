/*
 * Drives process_with_gpt_fallback against a fake OpenAI server and checks when the model is
 * asked, what prompt it gets and what becomes of its answer. The fixture points
 * QUILLANE_OPENAI_URL at the fake and reopens the cache before and after a test. run() gives the
 * final list and keeps the printed log, while processed() gives the rule pass alone, which is the
 * expected result whenever the model is not asked or its answer cannot be used.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "cache/cache.h"
#include "fakes/openai.h"
#include "platform/json_record.h"
#include "series/gpt_cleanup.h"
#include "series/processor.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using scanner::types::MetadataSource;
using series::SeriesInfo;
using testing::HasSubstr;
using testing::Not;

// The fake and the settings get the same key; change it here so that the two stay equal.
constexpr const char* kKey = "sk-proj-Series4Cleanup5Key6";
const std::optional<std::string> kNone;
std::optional<std::string> S(const char* s) { return std::string(s); }

// Three entries from three sources that the rules keep: the list is ambiguous for the model.
const std::vector<SeriesInfo> kThree = {{"Harbor Saga", S("2"), MetadataSource::Audible},
                                        {"Harbor Saga - Early Years", S("1"), MetadataSource::Folder},
                                        {"Lighthouse Keepers", kNone, MetadataSource::CustomProvider}};

class GptCleanup : public ::testing::Test {
 protected:
  void SetUp() override {
    cache::testing::reopen();
    // The value is copied into a string before setenv runs, because the pointer from getenv may no
    // longer be valid after the variable changes.
    if (const char* old = std::getenv("QUILLANE_OPENAI_URL")) old_url_ = old;
    setenv("QUILLANE_OPENAI_URL", fake_.base_url().c_str(), 1);
    settings_.openai_api_key = kKey;
  }
  void TearDown() override {
    // Held replies are let go while the fixture's members still exist; fake_ is destroyed only
    // after TearDown returns.
    fake_.release_hangs();
    // An unset variable and a set one are restored differently. Without this, later tests in the
    // process would inherit the address of a fake that is gone.
    if (old_url_) setenv("QUILLANE_OPENAI_URL", old_url_->c_str(), 1);
    else unsetenv("QUILLANE_OPENAI_URL");
    cache::testing::reopen();
  }
  // log_ is overwritten by each call, so a check on it speaks of the latest run only.
  std::vector<SeriesInfo> run(const std::vector<SeriesInfo>& in, std::optional<std::string> language = std::nullopt,
                              std::chrono::milliseconds timeout = 15s) {
    ::testing::internal::CaptureStdout();
    auto r = series::process_with_gpt_fallback(in, "Night Harbor", "Ann Lee", settings_, language, timeout);
    log_ = ::testing::internal::GetCapturedStdout();
    return r;
  }
  // What the rule pass alone gives for the list.
  static std::vector<SeriesInfo> processed(const std::vector<SeriesInfo>& in) {
    ::testing::internal::CaptureStdout();
    // The title matches the one in run(), but no author is passed. A list compared across both
    // helpers therefore needs names that do not resemble "Ann Lee".
    auto p = series::processor().process_with_author(in, "Night Harbor", std::nullopt, std::nullopt);
    ::testing::internal::GetCapturedStdout();
    return p;
  }

  // Declared before the fake, so it is built first and destroyed last.
  test_support::ScopedHome home_;
  fakes::FakeOpenAi fake_{kKey};
  config::Config settings_;
  std::optional<std::string> old_url_;
  std::string log_;
};

TEST_F(GptCleanup, ThePromptListsTheProcessedEntriesWithTheirSources) {
  const auto p = processed(kThree);
  ASSERT_EQ(p.size(), 3u);
  fake_.set_default({.text = R"({"series":[{"name":"Harbor Saga","sequence":"2","is_primary":true}]})"});
  (void)run(kThree);
  ASSERT_EQ(fake_.request_count(), 1u);
  const auto req = fake_.requests().front();
  EXPECT_EQ(req.model, "gpt-5-nano");
  EXPECT_THAT(req.body, HasSubstr("\"max_output_tokens\":1000"));
  // The expected lines are built from the processed list, not from kThree, because the rule pass
  // may rename or reorder entries. An entry without a sequence gets no "#" part.
  std::string lines;
  for (const SeriesInfo& s : p) {
    lines += (lines.empty() ? "" : "\n") + ("- \"" + s.name + "\"");
    if (s.sequence) lines += " #" + *s.sequence;
    lines += std::string(" (from ") + std::string(scanner::types::display_name(*s.source)) + ")";
  }
  EXPECT_THAT(req.prompt, testing::StartsWith("Clean up this audiobook's series metadata.\n\n"
                                              "Book: \"Night Harbor\" by Ann Lee\nLanguage: English\n\n"
                                              "Raw series data from multiple sources:\n" +
                                              lines + "\n\nRULES:\n1. REMOVE foreign language series names (keep English only)\n"));
  // One line is spelled out literally, so the format is also checked without relying on
  // display_name or the loop above.
  EXPECT_THAT(lines, HasSubstr("- \"Harbor Saga\" #2 (from Audible)"));
  EXPECT_THAT(req.prompt, HasSubstr("\n8. REJECT generic/marketing series (\"Bestseller\", \"Timeless Classics\", etc.)\n\n"
                                    "Return ONLY valid JSON:\n{\"series\": [{\"name\": \"Series Name\", \"sequence\": \"1\", "
                                    "\"is_primary\": true}, {\"name\": \"Subseries\", \"sequence\": \"2\", \"is_primary\": false}]}"));
  EXPECT_THAT(log_, HasSubstr("   🤖 Series needs GPT cleanup (3 series with ambiguity)\n"));

  // Only the prompt matters in this second run. If the earlier answer were reused for another
  // language, no new request would arrive, back() would still be the English one and the checks
  // would fail.
  fake_.set_default({.text = R"({"series":[]})"});
  (void)run(kThree, "German");
  EXPECT_THAT(fake_.requests().back().prompt, HasSubstr("Language: German\n"));
  EXPECT_THAT(fake_.requests().back().prompt, HasSubstr("(keep German only)"));
}

TEST_F(GptCleanup, TheModelIsAskedOnlyForAnAmbiguousListWithAKey) {
  const std::vector<SeriesInfo> one = {{"Harbor Saga", S("1"), MetadataSource::Audible}};
  // The two calls may be evaluated in either order. Each ends its own stdout capture before
  // returning, which matters because GoogleTest allows one capture at a time.
  EXPECT_EQ(run(one), processed(one));
  settings_.openai_api_key.reset();
  EXPECT_EQ(run(kThree), processed(kThree));
  settings_.openai_api_key = "";
  EXPECT_EQ(run(kThree), processed(kThree));
  EXPECT_THAT(log_, Not(HasSubstr("needs GPT cleanup")));
  // The fixture and its fake are new for each test, so this count covers the runs above together,
  // whereas the log check sees only the last one.
  EXPECT_EQ(fake_.request_count(), 0u);
}

// A usable answer replaces the whole list and its entries carry the source Gpt. A missing or null
// sequence becomes unset, but a numeric one makes the answer unusable, which brings back p. With 3
// entries in and 1 out, the log reports 2 removed.
TEST_F(GptCleanup, AnswersAndTheirFallbacks) {
  const auto p = processed(kThree);
  const std::vector<SeriesInfo> one_gpt = {{"Harbor Saga", S("2"), MetadataSource::Gpt}};
  const std::vector<SeriesInfo> four_gpt = {{"A Saga", kNone, MetadataSource::Gpt},
                                            {"B Saga", S("1"), MetadataSource::Gpt},
                                            {"C Saga", S("x"), MetadataSource::Gpt},
                                            {"D Saga", kNone, MetadataSource::Gpt}};
  struct Case {
    const char* name;
    fakes::OpenAiReply reply;
    std::vector<SeriesInfo> want;
    std::string log;  // expected in the log
  } cases[] = {
      {"fewer entries", {.text = R"({"series":[{"name":"Harbor Saga","sequence":"2","is_primary":true}]})"}, one_gpt,
       "   🤖 GPT series cleanup: 3 → 1 series (removed 2)\n"},
      {"more entries, no is_primary, order kept",
       {.text = R"({"series":[{"name":"A Saga"},{"name":"B Saga","sequence":"1"},{"name":"C Saga","sequence":"x",)"
                R"("is_primary":false,"extra":1},{"name":"D Saga","sequence":null}]})"},
       four_gpt, ""},
      {"number sequence", {.text = R"({"series":[{"name":"Harbor","sequence":2}]})"}, p,
       "   ⚠️ GPT series parse error: invalid type: integer `2`, expected a string"},
      {"entry without name", {.text = R"({"series":[{"sequence":"1"}]})"}, p, "missing field `name`"},
      {"no series key", {.text = R"({"list":[]})"}, p, ", keeping originals\n"},
      {"empty list", {.text = R"({"series":[]})"}, p, "   ⚠️ GPT returned empty series, keeping originals\n"},
      {"client error", {.status = 429}, p, "   ⚠️ GPT series cleanup failed: GPT API error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cache::testing::reopen();
    // The cases send the same list, so an answer cached by an earlier case could be used in place
    // of the reply queued next.
    ASSERT_TRUE(cache::clear().ok());
    fake_.enqueue(c.reply);
    EXPECT_EQ(run(kThree), c.want);
    EXPECT_THAT(log_, HasSubstr(c.log));
  }
  // More entries than before: no count line.
  fake_.enqueue({.text = R"({"series":[{"name":"A"},{"name":"B"},{"name":"C"},{"name":"D"}]})"});
  ASSERT_TRUE(cache::clear().ok());
  (void)run(kThree);
  EXPECT_THAT(log_, Not(HasSubstr("GPT series cleanup:")));
}

TEST_F(GptCleanup, TimeOutKeepsTheProcessedListAndCachesNothing) {
  fake_.set_default({.text = R"({"series":[{"name":"Late"}]})", .hang = true});
  EXPECT_EQ(run(kThree, std::nullopt, test_support::kGiveUpAfter), processed(kThree));
  EXPECT_THAT(log_, HasSubstr("   ⚠️ GPT series cleanup timed out\n"));
  // A timeout alone does not prove that the request was sent, so its arrival is checked
  // separately.
  ASSERT_TRUE(fake_.wait_for_requests(1));
  // The held reply, once let go, is not kept either.
  fake_.release_hangs();
  // The scan has to come after the fake is done with the released reply; looking sooner could miss
  // a late write.
  ASSERT_TRUE(fake_.wait_until_idle());
  EXPECT_EQ(cache::scan_prefix("gpt_").size(), 0u);
}

}  // namespace
