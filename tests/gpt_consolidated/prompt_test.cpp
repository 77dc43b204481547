// The classification prompt's book block and the description operation's prompts and reply
// reader.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "genres.h"
#include "gpt_consolidated/classify.h"
#include "gpt_consolidated/description.h"
#include "platform/text.h"

namespace {

using namespace gpt_consolidated;
using testing::HasSubstr;
using testing::StartsWith;

// The prompt after the fixed instructions.
std::string block(const ClassifyInput& in) {
  // Removes the fixed instructions so the tests can compare the book's own part exactly, blank
  // lines included. The prefix check comes first because substr cuts by length alone and would
  // return a misplaced piece if the prompt began differently.
  const std::string p = build_classify_prompt(in);
  const std::string& head = classification_system_text();
  EXPECT_TRUE(p.starts_with(head));
  return p.substr(head.size());
}

TEST(ClassifyPrompt, BookBlock) {
  // The values are positional, so they depend on the order of the ClassifyInput fields. The 125
  // minutes print as 125 / 60 = 2 hours and 5 left over, with no zero padding.
  ClassifyInput full{"Glass Harbor", "Ilsa Varden", {"Fantasy", "Mystery"}, std::string("A city of glass."),
                     std::string("Sam Reed"), std::string("Harbor"), std::string("2.5"), std::string("2021"),
                     std::string("Tidal Press"), 125u};
  EXPECT_EQ(block(full),
            "\n\n═══ BOOK TO CLASSIFY ═══\n\nTitle: Glass Harbor\nAuthor: Ilsa Varden\nDescription: A city of glass.\n"
            "Current Genres: Fantasy, Mystery\nNarrator: Sam Reed\nDuration: 2h 5m\nSeries: Harbor #2.5\n"
            "Published: 2021\nPublisher: Tidal Press\n\nReturn the classification JSON.");

  // Designated initializers leave the fields that aren't named empty. That separates an absent
  // text, which gives no line, from an empty one, which gives a label with nothing after it.
  struct Case {
    ClassifyInput in;
    std::string want;
  } cases[] = {
      // Nothing optional: no lines at all.
      {{.title = "T", .author = "A"}, "\n\n═══ BOOK TO CLASSIFY ═══\n\nTitle: T\nAuthor: A\n\nReturn the classification JSON."},
      // Empty texts count as present; a sequence without a series gives no line; 0 minutes.
      {{.title = "T", .author = "A", .description = "", .narrator = "", .series_sequence = "3", .year = "",
        .publisher = "", .duration_minutes = 0u},
       "\n\n═══ BOOK TO CLASSIFY ═══\n\nTitle: T\nAuthor: A\nDescription: \nNarrator: \nDuration: 0h 0m\n"
       "Published: \nPublisher: \n\nReturn the classification JSON."},
      {{.title = "T", .author = "A", .series_name = "Ember", .duration_minutes = 60u},
       "\n\n═══ BOOK TO CLASSIFY ═══\n\nTitle: T\nAuthor: A\nDuration: 1h 0m\nSeries: Ember\n\n"
       "Return the classification JSON."},
  };
  for (const auto& c : cases) EXPECT_EQ(block(c.in), c.want);
}

TEST(ClassifyPrompt, DescriptionCutAtEightHundredCharacters) {
  std::string text;
  // One round is 4 characters in 1 + 2 + 3 + 4 = 10 bytes. A cut at 800 characters therefore keeps
  // 200 whole rounds, or 2,000 bytes, and ends on the emoji. A cut at 800 bytes would keep just
  // 320 characters.
  for (int i = 0; i < 250; ++i) text += "aé漢😀";  // 1,000 characters of 1 to 4 bytes
  ClassifyInput in{.title = "T", .author = "A", .description = text};
  const std::string b = block(in);
  // 13 is the length of the label "Description: ". The sample holds no line break, so the next one
  // marks the end of the cut text.
  const auto start = b.find("Description: ") + 13;
  const std::string cut = b.substr(start, b.find('\n', start) - start);
  EXPECT_EQ(platform::text::char_count(cut), 800u);
  EXPECT_TRUE(platform::text::is_valid_utf8(cut));
  EXPECT_TRUE(text.starts_with(cut));
  EXPECT_TRUE(cut.ends_with("😀"));
}

TEST(ClassifyPrompt, InstructionsOfferTheApprovedGenresButThePlainChildrens) {
  const std::string& t = classification_system_text();
  EXPECT_TRUE(t.starts_with("\n"));
  EXPECT_TRUE(t.ends_with("}\n"));
  // The plain "Children's" is left out because a substring search would find it inside the
  // age-banded names in any case.
  for (std::string_view g : genres::APPROVED_GENRES)
    if (g != "Children's") {
      EXPECT_THAT(t, HasSubstr(std::string(g))) << g;
    }
  // The comma makes this look for the bare name as a list item; "Children's 6-8," has a space at
  // that place and doesn't match.
  EXPECT_EQ(t.find("Children's,"), std::string::npos);
  for (const char* heading : {"SECTION 1: GENRES", "SECTION 2: TAGS", "SECTION 3: AGE RATING",
                              "SECTION 4: BOOK DNA FINGERPRINT", "SECTION 5: THEMES & TROPES", "OUTPUT FORMAT"})
    EXPECT_THAT(t, HasSubstr(heading));
}

TEST(DescriptionPrompt, ChoiceByTrimmedLength) {
  const std::string fifty(50, 'd');
  // 56 bytes in all but 49 once trimmed, so measuring the raw text would pick the other prompt.
  const std::string padded49 = "   " + std::string(49, 'd') + "\n\n\n\n";
  // Trimmed text of 50 characters or more is sent for processing, and anything shorter or absent
  // asks for a new description. Trimming serves the measurement alone: the second row's prompt
  // still shows the spaces around the text.
  struct Case {
    std::optional<std::string> description;
    std::vector<std::string> genres;
    std::string want;
  } cases[] = {
      {fifty, {"Fantasy", "Horror"},
       "Analyze and process this audiobook description.\n\nBOOK INFO:\nTitle: \"T\"\nAuthor: A\n"
       "Genres: Fantasy, Horror\n\nEXISTING DESCRIPTION:\n" + fifty + "\n\nSTEP 1"},
      {" " + fifty + " ", {}, "Genres: Unknown\n\nEXISTING DESCRIPTION:\n " + fifty + " \n\nSTEP 1"},
      {padded49, {}, "Write a brief audiobook description for \"T\" by A.\nGenre: Unknown\n\nRULES:"},
      {std::nullopt, {"Horror"}, "Write a brief audiobook description for \"T\" by A.\nGenre: Horror\n\nRULES:"},
  };
  for (const auto& c : cases) {
    const std::string p = build_description_prompt("T", "A", c.genres, c.description);
    EXPECT_THAT(p, HasSubstr(c.want));
    EXPECT_TRUE(p.ends_with("}")) << p;
  }
}

TEST(DescriptionReply, Readings) {
  const std::string long_text(60, 'w');
  // no_description supplies the flags the reply lacks: true gives was_valid false and
  // was_generated true, false gives the reverse. A flag of the wrong type, such as "false" in
  // quotes, counts as lacking. A reply that isn't valid JSON as a whole is taken as prose if it is
  // long enough, hence the row with trailing text. A lone JSON string does parse but has no
  // description key, so it fails as too short.
  struct Case {
    std::string reply;
    bool no_description;
    std::optional<DescriptionOutput> want;
    std::string error;
  } cases[] = {
      {R"({"was_valid": false, "invalid_reason": "wrong book", "description": "  \")" + long_text +
           R"(\"  ", "was_generated": true})",
       false, DescriptionOutput{long_text, "wrong book", false, true}, ""},
      {R"({"text": ")" + long_text + R"("})", false, DescriptionOutput{long_text, std::nullopt, true, false}, ""},
      {R"({"content": ")" + long_text + R"(", "was_valid": "false"})", true,
       DescriptionOutput{long_text, std::nullopt, false, true}, ""},
      {R"({"description": 5, "content": ")" + long_text + R"("})", false,
       DescriptionOutput{long_text, std::nullopt, true, false}, ""},
      // Prose: the whole reply, for a book with and without a description.
      {"  \"" + long_text + " {\"a\": 1}\"  ", false,
       DescriptionOutput{long_text + " {\"a\": 1}", std::nullopt, true, false}, ""},
      {long_text, true, DescriptionOutput{long_text, std::nullopt, false, true}, ""},
      {"Too short, sorry.", false, std::nullopt, "Failed to parse description response"},
      {"\"" + long_text + "\"", false, std::nullopt, "Generated description too short"},
      {R"({"description": ")" + std::string(49, 'x') + R"("})", false, std::nullopt, "Generated description too short"},
      {R"({"description": "ok"} trailing)" + long_text, false,
       DescriptionOutput{R"({"description": "ok"} trailing)" + long_text, std::nullopt, true, false}, ""},
  };
  for (const auto& c : cases) {
    const auto r = parse_description_response(c.reply, c.no_description);
    if (c.want) {
      // ASSERT stops the test here, so value() is not reached on a failed result.
      ASSERT_TRUE(r.ok()) << c.reply << ": " << r.error();
      EXPECT_EQ(r.value(), *c.want) << c.reply;
    } else {
      ASSERT_FALSE(r.ok()) << c.reply;
      EXPECT_EQ(r.error(), c.error) << c.reply;
    }
  }
}

}  // namespace
