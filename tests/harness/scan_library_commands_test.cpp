// scan_library and rescan_fields end to end through the built quillane-harness, against the fake
// server, the fake provider service, the fake Audible site and the fake OpenAI API; every check
// also counts the requests each fake received. Plain bytes stand in for audio files (their tags
// read as absent), so the folder names and "metadata.json" sidecars decide each book.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/scan.h"
#include "fakes/abs.h"
#include "fakes/audible.h"
#include "fakes/openai.h"
#include "fakes/provider.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kKey = "sk-test-abcdef0123456789";
constexpr const char* kLongDescription =
    "A lighthouse keeper's daughter follows a drowned map across the amber tides to find her missing brother.";

void write(const fs::path& p, const std::string& bytes = "ID3") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

bool has_line(const std::string& output, const std::string& line) {
  return ("\n" + output).find("\n" + line + "\n") != std::string::npos;
}

class ScanCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QUILLANE_OPENAI_URL", openai_.base_url().c_str(), 1);
    setenv("QUILLANE_AUDIBLE_URL", site_.base_url().c_str(), 1);
    providers_.set("goodreads", {json::array(), fakes::ProviderMode::Matches, "abc"});
    server_.serve("/found.png", kPng, "image/png");
    server_.set_cover_search("google", {server_.base_url() + "/found.png"});
  }
  void TearDown() override {
    unsetenv("QUILLANE_OPENAI_URL");
    unsetenv("QUILLANE_AUDIBLE_URL");
  }

  // Settings with every secret in the file; `key` absent leaves the OpenAI key out.
  void write_settings(const std::optional<std::string>& key) {
    json c = {{"abs_base_url", server_.base_url()},
              {"abs_api_token", server_.token()},
              {"abs_library_id", fakes::FakeAbs::kDefaultLibrary},
              {"librarything_dev_key", ""},
              {"backup_tags", true},
              {"genre_enforcement", true},
              {"custom_providers", json::array({{{"name", "Goodreads"},
                                                  {"provider_id", "goodreads"},
                                                  {"base_url", providers_.base_url()},
                                                  {"auth_token", "abc"},
                                                  {"enabled", true},
                                                  {"priority", 100}}})}};
    if (key) c["openai_api_key"] = *key;
    const fs::path dir = home_.data_home() / "Quillane";
    fs::create_directories(dir);
    std::ofstream(dir / "config.json") << c.dump();
  }

  // The server's provider search knows the book completely (title, author, narrator, a long
  // description).
  void server_knows_book(const std::string& title, const std::string& description = kLongDescription) {
    server_.set_book_search("audible", json::array({{{"title", title},
                                                     {"author", "Ada Quill"},
                                                     {"narrator", "Hal Voice"},
                                                     {"publisher", "Harbor Audio"},
                                                     {"publishedYear", "2019"},
                                                     {"description", description},
                                                     {"genres", {"Fantasy"}},
                                                     {"asin", "B0AMBER001"}}}));
  }

  // A book folder with a sidecar holding these metadata.json values.
  fs::path sidecar_book(const std::string& folder, const json& sidecar) {
    const fs::path dir = lib_ / folder;
    write(dir / "01.mp3");
    write(dir / "metadata.json", sidecar.dump());
    return dir;
  }

  static test_support::HarnessRun run(const std::string& name, const json& args) {
    return test_support::run_harness(QP_HARNESS_BIN, name, args.dump());
  }

  std::size_t server_searches() const { return server_.request_count("GET /api/search/books"); }
  // Cover downloads: each cover search that finds the image fetches it once.
  std::size_t cover_downloads() const { return server_.request_count("GET /found.png"); }

  const std::string kPng = std::string("\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR", 16);
  test_support::ScopedHome home_;
  test_support::TempDir dir_;
  fakes::FakeAbs server_;
  fakes::FakeProvider providers_;
  fakes::FakeAudible site_;
  fakes::FakeOpenAi openai_{kKey};
  const fs::path lib_ = dir_.path() / "Library";
};

const json kSidecar = {{"title", "Tides of Amber"},
                       {"authors", {"Ada Quill"}},
                       {"narrators", {"Old Reader"}},
                       {"genres", {"Mystery"}},
                       {"publisher", "Old House"},
                       {"publishedYear", "2001"},
                       {"description", "The sidecar's own short description of this book."}};

// A normal scan of a book whose folder holds a metadata.json looks nothing up: no model call,
// no provider or Audible request, only the cover search; the status stays loaded_from_file and
// the changes are computed against the sidecar.
TEST_F(ScanCommands, NormalScanOfSidecarGroupAsksOnlyForACover) {
  write_settings(std::string(kKey));
  server_knows_book("Tides of Amber");
  sidecar_book("Amber", kSidecar);
  const auto r = run("scan_library", {{"paths", {lib_.string()}}, {"scanMode", "normal"}});
  ASSERT_EQ(r.status, 0) << r.output;
  const json result = json::parse(r.result);
  ASSERT_EQ(result.at("groups").size(), 1u);
  const json& g = result.at("groups").at(0);
  EXPECT_EQ(g.at("scan_status"), "loaded_from_file");
  EXPECT_EQ(g.at("metadata").at("title"), "Tides of Amber");
  EXPECT_EQ(g.at("metadata").at("narrators"), json::array({"Old Reader"}));
  EXPECT_EQ(g.at("metadata").at("cover_url"), server_.base_url() + "/found.png");
  EXPECT_GT(g.at("total_changes").get<int>(), 0) << "the untagged file differs from the sidecar";
  EXPECT_TRUE(has_line(r.output, "   📷 Will fetch cover for 'Tides of Amber' (metadata.json exists but no cover cached)"));
  EXPECT_EQ(openai_.request_count(), 0u);
  EXPECT_EQ(server_searches(), 0u);
  EXPECT_EQ(providers_.requests().size(), 0u);
  EXPECT_EQ(site_.request_count(), 0u);
  EXPECT_EQ(cover_downloads(), 1u);
}

// A book whose look-up is cached (each scan gives its groups new ids, so the cover is not) has
// its cover searched for while its files' tags are read; the files' changes are those against
// the metadata that holds the cover found.
TEST_F(ScanCommands, CachedBookGetsItsCoverAndTheChangesAgainstIt) {
  write_settings(std::nullopt);
  server_knows_book("Tides of Amber");
  for (const char* name : {"01.mp3", "02.mp3", "03.mp3"}) write(lib_ / "Ada Quill - Tides of Amber" / name);
  const auto first = run("scan_library", {{"paths", {lib_.string()}}, {"scanMode", "normal"}});
  ASSERT_EQ(first.status, 0) << first.output;
  const json before = json::parse(first.result).at("groups").at(0);
  ASSERT_EQ(before.at("metadata").at("cover_url"), server_.base_url() + "/found.png");
  // The server now has another cover for it.
  server_.serve("/other.png", kPng, "image/png");
  server_.set_cover_search("google", {server_.base_url() + "/other.png"});
  const std::size_t searches = server_searches();
  const auto r = run("scan_library", {{"paths", {lib_.string()}}, {"scanMode", "normal"}});
  ASSERT_EQ(r.status, 0) << r.output;
  const json g = json::parse(r.result).at("groups").at(0);
  EXPECT_TRUE(has_line(r.output, "   📷 Fetching cover for cached book: 'Tides of Amber'")) << r.output;
  EXPECT_EQ(server_searches(), searches) << "the look-up comes from the cache";
  const std::string cover = server_.base_url() + "/other.png";
  EXPECT_EQ(g.at("metadata").at("cover_url"), cover);
  EXPECT_EQ(g.at("total_changes"), before.at("total_changes"));
  EXPECT_GT(g.at("total_changes").get<int>(), 0) << "the untagged files differ from the metadata";
  ASSERT_EQ(g.at("files").size(), 3u);
  for (const json& f : g.at("files")) {
    EXPECT_EQ(f.at("changes").at("cover_url").at("new"), cover) << f.at("filename");
    EXPECT_EQ(f.at("changes").at("title").at("new"), "Tides of Amber") << f.at("filename");
    EXPECT_EQ(f.at("changes").at("title").at("old"), "") << f.at("filename");
  }
}

// The fast path (the source record alone) needs the key to be absent: an empty key counts as
// present, so the record goes through the merge, which without a usable key uses rules. Neither
// asks the model anything.
TEST_F(ScanCommands, EmptyKeyTakesNoFastPathAndMakesNoModelCall) {
  struct Case {
    std::optional<std::string> key;
    bool fast_path;
  } cases[] = {{std::nullopt, true}, {std::string(""), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key ? "empty key" : "no key");
    write_settings(c.key);
    server_knows_book("Tides of Amber");
    fs::remove_all(lib_);
    write(lib_ / "Ada Quill - Tides of Amber" / "01.mp3");
    const std::size_t searches_before = server_searches();
    // force_fresh empties the cache, so both runs ask the sources again.
    const auto r = run("scan_library", {{"paths", {lib_.string()}}, {"scanMode", "force_fresh"}});
    ASSERT_EQ(r.status, 0) << r.output;
    const json g = json::parse(r.result).at("groups").at(0);
    EXPECT_EQ(has_line(r.output, "   ⚡ Fast path: Complete Audible data, no GPT needed"), c.fast_path) << r.output;
    EXPECT_EQ(g.at("scan_status"), "new_scan");
    EXPECT_EQ(g.at("metadata").at("title"), "Tides of Amber");
    EXPECT_EQ(g.at("metadata").at("author"), "Ada Quill");
    EXPECT_EQ(g.at("metadata").at("narrator"), "Hal Voice");
    EXPECT_EQ(g.at("metadata").at("description"), kLongDescription);
    EXPECT_TRUE(g.at("metadata").contains("confidence"));
    EXPECT_EQ(openai_.request_count(), 0u);
    EXPECT_GT(server_searches(), searches_before);
    EXPECT_EQ(site_.request_count(), 0u) << "the server had the book";
  }
}

// The mode text is matched exactly; anything else scans in normal mode after a warning, and
// `force` only matters when no mode text is given.
TEST_F(ScanCommands, ModeTextDecidesTheMode) {
  write_settings(std::nullopt);
  sidecar_book("Amber", kSidecar);
  struct Case {
    json args;
    std::string mode;
    std::optional<std::string> warning;
    bool clears_cache;
  } cases[] = {
      {{{"scanMode", "ForceFresh"}}, "Normal", "⚠️ Unknown scan mode 'ForceFresh', using normal", false},
      {{{"scanMode", "Force_Fresh"}}, "Normal", "⚠️ Unknown scan mode 'Force_Fresh', using normal", false},
      {{{"scanMode", "force_fresh"}}, "ForceFresh", std::nullopt, true},
      {{{"force", true}, {"scanMode", "normal"}}, "Normal", std::nullopt, false},
      {{{"force", true}}, "ForceFresh", std::nullopt, true},
      {json::object(), "Normal", std::nullopt, false},
      {{{"scanMode", "refresh_metadata"}}, "RefreshMetadata", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    json args = c.args;
    args["paths"] = {lib_.string()};
    const auto r = run("scan_library", args);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has_line(r.output, "🔍 scan_library called with 1 paths (mode=" + c.mode + ", transcription=false)"))
        << r.output;
    if (c.warning) {
      EXPECT_TRUE(has_line(r.output, *c.warning)) << r.output;
    }
    EXPECT_EQ(r.output.find("Unknown scan mode") != std::string::npos, c.warning.has_value());
    EXPECT_EQ(has_line(r.output, "🗑️ Cache cleared for fresh scan"), c.clears_cache) << r.output;
    EXPECT_EQ(json::parse(r.result).at("total_groups"), 1);
  }
  EXPECT_EQ(openai_.request_count(), 0u);
}

// rescan_fields takes the field names in any letter case: Artwork with a bogus name refreshes the
// cover only, a bogus name alone fails before anything is scanned, ALL refreshes everything.
TEST_F(ScanCommands, RescanFieldsNamesTheFieldsToRefresh) {
  write_settings(std::nullopt);
  server_knows_book("Tides of Amber");
  sidecar_book("Amber", kSidecar);

  const auto bogus = run("rescan_fields", {{"paths", {lib_.string()}}, {"fields", {"bogus"}}});
  EXPECT_EQ(bogus.status, 1);
  EXPECT_EQ(bogus.result,
            "No valid fields specified. Use: authors, narrators, description, series, genres, publisher, cover, or all");
  EXPECT_TRUE(has_line(bogus.output, "⚠️ Unknown field 'bogus', ignoring"));
  EXPECT_EQ(server_.requests().size(), 0u) << "nothing is scanned";

  const auto artwork = run("rescan_fields", {{"paths", {lib_.string()}}, {"fields", {"Artwork", "bogus"}}});
  ASSERT_EQ(artwork.status, 0) << artwork.output;
  EXPECT_TRUE(has_line(artwork.output, "⚠️ Unknown field 'bogus', ignoring"));
  EXPECT_TRUE(has_line(artwork.output, "🔍 Starting scan of 1 paths (mode=SelectiveRefresh) [fields: cover]"));
  EXPECT_TRUE(has_line(artwork.output, "   🔄 Selective refresh for 'Tides of Amber' (fields: )"));
  const json art = json::parse(artwork.result).at("groups").at(0).at("metadata");
  EXPECT_EQ(art.at("cover_url"), server_.base_url() + "/found.png");
  EXPECT_EQ(art.at("cover_mime"), "image/png");
  EXPECT_EQ(art.at("narrators"), json::array({"Old Reader"}));
  EXPECT_EQ(art.at("description"), kSidecar.at("description"));
  EXPECT_EQ(art.at("publisher"), "Old House");
  EXPECT_EQ(cover_downloads(), 1u);

  const auto all = run("rescan_fields", {{"paths", {lib_.string()}}, {"fields", {"ALL"}}});
  ASSERT_EQ(all.status, 0) << all.output;
  EXPECT_TRUE(has_line(all.output, "🔍 Starting scan of 1 paths (mode=SelectiveRefresh) [fields: all]"));
  EXPECT_TRUE(has_line(all.output, "   🔄 Selective refresh for 'Tides of Amber' (fields: all)"));
  const json every = json::parse(all.result).at("groups").at(0).at("metadata");
  EXPECT_EQ(every.at("narrators"), json::array({"Hal Voice"}));
  EXPECT_EQ(every.at("description"), kLongDescription);
  EXPECT_EQ(every.at("publisher"), "Harbor Audio");
  EXPECT_EQ(every.at("cover_url"), server_.base_url() + "/found.png");
  EXPECT_EQ(cover_downloads(), 2u);
  EXPECT_EQ(openai_.request_count(), 0u);
}

// A selective refresh of the description takes the source's description and its provenance;
// every other field of the sidecar's record stays (the confidence is scored again), and no cover
// is searched.
TEST_F(ScanCommands, DescriptionOnlyRefreshChangesOnlyTheDescription) {
  write_settings(std::nullopt);
  server_knows_book("Tides of Amber");
  sidecar_book("Amber", kSidecar);
  // No cover anywhere, so that the import's record is the sidecar's alone.
  server_.set_cover_search("google", {});
  const auto before = run("import_folders", {{"paths", {lib_.string()}}});
  ASSERT_EQ(before.status, 0) << before.output;
  json old_meta = json::parse(before.result).at("groups").at(0).at("metadata");
  const std::size_t covers_before = server_.request_count("GET /api/search/covers");

  const auto r = run("scan_library", {{"paths", {lib_.string()}},
                                      {"scanMode", "selective_refresh"},
                                      {"selectiveFields", {{"description", true}}}});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(has_line(r.output, "   🔄 Selective refresh for 'Tides of Amber' (fields: description)"));
  json new_meta = json::parse(r.result).at("groups").at(0).at("metadata");
  EXPECT_EQ(new_meta.at("description"), kLongDescription);
  EXPECT_EQ(new_meta.at("sources").at("description"), "audible");
  EXPECT_TRUE(new_meta.contains("confidence"));
  std::set<std::string> changed;
  for (auto& [k, v] : new_meta.items()) {
    if (!old_meta.contains(k) || old_meta.at(k) != v) changed.insert(k);
  }
  for (auto& [k, v] : old_meta.items()) {
    if (!new_meta.contains(k)) changed.insert(k);
  }
  EXPECT_EQ(changed, (std::set<std::string>{"description", "sources", "confidence"}));
  EXPECT_EQ(server_.request_count("GET /api/search/covers"), covers_before) << "the cover is not searched";
  EXPECT_EQ(openai_.request_count(), 0u);
  EXPECT_GE(server_searches(), 1u);
}

// A settings file that does not read stops a scan with the reader's error, while the folder
// import carries on with the default settings.
TEST_F(ScanCommands, MalformedSettingsFailTheScanButNotTheImport) {
  const fs::path dir = home_.data_home() / "Quillane";
  fs::create_directories(dir);
  std::ofstream(dir / "config.json") << "{\"abs_base_url\": ";
  sidecar_book("Amber", kSidecar);

  const auto scan = run("scan_library", {{"paths", {lib_.string()}}});
  EXPECT_EQ(scan.status, 1);
  EXPECT_TRUE(has_line(scan.output, "❌ Scan error: " + scan.result)) << scan.output;
  EXPECT_NE(scan.result.find("EOF"), std::string::npos) << scan.result;
  EXPECT_EQ(scan.output.find("📚 Found"), std::string::npos) << "nothing is collected";

  const auto import = run("import_folders", {{"paths", {lib_.string()}}});
  ASSERT_EQ(import.status, 0) << import.output;
  EXPECT_EQ(json::parse(import.result).at("total_groups"), 1);
  EXPECT_EQ(server_.requests().size(), 0u);
  EXPECT_EQ(openai_.request_count(), 0u);
}

// In this process, where the cancel flag lives: a refresh without a known field leaves a pending
// cancel alone; one with a known field clears it and scans.
TEST(RescanFieldsFlag, OnlyAKnownFieldClearsThePendingCancel) {
  test_support::ScopedHome home;
  test_support::TempDir dir;
  write(dir.path() / "Book" / "01.mp3");
  commands::scan::cancel_scan();
  auto bad = commands::scan::rescan_fields({dir.path().string()}, {"bogus", "Covers"}, false);
  EXPECT_FALSE(bad.ok());
  EXPECT_TRUE(commands::scan::CANCEL_FLAG.get()->load());
  // A folder without audio: the refresh clears the flag, finds nothing and asks nobody.
  auto empty = commands::scan::rescan_fields({(dir.path() / "nothing").string()}, {"Covers", "cover"}, false);
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_EQ(empty->total_groups, 0u);
  EXPECT_FALSE(commands::scan::CANCEL_FLAG.get()->load());

  struct Case {
    std::vector<std::string> names;
    scanner::types::SelectiveRefreshFields want;
  } cases[] = {
      {{"Author", "NARRATORS"}, {true, true, false, false, false, false, false, false}},
      {{"desc", "Genre", "publisher"}, {false, false, true, false, true, true, false, false}},
      {{"Series", "cover"}, {false, false, false, true, false, false, true, false}},
      {{"x", "All"}, {true, true, true, true, true, true, true, true}},
  };
  for (const auto& c : cases) {
    auto got = commands::scan::parse_refresh_fields(c.names);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace
