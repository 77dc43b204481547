// The search pair cleaning against a fake OpenAI API, with its cache, and the cached
// transcription hint.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "cache/cache.h"
#include "cache/keys.h"
#include "fakes/openai.h"
#include "normalize/names.h"
#include "normalize/titles.h"
#include "scanner/processor/search_clean.h"
#include "support/test_support.h"

namespace {

using fakes::OpenAiReply;
using Pair = std::pair<std::string, std::string>;
using scanner::processor::clean_title_for_search;

// The fake server is built with this value and clean() passes it by default, so a test that names
// no key presents the one the fake was given.
constexpr const char* kKey = "sk-proj-Zq8vT3xLmN4pR7sW1yB6cD9fG2hJ5kA0eU";

class SearchClean : public ::testing::Test {
 protected:
  // Both reopen calls run while home_ is in place, because gtest builds the fixture's members
  // before SetUp and destroys them after TearDown.
  void SetUp() override {
    cache::testing::reopen();
    // The old value is copied into a string because the pointer from getenv may stop being valid
    // once setenv changes the same variable.
    if (const char* old = std::getenv("QUILLANE_OPENAI_URL")) old_url_ = old;
    setenv("QUILLANE_OPENAI_URL", fake_.base_url().c_str(), 1);
  }
  void TearDown() override {
    // The optional tells a variable that was unset from one that was set but empty, so each is put
    // back as it was.
    if (old_url_) setenv("QUILLANE_OPENAI_URL", old_url_->c_str(), 1);
    else unsetenv("QUILLANE_OPENAI_URL");
    cache::testing::reopen();
  }
  // The pair and the log lines of one call.
  std::pair<Pair, std::string> clean(const std::string& title, const std::string& author,
                                     const std::string& folder, std::optional<std::string> key = kKey) {
    testing::internal::CaptureStdout();
    Pair p = clean_title_for_search(title, author, folder, key);
    return {p, testing::internal::GetCapturedStdout()};
  }

  test_support::ScopedHome home_;
  fakes::FakeOpenAi fake_{kKey};
  std::optional<std::string> old_url_;
};

TEST_F(SearchClean, RepliesAreReadCachedOrReplacedByTheRules) {
  const std::string title = "01 - the hobbit [retail]";
  const std::string author = "tolkien, j.r.r.";
  // The fallback pair is worked out with the normalizers themselves, so the rows check when the
  // fallback is chosen and not how names are cleaned.
  const Pair rules{normalize::normalize_title(title), normalize::clean_author_name(author)};
  struct Case {
    const char* name;
    OpenAiReply reply;
    Pair want;
    std::string log;  // the expected log, "" for none
    bool cached;
  };
  // Title and author fall back differently. A reply without a usable title takes the cleaned
  // title, while a missing or "NULL" author keeps the author exactly as passed in, so "tolkien,
  // j.r.r." stays uncleaned. Only a failed reply uses both cleaned values. The columns in the
  // parse errors count bytes of the reply: {"author":"X"} ends at column 14, and the second
  // "title" key of the duplicate row ends at column 20.
  const Case cases[] = {
      {"clean reply", {R"({"title":"The Hobbit","author":"J.R.R. Tolkien","series_hint":null,"extra":1})"},
       {"The Hobbit", "J.R.R. Tolkien"}, "   🧹 Pre-search cleaned: 'F' → 'The Hobbit' by 'J.R.R. Tolkien'\n", true},
      {"array reply, author missing", {R"(["The Hobbit"])"}, {"The Hobbit", author},
       "   🧹 Pre-search cleaned: 'F' → 'The Hobbit' by 'tolkien, j.r.r.'\n", true},
      {"empty title and author null", {R"({"title":"","author":"NULL"})"}, {rules.first, author},
       "   🧹 Pre-search cleaned: 'F' → '" + rules.first + "' by '" + author + "'\n", true},
      {"no title key", {R"({"author":"X"})"}, rules,
       "   ⚠️ Pre-search clean parse error: missing field `title` at line 1 column 14\n", false},
      {"duplicate key", {R"({"title":"A","title":"B"})"}, rules,
       "   ⚠️ Pre-search clean parse error: duplicate field `title` at line 1 column 20\n", false},
      {"server error", {"", 500}, rules, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share folder "F" and the same author, hence one cache key. Without clearing, the
    // pair stored by the first row would answer the next ones and no request would be sent.
    cache::testing::reopen();
    ASSERT_TRUE(cache::clear().ok());
    fake_.enqueue(c.reply);
    const std::size_t before = fake_.request_count();
    auto [got, log] = clean(title, author, "F");
    EXPECT_EQ(got, c.want);
    if (c.reply.status == 200) {
      EXPECT_EQ(log, c.log);
    } else {
      // Only the start of the line is compared, since rfind with position 0 matches nowhere else;
      // the log field of the 500 row is therefore not used.
      EXPECT_EQ(log.rfind("   ⚠️ Pre-search clean GPT error: ", 0), 0u) << log;
    }
    // One request more than before also means that the 500 reply is not retried.
    ASSERT_EQ(fake_.request_count(), before + 1);
    const auto req = fake_.requests().back();
    EXPECT_EQ(req.model, "gpt-5-nano");
    EXPECT_NE(req.prompt.find("- Folder name: \"F\"\n- Extracted title: \"" + title + "\"\n- Extracted author: \"" +
                              author + "\"\n"),
              std::string::npos);
    EXPECT_EQ(cache::get<Pair>(cache::key_search_clean("F", author)),
              c.cached ? std::optional<Pair>(c.want) : std::nullopt);
  }
}

TEST_F(SearchClean, WithoutAKeyTheRulesAnswerSilently) {
  // An absent key and an empty one must behave alike: no request, no log line, and both values
  // cleaned by the rules.
  for (std::optional<std::string> key : {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto [got, log] = clean("02 - the hobbit", "tolkien", "F", key);
    EXPECT_EQ(got, (Pair{normalize::normalize_title("02 - the hobbit"), normalize::clean_author_name("tolkien")}));
    EXPECT_EQ(log, "");
  }
  EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(SearchClean, TheCacheKeyHoldsFolderAndAuthorButNotTheTitle) {
  // Only space characters become underscores, each one separately; a tab stays.
  EXPECT_EQ(cache::key_search_clean("My  Folder\tX", "Ann  Lee"), "search_clean_my__folder\tx_ann__lee");
  fake_.enqueue({R"({"title":"First","author":"Ann Lee"})"});
  auto first = clean("first title", "Ann  Lee", "My  Folder\tX");
  EXPECT_EQ(first.first, (Pair{"First", "Ann Lee"}));
  // The key is spelled out here instead of being built by key_search_clean, which ties the stored
  // entry to the exact text of the key.
  EXPECT_EQ(cache::get<Pair>("search_clean_my__folder\tx_ann__lee"), (Pair{"First", "Ann Lee"}));
  // Another group with the same folder name and author gets the first group's pair.
  auto second = clean("a different title", "Ann  Lee", "My  Folder\tX");
  EXPECT_EQ(second.first, (Pair{"First", "Ann Lee"}));
  EXPECT_EQ(second.second, "   ⚡ Pre-search clean cache hit\n");
  EXPECT_EQ(fake_.request_count(), 1u);
  // A stored pair with an empty author is returned as stored.
  ASSERT_TRUE(cache::set(cache::key_search_clean("Other", "X"), Pair{"Stored", ""}).ok());
  // A hit skips the author fallback that a fresh reply gets: the input author "X" does not replace
  // the empty one.
  EXPECT_EQ(clean("t", "X", "Other").first, (Pair{"Stored", ""}));
  EXPECT_EQ(fake_.request_count(), 1u);
}

TEST_F(SearchClean, TranscriptionHintComesOnlyFromTheCache) {
  using scanner::processor::TranscriptionResult;
  scanner::types::BookGroup group;
  group.id = "group-1";
  group.group_name = "The Book";
  const config::Config cfg = config::Config::defaults();
  const TranscriptionResult stored{"in the beginning", "The Book", "Ann Lee", std::nullopt, 72};
  ASSERT_TRUE(cache::set(cache::key_transcription("group-1"), stored).ok());

  struct Case {
    const char* name;
    bool with_file;
    std::string id;
    std::optional<TranscriptionResult> want;
    std::string log;
  };
  // The entry for group-1 exists in all three rows, so the first row shows that a group without
  // files ends before the cache is asked. The last row misses and stops at the FFmpeg check.
  const Case cases[] = {
      {"no files", false, "group-1", std::nullopt, ""},
      {"cached", true, "group-1", stored, "   ⚡ Transcription cache hit for 'The Book'\n"},
      {"not cached", true, "group-2", std::nullopt, "   ⚠️ FFmpeg not available, skipping transcription\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scanner::types::BookGroup g = group;
    g.id = c.id;
    if (c.with_file) g.files.push_back({"f", "/x/a.mp3", "a.mp3", {}, "unchanged"});
    testing::internal::CaptureStdout();
    auto got = scanner::processor::transcribe_for_search(g, cfg);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.log);
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
