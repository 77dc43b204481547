// The model builders of a local book's metadata (enrichment of an unknown book, merge of a found
// one) against a fake OpenAI API, and the book-group processing's title/author choice and
// cancel handling.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cache/cache.h"
#include "fakes/abs.h"
#include "fakes/openai.h"
#include "scanner/processor/book_group.h"
#include "scanner/processor/gpt_metadata.h"
#include "scanner/processor/local_metadata.h"
#include "scanner/processor/normalize_metadata.h"
#include "support/test_support.h"

namespace {

using audible::AudibleMetadata;
using fakes::OpenAiReply;
using scanner::processor::FileTags;
using scanner::types::BookMetadata;
using scanner::types::MetadataSource;
using Strings = std::vector<std::string>;
namespace sp = scanner::processor;

// Given both to the fake server and to the builders, so the two sides agree. Rows that need no
// request pass an empty key or none instead.
constexpr const char* kKey = "sk-test-abcdef0123456789";
// Reads as series "Emberfall" with number "3", which the fallback test relies on. The path in
// enrich() repeats this name and must change along with it.
constexpr const char* kFolder = "Emberfall Book 3";
// Sets only the three tags these tests care about; the remaining fields of the struct keep their
// defaults.
FileTags tags_of(std::optional<std::string> title, std::optional<std::string> artist,
                 std::optional<std::string> comment = std::nullopt) {
  FileTags t;
  t.title = std::move(title);
  t.artist = std::move(artist);
  t.comment = std::move(comment);
  return t;
}

// Labelled lines and not JSON, so a correct result also shows that the line form of a theme reply
// is understood.
const std::string kThemesReply = "Themes: Grief, Memory, Belonging\nTropes: Quest, Heist, Chosen One";

// The tests here share process-wide state: the reply cache and the environment variable that holds
// the API address. home_ is constructed before SetUp runs and destroyed after TearDown, so both
// reopen calls happen while it is in place.
class ModelBuilders : public ::testing::Test {
 protected:
  void SetUp() override { cache::testing::reopen(); }
  // The fake server dies with the fixture, so the address must be withdrawn here or a later test
  // in the same process would call a server that is gone.
  void TearDown() override {
    unsetenv("QUILLANE_OPENAI_URL");
    cache::testing::reopen();
  }
  // A fresh fake (and an empty reply cache) for one case.
  fakes::FakeOpenAi& fresh_fake() {
    (void)cache::clear();
    // A new server starts with no requests counted, which the exact counts in the tests need. The
    // cache is emptied beforehand because a stored reply to the same prompt would be used in place
    // of a request.
    fake_ = std::make_unique<fakes::FakeOpenAi>(kKey);
    // Has to follow the construction, because the address is taken from the new server; the
    // previous row's address is no longer valid.
    setenv("QUILLANE_OPENAI_URL", fake_->base_url().c_str(), 1);
    return *fake_;
  }
  // Declared before fake_, so it is destroyed after it: the server goes first and the home last.
  test_support::ScopedHome home_;
  std::unique_ptr<fakes::FakeOpenAi> fake_;
};

// Everything except the key is fixed here, so a row's outcome depends only on the key and on what
// the fake replies. The tags are empty, so title and author can come only from the arguments or
// from the model. The captured output is handed out when the caller passes a log.
BookMetadata enrich(const std::optional<std::string>& key, std::string* log = nullptr) {
  testing::internal::CaptureStdout();
  BookMetadata m = sp::enrich_with_gpt(key, std::string("/lib/Emberfall Book 3/01.mp3"), kFolder, "Ashes", "Ida Vale",
                                       FileTags{}, sp::AbsCleaningLimits{});
  const std::string out = testing::internal::GetCapturedStdout();
  if (log) *log = out;
  return m;
}

// Without a key the folder record comes back as it is and no request is made. Once a request was
// made and failed, the same record comes back normalised, which is why the expected values of the
// rows differ.
TEST_F(ModelBuilders, EnrichmentFallsBackToTheFolderRecord) {
  // Used both as the object of the checks below and as the expected value in the table. Checking
  // its fields first makes sure that the rows do not compare against an empty record.
  const BookMetadata folder = sp::folder_metadata(kFolder, "Ashes", "Ida Vale");
  EXPECT_EQ(folder.series, "Emberfall");
  EXPECT_EQ(folder.sequence, "3");
  // Stops the test before the lines below dereference sources.
  ASSERT_TRUE(folder.sources);
  EXPECT_EQ(folder.sources->series, MetadataSource::Folder);
  EXPECT_EQ(folder.sources->sequence, MetadataSource::Folder);
  EXPECT_EQ(folder.sources->title, MetadataSource::Folder);
  EXPECT_EQ(folder.authors, Strings{"Ida Vale"});

  struct Case {
    const char* name;
    std::optional<std::string> key;
    // Absent for the rows that must not reach the server; those leave the fake without a default
    // reply.
    std::optional<OpenAiReply> reply;
    BookMetadata want;
    // One request for the failing server as well: a 500 is not tried again.
    std::size_t requests;
    const char* log;
  } cases[] = {
      {"no key", std::nullopt, std::nullopt, folder, 0, nullptr},
      {"empty key", std::string(""), std::nullopt, folder, 0, nullptr},
      {"failed call", std::string(kKey), OpenAiReply{.text = "", .status = 500}, sp::normalize_metadata(folder), 1,
       nullptr},
      {"not JSON", std::string(kKey), OpenAiReply{.text = "I am not sure about this book."},
       sp::normalize_metadata(folder), 1, "   ❌ GPT parse error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& fake = fresh_fake();
    if (c.reply) fake.set_default(*c.reply);
    std::string log;
    // Compares whole records, so a wrong source entry fails the row just as a wrong title does.
    EXPECT_EQ(enrich(c.key, &log), c.want);
    EXPECT_EQ(fake.request_count(), c.requests);
    if (c.log) {
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
    }
  }
}

TEST_F(ModelBuilders, EnrichmentReadsTheReplyCautiously) {
  // Longer than the 500 characters the theme prompt takes, so the cut becomes visible in the
  // second request.
  const std::string long_desc(600, 'd');
  struct Case {
    const char* name;
    std::string reply;
    // Each row checks only the fields it is about. The function returns void, which gtest needs
    // for an ASSERT inside it.
    std::function<void(const BookMetadata&)> check;
    std::size_t requests;  // 2 when themes were asked for
  } cases[] = {
      {"NULL title is no correction", R"({"corrected_title":"NULL","corrected_author":"Ida  Vale"})",
       [](const BookMetadata& m) {
         EXPECT_EQ(m.title, "Ashes");
         EXPECT_EQ(m.sources->title, MetadataSource::Folder);
         EXPECT_EQ(m.sources->author, MetadataSource::Gpt);
       },
       1},
      {"numeric sequence", R"({"corrected_title":"Ashes of Ember","series":"Emberfall","sequence":2})",
       [](const BookMetadata& m) {
         EXPECT_EQ(m.title, "Ashes of Ember");
         EXPECT_EQ(m.sources->title, MetadataSource::Gpt);
         EXPECT_EQ(m.series, "Emberfall");
         EXPECT_EQ(m.sequence, "2");
         // Protects the index on the next line. Inside the lambda this leaves only the lambda, and
         // the loop goes on with its remaining checks.
         ASSERT_EQ(m.all_series.size(), 1u);
         EXPECT_EQ(m.all_series[0].source, MetadataSource::Gpt);
       },
       1},
      {"fractional sequence", R"({"series":"Emberfall","sequence":2.5})",
       [](const BookMetadata& m) { EXPECT_EQ(m.sequence, "2.5"); }, 1},
      {"series equal to the title", R"({"series":"Ashes","sequence":"4"})",
       [](const BookMetadata& m) {
         EXPECT_FALSE(m.series);
         EXPECT_FALSE(m.sequence);
         EXPECT_TRUE(m.all_series.empty());
       },
       1},
      {"combined genre and a number", R"({"genres":["Fantasy / Science Fiction",7]})",
       [](const BookMetadata& m) {
         // The combined entry is split into two genres, and the number 7 is skipped without losing
         // the rest of the list.
         EXPECT_EQ(m.genres, (Strings{"Fantasy", "Science Fiction"}));
         EXPECT_EQ(m.sources->genres, MetadataSource::Gpt);
       },
       1},
      {"array instead of object", R"(["Ashes","Ida Vale"])",
       [](const BookMetadata& m) {
         EXPECT_EQ(m.title, "Ashes");
         EXPECT_EQ(m.author, "Ida Vale");
         EXPECT_EQ(m.sources->title, MetadataSource::Folder);
         EXPECT_EQ(m.sources->author, MetadataSource::Folder);
         EXPECT_FALSE(m.series);
         EXPECT_FALSE(m.description);
       },
       1},
      {"short description asks no themes", R"({"description":")" + std::string(49, 'x') + "\"}",
       [](const BookMetadata& m) { EXPECT_TRUE(m.themes.empty()); }, 1},
      {"long description gets themes", R"({"description":")" + long_desc + "\"}",
       [](const BookMetadata& m) {
         EXPECT_EQ(m.themes, (Strings{"Grief", "Memory", "Belonging"}));
         EXPECT_EQ(m.tropes, (Strings{"Quest", "Heist", "Chosen One"}));
         EXPECT_EQ(m.themes_source, "gpt");
       },
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& fake = fresh_fake();
    // The theme question is recognised by this phrase and gets its own answer; other prompts get
    // the row's reply. If the wording of the theme prompt changes, this text must follow, or the
    // theme request would receive the book reply.
    fake.on_prompt("extract two types of information", OpenAiReply{.text = kThemesReply});
    fake.set_default(OpenAiReply{.text = c.reply});
    const BookMetadata m = enrich(std::string(kKey));
    // The row's check dereferences sources, so a missing one has to stop the test here.
    ASSERT_TRUE(m.sources);
    c.check(m);
    EXPECT_EQ(fake.request_count(), c.requests);
    // Requests are kept in the order they arrived: the book prompt is first and the theme prompt,
    // if there is one, second.
    const auto requests = fake.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].model, "gpt-5-nano");
    EXPECT_NE(requests[0].prompt.find("FILE PATH: /lib/Emberfall Book 3/01.mp3"), std::string::npos);
    // An absent tag is written out as "None" in the prompt and not left blank.
    EXPECT_NE(requests[0].prompt.find("COMMENT TAG: None"), std::string::npos);
    if (c.requests == 2) {
      EXPECT_NE(requests[1].prompt.find("Description: " + std::string(500, 'd') + "...\n"), std::string::npos)
          << "the theme prompt cuts the description to 500 characters";
    }
  }
}

// The record that merge tests start from, with values chosen to be told apart from the model's.
// The narrator carries a "Narrated by" prefix that must be gone in the result, and the date yields
// the year 2019. The 60-byte description is recognisable by its letter 'r', so a check can tell
// whose text was kept.
AudibleMetadata found_record() {
  AudibleMetadata r;
  r.asin = "B0AMBER001";
  r.title = "Tides of Amber";
  r.authors = {"Ada Quill"};
  r.narrators = {"Narrated by Hal Voice"};
  r.series = {{"Amber Cycle", std::string("2")}};
  r.release_date = "2019-05-01";
  r.description = std::string(60, 'r');
  r.language = "English";
  r.runtime_minutes = 600;
  return r;
}

// Keeps title, author and the comment tag fixed, so that rows vary only the key, the record and
// the reply. The record is taken by value and moved on, which leaves the caller's own copy usable
// for the next row.
BookMetadata merge(const std::optional<std::string>& key, AudibleMetadata record, std::string* log = nullptr) {
  testing::internal::CaptureStdout();
  BookMetadata m = sp::merge_all_with_gpt_improved("Tides of Amber", "Tides of Amber", "Ada Quill",
                                                   tags_of(std::nullopt, std::nullopt, std::string("Read by Hal")), key,
                                                   std::move(record));
  const std::string out = testing::internal::GetCapturedStdout();
  if (log) *log = out;
  return m;
}

// Two fallbacks are told apart. With an empty key the rules' record is returned without a year
// passed in and without normalising; after a failed or unusable reply it is built with the year
// 2019 from the release date and then normalised.
TEST_F(ModelBuilders, MergeWithoutUsableReplyUsesTheRules) {
  const AudibleMetadata rec = found_record();
  const BookMetadata rules = sp::fallback_metadata("Tides of Amber", "Ada Quill", rec, std::nullopt);
  const BookMetadata rules_with_year =
      sp::normalize_metadata(sp::fallback_metadata("Tides of Amber", "Ada Quill", rec, std::string("2019")));
  // The opening text up to the description's first quote is 41 bytes, so 159 letters bring the
  // reply to exactly 200. It ends inside the string, hence the last 50 characters in the expected
  // log are all 'x'.
  const std::string cut(R"({"title":"Tides of Amber","description":")" + std::string(200 - 41, 'x'));
  ASSERT_EQ(cut.size(), 200u);
  struct Case {
    const char* name;
    std::optional<std::string> key;
    OpenAiReply reply;
    BookMetadata want;
    std::size_t requests;
    // Pieces that must appear somewhere in the output; neither their order nor further lines are
    // checked. The "outer object open" reply ends with a brace and so passes the first test for
    // truncation, but its 51 characters lack the outer brace and the parser then reports it. The
    // list given as title is complete JSON and is reported as a parse error instead.
    std::vector<std::string> log;
  } cases[] = {
      {"empty key", std::string(""), {}, rules, 0, {}},
      {"API error", std::string(kKey), OpenAiReply{.status = 500}, rules_with_year, 1, {"   ❌ GPT API error: "}},
      {"no closing brace", std::string(kKey), OpenAiReply{.text = cut}, rules_with_year, 1,
       {"   ⚠️ GPT response appears truncated (doesn't end with '}')\n",
        "   ⚠️ Response length: 200 chars, last 50 chars: \"" + std::string(50, 'x') + "\"\n"}},
      {"outer object open", std::string(kKey),
       OpenAiReply{.text = R"({"title":"Tides of Amber","sources":{"title":"gpt"})"}, rules_with_year, 1,
       {"   ❌ GPT response truncated: ", "   ⚠️ Response length: 51 chars\n"}},
      {"wrong type", std::string(kKey), OpenAiReply{.text = R"({"title":["x"]})"}, rules_with_year, 1,
       {"   ❌ GPT parse error: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& fake = fresh_fake();
    fake.set_default(c.reply);
    std::string log;
    // The record is copied into each call, so all rows start from the same one.
    EXPECT_EQ(merge(c.key, rec, &log), c.want);
    EXPECT_EQ(fake.request_count(), c.requests);
    for (const auto& line : c.log) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

// The record outranks the model where it has firm data: the year 1999 from the reply gives way to
// 2019. "Unknown" is refused as an author, and the source then tells where the name came from: the
// record if it lists authors, otherwise the folder. A series equal to the title takes its sequence
// "9" down with it, and the candidate "Amber Cycle" supplies both series and "2".
TEST_F(ModelBuilders, MergeDistrustsTheModelAndKeepsTheRecordsValues) {
  struct Case {
    const char* name;
    std::string reply;
    // Alters the record before the merge, for instance to remove its authors or to shorten its
    // date to the bare year.
    std::function<void(AudibleMetadata&)> edit;
    std::function<void(const BookMetadata&, const std::string& log)> check;
  } cases[] = {
      {"unknown author, record without authors",
       R"({"title":"Tides of Amber","author":"Unknown","year":"1999","description":")" + std::string(80, 'm') + "\"}",
       [](AudibleMetadata& r) { r.authors.clear(); },
       [](const BookMetadata& m, const std::string& log) {
         EXPECT_EQ(m.author, "Ada Quill");
         EXPECT_EQ(m.sources->author, MetadataSource::Folder);
         EXPECT_NE(log.find("   ⚠️ Rejecting GPT author 'Unknown' (expected 'Ada Quill' - keeping original)"),
                   std::string::npos);
         EXPECT_EQ(m.year, "2019");
         EXPECT_EQ(m.sources->year, MetadataSource::Audible);
         // The model's text is longer than the record's 60 bytes here and still loses, so the
         // longer text does not simply win; at 120 bytes, in the last row, the model's text is
         // kept.
         EXPECT_EQ(m.description, std::string(60, 'r')) << "an 80-byte model description gives way";
         EXPECT_EQ(m.sources->description, MetadataSource::Audible);
       }},
      {"unknown author, record with authors", R"({"title":"Tides of Amber","author":"Unknown"})",
       [](AudibleMetadata&) {},
       [](const BookMetadata& m, const std::string&) {
         EXPECT_EQ(m.author, "Ada Quill");
         EXPECT_EQ(m.authors, Strings{"Ada Quill"});
         EXPECT_EQ(m.sources->author, MetadataSource::Audible);
         EXPECT_EQ(m.narrators, Strings{"Hal Voice"});
         EXPECT_EQ(m.narrator, "Hal Voice");
         EXPECT_EQ(m.sources->narrator, MetadataSource::Audible);
         EXPECT_EQ(m.asin, "B0AMBER001");
         EXPECT_EQ(m.runtime_minutes, 600u);
         EXPECT_EQ(m.publish_date, "2019-05-01");
       }},
      {"series equal to title, candidate supplies both",
       R"({"title":"Tides of Amber","author":"Ada Quill","series":"Tides of Amber","sequence":"9","description":")" +
           std::string(120, 'm') + "\"}",
       [](AudibleMetadata& r) { r.release_date = "2019"; },
       [](const BookMetadata& m, const std::string& log) {
         EXPECT_NE(log.find("   ⚠️ Rejecting GPT series 'Tides of Amber' (failed validation)"), std::string::npos);
         EXPECT_EQ(m.series, "Amber Cycle");
         EXPECT_EQ(m.sequence, "2");
         EXPECT_EQ(m.sources->series, MetadataSource::Audible);
         EXPECT_EQ(m.sources->sequence, MetadataSource::Audible);
         EXPECT_EQ(m.year, "2019");
         EXPECT_EQ(m.description, std::string(120, 'm')) << "a 120-byte model description stays";
         EXPECT_EQ(m.sources->description, MetadataSource::Gpt);
         EXPECT_EQ(m.sources->title, MetadataSource::Gpt);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& fake = fresh_fake();
    fake.set_default(OpenAiReply{.text = c.reply});
    // Built anew for each row, so authors cleared in the first one are back in the second.
    AudibleMetadata rec = found_record();
    c.edit(rec);
    std::string log;
    const BookMetadata m = merge(std::string(kKey), rec, &log);
    ASSERT_TRUE(m.sources);
    c.check(m, log);
    // Must hold before the first request is read below. It also shows that a merge makes no second
    // request, not even for the 120-byte description.
    ASSERT_EQ(fake.request_count(), 1u);
    const std::string prompt = fake.requests()[0].prompt;
    // Expected in each row, so a full date and the bare "2019" must lead to the same instruction.
    EXPECT_NE(prompt.find("CRITICAL: Use EXACTLY this year: 2019 (from Audible - DO NOT CHANGE)"), std::string::npos);
    EXPECT_NE(prompt.find("SERIES INFO (from Audible): This book is part of the 'Amber Cycle' series, position 2."),
              std::string::npos);
    // The comment tag appears in the form Some("..."), with its quotes.
    EXPECT_NE(prompt.find("Comment: Some(\"Read by Hal\")"), std::string::npos);
    // Pins the end of the prompt to the reply template, so nothing may be added after it without
    // changing this line.
    EXPECT_TRUE(prompt.ends_with(R"("description":null})"));
  }
}

// Title and author follow opposite preferences. A usable title tag wins over the folder, so "The
// Glass Road" stays although the folder says "Glass Road"; a placeholder such as "Track 01" gives
// way to the folder name. For the author the folder comes first, so "Ida Vale" beats the tag
// "Somebody Else". If neither has a name, the author is "Unknown".
TEST(ExtractBookInfo, FolderAuthorFirstCleanTagTitleFirst) {
  struct Case {
    FileTags tags;
    std::string folder;
    std::string title, author;
  } cases[] = {
      {tags_of("Track 01", "unknown"), "Moonfall", "Moonfall", "Unknown"},
      {tags_of("The Glass Road", "Ida Vale"), "Misc", "The Glass Road",
       "Ida Vale"},
      {tags_of("The Glass Road", "Somebody Else"), "Ida Vale - Glass Road",
       "The Glass Road", "Ida Vale"},
      {{}, "01 - Moonfall", "Moonfall", "Unknown"},
      // Two people by their full names stay two; "Surname, Given" is one person turned round.
      {tags_of("The Cartographer of Small Hours", "Wendell Ash, Imogen Ash"), "Misc",
       "The Cartographer of Small Hours", "Wendell Ash, Imogen Ash"},
      {tags_of("The Glass Road", "Vale, Ida"), "Misc", "The Glass Road", "Ida Vale"},
  };
  for (const auto& c : cases) {
    // The output is captured only to keep it out of the test log; its text is not checked.
    testing::internal::CaptureStdout();
    auto got = sp::extract_book_info_with_priority(c.tags, c.folder);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(got.first, c.title) << c.folder;
    EXPECT_EQ(got.second, c.author) << c.folder;
  }
  // The fallback record then holds each person once.
  const auto two = sp::fallback_metadata("The Cartographer of Small Hours", "Wendell Ash, Imogen Ash", std::nullopt,
                                         std::nullopt);
  // The joined author text is split again at the comma, into one entry per person.
  EXPECT_EQ(two.authors, (std::vector<std::string>{"Wendell Ash", "Imogen Ash"}));
}

// A cancel that arrives while the group is being looked up returns the group as it came.
TEST(BookGroupProcessing, CancelDuringLookupReturnsTheGroupUnchanged) {
  // Comes first so that it outlives the other locals, and the cache is reopened only once it is in
  // place.
  test_support::ScopedHome home;
  test_support::TempDir dir;
  cache::testing::reopen();
  fakes::FakeAbs server;
  // Holds the search request open, which gives the other thread a certain moment to cancel in.
  server.script("GET /api/search/books", fakes::AbsReply{.status = 0, .hang = true});
  config::Config settings;
  settings.abs_base_url = server.base_url();
  settings.abs_api_token = server.token();
  scanner::types::BookGroup group;
  group.id = "g1";
  group.group_name = "Moonfall";
  group.metadata.title = "Moonfall";
  group.files.push_back({"f1", (dir.path() / "Moonfall" / "01.mp3").string(), "01.mp3", {}, "unchanged"});
  // Copied before the call, so the comparison at the end is against the group as it was and not
  // against something the processing could have touched.
  const scanner::types::BookGroup original = group;

  // Shared, because the options keep a hold on the flag while the other thread sets it.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  // Waits until the server has a request in hand, so the cancel lands during the lookup and not
  // before it begins.
  std::thread canceller([&] {
    while (server.in_flight() == 0) std::this_thread::yield();
    // Set before the hanging request is released. The other way round, the lookup could return and
    // the processing go on before it sees the cancel.
    flag->store(true);
    server.release_hangs();
  });
  sp::GroupOptions options;
  options.cancel = flag;
  testing::internal::CaptureStdout();
  const auto out = sp::process_book_group_with_options(group, settings, options);
  testing::internal::GetCapturedStdout();
  // The thread uses flag and server by reference, so it must end before they go out of scope;
  // destroying a thread that was not joined would also end the program.
  canceller.join();
  EXPECT_EQ(out, original);
  // An untouched group alone would not show that work stopped; the missing cover search shows that
  // the processing did not reach that later request.
  EXPECT_EQ(server.request_count("GET /api/search/covers"), 0u);
  // Reopened while the temporary home still exists, as the fixture above does in its TearDown.
  cache::testing::reopen();
}

}  // namespace
