/*
 * Checks a fake audiobook server by talking to it over real HTTP, as a client would. Most tests
 * put books in through the fake's own methods, send requests to its routes, and compare the
 * status, headers, body or stored item with what is expected. The fixture is built anew for each
 * test, so books, scripts, settings and the request record do not carry over. The last test does
 * without the fixture: it starts the standalone program as a child process, learns its address and
 * token from a pipe, and stops it with a signal.
 */
#include "fakes/abs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/fanout.h"
#include "platform/http.h"

namespace {

namespace http = platform::http;
using fakes::AbsBook;
using fakes::AbsReply;
using fakes::FakeAbs;
using nlohmann::json;
using testing::ElementsAre;
using testing::UnorderedElementsAre;

class AbsFakeTest : public ::testing::Test {
 protected:
  // Sends one request and hands back the response. A transport error is recorded as a non-fatal
  // failure and gives a default-built response, so the calling test goes on to its own checks.
  // Pass token = false to leave out the Authorization header.
  http::Response call(const std::string& method, const std::string& path, const std::string& body = "",
                      bool token = true, const std::string& type = "application/json") {
    http::Request r;
    r.method = method;
    r.url = fake_.base_url() + path;
    r.body = body;
    r.content_type = body.empty() ? "" : type;
    if (token) r.headers.push_back({"Authorization", "Bearer " + fake_.token()});
    auto got = http::send(client_, r);
    EXPECT_TRUE(got.ok()) << got.error();
    return got.ok() ? got.value() : http::Response{};
  }
  // Parses without exceptions: text that is not JSON becomes a discarded value, after the status
  // check has already reported the path and body.
  json get_json(const std::string& path) {
    auto r = call("GET", path);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  std::string add(AbsBook b) { return fake_.add_book(b); }

  http::Client client_ = http::make_client({}).value();
  FakeAbs fake_;
};

// Many expected values rest on the default author: the folder "/audiobooks/Ana Reyes/Tides", for
// one, is made from it and the title.
AbsBook book(std::string title, std::vector<std::string> authors = {"Ana Reyes"}) {
  AbsBook b;
  b.title = std::move(title);
  b.authors = std::move(authors);
  return b;
}

// The token check comes before any lookup, so even an unknown route answers 401 without a token,
// not 404. Reading a cover is the exception: it needs no token, and the 404 there means that the
// book has no cover.
TEST_F(AbsFakeTest, ErrorRepliesAsTheRealServerSendsThem) {
  const std::string id = add(book("Tides"));
  struct Case {
    std::string method, path;
    bool token;
    int status;
    std::string body;
    std::optional<std::string> type;  // absent: no Content-Type header
  } cases[] = {
      {"GET", "/api/libraries", false, 401, "Unauthorized", std::nullopt},
      {"GET", "/api/items/" + id, false, 401, "Unauthorized", std::nullopt},
      {"GET", "/api/nothing", false, 401, "Unauthorized", std::nullopt},
      {"GET", "/api/items/li_none", true, 404, "Not Found", "text/plain; charset=utf-8"},
      {"PATCH", "/api/items/li_none/media", true, 404, "Not Found", "text/plain; charset=utf-8"},
      {"GET", "/api/libraries/lib_none/items", true, 404, "Library not found", "text/html; charset=utf-8"},
      {"POST", "/api/libraries/lib_none/purge-cache", true, 404,
       "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Error</title>\n</head>\n"
       "<body>\n<pre>Cannot POST /api/libraries/lib_none/purge-cache</pre>\n</body>\n</html>\n",
       "text/html; charset=utf-8"},
      {"GET", "/api/items/" + id + "/cover", false, 404, "Not Found", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.path, "", c.token);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    EXPECT_EQ(http::find_header(r.headers, "content-type"), c.type) << c.path;
  }
}

// The titles are added out of alphabetical order on purpose, so that insertion order and title
// order can be told apart: ids[0] is Zeta, ids[1] Alpha and ids[2] Mid.
TEST_F(AbsFakeTest, ListingIsAlwaysShortAndPagedFromZero) {
  std::vector<std::string> ids;
  for (const char* t : {"Zeta", "Alpha", "Mid"}) ids.push_back(add(book(t)));
  // None of these queries may bring the long form: a listing keeps the joined name texts and
  // leaves out the lists, even when expanded=1 is asked.
  for (const char* q : {"", "?minified=0&expanded=1", "?include=rssfeed,numEpisodesIncomplete"}) {
    json page = get_json("/api/libraries/lib_audiobooks/items" + std::string(q));
    ASSERT_EQ(page["results"].size(), 3u) << q;
    const json& first = page["results"][0];
    EXPECT_EQ(first["id"], ids[0]);  // not sorted by title
    EXPECT_EQ(first["media"]["metadata"]["authorName"], "Ana Reyes");
    EXPECT_EQ(first["media"]["metadata"]["authorNameLF"], "Reyes, Ana");
    EXPECT_EQ(first["media"]["metadata"]["seriesName"], "");
    EXPECT_FALSE(first["media"]["metadata"].contains("authors"));
    EXPECT_FALSE(first["media"].contains("audioFiles"));
    EXPECT_FALSE(first["media"].contains("chapters"));
    EXPECT_FALSE(first.contains("libraryFiles"));
    EXPECT_EQ(first["media"]["numAudioFiles"], 1);
  }
  // Paging skips page * limit items: limit 2 with page 1 skips Zeta and Alpha and leaves Mid. A
  // limit of 0 means no limit, and a page past the end is empty. Sorting comes before the cut:
  // descending by title with limit 1 gives Zeta.
  struct Case {
    std::string query;
    std::vector<std::string> want;
  } cases[] = {
      {"?limit=2&page=0", {ids[0], ids[1]}},
      {"?limit=2&page=1", {ids[2]}},
      {"?limit=0", ids},
      {"?limit=2&page=5", {}},
      {"?sort=media.metadata.title", {ids[1], ids[2], ids[0]}},
      {"?sort=media.metadata.title&desc=1&limit=1", {ids[0]}},
  };
  for (const auto& c : cases) {
    json page = get_json("/api/libraries/lib_audiobooks/items" + c.query);
    std::vector<std::string> got;
    for (const json& r : page["results"]) got.push_back(r["id"]);
    EXPECT_EQ(got, c.want) << c.query;
    // The total counts the whole library and not the page, so it is 3 even for the empty page 5.
    EXPECT_EQ(page["total"], 3) << c.query;
  }
  // Switched on last, because the setting holds for later requests and would break the short-form
  // checks above.
  fake_.set_full_listing(true);
  EXPECT_TRUE(get_json("/api/libraries/lib_audiobooks/items")["results"][0]["media"].contains("audioFiles"));
}

TEST_F(AbsFakeTest, ItemDetailsCarryFilesChaptersAndLists) {
  AbsBook b = book("Tides of Amber", {"Ana Reyes", "Bo Lin"});
  // A series without a position is null in the details and has no "#" part in the joined text:
  // "Lantern Cycle #1, Other".
  b.series = {{"Lantern Cycle", "1"}, {"Other", std::nullopt}};
  b.narrators = {"Lee Park"};
  b.chapters = 2;
  b.audio_files = 2;
  b.duration = 100;
  const std::string id = add(b);
  json full = get_json("/api/items/" + id);
  // A reference into full, which must stay alive and unchanged until the author ids are compared
  // at the end of the test.
  const json& media = full["media"];
  // The duration is split evenly over the chapters: 100 over 2 gives 0 to 50 and 50 to 100, with
  // ids from 0 but titles counted from 1.
  EXPECT_EQ(media["chapters"], json::parse(R"([{"id":0,"start":0.0,"end":50.0,"title":"Chapter 1"},
                                               {"id":1,"start":50.0,"end":100.0,"title":"Chapter 2"}])"));
  ASSERT_EQ(media["audioFiles"].size(), 2u);
  EXPECT_EQ(media["audioFiles"][1]["metadata"]["ext"], ".mp3");
  // The folder takes the first author alone, although the book has two. Track numbers start at 1
  // and have two digits, so index 1 becomes "02".
  EXPECT_EQ(media["audioFiles"][1]["metadata"]["path"], "/audiobooks/Ana Reyes/Tides of Amber/02 - Tides of Amber.mp3");
  EXPECT_EQ(full["libraryFiles"].size(), 2u);
  EXPECT_EQ(media["metadata"]["series"][1]["sequence"], nullptr);
  EXPECT_EQ(media["metadata"]["authors"][1]["name"], "Bo Lin");
  EXPECT_EQ(media["metadata"]["narrators"], json({"Lee Park"}));
  // Plain details carry only the name lists; the joined texts such as authorName come with
  // expanded=1.
  EXPECT_FALSE(media["metadata"].contains("authorName"));
  json expanded = get_json("/api/items/" + id + "?expanded=1");
  EXPECT_EQ(expanded["media"]["metadata"]["authorName"], "Ana Reyes, Bo Lin");
  EXPECT_EQ(expanded["media"]["metadata"]["seriesName"], "Lantern Cycle #1, Other");
  EXPECT_EQ(expanded["media"]["metadata"]["narratorName"], "Lee Park");

  // The same author keeps one id across books.
  const std::string other = add(book("Second", {"Ana Reyes"}));
  EXPECT_EQ(get_json("/api/items/" + other)["media"]["metadata"]["authors"][0]["id"],
            media["metadata"]["authors"][0]["id"]);
}

// An update is judged by what ends up stored. The numeric sequence 2 becomes null, which differs
// from "1" and counts as a change. One nameless series voids the whole list, so the valid "New"
// beside it is dropped too and nothing changes. Authors given as plain strings are discarded,
// which leaves an empty list.
TEST_F(AbsFakeTest, MediaUpdateFollowsTheRealRules) {
  AbsBook b = book("Tides");
  b.series = {{"Lantern", "1"}};
  b.subtitle = "Old";
  // In the bodies below, a braced list becomes a JSON object only if each element is a pair
  // starting with a string; otherwise it is an array. So {{"title", "Tides"}} is an object, while
  // {"sea", "dna:tone"} is an array of two strings.
  struct Case {
    const char* what;
    json body;
    bool updated;
    // Looks at the stored metadata after the update; a null function skips this step.
    std::function<void(const json& meta)> check;
  } cases[] = {
      {"a changed title", {{"metadata", {{"title", "Tides of Amber"}}}}, true,
       [](const json& m) { EXPECT_EQ(m["title"], "Tides of Amber"); }},
      {"the same title again", {{"metadata", {{"title", "Tides"}}}}, false, nullptr},
      {"empty text is stored as null", {{"metadata", {{"subtitle", ""}}}}, true,
       [](const json& m) { EXPECT_EQ(m["subtitle"], nullptr); }},
      {"a numeric sequence is stored as null", {{"metadata", {{"series", {{{"name", "Lantern"}, {"sequence", 2}}}}}}},
       true, [](const json& m) { EXPECT_EQ(m["series"][0]["sequence"], nullptr); }},
      {"a series without a name voids the list",
       {{"metadata", {{"series", {{{"name", "New"}, {"sequence", "2"}}, {{"sequence", "3"}}}}}}}, false,
       [](const json& m) { EXPECT_EQ(m["series"][0]["name"], "Lantern"); }},
      {"authors as plain strings remove every author", {{"metadata", {{"authors", {"Ana Reyes"}}}}}, true,
       [](const json& m) { EXPECT_EQ(m["authors"], json::array()); }},
      {"authors as objects", {{"metadata", {{"authors", {{{"name", "Bo Lin"}}}}}}}, true,
       [](const json& m) { EXPECT_EQ(m["authors"][0]["name"], "Bo Lin"); }},
      {"tags at the top", {{"tags", {"sea", "dna:tone"}}}, true, nullptr},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh item from the same book, so no case sees the changes of an earlier
    // one.
    const std::string id = add(b);
    auto r = call("PATCH", "/api/items/" + id + "/media", c.body.dump());
    ASSERT_EQ(r.status, 200) << c.what;
    json reply = json::parse(r.body);
    if (c.updated) {
      EXPECT_EQ(reply["updated"], true) << c.what;
    } else {
      // When nothing changed, the key is missing altogether rather than false.
      EXPECT_FALSE(reply.contains("updated")) << c.what;
    }
    EXPECT_EQ(reply["libraryItem"], *fake_.item(id)) << c.what;
    if (c.check) c.check((*fake_.item(id))["media"]["metadata"]);
  }
}

TEST_F(AbsFakeTest, CoverUploadAndDownload) {
  const std::string id = add(book("Tides"));
  struct Case {
    std::string field, filename;
    int status;
    std::string body;
  } cases[] = {
      {"image", "c.jpg", 400, "Invalid request no file or url"},
      {"cover", "notes.txt", 400, "Invalid image type .txt (Supported: png,jpg,jpeg,webp)"},
      {"cover", "c.PNG", 200, ""},
  };
  // The requests are built by hand because call() sends a plain body and has no way to pass form
  // parts.
  for (const auto& c : cases) {
    http::Request r;
    r.method = "POST";
    r.url = fake_.base_url() + "/api/items/" + id + "/cover";
    r.headers.push_back({"Authorization", "Bearer " + fake_.token()});
    // The part's type is the same for all cases, so the image type has to come from the file name:
    // ".txt" is refused, and "c.PNG" is taken and stored with a lowercase extension as cover.png.
    r.form.push_back({c.field, c.filename, "application/octet-stream", "\x89PNG-bytes"});
    auto got = http::send(client_, r).value();
    EXPECT_EQ(got.status, c.status) << c.filename;
    if (c.status == 200) {
      EXPECT_EQ(json::parse(got.body), json({{"success", true}, {"cover", "/audiobooks/Ana Reyes/Tides/cover.png"}}));
    } else {
      EXPECT_EQ(got.body, c.body);
    }
  }
  // Sent without a token, and with raw=1 so that the uploaded bytes come back untouched.
  auto cover = call("GET", "/api/items/" + id + "/cover?raw=1", "", false);
  EXPECT_EQ(cover.status, 200);
  EXPECT_EQ(cover.body, "\x89PNG-bytes");
  EXPECT_EQ(http::find_header(cover.headers, "content-type"), "image/png");
  const auto seen = fake_.requests();
  // The last recorded request is the download just made, so the one before it is the third upload,
  // the one that was accepted.
  const auto& upload = seen[seen.size() - 2];
  ASSERT_EQ(upload.form.size(), 1u);
  EXPECT_EQ(upload.form[0].name, "cover");
  EXPECT_EQ(upload.form[0].filename, "c.PNG");
}

TEST_F(AbsFakeTest, CoverIsReencodedUnlessRawIsAsked) {
  fakes::AbsBook b;
  b.title = "Tides";
  b.authors = {"Ana Reyes"};
  b.has_cover = true;
  const std::string id = fake_.add_book(b);
  const std::string stored = fake_.cover(id)->first;
  // With raw=1 the stored bytes come back. Otherwise a format in the query wins over the Accept
  // header; without one, WebP is chosen if Accept allows it and JPEG if not. The re-encoded body
  // also spells out the size asked for: width=112 without a height gives "w=112;h=".
  struct Case {
    std::string query, accept;
    std::string type, starts, holds;
  } cases[] = {
      {"?raw=1", "*/*", "image/jpeg", stored, ""},
      {"", "*/*", "image/webp", "RIFF", "w=;h="},
      {"", "image/avif,image/webp,*/*", "image/webp", "RIFF", "w=;h="},
      {"", "image/png", "image/jpeg", "\xFF\xD8\xFF", "w=;h="},
      {"?width=112&format=webp", "image/png", "image/webp", "RIFF", "w=112;h="},
      {"?width=400&height=300&format=jpeg", "*/*", "image/jpeg", "\xFF\xD8\xFF", "w=400;h=300"},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.url = fake_.base_url() + "/api/items/" + id + "/cover" + c.query;
    r.headers.push_back({"Accept", c.accept});
    auto got = http::send(client_, r).value();
    EXPECT_EQ(got.status, 200) << c.query;
    EXPECT_EQ(http::find_header(got.headers, "content-type"), c.type) << c.query << " " << c.accept;
    EXPECT_TRUE(got.body.starts_with(c.starts)) << c.query << " " << c.accept;
    // An empty text is found at position 0, so the raw case passes here and is judged by the type
    // and the start of the body.
    EXPECT_NE(got.body.find(c.holds), std::string::npos) << c.query;
  }
}

// The real server refuses an empty id list and answers known ids in an order of its own.
TEST_F(AbsFakeTest, BatchReadRefusesEmptyListsAndNeverKeepsTheRequestOrder) {
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(add(book("Book " + std::to_string(i), {"Ana Reyes"})));
  // An empty list and a missing key are refused alike, with 403.
  for (const char* body : {R"({"libraryItemIds":[]})", "{}"}) {
    const auto refused = call("POST", "/api/items/batch/get", body);
    EXPECT_EQ(refused.status, 403) << body;
    EXPECT_EQ(refused.body, "Invalid payload") << body;
  }
  // With two ids the only other order is the swapped one; six ids show the same rule on a longer
  // list.
  for (std::size_t n : {2u, 6u}) {
    const std::vector<std::string> asked(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(n));
    const json answer = json::parse(call("POST", "/api/items/batch/get", json{{"libraryItemIds", asked}}.dump()).body);
    std::vector<std::string> got;
    for (const json& i : answer["libraryItems"]) got.push_back(i["id"]);
    EXPECT_THAT(got, testing::UnorderedElementsAreArray(asked)) << n;
    // The same ids must come back in a different order, so a client that pairs answers with its
    // request by position fails against the fake.
    EXPECT_NE(got, asked) << n;
    // Expanded items: the name lists and the joined texts.
    ASSERT_FALSE(answer["libraryItems"].empty());
    const json& meta = answer["libraryItems"][0]["media"]["metadata"];
    EXPECT_EQ(meta["authors"][0]["name"], "Ana Reyes");
    EXPECT_EQ(meta["authorName"], "Ana Reyes");
  }
}

// Listings and bulk reads keep each item's reply text between requests: every change, through
// the routes or the fake's own methods, shows in the next listing and the next bulk read.
TEST_F(AbsFakeTest, ListingsAndBulkReadsShowEveryChange) {
  const std::string id = add(book("Original"));
  const std::string other = add(book("Other"));
  // The fake serves this picture itself, so the cover upload by URL below needs no other server.
  fake_.serve("/img/c.png", "png bytes", "image/png");
  const std::string folder = (*fake_.item(id))["path"];
  // The item as each read gives it (null when it does not give it).
  auto read_both = [&] {
    json listed, bulk;
    const json page = get_json("/api/libraries/lib_audiobooks/items?limit=100&page=0");
    for (const json& i : page["results"])
      if (i["id"] == id) listed = i;
    const json answer =
        json::parse(call("POST", "/api/items/batch/get", json{{"libraryItemIds", {id, other}}}.dump()).body);
    for (const json& i : answer["libraryItems"])
      if (i["id"] == id) bulk = i;
    return std::pair{listed, bulk};
  };
  // The cases run in order on one item and build on each other: the patched title is still there
  // after the cover upload, the cover outlasts the scan, and the replacement clears it. The
  // removal must stay last, as the other changes need the item.
  struct Case {
    const char* name;
    std::function<void()> change;
    std::optional<std::string> title;  // absent: the item is gone
    json cover_path;
  } cases[] = {
      {"media update",
       [&] { call("PATCH", "/api/items/" + id + "/media", R"({"metadata":{"title":"Patched"}})"); },
       "Patched", nullptr},
      {"cover upload",
       [&] { call("POST", "/api/items/" + id + "/cover", json{{"url", fake_.base_url() + "/img/c.png"}}.dump()); },
       "Patched", folder + "/cover.png"},
      {"scan with a sidecar",
       [&] {
         fake_.set_sidecar(id, {{"title", "From sidecar"}});
         call("POST", "/api/libraries/lib_audiobooks/scan");
       },
       "From sidecar", folder + "/cover.png"},
      {"item replaced",
       [&] {
         // A copy of the stored item is edited and handed back with its id unchanged, so add_item
         // replaces the item instead of adding a second one.
         json full = *fake_.item(id);
         full["media"]["metadata"]["title"] = "Replaced";
         full["media"]["coverPath"] = nullptr;
         fake_.add_item(full);
       },
       "Replaced", nullptr},
      {"item removed", [&] { fake_.remove_item(id); }, std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    read_both();  // the texts as they were are kept now
    c.change();
    const auto [listed, bulk] = read_both();
    if (!c.title) {
      EXPECT_TRUE(listed.is_null());
      EXPECT_TRUE(bulk.is_null());
      continue;
    }
    for (const json* item : {&listed, &bulk}) {
      // Stops here if a read did not give the item, since indexing a null value by key would
      // throw.
      ASSERT_TRUE(item->is_object());
      EXPECT_EQ((*item)["media"]["metadata"]["title"], *c.title);
      EXPECT_EQ((*item)["media"]["coverPath"], c.cover_path);
    }
  }
}

TEST_F(AbsFakeTest, BatchSeriesFilterDataScanAndPurge) {
  AbsBook a = book("Alpha", {"Ana Reyes"});
  a.series = {{"Lantern", "1"}};
  a.genres = {"Fantasy"};
  a.narrators = {"Lee Park"};
  AbsBook z = book("Zeta", {"Bo Lin"});
  z.series = {{"Lantern", "2"}};
  z.tags = {"sea"};
  const std::string ia = add(a), iz = add(z);

  // The unknown id is left out of the answer without an error; the two known books still come
  // back.
  json batch = json::parse(call("POST", "/api/items/batch/get", json{{"libraryItemIds", {iz, "li_none", ia}}}.dump()).body);
  std::vector<std::string> got;
  for (const json& i : batch["libraryItems"]) got.push_back(i["id"]);
  EXPECT_THAT(got, UnorderedElementsAre(ia, iz));

  // Without a limit the series route answers an empty list, although a series exists; the next
  // request asks for a limit and gets it, with both books.
  EXPECT_EQ(get_json("/api/libraries/lib_audiobooks/series")["results"], json::array());
  json series = get_json("/api/libraries/lib_audiobooks/series?limit=10&page=0");
  ASSERT_EQ(series["results"].size(), 1u);
  EXPECT_EQ(series["results"][0]["name"], "Lantern");
  EXPECT_EQ(series["results"][0]["books"].size(), 2u);

  json filter = get_json("/api/libraries/lib_audiobooks/filterdata");
  EXPECT_EQ(filter["authors"].size(), 2u);
  EXPECT_EQ(filter["authors"][0]["name"], "Ana Reyes");
  EXPECT_EQ(filter["genres"], json({"Fantasy"}));
  EXPECT_EQ(filter["tags"], json({"sea"}));
  EXPECT_EQ(filter["narrators"], json({"Lee Park"}));
  EXPECT_EQ(filter["series"][0]["name"], "Lantern");
  EXPECT_EQ(filter["bookCount"], 2);

  // A scan answers at once and puts the sidecar's values back over an edit.
  fake_.set_sidecar(ia, {{"title", "Alpha (sidecar)"}});
  auto scan = call("POST", "/api/libraries/lib_audiobooks/scan");
  EXPECT_EQ(scan.status, 200);
  EXPECT_EQ(scan.body, "OK");
  // Read straight after the reply, so the sidecar's title has to be stored by the time "OK"
  // arrives.
  EXPECT_EQ((*fake_.item(ia))["media"]["metadata"]["title"], "Alpha (sidecar)");
  EXPECT_EQ(call("POST", "/api/cache/purge").body, "OK");
  EXPECT_EQ(fake_.request_count("POST /api/cache/purge"), 1u);
}

// Series positions as the real server gives them: not on the series list's books, but in each
// book's joined "seriesName", and on items listed by a series id filter (base64, percent-encoded).
// The genre list of the filter data stays as first answered, also after a purge.
TEST_F(AbsFakeTest, SeriesPositionsAndHeldFilterData) {
  AbsBook a = book("Lantern");
  a.series = {{"Tidewater Chronicles", "1"}};
  a.genres = {"Fantasy"};
  AbsBook b = book("Salt Roads");
  b.series = {{"Tidewater Chronicles", "2.5"}, {"Other", std::nullopt}};
  const std::string ia = add(a), ib = add(b);
  add(book("Loose"));

  const json series = get_json("/api/libraries/lib_audiobooks/series?limit=10&page=0");
  std::vector<std::string> joined;
  for (const json& s : series["results"]) {
    // "Salt Roads" is in the series "Other" as well; without this skip its joined text could be
    // collected twice.
    if (s["name"] != "Tidewater Chronicles") continue;
    for (const json& bk : s["books"]) {
      EXPECT_FALSE(bk.contains("sequence")) << bk.dump();
      joined.push_back(bk["media"]["metadata"]["seriesName"]);
    }
  }
  EXPECT_THAT(joined, UnorderedElementsAre("Tidewater Chronicles #1", "Tidewater Chronicles #2.5, Other"));

  // A series id whose base64 form holds "+" and "=" ("c2Vyfn5+fg=="), sent percent-encoded.
  const std::string id = "ser~~~~";
  // Gives both books' first series the chosen id by storing edited copies. Index 0 is right for
  // both, since each lists "Tidewater Chronicles" first.
  for (const std::string& item_id : {ia, ib}) {
    json full = *fake_.item(item_id);
    full["media"]["metadata"]["series"][0]["id"] = id;
    fake_.add_item(full);
  }
  // The percent-encoding has to be undone before the base64: "%2B" must be "+" and "%3D" must be
  // "=" again before the id can be read.
  const json listed = get_json("/api/libraries/lib_audiobooks/items?filter=series.c2Vyfn5%2Bfg%3D%3D");
  ASSERT_EQ(listed["results"].size(), 2u) << listed.dump();
  std::vector<json> marks;
  // Under a series filter "series" is a single object and not a list, and it describes the
  // filtered series: "Salt Roads" shows 2.5 here and nothing about "Other".
  for (const json& item : listed["results"]) marks.push_back(item["media"]["metadata"]["series"]);
  EXPECT_THAT(marks, UnorderedElementsAre(json{{"id", id}, {"name", "Tidewater Chronicles"}, {"sequence", "1"}},
                                          json{{"id", id}, {"name", "Tidewater Chronicles"}, {"sequence", "2.5"}}));
  // The name in place of the id matches nothing.
  EXPECT_EQ(get_json("/api/libraries/lib_audiobooks/items?filter=series.Tidewater")["results"].size(), 0u);

  // This first read fixes the genre list, so it has to come before the edit; otherwise the later
  // reads would have no older answer to show.
  EXPECT_EQ(get_json("/api/libraries/lib_audiobooks/filterdata")["genres"], json({"Fantasy"}));
  json edited = *fake_.item(ia);
  edited["media"]["metadata"]["genres"] = json::array({"Horror"});
  fake_.add_item(edited);
  EXPECT_EQ(call("POST", "/api/cache/purge").status, 200);
  EXPECT_EQ(get_json("/api/libraries/lib_audiobooks/filterdata")["genres"], json({"Fantasy"}));
  // Unlike the purge, this drops the held answer, so the next read picks up the edited genre.
  fake_.expire_filter_data();
  EXPECT_EQ(get_json("/api/libraries/lib_audiobooks/filterdata")["genres"], json({"Horror"}));
}

TEST_F(AbsFakeTest, SearchRoutesAnswerInTheRealShapes) {
  fake_.set_book_search("audible", json::array({{{"title", "Any"}}}));
  // The third argument ties this result to one title. The entry set without a title answers for
  // other titles, and a provider with no entry gives an empty list.
  fake_.set_book_search("audible", json::array({{{"title", "Exact"}}}), "Tides");
  fake_.set_cover_search("google", {"http://c/1.jpg"});
  EXPECT_EQ(get_json("/api/search/books?provider=audible&title=Tides&author=")[0]["title"], "Exact");
  EXPECT_EQ(get_json("/api/search/books?provider=audible&title=Other&author=")[0]["title"], "Any");
  EXPECT_EQ(get_json("/api/search/books?provider=itunes&title=Tides&author="), json::array());
  EXPECT_EQ(get_json("/api/search/covers?provider=google&title=T&author="), json({{"results", {"http://c/1.jpg"}}}));
  EXPECT_EQ(get_json("/api/search/covers?provider=audible&title=T&author="), json({{"results", json::array()}}));
}

TEST_F(AbsFakeTest, ScriptsQueuesLatencyHangsAndTheRecord) {
  // A script answers every matching request until it is cleared; "*" stands for any method and
  // ":id" for any one path segment. The library "x" does not exist, so these answers cannot come
  // from the route itself.
  fake_.script("* /api/libraries/:id/items", AbsReply{502, "Bad Gateway", "text/plain"});
  // A queued reply is used once and goes ahead of the script, so the first call gets "first" and
  // the second falls back to "Bad Gateway".
  fake_.enqueue("GET /api/libraries/:id/items", AbsReply{500, "first", "text/plain"});
  EXPECT_EQ(call("GET", "/api/libraries/x/items").body, "first");
  EXPECT_EQ(call("GET", "/api/libraries/x/items").body, "Bad Gateway");
  fake_.clear_script("* /api/libraries/:id/items");
  EXPECT_EQ(call("GET", "/api/libraries/lib_audiobooks/items").status, 200);

  // Latency holds answers, so parallel callers overlap (it is long against starting four
  // threads, even on a busy machine); a hang waits for release_hangs.
  fake_.set_latency("GET /api/libraries", std::chrono::seconds(1));
  std::vector<int> four{0, 1, 2, 3};
  platform::fan_out(four, 4, [&](int) { return call("GET", "/api/libraries").status; },
                    [](std::size_t, platform::Result<int> r) { EXPECT_EQ(r.value(), 200); });
  EXPECT_EQ(fake_.peak_in_flight(), 4u);
  // The final true makes the request hang. The reply has status 0, which leaves the answer to the
  // route: once released, the waiting caller gets its normal 200.
  fake_.enqueue("GET /api/libraries/:id", AbsReply{0, "", "", {}, true});
  std::thread waiter([&] { EXPECT_EQ(call("GET", "/api/libraries/lib_audiobooks").status, 200); });
  // Waits until the request has reached the fake; without this, release_hangs could run before
  // there is anything to release.
  EXPECT_TRUE(fake_.wait_for_requests(1, "GET /api/libraries/:id"));
  fake_.release_hangs();
  waiter.join();
  EXPECT_EQ(fake_.in_flight(), 0u);

  // A request for an unknown item is recorded too. The record keeps the query as sent, while
  // param() decodes it ("%20y" becomes " y"), and header() finds a name whatever its case.
  call("PATCH", "/api/items/li_none/media?x=%20y", R"({"a":1})");
  const auto last = fake_.requests().back();
  EXPECT_EQ(last.method, "PATCH");
  EXPECT_EQ(last.path, "/api/items/li_none/media");
  EXPECT_EQ(last.query, "x=%20y");
  EXPECT_EQ(last.param("x"), " y");
  EXPECT_EQ(last.body, R"({"a":1})");
  EXPECT_EQ(last.header("authorization"), "Bearer " + fake_.token());
}

// The standalone program serves a generated library and prints "URL TOKEN".
TEST(AbsFakeProgram, ServesGeneratedBooks) {
  // Looks for the program in the directory of the running test binary, so both have to be built
  // into the same place.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "quillane-fake-abs";
  ASSERT_TRUE(std::filesystem::exists(exe)) << exe;
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  // The child's standard output becomes the write end of the pipe before the program starts, so
  // the line it prints reaches the parent.
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::execl(exe.c_str(), exe.c_str(), "--books", "7", "--token", "tok-prog", static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit ends the child without running the exit handlers or
    // flushing the buffers it copied from the test process.
    _exit(127);
  }
  ::close(out[1]);
  // The parent has closed its own write end, so if the child ends without printing a line, read
  // returns 0 and the loop stops instead of waiting for ever.
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  const std::size_t blank = line.find(' ');
  ASSERT_NE(blank, std::string::npos) << line;
  EXPECT_EQ(line.substr(blank + 1), "tok-prog");
  http::Request r;
  // The request goes out as soon as the line is read, with no other wait, so the program must be
  // accepting connections before it prints its address.
  r.url = line.substr(0, blank) + "/api/libraries/lib_audiobooks/items?limit=5";
  r.headers.push_back({"Authorization", "Bearer tok-prog"});
  auto got = http::send(http::make_client({}).value(), r);
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Checked only now that the child has been stopped and reaped, because a failing ASSERT leaves
  // the test at once.
  ASSERT_TRUE(got.ok()) << got.error();
  json page = json::parse(got.value().body);
  EXPECT_EQ(page["total"], 7);
  EXPECT_EQ(page["results"].size(), 5u);
  // SIGTERM has to lead to an orderly exit with code 0; a child killed by the signal itself would
  // not count as exited.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
