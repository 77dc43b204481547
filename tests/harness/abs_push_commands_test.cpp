// The two push commands and clear_abs_library_cache end to end through the built
// quillane-harness binary against the fake server on 127.0.0.1: one `invoke` per call, or one
// `serve` process where calls must share the in-memory library listing. Retry waits are recorded
// by the harness (QP_RECORD_WAITS) instead of slept.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cache/cache.h"
#include "fakes/abs.h"
#include "support/served_harness.h"
#include "support/test_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ElementsAre;

struct Invoked {
  int status = -1;
  json result;               // the parsed result, or the error text as a JSON string
  std::vector<json> events;  // broadcasts, in order
  std::vector<long> waits;   // recorded retry waits, in order
};

// The stored items without the update stamp, which any accepted update moves.
json stored_items(const fakes::FakeAbs& fake, const std::vector<std::string>& ids) {
  json out = json::object();
  for (const auto& id : ids) {
    json item = fake.item(id).value();
    item.erase("updatedAt");
    out[id] = std::move(item);
  }
  return out;
}

class PushCommands : public testing::Test {
 protected:
  void SetUp() override {
    cache::testing::reopen();
    const json settings = {{"abs_base_url", fake_.base_url()}, {"abs_api_token", fake_.token()},
                           {"abs_library_id", fakes::FakeAbs::kDefaultLibrary}, {"openai_api_key", ""},
                           {"librarything_dev_key", ""}, {"backup_tags", true}, {"genre_enforcement", true},
                           {"custom_providers", json::array()}};
    const fs::path dir = home_.data_home() / "Quillane";
    fs::create_directories(dir);
    std::ofstream(dir / "config.json") << settings.dump();
    setenv("QP_RECORD_WAITS", "1", 1);
  }
  void TearDown() override {
    unsetenv("QP_RECORD_WAITS");
    cache::testing::reopen();
  }

  static Invoked invoke(const std::string& name, const json& args = json::object()) {
    std::string err;
    const auto r = test_support::run_harness(QP_HARNESS_BIN, name, args.dump(), &err);
    Invoked out;
    out.status = r.status;
    out.result = r.status == 0 ? json::parse(r.result) : json(r.result);
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("{\"event\"")) out.events.push_back(json::parse(line));
      if (line.starts_with("{\"wait_ms\"")) out.waits.push_back(json::parse(line)["wait_ms"]);
    }
    return out;
  }

  std::string add(const std::string& id, const std::string& title, const std::string& path) {
    fakes::AbsBook b;
    b.id = id;
    b.title = title;
    b.authors = {"Frank Herbert"};
    b.path = path;
    return fake_.add_book(b);
  }

  std::vector<fakes::AbsRequest> sent(const std::string& method, const std::string& suffix) const {
    std::vector<fakes::AbsRequest> out;
    for (const auto& r : fake_.requests())
      if (r.method == method && r.path.ends_with(suffix)) out.push_back(r);
    return out;
  }

  // After one subtitle edit was pushed: a single update went to `id` holding that member alone,
  // and the server's items differ from `before` in that subtitle only.
  void expect_only_subtitle_sent(const std::vector<std::string>& ids, const json& before, const std::string& id,
                                 const std::string& subtitle) const {
    const auto patches = sent("PATCH", "/media");
    ASSERT_EQ(patches.size(), 1u);
    EXPECT_EQ(patches[0].path, "/api/items/" + id + "/media");
    EXPECT_EQ(json::parse(patches[0].body), (json{{"metadata", {{"subtitle", subtitle}}}}));
    json want = before;
    want[id]["media"]["metadata"]["subtitle"] = subtitle;
    EXPECT_EQ(stored_items(fake_, ids), want);
  }

  test_support::ScopedHome home_;
  fakes::FakeAbs fake_;
};

// A local book; `cover`: the user set its cover (the page marks it so).
json item(const std::string& path, const json& metadata, const std::string& group = "g", bool cover = true) {
  return {{"path", path}, {"metadata", metadata}, {"group_id", group}, {"cover", cover}};
}

// Books whose values the usual clean-up would change (names with commas, credits and particles,
// a series holding a comma, a sequence in words, a series named like its book, a genre outside
// the vocabulary, a custom tag, a description that opens with a themes line); returns their ids.
std::vector<std::string> add_awkward_books(fakes::FakeAbs& fake) {
  fakes::AbsBook salt;
  salt.title = "Salt Roads";
  salt.authors = {"Lukas Brenner, Jr."};
  salt.narrators = {"Jonah Pell", "Ada Rusk"};
  salt.series = {{"Salt, Sea and Sky", "2"}, {"Tidewater Chronicles", "Book 2.5"}};
  salt.genres = {"Steampunk", "Fantasy"};
  salt.tags = {"🚀-fun", "noir-ish"};
  salt.description = "Themes: tides\n\nA harbour story.";
  salt.published_year = "2004";
  fakes::AbsBook gear;
  gear.title = "The Gearwood";
  gear.authors = {"Wendell Ash", "Imogen Ash"};
  gear.narrators = {"Maximilian Augustin von Hohenberg-Lichtenstein"};
  gear.series = {{"The Gearwood", "1"}};
  gear.genres = {"Steampunk"};
  fakes::AbsBook quiet;
  quiet.title = "Quiet Hours";
  quiet.authors = {"ODILE MARCHETTI"};
  quiet.narrators = {"Read by Kim Lo"};
  return {fake.add_book(salt), fake.add_book(gear), fake.add_book(quiet)};
}

// The push request of imported groups, as the page sends it.
json imports_of(const json& groups) {
  json items = json::array();
  for (const auto& g : groups) items.push_back({{"id", g.at("id")}, {"metadata", g.at("metadata")}});
  return {{"request", {{"items", items}}}};
}

TEST_F(PushCommands, ExamplePushSendsTheBodyAndTheCover) {
  add("li_dune", "Dune", "/audiobooks/Frank Herbert/Dune");
  ASSERT_TRUE(cache::set_cover("cover_grp-1", "\x89PNG-bytes", "image/png").ok());
  cache::testing::reopen();  // written through for the harness process
  const json metadata = {{"title", "Dune"},
                         {"subtitle", "Deluxe Edition"},
                         {"author", "Frank Herbert & Brian Herbert, "},
                         {"narrator", "Scott Brick, Orlagh Cassidy"},
                         {"series", "Ignored"},
                         {"all_series", {{{"name", "Dune"}, {"sequence", 1}}, {{"name", "Dune Chronicles"}}}},
                         {"genres", {"Science Fiction"}},
                         {"tags", {"space-opera", "dna:pacing:slow"}},
                         {"year", 1965},
                         {"publisher", "Ace"},
                         {"asin", "B002V1OF70"},
                         {"language", "English"}};
  const Invoked r = invoke("push_abs_updates",
                           {{"request", {{"items", {item("/home/me/Books/Dune/01 - Dune.mp3", metadata, "grp-1")}}}}});
  ASSERT_EQ(r.status, 0) << r.result;
  EXPECT_EQ(r.result, (json{{"updated", 1}, {"unchanged", 0}, {"unmatched", json::array()}, {"failed", json::array()},
                            {"covers_uploaded", 1}, {"not_sent", json::array()}, {"stopped", nullptr}}));

  // Only what differs from the server's item: the title it already has is left out; typed
  // names go one person per entry; asin and language go too.
  const auto patches = sent("PATCH", "/media");
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].path, "/api/items/li_dune/media");
  EXPECT_EQ(patches[0].header("Authorization"), "Bearer " + fake_.token());
  EXPECT_EQ(patches[0].header("Content-Type"), "application/json");
  EXPECT_EQ(patches[0].body,
            R"({"metadata":{"asin":"B002V1OF70","authors":[{"id":"new-1","name":"Frank Herbert"},{"id":"new-2","name":"Brian Herbert"}],)"
            R"("genres":["Science Fiction"],"language":"English","narrators":["Scott Brick","Orlagh Cassidy"],"publishedYear":"1965",)"
            R"("publisher":"Ace","series":[{"name":"Dune","sequence":"1"},{"name":"Dune Chronicles"}],)"
            R"("subtitle":"Deluxe Edition"},"tags":["space-opera","dna:pacing:slow"]})");
  const auto covers = sent("POST", "/cover");
  ASSERT_EQ(covers.size(), 1u);
  EXPECT_EQ(covers[0].path, "/api/items/li_dune/cover");
  ASSERT_EQ(covers[0].form.size(), 1u);
  EXPECT_EQ(covers[0].form[0].name, "cover");
  EXPECT_EQ(covers[0].form[0].filename, "cover.png");
  EXPECT_EQ(covers[0].form[0].content_type, "image/png");
  EXPECT_EQ(covers[0].form[0].content, "\x89PNG-bytes");
  EXPECT_EQ(fake_.cover("li_dune")->first, "\x89PNG-bytes");
  // The server stored what was sent.
  const json stored = fake_.item("li_dune")->at("media").at("metadata");
  EXPECT_EQ(stored.at("series")[0].at("sequence"), "1");
  EXPECT_EQ(stored.at("authors").size(), 2u);
}

TEST_F(PushCommands, UnchangedEditsUnauthorizedAndNamesThatOnlyEndAlike) {
  add("li_dune", "Dune", "/x/Dune");
  add("li_children", "Children of Dune", "/x/Children of Dune");
  ASSERT_TRUE(cache::set_cover("cover_g", "JPEG", "image/jpeg").ok());
  const json request = {
      {"items", {item("/x/Dune/01.mp3", {{"title", "Dune"}}), item("/y/Of Dune/01.mp3", {{"title", "Other"}})}}};

  // Nothing differs from the server's item: no update is sent, but the cover the user set still
  // goes up, and the book counts as updated.
  const Invoked same = invoke("push_abs_updates", {{"request", request}});
  ASSERT_EQ(same.status, 0) << same.result;
  EXPECT_EQ(same.result, (json{{"updated", 1}, {"unchanged", 0}, {"unmatched", {"/y/Of Dune/01.mp3"}},
                               {"failed", json::array()}, {"covers_uploaded", 1}, {"not_sent", json::array()}, {"stopped", nullptr}}));
  EXPECT_TRUE(sent("PATCH", "/media").empty());
  auto covers = sent("POST", "/cover");
  ASSERT_EQ(covers.size(), 1u);
  EXPECT_EQ(covers[0].path, "/api/items/li_dune/cover");  // never "Children of Dune"

  // Without a cover either: nothing is sent, and the book counts as unchanged.
  const json plain = {{"items", {item("/x/Dune/01.mp3", {{"title", "Dune"}}, "no-cover")}}};
  const Invoked untouched = invoke("push_abs_updates", {{"request", plain}});
  ASSERT_EQ(untouched.status, 0) << untouched.result;
  EXPECT_EQ(untouched.result, (json{{"updated", 0}, {"unchanged", 1}, {"unmatched", json::array()},
                                    {"failed", json::array()}, {"covers_uploaded", 0}, {"not_sent", json::array()}, {"stopped", nullptr}}));
  EXPECT_TRUE(sent("PATCH", "/media").empty());
  EXPECT_EQ(sent("POST", "/cover").size(), 1u);
  ASSERT_FALSE(untouched.events.empty());
  EXPECT_THAT(untouched.events.back()["payload"]["message"].get<std::string>(),
              testing::MatchesRegex("Done! 0 updated, 1 unchanged, 0 covers in [0-9]+\\.[0-9]s"));

  // A 401 to the update of an edited title: the reason and status, and no cover request.
  fake_.script("PATCH /api/items/:id/media", {.status = 401, .body = "Unauthorized", .content_type = ""});
  const json edited = {
      {"items", {item("/x/Dune/01.mp3", {{"title", "Dune (edited)"}}), item("/y/Of Dune/01.mp3", {{"title", "Other"}})}}};
  const Invoked refused = invoke("push_abs_updates", {{"request", edited}});
  ASSERT_EQ(refused.status, 0) << refused.result;
  const auto patches = sent("PATCH", "/media");
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].path, "/api/items/li_dune/media");
  EXPECT_EQ(patches[0].body, R"j({"metadata":{"title":"Dune (edited)"}})j");
  EXPECT_EQ(refused.result, (json{{"updated", 0},
                                  {"unchanged", 0},
                                  {"unmatched", {"/y/Of Dune/01.mp3"}},
                                  {"failed", {{{"path", "/x/Dune/01.mp3"}, {"reason", "Status 401 Unauthorized"}, {"status", 401}}}},
                                  {"covers_uploaded", 0}, {"not_sent", json::array()}, {"stopped", nullptr}}));
  EXPECT_EQ(sent("POST", "/cover").size(), 1u);
}

TEST_F(PushCommands, ImportRetries) {
  add("li_1", "Kept", "/a/Kept");
  auto reply = [](int status) { return fakes::AbsReply{.status = status, .body = "x", .content_type = "text/plain"}; };
  struct Case {
    std::vector<int> statuses;  // 0: the fake's own answer
    std::vector<long> waits;
    json result;
  } cases[] = {
      {{503, 503, 0}, {1000, 2000}, {{"updated", 1}, {"unchanged", 0}, {"failed", 0}, {"errors", json::array()}, {"failures", json::array()}, {"not_sent", json::array()}, {"stopped", nullptr}}},
      {{500, 500, 500, 500}, {1000, 2000, 4000},
       {{"updated", 0}, {"unchanged", 0}, {"failed", 1}, {"errors", {"T: HTTP 500 Internal Server Error"}}, {"failures", {{{"id", "li_1"}, {"reason", "HTTP 500 Internal Server Error"}}}}, {"not_sent", json::array()}, {"stopped", nullptr}}},
      {{404}, {}, {{"updated", 0}, {"unchanged", 0}, {"failed", 1}, {"errors", {"T: HTTP 404 Not Found"}}, {"failures", {{{"id", "li_1"}, {"reason", "HTTP 404 Not Found"}}}}, {"not_sent", json::array()}, {"stopped", nullptr}}},
  };
  int edit = 0;
  for (const auto& c : cases) {
    for (int s : c.statuses)
      if (s) fake_.enqueue("PATCH /api/items/:id/media", reply(s));
    const std::size_t before = fake_.request_count("PATCH /api/items/:id/media");
    // Each case edits the subtitle afresh, so that there is something to send.
    const json metadata = {{"title", "T"}, {"subtitle", "Edit " + std::to_string(++edit)}};
    const Invoked r = invoke("push_abs_imports", {{"request", {{"items", {{{"id", "li_1"}, {"metadata", metadata}}}}}}});
    ASSERT_EQ(r.status, 0) << r.result;
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.waits, c.waits);
    EXPECT_EQ(fake_.request_count("PATCH /api/items/:id/media") - before, c.statuses.size());
    ASSERT_FALSE(r.events.empty());
    EXPECT_EQ(r.events.back()["payload"]["phase"], "complete");
  }
  // Arguments are checked before anything is sent.
  const std::size_t before = fake_.request_count();
  const Invoked bad = invoke("push_abs_imports", {{"request", {{"items", {{{"id", 7}, {"metadata", json::object()}}}}}}});
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.result.get<std::string>(), testing::StartsWith("invalid args `request` for command `push_abs_imports`"));
  EXPECT_EQ(fake_.request_count(), before);
}

// Each call its own process: nothing loaded is remembered, so the push reads the items in bulk
// before comparing; the server's values still come back untouched.
TEST_F(PushCommands, ImportEditOneSubtitlePushAcrossProcesses) {
  const auto ids = add_awkward_books(fake_);
  const json before = stored_items(fake_, ids);
  const Invoked imported = invoke("import_from_abs", {{"request", nullptr}});
  ASSERT_EQ(imported.status, 0) << imported.result;
  json groups = imported.result.at("groups");
  ASSERT_EQ(groups.size(), 3u);
  for (auto& g : groups)
    if (g["id"] == ids[0]) g["metadata"]["subtitle"] = "A Novella";

  const Invoked pushed = invoke("push_abs_imports", imports_of(groups));
  ASSERT_EQ(pushed.status, 0) << pushed.result;
  EXPECT_EQ(pushed.result, (json{{"updated", 1}, {"unchanged", 2}, {"failed", 0}, {"errors", json::array()}, {"failures", json::array()}, {"not_sent", json::array()}, {"stopped", nullptr}}));
  EXPECT_EQ(fake_.request_count("POST /api/items/batch/get"), 2u);  // the import's, the push's
  EXPECT_EQ(fake_.request_count("GET /api/items/:id"), 0u);
  expect_only_subtitle_sent(ids, before, ids[0], "A Novella");
}

// One `quillane-harness serve` process, so that calls share the library listing.
class ServedPush : public PushCommands {
 protected:
  void SetUp() override {
    PushCommands::SetUp();
    ASSERT_TRUE(served_.start(QP_HARNESS_BIN));
  }
  void TearDown() override {
    served_.stop();
    PushCommands::TearDown();
  }
  // The call's HTTP status (200 or 422) and its JSON result or error text.
  std::pair<int, json> call(const std::string& name, const json& args = json::object()) {
    return served_.call(name, args);
  }

  test_support::ServedHarness served_;
};

TEST_F(ServedPush, ListingReusedUntilCleared) {
  add("li_1", "One", "/a/One");
  const json request = {{"request", {{"items", {item("/a/One", {{"title", "One"}})}}}}};
  auto listings = [&] { return fake_.request_count("GET /api/libraries/:id/items"); };

  ASSERT_EQ(call("push_abs_updates", request).first, 200);
  EXPECT_EQ(listings(), 1u);
  add("li_2", "Two", "/a/Two");  // not seen while the listing is reused
  const json both = {{"request", {{"items", {item("/a/One", {{"title", "One"}}), item("/a/Two", {{"title", "Two"}})}}}}};
  const auto [s1, reused] = call("push_abs_updates", both);
  ASSERT_EQ(s1, 200) << reused;
  EXPECT_EQ(listings(), 1u);
  EXPECT_EQ(reused.at("unmatched"), json({"/a/Two"}));

  EXPECT_EQ(call("clear_abs_library_cache"), std::make_pair(200, json("Library cache cleared")));
  const auto [s2, fresh] = call("push_abs_updates", both);
  ASSERT_EQ(s2, 200) << fresh;
  EXPECT_EQ(listings(), 2u);
  EXPECT_EQ(fresh.at("unchanged"), 2);  // both matched, and both already hold their titles
  EXPECT_EQ(fresh.at("updated"), 0);
  EXPECT_EQ(fresh.at("unmatched"), json::array());
}

// Load, push back untouched, edit one field, push: the server's items change in that field
// alone, whatever the clean-up would have made of the rest.
TEST_F(ServedPush, ARoundTripChangesOnlyWhatWasEdited) {
  const auto ids = add_awkward_books(fake_);
  const json before = stored_items(fake_, ids);
  const auto [loaded_status, imported] = call("import_from_abs", {{"request", nullptr}});
  ASSERT_EQ(loaded_status, 200) << imported;
  json groups = imported.at("groups");
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(fake_.request_count("POST /api/items/batch/get"), 1u);

  // The page is given the server's values as held.
  std::map<std::string, json> by_id;
  for (const auto& g : groups) by_id[g["id"]] = g["metadata"];
  const json& salt = by_id.at(ids[0]);
  EXPECT_EQ(salt["author"], "Lukas Brenner, Jr.");
  EXPECT_EQ(salt["authors"], json({"Lukas Brenner, Jr."}));
  EXPECT_EQ(salt["narrators"], json({"Jonah Pell", "Ada Rusk"}));
  EXPECT_EQ(salt["narrator"], "Jonah Pell, Ada Rusk");
  EXPECT_EQ(salt["series"], "Salt, Sea and Sky");
  EXPECT_EQ(salt["sequence"], "2");
  ASSERT_EQ(salt["all_series"].size(), 2u);
  EXPECT_EQ(salt["all_series"][1]["name"], "Tidewater Chronicles");
  EXPECT_EQ(salt["all_series"][1]["sequence"], "Book 2.5");
  EXPECT_EQ(salt["genres"], json({"Steampunk", "Fantasy"}));
  EXPECT_EQ(salt["tags"], json({"🚀-fun", "noir-ish"}));
  EXPECT_EQ(salt["description"], "Themes: tides\n\nA harbour story.");
  EXPECT_EQ(by_id.at(ids[1])["series"], "The Gearwood");
  EXPECT_EQ(by_id.at(ids[1])["narrator"], "Maximilian Augustin von Hohenberg-Lichtenstein");
  EXPECT_EQ(by_id.at(ids[2])["narrator"], "Read by Kim Lo");
  EXPECT_EQ(by_id.at(ids[2])["author"], "ODILE MARCHETTI");

  // Untouched: no request at all, every book unchanged; by path too.
  const auto [s1, untouched] = call("push_abs_imports", imports_of(groups));
  ASSERT_EQ(s1, 200) << untouched;
  EXPECT_EQ(untouched, (json{{"updated", 0}, {"unchanged", 3}, {"failed", 0}, {"errors", json::array()}, {"failures", json::array()}, {"not_sent", json::array()}, {"stopped", nullptr}}));
  json by_path = json::array();
  for (const auto& g : groups)
    by_path.push_back(item(g["metadata"]["source_path"].get<std::string>() + "/01.mp3", g["metadata"], "none"));
  const auto [s2, local] = call("push_abs_updates", {{"request", {{"items", by_path}}}});
  ASSERT_EQ(s2, 200) << local;
  EXPECT_EQ(local.at("unchanged"), 3);
  EXPECT_EQ(local.at("updated"), 0);
  EXPECT_EQ(fake_.request_count("PATCH /api/items/:id/media"), 0u);
  EXPECT_EQ(fake_.request_count("GET /api/items/:id"), 0u);  // compared with what was loaded

  // One subtitle edited: one update holding that member alone.
  for (auto& g : groups)
    if (g["id"] == ids[0]) g["metadata"]["subtitle"] = "A Novella";
  const auto [s3, edited] = call("push_abs_imports", imports_of(groups));
  ASSERT_EQ(s3, 200) << edited;
  EXPECT_EQ(edited, (json{{"updated", 1}, {"unchanged", 2}, {"failed", 0}, {"errors", json::array()}, {"failures", json::array()}, {"not_sent", json::array()}, {"stopped", nullptr}}));
  expect_only_subtitle_sent(ids, before, ids[0], "A Novella");

  // The same books again: the server holds the edit now.
  const auto [s4, again] = call("push_abs_imports", imports_of(groups));
  ASSERT_EQ(s4, 200) << again;
  EXPECT_EQ(again.at("unchanged"), 3);
  EXPECT_EQ(sent("PATCH", "/media").size(), 1u);
}

}  // namespace
