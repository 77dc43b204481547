// The description, tag and genre commands of the language model end to end through the built
// quillane-harness binary, against the fake OpenAI API on 127.0.0.1 with HOME in a temporary
// folder. The settings copy travels as the `config` argument; no settings file is read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "fakes/openai.h"
#include "support/test_support.h"

namespace {

using nlohmann::json;
using test_support::HarnessRun;
using testing::HasSubstr;
using testing::StartsWith;
using namespace std::chrono_literals;

// config() sends this key by default and the fake API is built with it, so the two sides agree.
constexpr const char* kKey = "sk-proj-Fixers7Key8Harness9";
// The text of the batch commands for descriptions. assign_tags_single answers a shorter one, which
// its own test spells out.
constexpr const char* kNoKeyText = "OpenAI API key not configured. Go to Settings to add it.";
// A reply long enough to stand as a description (at least 50 bytes).
constexpr const char* kLongText =
    "A lighthouse keeper finds a sealed letter that rewrites the history of her island.";

// Builds the settings that travel with each call. Passing std::nullopt leaves the key field out
// altogether, which is another case than an empty key; the tests use both.
json config(std::optional<std::string> key = kKey) {
  json c = {{"abs_base_url", ""},   {"abs_api_token", ""},      {"abs_library_id", ""},
            {"backup_tags", true}, {"genre_enforcement", true}};
  if (key) c["openai_api_key"] = *key;
  return c;
}

// Genres and description are passed as JSON so that a test can also give null. The author is
// fixed, and the expected prompts rely on that name.
json book(const std::string& id, const std::string& title, json genres, json description) {
  return {{"id", id}, {"title", title}, {"author", "Ana Vell"}, {"genres", genres}, {"description", description}};
}

// The "batch-progress" payloads among the broadcast lines the harness printed.
std::vector<json> batch_events(const std::string& err) {
  std::vector<json> out;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    // Parsing without exceptions turns a line that is not JSON into a discarded value, which is no
    // object and is skipped. Log lines may therefore stand between the events, and the order of
    // the events is kept.
    const json j = json::parse(line, nullptr, false);
    if (j.is_object() && j.value("event", "") == "batch-progress") out.push_back(j["payload"]);
  }
  return out;
}

// Returns the limit as JSON text, so the number 500 gives 500 while a string would keep its
// quotes. The result is empty when the body is no object or has no such field.
std::string body_max_tokens(const fakes::OpenAiRequest& r) {
  const json b = json::parse(r.body, nullptr, false);
  return b.is_object() && b.contains("max_tokens") ? b["max_tokens"].dump() : "";
}

// Points the harness at a fake API of its own for each test, through an environment variable that
// the child processes inherit.
class LlmFixers : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied into a string because the pointer from getenv may no longer be valid
    // after the setenv below.
    if (const char* old = std::getenv("QUILLANE_OPENAI_URL")) old_url_ = old;
    setenv("QUILLANE_OPENAI_URL", openai_.base_url().c_str(), 1);
  }
  void TearDown() override {
    // Lets go of replies still held back, so that none is pending when the fake is destroyed, and
    // then puts the variable back as it was, including the case that it was not set.
    openai_.release_hangs();
    if (old_url_) setenv("QUILLANE_OPENAI_URL", old_url_->c_str(), 1);
    else unsetenv("QUILLANE_OPENAI_URL");
  }
  // Returns the outcome whatever it is; tests that expect a failure call this instead of ok().
  HarnessRun invoke(const std::string& name, const json& args, std::string* err = nullptr) {
    return test_support::run_harness(QP_HARNESS_BIN, name, args.dump(), err);
  }
  // Reports a failed command and still returns, since a function with a result cannot use ASSERT.
  // Text that is not JSON comes back as a discarded value rather than as an exception.
  json ok(const std::string& name, const json& args, std::string* err = nullptr) {
    const HarnessRun r = invoke(name, args, err);
    EXPECT_EQ(r.status, 0) << name << ": " << r.result;
    return json::parse(r.result, nullptr, false);
  }
  // The requests whose prompt holds `part`.
  std::vector<fakes::OpenAiRequest> requests_with(const std::string& part) {
    // Looks requests up by what their prompt says. Books are handled at the same time, so the
    // position of a request in the log says nothing about its book.
    std::vector<fakes::OpenAiRequest> out;
    for (auto& r : openai_.requests())
      if (r.prompt.find(part) != std::string::npos) out.push_back(r);
    return out;
  }

  test_support::ScopedHome home_;
  fakes::FakeOpenAi openai_{kKey};
  std::optional<std::string> old_url_;
};

// ---------------------------------------------------------------------------------------------
// Description fixer

TEST_F(LlmFixers, FixerGeneratePromptIsExact) {
  openai_.set_default({.text = kLongText});
  // A null description goes straight to the fix step: the single request counted below leaves no
  // room for a validation call.
  const json got = ok("fix_descriptions_with_gpt",
                      {{"books", {book("b1", "Ember Road", json::array(), nullptr)}}, {"config", config()}, {"force", false}});
  const json want = {{"results",
                      {{{"id", "b1"},
                        {"title", "Ember Road"},
                        {"original_description", nullptr},
                        {"new_description", kLongText},
                        {"was_bad", true},
                        {"fixed", true},
                        {"mismatch_reason", "No description"},
                        {"extracted_narrator", nullptr},
                        {"error", nullptr}}}},
                     {"total_fixed", 1},
                     {"total_skipped", 0},
                     {"total_failed", 0}};
  EXPECT_EQ(got, want);
  const auto reqs = openai_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].model, "gpt-4o-mini");
  EXPECT_EQ(body_max_tokens(reqs[0]), "500");
  // The whole prompt is compared, so any change of wording or line breaks shows. The empty genre
  // list appears as "Unknown".
  EXPECT_EQ(reqs[0].prompt,
            "Write a brief audiobook description for \"Ember Road\" by Ana Vell.\n"
            "Genre: Unknown\n"
            "\n"
            "RULES:\n"
            "1. Write 2-3 sentences summarizing the book's premise\n"
            "2. Use third person, present tense\n"
            "3. Be factual - only include what you know about this book\n"
            "4. Target 150-250 characters\n"
            "5. Focus on plot/premise, not praise\n"
            "6. If you don't know this book well, write a generic but accurate description based on the genre\n"
            "\n"
            "Return ONLY the description text.");
}

TEST_F(LlmFixers, FixerChoosesGenerateOrRewriteByTheTagStrippedLength) {
  openai_.set_default({.text = kLongText});
  // Markup makes the rule-based test reject each description, so the fix step runs without a
  // validation call; the text between the tags is what the threshold measures.
  const std::string words99 = std::string(98, 'w') + ".";
  // 99 letters and a full stop make 100 bytes, the first length that is rewritten; words99 lies
  // one byte below. The blanks around the paragraph must not count, or the shorter text would
  // reach 100 as well.
  const std::string words100 = std::string(99, 'w') + ".";
  // 14 + 120 = 134 bytes, long enough to be rewritten by length alone. That a new text is
  // generated all the same shows that the call to action decides here.
  const std::string click = "Click HERE to " + std::string(120, 'c');
  // In the third case 49 + 1 + 50 gives 100 only if the inner tag turns into one blank. If it were
  // dropped without trace, the text would have 99 bytes and be generated anew.
  struct Case {
    const char* name;
    std::string description;
    bool rewrite;
  } cases[] = {
      {"99 bytes between tags", "  <p>" + words99 + "</p>  ", false},
      {"100 bytes between tags", "  <p>" + words100 + "</p>  ", true},
      {"100 bytes with an inner tag becoming a blank", "<b>" + std::string(49, 'a') + "<br/>" + std::string(50, 'b') + "</b>", true},
      {"a call to action in another case", "<i>" + click + "</i>", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A number in each title tells the runs apart, because the fake keeps the requests of all
    // earlier cases.
    const std::string title = "Threshold " + std::to_string(++n);
    const json got = ok("fix_descriptions_with_gpt",
                        {{"books", {book("t", title, {"Mystery", "Crime"}, c.description)}},
                         {"config", config()},
                         {"force", false}});
    EXPECT_EQ(got["results"][0]["mismatch_reason"], "Description is too short, contains HTML, or has quality issues")
        << c.name;
    const auto reqs = requests_with("\"" + title + "\" by Ana Vell");
    ASSERT_EQ(reqs.size(), 1u) << c.name;
    // The rewrite prompt carries the description as it was sent, with tags and outer blanks;
    // stripping serves the measurement only. The generation prompt leaves the old text out and
    // names the genres instead.
    if (c.rewrite) {
      EXPECT_THAT(reqs[0].prompt, StartsWith("Rewrite this audiobook description for \"" + title +
                                             "\" by Ana Vell.\n\nEXISTING DESCRIPTION:\n" + c.description +
                                             "\n\nRULES:\n1. Remove HTML tags, encoding errors, promotional text\n"))
          << c.name;
      EXPECT_THAT(reqs[0].prompt, testing::EndsWith("\n\nReturn ONLY the cleaned description text.")) << c.name;
    } else {
      EXPECT_THAT(reqs[0].prompt, StartsWith("Write a brief audiobook description for \"" + title +
                                             "\" by Ana Vell.\nGenre: Mystery, Crime\n\nRULES:\n"))
          << c.name;
    }
  }
  // Four cases and four requests: no book was sent for validation before it was fixed.
  EXPECT_EQ(openai_.request_count(), 4u);
}

TEST_F(LlmFixers, FixerValidationVerdictsNarratorsAndReplyCleaning) {
  // Long enough and free of markup, so the rule-based test lets it through and the model is asked
  // for a verdict.
  const std::string good = "A retired sailor returns to the harbor town where his brother vanished years ago. ";
  auto desc = [&](const std::string& tail) { return good + tail; };
  // These two fragments recognise the kind of call as well as the book. The second occurs in both
  // the generation and the rewrite prompt, so the replies do not depend on which is chosen. The
  // quotes around the title keep "Prose" from matching "Prose Valid".
  auto validation = [](const std::string& title) { return "Title: \"" + title + "\"\nAuthor: Ana Vell\n\nDESCRIPTION TO VALIDATE:\n"; };
  auto fix = [](const std::string& title) { return "description for \"" + title + "\" by Ana Vell"; };
  const std::string long_fix = std::string(kLongText);

  openai_.on_prompt(validation("Narrated"), {.text = R"({"valid": true, "reason": ""})"});
  // The verdict is the string "false", not the boolean, and the book is expected to count as
  // valid.
  openai_.on_prompt(validation("String False"), {.text = R"({"valid": "false", "reason": "no"})"});
  // A verdict without a reason leaves the reason empty. The default text about a possible mismatch
  // appears only for "Prose", whose reply holds no verdict at all.
  openai_.on_prompt(validation("Bool False"), {.text = R"({"valid": false})"});
  // Of the two keys in this reply, the text under "description" is the one used.
  openai_.on_prompt(fix("Bool False"), {.text = R"({"summary": "x", "description": ")" + long_fix + R"("})"});
  openai_.on_prompt(validation("Prose"), {.text = "This one looks wrong to me."});
  // Two layers of quotes, double outside and single inside, both have to be removed to arrive at
  // the expected text.
  openai_.on_prompt(fix("Prose"), {.text = "\"'" + long_fix + "'\""});
  // Not valid JSON, since TRUE is in capitals, and the key is in another case too. Unlike the
  // plain prose above, it is still expected to count as a positive verdict.
  openai_.on_prompt(validation("Prose Valid"), {.text = R"(Sure! {"Valid": TRUE} is my answer)"});
  openai_.on_prompt(validation("Validation Down"), {.status = 500});
  openai_.on_prompt(validation("Short Fix"), {.text = R"({"valid": false, "reason": "wrong book"})"});
  // 49 letters are one short of the minimum of 50. With the quotes the reply has 51 bytes, so the
  // quotes must be removed before the length is measured.
  openai_.on_prompt(fix("Short Fix"), {.text = "\"" + std::string(49, 's') + "\""});
  openai_.on_prompt(validation("Fix Down"), {.text = R"({"valid": false, "reason": "garbage"})"});
  openai_.on_prompt(fix("Fix Down"), {.status = 500});
  openai_.on_prompt(validation("Fenced"), {.text = R"({"valid": false, "reason": "promo"})"});
  // A JSON object without any of the three keys is taken whole, braces and all.
  openai_.on_prompt(fix("Fenced"), {.text = R"({"summary": "the object itself is long enough to be kept whole"})"});

  // The ids are the positions in this list counted from 1. The loop below depends on it when it
  // looks up the original description with the id minus 1.
  const json books = {
      book("1", "Narrated", {"Drama"}, desc("Narrated by Jane Roe and John Poe.")),
      book("2", "String False", {"Drama"}, desc("Read by Sam Lee.")),
      book("3", "Bool False", {"Drama"}, desc("The tide turns.")),
      book("4", "Prose", {"Drama"}, desc("The tide turns again.")),
      book("5", "Prose Valid", {"Drama"}, desc("The tide stays.")),
      book("6", "Validation Down", {"Drama"}, desc("Still water.")),
      book("7", "Short Fix", {"Drama"}, desc("Deep water.")),
      book("8", "Fix Down", {"Drama"}, desc("Dark water.")),
      book("9", "Fenced", {"Drama"}, desc("Cold water.")),
  };
  const json got = ok("fix_descriptions_with_gpt", {{"books", books}, {"config", config()}, {"force", false}});
  ASSERT_EQ(got["results"].size(), 9u) << got;
  // Results arrive in the order in which the books were finished, so they are sorted by id before
  // they are compared.
  std::map<std::string, json> by_id;
  for (const json& r : got["results"]) by_id[r["id"]] = r;

  // A null in error means that this table does not check the field. Books 6 and 8 do have an
  // error, and its beginning is checked after the loop.
  struct Want {
    const char* id;
    bool was_bad, fixed;
    json new_description, reason, narrator, error;
  } wants[] = {
      {"1", false, false, nullptr, nullptr, "Jane Roe; John Poe", nullptr},
      {"2", false, false, nullptr, nullptr, "Sam Lee", nullptr},
      {"3", true, true, long_fix, "", nullptr, nullptr},
      {"4", true, true, long_fix, "Description may not match the book", nullptr, nullptr},
      {"5", false, false, nullptr, nullptr, nullptr, nullptr},
      {"6", false, false, nullptr, nullptr, nullptr, nullptr},
      {"7", true, false, nullptr, "wrong book", nullptr, "Generated description too short"},
      {"8", true, false, nullptr, "garbage", nullptr, nullptr},
      {"9", true, true, R"({"summary": "the object itself is long enough to be kept whole"})", "promo", nullptr, nullptr},
  };
  for (const auto& w : wants) {
    const json& r = by_id[w.id];
    EXPECT_EQ(r["was_bad"], w.was_bad) << w.id;
    EXPECT_EQ(r["fixed"], w.fixed) << w.id;
    EXPECT_EQ(r["new_description"], w.new_description) << w.id;
    EXPECT_EQ(r["mismatch_reason"], w.reason) << w.id;
    // Narrators are taken from the description whatever the verdict on it is: "Jane Roe and John
    // Poe" is split and joined again with a semicolon, for a book that is otherwise left alone.
    EXPECT_EQ(r["extracted_narrator"], w.narrator) << w.id;
    if (!w.error.is_null()) {
      EXPECT_EQ(r["error"], w.error) << w.id;
    }
    EXPECT_EQ(r["original_description"], books[std::stoi(w.id) - 1]["description"]) << w.id;
  }
  // The fix call's own error text already starts with the client's prefix.
  EXPECT_THAT(by_id["8"]["error"].get<std::string>(), StartsWith("GPT API error: GPT API error: "));
  // A validation call that failed is a failure, not a description found good.
  ASSERT_TRUE(by_id["6"]["error"].is_string()) << by_id["6"];
  EXPECT_THAT(by_id["6"]["error"].get<std::string>(), StartsWith("GPT validation error: GPT API error: "));
  // Fixed are 3, 4 and 9, skipped 1, 2 and 5, failed 6, 7 and 8. A failed validation is thus
  // counted as failed although was_bad is false, and the three totals add up to the nine books.
  EXPECT_EQ(got["total_fixed"], 3);
  EXPECT_EQ(got["total_skipped"], 3);
  EXPECT_EQ(got["total_failed"], 3);
  // Validation calls carry the description whole, 200 tokens; the valid books had no fix call.
  const auto v = requests_with(validation("Narrated"));
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(body_max_tokens(v[0]), "200");
  EXPECT_THAT(v[0].prompt, StartsWith("You are validating an audiobook description. Determine if this description is "
                                      "usable for someone browsing a library.\n\nBOOK INFO:\nTitle: \"Narrated\"\n"
                                      "Author: Ana Vell\n\nDESCRIPTION TO VALIDATE:\n" +
                                      desc("Narrated by Jane Roe and John Poe.") + "\n\nANALYZE FOR THESE PROBLEMS:\n"));
  EXPECT_THAT(v[0].prompt, HasSubstr(R"({"valid": true/false, "reason": "brief explanation if invalid, empty if valid"})"));
  // "Validation Down" belongs in this list as well: when the verdict cannot be had, the book is
  // given up and no fix is tried.
  for (const char* title : {"Narrated", "String False", "Prose Valid", "Validation Down"})
    EXPECT_TRUE(requests_with(fix(title)).empty()) << title;
}

TEST_F(LlmFixers, FixerForceSkipsValidationAndKeyAndEmptyBatch) {
  openai_.set_default({.text = kLongText});
  const std::string good =
      "A retired sailor returns to the harbor town where his brother vanished years ago, and finds the "
      "town keeping a secret of its own. Narrated by Jane Roe.";
  // The description is a good one, so it is force alone that has it replaced. The reason names the
  // request, and the one call made is a rewrite, with no validation before it.
  const json got = ok("fix_descriptions_with_gpt",
                      {{"books", {book("f", "Forced", {"Drama"}, good)}}, {"config", config()}, {"force", true}});
  const json& r = got["results"][0];
  EXPECT_EQ(r["mismatch_reason"], "Force refresh requested");
  EXPECT_EQ(r["fixed"], true);
  EXPECT_EQ(r["extracted_narrator"], "Jane Roe");  // reported although the description is replaced
  const auto reqs = openai_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_THAT(reqs[0].prompt, StartsWith("Rewrite this audiobook description for \"Forced\""));

  // A null key means that the field is missing. A missing or empty key is refused, even for an
  // empty batch, so the key is checked first. A single blank is not empty and passes, and with no
  // books the answer is all zeros.
  struct Case {
    json key;
    json books;
    int status;
    std::string want;
  } cases[] = {
      {nullptr, json::array(), 1, kNoKeyText},
      {"", {book("x", "X", json::array(), nullptr)}, 1, kNoKeyText},
      {" ", json::array(), 0, R"({"results":[],"total_fixed":0,"total_skipped":0,"total_failed":0})"},
  };
  for (const auto& c : cases) {
    json cfg = config(std::nullopt);
    if (!c.key.is_null()) cfg["openai_api_key"] = c.key;
    const HarnessRun run = invoke("fix_descriptions_with_gpt", {{"books", c.books}, {"config", cfg}, {"force", false}});
    EXPECT_EQ(run.status, c.status) << c.key;
    EXPECT_EQ(run.result, c.want) << c.key;
  }
  // Still the one request of the forced run: neither the refused calls nor the empty batch reached
  // the API.
  EXPECT_EQ(openai_.request_count(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Tag assignment

constexpr const char* kTaxonomy = R"(SUB-GENRE TAGS:
- Mystery/Thriller: cozy-mystery, police-procedural, legal-thriller, domestic-thriller, noir, whodunit, heist
- Romance: rom-com, historical-romance, paranormal-romance, dark-romance, clean-romance, small-town-romance
- Fantasy: epic-fantasy, urban-fantasy, dark-fantasy, cozy-fantasy, grimdark, portal-fantasy, fairy-tale-retelling
- Sci-Fi: space-opera, dystopian, post-apocalyptic, cyberpunk, time-travel, first-contact, alternate-history
- Horror: gothic, supernatural, psychological-horror, folk-horror, haunted-house, cosmic-horror

MOOD TAGS: atmospheric, cozy, dark, emotional, funny, heartbreaking, heartwarming, hopeful, inspiring, mysterious, romantic, suspenseful, thought-provoking, whimsical

PACING TAGS: fast-paced, slow-burn, page-turner, action-packed, easy-listening

STYLE TAGS: character-driven, plot-driven, unreliable-narrator, multiple-pov, dual-timeline, first-person

ROMANCE TROPES: enemies-to-lovers, friends-to-lovers, second-chance, forced-proximity, fake-relationship, forbidden-love, grumpy-sunshine, only-one-bed, found-family

STORY TROPES: found-family, chosen-one, reluctant-hero, antihero, morally-grey, revenge, quest, survival, underdog, coming-of-age, redemption-arc

CREATURE TAGS: vampires, werewolves, fae, witches, dragons, ghosts, aliens, magic-users

SETTING TAGS: small-town, big-city, academy, college, castle, spaceship, forest

PERIOD TAGS: regency, victorian, medieval, 1920s, wwii, civil-war

THEME TAGS: family, friendship, grief, healing, identity, justice, loyalty, mental-health, trauma, faith

SERIES TAGS: standalone, in-series, trilogy, duology, long-series

AUDIOBOOK TAGS: under-5-hours, 5-10-hours, 10-15-hours, 15-20-hours, over-20-hours, full-cast, author-narrated, great-character-voices

RECOGNITION TAGS: bestseller, award-winner, debut, classic)";

// Builds the complete expected prompt. The duration is passed as a finished line, and the
// description is inserted as given, so the caller supplies the replacement text for a missing one.
std::string tag_prompt(const std::string& title, const std::string& genres, const std::string& duration,
                       const std::string& description) {
  return "You are an audiobook librarian assigning descriptive tags from a controlled taxonomy.\n\nBOOK INFO:\nTitle: " +
         title + "\nAuthor: Ana Vell\nGenres: " + genres + "\n" + duration + "\nDescription: " + description +
         "\n\nAVAILABLE TAGS (use ONLY these exact tags):\n" + kTaxonomy +
         "\n\nINSTRUCTIONS:\n"
         "1. Analyze the book and select 5-15 relevant tags from the lists above\n"
         "2. REQUIRED - Include these:\n"
         "   - One sub-genre tag if it matches the genre\n"
         "   - One mood tag\n"
         "   - One length tag based on duration\n"
         "   - One series tag (standalone, in-series, trilogy, etc.)\n"
         "3. Add trope/theme tags that fit the story\n"
         "4. Use lowercase-hyphenated format exactly as shown\n"
         "5. Do NOT include any age-related tags - age ratings are handled by a separate system\n"
         "\n"
         "Return ONLY a JSON array of tags, nothing else:\n"
         "[\"tag1\", \"tag2\", \"tag3\", ...]";
}

TEST_F(LlmFixers, TagRepliesAreFilteredExactly) {
  // One tag more than the upper end of the 5-15 the prompt asks for. All sixteen are expected
  // back, so the range is a request to the model and not a limit on its reply.
  const json sixteen = {"cozy", "dark", "funny", "noir", "heist", "gothic", "quest", "revenge",
                        "family", "grief", "castle", "forest", "regency", "debut", "classic", "trilogy"};
  // "Cozy" is dropped because case counts, while the repeated "cozy" is kept twice. "age-adult" is
  // accepted although the prompt does not list it. A code fence around the array is removed, but
  // an object, or an array holding a number, fails as a whole. A reply left with no accepted tag
  // is an error too.
  struct Case {
    const char* title;
    fakes::OpenAiReply reply;
    json tags;          // when the book succeeds
    std::string error;  // the start of the error otherwise
  } cases[] = {
      {"Mixed Case", {.text = R"(["Cozy", "cozy", "cozy", "age-adult", "nope"])"}, {"cozy", "cozy", "age-adult"}, ""},
      {"Sixteen", {.text = sixteen.dump()}, sixteen, ""},
      {"Fenced", {.text = "```json\n[\"heist\"]\n```"}, {"heist"}, ""},
      {"Object", {.text = R"({"tags": ["cozy"]})"}, nullptr, "Failed to parse GPT response: invalid type: map"},
      {"Mixed Items", {.text = R"(["cozy", 3])"}, nullptr, "Failed to parse GPT response: invalid type: integer"},
      {"Empty", {.text = "[]"}, nullptr, "GPT returned no valid tags"},
      {"None Approved", {.text = R"(["Cozy", "epic fantasy"])"}, nullptr, "GPT returned no valid tags"},
      {"Server Error", {.status = 500}, nullptr, "GPT API error: GPT API error: "},
  };
  json books = json::array();
  for (const auto& c : cases) {
    // The newline at the end makes the title match as a whole and not as the beginning of a longer
    // one.
    openai_.on_prompt(std::string("Title: ") + c.title + "\n", c.reply);
    books.push_back(book(c.title, c.title, {"Fantasy"}, "d"));
  }
  const json got = ok("assign_tags_with_gpt", {{"books", books}, {"config", config()}});
  ASSERT_EQ(got["results"].size(), std::size(cases)) << got;
  for (const auto& c : cases) {
    json r;
    // The title doubles as the id, so each case finds its result wherever it stands in the answer.
    for (const json& x : got["results"])
      if (x["id"] == c.title) r = x;
    ASSERT_TRUE(r.is_object()) << c.title;
    EXPECT_EQ(r["title"], c.title);
    if (c.error.empty()) {
      EXPECT_EQ(r["suggested_tags"], c.tags) << c.title;
      EXPECT_EQ(r["error"], nullptr) << c.title;
    } else {
      // A failed book still has a result, with an empty tag list and the error text; the command
      // itself succeeds.
      EXPECT_EQ(r["suggested_tags"], json::array()) << c.title;
      EXPECT_THAT(r["error"].get<std::string>(), StartsWith(c.error)) << c.title;
    }
  }
  // "Mixed Case", "Sixteen" and "Fenced" succeed and the other five fail.
  EXPECT_EQ(got["total_success"], 3);
  EXPECT_EQ(got["total_failed"], 5);
}

// The suggestion takes the place of the book's vocabulary and age tags only: the answer names
// the sent tags it replaces, leaving out the user's own and the "dna:" tags.
TEST_F(LlmFixers, TagAnswersNameTheTagsTheyReplace) {
  openai_.set_default({.text = R"(["cozy"])"});
  json b = book("t", "Tagged", {"Fantasy"}, "d");
  // Two of the six are replaced. "favorites", "book club" and the tag with a comma are the user's
  // own, and the "dna:" tag is left out because of its prefix. The answer keeps the order in which
  // the tags were sent.
  b["tags"] = {"favorites", "epic-fantasy", "dna:pace:slow", "Signed, Numbered", "age-adult", "book club"};
  const json got = ok("assign_tags_with_gpt", {{"books", {b}}, {"config", config()}, {"force", false}});
  EXPECT_EQ(got["results"][0]["replaced_tags"], json({"epic-fantasy", "age-adult"}));
  // The array form takes the tags after the six values.
  const json arr = json::array({"a", "Array", "Ana Vell", {"Mystery"}, "", 42, {"mystery", "keepme"}});
  const json got2 = ok("assign_tags_with_gpt", {{"books", {arr}}, {"config", config()}});
  // "mystery" counts as vocabulary although the list in the prompt has only longer tags such as
  // "cozy-mystery". The set of replaceable tags is therefore wider than what the model is offered.
  EXPECT_EQ(got2["results"][0]["replaced_tags"], json({"mystery"}));
}

TEST_F(LlmFixers, TagPromptIsExactWithItsDurationLines) {
  openai_.set_default({.text = R"(["cozy"])"});
  // The values sit on the borders: 299 minutes is still under 5 hours and 300 begins the next
  // range, 600 begins the third, and 1199 is the last minute before 20 hours.
  struct Case {
    json minutes;
    const char* line;
  } cases[] = {
      {nullptr, "Duration: unknown"},         {299, "Duration: under 5 hours"}, {300, "Duration: 5-10 hours"},
      {600, "Duration: 10-15 hours"},        {1199, "Duration: 15-20 hours"},  {1200, "Duration: over 20 hours"},
  };
  json books = json::array();
  for (const auto& c : cases) {
    // The books share the id "d" and differ by title only, for example "Length 300" or "Length
    // null", so they are found through their prompts and not through the results.
    json b = book("d", std::string("Length ") + c.minutes.dump(), json::array(), nullptr);
    b["duration_minutes"] = c.minutes;
    books.push_back(b);
  }
  // The array form with all six values, genres and description given.
  books.push_back(json::array({"arr", "Array Form", "Ana Vell", {"Mystery", "Crime"}, "", 42}));
  const json got = ok("assign_tags_with_gpt", {{"books", books}, {"config", config()}});
  // Six books from the table and the one in array form.
  EXPECT_EQ(got["total_success"], 7);
  for (const auto& c : cases) {
    const std::string title = std::string("Length ") + c.minutes.dump();
    const auto reqs = requests_with("Title: " + title + "\n");
    ASSERT_EQ(reqs.size(), 1u) << title;
    EXPECT_EQ(reqs[0].prompt, tag_prompt(title, "Unknown", c.line, "No description available")) << title;
    EXPECT_EQ(reqs[0].model, "gpt-4o-mini");
    EXPECT_EQ(body_max_tokens(reqs[0]), "500");
  }
  const auto arr = requests_with("Title: Array Form\n");
  ASSERT_EQ(arr.size(), 1u);
  // An empty description stays empty in the prompt. The replacement text seen in the loop above
  // stands for null only.
  EXPECT_EQ(arr[0].prompt, tag_prompt("Array Form", "Mystery, Crime", "Duration: under 5 hours", ""));
}

TEST_F(LlmFixers, SingleTagCommand) {
  // The second tag differs in its capitals and is filtered out, which leaves the single tag
  // expected below.
  openai_.on_prompt("Title: Good\n", {.text = R"(["slow-burn", "Slow-Burn"])"});
  openai_.on_prompt("Title: Bad\n", {.text = "[]"});
  const json base = {{"author", "Ana Vell"}, {"genres", json::array()}};
  // A key of null leaves the field out. In contrast to the batch command, a failure here is the
  // outcome of the command itself, with exit code 1 and the bare text.
  struct Case {
    const char* title;
    json key;
    int status;
    std::string want;
  } cases[] = {
      {"Good", nullptr, 1, "OpenAI API key not configured"},
      {"Good", "", 1, "OpenAI API key not configured"},
      {"Good", kKey, 0, R"(["slow-burn"])"},
      {"Bad", kKey, 1, "GPT returned no valid tags"},
  };
  for (const auto& c : cases) {
    json args = base;
    args["title"] = c.title;
    // This command takes the length as an argument of its own, under a camel-case name. 61 minutes
    // are expected to appear as "under 5 hours".
    args["durationMinutes"] = 61;
    json cfg = config(std::nullopt);
    if (!c.key.is_null()) cfg["openai_api_key"] = c.key;
    args["config"] = cfg;
    const HarnessRun r = invoke("assign_tags_single", args);
    EXPECT_EQ(r.status, c.status) << c.title << " " << c.key;
    EXPECT_EQ(r.result, c.want) << c.title << " " << c.key;
  }
  // Two calls for four cases: without a key the command stops before it asks the API.
  EXPECT_EQ(openai_.request_count(), 2u);
  const auto good = requests_with("Title: Good\n");
  ASSERT_EQ(good.size(), 1u);
  // The description was not sent at all and appears in the prompt just as null does in the batch.
  EXPECT_EQ(good[0].prompt, tag_prompt("Good", "Unknown", "Duration: under 5 hours", "No description available"));
}

// ---------------------------------------------------------------------------------------------
// Genre clean-up

TEST_F(LlmFixers, GenreCleanupKeepsApprovedNamesAndComparesExactly) {
  // Replies are matched without regard to case and answered in the approved spelling. Whether a
  // book changed is decided by exact comparison with what was sent: another order counts, and so
  // does "thriller" becoming "Thriller". In "Many" the repeated Horror stays and " Fantasy" is
  // dropped for its leading blank. "Sci-Fi" is not mapped to an approved name; that is left to the
  // model.
  struct Case {
    const char* title;
    json genres;
    fakes::OpenAiReply reply;
    json cleaned;
    bool changed;
    std::string error;  // the start of the error when the book fails
  } cases[] = {
      {"Same", {"Thriller", "Fantasy"}, {.text = R"(['thriller', 'FANTASY'])"}, nullptr, false,
       "Failed to parse GPT response: "},  // single quotes are not JSON
      {"Cased", {"Thriller", "Fantasy"}, {.text = R"(["thriller", "FANTASY"])"}, {"Thriller", "Fantasy"}, false, ""},
      {"Reordered", {"Thriller", "Fantasy"}, {.text = R"(["Fantasy", "Thriller"])"}, {"Fantasy", "Thriller"}, true, ""},
      {"Lower Request", {"thriller"}, {.text = R"(["Thriller"])"}, {"Thriller"}, true, ""},
      {"Many", json::array(), {.text = R"(["Horror", "horror", "Mystery", "Crime", " Fantasy"])"},
       {"Horror", "Horror", "Mystery", "Crime"}, true, ""},
      {"Unapproved", {"Drama"}, {.text = R"(["Space Opera", "Sci-Fi"])"}, nullptr, false, "GPT returned no valid genres"},
      {"Empty", {"Drama"}, {.text = "[]"}, nullptr, false, "GPT returned no valid genres"},
      {"Object", {"Drama"}, {.text = R"({"genres": ["Horror"]})"}, nullptr, false, "Failed to parse GPT response: "},
      {"Down", {"Drama"}, {.status = 503}, nullptr, false, "GPT API error: GPT API error: "},
  };
  json books = json::array();
  for (const auto& c : cases) {
    openai_.on_prompt(std::string("Title: ") + c.title + "\n", c.reply);
    books.push_back(book(c.title, c.title, c.genres, nullptr));
  }
  // The four-value array form leaves the description out.
  openai_.on_prompt("Title: Short Array\n", {.text = R"(["Western"])"});
  books.push_back(json::array({"sa", "Short Array", "Ana Vell", {"Western"}}));
  const json got = ok("cleanup_genres_with_gpt", {{"books", books}, {"config", config()}});
  // One more than the table, for the book in array form added after the loop.
  ASSERT_EQ(got["results"].size(), std::size(cases) + 1) << got;
  for (const auto& c : cases) {
    json r;
    for (const json& x : got["results"])
      if (x["id"] == c.title) r = x;
    ASSERT_TRUE(r.is_object()) << c.title;
    EXPECT_EQ(r["original_genres"], c.genres) << c.title;
    EXPECT_EQ(r["changed"], c.changed) << c.title;
    if (c.error.empty()) {
      EXPECT_EQ(r["cleaned_genres"], c.cleaned) << c.title;
      EXPECT_EQ(r["error"], nullptr) << c.title;
    } else {
      // A failed book gets its own genres back as the cleaned ones, so a caller that takes over
      // the list loses nothing.
      EXPECT_EQ(r["cleaned_genres"], c.genres) << c.title;
      EXPECT_THAT(r["error"].get<std::string>(), StartsWith(c.error)) << c.title;
    }
  }
  for (const json& x : got["results"])
    if (x["id"] == "Object") {
      // The error ends with the reply as it was received, which shows what could not be parsed.
      EXPECT_THAT(x["error"].get<std::string>(), testing::EndsWith(R"( - Raw: {"genres": ["Horror"]})"));
    }
  // Changed are "Reordered", "Lower Request" and "Many". The other five of the nine in the table,
  // apart from "Cased", fail.
  EXPECT_EQ(got["total_cleaned"], 3);
  EXPECT_EQ(got["total_unchanged"], 2);  // "Cased" and "Short Array"
  EXPECT_EQ(got["total_failed"], 5);

  const auto many = requests_with("Title: Many\n");
  ASSERT_EQ(many.size(), 1u);
  EXPECT_EQ(many[0].model, "gpt-4o-mini");
  EXPECT_EQ(body_max_tokens(many[0]), "200");
  EXPECT_THAT(many[0].prompt,
              StartsWith("You are an audiobook librarian. Clean up and correct the genres for this book.\n\nBOOK INFO:\n"
                         "Title: Many\nAuthor: Ana Vell\nCurrent Genres: None/Unknown\nDescription: No description "
                         "available\n\nAPPROVED GENRES (use ONLY these exact genres):\n"));
  // The prompt is compared from both ends. The list of approved genres between them is not spelled
  // out here, so a change to it does not break this test.
  EXPECT_THAT(many[0].prompt, testing::EndsWith("\n\nINSTRUCTIONS:\n1. Select 1-3 primary genres"
                                                " from the approved list that best describe this book\n"
                                                "2. Fix any misspellings or non-standard genre names\n"
                                                "3. Map similar genres to approved ones (e.g., \"Suspense\" -> "
                                                "\"Thriller\", \"Sci-Fi\" -> \"Science Fiction\")\n"
                                                "4. Add an audience category if clearly applicable (like Young Adult or "
                                                "Middle Grade)\n5. Use specific age ranges for children's books when "
                                                "possible\n6. Remove duplicates and overly specific sub-genres\n"
                                                "7. Keep only the most accurate and useful genres\n\n"
                                                "Return ONLY a JSON array of genres, nothing else:\n[\"Genre1\", \"Genre2\"]"));
  const auto same = requests_with("Title: Same\n");
  ASSERT_EQ(same.size(), 1u);
  EXPECT_THAT(same[0].prompt, HasSubstr("\nCurrent Genres: Thriller, Fantasy\nDescription: No description available\n"));
}

// ---------------------------------------------------------------------------------------------
// Description processing batch

TEST_F(LlmFixers, DescriptionBatchResultsAndEvents) {
  const std::string long_desc = "A grieving cartographer maps a coastline that changes every night she sleeps.";
  // Too short to be worth validating: this book is expected to get the generation prompt, just
  // like the one without a description.
  const std::string short_desc = "  A short blurb.  ";
  openai_.on_prompt("for \"Nothing\" by", {.text = R"({"was_valid": false, "invalid_reason": "no existing description", "description": ")" +
                                                      std::string(kLongText) + R"(", "was_generated": true})"});
  // Prose that is not JSON stands whole; a JSON string would be read as JSON and fail.
  openai_.on_prompt("Title: \"Prose\"", {.text = "  " + std::string(kLongText) + "  "});
  // The reply gives a description and no flags. The record expected for "Short" then has was_valid
  // true, with was_generated and changed false, although its text is a new one.
  openai_.on_prompt("for \"Short\" by", {.text = R"({"description": ")" + std::string(kLongText) + R"("})"});
  // Four characters are below the minimum, so the book fails and keeps its original description in
  // the result.
  openai_.on_prompt("Title: \"Too Short\"", {.text = R"({"was_valid": true, "description": "tiny"})"});
  openai_.on_prompt("Title: \"Quoted\"", {.text = "\"" + std::string(kLongText) + "\""});
  const json books = {book("n", "Nothing", json::array(), nullptr), book("p", "Prose", {"Fantasy", "Horror"}, long_desc),
                      book("s", "Short", {"Fantasy"}, short_desc), book("t", "Too Short", {"Drama"}, long_desc),
                      book("q", "Quoted", {"Drama"}, long_desc)};
  std::string err;
  const json got = ok("process_descriptions_batch", {{"books", books}, {"config", config()}}, &err);
  ASSERT_EQ(got["results"].size(), 5u) << got;
  // Keyed by id, since the order of the results depends on which call ended first.
  std::map<std::string, json> by_id;
  for (const json& r : got["results"]) by_id[r["id"]] = r;
  auto record = [](const char* id, const char* title, std::string description, bool valid, bool generated, bool changed,
                   json error) {
    return json{{"id", id}, {"title", title}, {"description", description}, {"was_valid", valid},
                {"was_generated", generated}, {"changed", changed}, {"error", error}};
  };
  EXPECT_EQ(by_id["n"], record("n", "Nothing", kLongText, false, true, true, nullptr));
  EXPECT_EQ(by_id["p"], record("p", "Prose", kLongText, true, false, false, nullptr));
  EXPECT_EQ(by_id["s"], record("s", "Short", kLongText, true, false, false, nullptr));
  EXPECT_EQ(by_id["t"], record("t", "Too Short", long_desc, true, false, false, "Generated description too short"));
  EXPECT_EQ(by_id["q"], record("q", "Quoted", long_desc, true, false, false, "Generated description too short"));
  // Counts the successful books only, so the two totals together give the five that were sent.
  EXPECT_EQ(got["total_processed"], 3);
  EXPECT_EQ(got["total_failed"], 2);

  // One event per book, in finishing order: current 1..5, each result's title once.
  const auto events = batch_events(err);
  ASSERT_EQ(events.size(), 5u) << err;
  std::set<std::string> titles;
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i]["call_type"], "description");
    // The counter goes up by one from event to event, although the books finish in no fixed order.
    // The titles are therefore collected in a set, and success is judged by title.
    EXPECT_EQ(events[i]["current"], i + 1);
    EXPECT_EQ(events[i]["total"], 5);
    titles.insert(events[i]["title"]);
    const bool failed = events[i]["title"] == "Too Short" || events[i]["title"] == "Quoted";
    EXPECT_EQ(events[i]["success"], !failed);
    EXPECT_EQ(events[i]["error"], failed ? json("Generated description too short") : json(nullptr));
  }
  EXPECT_EQ(titles, (std::set<std::string>{"Nothing", "Prose", "Short", "Too Short", "Quoted"}));

  // The validation prompt carries the description untrimmed; the short one gets the generation prompt.
  const auto prose = requests_with("Title: \"Prose\"");
  ASSERT_EQ(prose.size(), 1u);
  // Validation and rewriting share one call here, with a limit of 800 tokens; the separate fixer
  // uses 200 and 500.
  EXPECT_EQ(body_max_tokens(prose[0]), "800");
  EXPECT_THAT(prose[0].prompt, StartsWith("Analyze and process this audiobook description.\n\nBOOK INFO:\n"
                                          "Title: \"Prose\"\nAuthor: Ana Vell\nGenres: Fantasy, Horror\n\n"
                                          "EXISTING DESCRIPTION:\n" + long_desc + "\n\nSTEP 1 - VALIDATE:"));
  const auto shrt = requests_with("for \"Short\" by");
  ASSERT_EQ(shrt.size(), 1u);
  // The rules follow directly on the genre line, so the existing blurb is not put in front of
  // them.
  EXPECT_THAT(shrt[0].prompt, StartsWith("Write a brief audiobook description for \"Short\" by Ana Vell.\n"
                                         "Genre: Fantasy\n\nRULES:\n1. "));
  const auto nothing = requests_with("for \"Nothing\" by");
  ASSERT_EQ(nothing.size(), 1u);
  EXPECT_THAT(nothing[0].prompt, HasSubstr("\nGenre: Unknown\n\nRULES:\n"));
}

TEST_F(LlmFixers, DescriptionBatchWithoutKeyOrBooksSendsNoEvent) {
  // An empty key is refused even when there are no books, so the key is checked before the batch.
  // With a key and no books the command succeeds with zero totals.
  struct Case {
    json key;
    json books;
    int status;
    std::string want;
  } cases[] = {
      {nullptr, {book("a", "A", json::array(), nullptr)}, 1, kNoKeyText},
      {"", json::array(), 1, kNoKeyText},
      {kKey, json::array(), 0, R"({"results":[],"total_processed":0,"total_failed":0})"},
  };
  for (const auto& c : cases) {
    json cfg = config(std::nullopt);
    if (!c.key.is_null()) cfg["openai_api_key"] = c.key;
    std::string err;
    const HarnessRun r = invoke("process_descriptions_batch", {{"books", c.books}, {"config", cfg}}, &err);
    EXPECT_EQ(r.status, c.status) << c.key;
    EXPECT_EQ(r.result, c.want) << c.key;
    // Progress is reported for finished books only; a refused call and an empty batch stay silent.
    EXPECT_TRUE(batch_events(err).empty()) << err;
  }
  EXPECT_EQ(openai_.request_count(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Argument decoding and the bound on calls in flight

TEST_F(LlmFixers, UndecodableBooksAreRefused) {
  // Books may come as arrays, and these have a wrong number of values. Four are too few for a
  // description request. Five are too few for a tag request, which needs six and may have a
  // seventh for the tags, and eight are too many.
  const json four = json::array({"i", "T", "A", json::array()});
  const json five = json::array({"i", "T", "A", json::array(), nullptr});
  const json eight = json::array({"i", "T", "A", json::array(), nullptr, nullptr, json::array(), nullptr});
  json negative = book("i", "T", json::array(), nullptr);
  negative["duration_minutes"] = -5;
  // A copy of the negative book with its minutes overwritten, so the number is all that differs
  // between the two cases.
  json fractional = negative;
  fractional["duration_minutes"] = 2.5;
  json no_genres = {{"id", "i"}, {"title", "T"}, {"author", "A"}};
  struct Case {
    const char* command;
    json args;
    std::string part;
  } cases[] = {
      {"process_descriptions_batch", {{"books", {four}}, {"config", config()}}, "expected struct DescriptionRequest with 5 elements"},
      {"process_descriptions_batch", {{"books", {no_genres}}, {"config", config()}}, "missing field `genres`"},
      {"process_descriptions_batch", {{"books", {"text"}}, {"config", config()}}, "expected struct DescriptionRequest"},
      {"fix_descriptions_with_gpt", {{"books", {four}}, {"config", config()}, {"force", false}}, "expected struct DescriptionFixRequest with 5 elements"},
      {"fix_descriptions_with_gpt", {{"books", {five}}, {"config", config()}, {"force", "yes"}}, "force"},
      {"assign_tags_with_gpt", {{"books", {five}}, {"config", config()}}, "expected struct GptTagRequest with 7 elements"},
      {"assign_tags_with_gpt", {{"books", {eight}}, {"config", config()}}, "invalid length 8, expected fewer elements in array"},
      {"assign_tags_with_gpt", {{"books", {negative}}, {"config", config()}}, "invalid value: integer `-5`"},
      {"assign_tags_with_gpt", {{"books", {fractional}}, {"config", config()}}, "invalid type: floating point `2.5`"},
      {"cleanup_genres_with_gpt", {{"books", {json::array({"i", "T", "A"})}}, {"config", config()}}, "expected struct GptGenreRequest with 5 elements"},
      {"cleanup_genres_with_gpt", {{"books", json::array()}}, "config"},
  };
  for (const auto& c : cases) {
    const HarnessRun r = invoke(c.command, c.args);
    EXPECT_EQ(r.status, 1) << c.command << " " << c.args;
    // The common beginning shows that the arguments were refused while being decoded. One bad book
    // is enough to refuse the whole call, and the count below confirms that the API was not asked.
    EXPECT_THAT(r.result, StartsWith("invalid args `")) << c.command;
    EXPECT_THAT(r.result, HasSubstr(c.part)) << c.command << " " << c.args;
  }
  EXPECT_EQ(openai_.request_count(), 0u);
}

TEST_F(LlmFixers, AtMostTwentyFiveCallsInFlight) {
  // extra holds what a command needs besides books and settings; for the description fixer that is
  // the force flag.
  struct Case {
    const char* command;
    const char* reply;
    json extra;
  } cases[] = {
      {"assign_tags_with_gpt", R"(["cozy"])", json::object()},
      {"cleanup_genres_with_gpt", R"(["Horror"])", json::object()},
      {"fix_descriptions_with_gpt", kLongText, {{"force", false}}},
      {"process_descriptions_batch", kLongText, json::object()},
  };
  for (const auto& c : cases) {
    // A new fake for each command, so that the counts and the peak start at zero. It takes over
    // the variable from the fixture's fake, and TearDown restores the earlier value.
    fakes::FakeOpenAi fake(kKey);
    setenv("QUILLANE_OPENAI_URL", fake.base_url().c_str(), 1);
    // Replies are held back, so calls pile up until the command's own limit stops it from sending
    // more.
    fake.set_default({.text = c.reply, .hang = true});
    json books = json::array();
    // Thirty books are five more than may be in flight. Their descriptions are null, so the
    // description fixer too makes one call per book, without a validation before it.
    for (int i = 0; i < 30; ++i) books.push_back(book(std::to_string(i), std::string(c.command) + " book " + std::to_string(i), json::array(), nullptr));
    json args = c.extra;
    args["books"] = books;
    args["config"] = config();
    HarnessRun run;
    std::string err;
    // invoke() returns only after the harness has ended, and that needs the replies, which this
    // thread has to release in the meantime.
    std::thread t([&] { run = invoke(c.command, args, &err); });
    fake.wait_for_requests(25);
    std::this_thread::sleep_for(300ms);  // room for a 26th call, which must not come
    EXPECT_EQ(fake.request_count(), 25u) << c.command;
    fake.release_hangs();
    // run and err are written by the other thread and may be read only after it has been joined.
    t.join();
    ASSERT_EQ(run.status, 0) << c.command << ": " << run.result;
    EXPECT_EQ(json::parse(run.result)["results"].size(), 30u) << c.command;
    EXPECT_EQ(fake.request_count(), 30u) << c.command;
    // The peak covers the whole run, so it also shows that the five remaining calls did not push
    // the number above 25 after the release.
    EXPECT_EQ(fake.peak_in_flight(), 25u) << c.command;
    // Only the description batch reports progress; its events go out in `current` order.
    const auto events = batch_events(err);
    EXPECT_EQ(events.size(), std::string(c.command) == "process_descriptions_batch" ? 30u : 0u) << c.command;
    for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i]["current"], i + 1) << c.command;
  }
}

TEST_F(LlmFixers, ResultsComeInFinishingOrder) {
  // The slow reply is held until the quick one has gone out, and then some more.
  openai_.on_prompt("Title: Slow\n", {.text = R"(["cozy"])", .delay = 600ms, .hang = true});
  openai_.on_prompt("Title: Quick\n", {.text = R"(["dark"])"});
  std::jthread release([this] {
    // Both calls must have arrived first. Before that, "at most one in flight" would already hold
    // with only one of them sent, and the slow reply could be released too early.
    openai_.wait_for_requests(2);
    openai_.wait_for_in_flight_at_most(1);
    openai_.release_hangs();
  });
  // Slow is sent first and expected last, so an answer in the order of the request would fail the
  // checks below.
  const json got = ok("assign_tags_with_gpt", {{"books", {book("s", "Slow", json::array(), nullptr),
                                                          book("q", "Quick", json::array(), nullptr)}},
                                               {"config", config()}});
  release.join();
  ASSERT_EQ(got["results"].size(), 2u) << got;
  EXPECT_EQ(got["results"][0]["id"], "q");
  EXPECT_EQ(got["results"][1]["id"], "s");
}

}  // namespace
