// Odd-but-real server replies end to end through the built quillane-harness binary against the
// fake server on 127.0.0.1: listed items that carry no path, and redirects answered to an update.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cache/cache.h"
#include "fakes/abs.h"
#include "support/test_support.h"

namespace {

using nlohmann::json;

// Keeps the exit status next to the reply, so a test can assert the status first and print the
// error text when that fails.
struct Invoked {
  int status = -1;
  json result;  // the parsed result, or the error text as a JSON string
};

Invoked invoke(const std::string& name, const json& args = json::object()) {
  std::string err;
  const auto r = test_support::run_harness(QP_HARNESS_BIN, name, args.dump(), &err);
  // With exceptions off, output that isn't valid JSON becomes a discarded value instead of
  // throwing here. Error text is wrapped unparsed, since it need not be JSON.
  return {r.status, r.status == 0 ? json::parse(r.result, nullptr, false) : json(r.result)};
}

// Adds `count` items that the listing shows without a "path", or with "path": null (ids
// "nopath_<i>").
void add_pathless(fakes::FakeAbs& fake, int count, bool null_path) {
  for (int i = 0; i < count; ++i) {
    fakes::AbsBook b;
    b.id = "nopath_" + std::to_string(i);
    b.title = "Lost " + std::to_string(i);
    b.authors = {"Ana Vell"};
    fake.add_book(b);
    // The fake builds the complete item from the book first. This is a copy of it, so the edit
    // below reaches the fake only when the item is added again under the same id.
    json full = *fake.item(b.id);
    // A null member and a missing one are different JSON, and a reader that handles one can still
    // fail on the other.
    if (null_path)
      full["path"] = nullptr;
    else
      full.erase("path");
    fake.add_item(full);
  }
}

std::string add_book(fakes::FakeAbs& fake, const std::string& id, const std::string& path) {
  fakes::AbsBook b;
  b.id = id;
  b.title = "Found " + id;
  b.authors = {"Ana Vell"};
  b.path = path;
  return fake.add_book(b);
}

// home_ is constructed before SetUp and destroyed after TearDown, so both reopen calls run while
// the scoped home exists.
class ServerReplies : public testing::Test {
 protected:
  void SetUp() override { cache::testing::reopen(); }
  void TearDown() override { cache::testing::reopen(); }
  test_support::ScopedHome home_;
};

TEST_F(ServerReplies, ListedItemsWithoutPathAreSkipped) {
  struct Case {
    int pathless_first;  // listed before the usable items
    std::vector<std::string> usable;
    bool null_path = false;
  } cases[] = {
      {100, {"good_1"}},            // a whole first page of the cache refresh is unusable
      {250, {"good_1", "good_2"}},  // and a whole first page of the push's listing
      {1, {"good_1"}},
      {1, {"good_1"}, true},
      {250, {"good_1"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.pathless_first) + (c.null_path ? " with null paths" : ""));
    fakes::FakeAbs fake;
    // The cases share home_ but each has its own fake, so the settings must be rewritten to point
    // at the new server.
    test_support::write_server_settings(home_, fake.base_url(), fake.token(), fakes::FakeAbs::kDefaultLibrary);
    add_pathless(fake, c.pathless_first, c.null_path);
    for (const auto& id : c.usable) add_book(fake, id, "/audiobooks/Ana Vell/" + id);

    const Invoked refreshed = invoke("refresh_abs_cache");
    ASSERT_EQ(refreshed.status, 0) << refreshed.result;
    // Only usable items count: 250 pathless and 2 usable must give 2, not 252. The -1 default
    // makes a missing field fail.
    EXPECT_EQ(refreshed.result.value("total_items", -1), static_cast<int>(c.usable.size()));

    // The local folder's name matches the server's path ending.
    json request = {{"items", json::array()}};
    for (std::size_t i = 0; i < c.usable.size(); ++i) {
      // The pushed path is a file inside the item's folder: "/audiobooks/Ana Vell/good_1/01.mp3"
      // has to find the item at "/audiobooks/Ana Vell/good_1".
      request["items"].push_back({{"path", "/audiobooks/Ana Vell/" + c.usable[i] + "/01.mp3"},
                                  {"metadata", {{"title", "Pushed " + c.usable[i]}}},
                                  {"group_id", c.usable[i]}});
    }
    const Invoked pushed = invoke("push_abs_updates", {{"request", request}});
    ASSERT_EQ(pushed.status, 0) << pushed.result;
    EXPECT_EQ(pushed.result.value("updated", -1), static_cast<int>(c.usable.size())) << pushed.result.dump();
    // The default is null, which differs from an empty array, so a reply without "failed" does not
    // pass.
    EXPECT_EQ(pushed.result.value("failed", json()), json::array());
    // Reads the titles back from the fake, so a count reported without a stored update is caught:
    // "Found good_1" must now be "Pushed good_1".
    for (const auto& id : c.usable)
      EXPECT_EQ(fake.item(id)->at("media").at("metadata").value("title", ""), "Pushed " + id);
  }
}

TEST_F(ServerReplies, ARedirectAnsweredToAnUpdateIsFinal) {
  struct Case {
    int status;
    std::string reason;
  } cases[] = {
      {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"}, {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    fakes::FakeAbs fake;
    test_support::write_server_settings(home_, fake.base_url(), fake.token(), fakes::FakeAbs::kDefaultLibrary);
    add_book(fake, "li_1", "/x/Kept");
    // The new address would accept anything: a client that follows the redirect reports success.
    const fakes::AbsReply moved{.status = 200, .body = R"({"updated":true,"success":true})"};
    // Scripted for any method, because clients commonly turn a redirected request into a GET on
    // 303, while 307 and 308 keep the method.
    fake.script("* /moved/media", moved);
    fake.script("* /moved/cover", moved);
    // Location points back at the same fake, so a followed redirect would show up in its request
    // count.
    const fakes::AbsReply redirect{.status = c.status, .body = "Redirecting", .content_type = "text/plain",
                                   .headers = {{"Location", fake.base_url() + "/moved/media"}}};
    fake.script("PATCH /api/items/:id/media", redirect);
    // For 301 this gives "301 Moved Permanently", which the import reports after "HTTP " and the
    // push after "Status ".
    const std::string line = std::to_string(c.status) + " " + c.reason;

    const Invoked imported =
        invoke("push_abs_imports", {{"request", {{"items", {{{"id", "li_1"}, {"metadata", {{"title", "T"}}}}}}}}});
    ASSERT_EQ(imported.status, 0) << imported.result;
    // Comparing the whole object also rejects extra fields. The null "stopped" and empty
    // "not_sent" show that a redirect fails its own item without ending the run.
    EXPECT_EQ(imported.result,
              (json{{"updated", 0}, {"unchanged", 0}, {"failed", 1}, {"errors", {"T: HTTP " + line}}, {"failures", {{{"id", "li_1"}, {"reason", "HTTP " + line}}}}, {"not_sent", json::array()}, {"stopped", nullptr}}));

    const Invoked pushed = invoke(
        "push_abs_updates",
        {{"request", {{"items", {{{"path", "/x/Kept/01.mp3"}, {"metadata", {{"title", "T"}}}, {"group_id", "g"}}}}}}});
    ASSERT_EQ(pushed.status, 0) << pushed.result;
    // An empty "unmatched" proves the path did find li_1, so the failure comes from the answer to
    // the update and not from the lookup.
    EXPECT_EQ(pushed.result, (json{{"updated", 0},
                                   {"unchanged", 0},
                                   {"unmatched", json::array()},
                                   {"failed", {{{"path", "/x/Kept/01.mp3"}, {"reason", "Status " + line}, {"status", c.status}}}},
                                   {"covers_uploaded", 0}, {"not_sent", json::array()}, {"stopped", nullptr}}));
    EXPECT_EQ(fake.request_count("* /moved/media"), 0u);
    // The title given by add_book is still there, so neither command changed the item.
    EXPECT_EQ(fake.item("li_1")->at("media").at("metadata").value("title", ""), "Found li_1");
  }
}

}  // namespace
