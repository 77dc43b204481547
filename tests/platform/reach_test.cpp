/*
 * Sends requests to fake servers, some live and some already stopped, to check which failures
 * count as the server being out of reach and when a watch gives up on it. reach::send() takes the
 * watch along: a run of unreachable results as long as its limit stops it, and an answer in
 * between starts the run again. A stopped or cancelled watch lets no later request out, and
 * stopping also ends a request still in flight. The errors of such requests are marked as not
 * sent, which the closing summary builds on.
 */
#include "platform/reach.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "fakes/abs.h"
#include "support/test_support.h"

namespace http = platform::http;
namespace reach = platform::reach;
using testing::HasSubstr;

namespace {

// The address of a fake that has stopped: nothing listens there any more.
std::string closed_address() {
  fakes::FakeAbs gone;
  std::string url = gone.base_url();
  gone.stop();
  return url;
}

// The 60 s default is far longer than these tests need, so a time-out happens only where a case
// asks for a short one, such as the 200 ms for /hang.
http::Client client(std::chrono::milliseconds total = std::chrono::seconds(60)) {
  http::Options o;
  o.total_timeout = total;
  return *http::make_client(o);
}

http::Request get(const std::string& url) {
  http::Request r;
  r.url = url;
  return r;
}

TEST(Reach, TellsFailuresToReachTheServerFromOthers) {
  fakes::FakeAbs fake;
  fake.script("GET /hang", {.hang = true});
  fake.serve("/big", std::string(1000, 'x'), "text/plain");
  const std::string closed = closed_address();
  // Already true when the request is sent, so the cancelled case needs no second thread and no
  // timing.
  auto cancelled = std::make_shared<std::atomic<bool>>(true);

  struct Case {
    const char* name;
    http::Request request;
    http::Client client;
    // True where no answer came: refused, unknown host, time-out. A wrong scheme, a body over the
    // caller's limit (1000 bytes against 10) and a cancel say nothing about the server being away,
    // so they must not count.
    bool unreachable;
  } cases[] = {
      {"refused", get(closed + "/x"), client(), true},
      {"unknown host", get("http://quillane-no-such-host.invalid/x"), client(), true},
      {"time-out", get(fake.base_url() + "/hang"), client(std::chrono::milliseconds(200)), true},
      {"invalid address", get("ftp://127.0.0.1/x"), client(), false},
      {"body too large", [&] { auto r = get(fake.base_url() + "/big"); r.max_body_bytes = 10; return r; }(), client(),
       false},
      {"cancelled", [&] { auto r = get(fake.base_url() + "/hang"); r.cancel = cancelled; return r; }(), client(), false},
  };
  for (auto& c : cases) {
    auto res = http::send(c.client, c.request);
    ASSERT_FALSE(res.ok()) << c.name;
    EXPECT_EQ(http::is_unreachable(res.error()), c.unreachable) << c.name << ": " << res.error();
    // Wrapped in a caller's text it still counts.
    EXPECT_EQ(http::is_unreachable("Failed to read the item before the update: " + res.error()), c.unreachable) << c.name;
  }
  fake.release_hangs();
}

TEST(Reach, GivesUpAfterTheStreakAndSendsNothingMore) {
  const std::string closed = closed_address();
  // With a limit of 3, the two failures in the loop leave the watch running and the third stops
  // it. The address has a trailing slash here, which the messages checked below do not show.
  reach::Watch watch(closed + "/", 3);
  auto c = client();
  for (int i = 0; i < 2; ++i) {
    auto res = reach::send(c, get(closed + "/api/items/" + std::to_string(i)), watch);
    ASSERT_FALSE(res.ok());
    EXPECT_FALSE(reach::stopped(watch)) << i;
    // A refused request counts as not sent even while the watch is still running.
    EXPECT_TRUE(reach::not_sent(res.error())) << res.error();
  }
  ASSERT_FALSE(reach::send(c, get(closed + "/api/items/2"), watch).ok());
  ASSERT_TRUE(reach::stopped(watch));

  // Once given up, a request to a live server is not sent at all.
  fakes::FakeAbs live;
  auto later = reach::send(c, get(live.base_url() + "/api/libraries"), watch);
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(live.request_count(), 0u);
  EXPECT_TRUE(reach::not_sent(later.error()));
  EXPECT_THAT(later.error(), HasSubstr("The server at " + closed + " cannot be reached"));
  // A failed count of 0 is left out of the text; the next check shows it added at the end.
  EXPECT_EQ(reach::stopped_summary(watch, 7, 3, 0), "The server at " + closed + " cannot be reached — 7 updated, 3 not sent");
  EXPECT_EQ(reach::stopped_summary(watch, 7, 3, 2),
            "The server at " + closed + " cannot be reached — 7 updated, 3 not sent, 2 failed");
}

TEST(Reach, AnAnswerBetweenFailuresStartsTheCountAgain) {
  const std::string closed = closed_address();
  fakes::FakeAbs live;
  live.serve("/ok", "fine", "text/plain");
  live.script("GET /refused", {.status = 500, .body = "Internal Server Error", .content_type = "text/plain"});
  reach::Watch watch(closed, 2);
  auto c = client();
  // Four failures against a limit of 2, but never two in a row, since an answer follows each one.
  for (int round = 0; round < 4; ++round) {
    ASSERT_FALSE(reach::send(c, get(closed + "/x"), watch).ok());
    // Any answer, an error status too, shows the server is there.
    auto answered = reach::send(c, get(live.base_url() + (round % 2 ? "/ok" : "/refused")), watch);
    ASSERT_TRUE(answered.ok()) << answered.error();
  }
  EXPECT_FALSE(reach::stopped(watch));
  EXPECT_EQ(live.request_count(), 4u);
}

TEST(Reach, GivingUpStopsRequestsStillRunning) {
  fakes::FakeAbs slow;
  slow.script("GET /hang", {.hang = true});
  const std::string closed = closed_address();
  reach::Watch watch(closed, 1);
  auto c = client();  // 60 s: only the watch can end the held request early
  auto pending = std::async(std::launch::async, [&] { return reach::send(c, get(slow.base_url() + "/hang"), watch); });
  // The hung request must have arrived before the watch stops. Otherwise it could be turned away
  // unsent, and the test would pass without ending a running request.
  ASSERT_TRUE(slow.wait_for_requests(1, "GET /hang"));
  ASSERT_FALSE(reach::send(c, get(closed + "/x"), watch).ok());
  auto held = pending.get();
  ASSERT_FALSE(held.ok());
  EXPECT_TRUE(reach::not_sent(held.error())) << held.error();
  slow.release_hangs();
}

TEST(Reach, CancelStopsTheRunAndSaysSo) {
  fakes::FakeAbs live;
  // No failure happens here: cancel() alone stops the watch, and the summary then opens with
  // Cancelled instead of the server's address.
  reach::Watch watch(live.base_url());
  reach::cancel(watch);
  auto res = reach::send(client(), get(live.base_url() + "/api/libraries"), watch);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(live.request_count(), 0u);
  EXPECT_TRUE(reach::not_sent(res.error()));
  EXPECT_EQ(reach::stopped_summary(watch, 1, 2, 0), "Cancelled — 1 updated, 2 not sent");
}

}  // namespace
