// The thorough scan's pieces: the retry helper with an injected wait, the reading of the model's
// reply, the rule-based merge, the prompt, and one whole group run against fakes where every
// step fails (all waits recorded, none slept).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cache/cache.h"
#include "fakes/abs.h"
#include "fakes/audible.h"
#include "fakes/openai.h"
#include "scanner/processor/super_scanner.h"
#include "support/test_support.h"

namespace {

using audible::AudibleMetadata;
using scanner::processor::FileTags;
using scanner::processor::SeriesHint;
using scanner::processor::SourceValidation;
using scanner::types::BookMetadata;
using scanner::types::MetadataSource;
using Strings = std::vector<std::string>;
using Waits = std::vector<std::int64_t>;
namespace sp = scanner::processor;
namespace fs = std::filesystem;

// Matches whole lines only. The newline put in front lets the first line of the output match as
// well, while a last line without a newline at its end does not count.
bool has_line(const std::string& output, const std::string& line) {
  return ("\n" + output).find("\n" + line + "\n") != std::string::npos;
}

// ---- with_retry ------------------------------------------------------------------------------

TEST(WithRetry, WaitsDoubleFromTheBaseAndGiveUpAfterTheRetries) {
  // Three retries after the first try make four tries at most, and the wait before retry n is 3000
  // times 2 to the power n-1: 3000, 6000, 12000. The closing failure line counts tries, so it says
  // 4 although only three waits took place.
  struct Case {
    // Counted from zero, so 2 means the third try, reached after two waits.
    int succeed_on;  // the try that yields a value; -1 for none
    Waits waits;
    int tries;
    Strings lines;
  } cases[] = {
      {0, {}, 1, {}},
      {2,
       {3000, 6000},
       3,
       {"   ⚠️ GPT validation attempt 1 failed, will retry...", "   ⏳ Retry 1 for GPT validation (waiting 3000ms)",
        "   ⚠️ GPT validation attempt 2 failed, will retry...", "   ⏳ Retry 2 for GPT validation (waiting 6000ms)",
        "   ✅ GPT validation succeeded on retry 2"}},
      {-1,
       {3000, 6000, 12000},
       4,
       {"   ⚠️ GPT validation attempt 3 failed, will retry...", "   ⏳ Retry 3 for GPT validation (waiting 12000ms)",
        "   ❌ GPT validation failed after 4 retries"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.succeed_on);
    Waits waits;
    int tries = 0;
    const std::function<std::optional<int>()> attempt = [&]() -> std::optional<int> {
      // The count before the increment is compared, so the first call is try 0 and -1 can never
      // match.
      return tries++ == c.succeed_on ? std::optional<int>(42) : std::nullopt;
    };
    testing::internal::CaptureStdout();
    // The wait is passed in as a callback that only records its length, so the doubling is checked
    // without any real delay.
    const auto value = sp::with_retry<int>("GPT validation", 3, 3000, attempt,
                                           [&](std::chrono::milliseconds w) { waits.push_back(w.count()); });
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(value, c.succeed_on >= 0 ? std::optional<int>(42) : std::nullopt);
    EXPECT_EQ(waits, c.waits);
    EXPECT_EQ(tries, c.tries);
    for (const auto& l : c.lines) EXPECT_TRUE(has_line(out, l)) << l << "\n" << out;
    // Success on the first try must print nothing at all; the success line belongs to retries
    // only.
    if (c.succeed_on == 0) {
      EXPECT_EQ(out, "");
    }
    if (c.succeed_on > 0) {
      EXPECT_EQ(out.find("failed after"), std::string::npos);
    }
  }
}

// ---- reply reading ---------------------------------------------------------------------------

AudibleMetadata record_with(std::optional<std::string> description = std::nullopt) {
  // Several tests rely on what is left out here: with no subtitle the reply's own one is kept, and
  // series and genres are added only by the tests that need them.
  AudibleMetadata r;
  r.title = "Tides of Amber";
  r.authors = {"Ada Quill"};
  r.narrators = {"Hal Voice", "June Reed"};
  r.publisher = "Harbor Audio";
  r.release_date = "2019-05-01";
  r.asin = "B0AMBER001";
  r.language = "English";
  r.runtime_minutes = 600;
  r.abridged = false;
  r.description = std::move(description);
  return r;
}

// Runs the reader with a fixed title and author as the extracted pair. The output is captured even
// when no log is asked for, and since gtest allows one stdout capture at a time, callers must not
// hold their own around this call.
std::optional<BookMetadata> parse(const std::string& reply, const std::optional<AudibleMetadata>& record = std::nullopt,
                                  const std::optional<SeriesHint>& hint = std::nullopt,
                                  const std::optional<std::string>& year = std::nullopt, std::string* log = nullptr) {
  testing::internal::CaptureStdout();
  auto m = sp::parse_super_scanner_gpt_response_enhanced(reply, "Tides of Amber", "Ada Quill", record, hint, year);
  const std::string out = testing::internal::GetCapturedStdout();
  if (log) *log = out;
  return m;
}

TEST(SuperScannerReply, UnusableRepliesYieldNothing) {
  struct Case {
    std::string reply;
    std::string line;
  } cases[] = {
      {"", "   ⚠️ SuperScanner GPT response appears truncated (doesn't end with '}')"},
      {R"({"title": "Tides of Amber"} Hope this helps!)",
       "   ⚠️ SuperScanner GPT response appears truncated (doesn't end with '}')"},
      {R"({"title": "Tides of Amber"} \n note: {x})", "   ❌ SuperScanner GPT parse error:"},
      {R"({"title": "Tides of Amber", "genres": ["Fantasy"}})", "   ❌ SuperScanner GPT parse error:"},
  };
  // Two separate checks are covered. The first two replies do not end with '}' and are reported as
  // truncated. The last two do end with it, so they get as far as the JSON parser, which fails on
  // the text after the object and on the unclosed genres list.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    std::string log;
    EXPECT_FALSE(parse(c.reply, std::nullopt, std::nullopt, std::nullopt, &log));
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
  }
  std::string log;
  EXPECT_FALSE(parse("{\"title\": \"Tides", std::nullopt, std::nullopt, std::nullopt, &log));
  // The reply is shorter than 50 characters, so the line shows all 16 of them, with the quotes
  // escaped.
  EXPECT_TRUE(has_line(log, "   ⚠️ Response length: 16 chars, last 50 chars: \"{\\\"title\\\": \\\"Tides\"")) << log;
}

TEST(SuperScannerReply, TextBeforeTheObjectIsReadAndNumbersAreNotTexts) {
  const std::string reply =
      "Here is the metadata you asked for:\n"
      R"({"title": "Tides of Amber", "author": "Ada Quill", "series": "Amber Sea", "sequence": 3,
          "year": 2019, "genres": ["Fantasy / Mystery", "Adventure", "Romance"], "isbn": "9780000000001",
          "publisher": "Gull Books", "language": "en"})";
  auto m = parse(reply);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->title, "Tides of Amber");
  EXPECT_EQ(m->series, "Amber Sea");
  EXPECT_EQ(m->sequence, std::nullopt) << "a numeric sequence is no text";
  EXPECT_EQ(m->year, std::nullopt) << "a numeric year is no text";
  // The combined entry "Fantasy / Mystery" becomes two genres, and "Romance", which would have
  // been the fourth, is not in the result.
  EXPECT_EQ(m->genres, (Strings{"Fantasy", "Mystery", "Adventure"}));
  EXPECT_EQ(m->isbn, "9780000000001");
  EXPECT_EQ(m->publisher, "Gull Books") << "no source record: the reply's publisher";
  ASSERT_TRUE(m->sources);
  EXPECT_EQ(m->sources->series, MetadataSource::Gpt);
  EXPECT_EQ(m->sources->sequence, std::nullopt);
  EXPECT_EQ(m->sources->isbn, std::nullopt);
  EXPECT_EQ(m->sources->publisher, MetadataSource::Gpt);

  // The hint's position still applies to a numeric reply sequence.
  auto hinted = parse(reply, std::nullopt, SeriesHint{"Amber Sea", "4"});
  ASSERT_TRUE(hinted);
  EXPECT_EQ(hinted->sequence, "4");
  // Reply and hint name the same series, yet the source changes from the model to Audible as soon
  // as a hint is given.
  EXPECT_EQ(hinted->sources->series, MetadataSource::Audible);
  EXPECT_EQ(hinted->sources->sequence, MetadataSource::Audible);
}

TEST(SuperScannerReply, SourceRecordOverrulesTheModel) {
  // The lengths sit on the edges of the choice. A reply of 99 characters gives way to the record's
  // 60, a reply of 100 is kept. A record text of 49 is too short to replace anything, so there
  // even the reply of 99 stays.
  const std::string d99(99, 'r'), d100(100, 'r'), s60(60, 's');
  struct Case {
    std::string reply_description;
    std::optional<std::string> source_description;
    std::string expected;
    MetadataSource source;
  } cases[] = {
      {d99, s60, s60, MetadataSource::Audible},
      {d100, s60, d100, MetadataSource::Gpt},
      {"", s60, s60, MetadataSource::Audible},
      {d99, std::string(49, 's'), d99, MetadataSource::Gpt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply_description.size());
    // The json library turns a braced list of pairs that each start with a string into an object,
    // while the single item given for "narrators" becomes an array. Nearly every value here
    // differs from the record, so the checks below can tell which side won.
    const nlohmann::json reply = {{"title", "Tides of Amber"},       {"author", "Ada Quill"},
                                  {"narrator", "Someone Else"},      {"narrators", {"Someone Else"}},
                                  {"publisher", "Gull Books"},       {"subtitle", "A Novel"},
                                  {"asin", "B0OTHER"},               {"year", "1999"},
                                  {"description", c.reply_description}};
    std::string log;
    // The year is passed separately from the record; this "2019" is what must replace the reply's
    // "1999".
    auto m = parse(reply.dump(), record_with(c.source_description), std::nullopt, std::string("2019"), &log);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->description, c.expected);
    EXPECT_EQ(m->sources->description, c.source);
    EXPECT_EQ(m->narrators, (Strings{"Hal Voice", "June Reed"}));
    // The single narrator is the first entry of the record's list, not the reply's own "narrator"
    // value.
    EXPECT_EQ(m->narrator, "Hal Voice");
    EXPECT_EQ(m->sources->narrator, MetadataSource::Audible);
    EXPECT_TRUE(has_line(log, "   ✅ SuperScanner: Using Audible narrators: [\"Hal Voice\", \"June Reed\"]")) << log;
    EXPECT_EQ(m->publisher, "Harbor Audio");
    EXPECT_EQ(m->year, "2019");
    EXPECT_EQ(m->sources->year, MetadataSource::Audible);
    EXPECT_EQ(m->asin, "B0AMBER001");
    EXPECT_EQ(m->runtime_minutes, 600u);
    EXPECT_EQ(m->publish_date, "2019-05-01");
    EXPECT_EQ(m->subtitle, "A Novel") << "the record has no subtitle";
    EXPECT_EQ(m->sources->subtitle, MetadataSource::Gpt);
  }
  // A source record without a publisher: no publisher at all.
  AudibleMetadata bare = record_with();
  // With a record present the reply's publisher is never a substitute, unlike the case without any
  // record, where "Gull Books" was taken.
  bare.publisher.reset();
  auto m = parse(R"({"title": "Tides of Amber", "publisher": "Gull Books"})", bare);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->publisher, std::nullopt);
  EXPECT_EQ(m->sources->publisher, std::nullopt);
}

TEST(SuperScannerReply, AuthorAndSeriesChecks) {
  std::string log;
  // The reply's author shares nothing with the expected one and is refused, but its authors list
  // is not thrown away: the original author is put in front of it. The series differs from the
  // title in letter case only, which still counts as equal.
  auto m = parse(R"({"title": "Tides of Amber", "author": "Stephen King", "authors": ["Stephen King"],
                     "series": "TIDES OF AMBER", "sequence": "2"})",
                 std::nullopt, std::nullopt, std::nullopt, &log);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->author, "Ada Quill");
  EXPECT_EQ(m->sources->author, MetadataSource::Folder);
  EXPECT_EQ(m->authors, (Strings{"Ada Quill", "Stephen King"}));
  EXPECT_TRUE(has_line(log, "   ⚠️ SuperScanner: Rejecting GPT author 'Stephen King' (expected 'Ada Quill' - "
                            "keeping original)"))
      << log;
  EXPECT_EQ(m->series, std::nullopt) << "a series equal to the title is none";
  EXPECT_EQ(m->sequence, "2") << "the read sequence stays, without a source";
  EXPECT_EQ(m->sources->sequence, std::nullopt);
  EXPECT_TRUE(m->all_series.empty());
}

// The author and the word "unabridged" are removed only as an ending, after a dash, after a colon
// or, for "unabridged", in parentheses. In "Bob Tides of Amber" the author's name stands in front
// and has to stay.
TEST(SuperScannerReply, TitleIsCleaned) {
  struct Case {
    std::string reply_title;
    std::string author;
    std::string expected;
  } cases[] = {
      {"Tides of Amber - Unabridged", "Ada Quill", "Tides of Amber"},
      {"Tides of Amber (Unabridged)", "Ada Quill", "Tides of Amber"},
      {"Tides of Amber: unabridged", "Ada Quill", "Tides of Amber"},
      {"Tides of Amber - Ada Quill", "Ada Quill", "Tides of Amber"},
      {"Tides of Amber: Ada Quill", "Ada Quill", "Tides of Amber"},
      {"Bob Tides of Amber", "Bob", "Bob Tides of Amber"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply_title);
    const nlohmann::json reply = {{"title", c.reply_title}, {"author", c.author}};
    testing::internal::CaptureStdout();
    // The reader is called directly because parse() fixes the extracted author to "Ada Quill",
    // while these rows need the extracted author to agree with the one in the reply.
    auto m = sp::parse_super_scanner_gpt_response_enhanced(reply.dump(), "Tides of Amber", c.author, std::nullopt,
                                                           std::nullopt, std::nullopt);
    (void)testing::internal::GetCapturedStdout();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->title, c.expected);
  }
}

// ---- rule-based merge ------------------------------------------------------------------------

TEST(SuperScannerFallback, BuildsFromTheExtractedPairAndTheRecord) {
  testing::internal::CaptureStdout();
  const BookMetadata none = sp::create_fallback_metadata_super("Tides of Amber", "Ada Quill", std::nullopt);
  AudibleMetadata r = record_with(std::string(80, 'd'));
  r.series = {{"Amber Sea", "2"}};
  r.genres = {"Fantasy"};
  // The author passed in differs from the record's on purpose: the authors list must come out as
  // "Ada Quill", which only the record can supply.
  const BookMetadata found = sp::create_fallback_metadata_super("Tides of Amber", "A. Quill", r);
  // The record is changed after the previous result was built. A date of three characters cannot
  // give a four-digit year, and the series now equals the title, so both fields must end up empty
  // in the third result.
  r.release_date = "201";
  r.series = {{"Tides of Amber", "1"}};
  const BookMetadata short_date = sp::create_fallback_metadata_super("Tides of Amber", "Ada Quill", r);
  const std::string log = testing::internal::GetCapturedStdout();

  EXPECT_EQ(none.title, "Tides of Amber");
  EXPECT_EQ(none.author, "Ada Quill");
  EXPECT_EQ(none.authors, Strings{"Ada Quill"});
  EXPECT_EQ(none.narrator, std::nullopt);
  EXPECT_EQ(none.series, std::nullopt);
  EXPECT_EQ(none.year, std::nullopt);
  EXPECT_EQ(none.description, std::nullopt);
  ASSERT_TRUE(none.sources);
  // Without a record the title and author are credited to the folder, and fields with no value
  // have no source either.
  EXPECT_EQ(none.sources->title, MetadataSource::Folder);
  EXPECT_EQ(none.sources->author, MetadataSource::Folder);
  EXPECT_EQ(none.sources->narrator, std::nullopt);

  EXPECT_EQ(found.authors, Strings{"Ada Quill"});
  EXPECT_EQ(found.sources->author, MetadataSource::Audible);
  EXPECT_EQ(found.narrator, "Hal Voice");
  EXPECT_EQ(found.series, "Amber Sea");
  EXPECT_EQ(found.sequence, "2");
  EXPECT_EQ(found.sources->sequence, MetadataSource::Audible);
  EXPECT_EQ(found.year, "2019");
  EXPECT_TRUE(found.genres.empty()) << "the rule merge takes no genres";
  EXPECT_EQ(found.asin, "B0AMBER001");
  EXPECT_EQ(found.subtitle, std::nullopt);

  EXPECT_EQ(short_date.year, std::nullopt);
  EXPECT_EQ(short_date.sources->year, std::nullopt);
  EXPECT_EQ(short_date.series, std::nullopt);
  EXPECT_TRUE(has_line(log, "   ⚠️ SuperScanner fallback: Rejecting invalid series 'Tides of Amber'")) << log;
}

// ---- prompt ----------------------------------------------------------------------------------

TEST(SuperScannerPrompt, AudibleBlockAndYearLine) {
  FileTags tags;
  // The quotes inside the comment check that the value is escaped when it is written in the
  // Some("...") form.
  tags.comment = "Read by \"Hal\"";
  SourceValidation v;
  const std::string none = sp::build_super_scanner_prompt("Tides of Amber", "Ada Quill", "Amber", tags, v,
                                                          std::nullopt, "HINT", std::nullopt);
  EXPECT_NE(none.find("3. Sample comment: Some(\"Read by \\\"Hal\\\"\")\n"), std::string::npos);
  // The blocks are compared as one continuous text, so their order and the blank lines between
  // them are fixed too, along with the wording for a missing record and for no conflicts.
  EXPECT_NE(none.find("AUDIBLE DATA (authoritative for audiobooks):\nNot found\n\nCONFLICTS DETECTED:\n"
                      "None - sources agree\n\nHINT\n\nAPPROVED GENRES"),
            std::string::npos)
      << none;
  EXPECT_NE(none.find("* year: If not found in sources, return null\n* description:"), std::string::npos);
  // The prompt has to finish with this cue, with nothing after it.
  EXPECT_TRUE(none.ends_with("}\n\nJSON:"));

  struct Case {
    std::size_t length;
    std::string shown;
  } cases[] = {{300, std::string(300, 'd')}, {301, std::string(300, 'd') + "..."}};
  // 300 characters are shown in full; at 301 the text is cut back to 300 and gets three dots, so
  // the shown part can be longer than the original.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    AudibleMetadata r = record_with(std::string(c.length, 'd'));
    // The second series has no position, which covers the None form next to Some("2").
    r.series = {{"Amber Sea", "2"}, {"Gull Tales", std::nullopt}};
    v.conflicts = {"Title mismatch: a", "Series conflict: b"};
    const std::string p =
        sp::build_super_scanner_prompt("Tides of Amber", "Ada Quill", "Amber", FileTags{}, v, r, "HINT", "2019");
    EXPECT_NE(p.find("Title: Some(\"Tides of Amber\")\nAuthors: [\"Ada Quill\"]\nNarrators: [\"Hal Voice\", "
                     "\"June Reed\"]\nSeries: [AudibleSeries { name: \"Amber Sea\", position: Some(\"2\") }, "
                     "AudibleSeries { name: \"Gull Tales\", position: None }]\nDescription: Some(\"" +
                     c.shown + "\")\nPublisher: Some(\"Harbor Audio\")\nASIN: Some(\"B0AMBER001\")\n"
                               "Release Date: Some(\"2019-05-01\")\n\nCONFLICTS DETECTED:\nTitle mismatch: a\n"
                               "Series conflict: b\n\n"),
              std::string::npos)
        << p;
    EXPECT_NE(p.find("* CRITICAL: Use EXACTLY this year: 2019 (from Audible - DO NOT CHANGE)\n"), std::string::npos);
  }
}

// ---- one whole group -------------------------------------------------------------------------

class SuperScannerGroup : public ::testing::Test {
 protected:
  // The two service addresses are set before a test body runs, so requests go to the fakes and not
  // to the real services.
  void SetUp() override {
    cache::testing::reopen();
    setenv("QUILLANE_OPENAI_URL", openai_.base_url().c_str(), 1);
    setenv("QUILLANE_AUDIBLE_URL", site_.base_url().c_str(), 1);
    fs::create_directories(file_.parent_path());
    // Three bytes are too few for even a tag header, so the file exists but has no tags to offer;
    // title and author come from the group's metadata set below.
    std::ofstream(file_) << "ID3";
    group_.id = "g1";
    group_.group_name = "Ada Quill - Tides of Amber";
    group_.scan_status = scanner::types::ScanStatus::LoadedFromFile;
    group_.metadata.title = "Tides of Amber";
    group_.metadata.author = "Ada Quill";
    group_.files.push_back({"f1", file_.string(), "01.mp3", {}, "unchanged"});
  }
  void TearDown() override {
    unsetenv("QUILLANE_OPENAI_URL");
    unsetenv("QUILLANE_AUDIBLE_URL");
    cache::testing::reopen();
  }
  // Writes the settings to the isolated home and reads them back through the normal loader. The
  // key decides how the model step goes: an empty one makes it fail, the fake's own key makes it
  // work.
  config::Config settings(const std::string& key) {
    const nlohmann::json c = {{"abs_base_url", server_.base_url()},
                              {"abs_api_token", server_.token()},
                              {"abs_library_id", fakes::FakeAbs::kDefaultLibrary},
                              {"librarything_dev_key", ""},
                              {"backup_tags", true},
                              {"genre_enforcement", true},
                              {"openai_api_key", key}};
    fs::create_directories(home_.data_home() / "Quillane");
    std::ofstream(home_.data_home() / "Quillane" / "config.json") << c.dump();
    auto config = config::Config::load();
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed load is recorded
    // here and a default Config is returned.
    EXPECT_TRUE(config.ok()) << config.error();
    return config.ok() ? config.value() : config::Config{};
  }
  // Passing a null handle runs the group without any way to cancel it. The waits of all steps land
  // in waits_ in the order they were asked for.
  scanner::types::BookGroup run(const config::Config& config, const scanner::types::CancelHandle& cancel,
                                std::string* log) {
    testing::internal::CaptureStdout();
    auto out = sp::process_group_super_scanner(group_, config, covers_, cancel, false,
                                               [&](std::chrono::milliseconds w) { waits_.push_back(w.count()); });
    *log = testing::internal::GetCapturedStdout();
    return out;
  }

  test_support::ScopedHome home_;
  test_support::TempDir dir_;
  fakes::FakeAbs server_;
  fakes::FakeAudible site_;
  fakes::FakeOpenAi openai_;
  // Members are initialized in the order they are declared, so this one has to stay below dir_.
  // The folder name is also part of the cache key checked in the tests.
  const fs::path file_ = dir_.path() / "Ada Quill - Tides of Amber" / "01.mp3";
  scanner::types::BookGroup group_;
  std::atomic<std::uint64_t> covers_{0};
  Waits waits_;
};

// Every source fails: the server and Audible know nothing, the model rejects the empty key and
// no cover exists. Each step is tried four times with its own waits (all recorded, none slept),
// the rule merge builds the record and the group still comes back scanned.
TEST_F(SuperScannerGroup, EveryStepRetriesWithItsWaitsAndTheGroupStillEnds) {
  std::string log;
  const auto out = run(settings(""), nullptr, &log);
  // Three waits for each of three steps, in the order the steps run: the source lookup starts at
  // 2000, the model at 3000 and the cover at 1500, each doubling twice.
  EXPECT_EQ(waits_, (Waits{2000, 4000, 8000, 3000, 6000, 12000, 1500, 3000, 6000})) << log;
  EXPECT_TRUE(has_line(log, "   ❌ ABS/Audible failed after 4 retries")) << log;
  EXPECT_TRUE(has_line(log, "      Audible: ❌ None"));
  EXPECT_TRUE(has_line(log, "   ❌ GPT validation failed after 4 retries"));
  EXPECT_TRUE(has_line(log, "   ⚠️ GPT failed, using fallback merge"));
  EXPECT_TRUE(has_line(log, "   ❌ Cover art failed after 4 retries"));
  EXPECT_TRUE(has_line(log, "   ⚠️ No cover found"));
  // Failure of every source is no reason to leave the group unscanned: the status still moves on
  // from LoadedFromFile.
  EXPECT_EQ(out.scan_status, scanner::types::ScanStatus::NewScan);
  EXPECT_EQ(out.metadata.title, "Tides of Amber");
  EXPECT_EQ(out.metadata.author, "Ada Quill");
  EXPECT_EQ(out.metadata.cover_url, std::nullopt);
  EXPECT_EQ(covers_.load(), 0u);
  ASSERT_TRUE(out.metadata.confidence);
  // No record: the validation's title and author scores (100) lift the folder's 60.
  EXPECT_EQ(out.metadata.confidence->title, 100);
  EXPECT_EQ(out.metadata.confidence->author, 100);
  EXPECT_GT(out.total_changes, 0u);
  // The record built by the rule merge is cached like any other, under the folder that holds the
  // book's files.
  EXPECT_TRUE(cache::get<BookMetadata>("book_" + file_.parent_path().string()));
}

// The cancel flag set while the model works: the group keeps the new metadata, confidence and
// status, but no cover is fetched, nothing is cached and the changes stay as received.
TEST_F(SuperScannerGroup, CancelDuringTheModelCallKeepsTheMetadataOnly) {
  // This entry gives the lookup a result, and its narrator, which the model's reply lacks, later
  // shows that the record was merged in.
  server_.set_book_search("audible", nlohmann::json::array({{{"title", "Tides of Amber"},
                                                             {"author", "Ada Quill"},
                                                             {"narrator", "Hal Voice"}}}));
  // The length is given because the bytes contain zeros, at which a plain literal would end: 8 for
  // the signature, 4 for the chunk length and 4 for its name make 16. The image is offered so that
  // a missing cover can only come from the cancel.
  server_.serve("/found.png", std::string("\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR", 16), "image/png");
  server_.set_cover_search("google", {server_.base_url() + "/found.png"});
  const std::string key = openai_.api_key();
  fakes::OpenAiReply hang;
  hang.text = R"({"title": "Tides of Amber", "author": "Ada Quill"})";
  // The fake holds this reply back until release_hangs is called, which keeps the model call open
  // long enough to cancel in the middle of it.
  hang.hang = true;
  openai_.on_prompt("SUPER SCANNER mode", hang);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  // A second thread is needed because run() blocks this one until the group is done.
  std::thread canceller([&] {
    // Once the validation request has reached the model: cancel, then let its reply go.
    const bool asked = test_support::eventually([&] {
      // The requests are polled for the validation prompt, since others may reach the model before
      // it.
      for (const auto& r : openai_.requests())
        if (r.prompt.find("SUPER SCANNER mode") != std::string::npos) return true;
      return false;
    });
    // The flag is set before the reply is let go, so the group is sure to find it set when the
    // model call returns.
    if (asked) flag->store(true);
    // Released even when the prompt was never seen, so that the scan is not left waiting on a held
    // reply.
    openai_.release_hangs();
  });
  std::string log;
  const auto out = run(settings(key), flag, &log);
  // The thread uses the flag and the fixture's fake by reference, so it must have ended before
  // they go away and before the flag is checked.
  canceller.join();
  // If the prompt never arrived the flag is still false, and the checks below would describe an
  // ordinary run, so the test stops here.
  ASSERT_TRUE(flag->load()) << log;
  EXPECT_TRUE(has_line(log, "   ✅ GPT validation complete")) << log;
  EXPECT_EQ(out.scan_status, scanner::types::ScanStatus::NewScan);
  EXPECT_EQ(out.metadata.narrator, "Hal Voice");
  EXPECT_TRUE(out.metadata.confidence);
  EXPECT_EQ(out.metadata.cover_url, std::nullopt);
  // Zero requests show that the cover step was not started at all, rather than started and its
  // result dropped.
  EXPECT_EQ(server_.request_count("GET /found.png"), 0u);
  EXPECT_EQ(covers_.load(), 0u);
  EXPECT_EQ(out.total_changes, 0u);
  EXPECT_TRUE(out.files.front().changes.empty());
  // An interrupted group must not be cached, otherwise a later scan could take the entry without a
  // cover for a finished one.
  EXPECT_FALSE(cache::get<BookMetadata>("book_" + file_.parent_path().string()));
}

}  // namespace
