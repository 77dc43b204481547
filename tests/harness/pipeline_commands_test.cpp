// preview_pipeline end to end through the built quillane-harness binary, against the fake
// Audiobookshelf server and the fake OpenAI API on 127.0.0.1 (which records the prompt).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "fakes/abs.h"
#include "fakes/openai.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::HasSubstr;

// Checks what a preview would send to the model and what it returns as unified metadata. The
// fixture points the harness at both fakes, write_settings stores the configuration, and preview
// runs the command for one book and hands back its JSON. The first test compares the complete
// prompt built from the book, the server item and the library; the other two cover the rule-based
// decision without a key and after an unusable answer, and refused arguments. Settings and
// scripted replies must be ready before preview is called.
class PreviewPipeline : public testing::Test {
 protected:
  void SetUp() override {
    setenv("QUILLANE_OPENAI_URL", openai_.base_url().c_str(), 1);
    // Series the real server does not know: its items filter matches nothing.
    fakes::AbsReply none;
    // With this empty page on the items route, the series books that appear in the expected prompt
    // have to reach it by another way; the first test checks that the series list is asked for.
    none.body = R"({"results":[],"total":0,"limit":0,"page":0})";
    abs_.script("GET /api/libraries/:id/items", none);
  }
  void TearDown() override { unsetenv("QUILLANE_OPENAI_URL"); }

  // Server and library are always filled in; an empty key is what selects the decision by rules.
  // Call it before preview, which reads nothing from the fixture itself.
  void write_settings(const std::string& openai_key) {
    const json settings = {{"abs_base_url", abs_.base_url()},
                           {"abs_api_token", abs_.token()},
                           {"abs_library_id", fakes::FakeAbs::kDefaultLibrary},
                           {"openai_api_key", openai_key},
                           {"librarything_dev_key", ""},
                           {"backup_tags", true},
                           {"genre_enforcement", true},
                           {"custom_providers", json::array()}};
    const auto dir = home_.data_home() / "Quillane";
    fs::create_directories(dir);
    std::ofstream(dir / "config.json") << settings.dump();
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
  // run it returns the error text as a JSON string, and indexing that by key throws, so the
  // calling test still fails.
  static json preview(const json& book) {
    const auto r = test_support::run_harness(QP_HARNESS_BIN, "preview_pipeline", json{{"book", book}}.dump());
    EXPECT_EQ(r.status, 0) << r.result;
    return r.status == 0 ? json::parse(r.result) : json(r.result);
  }

  test_support::ScopedHome home_;
  fakes::FakeAbs abs_;
  fakes::FakeOpenAi openai_;
};

// The server item: "media" without "metadata", so the item itself carries the metadata.
const json kItem = {{"id", "li 7"},
                    {"media", {{"coverPath", nullptr}}},
                    {"title", "Harbor Lights"},
                    {"subtitle", ""},
                    {"authors", json::array({{{"name", "A"}}, "B", {{"name", 5}}})},
                    {"series", json::array({{{"name", "Saltmarsh"}, {"sequence", 2}},
                                            {{"name", "Élan"}, {"sequence", "1"}}})},
                    {"genres", json::array({"Fantasy", 3})},
                    {"publishedYear", 1999}};

fakes::OpenAiReply reply(std::string text) {
  fakes::OpenAiReply r;
  r.text = std::move(text);
  return r;
}

TEST_F(PreviewPipeline, SendsThePromptBuiltFromEverySource) {
  write_settings(openai_.api_key());
  fakes::AbsReply item;
  // The item mixes in entries of the wrong shape. The expected prompt keeps author "A" but neither
  // the bare "B" nor the name 5, drops the genre 3, and prints the numeric sequence 2 and year
  // 1999 as text.
  item.body = kItem.dump();
  abs_.script("GET /api/items/:id", item);
  // Library books of the series, spelled in capitals on the server; one series differs from
  // a source's only in the case of an accented letter.
  const struct {
    const char* title;
    const char* author;
    const char* series;
    std::optional<std::string> sequence;
  } library[] = {{"A Tide", "X", "SALTMARSH", "10"},
                 {"B Tide", "Y", "SALTMARSH", std::nullopt},
                 {"C Tide", "X", "SALTMARSH", "3"},
                 {"D Tide", "Z", "élan", "1"}};
  // The sequences are chosen to show the order in the prompt: 3 comes before 10, so they are
  // compared as numbers and not as text, and the book without a sequence comes last as "#?". "D
  // Tide" must not appear, since "élan" does not match the source's "Élan".
  for (const auto& b : library) {
    fakes::AbsBook book;
    book.title = b.title;
    book.authors = {b.author};
    book.series = {{b.series, b.sequence}};
    abs_.add_book(book);
  }
  // Sequence and year are given as numbers here, while the result below must hold them as the
  // strings "2" and "1999".
  openai_.set_default(reply(R"({"title":"Harbor Lights","author":"Jane Q. Smith","series_name":"Saltmarsh",)"
                               R"("series_sequence":2,"genres":["Fantasy"],"year":1999,"reasoning":"sources agree"})"));

  // Of the 17 series entries five lines reach the prompt. Several are near misses in pairs: "Die
  // Wolken" goes but "Dieter Adventures" stays, "My First Book" goes but "Bookworm Club" stays.
  // "Smith" and "jane q smith" repeat the author's name and go. The two "Harbor Lights Series"
  // entries become one line, which keeps the sequence 1. The description is one character over the
  // 500 that are sent.
  const json book = {{"abs_id", "li 7"},
                     {"title", "Harbor Lights"},
                     {"author", "Jane Q. Smith"},
                     {"series", json::array({{{"name", "Die Wolken"}},
                                             {{"name", "Dieter Adventures"}},
                                             {{"name", "The Complete Collection"}},
                                             {{"name", "Classic Tales"}},
                                             {{"name", "Ghost Stories"}},
                                             {{"name", "Harbor Kids"}, {"sequence", "4"}},
                                             {{"name", "Harbor Lights Series"}},
                                             {{"name", "Harbor Lights Series"}, {"sequence", "1"}},
                                             {{"name", "My First Book"}},
                                             {{"name", "Bookworm Club"}},
                                             {{"name", "Smith"}},
                                             {{"name", "jane q smith"}},
                                             {{"name", "Jack Reacher"}},
                                             {{"name", "Peter Moss"}},
                                             {{"name", "Mo Li"}},
                                             {{"name", "Dream Keepers"}},
                                             {{"name", "Fox and Crow"}}})},
                     {"genres", json::array({"Mystery"})},
                     {"description", std::string(501, 'd')}};
  const json out = preview(book);

  ASSERT_EQ(openai_.request_count(), 1u);
  // The preview gives its initial record a confidence of 80, where process_abs_item uses 70. A
  // series without a sequence is printed with "#?", and the library section follows the sources.
  const std::string want =
      "Analyze these metadata sources and return unified metadata:\n\n"
      "SOURCE 1 (initial, confidence: 80):\n"
      "  Title: Harbor Lights\n"
      "  Authors: Jane Q. Smith\n"
      "  Series:\n"
      "    - Dieter Adventures #?\n"
      "    - Harbor Kids #4\n"
      "    - Harbor Lights Series #1\n"
      "    - Bookworm Club #?\n"
      "    - Mo Li #?\n"
      "  Genres: Mystery\n"
      "  Description: " + std::string(500, 'd') + "...\n"
      "\n"
      "SOURCE 2 (abs_api, confidence: 85):\n"
      "  Title: Harbor Lights\n"
      "  Authors: A\n"
      "  Series:\n"
      "    - Saltmarsh #2\n"
      "    - Élan #1\n"
      "  Genres: Fantasy\n"
      "  Year: 1999\n"
      "\n"
      "Other books in the series (from your library):\n"
      "\n"
      "SALTMARSH series:\n"
      "  #3 - C Tide by X\n"
      "  #10 - A Tide by X\n"
      "  #? - B Tide by Y\n"
      "\n"
      "\nReturn the unified metadata JSON.\n";
  EXPECT_EQ(openai_.requests()[0].prompt, want);

  // The request: the Responses endpoint, the item id as one encoded path segment, the series
  // list asked with a page size.
  const auto body = json::parse(openai_.requests()[0].body);
  EXPECT_EQ(openai_.requests()[0].path, "/v1/responses");
  EXPECT_EQ(body["model"], "gpt-5-nano");
  EXPECT_EQ(body["input"][0]["role"], "developer");
  EXPECT_EQ(body["max_output_tokens"], 4000);
  // The order and number of server requests are not fixed here, so the loop just notes whether
  // each expected one was among them.
  bool item_asked = false, series_paged = false;
  for (const auto& r : abs_.requests()) {
    // target still has the encoded form: "li%207" is "li", an encoded space (%20) and "7".
    item_asked = item_asked || r.target == "/api/items/li%207";
    if (r.path.ends_with("/series")) series_paged = series_paged || r.param("limit").has_value();
  }
  EXPECT_TRUE(item_asked);
  EXPECT_TRUE(series_paged);

  ASSERT_EQ(out["success"], true) << out.dump();
  EXPECT_EQ(out["sources_would_query"], json::array({"abs_api", "custom_providers"}));
  const json& m = out["metadata"];
  EXPECT_EQ(m["title"], "Harbor Lights");
  EXPECT_EQ(m["author"], "Jane Q. Smith");
  EXPECT_EQ(m["authors"], json::array({"Jane Q. Smith"}));
  EXPECT_EQ(m["series"], "Saltmarsh");
  EXPECT_EQ(m["sequence"], "2");
  EXPECT_EQ(m["year"], "1999");
  // Only the series the model chose is listed, marked as coming from "gpt"; the other series of
  // the sources do not return.
  EXPECT_EQ(m["all_series"], json::parse(R"([{"name":"Saltmarsh","sequence":"2","source":"gpt"}])"));
}

// Without an abs_id the server is asked for an item called "preview". The fake has none, so the
// result rests on the given book alone.
TEST_F(PreviewPipeline, WithoutKeyOrItemDecidesByRules) {
  write_settings("");
  // "Book 3" must come out as the plain sequence "3", and the empty author as a list with one
  // empty name.
  const json book = {{"title", "Quiet Harbor"},
                     {"author", ""},
                     {"series", json::array({{{"name", "Harbor Watch"}, {"sequence", "Book 3"}}})},
                     {"year", "2001"}};
  const json out = preview(book);
  EXPECT_EQ(openai_.request_count(), 0u);
  bool asked_preview = false;
  for (const auto& r : abs_.requests()) asked_preview = asked_preview || r.path == "/api/items/preview";
  EXPECT_TRUE(asked_preview);
  ASSERT_EQ(out["success"], true) << out.dump();
  const json& m = out["metadata"];
  EXPECT_EQ(m["title"], "Quiet Harbor");
  EXPECT_EQ(m["author"], "");
  EXPECT_EQ(m["authors"], json::array({""}));
  EXPECT_EQ(m["series"], "Harbor Watch");
  EXPECT_EQ(m["sequence"], "3");
  EXPECT_EQ(m["year"], "2001");
}

// An answer that is not JSON costs one request and is not retried; the preview still reports
// success, with the given title and author.
TEST_F(PreviewPipeline, ModelFailureFallsBackAndBadArgumentsAreRefused) {
  write_settings(openai_.api_key());
  openai_.set_default(reply("not json at all"));
  const json out = preview({{"title", "Quiet Harbor"}, {"author", "Ann Lee"}});
  EXPECT_EQ(openai_.request_count(), 1u);
  ASSERT_EQ(out["success"], true);
  EXPECT_EQ(out["metadata"]["title"], "Quiet Harbor");
  EXPECT_EQ(out["metadata"]["author"], "Ann Lee");

  // Runs the harness directly because preview expects status 0. The year has to be a string, so
  // the number 1999 is refused with an error that names `book`.
  const auto bad = test_support::run_harness(QP_HARNESS_BIN, "preview_pipeline", R"({"book":{"year":1999}})");
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.result, HasSubstr("invalid args `book` for command `preview_pipeline`"));
}

}  // namespace
