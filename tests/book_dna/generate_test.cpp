// Book DNA generation against the loopback fake of the OpenAI API, with the cache in a
// temporary home.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "book_dna/generate.h"
#include "book_dna/types.h"
#include "cache/cache.h"
#include "cache/keys.h"
#include "fakes/openai.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace {

using namespace book_dna;
using nlohmann::json;
using testing::HasSubstr;
using testing::StartsWith;

// The same text goes to the fake and into the config, so a request passes only with this key.
// TransportFailure also searches error texts for it.
constexpr const char* kKey = "sk-test-abcdef0123456789";
// Three of the four entries point back at the book that book() builds, so after stripping only
// "tana-french" may remain.
const std::string kGood = R"({"pacing": "fast", "comp_vibes": ["glasswork-heist", "quiet-noir"],
                               "comp_authors": ["ilsa-varden", "tana-french"]})";

// Compares whole prompts, so an extra line, a missing line or a changed order fails the test.
TEST(DnaPrompt, UserMessage) {
  // 125 minutes must come out as "2h 5m", since 125 = 2 * 60 + 5. The series name and its position
  // are joined as "Harbor #2.5".
  DnaInput full{"Glass Harbor", "Ilsa Varden", std::string("A city of glass."), {"Fantasy", "Mystery"},
                {"found-family", "dna:length:long"}, std::string("Sam Reed"), 125u, std::string("Harbor"),
                std::string("2.5"), std::string("2021")};
  EXPECT_EQ(build_dna_prompt(full),
            "Generate a BookDNA fingerprint for:\n\nTitle: Glass Harbor\nAuthor: Ilsa Varden\n"
            "Description: A city of glass.\nGenres: Fantasy, Mystery\nTags: found-family, dna:length:long\n"
            "Narrator: Sam Reed\nDuration: 2h 5m\nSeries: Harbor #2.5\nPublished: 2021\n\nReturn the DNA JSON.");

  // A field that is present but empty still gets its line: the empty description leaves
  // "Description: " and 0 minutes gives "0h 0m". Empty lists and absent values get no line, and
  // the position "3" is dropped because there is no series name to attach it to.
  DnaInput bare{"T", "A", std::string(""), {}, {}, std::nullopt, 0u, std::nullopt, std::string("3"), std::nullopt};
  EXPECT_EQ(build_dna_prompt(bare),
            "Generate a BookDNA fingerprint for:\n\nTitle: T\nAuthor: A\nDescription: \nDuration: 0h 0m\n\n"
            "Return the DNA JSON.");

  // A name without a position gives no "#". As this is the last field, the blank line before the
  // closing request follows at once.
  DnaInput series{"T", "A", std::nullopt, {}, {}, std::nullopt, std::nullopt, std::string("S"), std::nullopt,
                  std::nullopt};
  EXPECT_THAT(build_dna_prompt(series), HasSubstr("\nSeries: S\n\n"));

  // The description is cut after 800 characters, not bytes.
  struct Case {
    std::string description;
    std::string kept;
  } cases[] = {{std::string(1000, 'a'), std::string(800, 'a')}, {"\u00e9" + std::string(899 * 2, 'x'), ""}};
  // Both texts are built by appending, so the description must start empty. It becomes 900
  // two-byte characters (1800 bytes), of which 800 characters (1600 bytes) must stay. A cut after
  // 800 bytes would keep only 400 of them.
  cases[1].description.clear();
  for (int i = 0; i < 900; ++i) cases[1].description += "\u00e9";
  for (int i = 0; i < 800; ++i) cases[1].kept += "\u00e9";
  for (const auto& c : cases) {
    DnaInput in{"T", "A", c.description, {}, {}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    // The line break after the kept text makes the length exact: with 801 characters another
    // letter would stand in its place.
    EXPECT_THAT(build_dna_prompt(in), HasSubstr("\nDescription: " + c.kept + "\n"));
  }
}

TEST(DnaPrompt, SystemPromptSectionsAndWords) {
  const std::string& p = dna_system_prompt();
  // Each search starts behind the heading found before, so the sections must be present in this
  // order, not merely somewhere in the text.
  std::size_t at = 0;
  for (const char* title : {"OUTPUT FORMAT - Return ONLY this JSON structure", "CORE ATTRIBUTE GUIDELINES",
                            "NEW DIMENSIONS (v3)", "AUDIOBOOK-SPECIFIC DIMENSIONS",
                            "CONTENT SPECTRUMS \u2014 Scored dimensions (0-5)",
                            "SHELVES \u2014 Pick 1-3 from this list ONLY", "THEMES \u2014 Pick 2-4 from this list ONLY",
                            "TROPES \u2014 Pick 2-5 from this list ONLY",
                            "SPECTRUMS \u2014 Return ALL 7 dimensions (required)",
                            "MOODS \u2014 Pick 2-3 with intensity 1-10", "COMPARABLES", "RULES"}) {
    std::string rule;
    // The rule character takes three bytes in UTF-8, so the line is built by appending strings;
    // the count constructor of std::string repeats a single char only.
    for (int i = 0; i < 78; ++i) rule += "\u2550";
    const std::string heading = rule + "\n" + title + "\n" + rule + "\n";
    const std::size_t found = p.find(heading, at);
    // Has to stop the test here, since a position computed from npos would make the later searches
    // meaningless.
    ASSERT_NE(found, std::string::npos) << title;
    at = found + heading.size();
  }
  // The model can only keep to the closed lists if the prompt spells them out, so a word added to
  // one of these arrays must show up in the prompt as well.
  for (auto w : ALLOWED_SHELVES) EXPECT_THAT(p, HasSubstr(std::string(w)));
  for (auto w : ALLOWED_THEMES) EXPECT_THAT(p, HasSubstr(std::string(w)));
  for (auto w : ALLOWED_TROPES) EXPECT_THAT(p, HasSubstr(std::string(w)));
  for (auto w : MOODS) EXPECT_THAT(p, HasSubstr(std::string(w)));
  EXPECT_THAT(p, HasSubstr("\"setting\": \"urban | suburban | rural"));
  EXPECT_THAT(p, HasSubstr("Return ONLY valid JSON, no explanation"));
}

// Ties the cache, the fake server and the config together for one test. Members are built before
// SetUp and destroyed after TearDown, so both reopen calls run while the temporary home still
// exists.
class DnaGeneration : public testing::Test {
 protected:
  void SetUp() override {
    // Drops a store that an earlier test may have left open, so that the next cache call opens one
    // under this test's home.
    cache::testing::reopen();
    // setenv copies the text, so the temporary string from base_url() may end with this statement.
    setenv("QUILLANE_OPENAI_URL", fake_.base_url().c_str(), 1);
    config_.openai_api_key = kKey;
  }
  void TearDown() override {
    unsetenv("QUILLANE_OPENAI_URL");
    cache::testing::reopen();
  }
  // The series name is there to give the stripping step a word, "quiet", that occurs in neither
  // title nor author. Called without arguments it gives the same book, and so the same cache key,
  // each time.
  static DnaInput book(std::string title = "Glass Harbor", std::string author = "Ilsa Varden") {
    return {std::move(title), std::move(author), std::nullopt, {}, {}, std::nullopt, std::nullopt,
            std::string("Quiet Waters"), std::nullopt, std::nullopt};
  }
  test_support::ScopedHome home_;
  fakes::FakeOpenAi fake_{kKey};
  config::Config config_;
};

// Follows one book through a cache miss, the request, the stored result, a later hit, and misses
// without a key.
TEST_F(DnaGeneration, RequestStripCacheAndKey) {
  fake_.set_default({.text = kGood});
  auto first = generate_dna(config_, book());
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first.value().pacing, Pacing::Fast);
  // Self-references are gone before the profile is kept (glass from the title, quiet from the
  // series, the author's own slug).
  EXPECT_TRUE(first.value().comp_vibes.empty());
  EXPECT_EQ(first.value().comp_authors, std::vector<std::string>{"tana-french"});
  EXPECT_EQ(cache::get<BookDNA>(cache::key_dna("Glass Harbor", "Ilsa Varden")), first.value());

  // Must hold before requests()[0] is read, because indexing an empty list is undefined.
  ASSERT_EQ(fake_.request_count(), 1u);
  const auto req = fake_.requests()[0];
  EXPECT_EQ(req.path, "/v1/responses");
  EXPECT_EQ(req.header("Authorization"), "Bearer " + std::string(kKey));
  EXPECT_THAT(req.header("Content-Type").value_or(""), StartsWith("application/json"));
  // Comparing parsed JSON ignores the order of keys, yet still fails on a field that is missing or
  // added.
  const json body = json::parse(req.body);
  const json want = {{"model", "gpt-5-nano"},
                     {"input", json::array({{{"role", "developer"}, {"content", dna_system_prompt()}},
                                            {{"role", "user"}, {"content", build_dna_prompt(book())}}})},
                     {"max_output_tokens", 3000},
                     {"reasoning", {{"effort", "low"}}},
                     {"text", {{"format", {{"type", "json_object"}}}}}};
  EXPECT_EQ(body, want);

  // Other case and outer blanks share the key; other values do not change it; no key is needed.
  config::Config no_key;
  // Trimmed and compared without case, this is the same title and author as in the first call. The
  // narrator and series changed below play no part in the key.
  DnaInput other = book("  GLASS harbor\t", "ilsa VARDEN ");
  other.narrator = "Someone Else";
  other.series_name.reset();
  // Succeeds although the config holds no key: a hit is returned before the key is looked at.
  auto again = generate_dna(no_key, other);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again.value(), first.value());
  EXPECT_EQ(fake_.request_count(), 1u);

  // This title is not cached, so the call gets as far as the key check and fails there, before a
  // request is sent.
  auto missing = generate_dna(no_key, book("Another", "Ilsa Varden"));
  EXPECT_EQ(missing.error(), "No OpenAI API key configured");
  config::Config empty_key;
  // A key that is set but empty counts as no key.
  empty_key.openai_api_key = "";
  EXPECT_EQ(generate_dna(empty_key, book("Another", "Ilsa Varden")).error(), "No OpenAI API key configured");
  EXPECT_EQ(fake_.request_count(), 1u);
}

// Builds a reply body. Leaving out output_text omits the field, while passing json(nullptr) writes
// it as null; AnswerSelection depends on that difference.
std::string responses(const json& output, std::optional<json> output_text = std::nullopt) {
  json b = {{"id", "resp_1"}, {"object", "response"}, {"output", output}};
  if (output_text) b["output_text"] = *output_text;
  return b.dump();
}

// Runs each kind of bad reply for one and the same book. That works only while no failure is
// cached, since a cached one would be served without a request.
TEST_F(DnaGeneration, FailuresCacheNothing) {
  // 500 bytes cut inside a two-byte character keeps the 499 before it.
  std::string long_body = R"({"output": 5, "pad": ")" + std::string(477, 'a');
  // The opening part is 22 bytes and the padding 477, 499 together, so the first of these two-byte
  // characters takes bytes 500 and 501 and a cut at 500 would split it.
  for (int i = 0; i < 10; ++i) long_body += "\u00e9";
  long_body += "\"}";
  // The refusal carries a perfectly good answer as its text, which shows that the item's type
  // decides and not the presence of text.
  const json message_only_other = json::array({{{"type", "message"}, {"content", json::array({{{"type", "refusal"}, {"text", kGood}}})}}});
  struct Case {
    const char* what;
    fakes::OpenAiReply reply;
    // Only the start is compared, because several messages go on with parser details or the reply
    // body.
    std::string error_start;
  } cases[] = {
      {"rate limit", {.status = 429}, "GPT returned status 429 Too Many Requests: {\"error\""},
      {"server error", {.status = 500}, "GPT returned status 500 Internal Server Error: "},
      {"blank output_text", {.body = responses(json::array(), json("  \n"))}, "Invalid JSON from GPT: "},
      {"no output at all", {.body = R"({"id": "resp_1"})"}, "No text content in response"},
      {"no message text", {.body = responses(message_only_other)}, "No text content in response"},
      {"reasoning only", {.no_text = true}, "No text content in response"},
      {"null output", {.body = R"({"output": null})"}, "Failed to parse Responses API: invalid type: null"},
      {"item without type", {.body = R"({"output": [{"content": []}]})"},
       "Failed to parse Responses API: missing field `type`"},
      {"not JSON", {.body = "<html>bad gateway</html>"},
       "Failed to parse Responses API: "},
      {"cut-off model answer", {.text = R"({"pacing": "fast", "shelves": ["epic-)"}, "Invalid JSON from GPT: "},
      {"empty object answer", {.text = "{}"}, "Invalid JSON from GPT: the reply holds no Book DNA fields"},
  };
  for (const auto& c : cases) {
    fake_.set_default(c.reply);
    auto r = generate_dna(config_, book());
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_THAT(r.error(), StartsWith(c.error_start)) << c.what;
    // Looks at raw bytes, since a typed read would also report a miss for an entry that exists but
    // cannot be decoded.
    EXPECT_FALSE(cache::get_bytes(cache::key_dna("Glass Harbor", "Ilsa Varden")).has_value()) << c.what;
  }
  // Exactly one request for each case, so status 429 and 500 are not retried.
  EXPECT_EQ(fake_.request_count(), std::size(cases));

  fake_.set_default({.body = long_body});
  auto cut = generate_dna(config_, book());
  // Column 12 is the digit 5 in the body, where a list was expected. The raw part ends after 499
  // bytes, before the split character.
  EXPECT_EQ(cut.error(), "Failed to parse Responses API: invalid type: integer `5`, expected a sequence at line 1 "
                         "column 12. Raw: " + long_body.substr(0, 499));

  // The book is asked for again once the model answers properly.
  fake_.set_default({.text = kGood});
  EXPECT_TRUE(generate_dna(config_, book()).ok());
  // The two extra requests are the one with the long body and the successful one.
  EXPECT_EQ(fake_.request_count(), std::size(cases) + 2);
}

// Each wrong candidate holds "nope", which is not JSON, so picking it would fail the call. In the
// second case a reasoning item, a refusal and a message without content must be passed over to
// reach the last message.
TEST_F(DnaGeneration, AnswerSelection) {
  const std::string good = R"({"pacing": "slow"})";
  struct Case {
    const char* what;
    std::string body;
  } cases[] = {
      {"output_text first, trimmed", responses(json::array(), json("\n " + good + " \u3000"))},
      {"second message's text item",
       responses(json::array(
           {{{"type", "reasoning"}, {"content", json::array({{{"type", "output_text"}, {"text", "nope"}}})}},
            {{"type", "message"}, {"content", json::array({{{"type", "refusal"}, {"text", "nope"}}})}},
            {{"type", "message"}},
            {{"type", "message"}, {"content", json::array({{{"type", "text"}, {"text", good}}})}}}))},
      {"null output_text falls back", responses(json::array({{{"type", "message"},
                                                               {"content", json::array({{{"type", "output_text"},
                                                                                         {"text", good}}})}}}),
                                                json(nullptr))},
  };
  int n = 0;
  for (const auto& c : cases) {
    fake_.set_default({.body = c.body});
    // Good answers are cached, so each case needs a title of its own; with a shared one the second
    // case would be served the first one's profile.
    auto r = generate_dna(config_, book("Book " + std::to_string(n++)));
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
    EXPECT_EQ(r.value().pacing, Pacing::Slow) << c.what;
  }
}

TEST_F(DnaGeneration, TransportFailure) {
  fakes::FakeOpenAi closed{kKey};
  // The address is read while the server runs and used after it has stopped, so the request meets
  // no answering fake.
  const std::string url = closed.base_url();
  closed.stop();
  setenv("QUILLANE_OPENAI_URL", url.c_str(), 1);
  auto r = generate_dna(config_, book());
  EXPECT_THAT(r.error(), StartsWith("DNA generation request failed: "));
  // Error texts may reach logs or the screen, so the key must not appear in them.
  EXPECT_THAT(r.error(), testing::Not(HasSubstr(kKey)));
}

}  // namespace
