// The classification reply parser: fence removal, the vocabulary filters, the age defaults and
// tag completion, and the Book DNA readings with their numeric rules.
#include "gpt_consolidated/parse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cache/cache.h"
#include "platform/binary.h"

namespace {

using namespace gpt_consolidated;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::StartsWith;
using Strings = std::vector<std::string>;

// Unwraps a reply that is expected to parse. It uses EXPECT because ASSERT can't return from a
// function with a result. On failure it reports the error and hands back a default ClassifyOutput,
// so the calling test carries on to its own comparisons.
ClassifyOutput parsed(const std::string& reply) {
  auto r = parse_classify_response(reply);
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? r.value() : ClassifyOutput{};
}

// The rows pin the search order: a lower-case json fence is looked for first, then a plain fence,
// then the text as it stands, and the result is trimmed last. For "``` a ``` ```json b ```" a
// first-fence-wins search would return "a" where "b" is wanted.
TEST(ExtractJson, FencesAndTrimming) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  {\"a\":1}\n", "{\"a\":1}"},
      {"Here it is:\n```json\n{\"a\":1}\n```\nbye", "{\"a\":1}"},
      {"```\n[1]\n```", "[1]"},
      {"text ```{\"b\":2}", "{\"b\":2}"},               // no closing fence
      {"```JSON\n{\"a\":1}\n```", "JSON\n{\"a\":1}"},  // upper case is a plain fence
      {"x ```json", ""},                               // ends right after the fence
      {"``` a ``` ```json b ```", "b"},                // the JSON fence wins over an earlier plain one
      {"\u3000{}\u00a0", "{}"},                        // Unicode white space
  };
  for (const auto& c : cases) EXPECT_EQ(extract_json(c.in), c.want) << c.in;
}

TEST(ParseClassify, EmptyAndNonObjectRepliesTakeEveryDefault) {
  // Valid JSON that is not an object isn't a failure. An array, a number, a string or null reads
  // like an object with no keys, so each of these replies must give the same result as "{}".
  for (const char* reply : {"{}", "[]", "42", "\"just a string\"", "null"}) {
    const ClassifyOutput o = parsed(reply);
    EXPECT_THAT(o.genres, IsEmpty()) << reply;
    EXPECT_THAT(o.tags, IsEmpty());
    EXPECT_THAT(o.themes, IsEmpty());
    EXPECT_THAT(o.tropes, IsEmpty());
    // Four tags are filled in although the reply named none, in a fixed order: audience, category,
    // rating, recommended age. min_age itself stays empty even though the tag says age-rec-16, so
    // the tag can't be taken as proof that the model gave an age.
    EXPECT_EQ(o.age_rating, (age_rating_resolver::AgeRatingOutput{
                                "Adult", std::nullopt, "PG", {"not-for-kids", "age-adult", "rated-pg", "age-rec-16"},
                                "medium", "", {"gpt_consolidated"}, false}))
        << reply;
    EXPECT_EQ(o.dna, book_dna::BookDNA{}) << reply;
  }
}

TEST(ParseClassify, NotJsonFailsWithTheRawStart) {
  auto words = parse_classify_response("I cannot classify this book.");
  ASSERT_FALSE(words.ok());
  // The message is checked at its two ends and the parser's own wording in between is left open,
  // so a different wording there doesn't break the test.
  EXPECT_THAT(words.error(), StartsWith("Invalid classification JSON: "));
  EXPECT_THAT(words.error(), testing::EndsWith(". Raw: I cannot classify this book."));

  // 800 bytes: the raw part keeps the first 500 only.
  const std::string long_reply = "{" + std::string(799, 'x');
  auto cut = parse_classify_response(long_reply);
  ASSERT_FALSE(cut.ok());
  // The excerpt is counted in bytes from the start of the reply: one brace plus 499 x's make the
  // 500 that are kept, and the other 300 are dropped.
  EXPECT_THAT(cut.error(), testing::EndsWith(". Raw: {" + std::string(499, 'x')));

  // Byte 500 inside a two-byte character: the excerpt ends before it, still valid UTF-8.
  const std::string accents = "<" + std::string(499, 'a') + "é tail";
  auto mid = parse_classify_response(accents);
  ASSERT_FALSE(mid.ok());
  EXPECT_THAT(mid.error(), testing::EndsWith(". Raw: <" + std::string(499, 'a')));

  // Upper-case JSON after the fence stays in front of the object.
  EXPECT_FALSE(parse_classify_response("```JSON\n{}\n```").ok());
  // Fenced with a sentence in front parses the object inside.
  EXPECT_THAT(parsed("Sure!\n```json\n{\"genres\": [\"Horror\"]}\n```").genres, ElementsAre("Horror"));
}

TEST(ParseClassify, GenresAndTagsKeepOnlyApprovedValues) {
  const ClassifyOutput o = parsed(R"({
    "genres": ["fantasy", "FANTASY", "Space Opera", "Science Fiction ", "children's 6-8", 7, "lgbtq+ fiction"],
    "tags": ["Epic-Fantasy", "epic fantasy", "epic-fantasy", "cozy", "cozy", null, "survival"]})");
  // Genres match without regard to case and come out in the approved spelling, in reply order and
  // with repeats kept, so "fantasy" and "FANTASY" give "Fantasy" twice. Nothing is trimmed:
  // "Science Fiction " fails on its trailing space. The number 7 is skipped without spoiling the
  // rest of the list.
  EXPECT_THAT(o.genres, ElementsAre("Fantasy", "Fantasy", "Children's 6-8", "LGBTQ+ Fiction"));
  // Tags must match exactly, so "Epic-Fantasy" and "epic fantasy" are dropped rather than turned
  // into "epic-fantasy". Repeats stay here too.
  EXPECT_THAT(o.tags, ElementsAre("epic-fantasy", "cozy", "cozy", "survival"));

  // Ill-typed lists give empty lists.
  const ClassifyOutput bad = parsed(R"({"genres": "Fantasy", "tags": {"a": 1}, "themes": "x", "tropes": [1, "Quest"]})");
  EXPECT_THAT(bad.genres, IsEmpty());
  EXPECT_THAT(bad.tags, IsEmpty());
  EXPECT_THAT(bad.themes, IsEmpty());
  // A value that isn't a list gives an empty list, while a list with a bad element loses just that
  // element: [1, "Quest"] keeps "Quest".
  EXPECT_THAT(bad.tropes, ElementsAre("Quest"));
}

TEST(ParseClassify, AgeFields) {
  // Each row traces tag completion: a default is appended for a group that has no tag yet, after
  // the tags the model sent. "for-teens" doesn't fill the audience group, so "not-for-kids" is
  // still added. A "for-kids" tag does fill it, even beside intended_for_kids false. The text
  // "yes" is no boolean and counts as false.
  struct Case {
    std::string reply;
    Strings want_tags;
  } cases[] = {
      {R"({"age_tags": ["for-teens"], "intended_for_kids": false})",
       {"for-teens", "not-for-kids", "age-adult", "rated-pg", "age-rec-16"}},
      {R"({"age_tags": ["for-kids"], "intended_for_kids": false})", {"for-kids", "age-adult", "rated-pg", "age-rec-16"}},
      {R"({"age_tags": ["age-childrens", "rated-g", "age-rec-6"], "intended_for_kids": true})",
       {"age-childrens", "rated-g", "age-rec-6", "for-kids"}},
      {R"({"age_tags": [1, "rated-r"], "intended_for_kids": "yes"})", {"rated-r", "not-for-kids", "age-adult", "age-rec-16"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.reply).age_rating.age_tags, c.want_tags) << c.reply;

  // An integer age keeps its low eight bits instead of being refused or capped: 300 - 256 = 44.
  // Negative, fractional and quoted values leave the field empty, which is distinct from an age of
  // 0.
  struct MinAge {
    std::string value;
    std::optional<std::uint8_t> want;
  } ages[] = {{"16", 16}, {"300", 44}, {"0", 0}, {"-1", std::nullopt}, {"16.5", std::nullopt}, {"\"16\"", std::nullopt}};
  for (const auto& a : ages)
    EXPECT_EQ(parsed(R"({"min_age": )" + a.value + "}").age_rating.min_age, a.want) << a.value;

  const auto r = parsed(R"({"age_category": "teen-ish", "content_rating": "NC-17", "age_confidence": "high",
                            "age_reasoning": "why", "intended_for_kids": true})")
                     .age_rating;
  // Category and rating are taken as the model wrote them, with no vocabulary check; "teen-ish"
  // comes through unchanged.
  EXPECT_EQ(r.age_category, "teen-ish");
  EXPECT_EQ(r.content_rating, "NC-17");
  EXPECT_EQ(r.confidence, "high");
  EXPECT_EQ(r.reasoning, "why");
  EXPECT_TRUE(r.intended_for_kids);
  EXPECT_THAT(r.sources_used, ElementsAre("gpt_consolidated"));
}

TEST(ParseClassify, DnaScoresSpectrumsAndMoods) {
  // Scores are first cut to eight bits and then capped at 5, and the order shows: 256 becomes 0,
  // where capping first would give 5. 261 also becomes 5, and the largest 64-bit value becomes 255
  // and then 5. "2.0" is refused because it is not written as an integer.
  struct Score {
    std::string value;
    std::optional<std::uint8_t> want;
  } scores[] = {{"3", 3}, {"7", 5}, {"256", 0}, {"261", 5}, {"-1", std::nullopt}, {"2.0", std::nullopt},
                {"\"4\"", std::nullopt}, {"18446744073709551615", 5}};
  for (const auto& s : scores) {
    // The same value goes in under two keys, so both fields are held to one rule.
    const auto d = parsed(R"({"dna": {"audio_friendliness": )" + s.value + R"(, "intimacy_level": )" + s.value + "}}").dna;
    EXPECT_EQ(d.audio_friendliness, s.want) << s.value;
    EXPECT_EQ(d.intimacy_level, s.want) << s.value;
  }

  const auto d = parsed(R"({"dna": {
      "spectrums": [{"dimension": "dark-light", "value": -3}, {"dimension": "serious-funny", "value": 9},
                    {"value": 2}, {"dimension": "x", "value": 2.5}, {"dimension": "plot-character", "value": 200},
                    {"dimension": "made-up", "value": -200}, {"dimension": "big", "value": 18446744073709551615}, 5],
      "moods": [{"mood": "dread", "intensity": 12}, {"mood": "awe", "intensity": 300}, {"mood": "hope", "intensity": -1},
                {"intensity": 3}, {"mood": "warmth", "intensity": 2.0}]}})")
                    .dna;
  // Spectrum values wrap into a signed byte: 200 - 256 = -56 and -200 + 256 = 56. No range is
  // enforced, so 9 stays, and an unknown dimension is accepted. Entries without a name or an
  // integer are dropped, as is a number too large for a signed 64-bit integer.
  EXPECT_EQ(d.spectrums, (std::vector<book_dna::SpectrumValue>{
                             {"dark-light", -3}, {"serious-funny", 9}, {"plot-character", -56}, {"made-up", 56}}));
  // Intensities wrap as unsigned bytes, 300 - 256 = 44, with no cap at 12 or below. A negative one
  // drops the whole entry instead of wrapping.
  EXPECT_EQ(d.moods, (std::vector<book_dna::MoodIntensity>{{"dread", 12}, {"awe", 44}}));
}

TEST(ParseClassify, DnaEnumerationsAndLists) {
  using namespace book_dna;
  const auto d = parsed(R"({"dna": {
      "length": "epic", "pacing": "Fast", "structure": "non-linear", "pov": "second", "series_position": "mid-series",
      "pub_era": "modern", "setting": "arctic", "ending_type": "hea", "opening_energy": "low", "ending_energy": "high",
      "humor_type": "none", "stakes_level": 3, "protagonist_count": "duo", "prose_style": "dense",
      "series_dependency": "series-start", "production": "full-cast",
      "narrator_performance": ["theatrical", "anything", 4], "shelves": ["space-opera"], "comp_authors": ["a-b"],
      "comp_vibes": ["v"], "tropes": ["t"], "themes": ["h"], "relationship_focus": ["rivals"]},
      "themes": ["Top Theme"], "tropes": ["Top Trope"]})");
  const BookDNA& dna = d.dna;
  EXPECT_EQ(dna.length, Length::Epic);
  EXPECT_EQ(dna.pacing, std::nullopt);     // names are exact and lower case
  EXPECT_EQ(dna.structure, std::nullopt);  // the prompt's non-linear is not an accepted name
  EXPECT_EQ(dna.pov, PointOfView::Second);
  EXPECT_EQ(dna.series_position, SeriesPosition::MidSeries);
  EXPECT_EQ(dna.pub_era, PubEra::Modern);
  EXPECT_EQ(dna.setting, Setting::Arctic);
  EXPECT_EQ(dna.ending_type, EndingType::Hea);
  EXPECT_EQ(dna.opening_energy, EmotionalEnergy::Low);
  EXPECT_EQ(dna.ending_energy, EmotionalEnergy::High);
  EXPECT_EQ(dna.humor_type, HumorType::None);
  // A value of the wrong type empties its own field and leaves the other readings intact.
  EXPECT_EQ(dna.stakes_level, std::nullopt);
  EXPECT_EQ(dna.protagonist_count, ProtagonistCount::Duo);
  EXPECT_EQ(dna.prose_style, ProseStyle::Dense);
  EXPECT_EQ(dna.series_dependency, std::nullopt);
  EXPECT_EQ(dna.production, Production::FullCast);
  // The DNA lists keep any string, so "anything" passes, and lose the number 4.
  EXPECT_THAT(dna.narrator_performance, ElementsAre("theatrical", "anything"));
  EXPECT_THAT(dna.relationship_focus, ElementsAre("rivals"));
  // The tropes and themes inside dna and those at the top level share key names but are read
  // separately; neither pair may overwrite the other.
  EXPECT_THAT(dna.tropes, ElementsAre("t"));
  EXPECT_THAT(dna.themes, ElementsAre("h"));
  EXPECT_THAT(d.themes, ElementsAre("Top Theme"));
  EXPECT_THAT(d.tropes, ElementsAre("Top Trope"));
  EXPECT_EQ(parsed(R"({"dna": {"structure": "nonlinear"}})").dna.structure, Structure::Nonlinear);
  // A dna value that is not an object reads as if it were missing.
  EXPECT_EQ(parsed(R"({"dna": "linear"})").dna, BookDNA{});
}

TEST(ParseClassify, CachedFormRoundTrips) {
  // The sample mixes filled and absent optionals, a negative spectrum value and nested lists, so
  // the binary form has to carry each of these for the equality below to hold.
  const ClassifyOutput o = parsed(R"({"genres": ["Horror"], "tags": ["dark"], "min_age": 18,
      "dna": {"pacing": "slow", "spectrums": [{"dimension": "dark-light", "value": -5}],
              "moods": [{"mood": "dread", "intensity": 9}], "violence_level": 4}, "themes": ["Fear"]})");
  const auto back = platform::bin::decode<ClassifyOutput>(platform::bin::encode(o));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back.value(), o);
}

}  // namespace
