// Reading model replies: the JSON cut out of a fenced reply, the approved-vocabulary filters and
// the description operation's reply reader.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "gpt_consolidated/description.h"
#include "gpt_consolidated/reply.h"

namespace {

using Texts = std::vector<std::string>;

TEST(ExtractJson, FencesAndPlainText) {
  // An opening fence with no closing one takes the rest of the reply, which may be cut-off JSON or
  // nothing at all. Judging whether the result is valid is left to the caller.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  {\"a\":1}  ", "{\"a\":1}"},
      {"Here you go:\n```json\n{\"a\":1}\n```\nthanks", "{\"a\":1}"},
      {"```\n[1]\n```", "[1]"},
      {"```JSON\n{}\n```", "JSON\n{}"},  // upper-case word stays in front
      {"text ```json", ""},
      {"```json\n{\"open\": true", "{\"open\": true"},
      {"no fence", "no fence"},
  };
  for (const auto& c : cases) EXPECT_EQ(gpt_consolidated::extract_json(c.in), c.want) << c.in;
}

TEST(ApprovedVocabulary, GenresIgnoreAsciiCaseOnlyAndTagsMatchExactly) {
  // The output keeps the order and repeats of the input but uses the approved spelling. "sCIENCE
  // fICTION" is accepted, while the same name with a trailing space is not.
  EXPECT_EQ(gpt_consolidated::approved_genres_in(
                Texts{"fantasy", "FANTASY", "Space Opera", "Science Fiction ", "sCIENCE fICTION", "CHILDREN'S 0-2"}),
            (Texts{"Fantasy", "Fantasy", "Science Fiction", "Children's 0-2"}));
  // Without trimming, " cozy" is dropped for its leading space. "age-adult" passes the same filter
  // as the subject tags.
  EXPECT_EQ(gpt_consolidated::approved_tags_in(Texts{"Epic-Fantasy", "epic fantasy", "epic-fantasy", "survival",
                                                     " cozy", "age-adult", "dna:pacing:fast"}),
            (Texts{"epic-fantasy", "survival", "age-adult"}));
}

TEST(DescriptionReply, ReadsJsonProseAndRefusals) {
  const std::string long_text = "A lighthouse keeper finds a sealed letter that rewrites her island's past.";
  // One character under the accepted minimum of 50.
  const std::string t49(49, 'x');
  // The rows fix which key is used. A string under description is final even when too short, so a
  // good text beside it doesn't rescue the reply; a number there is passed over and text is read.
  // Quotes are stripped at the outer ends alone: in the first row the opening quote goes, but the
  // later one stays because the reply ends in a brace.
  struct Case {
    const char* name;
    std::string reply;
    bool no_description;
    std::optional<gpt_consolidated::DescriptionOutput> want;  // none: fails with `error`
    std::string error;
  } cases[] = {
      {"prose for a book with a description", "  \"" + long_text + "\" {\"x\":1}", false,
       gpt_consolidated::DescriptionOutput{long_text + "\" {\"x\":1}", std::nullopt, true, false}, ""},
      {"prose for a book without one", long_text, true,
       gpt_consolidated::DescriptionOutput{long_text, std::nullopt, false, true}, ""},
      {"short prose", "too short", false, std::nullopt, "Failed to parse description response"},
      {"a lone JSON string", "\"" + long_text + "\"", false, std::nullopt, "Generated description too short"},
      {"text key and typed flags", "```json\n{\"text\": \" \\\"" + long_text +
                                       "\\\" \", \"was_valid\": false, \"invalid_reason\": \"wrong book\", "
                                       "\"was_generated\": true}\n```",
       false, gpt_consolidated::DescriptionOutput{long_text, "wrong book", false, true}, ""},
      {"flags of the wrong type take defaults", "{\"content\": \"" + long_text +
                                                     "\", \"was_valid\": \"false\", \"invalid_reason\": null}",
       false, gpt_consolidated::DescriptionOutput{long_text, std::nullopt, true, false}, ""},
      {"description beats text", "{\"text\": \"" + long_text + "\", \"description\": \"" + t49 + "\"}", true,
       std::nullopt, "Generated description too short"},
      {"a number under description falls through to text", "{\"description\": 5, \"text\": \"" + long_text + "\"}",
       true, gpt_consolidated::DescriptionOutput{long_text, std::nullopt, false, true}, ""},
  };
  for (const auto& c : cases) {
    auto got = gpt_consolidated::parse_description_response(c.reply, c.no_description);
    // An empty want means failure, and the message tells the two kinds apart: unreadable prose or
    // a description below the minimum.
    if (!c.want) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error(), c.error) << c.name;
      // A failed result holds no output, so the field checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error();
    // Fields are compared one by one so that a failure shows which of them differs.
    EXPECT_EQ(got->description, c.want->description) << c.name;
    EXPECT_EQ(got->invalid_reason, c.want->invalid_reason) << c.name;
    EXPECT_EQ(got->was_valid, c.want->was_valid) << c.name;
    EXPECT_EQ(got->was_generated, c.want->was_generated) << c.name;
  }
}

}  // namespace
