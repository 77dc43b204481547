// scan_library in the thorough "super_scanner" mode end to end through the built
// quillane-harness, against the fake server, the fake provider service, the fake Audible site and
// the fake OpenAI API. Every step answers on its first try here (the retry waits are covered by
// the scanner unit tests with an injected wait), and every check counts the requests each fake
// received. Plain bytes stand in for audio files (their tags read as absent).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "fakes/abs.h"
#include "fakes/audible.h"
#include "fakes/openai.h"
#include "fakes/provider.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kKey = "sk-test-abcdef0123456789";
constexpr const char* kSourceDescription =
    "A lighthouse keeper's daughter follows a drowned map across the amber tides to find her brother.";

void write(const fs::path& p, const std::string& bytes = "ID3") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

bool has_line(const std::string& output, const std::string& line) {
  return ("\n" + output).find("\n" + line + "\n") != std::string::npos;
}

class SuperScanner : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QUILLANE_OPENAI_URL", openai_.base_url().c_str(), 1);
    setenv("QUILLANE_AUDIBLE_URL", site_.base_url().c_str(), 1);
    providers_.set("goodreads", {json::array(), fakes::ProviderMode::Matches, "abc"});
    server_.serve("/found.png", kPng, "image/png");
    server_.set_cover_search("google", {server_.base_url() + "/found.png"});
    // The server's provider search knows the book: title, author, narrator, a description.
    server_.set_book_search("audible", json::array({{{"title", "Tides of Amber"},
                                                     {"author", "Ada Quill"},
                                                     {"narrator", "Hal Voice"},
                                                     {"publisher", "Harbor Audio"},
                                                     {"publishedYear", "2019"},
                                                     {"description", kSourceDescription},
                                                     {"asin", "B0AMBER001"}}}));
  }
  void TearDown() override {
    unsetenv("QUILLANE_OPENAI_URL");
    unsetenv("QUILLANE_AUDIBLE_URL");
  }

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

  json scan_one(test_support::HarnessRun* run_out = nullptr) {
    const auto r = test_support::run_harness(
        QP_HARNESS_BIN, "scan_library", json({{"paths", {lib_.string()}}, {"scanMode", "super_scanner"}}).dump());
    EXPECT_EQ(r.status, 0) << r.output;
    if (run_out) *run_out = r;
    const json result = json::parse(r.result);
    EXPECT_EQ(result.at("groups").size(), 1u);
    return result.at("groups").at(0);
  }

  std::size_t server_searches() const { return server_.request_count("GET /api/search/books"); }

  const std::string kPng = std::string("\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR", 16);
  test_support::ScopedHome home_;
  test_support::TempDir dir_;
  fakes::FakeAbs server_;
  fakes::FakeProvider providers_;
  fakes::FakeAudible site_;
  fakes::FakeOpenAi openai_{kKey};
  const fs::path lib_ = dir_.path() / "Library";
};

// Without a key the rule merge builds the record from the folder pair and the source record, and
// the confidence takes the cross-check's scores as floors (title 100 over the folder's 60). A
// cover served without a media type (and bytes of no known image kind) is stored as image/jpeg.
TEST_F(SuperScanner, WithoutKeyTheRuleMergeAppliesWithTheCheckedConfidence) {
  write_settings(std::nullopt);
  server_.serve("/plain", "not-a-known-image-kind", "");
  server_.set_cover_search("google", {server_.base_url() + "/plain"});
  write(lib_ / "Ada Quill - Tides of Amber" / "01.mp3");
  test_support::HarnessRun r;
  const json g = scan_one(&r);
  const json& m = g.at("metadata");
  EXPECT_TRUE(has_line(r.output, "   ⚠️ No OpenAI API key, using rule-based merge")) << r.output;
  EXPECT_EQ(g.at("scan_status"), "new_scan");
  EXPECT_EQ(m.at("title"), "Tides of Amber");
  EXPECT_EQ(m.at("author"), "Ada Quill");
  EXPECT_EQ(m.at("narrator"), "Hal Voice");
  EXPECT_EQ(m.at("description"), kSourceDescription);
  EXPECT_EQ(m.at("publisher"), "Harbor Audio");
  EXPECT_EQ(m.at("year"), "2019");
  EXPECT_EQ(m.at("genres"), json::array()) << "the rule merge takes no genres";
  EXPECT_EQ(m.at("sources").at("title"), "folder");
  EXPECT_EQ(m.at("sources").at("narrator"), "audible");
  const json& conf = m.at("confidence");
  EXPECT_EQ(conf.at("title"), 100);
  EXPECT_EQ(conf.at("author"), 95);
  EXPECT_EQ(conf.at("narrator"), 95);
  EXPECT_EQ(conf.at("series"), 30) << "with a check, a missing series gets no 100";
  // (30·100 + 25·95 + 15·95 + 15·30 + 15·30) / 100 = 77, less 10 for the one conflict: the
  // untagged file left the group's author "Unknown".
  EXPECT_EQ(conf.at("overall"), 67);
  EXPECT_TRUE(has_line(r.output, "      - Author mismatch: Folder='Unknown' vs Audible='[\"Ada Quill\"]'")) << r.output;
  EXPECT_EQ(m.at("cover_url"), server_.base_url() + "/plain");
  EXPECT_EQ(m.at("cover_mime"), "image/jpeg");
  EXPECT_TRUE(has_line(r.output, "   🖼️ Cover found"));
  EXPECT_EQ(openai_.request_count(), 0u);
  EXPECT_GT(server_searches(), 0u);
  EXPECT_EQ(server_.request_count("GET /plain"), 1u);
}

// With a key the model validates the book. Its reply carries text before the object, a numeric
// sequence (ignored) and a title ending in " - Unabridged" (cleaned); a reply description of 99
// bytes gives way to the source's, one of 100 bytes stays. Each case has a model fake of its own.
TEST_F(SuperScanner, ModelReplyIsReadAndOverruledByTheSource) {
  write_settings(std::string(kKey));
  write(lib_ / "Ada Quill - Tides of Amber" / "01.mp3");
  struct Case {
    std::size_t length;
    bool source_wins;
  } cases[] = {{99, true}, {100, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    const std::string described(c.length, 'w');
    const json reply = {{"title", "Tides of Amber - Unabridged"},
                        {"author", "Ada Quill"},
                        {"authors", {"Ada Quill"}},
                        {"narrator", "Someone Else"},
                        {"series", "Amber Sea"},
                        {"sequence", 3},
                        {"genres", {"Fantasy"}},
                        {"description", described}};
    fakes::FakeOpenAi openai(kKey);
    setenv("QUILLANE_OPENAI_URL", openai.base_url().c_str(), 1);
    openai.on_prompt("SUPER SCANNER mode", {"Sure! Here is the JSON:\n" + reply.dump()});
    test_support::HarnessRun r;
    const json g = scan_one(&r);
    const json& m = g.at("metadata");
    EXPECT_TRUE(has_line(r.output, "   ✅ GPT validation complete")) << r.output;
    EXPECT_EQ(m.at("title"), "Tides of Amber");
    EXPECT_EQ(m.at("series"), "Amber Sea");
    EXPECT_TRUE(!m.contains("sequence") || m.at("sequence").is_null()) << m.dump();
    EXPECT_EQ(m.at("narrator"), "Hal Voice") << "the source's narrators win";
    EXPECT_EQ(m.at("description"), c.source_wins ? std::string(kSourceDescription) : described);
    EXPECT_EQ(m.at("sources").at("description"), c.source_wins ? "audible" : "gpt");
    EXPECT_EQ(m.at("sources").at("title"), "gpt");
    EXPECT_EQ(m.at("cover_mime"), "image/png");
    // Two model calls: the search clean-up and the one validation (the scan starts with an
    // empty cache, so neither answer comes from an earlier run).
    EXPECT_EQ(openai.request_count(), 2u);
    const auto requests = openai.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_NE(requests.back().prompt.find("AUDIBLE DATA (authoritative for audiobooks):\nTitle: Some(\"Tides of Amber\")"),
              std::string::npos);
  }
}

// A folder with a metadata.json is looked up again like any other: the sources and the rule
// merge replace the sidecar's values, and the group (named by the sidecar's title) ends new_scan.
TEST_F(SuperScanner, SidecarGroupIsLookedUpAgain) {
  write_settings(std::nullopt);
  const fs::path dir = lib_ / "Ada Quill - Tides of Amber";
  write(dir / "01.mp3");
  write(dir / "metadata.json", json({{"title", "Tides of Amber"},
                                     {"authors", {"Ada Quill"}},
                                     {"narrators", {"Old Reader"}},
                                     {"publisher", "Old House"},
                                     {"description", "The sidecar's own short description."}})
                                   .dump());
  test_support::HarnessRun r;
  const json g = scan_one(&r);
  EXPECT_EQ(g.at("scan_status"), "new_scan");
  EXPECT_EQ(g.at("metadata").at("narrator"), "Hal Voice");
  EXPECT_EQ(g.at("metadata").at("publisher"), "Harbor Audio");
  EXPECT_EQ(g.at("metadata").at("description"), kSourceDescription);
  EXPECT_TRUE(has_line(r.output, "🔬 Super Scanner: 'Tides of Amber'")) << r.output;
  EXPECT_GT(server_searches(), 0u);
  EXPECT_EQ(server_.request_count("GET /found.png"), 1u);
}

}  // namespace
