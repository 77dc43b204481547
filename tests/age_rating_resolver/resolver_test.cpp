// The resolver: merging provider answers, the model prompt and request, the cache, and the
// model call's errors, against the fake OpenAI API and the fake provider service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "age_rating_resolver/resolver.h"
#include "cache/cache.h"
#include "cache/keys.h"
#include "fakes/openai.h"
#include "fakes/provider.h"
#include "platform/binary.h"
#include "support/test_support.h"

namespace {

using age_rating_resolver::AgeRatingInput;
using age_rating_resolver::AgeRatingOutput;
using age_rating_resolver::AggregatedAgeData;
using age_rating_resolver::aggregate_for_age_rating;
using age_rating_resolver::resolve_age_rating;
using age_rating_resolver::user_prompt;
using custom_providers::CustomProviderResult;
using nlohmann::json;
using testing::HasSubstr;
using testing::StartsWith;
using Texts = std::vector<std::string>;

// The fake API is built with this same key, so a request with a different one is refused with 401.
constexpr const char* kKey = "sk-proj-Age0Rating1Key2Test3";

// Sets the fields that these merge tests vary and leaves the others at their defaults. For
// description and publisher, nullopt means absent and "" means present but empty.
CustomProviderResult provider(std::string name, Texts genres, std::optional<std::string> description = std::nullopt,
                              std::optional<std::string> publisher = std::nullopt) {
  CustomProviderResult r;
  r.provider_name = std::move(name);
  r.genres = std::move(genres);
  r.description = std::move(description);
  r.publisher = std::move(publisher);
  return r;
}

// The book's own genres are copied as they are, repeats included. Provider genres are trimmed,
// dropped if blank and compared without regard to ASCII case with those already collected, so "
// fantasy " vanishes while "Ärger" and "ärger" both stay. Provider descriptions and publishers are
// not trimmed, which is why " Tor Books" counts as new beside "Tor Books"; empty ones are dropped.
// Each result adds its provider's name to the sources, even if that name is there already.
TEST(AggregateForAgeRating, MergesProviderDataInOrder) {
  // The positional order differs between the two types: here the genres come before the series, in
  // the merged data the series comes before the genres. The book's own empty description is kept
  // as an entry.
  const AgeRatingInput input{"T", "A", {"Fantasy", " Fantasy ", "Fantasy"}, "S", "", "Tor Books"};
  struct Case {
    const char* name;
    std::vector<CustomProviderResult> results;
    AggregatedAgeData want;
  } cases[] = {
      {"no providers",
       {},
       {"T", "A", "S", {"Fantasy", " Fantasy ", "Fantasy"}, {""}, {"Tor Books"}, {"existing_metadata"}}},
      {"genres trimmed and folded, descriptions and publishers",
       {provider("Goodreads", {" fantasy ", "", "  ", "Ärger", "Adventure", "ADVENTURE"}, "  desc one ", "TOR BOOKS"),
        provider("Goodreads", {"ärger", "adventure"}, "", " Tor Books"),
        provider("Hardcover", {}, "desc two", "")},
       {"T",
        "A",
        "S",
        {"Fantasy", " Fantasy ", "Fantasy", "Ärger", "Adventure", "ärger"},
        {"", "  desc one ", "desc two"},
        {"Tor Books", " Tor Books"},
        {"existing_metadata", "Goodreads", "Goodreads", "Hardcover"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(aggregate_for_age_rating(input, c.results), c.want) << c.name;

  // Absent optional fields add no entries, unlike the empty description above, yet
  // "existing_metadata" is still listed first.
  const AgeRatingInput bare{"T", "", {}, std::nullopt, std::nullopt, std::nullopt};
  const AggregatedAgeData got = aggregate_for_age_rating(bare, {provider("P", {"x"}, std::nullopt, "Pub")});
  // The extra parentheses are needed because the preprocessor would take the commas inside the
  // braces as separators of macro arguments.
  EXPECT_EQ(got, (AggregatedAgeData{"T", "", std::nullopt, {"x"}, {}, {"Pub"}, {"existing_metadata", "P"}}));
}

// The series, publisher and description sections vanish without data, while the author line and
// the genre heading stay even when empty. At most two descriptions are used, so "three" is
// dropped, and quotes in a title are not escaped.
TEST(UserPrompt, SectionsAppearOnlyWithTheirData) {
  // The limit counts characters, not bytes: the part that is kept is 400 characters but 401 bytes
  // long. A cut at 400 bytes would split the é and leave invalid UTF-8.
  const std::string thousand = std::string(399, 'a') + "\xc3\xa9" + std::string(600, 'b');  // é is char 400
  struct Case {
    const char* name;
    AggregatedAgeData in;
    std::string want;
  } cases[] = {
      {"everything",
       {"Tides \"of\" Amber", "Mara Voss", "Amber Cycle", {"Fantasy", "Adventure"}, {"one", "two", "three"},
        {"Tor", "Orbit"}, {"existing_metadata", "Goodreads"}},
       "Determine the age rating for this book:\n\nTITLE: \"Tides \"of\" Amber\"\nAUTHOR: \"Mara Voss\"\n"
       "SERIES: \"Amber Cycle\"\n\nGENRES FROM ALL SOURCES:\nFantasy, Adventure\n\nPUBLISHERS: Tor, Orbit\n\n"
       "DESCRIPTIONS:\n1. one\n2. two\n\nDATA SOURCES: existing_metadata, Goodreads\n\n"
       "Analyze all this data and return your age rating JSON."},
      {"nothing but title",
       {"T", "", std::nullopt, {}, {}, {}, {"existing_metadata"}},
       "Determine the age rating for this book:\n\nTITLE: \"T\"\nAUTHOR: \"\"\n\nGENRES FROM ALL SOURCES:\n\n\n"
       "DATA SOURCES: existing_metadata\n\nAnalyze all this data and return your age rating JSON."},
      {"empty description and a long one cut at 400 characters",
       {"T", "A", std::nullopt, {"G"}, {"", thousand}, {}, {"existing_metadata"}},
       "Determine the age rating for this book:\n\nTITLE: \"T\"\nAUTHOR: \"A\"\n\nGENRES FROM ALL SOURCES:\nG\n\n"
       "DESCRIPTIONS:\n1. \n2. " + std::string(399, 'a') + "\xc3\xa9\n\nDATA SOURCES: existing_metadata\n\n"
       "Analyze all this data and return your age rating JSON."},
  };
  for (const auto& c : cases) EXPECT_EQ(user_prompt(c.in), c.want) << c.name;
}

// Gives each test its own home, settings and fake servers, and points the resolver at the fake API
// through the environment variable.
class Resolver : public ::testing::Test {
 protected:
  void SetUp() override {
    // The members are built before SetUp runs, so the cache is reopened with home_ already in
    // place.
    cache::testing::reopen();
    // The old value is copied into a string because the pointer from getenv may stop being valid
    // once setenv changes the variable.
    if (const char* old = std::getenv("QUILLANE_OPENAI_URL")) old_url_ = old;
    setenv("QUILLANE_OPENAI_URL", openai_.base_url().c_str(), 1);
    settings_ = config::Config::defaults();
    settings_.openai_api_key = kKey;
    // Both entries use the same address, but the second is switched off. It must add neither a
    // request nor a source name, so one search shows up as one request.
    settings_.custom_providers = {{"Goodreads", "goodreads", providers_.base_url(), std::nullopt, true, 10},
                                  {"Off", "off", providers_.base_url(), std::nullopt, false, 99}};
    // Against book(), " fantasy " and "TOR" are repeats that the merge drops, so this provider
    // adds just the genre "Adventure" and a description.
    providers_.set("goodreads", {json::array({{{"title", "Tides of Amber"},
                                               {"genres", {" fantasy ", "Adventure"}},
                                               {"description", "Provider desc"},
                                               {"publisher", "TOR"}}}),
                                 fakes::ProviderMode::Matches, std::nullopt, std::chrono::milliseconds(0)});
  }
  // An unset variable is restored by unsetting it, since an empty value would not be the same
  // state. The members are destroyed after TearDown, so home_ still exists when the cache is
  // reopened.
  void TearDown() override {
    if (old_url_) setenv("QUILLANE_OPENAI_URL", old_url_->c_str(), 1);
    else unsetenv("QUILLANE_OPENAI_URL");
    cache::testing::reopen();
  }
  // The default genres, series and description match no keyword rule, so a lookup with them goes
  // on to the model.
  static AgeRatingInput book(Texts genres = {"Fantasy", "Thriller"}) {
    return {"Tides of Amber", "Mara Voss", std::move(genres), "Amber Cycle", "Own desc", "tor"};
  }
  // Looks up the result under the title and author of the input, and is empty when nothing is
  // stored for them.
  std::optional<AgeRatingOutput> cached(const AgeRatingInput& in) {
    return cache::get<AgeRatingOutput>(cache::key_age_rating(in.title, in.author));
  }

  // Members are built in this order and destroyed in reverse, so home_ outlives the fakes.
  test_support::ScopedHome home_;
  fakes::FakeOpenAi openai_{kKey};
  fakes::FakeProvider providers_;
  config::Config settings_;
  std::optional<std::string> old_url_;
};

// The tags lack a reading-age and an audience tag, so the result shows that they are filled in.
// The age of 16 beside "Adult" must come through uncorrected.
const char* kAnswer =
    R"({"age_category":"Adult","min_age":16,"content_rating":"PG-13","age_tags":["age-adult","rated-pg13"],)"
    R"("intended_for_kids":false,"confidence":"high","reasoning":"EVIDENCE: adult fantasy"})";

TEST_F(Resolver, AsksTheModelOnceThenAnswersFromTheCache) {
  // A second model call would be answered just as well, so the request count at the end is what
  // shows that the cache was used.
  openai_.set_default({kAnswer});
  auto first = resolve_age_rating(book(), settings_);
  ASSERT_TRUE(first.ok()) << first.error();
  const AgeRatingOutput want{"Adult", 16, "PG-13", {"age-adult", "rated-pg13", "age-rec-16", "not-for-kids"},
                             "high", "EVIDENCE: adult fantasy", {"existing_metadata", "Goodreads"}, false};
  EXPECT_EQ(first.value(), want);

  const auto reqs = openai_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].header("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  const std::string prompt =
      "Determine the age rating for this book:\n\nTITLE: \"Tides of Amber\"\nAUTHOR: \"Mara Voss\"\n"
      "SERIES: \"Amber Cycle\"\n\nGENRES FROM ALL SOURCES:\nFantasy, Thriller, Adventure\n\nPUBLISHERS: tor\n\n"
      "DESCRIPTIONS:\n1. Own desc\n2. Provider desc\n\nDATA SOURCES: existing_metadata, Goodreads\n\n"
      "Analyze all this data and return your age rating JSON.";
  const std::string system(age_rating_resolver::system_prompt());
  // The ordered type keeps the fields as written, and the body is compared as text, so moving a
  // field in the request breaks this test even though the JSON means the same.
  const nlohmann::ordered_json want_body = {
      {"model", "gpt-4o-mini"},
      {"messages", {{{"role", "system"}, {"content", system}}, {{"role", "user"}, {"content", prompt}}}},
      {"max_tokens", 800},
      {"temperature", 0.3},
      {"response_format", {{"type", "json_object"}}}};
  EXPECT_EQ(reqs[0].body, want_body.dump());
  // The byte count pins the whole system prompt: a change to its wording that alters the length
  // has to change this number too.
  EXPECT_EQ(system.size(), 4931u);
  EXPECT_NE(system.find("\n\nREQUIRED TAGS:\n- Age tag (ONE): "), std::string::npos);
  EXPECT_TRUE(system.starts_with("\nYou are an expert at determining age-appropriate ratings for books."));
  EXPECT_TRUE(system.ends_with("}\n"));
  // What is stored is the completed result, with the added tags and the sources, not the model's
  // raw answer.
  EXPECT_EQ(cached(book()), want);

  // Other genres and no description: the stored answer, with no provider search and no model call.
  const std::size_t searches = providers_.requests().size();
  // "Picture Books" would trigger a keyword rule if the rules ran. The stored "Adult" result comes
  // back instead, so the cache is asked before them.
  AgeRatingInput other = book({"Picture Books"});
  // Case and outer white space do not enter the key, so this title finds the entry stored for
  // "Tides of Amber".
  other.title = "  TIDES OF AMBER ";
  other.description.reset();
  auto second = resolve_age_rating(other, settings_);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second.value(), want);
  EXPECT_EQ(openai_.request_count(), 1u);
  EXPECT_EQ(providers_.requests().size(), searches);
}

TEST_F(Resolver, ModelFailuresAreErrorsAndNothingIsStored) {
  // The reply is well-formed and has status 200, but its content is null and a refusal stands
  // beside it. It must give the same error as an empty list of choices or a content that is not a
  // string.
  const std::string null_content =
      R"({"id":"chatcmpl-1","object":"chat.completion","model":"gpt-4o-mini","choices":[{"index":0,)"
      R"("message":{"role":"assistant","content":null,"refusal":"I can't help"},"finish_reason":"stop"}]})";
  struct Case {
    const char* name;
    fakes::OpenAiReply reply;
    std::string key;
    std::string error_start;
    // Left empty where the start of the message says enough, because an empty substring matches
    // any text.
    std::string error_part;
  } cases[] = {
      {"wrong key", {kAnswer}, "sk-proj-wrong-key-000000", "GPT returned 401 Unauthorized: ",
       "Incorrect API key provided"},
      {"rate limit", {kAnswer, 429}, kKey, "GPT returned 429 Too Many Requests: ", "Rate limit reached"},
      {"server error", {kAnswer, 500}, kKey, "GPT returned 500 Internal Server Error: ", "server had an error"},
      {"null content", {"", 200, null_content}, kKey, "No content in GPT response", ""},
      {"no choices", {"", 200, R"({"choices":[]})"}, kKey, "No content in GPT response", ""},
      {"number content", {"", 200, R"({"choices":[{"message":{"content":5}}]})"}, kKey,
       "No content in GPT response", ""},
      {"body not JSON", {"", 200, "<html>Bad gateway</html>"}, kKey, "Failed to parse GPT response: ", ""},
      {"answer not an age answer", {R"({"age_category":"Adult"})"}, kKey,
       "Failed to parse GPT age rating response: ", R"(. Raw: {"age_category":"Adult"})"},
      {"answer of the wrong shape", {R"([])"}, kKey, "Failed to parse GPT age rating response: ",
       "invalid length 0, expected struct GptAgeResponse"},
  };
  for (const auto& c : cases) {
    openai_.enqueue(c.reply);
    settings_.openai_api_key = c.key;
    const std::size_t before = openai_.request_count();
    auto got = resolve_age_rating(book(), settings_);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_THAT(got.error(), StartsWith(c.error_start)) << c.name;
    EXPECT_THAT(got.error(), HasSubstr(c.error_part)) << c.name;
    // The key must not appear in the error text, not even when the API complains about the key
    // itself.
    EXPECT_THAT(got.error(), testing::Not(HasSubstr(c.key))) << c.name;
    // Exactly one more request means that a failure is not retried, not even after 429 or 500.
    EXPECT_EQ(openai_.request_count(), before + 1) << c.name;
    // The later cases rely on this as well: a stored result would answer them before the model was
    // asked.
    EXPECT_FALSE(cached(book())) << c.name;
  }
  // No answer at all: the fake is gone.
  settings_.openai_api_key = kKey;
  // With the server stopped there is no HTTP status to report, so the error has its own prefix,
  // apart from the "GPT returned" ones.
  openai_.stop();
  auto gone = resolve_age_rating(book(), settings_);
  ASSERT_FALSE(gone.ok());
  EXPECT_THAT(gone.error(), StartsWith("GPT request failed: "));
  EXPECT_FALSE(cached(book()));
}

TEST_F(Resolver, WithoutAKeyOnlyTheKeywordRulesAnswer) {
  // A missing key and an empty one must behave alike.
  for (std::optional<std::string> key : {std::optional<std::string>(), std::optional<std::string>("")}) {
    settings_.openai_api_key = key;
    const std::size_t searches = providers_.requests().size();
    auto none = resolve_age_rating(book(), settings_);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), "No OpenAI API key configured");
    EXPECT_FALSE(cached(book()));
    EXPECT_EQ(providers_.requests().size(), searches + 1);  // searched again on every call
  }
  // A provider's genre makes a rule apply: the result is stored even without a key.
  providers_.set("goodreads", {json::array({{{"title", "Tides of Amber"}, {"genres", {"Juvenile Fiction"}}}}),
                               fakes::ProviderMode::Matches, std::nullopt, std::chrono::milliseconds(0)});
  // The book's own genres match no rule, so the provider's "Juvenile Fiction" decides. This is why
  // the providers are searched before the missing key is reported.
  auto rule = resolve_age_rating(book(), settings_);
  ASSERT_TRUE(rule.ok()) << rule.error();
  EXPECT_EQ(rule.value().age_category, "Children's 6-8");
  EXPECT_EQ(rule.value().confidence, "medium");
  EXPECT_EQ(rule.value().sources_used, (Texts{"existing_metadata", "Goodreads"}));
  EXPECT_EQ(cached(book()), rule.value());
  // The count covers the whole test, including the two failed lookups, so the key is checked
  // before a request is sent.
  EXPECT_EQ(openai_.request_count(), 0u);
}

TEST_F(Resolver, AStoredValueThatDoesNotDecodeIsAMiss) {
  openai_.set_default({kAnswer});
  // The category differs from that in kAnswer, so the result shows whether it came from this entry
  // or from the model.
  AgeRatingOutput stale{"Children's 3-5", 3, "G", {}, "high", "", {}, true};
  std::string bytes = platform::bin::encode(stale);
  // The last byte is the kids flag, and a value of 2 there makes the decoder reject the record.
  bytes.back() = '\x02';
  const std::string key = cache::key_age_rating(book().title, book().author);
  // Writes the raw bytes under the real key, since storing a record in the normal way could not
  // produce the bad flag.
  ASSERT_TRUE(cache::set_bytes(key, bytes).ok());
  auto got = resolve_age_rating(book(), settings_);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got.value().age_category, "Adult");
  EXPECT_EQ(openai_.request_count(), 1u);
  // The fresh answer has replaced the unreadable entry, so the next lookup is a hit again.
  EXPECT_EQ(cached(book()), got.value());
}

}  // namespace
