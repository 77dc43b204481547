/*
 * Follows the metadata of one audiobook from the prompt that is built for it, through the reading
 * of the model's reply, to the cleaned result and the series checks. The steps that need no
 * network are driven by tables of inputs and expected outputs. The complete call runs against a
 * fake server in a fixture that also gives each test its own home directory and cache. The server
 * address travels through an environment variable, so it is set before a call and cleared
 * afterwards. The last test covers how a timeout, the cache and a repeated request act together.
 */
#include "gpt_consolidated/resolve_metadata.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cache/cache.h"
#include "cache/keys.h"
#include "fakes/openai.h"
#include "platform/json_record.h"
#include "support/test_support.h"

namespace {

namespace gc = gpt_consolidated;
using namespace std::chrono_literals;
using Opt = std::optional<std::string>;
using Clock = std::chrono::steady_clock;

// The fake server is built with this key and the calls pass it as well, so both sides stay in
// agreement through one constant.
constexpr const char* kKey = "sk-test-abcdef0123456789";

// The default title and author are part of the expected prompt start in the BuildResolvePrompt
// test, so changing them here means changing that text too.
gc::ResolveMetadataInput book(std::string title = "Ember Vale Book Two", std::string author = "Mara Quell") {
  gc::ResolveMetadataInput b;
  b.id = "b1";
  b.current_title = std::move(title);
  b.current_author = std::move(author);
  return b;
}

TEST(ParseMetadataResponse, ReadsEachKeyAsItsRuleSays) {
  // sequence is the lenient key: a number becomes its text (2.5 gives "2.5"), while an empty
  // string, a boolean, a list or an object gives none. Confidence is kept at both ends of its
  // byte, 0 and 255, and a missing key is no error. A reply may also be an array read by position,
  // with the series fourth and the confidence seventh.
  struct Case {
    std::string reply;
    Opt sequence;
    std::optional<std::uint8_t> confidence;
    Opt series;
  };
  const Case cases[] = {
      {R"({"sequence": 3})", "3", std::nullopt, std::nullopt},
      {R"({"sequence": 2.5, "confidence": 0})", "2.5", 0, std::nullopt},
      {R"({"sequence": "", "confidence": 255})", std::nullopt, 255, std::nullopt},
      {R"({"sequence": "2", "series": null})", "2", std::nullopt, std::nullopt},
      {R"({"sequence": null, "series": "Null"})", std::nullopt, std::nullopt, "Null"},  // cleaned later
      {R"({"sequence": false})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"sequence": [1], "other": {"x": 1}})", std::nullopt, std::nullopt, std::nullopt},
      {R"(["T", "A", null, "Ember", {"n": 1}, null, 80, "n"])", std::nullopt, 80, "Ember"},
  };
  for (const Case& c : cases) {
    auto r = gc::parse_metadata_response(c.reply);
    ASSERT_TRUE(r.ok()) << c.reply << ": " << r.error();
    EXPECT_EQ(r->sequence, c.sequence) << c.reply;
    EXPECT_EQ(r->confidence, c.confidence) << c.reply;
    EXPECT_EQ(r->series, c.series) << c.reply;
  }
}

TEST(ParseMetadataResponse, RefusesWrongTypesAndRepeats) {
  // Outside sequence, a wrong type fails the whole reply instead of emptying one field. A
  // confidence of 300 is refused, not wrapped to 44, and a repeated key is refused rather than
  // letting one of the two values win.
  struct Case {
    std::string reply, error_part;
  };
  const Case cases[] = {
      {R"({"series": 5})", "invalid type: integer `5`, expected a string"},
      {R"({"confidence": 85.5})", "invalid type: floating point `85.5`"},
      {R"({"confidence": 300})", "invalid value: integer `300`"},
      {R"({"confidence": "90"})", "invalid type: string \"90\""},
      {R"({"title": "A", "title": "B"})", "duplicate field `title`"},
      {R"("just text")", "expected struct GptMetadataResponse"},
  };
  for (const Case& c : cases) {
    auto r = gc::parse_metadata_response(c.reply);
    ASSERT_FALSE(r.ok()) << c.reply;
    // Looks for a part of the message, since the reader may add more, such as the position in the
    // reply.
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.reply << " gave " << r.error();
  }
}

TEST(BuildResolvePrompt, WritesOnlyThePresentFieldsAndTheirSections) {
  // The headings carry their surrounding line breaks, so a match also proves the spacing and,
  // where text is appended, that this text follows directly.
  const std::string kServer = "\n--- Audible/ABS Data ---\n";
  const std::string kFolder = "\n--- Parsed Folder Structure (RELIABLE) ---\n";
  const std::string kKnown = "\n--- Author's Known Series (USE FOR CONSISTENCY) ---\n";
  struct Case {
    const char* name;
    gc::ResolveMetadataInput in;
    std::vector<std::string> present, absent;
  };
  std::vector<Case> cases;
  {
    auto b = book();
    // An author and a sequence from the server are not enough to open this section; neither the
    // heading nor the author line may appear.
    b.audible_author = "Mara Quell";
    b.audible_sequence = "2";
    cases.push_back({"server author and sequence alone", b, {}, {kServer, "Audible author: "}});
  }
  {
    auto b = book();
    b.audible_series = "Ember Vale";
    cases.push_back({"server series alone", b, {kServer + "Audible series: \"Ember Vale\"\n"}, {"Audible title"}});
  }
  {
    auto b = book();
    // The folder sequence is written only along with a folder series, so on its own it leaves no
    // trace in the prompt.
    b.folder_sequence = "4";
    cases.push_back({"folder sequence alone", b, {}, {kFolder, "Folder sequence"}});
  }
  {
    auto b = book();
    // Presence decides, not content: an empty folder series still opens the section and lets the
    // sequence through.
    b.folder_series = "";
    b.folder_sequence = "4";
    cases.push_back({"empty folder series", b, {kFolder + "Folder series: \"\"\nFolder sequence: \"4\"\n"}, {}});
  }
  {
    auto b = book();
    // With no known series the section is left out, and the dominant series does not appear
    // elsewhere in the prompt either.
    b.dominant_author_series = "Dominant Only";
    cases.push_back({"no known series, a dominant one", b, {}, {kKnown, "Dominant Only"}});
  }
  {
    auto b = book();
    b.known_author_series = {"The Ember Vale Series", "Glass Road"};
    // The dominant series is set here, yet the expected text runs straight from the list to the
    // title rules, so it adds no line of its own.
    b.dominant_author_series = "The Ember Vale Series";
    b.current_subtitle = "";
    cases.push_back({"known series",
                     b,
                     {kKnown + "- \"The Ember Vale Series\"\n- \"Glass Road\"\n\n\n═══ TITLE RULES ═══",
                      "Current subtitle: \"\"\n"},
                     {"Current series"}});
  }
  for (const Case& c : cases) {
    const std::string p = gc::build_resolve_prompt(c.in);
    EXPECT_TRUE(p.starts_with("Resolve ALL metadata for this audiobook in ONE pass. Determine the correct title, "
                              "subtitle, author, series, and sequence.\n\nCurrent title: \"Ember Vale Book Two\"\n"
                              "Current author: \"Mara Quell\"\n"))
        << c.name;
    EXPECT_TRUE(p.ends_with(R"("confidence": 90, "notes": "brief explanation"})")) << c.name;
    for (const auto& s : c.present) EXPECT_NE(p.find(s), std::string::npos) << c.name << ": " << s;
    for (const auto& s : c.absent) EXPECT_EQ(p.find(s), std::string::npos) << c.name << ": " << s;
  }
}

TEST(ValidateSeriesConsistency, Table) {
  // Rows are filled by position and most columns share one type, so two swapped values would still
  // compile. Keep the column order in mind when adding a row.
  struct Case {
    const char* name;
    Opt series, sequence, notes;                 // the proposal
    // Known series are compared with the proposal as variants of one name. "Ember Vale" beside
    // "The Ember Vale Series" makes the 2 variants named in the note; the unrelated "Glass Road"
    // is not counted.
    std::vector<std::string> known;              // the book
    // The dominant series is a fallback for when variants did not settle the name and the server
    // gave no series, with "" counting as none. It must also share a telling word: "The Dark Road"
    // and "Dark Tales" share "Dark", whereas "The Book of Ash" and "Book of Stone" share nothing
    // that counts. The folder values fill in what the proposal lacks.
    Opt dominant, audible_series, folder_series, folder_sequence;
    // A changed series adds its reason to the notes, after a full stop if notes exist already. A
    // series filled in from the folder takes the known spelling without a note. If neither
    // proposal nor folder has a series, the known and dominant ones do not supply it.
    Opt want_series, want_sequence, want_notes;
  };
  const Case cases[] = {
      {"normalized to the known variant", "Ember Vale", "2", std::nullopt, {"The Ember Vale Series", "Glass Road"},
       std::nullopt, std::nullopt, std::nullopt, std::nullopt, "The Ember Vale Series", "2",
       "Series normalized from 2 variants to: The Ember Vale Series"},
      {"existing notes extended", "Ember Vale", "2", "Low confidence", {"The Ember Vale Series"}, std::nullopt,
       std::nullopt, std::nullopt, std::nullopt, "The Ember Vale Series", "2",
       "Low confidence. Series normalized from 2 variants to: The Ember Vale Series"},
      {"canonical is the proposal: no change and no dominant step", "The Ember Vale Series", "1", std::nullopt,
       {"Ember Vale"}, "Ember Tales", std::nullopt, std::nullopt, std::nullopt, "The Ember Vale Series", "1",
       std::nullopt},
      {"identical known series only: dominant step tried", "Ember Wars", "1", std::nullopt, {"Ember Wars"},
       "Ember Vale Chronicles", std::nullopt, std::nullopt, std::nullopt, "Ember Vale Chronicles", "1",
       "Series overridden to author's dominant series: Ember Vale Chronicles (related variant, Audible had no "
       "series data)"},
      {"dominant shares a word", "The Dark Road", "1", std::nullopt, {}, "Dark Tales", std::nullopt, std::nullopt,
       std::nullopt, "Dark Tales", "1",
       "Series overridden to author's dominant series: Dark Tales (related variant, Audible had no series data)"},
      {"empty server series counts as none", "Saga Nights", "1", std::nullopt, {}, "Nights Saga", "", std::nullopt,
       std::nullopt, "Nights Saga", "1",
       "Series overridden to author's dominant series: Nights Saga (related variant, Audible had no series data)"},
      {"server series present: no override", "Ember Wars", "1", std::nullopt, {}, "Ember Vale Chronicles",
       "Ember Wars", std::nullopt, std::nullopt, "Ember Wars", "1", std::nullopt},
      {"only stop words and short words shared", "The Book of Ash", "1", std::nullopt, {}, "Book of Stone",
       std::nullopt, std::nullopt, std::nullopt, "The Book of Ash", "1", std::nullopt},
      {"sequence and series from the folder", std::nullopt, std::nullopt, std::nullopt, {"The Glass Road Series"},
       std::nullopt, std::nullopt, "Glass Road", "3", "The Glass Road Series", "3", std::nullopt},
      {"proposal sequence kept over the folder's", "Glass Road", "2", std::nullopt, {}, std::nullopt, std::nullopt,
       "Other", "7", "Glass Road", "2", std::nullopt},
      {"no series anywhere", std::nullopt, std::nullopt, "n", {"Glass Road"}, "Glass Road", std::nullopt,
       std::nullopt, std::nullopt, std::nullopt, std::nullopt, "n"},
      {"replaced series still takes the folder sequence", "Ember Vale", std::nullopt, std::nullopt,
       {"The Ember Vale Series"}, std::nullopt, std::nullopt, std::nullopt, "", "The Ember Vale Series", "",
       "Series normalized from 2 variants to: The Ember Vale Series"},
  };
  for (const Case& c : cases) {
    // The proposal is edited in place, so each row needs a fresh one.
    gc::ResolveMetadataOutput out{"T", "A", std::nullopt, c.series, c.sequence, std::nullopt, c.notes, 80};
    auto b = book();
    b.known_author_series = c.known;
    b.dominant_author_series = c.dominant;
    b.audible_series = c.audible_series;
    b.folder_series = c.folder_series;
    b.folder_sequence = c.folder_sequence;
    gc::validate_series_consistency(out, b);
    EXPECT_EQ(out.series, c.want_series) << c.name;
    EXPECT_EQ(out.sequence, c.want_sequence) << c.name;
    EXPECT_EQ(out.notes, c.want_notes) << c.name;
  }
}

// The model call of one book against the fake API; each case with its own HOME and cache.
class ResolveMetadata : public testing::Test {
 protected:
  // The members are already built when SetUp runs, so the cache is reopened under the new home
  // directory and the fake server has its address ready.
  void SetUp() override {
    cache::testing::reopen();
    setenv("QUILLANE_OPENAI_URL", fake_.base_url().c_str(), 1);
  }
  // Runs while the members still exist. Clearing the address keeps a later test from calling a
  // server that is gone.
  void TearDown() override {
    unsetenv("QUILLANE_OPENAI_URL");
    cache::testing::reopen();
  }
  // Declared before the fake server, so it is created first and destroyed last.
  test_support::ScopedHome home_;
  fakes::FakeOpenAi fake_{kKey};
};

TEST_F(ResolveMetadata, CleansTheReply) {
  // An empty title or a missing author falls back to the book's own value. The word null in any
  // letter case becomes none for series and sequence, but " null" with its leading space is kept
  // as text. Empty subtitle and narrator become none, and a missing confidence becomes 75.
  struct Case {
    const char* name;
    gc::ResolveMetadataInput in;
    std::string reply;
    gc::ResolveMetadataOutput want;
  };
  auto with_subtitle = book("Sub Book");
  // An empty current subtitle must not come back as "" in the result; the expected subtitle is
  // none.
  with_subtitle.current_subtitle = "";
  const Case cases[] = {
      {"empty title and no author keep the current ones", book("Kept Title"),
       R"({"title": "", "series": "NULL", "sequence": "null", "confidence": 61})",
       {"Kept Title", "Mara Quell", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 61}},
      {"fenced reply, defaults", book("Fenced"),
       "```json\n{\"title\": \"New\", \"author\": \"M. Quell\", \"subtitle\": \"\", \"narrator\": \"\", "
       "\"series\": \" null\", \"notes\": \"ok\"}\n```",
       {"New", "M. Quell", std::nullopt, " null", std::nullopt, std::nullopt, "ok", 75}},
      {"narrator and sequence number", with_subtitle,
       R"({"subtitle": "", "narrator": "Ana Reyes", "sequence": 2.5, "series": "Glass Road"})",
       {"Sub Book", "Mara Quell", std::nullopt, "Glass Road", "2.5", "Ana Reyes", std::nullopt, 75}},
  };
  for (const Case& c : cases) {
    // Replies are chosen by the title line of the prompt, so each case needs a title of its own.
    fake_.on_prompt("Current title: \"" + c.in.current_title + "\"", {.text = c.reply});
    auto got = gc::resolve_metadata(c.in, kKey);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error();
    EXPECT_EQ(got.value(), c.want) << c.name;
  }
  // Every call went to gpt-5-nano on the Responses endpoint with a 1500-token reply limit.
  for (const auto& r : fake_.requests()) {
    EXPECT_EQ(r.path, "/v1/responses");
    EXPECT_EQ(r.model, "gpt-5-nano");
    EXPECT_EQ(nlohmann::json::parse(r.body).at("max_output_tokens"), 1500);
  }
}

TEST_F(ResolveMetadata, FailureTexts) {
  // The two complete messages hold a position that can be counted: in {"series": 5 the digit is
  // the twelfth character, hence column 12. The server error is compared by its start alone,
  // leaving its details open.
  struct Case {
    const char* title;
    fakes::OpenAiReply reply;
    std::string want;
    bool whole;  // the whole error, else its start
  };
  const std::string long_reply = "{\"series\": 5, \"notes\": \"" + std::string(400, 'x') + "\"}";
  // Two-byte characters from byte 25 on: byte 300 falls inside one, so the excerpt ends at 299.
  std::string accented = "{\"series\": 5, \"notes\": \"x";
  // 25 bytes come before the first accented character, and 25 + 137 * 2 = 299. The next character
  // would need bytes 300 and 301, so a plain cut at 300 would split it.
  for (int i = 0; i < 200; ++i) accented += "\xc3\xa9";
  accented += "\"}";
  const Case cases[] = {
      {"Parse", {.text = long_reply},
       "Failed to parse metadata response: invalid type: integer `5`, expected a string at line 1 column 12. Raw: " +
           long_reply.substr(0, 300),
       true},
      {"Accented", {.text = accented},
       "Failed to parse metadata response: invalid type: integer `5`, expected a string at line 1 column 12. Raw: " +
           accented.substr(0, 299),
       true},
      {"Status", {.status = 500}, "Metadata resolution GPT error: GPT API error: ", false},
  };
  for (const Case& c : cases) {
    fake_.on_prompt(std::string("Current title: \"") + c.title + "\"", c.reply);
    auto got = gc::resolve_metadata(book(c.title), kKey);
    ASSERT_FALSE(got.ok()) << c.title;
    if (c.whole) {
      EXPECT_EQ(got.error(), c.want);
    } else {
      EXPECT_TRUE(got.error().starts_with(c.want)) << got.error();
    }
  }
}

TEST_F(ResolveMetadata, ALateReplyTimesOutIsNeverStoredAndIsAskedAgain) {
  const auto b = book("Slow Book");
  // Built from the model name and the full prompt, the same way the call under test does it. The
  // final cache check finds the stored reply under this key, which shows that the earlier empty
  // lookup was looking in the right place.
  const std::string key = cache::key_gpt("gpt-5-nano", gc::build_resolve_prompt(b));
  // Held back by the fake server until the test lets it go, so the outcome does not depend on how
  // fast the machine is.
  fake_.enqueue({.text = R"({"title": "Late"})", .hang = true});
  const auto start = Clock::now();
  // The reply is held until released below, so a call that returns at all gave up at its limit.
  auto got = gc::resolve_metadata(b, kKey, test_support::kGiveUpAfter);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "Metadata resolution timed out");
  EXPECT_GE(took, test_support::kGiveUpAfter);  // not before its limit either
  // Proves that the request did reach the server, so the timeout came while waiting for the reply
  // and not before sending.
  ASSERT_TRUE(fake_.wait_for_requests(1));
  // Let the held reply go out; the abandoned call stores nothing.
  fake_.release_hangs();
  // Without this wait the cache lookup could pass merely because the late reply had not arrived
  // yet.
  ASSERT_TRUE(fake_.wait_until_idle());
  EXPECT_FALSE(cache::get<std::string>(key).has_value());

  fake_.enqueue({.text = R"({"title": "Quick", "confidence": 90})"});
  auto again = gc::resolve_metadata(b, kKey);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->title, "Quick");
  // Two requests show that the second call was answered neither from the cache nor by the
  // abandoned first call.
  EXPECT_EQ(fake_.request_count(), 2u);
  // The cache holds the reply text as the model sent it, not the cleaned record, so a cached reply
  // has to be read and cleaned again.
  EXPECT_EQ(cache::get<std::string>(key), R"({"title": "Quick", "confidence": 90})");
}

}  // namespace
