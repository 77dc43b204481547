// The pure parts of the fixer steps: the validation verdict, the generate-or-rewrite choice and
// the cleaning of a fix reply.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "scanner/processor/gpt_fixes.h"

namespace {

namespace sp = scanner::processor;

// Doubt counts as valid: only a real JSON false, or the text "valid": false inside prose, rejects
// the description. The string "false" therefore leaves it valid. A rejection read from prose
// carries a fixed reason, and a reason that is not a string becomes empty.
TEST(ValidationReply, JsonAndProseVerdicts) {
  struct Case {
    std::string reply;
    bool valid;
    std::string reason;
  } cases[] = {
      {R"({"valid": true, "reason": ""})", true, ""},
      {R"({"valid": false, "reason": "wrong book"})", false, "wrong book"},
      {R"({"valid": false})", false, ""},
      {R"({"valid": "false", "reason": "x"})", true, "x"},  // not a boolean: valid
      {R"({"valid": false, "reason": 3})", false, ""},
      {R"(["valid"])", true, ""},
      {R"(  Looks fine: {"VALID":TRUE}  )", true, ""},
      {R"(I'd say "valid": false here)", false, "Description may not match the book"},
  };
  for (const auto& c : cases) {
    const sp::DescriptionVerdict v = sp::read_validation_reply(c.reply);
    EXPECT_EQ(v.valid, c.valid) << c.reply;
    EXPECT_EQ(v.reason, c.reason) << c.reply;
  }
}

// The length is measured after tags are removed and the ends trimmed. In the two-paragraph row, 50
// letters, one blank and 49 letters make exactly 100, so the text is rewritten and not generated.
// "CLICK HERE" forces generation at any length shown, but not when tags split the phrase.
TEST(FixMode, GenerateBelowOneHundredStrippedBytesOrForACallToAction) {
  struct Case {
    std::optional<std::string> description;
    bool generate;
  } cases[] = {
      {std::nullopt, true},
      {"", true},
      {std::string(99, 'a'), true},
      {std::string(100, 'a'), false},
      {" \n" + std::string(100, 'a') + "\t ", false},
      {"<p>" + std::string(99, 'a') + "</p>", true},
      {"<p>" + std::string(50, 'a') + "</p><p>" + std::string(49, 'b') + "</p>", false},  // the inner tags become a blank
      {std::string(120, 'a') + " CLICK HERE", true},
      {std::string(120, 'a') + " click<b></b>here", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sp::wants_generated_description(c.description), c.generate) << c.description.value_or("(none)");
}

// The length is checked last: 49 letters in quotes are 51 bytes on arrival and still fail. Double
// quotes are stripped before single ones, each kind once, so double quotes inside single ones
// survive.
TEST(FixReply, CleaningSteps) {
  const std::string text = "A lighthouse keeper finds a sealed letter that rewrites her island's past.";
  struct Case {
    // Labels the row in failure messages, since several replies differ only in their wrapping.
    const char* name;
    std::string reply;
    std::string want;  // empty: too short
  } cases[] = {
      {"plain", "  " + text + "  ", text},
      {"object with description", R"({"description": ")" + text + R"(", "text": "no"})", text},
      {"object with content only", R"({"content": ")" + text + R"("})", text},
      {"object without the keys is kept whole", R"({"summary": ")" + text + R"("})", R"({"summary": ")" + text + R"("})"},
      {"fenced", "```\n" + text + "\r\n```", text},
      {"fence of two lines is left alone", "```\n" + text, "```\n" + text},
      {"double then single quotes", "\"\"'" + text + "'\"", text},
      {"single outside double stays quoted", "'\"" + text + "\"'", "\"" + text + "\""},
      {"49 bytes", "\"" + std::string(49, 'z') + "\"", ""},
      {"50 bytes", std::string(50, 'z'), std::string(50, 'z')},
  };
  for (const auto& c : cases) {
    auto got = sp::clean_fix_reply(c.reply);
    if (c.want.empty()) {
      // An ASSERT leaves the whole test, so the rows after the first wrong outcome are not tried;
      // it also keeps error() and value() from being read on the wrong kind of result.
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error(), "Generated description too short") << c.name;
    } else {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error();
      EXPECT_EQ(got.value(), c.want) << c.name;
    }
  }
}

}  // namespace
