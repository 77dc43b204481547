/*
 * Checks two readers of loosely written text: one pulls a narrator credit out of a book
 * description, the other turns a model's reply into theme and trope lists. Both give nothing when
 * no acceptable text is found, and the tables mix accepted and refused inputs to mark that border.
 * The second reader also logs its result, so its output is captured and compared.
 */
#include "scanner/processor/free_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace scanner::processor {
namespace {

// Names joined by "and" or "&" come out joined by "; ", but a comma, a full stop or a digit ends
// the credit. A single word such as "Stone" is refused, and so are nine words, while eight still
// pass. A refused credit does not end the search: after "Read by Stone." the bracketed one is
// still found.
TEST(ExtractNarratorFromDescription, ReadsTheFirstAcceptableCredit) {
  struct Case {
    std::string description;
    std::optional<std::string> want;
  } cases[] = {
      {"Narrated by Amber Field and Grey Harbor.", "Amber Field; Grey Harbor"},
      {"Performed by Jane Doe & John Roe, with music.", "Jane Doe; John Roe"},
      {"Read by Stone.", std::nullopt},
      {"narrated by the author herself", "the author herself"},  // the patterns ignore case
      {"Narrator: Amber Field", "Amber Field"},
      {"narrator - Amber Field.", "Amber Field"},
      {"A tale of the sea (read by Amber Field).", "Amber Field"},
      {"Read by Stone. (Performed by Amber Field)", "Amber Field"},  // the bracketed credit
      {"Voiced by Jean-Luc O'Brien", "Jean-Luc O'Brien"},
      {"Narrated by Amber Field, Grey Harbor", "Amber Field"},
      {"Narrated by Amber Field 2nd edition", "Amber Field"},
      {"Narrated by J. Doe", std::nullopt},  // a one-letter first word is no name
      {"Narrated by Al", std::nullopt},
      {"narrated by one two three four five six seven eight nine", std::nullopt},
      {"narrated by one two three four five six seven eight", "one two three four five six seven eight"},
      {"Thread by Amber Field", std::nullopt},  // "read" must start a word
      {"", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(extract_narrator_from_description(c.description), c.want) << c.description;
}

using Lists = std::pair<std::vector<std::string>, std::vector<std::string>>;

// An object is read first, with "Themes" taking precedence over "themes"; if both lists end up
// empty, the labelled lines are tried. There the labels ignore case, brackets and quotes are
// stripped, and a later line replaces an earlier one, so "THEMES: new" wins over "themes: old". If
// that finds nothing too, the result is empty and the reply is logged with its quotes and line
// breaks escaped.
TEST(ParseThemesAndTropes, ReadsJsonThenLines) {
  // The two strings sit on either side of the length limit for one item: 40 bytes are kept and 41
  // are dropped, in objects and in lines alike. Empty items and non-strings are dropped too,
  // without spoiling their neighbours.
  const std::string forty(40, 'a');
  const std::string forty_one(41, 'b');
  struct Case {
    std::string reply;
    std::optional<Lists> want;
    std::string log;
  } cases[] = {
      {R"({"themes": ["grief", "found family"], "Tropes": []})",
       Lists{{"grief", "found family"}, {}},
       "   ✅ Extracted 2 themes, 0 tropes\n      Themes: grief · found family\n"},
      {R"({"Themes": ["a1"], "themes": ["b1"], "tropes": ["mentor", 3, "", ")" + forty_one + R"(", ")" +
           forty + R"("]})",
       Lists{{"a1"}, {"mentor", forty}},
       "   ✅ Extracted 1 themes, 2 tropes\n      Themes: a1\n      Tropes: mentor · " + forty + "\n"},
      {"Themes: [\"grief\", \"hope\"]\nTROPES: mentor, chosen one",
       Lists{{"grief", "hope"}, {"mentor", "chosen one"}},
       "   ✅ Extracted 2 themes, 2 tropes\n      Themes: grief · hope\n      Tropes: mentor · chosen one\n"},
      {"  tropes: slow burn ,, " + forty_one + "\nthemes: old\nTHEMES: new",
       Lists{{"new"}, {"slow burn"}},
       "   ✅ Extracted 1 themes, 1 tropes\n      Themes: new\n      Tropes: slow burn\n"},
      // A JSON reply with empty lists falls back to the lines (and finds nothing in them).
      {R"({"themes": [], "tropes": []})", std::nullopt,
       "   ⚠️ Could not parse themes/tropes from GPT response\n"
       "      Response: \"{\\\"themes\\\": [], \\\"tropes\\\": []}\"\n"},
      // "Themes" present but not a list: "themes" is not consulted.
      {R"({"Themes": "grief", "themes": ["hope"]})", std::nullopt,
       "   ⚠️ Could not parse themes/tropes from GPT response\n"
       "      Response: \"{\\\"Themes\\\": \\\"grief\\\", \\\"themes\\\": [\\\"hope\\\"]}\"\n"},
      {"```json\n{\"themes\": [\"grief\"]}\n```", std::nullopt,
       "   ⚠️ Could not parse themes/tropes from GPT response\n"
       "      Response: \"```json\\n{\\\"themes\\\": [\\\"grief\\\"]}\\n```\"\n"},
      {"no idea", std::nullopt,
       "   ⚠️ Could not parse themes/tropes from GPT response\n      Response: \"no idea\"\n"},
  };
  for (const auto& c : cases) {
    // Captured anew for each row, so a log line can't run over into the next comparison.
    testing::internal::CaptureStdout();
    auto got = parse_themes_and_tropes(c.reply);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(got, c.want) << c.reply;
    EXPECT_EQ(out, c.log) << c.reply;
  }
}

}  // namespace
}  // namespace scanner::processor
