// The force toggle of the enrichment runs end to end through the built quillane-harness binary:
// a forced run asks the model for every book, whatever a cache holds, and its answers replace
// the cached ones; an unforced run is answered from the caches. The fake OpenAI API counts the
// requests.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/openai.h"
#include "support/test_support.h"

namespace {

using nlohmann::json;

constexpr const char* kKey = "sk-test-abcdef0123456789";

json settings() {
  return {{"abs_base_url", ""},        {"abs_api_token", ""},        {"abs_library_id", ""},
          {"openai_api_key", kKey},    {"librarything_dev_key", ""}, {"backup_tags", true},
          {"genre_enforcement", true}, {"custom_providers", json::array()}};
}

json book(int i) {
  return {{"id", "b" + std::to_string(i)}, {"title", "Book " + std::to_string(i)}, {"author", "Ilsa Varden"},
          {"genres", {"Fantasy"}},         {"tags", {"favorites"}}};
}

std::vector<json> books() { return {book(1), book(2), book(3)}; }


// One run of the enrichment menu: its command, its arguments with the toggle, the model's reply
// naming a word, the word each book's answer carries, and two words the run keeps as given.
struct Case {
  const char* name;
  const char* command;
  std::function<json(bool force)> args;
  std::function<std::string(const std::string& word)> reply;
  std::function<std::string(const json& book_result)> word;
  std::function<const json&(const json& result)> per_book;
  std::string first, second;
};

const json& results_member(const json& r) { return r.at("results"); }
const json& whole(const json& r) { return r; }

const Case kCases[] = {
    {"Classification", "classify_books_batch",
     [](bool force) {
       return json{{"books", books()}, {"includeDescription", false}, {"forceFresh", force}, {"config", settings()}};
     },
     [](const std::string& word) { return R"({"genres": [")" + word + R"("]})"; },
     [](const json& b) { return b.at("genres").at(0).get<std::string>(); }, results_member, "Fantasy", "Mystery"},
    {"Dna", "generate_book_dna_batch",
     [](bool force) { return json{{"request", {{"items", books()}, {"force", force}}}}; },
     [](const std::string& word) { return R"({"length": ")" + word + R"("})"; },
     [](const json& b) { return b.at("dna_tags").at(0).get<std::string>().substr(std::string("dna:length:").size()); },
     whole, "short", "long"},
    {"Description", "process_descriptions_batch",
     [](bool force) { return json{{"books", books()}, {"config", settings()}, {"force", force}}; },
     [](const std::string& word) {
       const std::string text = "A " + word + " tale of a keeper who hears the sea answer back on the longest night.";
       return json{{"description", text}, {"was_valid", false}, {"was_generated", true}}.dump();
     },
     [](const json& b) {
       const std::string text = b.at("description");
       return text.substr(2, text.find(' ', 2) - 2);
     },
     results_member, "gentle", "stormy"},
};

class ForcedRuns : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    setenv("QUILLANE_OPENAI_URL", fake_.base_url().c_str(), 1);
    test_support::write_server_settings(home_, "", "t", "", kKey);
  }
  void TearDown() override { unsetenv("QUILLANE_OPENAI_URL"); }

  // The word of each book's answer after a run with the toggle as given.
  std::vector<std::string> run(bool force) {
    const Case& c = GetParam();
    std::string err;
    const auto r = test_support::run_harness(QP_HARNESS_BIN, c.command, c.args(force).dump(), &err);
    EXPECT_EQ(r.status, 0) << r.result << err;
    if (r.status != 0) return {};
    std::vector<std::string> words;
    const json result = json::parse(r.result);
    for (const json& b : c.per_book(result)) words.push_back(c.word(b));
    return words;
  }
  void answer(const std::string& word) { fake_.set_default({.text = GetParam().reply(word)}); }

  test_support::ScopedHome home_;
  fakes::FakeOpenAi fake_{kKey};
};

TEST_P(ForcedRuns, AForcedRunAsksForEveryBookAndItsAnswersReplaceTheCachedOnes) {
  const Case& c = GetParam();
  const auto all = [](const std::string& w) { return std::vector<std::string>(3, w); };

  answer(c.first);
  EXPECT_EQ(run(false), all(c.first));
  EXPECT_EQ(fake_.request_count(), 3u);

  answer(c.second);
  EXPECT_EQ(run(false), all(c.first)) << "an unforced run is answered from the caches";
  EXPECT_EQ(fake_.request_count(), 3u);

  EXPECT_EQ(run(true), all(c.second)) << "a forced run asks the model";
  EXPECT_EQ(fake_.request_count(), 6u) << "one request per book";

  answer(c.first);
  EXPECT_EQ(run(false), all(c.second)) << "the forced answers replaced the cached ones";
  EXPECT_EQ(fake_.request_count(), 6u);
}

INSTANTIATE_TEST_SUITE_P(EnrichmentRuns, ForcedRuns, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
