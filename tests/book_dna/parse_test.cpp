// Reading a model reply into a Book DNA profile.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "book_dna/parse.h"

namespace {

using namespace book_dna;
using testing::ElementsAre;
using testing::StartsWith;

// What a profile holds when no spectrum could be read: the seven dimensions at 0, in the order in
// which missing ones are filled in.
const std::vector<SpectrumValue> kDefaultSpectrums = {
    {"dark-light", 0},     {"serious-funny", 0},       {"plot-character", 0}, {"simple-complex", 0},
    {"action-contemplative", 0}, {"intimate-epic-scope", 0}, {"world-density", 0}};

// A fence is accepted with the exact tag "json" or with none, with prose around it, and without
// its closing marks. Outside a fence only blanks may surround the object, Unicode ones such as
// U+00A0 and U+3000 included.
TEST(DnaReply, FencesAndFailures) {
  const std::string obj = R"({"pacing": "fast"})";
  struct Case {
    std::string reply;
    bool ok;
  } cases[] = {
      {"```json\n" + obj + "\n```", true},
      {"Here it is:\n```json\n" + obj + "\n```\nEnjoy.", true},
      {"```\n" + obj + "\n```", true},
      {"```\n" + obj, true},
      {" \u00A0\n" + obj + "\t\u3000", true},
      {obj, true},
      {"```JSON\n" + obj + "\n```", false},
      {"Sure: " + obj, false},
      {obj + " done", false},
      {"", false},
      {R"({"pacing": "fast")", false},  // cut off at the token limit
  };
  for (const auto& c : cases) {
    auto r = parse_dna_response(c.reply);
    EXPECT_EQ(r.ok(), c.ok) << c.reply;
    // value() is read only after success and error() only after failure.
    if (r.ok()) EXPECT_EQ(r.value().pacing, Pacing::Fast) << c.reply;
    else EXPECT_THAT(r.error(), StartsWith("Invalid JSON from GPT: ")) << c.reply;
  }
}

// A reply that determines nothing is not a profile: it would be cached for ever.
TEST(DnaReply, ReplyWithoutAnyFieldFails) {
  // "Fast" fails for its capital letter and "sideways" is no known dimension, so neither counts as
  // a field. The zeros filled in for missing spectrums do not count either, or no reply could fail
  // here.
  for (const char* reply : {"null", "[]", "{}", "\"text\"", "42", R"({"unknown": 1, "pacing": "Fast"})",
                            R"({"spectrums": [{"dimension": "sideways", "value": 2}]})"}) {
    auto r = parse_dna_response(reply);
    ASSERT_FALSE(r.ok()) << reply;
    EXPECT_EQ(r.error(), "Invalid JSON from GPT: the reply holds no Book DNA fields") << reply;
  }
  // One determined field is enough, the spectrums included.
  auto spectrum_only = parse_dna_response(R"({"spectrums": [{"dimension": "world-density", "value": 0}]})");
  // The value 0 equals the filled-in default, but the entry was read from the reply, and that is
  // what counts.
  ASSERT_TRUE(spectrum_only.ok());
  auto mood_only = parse_dna_response(R"({"moods": [{"mood": "x", "intensity": 3}]})");
  ASSERT_TRUE(mood_only.ok());
  // Mood names are free text, so "x" is enough for a profile, and the absent spectrums are filled
  // in with zeros.
  EXPECT_EQ(mood_only.value().spectrums, kDefaultSpectrums);
}

// Entries that do not fit are dropped one by one; they do not fail the reply or the rest of their
// list.
TEST(DnaReply, ClosedListsAndFreeLists) {
  auto r = parse_dna_response(R"({
    "shelves": ["epic-fantasy", "Epic-fantasy", " epic-fantasy", 7, "epic-fantasy"],
    "themes": "grief",
    "relationship_focus": ["friendship", "soulmates"],
    "narrator_performance": ["Theatrical"],
    "tropes": ["heist", null, "first-contact"],
    "comp_authors": ["Robin Hobb", " x ", 3],
    "comp_vibes": ["a-meets-b"]
  })");
  ASSERT_TRUE(r.ok()) << r.error();
  // Words must match exactly: the capital letter, the leading blank and the number 7 each cost an
  // entry. The repeated word stays, as duplicates are not removed.
  EXPECT_THAT(r.value().shelves, ElementsAre("epic-fantasy", "epic-fantasy"));
  // A single text where a list belongs gives an empty list, even though "grief" is a valid theme.
  EXPECT_TRUE(r.value().themes.empty());
  EXPECT_THAT(r.value().relationship_focus, ElementsAre("friendship"));
  EXPECT_TRUE(r.value().narrator_performance.empty());
  EXPECT_THAT(r.value().tropes, ElementsAre("heist", "first-contact"));
  // Free lists take any text unchanged, blanks included; only the number is dropped.
  EXPECT_THAT(r.value().comp_authors, ElementsAre("Robin Hobb", " x "));
  EXPECT_THAT(r.value().comp_vibes, ElementsAre("a-meets-b"));
}

// The result holds the accepted entries in reply order, followed by the dimensions not mentioned,
// at 0 and in default order.
TEST(DnaReply, Spectrums) {
  struct Case {
    const char* spectrums;
    // Values are limited to -5..5, and this must happen before they are narrowed to the single
    // byte the record stores: 200 cut to a signed byte is -56, which would end as -5 and not 5. A
    // dimension given twice is kept twice, and one whose entry was dropped comes back as 0.
    std::vector<SpectrumValue> want;
  } cases[] = {
      {R"([{"dimension": "dark-light", "value": 3}, {"dimension": "sideways", "value": 1}])",
       {{"dark-light", 3}, {"serious-funny", 0}, {"plot-character", 0}, {"simple-complex", 0},
        {"action-contemplative", 0}, {"intimate-epic-scope", 0}, {"world-density", 0}}},
      {R"([{"dimension": "world-density", "value": 9}, {"dimension": "dark-light", "value": -7},
          {"dimension": "serious-funny", "value": 200}, {"dimension": "plot-character", "value": -200},
          {"dimension": "simple-complex", "value": 9223372036854775807}])",
       {{"world-density", 5}, {"dark-light", -5}, {"serious-funny", 5}, {"plot-character", -5},
        {"simple-complex", 5}, {"action-contemplative", 0}, {"intimate-epic-scope", 0}}},
      // Dropped entries: a fraction, a text, a number past i64, no dimension, not an object.
      {R"([{"dimension": "dark-light", "value": 2.5}, {"dimension": "serious-funny", "value": "2"},
          {"dimension": "plot-character", "value": 9223372036854775808}, {"value": 1}, 4,
          {"dimension": "world-density", "value": 1}, {"dimension": "world-density", "value": 2}])",
       {{"world-density", 1}, {"world-density", 2}, {"dark-light", 0}, {"serious-funny", 0}, {"plot-character", 0},
        {"simple-complex", 0}, {"action-contemplative", 0}, {"intimate-epic-scope", 0}}},
  };
  for (const auto& c : cases) {
    // The pacing makes the reply a valid profile by itself, so that only the spectrums are under
    // test.
    auto r = parse_dna_response(std::string(R"({"pacing": "slow", "spectrums": )") + c.spectrums + "}");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value().spectrums, c.want) << c.spectrums;
  }
  // An object in place of the list is ignored as a whole and leaves the defaults.
  auto none = parse_dna_response(R"({"pacing": "slow", "spectrums": {"dark-light": 3}})");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.value().spectrums, kDefaultSpectrums);
}

TEST(DnaReply, MoodsScoresAndEnumerations) {
  auto r = parse_dna_response(R"({
    "moods": [{"mood": "tension", "intensity": 0}, {"mood": "awe", "intensity": 15},
              {"mood": "x", "intensity": 300}, {"mood": "dread", "intensity": -1},
              {"mood": "hope", "intensity": 6.5}, {"mood": 3, "intensity": 4}],
    "violence_level": 7, "intimacy_level": 0, "audio_friendliness": 3.0, "re_listen_value": "3",
    "humor_type": "none", "pov": "multiple_pov", "ending_type": {"hea": null},
    "opening_energy": "medium", "ending_energy": "Medium", "length": "medium", "setting": null,
    "pacing": "fast", "pacing": "slow"
  })");
  ASSERT_TRUE(r.ok()) << r.error();
  const BookDNA& d = r.value();
  // Intensities are limited to 1..10, so 0 becomes 1 while 15 and 300 become 10. A negative
  // number, a fraction or a name that is not text drops the entry.
  EXPECT_EQ(d.moods, (std::vector<MoodIntensity>{{"tension", 1}, {"awe", 10}, {"x", 10}}));
  EXPECT_EQ(d.violence_level, std::optional<std::uint8_t>(5));
  // A score of 0 is a present value, distinct from an absent one.
  EXPECT_EQ(d.intimacy_level, std::optional<std::uint8_t>(0));
  // 3.0 is a fraction in JSON terms, so it is refused despite its whole value; the text "3" below
  // is refused as well.
  EXPECT_FALSE(d.audio_friendliness.has_value());
  EXPECT_FALSE(d.re_listen_value.has_value());
  EXPECT_EQ(d.humor_type, HumorType::None);
  // The word is spelled with a hyphen, so the underscore makes it unknown and the field stays
  // absent.
  EXPECT_FALSE(d.pov.has_value());
  // An object whose one key is the word and whose value is null reads like the plain word.
  EXPECT_EQ(d.ending_type, EndingType::Hea);
  EXPECT_EQ(d.opening_energy, EmotionalEnergy::Medium);
  EXPECT_FALSE(d.ending_energy.has_value());
  EXPECT_EQ(d.length, Length::Medium);
  EXPECT_FALSE(d.setting.has_value());
  EXPECT_EQ(d.pacing, Pacing::Slow);  // of a key given twice, the later value

  // Only the lower-case word "none" gives HumorType::None. Null and "None" leave the field absent,
  // which is a different state.
  for (const char* humor : {R"("None")", "null"}) {
    auto h = parse_dna_response(std::string(R"({"pacing": "slow", "humor_type": )") + humor + "}");
    ASSERT_TRUE(h.ok());
    EXPECT_FALSE(h.value().humor_type.has_value()) << humor;
  }
}

}  // namespace
