// import_from_abs and rescan_abs_imports end to end through the built quillane-harness binary,
// with HOME in a temporary folder and the fake Audiobookshelf server (and fake OpenAI API,
// fake custom provider) on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <future>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/abs.h"
#include "fakes/openai.h"
#include "fakes/provider.h"
#include "support/test_support.h"

namespace {

using nlohmann::json;
using testing::HasSubstr;
using testing::StartsWith;

constexpr const char* kItems = "GET /api/libraries/:id/items";

struct Invoked {
  int status = -1;
  json result;               // the parsed result, or the error text as a JSON string
  std::vector<json> events;  // payloads, in the order they were sent
};

class AbsImport : public testing::Test {
 protected:
  void SetUp() override { setenv("QUILLANE_OPENAI_URL", openai_.base_url().c_str(), 1); }
  void TearDown() override { unsetenv("QUILLANE_OPENAI_URL"); }

  // Settings holding every secret themselves, so that no credential store is asked.
  void write_settings(const std::string& library = fakes::FakeAbs::kDefaultLibrary, const std::string& key = "",
                      json providers = json::array(), const std::string& token = "") {
    const json c = {{"abs_base_url", abs_.base_url()},
                    {"abs_api_token", token.empty() ? abs_.token() : token},
                    {"abs_library_id", library},
                    {"openai_api_key", key},
                    {"librarything_dev_key", ""},
                    {"backup_tags", true},
                    {"genre_enforcement", true},
                    {"custom_providers", std::move(providers)}};
    const auto dir = home_.data_home() / "Quillane";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "config.json") << c.dump();
  }

  static Invoked invoke(const std::string& name, const json& args) {
    std::string err;
    const auto r = test_support::run_harness(QP_HARNESS_BIN, name, args.dump(), &err);
    Invoked out;
    out.status = r.status;
    out.result = r.status == 0 ? json::parse(r.result) : json(r.result);
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with("{\"event\"")) out.events.push_back(json::parse(line).at("payload"));
    return out;
  }

  void add_books(int n) {
    for (int i = 0; i < n; ++i) {
      fakes::AbsBook b;
      b.title = "Book " + std::to_string(i);
      b.authors = {"Mara Quell"};
      b.genres = {"Fantasy"};
      abs_.add_book(b);
    }
  }

  static std::vector<std::uint64_t> currents(const Invoked& r, const std::string& phase) {
    std::vector<std::uint64_t> out;
    for (const auto& e : r.events)
      if (e.at("phase") == phase) out.push_back(e.at("current"));
    return out;
  }

  test_support::ScopedHome home_;
  fakes::FakeAbs abs_;
  fakes::FakeOpenAi openai_;
};

TEST_F(AbsImport, PagesOfAHundredUntilAShortPageWithTheEventsOfEachStage) {
  struct Case {
    int items;
    std::size_t requests;
    std::vector<std::uint64_t> fetched;
  } cases[] = {{250, 3, {0, 100, 200, 250}}, {200, 3, {0, 100, 200, 200}}, {0, 1, {0, 0}}};
  write_settings();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.items);
    for (const auto& id : abs_.item_ids(fakes::FakeAbs::kDefaultLibrary)) abs_.remove_item(id);
    add_books(c.items);
    const std::size_t before = abs_.request_count(kItems);
    const auto r = invoke("import_from_abs", {{"request", nullptr}});
    ASSERT_EQ(r.status, 0) << r.result;
    EXPECT_EQ(abs_.request_count(kItems) - before, c.requests);
    EXPECT_EQ(r.result.at("total_imported"), c.items);
    EXPECT_EQ(r.result.at("groups").size(), static_cast<std::size_t>(c.items));
    EXPECT_EQ(currents(r, "fetching"), c.fetched);
    std::vector<std::uint64_t> processed{0};
    for (int i = 0; i < c.items; ++i)
      if (i % 20 == 0 || i + 1 == c.items) processed.push_back(i + 1);
    EXPECT_EQ(currents(r, "processing"), processed);
    ASSERT_FALSE(r.events.empty());
    EXPECT_EQ(r.events.front(), json::parse(R"({"current":0,"message":"Fetching library from ABS...","phase":"fetching","total":0})"));
    EXPECT_EQ(r.events.back().at("phase"), "complete");
    EXPECT_EQ(r.events.back().at("message"), "Imported " + std::to_string(c.items) + " books from ABS");
    if (c.items == 250) {
      EXPECT_EQ(r.events[1].at("message"), "Fetching... 100 items loaded");
      EXPECT_EQ(r.events[1].at("total"), 250);
      EXPECT_EQ(r.result["groups"][0]["metadata"]["title"], "Book 0");
    }
  }
  // Every page asked for 100 items, 0-based, in the listing form the import reads.
  std::vector<std::string> pages;
  for (const auto& q : abs_.requests()) {
    if (q.method != "GET" || q.path.find("/items") == std::string::npos) continue;
    EXPECT_EQ(q.param("limit"), "100");
    EXPECT_EQ(q.param("minified"), "0");
    EXPECT_EQ(q.param("expanded"), "1");
    pages.push_back(*q.param("page"));
  }
  // The pages after the first are asked for at once, so they come in any order.
  std::sort(pages.begin(), pages.end());
  EXPECT_EQ(pages, (std::vector<std::string>{"0", "0", "0", "1", "1", "2", "2"}));
}

TEST_F(AbsImport, ServerErrorsEndTheImportWithTheirTexts) {
  add_books(250);
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string token;
    std::string library;
    std::string want;  // prefix of the error text
  } cases[] = {
      {"bad token", [] {}, "wrong-token", fakes::FakeAbs::kDefaultLibrary, "ABS returned error: 401 Unauthorized"},
      {"unknown library", [] {}, "", "lib_missing", "ABS returned error: 404 Not Found"},
      {"third page fails", [&] { abs_.set_failing_listing_page(2); }, "", fakes::FakeAbs::kDefaultLibrary,
       "ABS returned error: 500 Internal Server Error"},
      {"listing repeats itself", [&] { abs_.set_repeating_listing(true); }, "", fakes::FakeAbs::kDefaultLibrary,
       "Failed to fetch from ABS: page 1 held only items already loaded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    abs_.set_failing_listing_page(std::nullopt);
    abs_.set_repeating_listing(false);
    c.arrange();
    write_settings(c.library, "", json::array(), c.token);
    const auto r = invoke("import_from_abs", json::object());
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.result.get<std::string>(), StartsWith(c.want));
    for (const auto& e : r.events) EXPECT_NE(e.at("phase"), "complete");
  }
}

// The pages after the first are asked for at once, and each is read in bulk as it arrives: with
// page 1 held back, pages 2 and 3 and their bulk reads go ahead; the books keep the listing's
// order all the same.
TEST_F(AbsImport, PagesComeAtOnceAndAreReadInBulkAsTheyArrive) {
  add_books(350);
  write_settings();
  abs_.set_held_listing_page(1);
  auto running = std::async(std::launch::async, [] { return invoke("import_from_abs", json::object()); });
  EXPECT_TRUE(abs_.wait_for_requests(4, kItems));
  // Pages 0, 2 and 3 are read in bulk while page 1 is still unanswered.
  EXPECT_TRUE(abs_.wait_for_requests(3, "POST /api/items/batch/get"));
  EXPECT_EQ(abs_.request_count(kItems), 4u);
  abs_.release_hangs();
  const Invoked r = running.get();
  ASSERT_EQ(r.status, 0) << r.result;
  ASSERT_EQ(r.result.at("groups").size(), 350u);
  for (std::size_t i = 0; i < 350; ++i)
    ASSERT_EQ(r.result["groups"][i]["metadata"]["title"], "Book " + std::to_string(i)) << i;
  EXPECT_EQ(currents(r, "fetching"), (std::vector<std::uint64_t>{0, 100, 200, 300, 350}));
  EXPECT_EQ(abs_.request_count("POST /api/items/batch/get"), 4u);
}

// The import works on more pages than it has requests out, yet never has more than four requests
// at the server at once (each answer comes late here, so that they pile up if let).
TEST_F(AbsImport, NeverMoreThanFourRequestsAtOnce) {
  add_books(1500);
  write_settings();
  for (const char* route : {kItems, "POST /api/items/batch/get"}) abs_.set_latency(route, std::chrono::milliseconds(20));
  const auto r = invoke("import_from_abs", json::object());
  ASSERT_EQ(r.status, 0) << r.result;
  EXPECT_EQ(r.result.at("total_imported"), 1500);
  EXPECT_EQ(abs_.request_count(kItems), 16u);
  EXPECT_EQ(abs_.request_count("POST /api/items/batch/get"), 15u);
  EXPECT_LE(abs_.peak_in_flight(), 4u);
}

// An item the bulk read leaves out is read on its own; one the server no longer gives at all is
// left out and named in the message that ends the import.
TEST_F(AbsImport, AnItemTheBulkReadLeavesOutIsReadOnItsOwn) {
  std::vector<std::string> ids;
  for (const char* title : {"Alder", "Birch", "Cedar"}) {
    fakes::AbsBook b;
    b.title = title;
    b.authors = {"Quell, Mara", "Tobin Ashgrove"};  // the listing's joined text cannot tell these apart
    ids.push_back(abs_.add_book(b));
  }
  write_settings();
  struct Case {
    const char* name;
    std::vector<std::string> dropped;
    bool gone;  // the single read answers 404 (the server no longer has it)
    std::vector<std::string> titles;
    std::string message;
  } cases[] = {
      {"one dropped", {ids[1]}, false, {"Alder", "Birch", "Cedar"}, "Imported 3 books from ABS"},
      {"all dropped", ids, false, {"Alder", "Birch", "Cedar"}, "Imported 3 books from ABS"},
      {"dropped and gone", {ids[1]}, true, {"Alder", "Cedar"},
       "Imported 2 books from ABS; 1 book the server no longer gives: 'Birch' (" + ids[1] + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    abs_.set_batch_dropped(c.dropped);
    if (c.gone) abs_.enqueue("GET /api/items/:id", {.status = 404, .body = "Not Found", .content_type = ""});
    const std::size_t before = abs_.request_count("GET /api/items/:id");
    const auto r = invoke("import_from_abs", json::object());
    ASSERT_EQ(r.status, 0) << r.result;
    EXPECT_EQ(abs_.request_count("GET /api/items/:id") - before, c.dropped.size());
    std::vector<std::string> titles;
    for (const auto& g : r.result.at("groups")) {
      titles.push_back(g["metadata"]["title"]);
      EXPECT_EQ(g["metadata"]["authors"], json::array({"Quell, Mara", "Tobin Ashgrove"})) << titles.back();
    }
    EXPECT_EQ(titles, c.titles);
    EXPECT_EQ(r.result.at("total_imported"), c.titles.size());
    EXPECT_EQ(r.events.back().at("message"), c.message);
  }
}

TEST_F(AbsImport, AWrongJsonTypeFailsTheWholePage) {
  fakes::AbsBook fine;
  fine.title = "Fine";
  abs_.add_book(fine);
  json bad = {{"id", "li_bad"},
              {"path", "/audiobooks/x"},
              {"media", {{"metadata", {{"title", "Bad"}, {"publishedYear", 2019}}}}}};
  abs_.add_item(bad);
  write_settings();
  const auto r = invoke("import_from_abs", json::object());
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.result.get<std::string>(),
              StartsWith("Failed to parse ABS response: invalid type: integer `2019`, expected a string"));
}

TEST_F(AbsImport, IdsGoIntoThePathAsOneEncodedSegment) {
  abs_.add_library("lib a?c#d", "Odd");
  write_settings("lib a?c#d");
  const auto r = invoke("import_from_abs", json::object());
  ASSERT_EQ(r.status, 0) << r.result;
  const auto q = abs_.requests().back();
  EXPECT_THAT(q.target, StartsWith("/api/libraries/lib%20a%3Fc%23d/items?limit=100&page=0"));
}

// The real server lists items in their short form whatever the query asks; the groups must be
// as complete as from the full form (files aside: only item details carry them).
TEST_F(AbsImport, ShortAndFullListingFormsGiveTheSameBooks) {
  fakes::AbsBook full;
  full.title = "The Salt Archive";
  full.subtitle = "A Novel";
  full.authors = {"Mara Quell", "Tobin Ashgrove"};
  full.narrators = {"Ilse Varn"};
  full.series = {{"Harbor Lights", "2.5"}};
  full.genres = {"Fantasy", "Mystery"};
  full.tags = {"magic"};
  full.description = "Themes: loss\nTropes: quest\n\nA long description of the salt archive and its keepers.";
  full.publisher = "Tern Press";
  full.published_year = "2019";
  full.language = "English";
  full.audio_files = 2;
  full.duration = 3599.9;
  full.has_cover = true;
  abs_.add_book(full);
  abs_.add_item({{"id", "li_empty"}, {"path", "/audiobooks/empty"}, {"media", {{"metadata", json::object()}}}});
  abs_.add_item({{"id", "li_nomedia"}, {"path", "/audiobooks/none"}});
  write_settings();

  const auto short_run = invoke("import_from_abs", json::object());
  abs_.set_full_listing(true);
  const auto full_run = invoke("import_from_abs", json::object());
  ASSERT_EQ(short_run.status, 0) << short_run.result;
  ASSERT_EQ(full_run.status, 0) << full_run.result;
  ASSERT_EQ(short_run.result["groups"].size(), 2u);  // the item without media yields no group
  EXPECT_EQ(short_run.result["total_imported"], 2);
  EXPECT_EQ(short_run.events.back().at("total"), 2);
  // The processing events still count every listed item.
  EXPECT_EQ(currents(short_run, "processing"), (std::vector<std::uint64_t>{0, 1, 3}));

  json s = short_run.result["groups"][0]["metadata"];
  json f = full_run.result["groups"][0]["metadata"];
  // The short form has no name lists: they are read in bulk from the server's own lists.
  EXPECT_EQ(s["authors"], json::array({"Mara Quell", "Tobin Ashgrove"}));
  EXPECT_EQ(s["narrators"], json::array({"Ilse Varn"}));
  EXPECT_EQ(s, f);
  EXPECT_EQ(s["author"], "Mara Quell, Tobin Ashgrove");
  EXPECT_EQ(s["narrator"], "Ilse Varn");
  EXPECT_EQ(s["series"], "Harbor Lights");
  EXPECT_EQ(s["sequence"], "2.5");
  EXPECT_EQ(s["year"], "2019");
  // As the server holds it: the header is not the import's to drop.
  EXPECT_EQ(s["description"], "Themes: loss\nTropes: quest\n\nA long description of the salt archive and its keepers.");
  EXPECT_EQ(s["runtime_minutes"], 59);
  EXPECT_EQ(s["cover_url"], abs_.base_url() + "/api/items/" + short_run.result["groups"][0]["id"].get<std::string>() + "/cover");
  EXPECT_EQ(s["confidence"]["overall"], 92);
  EXPECT_EQ(s["confidence"]["sources_used"], json::array({"AudiobookShelf"}));
  EXPECT_EQ(s["sources"], json::parse(R"({"title":"abs","author":"abs","narrator":"abs","series":"abs","genres":"abs",
                                            "description":"abs","publisher":"abs","year":"abs"})"));

  const json empty = short_run.result["groups"][1]["metadata"];
  EXPECT_EQ(empty["title"], "");
  EXPECT_EQ(empty["confidence"]["overall"], 46);
  EXPECT_FALSE(empty.contains("narrator"));  // the listing's "narratorName": "" means none

  // Files come only with the full form: two files make a "chapters" group.
  EXPECT_EQ(short_run.result["groups"][0]["group_type"], "single");
  EXPECT_EQ(full_run.result["groups"][0]["group_type"], "chapters");
  ASSERT_EQ(full_run.result["groups"][0]["files"].size(), 2u);
  EXPECT_EQ(full_run.result["groups"][0]["files"][0]["status"], "ready");
}

TEST_F(AbsImport, RequestFormsAndProviderEnrichment) {
  fakes::FakeProvider provider;
  fakes::ProviderFixture fixture;
  fixture.matches = json::array({{{"title", "Book 0"},
                                  {"author", "Mara Quell"},
                                  {"description", "Themes: a\n\nFrom the provider, long enough."},
                                  {"narrator", "Pell Otway"}}});
  provider.set("goodreads", fixture);
  add_books(3);
  const json providers = json::array({{{"name", "Goodreads"},
                                       {"provider_id", "goodreads"},
                                       {"base_url", provider.base_url()},
                                       {"auth_token", nullptr},
                                       {"enabled", true},
                                       {"priority", 100}}});
  write_settings(fakes::FakeAbs::kDefaultLibrary, "", providers);
  struct Case {
    json request;
    bool enriched;
  } accepted[] = {{json::object(), false}, {json::array(), false}, {json::array({true}), true},
                  {{{"enrich_with_custom_providers", true}}, true}};
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.request.dump());
    const auto before = provider.requests().size();
    const auto r = invoke("import_from_abs", {{"request", c.request}});
    ASSERT_EQ(r.status, 0) << r.result;
    EXPECT_EQ(provider.requests().size() - before, c.enriched ? 3u : 0u);
    EXPECT_EQ(currents(r, "enriching").size(), c.enriched ? 3u : 0u);
    bool filled = false;
    for (const auto& g : r.result["groups"]) {
      if (g["metadata"]["title"] != "Book 0") continue;
      filled = g["metadata"].value("description", json()) == "From the provider, long enough.";
      EXPECT_EQ(filled, g["metadata"].value("narrator", json()) == "Pell Otway");
    }
    EXPECT_EQ(filled, c.enriched);
  }
  const auto refused = invoke("import_from_abs", {{"request", json::array({true, false})}});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.result.get<std::string>(), HasSubstr("fewer elements in array"));
  const auto wrong = invoke("import_from_abs", {{"request", "yes"}});
  EXPECT_THAT(wrong.result.get<std::string>(), HasSubstr("expected struct AbsImportRequest"));
}

json rescan_group(const std::string& id, const std::string& title, json genres = json::array({"Fantasy"})) {
  return {{"id", id}, {"title", title}, {"author", "Mara Quell"}, {"series", "Harbor Lights"}, {"sequence", "2"},
          {"genres", std::move(genres)}, {"narrator", "Ilse Varn"}, {"description", "Old description."},
          {"year", "2019"}, {"publisher", "Tern Press"}};
}

TEST_F(AbsImport, RescanGenresOnlyCleansGenresWithoutTheNetwork) {
  write_settings(fakes::FakeAbs::kDefaultLibrary, openai_.api_key());
  json groups = json::array();
  for (int i = 0; i < 45; ++i) groups.push_back(rescan_group("li_" + std::to_string(i), "Book " + std::to_string(i),
                                                             json::array({"Sci-Fi / Fantasy", "Nonsense"})));
  const auto r = invoke("rescan_abs_imports", {{"request", {{"groups", groups}, {"mode", "genres_only"}}}});
  ASSERT_EQ(r.status, 0) << r.result;
  EXPECT_EQ(openai_.request_count(), 0u);
  EXPECT_EQ(currents(r, "processing"), (std::vector<std::uint64_t>{0, 20, 40}));
  EXPECT_EQ(r.result["total_rescanned"], 45);
  const json& g = r.result["groups"][0];
  EXPECT_EQ(g["scan_status"], "loaded_from_file");
  EXPECT_EQ(g["metadata"]["genres"], json::array({"Science Fiction", "Fantasy"}));
  EXPECT_EQ(g["metadata"]["series"], "Harbor Lights");
  EXPECT_EQ(g["metadata"].value("sequence", json()), json());
  EXPECT_EQ(g["metadata"].value("narrator", json()), json());
}

TEST_F(AbsImport, RescanCleansWithTheModelAndTakesOnlySelectedFields) {
  write_settings(fakes::FakeAbs::kDefaultLibrary, openai_.api_key());
  openai_.on_prompt("Clean this audiobook metadata",
                    {.text = R"({"series":"Harbor Lights Saga","sequence":"3","genres":["Mystery"],
                                 "description":"A cleaned description that is comfortably longer than fifty bytes."})"});
  openai_.on_prompt("Given this audiobook's metadata", {.text = "Themes: Grief, Memory\nTropes: Quest"});
  json groups = json::array();
  for (int i = 0; i < 25; ++i) groups.push_back(rescan_group("li_" + std::to_string(i), "Book " + std::to_string(i)));
  groups.push_back(rescan_group("li_blank", ""));

  const auto all = invoke("rescan_abs_imports", {{"request", {{"groups", groups}, {"mode", "full"}}}});
  ASSERT_EQ(all.status, 0) << all.result;
  EXPECT_EQ(all.result["total_rescanned"], 25);
  EXPECT_EQ(all.result["total_failed"], 1);
  auto started = currents(all, "processing");
  std::sort(started.begin(), started.end());  // sent from the workers as each starts
  EXPECT_EQ(started, (std::vector<std::uint64_t>{10, 20, 26}));
  for (const auto& g : all.result["groups"]) {
    const json& m = g["metadata"];
    if (g["id"] == "li_blank") {
      EXPECT_EQ(g["scan_status"], "not_scanned");
      continue;
    }
    EXPECT_EQ(g["scan_status"], "new_scan");
    EXPECT_EQ(m["genres"], json::array({"Mystery"}));
    EXPECT_EQ(m["sequence"], "3");
    EXPECT_EQ(m["description"], "A cleaned description that is comfortably longer than fifty bytes.");
    EXPECT_EQ(m["themes"], json::array({"Grief", "Memory"}));
    EXPECT_EQ(m["sources"]["genres"], "gpt");
  }

  const auto some = invoke("rescan_abs_imports",
                           {{"request", {{"groups", json::array({groups[0]})}, {"mode", "force_fresh"}, {"fields", json::array({"GENRES"})}}}});
  ASSERT_EQ(some.status, 0) << some.result;
  const json& m = some.result["groups"][0]["metadata"];
  EXPECT_EQ(m["genres"], json::array({"Mystery"}));
  EXPECT_EQ(m["sequence"], "2");
  EXPECT_EQ(m["description"], "Old description.");
  EXPECT_EQ(m.value("themes", json::array()), json::array());
  EXPECT_EQ(m["sources"]["genres"], "gpt");
  EXPECT_EQ(m["confidence"]["overall"], 92);
}

TEST_F(AbsImport, RescanRequestForms) {
  write_settings();
  const json g = rescan_group("li_1", "Book");
  json eleven = json::array({"li_1", "Book", "Mara Quell", nullptr, nullptr, json::array(), nullptr, nullptr, nullptr,
                             nullptr, nullptr});
  json ten = eleven;
  ten.erase(ten.size() - 1);
  json numeric = g;
  numeric["sequence"] = 3;
  struct Case {
    json request;
    std::string error;  // "" when accepted
  } cases[] = {
      {{{"groups", json::array({eleven})}, {"mode", "genres_only"}}, ""},
      {{{"groups", json::array({g})}, {"mode", "genres_only"}, {"fields", nullptr}, {"asin", "x"}}, ""},
      {json::array({json::array(), "genres_only"}), ""},
      {{{"groups", json::array()}}, "missing field `mode`"},
      {json::array({json::array()}), "expected struct AbsRescanRequest with 4 elements"},
      {{{"groups", json::array({ten})}, {"mode", "genres_only"}}, "expected struct AbsRescanGroup with 11 elements"},
      {{{"groups", json::array({numeric})}, {"mode", "genres_only"}}, "invalid type: integer `3`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.dump());
    const auto r = invoke("rescan_abs_imports", {{"request", c.request}});
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 0) << r.result;
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_THAT(r.result.get<std::string>(), HasSubstr(c.error));
      EXPECT_TRUE(r.events.empty());
    }
  }
}

}  // namespace
