// Reading the model's age answer and completing age tags.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "age_rating_resolver/reply.h"

namespace {

using age_rating_resolver::AgeRatingOutput;
using age_rating_resolver::ensure_required_tags;
using age_rating_resolver::parse_gpt_response;
using Tags = std::vector<std::string>;

// The families are checked in the order age, content rating, reading age, and their defaults are
// "age-adult", "rated-pg" and "age-rec-16". Given tags stay in place, duplicates included. The
// tests are case-sensitive and look at how a tag starts: "age-teensy" counts as an age tag because
// it begins with "age-teens", while "age-teen" does not, and a bare "age-rec-" already satisfies
// the reading-age family.
TEST(EnsureRequiredTags, AppendsOnlyTheMissingFamiliesInFixedOrder) {
  struct Case {
    Tags in;
    Tags want;
  } cases[] = {
      {{}, {"age-adult", "rated-pg", "age-rec-16"}},
      {{"age-childrens"}, {"age-childrens", "rated-pg", "age-rec-16"}},
      {{"age-adult", "age-adult"}, {"age-adult", "age-adult", "rated-pg", "age-rec-16"}},
      {{"rated-x"}, {"rated-x", "age-adult", "age-rec-16"}},
      {{"age-teen"}, {"age-teen", "age-adult", "rated-pg", "age-rec-16"}},
      {{"age-teensy"}, {"age-teensy", "rated-pg", "age-rec-16"}},
      {{"AGE-ADULT", "Rated-G"}, {"AGE-ADULT", "Rated-G", "age-adult", "rated-pg", "age-rec-16"}},
      {{"age-rec-"}, {"age-rec-", "age-adult", "rated-pg"}},
      {{"for-kids", "age-rec-6", "zz", "rated-g", "age-middle-grade"},
       {"for-kids", "age-rec-6", "zz", "rated-g", "age-middle-grade"}},
      // "age-rec-3" is no age tag: an added tag never satisfies a later test, nor does a
      // reading-age tag count as an age tag.
      {{"age-rec-3", " age-adult"}, {"age-rec-3", " age-adult", "age-adult", "rated-pg"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ensure_required_tags(c.in), c.want) << testing::PrintToString(c.in);
}

// The sources come from the caller and not from the model's answer, so parsed results must carry
// this list unchanged.
const Tags kSources = {"existing_metadata", "Goodreads"};

// An answer may be an object or an array. The array order is category, minimum age, rating, tags,
// confidence, reasoning, kids flag, and it may stop after the rating. What is left out becomes no
// age, no tags, "medium", an empty reasoning and false; the flag is not derived from the category,
// so "Children's 6-8" without it still gives false. Unknown object fields are ignored. An audience
// tag already present suppresses the added one even if it does not fit the category, but
// "For-Kids" does not count because of its capitals.
TEST(ParseGptResponse, ReadsFencedAndBareAnswersIntoCompleteResults) {
  struct Case {
    std::string answer;
    AgeRatingOutput want;
  } cases[] = {
      {R"({"age_category":"Adult","content_rating":"R"})",
       {"Adult", std::nullopt, "R", {"age-adult", "rated-pg", "age-rec-16", "not-for-kids"}, "medium", "", kSources,
        false}},
      {R"({"age_category":"Children's 6-8","content_rating":"G","age_tags":[]})",
       {"Children's 6-8", std::nullopt, "G", {"age-adult", "rated-pg", "age-rec-16", "for-kids"}, "medium", "",
        kSources, false}},
      {"Here you go:\n```json\n{\"age_category\":\"Teen 13-17\",\"min_age\":12,\"content_rating\":\"PG-13\","
       "\"age_tags\":[\"age-teens\",\"rated-pg13\",\"age-rec-14\",\"for-teens\"],\"confidence\":\"high\","
       "\"reasoning\":\"r\",\"intended_for_kids\":false,\"extra\":{\"x\":[1,2]}}\n```\nHope this helps.",
       {"Teen 13-17", 12, "PG-13", {"age-teens", "rated-pg13", "age-rec-14", "for-teens"}, "high", "r", kSources,
        false}},
      // An unclosed JSON fence is read to the end; trailing white space is fine.
      {"```json\n{\"age_category\":\"Young Adult\",\"min_age\":null,\"content_rating\":\"PG\","
       "\"intended_for_kids\":null}\n \n",
       {"Young Adult", std::nullopt, "PG", {"age-adult", "rated-pg", "age-rec-16", "for-ya"}, "medium", "", kSources,
        false}},
      // A plain fence: the part between the first two marks.
      {"```\n[\"Childrens 6-8\", 7, \"G\", [\"For-Kids\"], null, \"why\", true]\n```",
       {"Childrens 6-8", 7, "G", {"For-Kids", "age-adult", "rated-pg", "age-rec-16", "for-kids"}, "medium", "why",
        kSources, true}},
      {R"(["young adult", 255, "X"])",
       {"young adult", 255, "X", {"age-adult", "rated-pg", "age-rec-16", "not-for-kids"}, "medium", "", kSources,
        false}},
      {R"({"age_category":"Teen","content_rating":"PG","age_tags":["not-for-kids"],"min_age":0})",
       {"Teen", 0, "PG", {"not-for-kids", "age-adult", "rated-pg", "age-rec-16"}, "medium", "", kSources, false}},
      {R"({"age_category":"","content_rating":"","age_tags":["for-ya"]})",
       {"", std::nullopt, "", {"for-ya", "age-adult", "rated-pg", "age-rec-16"}, "medium", "", kSources, false}},
  };
  for (const auto& c : cases) {
    auto got = parse_gpt_response(c.answer, kSources);
    ASSERT_TRUE(got.ok()) << c.answer << "\n" << got.error();
    // Comparing whole records also checks the order of the tags: given ones first, then the
    // missing families, then the audience tag.
    EXPECT_EQ(got.value(), c.want) << c.answer;
  }
}

// The match is case-sensitive. "Children" is enough for "for-kids", but "Teen" alone is not enough
// for "for-teens", and a category that matches nothing, the empty one included, falls back to
// "not-for-kids".
TEST(ParseGptResponse, AudienceTagFollowsTheCategoryWhenMissing) {
  struct Case {
    std::string category;
    std::string want;
  } cases[] = {{"Children's 0-2", "for-kids"}, {"Childrens 6-8", "for-kids"}, {"Children", "for-kids"},
               {"children's 6-8", "not-for-kids"}, {"Young Adult", "for-ya"}, {"young adult", "not-for-kids"},
               {"Teen 13-17", "for-teens"}, {"Teen", "not-for-kids"}, {"Adult", "not-for-kids"},
               {"", "not-for-kids"}};
  for (const auto& c : cases) {
    // The category is pasted into the JSON unescaped, so a case must not hold a double quote or a
    // backslash. The answer has no tags of its own.
    auto got = parse_gpt_response(R"({"age_category":")" + c.category + R"(","content_rating":"G"})", {});
    ASSERT_TRUE(got.ok()) << got.error();
    // The audience tag is added after the three required families, so it is the last entry.
    EXPECT_EQ(got.value().age_tags.back(), c.want) << c.category;
  }
}

TEST(ParseGptResponse, MalformedAnswersFailWithTheCleanedText) {
  // A valid object without its closing brace: each case that uses it appends a further member or
  // the brace itself, so the fault lies in the appended part.
  const std::string ok_head = R"({"age_category":"Adult","content_rating":"R")";
  // Numbers must be written as integers that fit 0 to 255: 12.0 and 1e1 fail although their values
  // are whole. A repeated key, a null tag list and text after the closing brace fail too. The JSON
  // fence mark is matched in lower case, so "```JSON" is read as a plain fence, and the word
  // "JSON" stays in the text and breaks the parse.
  struct Case {
    std::string answer;
    std::string raw;  // the cleaned text quoted at the end of the error
  } cases[] = {
      {ok_head + R"(,"min_age":12.5})", ok_head + R"(,"min_age":12.5})"},
      {ok_head + R"(,"min_age":-1})", ok_head + R"(,"min_age":-1})"},
      {ok_head + R"(,"min_age":300})", ok_head + R"(,"min_age":300})"},
      {ok_head + R"(,"min_age":"12"})", ok_head + R"(,"min_age":"12"})"},
      {ok_head + R"(,"min_age":12.0})", ok_head + R"(,"min_age":12.0})"},
      {ok_head + R"(,"min_age":1e1})", ok_head + R"(,"min_age":1e1})"},
      {ok_head + R"(,"intended_for_kids":"true"})", ok_head + R"(,"intended_for_kids":"true"})"},
      {ok_head + R"(,"age_tags":null})", ok_head + R"(,"age_tags":null})"},
      {ok_head + R"(,"age_tags":["a",1]})", ok_head + R"(,"age_tags":["a",1]})"},
      {ok_head + R"(,"confidence":3})", ok_head + R"(,"confidence":3})"},
      {ok_head + R"(,"reasoning":false})", ok_head + R"(,"reasoning":false})"},
      {ok_head + R"(,"content_rating":"G"})", ok_head + R"(,"content_rating":"G"})"},
      {R"({"age_category":"Adult"})", R"({"age_category":"Adult"})"},
      {R"({"age_category":null,"content_rating":"R"})", R"({"age_category":null,"content_rating":"R"})"},
      {R"(["Adult", 18])", R"(["Adult", 18])"},
      {R"(["Adult",18,"R",[],"high","why",false,"eighth"])", R"(["Adult",18,"R",[],"high","why",false,"eighth"])"},
      {ok_head + "} {}", ok_head + "} {}"},
      {ok_head + "} That is all.", ok_head + "} That is all."},
      {"\"Adult\"", "\"Adult\""},
      {"```JSON\n" + ok_head + "}\n```", "JSON\n" + ok_head + "}"},
      {"", ""},
      {" \n\t ", ""},
  };
  for (const auto& c : cases) {
    auto got = parse_gpt_response(c.answer, kSources);
    ASSERT_FALSE(got.ok()) << c.answer;
    EXPECT_THAT(got.error(), testing::StartsWith("Failed to parse GPT age rating response: ")) << c.answer;
    // The error quotes the text after fences and outer white space are removed, not the answer as
    // received: an answer of nothing but white space is quoted as empty.
    EXPECT_THAT(got.error(), testing::EndsWith(". Raw: " + c.raw)) << c.answer;
  }
  // The fault of an answer of the wrong shape names the expected record.
  auto wrong = parse_gpt_response("\"Adult\"", {});
  EXPECT_THAT(wrong.error(), testing::HasSubstr("struct GptAgeResponse"));
}

}  // namespace
