#include "fakes/openai.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/fanout.h"
#include "platform/http.h"

namespace {

namespace http = platform::http;
using json = nlohmann::json;
using namespace std::chrono_literals;

http::Request call(const fakes::FakeOpenAi& f, const std::string& path, const json& body,
                   const std::string& key) {
  http::Request r = http::json_request("POST", f.base_url() + path, body.dump());
  // The assignment replaces whatever header list the request had, so the key is the only entry set
  // here. AnswersInTheShapeOfEachEndpoint still expects the JSON content type to reach the server.
  r.headers = {{"Authorization", "Bearer " + key}};
  return r;
}

json responses_request(const std::string& prompt) {
  // nlohmann reads a list of pairs that each start with a string as an object, and any other list
  // as an array, so "input" becomes an array of two message objects. Object keys are kept sorted,
  // which makes dump() give the same bytes each time; a later test compares the recorded body with
  // such a dump.
  return {{"input", {{{"content", "You extract."}, {"role", "developer"}}, {{"content", prompt}, {"role", "user"}}}},
          {"max_output_tokens", 100},
          {"model", "gpt-5-nano"}};
}

json chat_request(const std::string& prompt) {
  return {{"max_tokens", 100},
          {"messages", {{{"content", "You extract."}, {"role", "system"}}, {{"content", prompt}, {"role", "user"}}}},
          {"model", "gpt-4o-mini"},
          {"temperature", 0.3}};
}

// The reply text wherever the endpoint's shape puts it; "" when there is none.
std::string reply_text(const std::string& path, const std::string& body) {
  // Malformed JSON throws here and fails the test. A chat reply without text must still hold a
  // string as its content, since get<std::string>() throws on null.
  json j = json::parse(body);
  if (path == "/v1/chat/completions") return j["choices"][0]["message"]["content"].get<std::string>();
  // The message is searched for by type and not taken from the first place, because a reasoning
  // item comes before it.
  for (const json& item : j["output"])
    if (item["type"] == "message")
      for (const json& c : item["content"])
        if (c["type"] == "output_text") return c["text"].get<std::string>();
  return "";
}

// GoogleTest builds a new fixture for each test, so request counts, queues and scripts start
// afresh and the expected totals hold for one test alone.
class OpenAiFakeTest : public ::testing::Test {
 protected:
  http::Client client_ = http::make_client({}).value();
  fakes::FakeOpenAi fake_;
};

TEST_F(OpenAiFakeTest, RefusesAMissingOrWrongKeyLikeTheRealApi) {
  struct Case {
    std::vector<http::Header> headers;
    std::string want_message_start;
    // nullptr becomes a JSON null, so the cases without a usable key expect "code" to be present
    // as null and not as a string.
    json want_code;
  };
  const Case cases[] = {
      {{{"Authorization", "Bearer sk-abXXXXXXXXcd"}}, "Incorrect API key provided: sk-ab***cd.", "invalid_api_key"},
      {{}, "You didn't provide an API key.", nullptr},
      {{{"Authorization", "Basic abc"}}, "You didn't provide an API key.", nullptr},
  };
  for (const Case& tc : cases) {
    http::Request r = http::json_request("POST", fake_.base_url() + "/v1/responses", responses_request("p").dump());
    r.headers = tc.headers;
    auto res = http::send(client_, r);
    ASSERT_TRUE(res.ok()) << res.error();
    EXPECT_EQ(res->status, 401);
    json e = json::parse(res->body)["error"];
    // rfind with position 0 can only match at the start, so this tests a prefix: the wording after
    // want_message_start is left open.
    EXPECT_EQ(e["message"].get<std::string>().rfind(tc.want_message_start, 0), 0u) << e["message"];
    EXPECT_EQ(e["type"], "invalid_request_error");
    EXPECT_EQ(e["code"], tc.want_code);
    EXPECT_TRUE(e["param"].is_null());
  }
  EXPECT_EQ(fake_.request_count(), 3u);  // refused requests are recorded too
}

TEST_F(OpenAiFakeTest, AnswersInTheShapeOfEachEndpoint) {
  // The rule matches a part of the prompt and is not used up: this one entry answers both requests
  // below.
  fake_.on_prompt("Dune", {.text = R"({"title":"Dune"})"});
  struct Case {
    std::string path;
    json body;
  };
  const Case cases[] = {{"/v1/responses", responses_request("Book: Dune by Frank Herbert")},
                        {"/v1/chat/completions", chat_request("Book: Dune by Frank Herbert")}};
  for (const Case& tc : cases) {
    auto res = http::send(client_, call(fake_, tc.path, tc.body, fake_.api_key()));
    ASSERT_TRUE(res.ok()) << res.error();
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(reply_text(tc.path, res->body), R"({"title":"Dune"})") << tc.path;
    json j = json::parse(res->body);
    EXPECT_EQ(j["model"], tc.body["model"]);
    if (tc.path == "/v1/responses") {
      EXPECT_EQ(j["object"], "response");
      // Callers that take the first output item for the message would fail against this order,
      // which is what makes the check useful.
      EXPECT_EQ(j["output"][0]["type"], "reasoning");
      EXPECT_FALSE(j.contains("output_text"));
    } else {
      EXPECT_EQ(j["choices"][0]["finish_reason"], "stop");
      EXPECT_EQ(j["choices"][0]["index"], 0);
    }
  }
  auto recs = fake_.requests();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].path, "/v1/responses");
  // The name is looked up in lower case although it was sent as "Authorization", so header() has
  // to ignore case.
  EXPECT_EQ(recs[0].header("authorization"), "Bearer " + fake_.api_key());
  EXPECT_EQ(recs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(recs[0].body, responses_request("Book: Dune by Frank Herbert").dump());
  // Only the user message counts as the prompt; the developer text "You extract." is not part of
  // it.
  EXPECT_EQ(recs[0].prompt, "Book: Dune by Frank Herbert");
  EXPECT_EQ(recs[1].model, "gpt-4o-mini");
}

TEST_F(OpenAiFakeTest, ScriptsThenQueueThenDefault) {
  // A script wins over the queue and takes nothing from it. "a special one" gets "scripted"
  // between "first" and "second", so "plain two" still finds "second"; "plain three" meets an
  // empty queue and gets the default.
  fake_.on_prompt("special", {.text = "scripted"});
  fake_.enqueue({.text = "first"});
  fake_.enqueue({.text = "second"});
  fake_.set_default({.text = "fallback"});
  const std::vector<std::pair<std::string, std::string>> steps = {
      {"plain one", "first"}, {"a special one", "scripted"}, {"plain two", "second"},
      {"plain three", "fallback"}, {"special again", "scripted"}};
  for (const auto& [prompt, want] : steps) {
    auto res = http::send(client_, call(fake_, "/v1/chat/completions", chat_request(prompt), fake_.api_key()));
    ASSERT_TRUE(res.ok()) << res.error();
    EXPECT_EQ(reply_text("/v1/chat/completions", res->body), want) << prompt;
  }
}

TEST_F(OpenAiFakeTest, InjectedFailures) {
  struct Case {
    fakes::OpenAiReply reply;
    int want_status;
    std::string want_type;  // error.type of the body, "" when no error body
    // When true, the connection breaks before a whole answer arrives; the loop then skips the
    // status and body checks, so the other expectations of that case are not looked at.
    bool want_transport_error;
    std::string want_text;
  };
  const Case cases[] = {
      {{.status = 429}, 429, "requests", false, ""},
      {{.status = 500}, 500, "server_error", false, ""},
      {{.status = 503}, 503, "server_error", false, ""},
      {{.status = 401}, 401, "invalid_request_error", false, ""},
      {{.status = 502, .body = "<html>Bad gateway</html>"}, 502, "", false, ""},
      {{.text = R"({"a":1})", .cut_off = true}, 0, "", true, ""},
      {{.no_text = true}, 200, "", false, ""},
  };
  for (const Case& tc : cases) {
    // One reply is queued and one request sent per case, so no case can pick up the reply of
    // another.
    fake_.enqueue(tc.reply);
    auto res = http::send(client_, call(fake_, "/v1/responses", responses_request("x"), fake_.api_key()));
    if (tc.want_transport_error) {
      EXPECT_FALSE(res.ok());
      continue;
    }
    ASSERT_TRUE(res.ok()) << res.error();
    EXPECT_EQ(res->status, tc.want_status);
    if (!tc.want_type.empty()) {
      EXPECT_EQ(json::parse(res->body)["error"]["type"], tc.want_type) << res->body;
    } else if (tc.reply.body) {
      EXPECT_EQ(res->body, *tc.reply.body);
    } else {
      EXPECT_EQ(reply_text("/v1/responses", res->body), "") << res->body;
      // A reply without text is still a 200: the missing text shows only in the status and in the
      // lack of an output_text part.
      EXPECT_EQ(json::parse(res->body)["status"], "incomplete");
    }
  }
  // The loop posts to the responses endpoint alone, so the chat shape of a reply without text is
  // checked separately.
  fake_.enqueue({.no_text = true});
  auto chat = http::send(client_, call(fake_, "/v1/chat/completions", chat_request("x"), fake_.api_key()));
  ASSERT_TRUE(chat.ok()) << chat.error();
  EXPECT_EQ(reply_text("/v1/chat/completions", chat->body), "");
}

TEST_F(OpenAiFakeTest, DelayAndHang) {
  fake_.enqueue({.delay = 300ms});
  auto t0 = std::chrono::steady_clock::now();
  auto res = http::send(client_, call(fake_, "/v1/responses", responses_request("x"), fake_.api_key()));
  ASSERT_TRUE(res.ok()) << res.error();
  // Only the lower bound is checked, since a loaded machine may take any time longer. The clock is
  // read before sending, so the measured span includes the whole delay.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);

  fake_.enqueue({.hang = true});
  http::Request r = call(fake_, "/v1/responses", responses_request("x"), fake_.api_key());
  // The held answer never comes by itself, so it is this deadline that ends the call with an
  // error.
  r.deadline = std::chrono::steady_clock::now() + 200ms;
  EXPECT_FALSE(http::send(client_, r).ok());
  // The abandoned request may reach the fake only now; it takes the held answer.
  ASSERT_TRUE(fake_.wait_for_requests(2));

  fake_.enqueue({.text = "after release", .hang = true});
  // send() below blocks until the hang is released, so the release needs its own thread. The count
  // covers the whole test: the delayed request, the abandoned one and this one make three.
  std::thread releaser([&] {
    fake_.wait_for_requests(3);  // released only once it is held
    fake_.release_hangs();
  });
  auto late = http::send(client_, call(fake_, "/v1/responses", responses_request("x"), fake_.api_key()));
  // Joined before the assertion, because a failing ASSERT returns from the test and destroying a
  // thread that is still joinable ends the process.
  releaser.join();
  ASSERT_TRUE(late.ok()) << late.error();
  EXPECT_EQ(reply_text("/v1/responses", late->body), "after release");
}

TEST(OpenAiFake, StoppingEndsAHangingRequestPromptly) {
  // Held by pointer so that the test can destroy the fake while a request is still waiting in it.
  auto fake = std::make_unique<fakes::FakeOpenAi>();
  fake->set_default({.hang = true});
  auto client = http::make_client({}).value();
  std::thread caller([&] { (void)http::send(client, call(*fake, "/v1/responses", responses_request("x"), fake->api_key())); });
  // Once the request has arrived, the caller's thread has finished reading the address and key
  // from the fake, so the reset below does not pull them away from it.
  EXPECT_TRUE(fake->wait_for_requests(1));
  auto t0 = std::chrono::steady_clock::now();
  fake.reset();
  caller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

TEST_F(OpenAiFakeTest, CountsThePeakOfRequestsInFlight) {
  struct Case {
    std::size_t limit;
  };
  const Case cases[] = {{3}, {8}};
  for (const Case& tc : cases) {
    fakes::FakeOpenAi fake;
    // Held until as many as the limit are waiting together.
    fake.set_default({.hang = true});
    // Waiting for the full limit before releasing forces that many requests to overlap, which
    // gives the peak its lower bound. The upper bound comes from fan_out, which is to run no more
    // than the limit at once.
    std::jthread release([&fake, &tc] {
      fake.wait_for_requests(tc.limit);
      fake.release_hangs();
    });
    // Sixteen items exceed both limits, so the limit and not the number of items decides the peak.
    std::vector<int> items(16);
    std::size_t ok = 0;
    platform::fan_out(
        items, tc.limit,
        [&](int) { return http::send(client_, call(fake, "/v1/responses", responses_request("x"), fake.api_key())); },
        [&](std::size_t, platform::Result<http::Response> r) { ok += r.ok() && r->status == 200; });
    release.join();
    EXPECT_EQ(ok, items.size());
    EXPECT_EQ(fake.peak_in_flight(), tc.limit);
  }
}

TEST_F(OpenAiFakeTest, UnknownPathsAndBadBodiesGetOpenAiErrors) {
  auto wrong = http::send(client_, call(fake_, "/v1/completions", chat_request("x"), fake_.api_key()));
  ASSERT_TRUE(wrong.ok());
  EXPECT_EQ(wrong->status, 404);
  EXPECT_EQ(json::parse(wrong->body)["error"]["message"], "Invalid URL (POST /v1/completions)");

  // Built by hand because call() takes parsed JSON and could not carry a broken body. The key is
  // valid, so the 400 is caused by the body alone.
  http::Request bad = http::json_request("POST", fake_.base_url() + "/v1/chat/completions", "{not json");
  bad.headers = {{"Authorization", "Bearer " + fake_.api_key()}};
  auto res = http::send(client_, bad);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(json::parse(res->body)["error"]["type"], "invalid_request_error");
}

}  // namespace

namespace {

// Whether another socket can listen on 127.0.0.1:port right now (bound plainly, as a
// server that asks the system for a free port is).
bool can_listen_on(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // Both steps must succeed. If socket() failed, fd is -1, bind() fails on it and the answer is
  // false.
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// Tests of "nobody answers there" stop a fake and call its address: no other process may take
// the freed port meanwhile, or the call reaches a stranger instead of being refused.
TEST(OpenAiFake, AStoppedFakeKeepsItsPortRefusingUntilItIsGone) {
  int port = 0;
  {
    fakes::FakeOpenAi f;
    // The port is the text after the last colon: an address ending in ":4567" gives 4567. It is
    // read before stop() and kept outside the block, as it is needed after the fake is gone.
    port = std::stoi(f.base_url().substr(f.base_url().rfind(':') + 1));
    f.stop();
    EXPECT_FALSE(can_listen_on(port));
    auto client = http::make_client({}).value();
    auto got = http::send(client, call(f, "/v1/responses", responses_request("hi"), f.api_key()));
    ASSERT_FALSE(got.ok());
    // Leaving out the first letter accepts both "connect" and "Connect" in the error text.
    EXPECT_NE(got.error().find("onnect"), std::string::npos) << got.error();
  }
  EXPECT_TRUE(can_listen_on(port));
}
