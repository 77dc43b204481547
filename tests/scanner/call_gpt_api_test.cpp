/*
 * Drives call_gpt_api against a fake OpenAI server and checks what is sent, returned, cached and
 * reported on failure. A test scripts a reply on the fake, calls through the fixture's helper,
 * then looks at the fake's request log and at the cache. Replies are cached by model and prompt,
 * so cases that share a test need a prompt or model of their own, or a later one would be answered
 * without a request. The server address comes from an environment variable shared by the whole
 * process, so it is set before each case and put back afterwards.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cache/cache.h"
#include "cache/keys.h"
#include "fakes/openai.h"
#include "platform/fanout.h"
#include "platform/http.h"
#include "platform/text.h"
#include "scanner/processor.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using fakes::OpenAiReply;
using scanner::processor::call_gpt_api;
using scanner::processor::GptStop;
using Clock = std::chrono::steady_clock;

// The fixture's fake is built with this key and the helper sends it, so the two agree. The
// redaction test relies on its length: it must be long enough to straddle the excerpt's cut, with
// its first and last twelve characters not overlapping.
constexpr const char* kKey = "sk-proj-Zq8vT3xLmN4pR7sW1yB6cD9fG2hJ5kA0eU";

// Looks straight into the cache without calling the API, so a test can tell a stored reply from
// one that was fetched again. An empty optional means no entry; a stored empty text is still a
// value.
std::optional<std::string> cached(const std::string& model, const std::string& prompt) {
  return cache::get<std::string>(cache::key_gpt(model, prompt));
}

// Each case has its own HOME (so its own cache) and its own fake API.
class CallGptApi : public ::testing::Test {
 protected:
  // The fixture's members are constructed before this runs, so the temporary HOME and the fake's
  // address already exist. The cache is reopened here so that it follows the new HOME and does not
  // stay on the previous one.
  void SetUp() override {
    cache::testing::reopen();
    // The value is copied into a string because the pointer from getenv may no longer be valid
    // after the setenv on the next line.
    if (const char* old = std::getenv("QUILLANE_OPENAI_URL")) old_url_ = old;
    setenv("QUILLANE_OPENAI_URL", fake_.base_url().c_str(), 1);
  }
  // Runs before the members are destroyed, so the temporary HOME still exists while the cache is
  // reopened. The variable is unset, not set to empty, when it was absent before.
  void TearDown() override {
    if (old_url_) setenv("QUILLANE_OPENAI_URL", old_url_->c_str(), 1);
    else unsetenv("QUILLANE_OPENAI_URL");
    cache::testing::reopen();
  }
  // Fixes the key and supplies defaults, so a test names only what it varies. The default stop
  // carries neither a deadline nor a cancel flag. The call goes through the cache like any other,
  // so a repeated model and prompt may send nothing.
  platform::Result<std::string> call(const std::string& prompt, const std::string& model,
                                     std::uint32_t tokens = 1000, const GptStop& stop = {}) {
    return call_gpt_api(prompt, kKey, model, tokens, stop);
  }

  test_support::ScopedHome home_;
  fakes::FakeOpenAi fake_{kKey};
  // Empty means the variable was not set at all, which TearDown has to tell apart from a variable
  // set to an empty text.
  std::optional<std::string> old_url_;
};

TEST_F(CallGptApi, SendsTheExactBodyToTheEndpointOfTheModel) {
  // Quotes, a backslash, control characters and non-ASCII text in the prompt.
  const std::string prompt = "Say \"hi\"\n\tto \xc3\xbc\\ and \x01";
  struct Case {
    std::string model;
    std::uint32_t tokens;
    std::string path;
    std::string body;
  };
  const Case cases[] = {
      {"gpt-5-nano", 1000, "/v1/responses",
       R"json({"input":[{"content":"You extract audiobook metadata. Return ONLY valid JSON, no markdown. Be concise.","role":"developer"},{"content":"Say \"hi\"\n\tto )json"
       "\xc3\xbc"
       R"json(\\ and \u0001","role":"user"}],"max_output_tokens":1000,"model":"gpt-5-nano","reasoning":{"effort":"low"},"text":{"format":{"type":"json_object"}}})json"},
      {"gpt-4o-mini", 3000, "/v1/chat/completions",
       R"json({"max_tokens":3000,"messages":[{"content":"You extract audiobook metadata. Return ONLY valid JSON, no markdown.","role":"system"},{"content":"Say \"hi\"\n\tto )json"
       "\xc3\xbc"
       R"json(\\ and \u0001","role":"user"}],"model":"gpt-4o-mini","temperature":0.3})json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    // The fake is shared by the cases, so its count is compared with the value before the call.
    // Both cases use the same prompt, yet each sends a request because the model is part of the
    // cache key.
    std::size_t before = fake_.request_count();
    ASSERT_TRUE(call(prompt, c.model, c.tokens).ok());
    auto reqs = fake_.requests();
    // This must stop the test on failure: with no new request, the last entry would belong to an
    // earlier case or not exist.
    ASSERT_EQ(reqs.size(), before + 1);
    const fakes::OpenAiRequest& r = reqs.back();
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kKey);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_FALSE(r.header("User-Agent").has_value());
    // The fake's own reading of the prompt must equal the input, which shows that the escaping
    // survives a round trip and not only that it matches the expected text.
    EXPECT_EQ(r.prompt, prompt);
  }
}

TEST_F(CallGptApi, OnlyTheHyphenatedLowerCasePrefixChoosesTheResponsesEndpoint) {
  struct Case {
    std::string model;
    std::string path;
  };
  // The test is a plain, case-sensitive prefix match on "gpt-5". So "gpt-50" goes to the Responses
  // endpoint too, while "GPT-5-nano" and "gpt5-nano" fall through to chat completions, as does an
  // empty model name.
  const Case cases[] = {
      {"gpt-5", "/v1/responses"},          {"gpt-50", "/v1/responses"},
      {"gpt-5-mini", "/v1/responses"},     {"GPT-5-nano", "/v1/chat/completions"},
      {"gpt5-nano", "/v1/chat/completions"}, {"gpt-", "/v1/chat/completions"},
      {"gpt-4o-mini", "/v1/chat/completions"}, {"", "/v1/chat/completions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    // The prompt is the same each time, but each model is new to the cache, so the last logged
    // request is the one made by this call.
    ASSERT_TRUE(call("route", c.model).ok());
    EXPECT_EQ(fake_.requests().back().path, c.path);
    EXPECT_EQ(fake_.requests().back().model, c.model);
  }
}

TEST_F(CallGptApi, RepeatedPromptIsAnsweredFromTheCacheWhateverTheTokenLimit) {
  // Queued for one request only; later requests fall back to the default reply, which this test
  // changes twice.
  fake_.enqueue({.text = R"({"title":"Dune"})"});
  auto first = call("abc", "gpt-4o-mini", 3000);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first.value(), R"({"title":"Dune"})");
  // The key is written out in full and not built with key_gpt, so a change to the key format,
  // which would leave stored replies unfindable, fails here.
  EXPECT_EQ(cache::get<std::string>("gpt_gpt-4o-mini_6325091571525260035"), R"({"title":"Dune"})");

  fake_.set_default({.status = 500});  // a request now would fail
  // The limit drops from 3000 to 200 and the stored reply still answers, because the token limit
  // is not part of the cache key.
  auto again = call("abc", "gpt-4o-mini", 200);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again.value(), R"({"title":"Dune"})");
  EXPECT_EQ(fake_.request_count(), 1u);

  // Another model is another entry; so is another prompt.
  fake_.set_default({.text = "[1]"});
  EXPECT_EQ(call("abc", "gpt-5-nano").value(), "[1]");
  EXPECT_EQ(call("abcd", "gpt-4o-mini").value(), "[1]");
  EXPECT_EQ(fake_.request_count(), 3u);
}

TEST_F(CallGptApi, CleansFencesAndKeepsTruncatedRepliesOutOfTheCache) {
  // 16 bytes of opening plus 100 of filler make 116, so the 80-byte preview has something to cut.
  const std::string long_open = "{\"description\":\"" + std::string(100, 'x');
  // A two-byte character across the 80th byte of the preview.
  const std::string wide_open = "{" + std::string(78, 'a') + "\xc3\xa9" + "tail";
  struct Case {
    std::string model;
    std::string reply;
    std::string want;
    bool cached;
    std::string log;  // the expected standard output
  };
  const std::string warn = "   \xe2\x9a\xa0\xef\xb8\x8f  GPT response appears truncated, not caching: ";
  // Fences are removed even when repeated, but only a lower-case "json" tag goes with them, so
  // "JSON" stays in the text. A result that opens with a brace or bracket and lacks the matching
  // closer at its end counts as truncated: "[}" does, while "plain words {" does not because it
  // opens with neither. For the wide text, 1 + 78 bytes fit and the two-byte character would take
  // bytes 80 and 81, so the preview stops at 79.
  const Case cases[] = {
      {"gpt-4o-mini", "```json\n{\"a\":1}\n```", "{\"a\":1}", true, ""},
      {"gpt-5-nano", "```json\n{\"a\":1}\n```", "{\"a\":1}", true, ""},
      {"gpt-5-nano", "  \n```\n[1, 2]\n```  \n", "[1, 2]", true, ""},
      {"gpt-5-nano", "```json```json{}``````", "{}", true, ""},
      {"gpt-5-nano", "```JSON\n{\"a\":1}\n```", "JSON\n{\"a\":1}", true, ""},
      {"gpt-4o-mini", " \n\t ", "", true, ""},
      {"gpt-5-nano", "plain words {", "plain words {", true, ""},
      {"gpt-5-nano", "{\"a\":1", "{\"a\":1", false, warn + "{\"a\":1...\n"},
      {"gpt-4o-mini", "```json\n[1, 2\n", "[1, 2", false, warn + "[1, 2...\n"},
      {"gpt-5-nano", "{", "{", false, warn + "{...\n"},
      {"gpt-5-nano", "[}", "[}", false, warn + "[}...\n"},
      {"gpt-5-nano", long_open, long_open, false, warn + long_open.substr(0, 80) + "...\n"},
      {"gpt-5-nano", wide_open, wide_open, false, warn + "{" + std::string(78, 'a') + "...\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    // The closing semicolon ends the number, so "case #1;" is not contained in "case #10;" and no
    // prompt is part of another.
    const std::string prompt = "cleaning case #" + std::to_string(n++) + ";";
    fake_.on_prompt(prompt, {.text = c.reply});
    std::size_t before = fake_.request_count();

    ::testing::internal::CaptureStdout();
    auto got = call(prompt, c.model);
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got.value(), c.want);
    EXPECT_EQ(out, c.log);
    // The cache holds the cleaned text, not the reply as it arrived, so a hit needs no second
    // cleaning. A truncated reply is still returned to the caller; it is only kept out of the
    // cache.
    EXPECT_EQ(cached(c.model, prompt), c.cached ? std::optional<std::string>(c.want) : std::nullopt);

    // A cached reply is answered again without a request; a truncated one asks again.
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(call(prompt, c.model).value(), c.want);
    ::testing::internal::GetCapturedStdout();
    // Two calls were made since the count was taken: a cached reply costs one request, a truncated
    // one costs two.
    EXPECT_EQ(fake_.request_count(), before + (c.cached ? 1 : 2));
  }
}

TEST_F(CallGptApi, ReadsTheReplyTextWhereEachEndpointPutsIt) {
  struct Case {
    std::string model;
    std::string body;
    std::string want;
  };
  // The last row shows the array form: the outer array is the list of choices, the next is one
  // choice given as its fields, and the innermost is the message, whose single field is the
  // content "[9]".
  const Case cases[] = {
      // output_text wins, even when empty.
      {"gpt-5-nano",
       R"({"output_text":"","output":[{"type":"message","content":[{"type":"output_text","text":"{}"}]}]})", ""},
      {"gpt-5-nano", R"({"output_text":" [3] "})", "[3]"},
      // Items that are not messages, messages without content and content without text are passed over.
      {"gpt-5-nano",
       R"({"output":[{"type":"reasoning","content":[{"type":"output_text","text":"no"}]},)"
       R"({"type":"message","content":null},{"type":"message"},)"
       R"({"type":"message","content":[{"type":"refusal","text":"no"},{"type":"output_text","text":null},)"
       R"({"type":"output_text","text":"{\"x\":2}"},{"type":"output_text","text":"later"}]}]})",
       "{\"x\":2}"},
      {"gpt-5-nano", R"({"output":[{"type":"message","content":[{"type":"text","text":"[\"t\"]"}]}]})", "[\"t\"]"},
      {"gpt-5-nano", R"({"output_text":null,"output":[{"type":"message","content":[{"type":"text","text":"ok"}]}]})",
       "ok"},
      // Chat: the first choice only; white space alone becomes the empty text.
      {"gpt-4o-mini", R"({"choices":[{"message":{"content":"{\"a\":1}"}},{"message":{"content":"second"}}]})",
       "{\"a\":1}"},
      {"gpt-4o-mini", R"({"choices":[{"message":{"content":"  \n "}}]})", ""},
      // Unknown members are ignored, and a record may be written as an array of its fields.
      {"gpt-4o-mini", R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant","content":"[]"}}],"usage":{}})",
       "[]"},
      {"gpt-4o-mini", R"({"choices":[[["[9]"]]]})", "[9]"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string prompt = "shape case #" + std::to_string(n++) + ";";
    // Setting the body replaces the whole response, envelope included, whereas text leaves the
    // fake to build the envelope that suits the endpoint.
    fake_.on_prompt(prompt, {.body = c.body});
    auto got = call(prompt, c.model);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got.value(), c.want);
    // This holds for the empty replies as well: they are stored as an empty text, not treated as
    // missing.
    EXPECT_EQ(cached(c.model, prompt), c.want);
  }
}

TEST_F(CallGptApi, EachFailureHasItsTextAndLeavesTheCacheAlone) {
  // Longer than the 500-byte excerpt, so the cases built with it show whether and where an error
  // text cuts the body.
  const std::string pad(600, 'p');
  const std::string no_choices = R"({"choices":[],"pad":")" + pad + "\"}";
  const std::string bad_output = R"({"output":5,"pad":")" + pad + "\"}";
  const std::string empty_content = R"({"choices":[{"message":{"content":""}}],"pad":")" + pad + "\"}";
  // A two-byte character across the 500th byte.
  const std::string head = R"({"choices":[],"pad":")";
  // The filler brings the text to 499 bytes, and the two-byte character then takes bytes 500 and
  // 501. The excerpt has to end at 499, since a cut at 500 would leave half a character.
  const std::string wide = head + std::string(499 - head.size(), 'w') + "\xc3\xa9" + pad + "\"}";
  struct Case {
    std::string model;
    OpenAiReply reply;
    std::string prefix;  // the error starts with it ...
    std::string suffix;  // ... and ends with it
    bool exact;          // prefix + suffix is the whole error
  };
  // Excerpts are cut at 500 bytes except where a Responses reply fails to parse, which quotes the
  // whole body. A 503 with an explicitly empty body gives an empty message, while one without a
  // body gets the fake's standard error. For chat, a choice without a message is a parse error,
  // but a message without content is reported as empty content.
  const Case cases[] = {
      {"gpt-5-nano", {.status = 401, .body = "Unauthorized"}, "GPT API error: Unauthorized", "", true},
      {"gpt-4o-mini", {.status = 429, .body = R"({"error":{"message":"slow down"}})"},
       R"(GPT API error: {"error":{"message":"slow down"}})", "", true},
      {"gpt-4o-mini", {.status = 500, .body = "<html><body>Bad gateway</body></html>"},
       "GPT API error: <html><body>Bad gateway</body></html>", "", true},
      {"gpt-5-nano", {.status = 503, .body = ""}, "GPT API error: ", "", true},
      {"gpt-5-nano", {.status = 503}, "GPT API error: {\"error\":{\"message\":\"The server is overloaded", "", false},
      {"gpt-4o-mini", {.status = 429}, "GPT API error: {\"error\":{\"message\":\"Rate limit reached", "", false},
      // A non-2xx status other than an error code.
      {"gpt-4o-mini", {.status = 302, .body = "moved"}, "GPT API error: moved", "", true},
      {"gpt-5-nano", {.body = bad_output}, "Failed to parse Responses API response: ", ". Raw: " + bad_output, false},
      {"gpt-5-nano", {.body = "not json"}, "Failed to parse Responses API response: ", ". Raw: not json", false},
      {"gpt-5-nano", {.body = R"({"output_text":"a","output_text":"b"})"},
       "Failed to parse Responses API response: ", R"(. Raw: {"output_text":"a","output_text":"b"})", false},
      {"gpt-5-nano", {.body = R"({"output":[{"content":[]}]})"}, "Failed to parse Responses API response: ",
       R"(. Raw: {"output":[{"content":[]}]})", false},
      {"gpt-5-nano", {.body = R"({"output":[{"type":"message","content":[{"type":"output_text"}]}]})"},
       R"(No text content in Responses API response. Raw: {"output":[{"type":"message","content":[{"type":"output_text"}]}]})",
       "", true},
      {"gpt-5-nano", {.no_text = true}, "No text content in Responses API response. Raw: {", "", false},
      {"gpt-5-nano", {.body = "{\"pad\":\"" + pad + "\"}"},
       "No text content in Responses API response. Raw: " + ("{\"pad\":\"" + pad).substr(0, 500), "", true},
      {"gpt-4o-mini", {.body = no_choices}, "No choices in GPT response. Raw: " + no_choices.substr(0, 500), "", true},
      {"gpt-4o-mini", {.body = empty_content},
       "Empty content in GPT response. Raw: " + empty_content.substr(0, 500), "", true},
      {"gpt-4o-mini", {.body = R"({"choices":[{"message":{"content":null}}]})"},
       R"(Empty content in GPT response. Raw: {"choices":[{"message":{"content":null}}]})", "", true},
      {"gpt-4o-mini", {.body = R"({"choices":[{"message":{}}]})"},
       R"(Empty content in GPT response. Raw: {"choices":[{"message":{}}]})", "", true},
      {"gpt-4o-mini", {.no_text = true}, "Empty content in GPT response. Raw: {", "", false},
      {"gpt-4o-mini", {.body = R"({"choices":[{}],"pad":")" + pad + "\"}"},
       "Failed to parse Chat Completions response: ",
       ". Raw: " + (R"({"choices":[{}],"pad":")" + pad).substr(0, 500), false},
      {"gpt-4o-mini", {.body = R"({"choices":null})"}, "Failed to parse Chat Completions response: ",
       R"(. Raw: {"choices":null})", false},
      {"gpt-4o-mini", {.body = R"({"object":"chat.completion"})"}, "Failed to parse Chat Completions response: ",
       R"(. Raw: {"object":"chat.completion"})", false},
      {"gpt-4o-mini", {.body = R"({"choices":[{"message":{"content":7}}]})"},
       "Failed to parse Chat Completions response: ", R"(. Raw: {"choices":[{"message":{"content":7}}]})", false},
      {"gpt-4o-mini", {.body = wide}, "No choices in GPT response. Raw: " + wide.substr(0, 499), "", true},
      // Cut off mid-body: the HTTP client's own error.
      {"gpt-4o-mini", {.cut_off = true}, "error sending request for url (" + fake_.base_url() + "/v1/chat/completions): ",
       "", false},
      // A reply over the size limit of JSON replies is refused, naming the limit.
      {"gpt-4o-mini", {.body = std::string(platform::http::kMaxJsonBody + 1, ' ')},
       "error sending request for url (" + fake_.base_url() + "/v1/chat/completions): ",
       "response body larger than 67108864 bytes", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string prompt = "failure case #" + std::to_string(n++) + ";";
    SCOPED_TRACE(prompt);
    fake_.on_prompt(prompt, c.reply);
    auto got = call(prompt, c.model);
    ASSERT_FALSE(got.ok());
    const std::string& e = got.error();
    EXPECT_TRUE(e.starts_with(c.prefix)) << e;
    EXPECT_TRUE(e.ends_with(c.suffix)) << e;
    // The wording between prefix and suffix belongs to the JSON reader or the HTTP client, so it
    // is not pinned; the other branch only demands that some text is there.
    if (c.exact) EXPECT_EQ(e, c.prefix + c.suffix);
    else EXPECT_GT(e.size(), c.prefix.size() + c.suffix.size()) << e;  // the reader's or client's own words
    EXPECT_TRUE(platform::text::is_valid_utf8(e));
    EXPECT_FALSE(cached(c.model, prompt).has_value());
  }
  // Counts the whole store, so an entry written under an unexpected key would be noticed too.
  EXPECT_EQ(cache::entry_count().value(), 0u);
}

TEST_F(CallGptApi, NoConnectionGivesTheClientsError) {
  // The address is taken while the server is running, because the expected error names it after
  // the server has been stopped.
  const std::string base = fake_.base_url();
  fake_.stop();
  auto got = call("nobody there", "gpt-5-nano");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().starts_with("error sending request for url (" + base + "/v1/responses): ")) << got.error();
  EXPECT_FALSE(cached("gpt-5-nano", "nobody there").has_value());
}

TEST_F(CallGptApi, TheKeyNeverReachesAnErrorText) {
  const std::string key = kKey;
  const std::string head = R"({"choices":[],"note":")";
  // The key crosses the 500th byte, where the excerpt is cut.
  const std::string straddling = head + std::string(480 - head.size(), 'n') + key + "\"}";
  struct Case {
    std::string model;
    OpenAiReply reply;
    std::string prefix;
  };
  const Case cases[] = {
      {"gpt-4o-mini", {.status = 401, .body = "{\"error\":{\"message\":\"Incorrect API key provided: " + key + "\"}}"},
       "GPT API error: {\"error\":{\"message\":\"Incorrect API key provided: "},
      {"gpt-4o-mini", {.body = straddling}, "No choices in GPT response. Raw: "},
      // The reader's message quotes the offending value.
      {"gpt-5-nano", {.body = "{\"output\":\"" + key + "\"}"}, "Failed to parse Responses API response: "},
      {"gpt-4o-mini", {.body = "{\"choices\":\"" + key + "\"}"}, "Failed to parse Chat Completions response: "},
      {"gpt-5-nano", {.body = "{\"echo\":\"" + key + "\"}"}, "No text content in Responses API response. Raw: "},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string prompt = "key case #" + std::to_string(n++) + ";";
    SCOPED_TRACE(prompt);
    fake_.on_prompt(prompt, c.reply);
    auto got = call(prompt, c.model);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().starts_with(c.prefix)) << got.error();
    // Searching for the first and last twelve characters also catches a key that was only partly
    // removed, which a search for the whole key would miss.
    EXPECT_EQ(got.error().find(key.substr(0, 12)), std::string::npos) << got.error();
    EXPECT_EQ(got.error().find(key.substr(key.size() - 12)), std::string::npos) << got.error();
  }

  // A key the API does not know: the fake answers with its masked form, and the error carries
  // neither that key nor the real one.
  const std::string wrong = "sk-proj-WRONGWRONGWRONGWRONG1234";
  // Calls the function directly, because the fixture's helper sends the accepted key.
  auto got = call_gpt_api("wrong key", wrong, "gpt-4o-mini", 100);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().starts_with("GPT API error: ")) << got.error();
  EXPECT_NE(got.error().find("Incorrect API key provided"), std::string::npos);
  EXPECT_EQ(got.error().find(wrong), std::string::npos);
  EXPECT_EQ(got.error().find(key), std::string::npos);
  // Nor does the cache key.
  for (const auto& [k, v] : cache::scan_prefix("")) EXPECT_EQ(k.find(key), std::string::npos);
}

// A one-letter key is taken out where it stands as a value, never out of other words; a key of
// ten megabytes is refused before anything is sent.
TEST_F(CallGptApi, AShortKeyIsRedactedAsAValueAndAHugeKeyIsRefused) {
  // A second server that accepts the one-letter key. The variable is pointed at it for the rest of
  // this test, and TearDown puts back the value found before SetUp.
  fakes::FakeOpenAi short_key{"k"};
  setenv("QUILLANE_OPENAI_URL", short_key.base_url().c_str(), 1);
  short_key.on_prompt("echoing", {.status = 400, .body = R"({"error":{"message":"The key k is not valid; k-means and 'k' stay"}})"});
  struct Case {
    std::string key;
    std::string prompt;
    std::string want;
  };
  // With key "k", the lone k and the quoted one are replaced, while "key" and "k-means" keep their
  // letters. With key "a", words such as "api" and "at" stay whole. The third key is 10 × 1048576
  // = 10485760 bytes, the number its error must state.
  const Case cases[] = {
      {"k", "echoing", R"(GPT API error: {"error":{"message":"The key [redacted] is not valid; k-means and '[redacted]' stay"}})"},
      // The API answers an unknown key with its masked form and a link to the keys page.
      {"a", "wrong", R"(GPT API error: {"error":{"message":"Incorrect API key provided: ***. You can find your API key at )"
                     R"(https://platform.openai.com/account/api-keys.","type":"invalid_request_error","param":null,"code":"invalid_api_key"}})"},
      {std::string(10u << 20, 'k'), "huge",
       "The OpenAI API key is too long (10485760 bytes; a key has at most 4096): check it in Settings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prompt);
    auto got = call_gpt_api(c.prompt, c.key, "gpt-4o-mini", 100);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), c.want);
  }
  EXPECT_EQ(short_key.request_count(), 2u) << "the huge key is never sent";
}

TEST_F(CallGptApi, ACallAbandonedAtItsDeadlineStopsAndIsNeverCached) {
  // The reply is held until the test lets it go, so a call that returns gave up at its deadline.
  fake_.enqueue({.text = "{\"late\":true}", .hang = true});
  // The store is opened first, so that the whole time goes to the request.
  ASSERT_EQ(cache::entry_count().value(), 0u);
  // Taken before the call and used for the deadline as well, so the elapsed time measured below
  // cannot come out shorter than the allowance if the call waits until its deadline.
  const auto start = Clock::now();
  auto got = call("slow", "gpt-5-nano", 1000, {.deadline = start + test_support::kGiveUpAfter});
  const auto returned = Clock::now();
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().find("deadline"), std::string::npos) << got.error();
  // It returned when its caller gave up, not before.
  EXPECT_GE(returned - start, test_support::kGiveUpAfter);
  ASSERT_TRUE(fake_.wait_for_requests(1));
  EXPECT_EQ(fake_.request_count(), 1u);

  // Once the reply has gone out, nothing was written.
  fake_.release_hangs();
  // Waiting until the fake has finished gives the late reply its chance to do harm; checking the
  // cache earlier would prove little.
  ASSERT_TRUE(fake_.wait_until_idle());
  EXPECT_FALSE(cached("gpt-5-nano", "slow").has_value());
  EXPECT_EQ(cache::entry_count().value(), 0u);

  // The next identical call asks the API again and caches that answer.
  fake_.set_default({.text = "{\"late\":false}"});
  EXPECT_EQ(call("slow", "gpt-5-nano").value(), "{\"late\":false}");
  EXPECT_EQ(fake_.request_count(), 2u);
  EXPECT_EQ(cached("gpt-5-nano", "slow"), "{\"late\":false}");
}

TEST_F(CallGptApi, ACancelledCallStopsAndIsNeverCached) {
  fake_.on_prompt("hanging", {.text = "{}", .hang = true});
  // Shared ownership keeps the flag alive for both the thread and the call, whichever lets go
  // last.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // Cancelled once the request has reached the API.
  std::thread canceller([this, cancel] {
    fake_.wait_for_requests(1);
    cancel->store(true);
  });
  auto got = call("hanging", "gpt-4o-mini", 500, {.cancel = cancel});
  // Joined before the first assertion that can leave the test: destroying a std::thread that is
  // still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().find("cancelled"), std::string::npos) << got.error();
  fake_.release_hangs();
  ASSERT_TRUE(fake_.wait_until_idle());
  EXPECT_FALSE(cached("gpt-4o-mini", "hanging").has_value());

  // A flag already set stops a call before it is sent; a cache hit still answers.
  fake_.set_default({.text = "[1]"});
  ASSERT_TRUE(call("hit", "gpt-4o-mini").ok());
  std::size_t sent = fake_.request_count();
  // The flag is still set from above. The cache is consulted before the flag, so the hit answers,
  // while the miss on the next line fails without adding to the request count.
  EXPECT_EQ(call("hit", "gpt-4o-mini", 500, {.cancel = cancel}).value(), "[1]");
  EXPECT_FALSE(call("miss", "gpt-4o-mini", 500, {.cancel = cancel}).ok());
  EXPECT_EQ(fake_.request_count(), sent);
}

TEST_F(CallGptApi, ConcurrentCallsEachGetTheirOwnReply) {
  std::vector<std::string> prompts;
  for (int i = 0; i < 60; ++i) {
    prompts.push_back("book #" + std::to_string(i) + ";");
    // Held until two calls are in flight together; then answered after a short delay.
    fake_.on_prompt(prompts.back(), {.text = "{\"n\":" + std::to_string(i) + "}", .delay = 20ms, .hang = true});
  }
  // Replies are held until two requests have arrived. Calls made one after another could not get
  // there, because the first would still be waiting, so the peak checked below shows real overlap
  // and does not depend on timing.
  std::jthread release([this] {
    fake_.wait_for_requests(2);
    fake_.release_hangs();
  });
  // Sized in advance so that each result goes to the slot of its own index, whatever order the
  // calls finish in.
  std::vector<std::string> got(prompts.size());
  platform::fan_out(prompts, 12, [&](const std::string& p) { return call(p, "gpt-5-nano"); },
                    [&](std::size_t i, platform::Result<std::string> r) {
                      got[i] = r.ok() ? r.value() : "error: " + r.error();
                    });
  release.join();
  for (std::size_t i = 0; i < prompts.size(); ++i) {
    EXPECT_EQ(got[i], "{\"n\":" + std::to_string(i) + "}");
    EXPECT_EQ(cached("gpt-5-nano", prompts[i]), got[i]);
  }
  EXPECT_EQ(fake_.request_count(), prompts.size());
  EXPECT_GT(fake_.peak_in_flight(), 1u);
  // The peak may not exceed the 12 passed to fan_out, although 60 prompts are waiting.
  EXPECT_LE(fake_.peak_in_flight(), 12u);
}

// Uses no fixture, so it saves and restores the variable itself; tests that run later in the same
// process read it too.
TEST(OpenAiBaseUrl, DefaultsToThePublicServiceAndTakesTheEnvironment) {
  std::optional<std::string> old;
  if (const char* v = std::getenv("QUILLANE_OPENAI_URL")) old = v;
  struct Case {
    std::optional<std::string> env;
    std::string want;
  };
  // An unset variable and an empty one both give the public address. A trailing slash is dropped,
  // since the endpoint paths begin with one and the joined URL would otherwise contain two.
  const Case cases[] = {
      {std::nullopt, "https://api.openai.com"},
      {"", "https://api.openai.com"},
      {"http://127.0.0.1:9", "http://127.0.0.1:9"},
      {"http://127.0.0.1:9/", "http://127.0.0.1:9"},
  };
  for (const Case& c : cases) {
    if (c.env) setenv("QUILLANE_OPENAI_URL", c.env->c_str(), 1);
    else unsetenv("QUILLANE_OPENAI_URL");
    EXPECT_EQ(scanner::processor::openai_base_url(), c.want);
  }
  if (old) setenv("QUILLANE_OPENAI_URL", old->c_str(), 1);
  else unsetenv("QUILLANE_OPENAI_URL");
}

}  // namespace
