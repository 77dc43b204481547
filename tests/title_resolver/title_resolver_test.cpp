/*
 * Tests title resolution from the pure text helpers up to whole calls against a fake model server.
 * The first tests feed tables of input to the functions that clean a folder title, recognise an
 * author's name, split a path, rescue a title from a damaged reply and build the prompt. The
 * ResolveTitle tests then send requests through the real client to a fake API whose address is put
 * in the environment, and check the answer, the captured log and the number of requests. They
 * cover the fallback order: a parsed reply, then a title rescued from it, then the folder's own
 * title, then an error. Replies are cached by prompt, so a test that needs a fresh request must
 * use a prompt of its own.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cache/cache.h"
#include "cache/keys.h"
#include "fakes/openai.h"
#include "platform/json_record.h"
#include "support/test_support.h"
#include "title_resolver.h"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using title_resolver::FolderExtraction;
using title_resolver::TitleResolverInput;
using title_resolver::TitleResolverOutput;

// The fake is built with this key and the resolver calls pass the same one, so both sides change
// together.
constexpr const char* kKey = "sk-proj-Title1Resolver2Key3";
const std::optional<std::string> kNone;

// Gives a present value even for empty text, which the tables keep apart from kNone: a path ending
// in a slash expects S(""), a path without a marker folder expects kNone. The pointer must not be
// null.
std::optional<std::string> S(const char* s) { return std::string(s); }

// Number prefixes are taken off one after another, then the text is cut at the edition marker: "01
// - Book 1 - Title (Unabridged) [Audio]" loses "01 - ", then "Book 1 - ", then all from
// "(Unabridged)" on. Markers match in either case, but the word prefix does not: "book 1 - Title"
// stays whole. A name that is nothing but a marker becomes empty.
TEST(CleanFolderTitle, RemovesNumberPrefixesAndEditionMarkers) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"01 - Book 1 - Title (Unabridged) [Audio]", "Title"},
      {"Title (unabridged) extra words", "Title"},
      {"Vol. 3 \xe2\x80\x93 Title", "Title"},
      {"Part 2 \xe2\x80\x94 Title", "Title"},
      {"book 1 - Title", "book 1 - Title"},
      {"12. Twelve Stories", "Twelve Stories"},
      {"(Audiobook)", ""},
      {"  Dune - ABRIDGED edition ", "Dune"},
      {"Night Watch [AUDIOBOOK] (Audio)", "Night Watch"},
      // A non-ASCII character before the marker: the cut lands on the marker in the original.
      {"\xc3\x89t\xc3\xa9 (Audio)", "\xc3\x89t\xc3\xa9"},
      // The Kelvin sign lower-cases to "k", so it completes "(audiobook)".
      {"Long Road (Audioboo\xe2\x84\xaa) rest", "Long Road"},
      // Dotted capital I lower-cases to two characters; the marker after it is still found.
      {"\xc4\xb0stanbul [Abridged]", "\xc4\xb0stanbul"},
  };
  for (const auto& c : cases) EXPECT_EQ(title_resolver::clean_folder_title(c.in), c.want) << c.in;
}

// Five words still pass and six do not. "Jo Partridge" and "Ivy Volkov" are refused although they
// have two words like "Author Name"; their surnames begin with "Part" and "Vol". The digit rule
// looks at the text before trimming, so "3 Authors" fails while the same text after a space
// passes.
TEST(LooksLikeAuthorName, WordCountNonAuthorWordsAndLeadingDigit) {
  struct Case {
    std::string in;
    bool want;
  } cases[] = {
      {"", false},           {"   ", false},          {"Author Name", true},
      {"The Complete Works", false}, {"Jo Partridge", false}, {"Ivy Volkov", false},
      {"A B C D E F", false}, {"A B C D E", true},    {"3 Authors", false},
      {" 3 Authors", true},  {"Anna SAGA", false},    {"Émile Zola", true},
  };
  for (const auto& c : cases) EXPECT_EQ(title_resolver::looks_like_author_name(c.in), c.want) << "'" << c.in << "'";
}

// In a path, the component after the marker folder (matched in any case) is the author and the
// last one the title, so at least two must follow it. A folder name is cleaned first and used when
// long enough: "01 - X" leaves "X" and gives way to the file name. "[Audio] Al - Ox" cleans to
// nothing, so the title comes from the right of the dash. "Book 2 - Ox" yields nothing, as "Ox" is
// too short and "Book 2" is no author's name.
TEST(ExtractFromFolderAndFilename, PathThenFolderNameThenFileName) {
  struct Case {
    const char* name;
    TitleResolverInput in;
    FolderExtraction want;
  } cases[] = {
      {"path with author and title", {.folder_path = S("/Users/x/Audiobooks/Author Name/Series/Book Title")},
       {S("Book Title"), S("Author Name"), "folder_path"}},
      {"trailing slash gives an empty title", {.folder_path = S("/x/AUDIOBOOKS/Author Name/Book Title/")},
       {S(""), S("Author Name"), "folder_path"}},
      {"one component after the marker", {.folder_path = S("/x/audiobooks/Book Title")}, {kNone, kNone, ""}},
      {"no marker folder", {.folder_path = S("/x/media/Author Name/Book")}, {kNone, kNone, ""}},
      {"path title is cleaned", {.folder_path = S("books/Ann Lee/01 - Tide (Unabridged)")},
       {S("Tide"), S("Ann Lee"), "folder_path"}},
      {"short folder name falls to the file name", {.filename = S("Chapter 01.mp3"), .folder_name = S("01 - X")},
       {S("Chapter 01"), kNone, "filename"}},
      {"file name without extension", {.filename = S("Night Train")}, {S("Night Train"), kNone, "filename"}},
      {"author and title in the folder name", {.folder_name = S("Author Name - Book Title")},
       {S("Author Name - Book Title"), S("Author Name"), "folder_name"}},
      {"short folder name, author and title split",
       {.folder_name = S("Ann Lee - It")}, {S("Ann Lee - It"), S("Ann Lee"), "folder_name"}},
      {"split title only when nothing else gave one", {.folder_name = S("[Audio] Al - Ox")},
       {S("Ox"), S("[Audio] Al"), "folder_name"}},
      {"left side that is not a name", {.folder_name = S("Book 2 - Ox")}, {kNone, kNone, ""}},
      {"path author wins over the folder name",
       {.folder_name = S("Kim Ro - Sea"), .folder_path = S("/audiobooks/Ann Lee/Series/Sea")},
       {S("Sea"), S("Ann Lee"), "folder_path"}},
      {"nothing given", {}, {kNone, kNone, ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(title_resolver::extract_from_folder_and_filename(c.in), c.want) << c.name;
}

// This is a text search, not a JSON parse, so it also works on replies that were cut off. The
// value ends at the first quote even if that quote is escaped: the reply with "hi" in it gives
// "Say" followed by a space and the backslash. An empty or null title counts as none, which lets
// the caller go on to the folder fallback.
TEST(ExtractTitleFromResponse, FirstQuotedTitleValueAsWritten) {
  struct Case {
    std::string reply;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"title" : "Dune", "title": "Other"})", S("Dune")},
      {R"({"title": "Say \"hi\"")", S("Say \\")},
      {R"({"title": ""})", kNone},
      {R"({"title": null})", kNone},
      {R"({"name": "Dune")", kNone},
      {"{\"title\":\n\"Caf\xc3\xa9\" , \"author\":", S("Caf\xc3\xa9")},
  };
  for (const auto& c : cases) EXPECT_EQ(title_resolver::extract_title_from_response(c.reply), c.want) << c.reply;
}

TEST(BuildTitlePrompt, OneLinePerGivenFieldInTableOrder) {
  // Designated initializers must follow the order in which the struct declares its fields. The
  // file name is given but empty, to show that presence alone decides whether a line is written.
  TitleResolverInput in{.filename = S(""), .folder_name = S("F"), .folder_path = S("/a/b"), .current_title = S("T"),
                        .current_author = S("A"), .current_series = S("S"), .current_sequence = S("2"),
                        .additional_context = S("said \"x\"")};
  const auto prompt = title_resolver::build_title_prompt(in);
  ASSERT_TRUE(prompt);
  // The adjacent literals join into one string, so this pins the order of the lines and that
  // nothing stands between them. The additional info goes in without surrounding quotes and with
  // its own quotes unescaped, unlike the other fields.
  EXPECT_THAT(*prompt, HasSubstr("determine the CORRECT title, author, and subtitle.\n"
                                 "NOTE: Do NOT include series or sequence - that is handled separately.\n\n"
                                 "INPUT:\n"
                                 "Filename: \"\"\nFolder name: \"F\"\nFull folder path: \"/a/b\"\n"
                                 "Current metadata title: \"T\"\nAuthor: \"A\"\nCurrent series: \"S\"\n"
                                 "Current sequence: \"2\"\nAdditional info: said \"x\"\n\n"
                                 "CRITICAL: The folder path and folder name are MORE RELIABLE than corrupted metadata!\n"));
  EXPECT_THAT(*prompt, HasSubstr("\n\nReturn ONLY valid JSON (NO series/sequence fields):\n"
                                 "{\"title\":\"Book Title\",\"author\":\"Author Name\",\"subtitle\":null,"
                                 "\"confidence\":90,\"notes\":\"brief\"}"));
  // With no field given there is no prompt at all; the resolver's refusal of empty input is tested
  // further down.
  EXPECT_FALSE(title_resolver::build_title_prompt({}));
  EXPECT_THAT(*title_resolver::build_title_prompt({.current_author = S("Z")}), HasSubstr("INPUT:\nAuthor: \"Z\"\n\nCRITICAL"));
}

// Each case has its own HOME (so its own reply cache) and the fake API.
class ResolveTitle : public ::testing::Test {
 protected:
  // The members are built before SetUp runs, so HOME already points at the temporary folder when
  // the cache is reopened, and the fake already has an address to publish.
  void SetUp() override {
    cache::testing::reopen();
    if (const char* old = std::getenv("QUILLANE_OPENAI_URL")) old_url_ = old;
    setenv("QUILLANE_OPENAI_URL", fake_.base_url().c_str(), 1);
  }
  // Runs before the members are destroyed: held replies are let go while the fake still exists,
  // and the cache is reopened before home_ removes its folder. The URL variable belongs to the
  // whole process, so its old value, or its absence, must come back for later tests.
  void TearDown() override {
    fake_.release_hangs();
    if (old_url_) setenv("QUILLANE_OPENAI_URL", old_url_->c_str(), 1);
    else unsetenv("QUILLANE_OPENAI_URL");
    cache::testing::reopen();
  }
  // Resolves with stdout captured into log_.
  platform::Result<TitleResolverOutput> resolve(const TitleResolverInput& in, std::chrono::milliseconds timeout = 20s) {
    ::testing::internal::CaptureStdout();
    // Nothing that can return early may stand between the start and the end of the capture,
    // because GoogleTest allows one stdout capture at a time. Each call replaces log_, so check
    // the log before resolving again.
    auto r = title_resolver::resolve_title_with_gpt(in, kKey, timeout);
    log_ = ::testing::internal::GetCapturedStdout();
    return r;
  }

  // Declared first, so HOME is switched before the fake is built and restored only after the fake
  // is gone.
  test_support::ScopedHome home_;
  fakes::FakeOpenAi fake_{kKey};
  std::optional<std::string> old_url_;
  std::string log_;
};

// Builds an expected answer with the suggestion fields left at their defaults. The confidence is
// narrowed to eight bits, so 255 is the largest value a row can state; 256 would turn into 0.
TitleResolverOutput out(std::string title, std::optional<std::string> author, std::optional<std::string> subtitle,
                        int confidence, std::optional<std::string> notes) {
  TitleResolverOutput o;
  o.title = std::move(title);
  o.author = std::move(author);
  o.subtitle = std::move(subtitle);
  o.confidence = static_cast<std::uint8_t>(confidence);
  o.notes = std::move(notes);
  return o;
}

// Adds the low-confidence fields to an expected answer. The source is set even when it is empty,
// because the resolver reports it whenever it adds suggestions, also when the folder gave none.
TitleResolverOutput suggested(TitleResolverOutput o, std::optional<std::string> title, std::optional<std::string> author,
                              std::string source) {
  o.suggested_title = std::move(title);
  o.suggested_author = std::move(author);
  o.suggestion_source = std::move(source);
  return o;
}

// The limit lies between 69 and 70: below 70 the folder's title and author are added as
// suggestions. A confidence of 85.5 is not a whole number, so the parse fails and the title is
// rescued from the text with confidence 50, which is itself below 70 and so brings the suggestions
// too. When no title can be rescued, the folder's title is the answer itself with confidence 60,
// and no suggestions are added.
TEST_F(ResolveTitle, ReadsTheAnswerWithItsFallbacksAndSuggestions) {
  const TitleResolverInput by_folder{.folder_name = S("Ann Lee - Harbor Lights")};
  const TitleResolverInput no_folder{.current_title = S("Books")};
  struct Case {
    const char* name;
    TitleResolverInput in;
    std::string reply;
    std::optional<TitleResolverOutput> want;  // none: the error below
    std::string error;
    std::string log_part;
  } cases[] = {
      {"no confidence gives 80 and no suggestions", by_folder,
       R"({"title":"Harbor Lights","author":"Ann Lee","subtitle":"","notes":null})",
       out("Harbor Lights", S("Ann Lee"), kNone, 80, kNone), "", ""},
      {"confidence 70 adds no suggestions", by_folder,
       R"({"title":"Harbor Lights","author":"","subtitle":"A Novel","confidence":70,"notes":"ok"})",
       out("Harbor Lights", kNone, S("A Novel"), 70, S("ok")), "", ""},
      {"confidence 69 adds the suggestions", by_folder, R"({"title":"Harbour","confidence":69})",
       suggested(out("Harbour", kNone, kNone, 69, kNone), S("Ann Lee - Harbor Lights"), S("Ann Lee"), "folder_name"),
       "", "   ⚠️ Low confidence (69), including folder suggestions\n"},
      {"suggestion source present though empty", no_folder, R"({"title":"X","confidence":10})",
       suggested(out("X", kNone, kNone, 10, kNone), kNone, kNone, ""), "", ""},
      {"confidence above 100 passes through", no_folder, R"({"title":"X","confidence":255})",
       out("X", kNone, kNone, 255, kNone), "", ""},
      {"fractional confidence goes to the partial parse", by_folder, R"({"title":"Harbor","confidence":85.5})",
       suggested(out("Harbor", kNone, kNone, 50, S("Partial parse - check results")), S("Ann Lee - Harbor Lights"),
                 S("Ann Lee"), "folder_name"),
       "", "   ⚠️ GPT title parse error: "},
      {"reply cut off after the title", no_folder, R"({"title": "Cut Short", "author": "An)",
       suggested(out("Cut Short", kNone, kNone, 50, S("Partial parse - check results")), kNone, kNone, ""), "",
       "   📝 Raw response: {\"title\": \"Cut Short\", \"author\": \"An\n"},
      {"unreadable without title, folder fallback", by_folder, "I cannot help with that.",
       out("Ann Lee - Harbor Lights", S("Ann Lee"), kNone, 60, S("GPT parse failed, using folder_name")), "",
       "   📁 Using folder extraction as fallback\n"},
      {"unreadable without title or folder", no_folder, "Sorry.", std::nullopt, "Failed to parse GPT response: ",
       "   ⚠️ GPT title parse error: "},
      {"duplicate key is unreadable", no_folder, R"({"title":"A","title":"B"})",
       suggested(out("A", kNone, kNone, 50, S("Partial parse - check results")), kNone, kNone, ""), "",
       "duplicate field `title`"},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TitleResolverInput in = c.in;
    in.additional_context = "case " + std::to_string(n++);  // a prompt of its own, so no cache hit
    // The newline closes the match, so that with more than ten rows "case 1" would not also answer
    // the prompt of "case 10".
    fake_.on_prompt(*in.additional_context + "\n", {.text = c.reply});
    auto r = resolve(in);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(platform::json::to_text(r.value()), platform::json::to_text(*c.want));
    } else {
      ASSERT_FALSE(r.ok());
      // Only the fixed beginning is compared, since the parser's own message follows it.
      EXPECT_THAT(r.error(), testing::StartsWith(c.error));
    }
    EXPECT_THAT(log_, HasSubstr(c.log_part));
  }
}

// The folder extraction is logged before the input is refused. Comparing the whole log shows that
// nothing further was logged, and the count that the fake was not asked.
TEST_F(ResolveTitle, NoInputIsRefusedWithoutARequest) {
  auto r = resolve(TitleResolverInput{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No input data provided");
  EXPECT_EQ(fake_.request_count(), 0u);
  EXPECT_EQ(log_, "   📁 Folder extraction: title=None, author=None, source=\n");
}

TEST_F(ResolveTitle, ClientErrorsFallBackToTheFolderOrFail) {
  fake_.set_default({.status = 500});
  // The quotes in the name show two forms: the answer keeps them as they are, while the log prints
  // them escaped.
  auto with_folder = resolve({.folder_name = S("Quiet \"Harbor\"")});
  ASSERT_TRUE(with_folder.ok()) << with_folder.error();
  EXPECT_EQ(with_folder->title, "Quiet \"Harbor\"");
  EXPECT_EQ(with_folder->confidence, 60);
  EXPECT_THAT(*with_folder->notes, testing::StartsWith("GPT error (GPT API error: "));
  EXPECT_THAT(*with_folder->notes, testing::EndsWith("), using folder_name"));
  EXPECT_FALSE(with_folder->suggestion_source);
  EXPECT_THAT(log_, HasSubstr("title=Some(\"Quiet \\\"Harbor\\\"\"), author=None, source=folder_name\n"));
  EXPECT_THAT(log_, HasSubstr("   📁 GPT error, using folder extraction\n"));

  auto without = resolve({.current_title = S("Books")});
  ASSERT_FALSE(without.ok());
  // The prefix appears twice because the resolver puts its own in front of the client's error. The
  // note in the folder case carries it once, inside "GPT error (...)". A current title is no
  // fallback, so this call fails.
  EXPECT_THAT(without.error(), testing::StartsWith("GPT API error: GPT API error: "));
}

TEST_F(ResolveTitle, TimeOutAbandonsTheCallAndCachesNothing) {
  const TitleResolverInput by_folder{.folder_name = S("Harbor Lights")};
  const TitleResolverInput bare{.current_title = S("Books")};
  // The first two calls get a reply held past their time-out; later calls are answered at once.
  fake_.enqueue({.text = R"({"title":"Late"})", .hang = true});
  fake_.enqueue({.text = R"({"title":"Late"})", .hang = true});
  fake_.set_default({.text = R"({"title":"Late"})"});

  auto with_folder = resolve(by_folder, test_support::kGiveUpAfter);
  ASSERT_TRUE(with_folder.ok()) << with_folder.error();
  EXPECT_EQ(with_folder.value(), out("Harbor Lights", kNone, kNone, 60, S("GPT timeout, using folder_name")));
  EXPECT_THAT(log_, HasSubstr("   📁 GPT timeout, using folder extraction\n"));
  // The queued replies are handed out in order of arrival. Waiting here makes sure the first one
  // went to this request before the next call takes the second.
  ASSERT_TRUE(fake_.wait_for_requests(1));

  auto without = resolve(bare, test_support::kGiveUpAfter);
  ASSERT_FALSE(without.ok());
  EXPECT_EQ(without.error(), "GPT request timed out");
  ASSERT_TRUE(fake_.wait_for_requests(2));

  // Nothing was cached: the same prompts go to the model again, which now answers in time.
  EXPECT_EQ(fake_.request_count(), 2u);
  EXPECT_EQ(cache::scan_prefix("gpt_").size(), 0u);
  auto again = resolve(bare, 20s);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->title, "Late");
  EXPECT_EQ(fake_.request_count(), 3u);
  // The held replies, once let go, still leave nothing in the cache.
  fake_.release_hangs();
  // The cache may be looked at only after the fake has finished with the released replies; an
  // earlier look could miss a late store.
  ASSERT_TRUE(fake_.wait_until_idle());
  // The one entry comes from the third call, which was answered in time. A late reply stored for
  // the folder prompt would make it two.
  EXPECT_EQ(cache::scan_prefix("gpt_").size(), 1u);
}

TEST_F(ResolveTitle, RepeatedInputIsAnsweredFromTheReplyCache) {
  const TitleResolverInput in{.folder_name = S("Harbor Lights")};
  fake_.set_default({.text = R"({"title":"Harbor Lights","confidence":95})"});
  ASSERT_TRUE(resolve(in).ok());
  // From here a real request would fail and fall back to the folder with confidence 60, so the 95
  // below can only come from the stored reply.
  fake_.set_default({.status = 500});
  auto again = resolve(in);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->confidence, 95);
  // Must stop the test on a mismatch, since front() on an empty list is undefined.
  ASSERT_EQ(fake_.request_count(), 1u);
  const auto req = fake_.requests().front();
  EXPECT_EQ(req.model, "gpt-5-nano");
  EXPECT_THAT(req.body, HasSubstr("\"max_output_tokens\":1000"));
}

// Input 0 is delayed by 480 ms and input 11 by 40 ms, so answers placed in order of completion
// would land at the wrong index. Input 7 gets text that is not JSON; its result is still a
// success, with the folder name as title, and its neighbours are untouched.
TEST_F(ResolveTitle, BatchKeepsFiveInFlightAndAnswersInInputOrder) {
  std::vector<TitleResolverInput> inputs;
  for (int i = 0; i < 12; ++i) {
    const std::string name = "Volume Folder " + std::to_string(i);
    inputs.push_back({.folder_name = name});
    // Earlier inputs answer later, so completion order differs from input order; input 7 fails.
    // Every reply is held until five requests are in flight at once.
    fakes::OpenAiReply reply{.text = "{\"title\":\"Answer " + std::to_string(i) + "\"}",
                             .delay = std::chrono::milliseconds(40 * (12 - i)),
                             .hang = true};
    if (i == 7) reply.text = "not json";
    // The quotes around the name keep "Volume Folder 1" from also matching the prompts of folders
    // 10 and 11.
    fake_.on_prompt("\"" + name + "\"", reply);
  }
  // The batch call blocks this thread until its answers are in, so another thread has to let the
  // replies go. It waits for five requests first; a resolver running fewer at once would not get
  // that far before its calls time out.
  std::jthread release([this] {
    fake_.wait_for_requests(5);
    fake_.release_hangs();
  });
  ::testing::internal::CaptureStdout();
  auto results = title_resolver::resolve_titles_batch(inputs, kKey);
  const std::string log = ::testing::internal::GetCapturedStdout();
  release.join();
  ASSERT_EQ(results.size(), 12u);
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(results[i].ok()) << i << ": " << results[i].error();
    EXPECT_EQ(results[i]->title, i == 7 ? "Volume Folder 7" : "Answer " + std::to_string(i)) << i;
  }
  EXPECT_EQ(fake_.request_count(), 12u);
  // The hold makes sure that five are reached, and a sixth request at the same time would raise
  // the peak, so this checks the limit from both sides.
  EXPECT_EQ(fake_.peak_in_flight(), 5u);
  EXPECT_THAT(log, testing::StartsWith("🔍 Batch resolving 12 titles with GPT...\n"));
  EXPECT_THAT(log, HasSubstr("   [12/batch] Processing...\n"));
}

}  // namespace
