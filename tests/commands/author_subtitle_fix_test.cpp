// The author and subtitle quality tests of the two fixers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/author_subtitle_fix.h"
#include "fakes/openai.h"
#include "support/test_support.h"

namespace {

using commands::genres::is_good_author;
using commands::genres::is_good_subtitle;

// Five words, exactly `bytes` long (at least 9), all letters but the four blanks.
std::string five_words(std::size_t bytes) {
  std::string s;
  const std::size_t letters = bytes - 4;
  for (std::size_t w = 0; w < 5; ++w) {
    if (w) s += ' ';
    s += std::string(letters / 5 + (w < letters % 5 ? 1 : 0), w % 2 ? 'b' : 'a');
  }
  return s;
}

TEST(IsGoodAuthor, Table) {
  struct Case {
    std::string author;
    std::string title;
    bool want;
  };
  const Case cases[] = {
      {"Ana Vell", "Ember Road", true},
      {"Émile Zola", "Germinal", true},
      // Two-byte letters: 10 letters against half of 21 bytes (10) passes.
      {"Лев Толстой", "Война и мир", true},
      // Length in bytes of the trimmed text, any Unicode white space trimmed.
      {"J", "Ember Road", false},
      {"", "Ember Road", false},
      {"  \t ", "Ember Road", false},
      {"  " + five_words(100) + "  ", "Ember Road", true},
      {five_words(101), "Ember Road", false},
      {"\u00A0Ana Vell\u3000", "Ember Road", true},
      // Placeholders match the whole text, in any letter case.
      {"Unknown Author", "Ember Road", false},
      {"UNKNOWN AUTHOR", "Ember Road", false},
      {"n/A", "Ember Road", false},
      {"Various Authors", "Ember Road", false},
      {"anonymous", "Ember Road", false},
      {"Reader Jones", "Ember Road", true},
      // The title, compared lower-cased; the title is not trimmed.
      {"the long road", "The Long Road", false},
      {"The Long Road", " The Long Road ", true},
      // Series words carry a leading blank, except "#" and "book 1"/"book 2".
      {"Ana Vell Series", "Ember Road", false},
      {"Ember Saga", "Ember Road", false},
      {"Ana Vell #2", "Ember Road", false},
      {"Ana Book 2 Vell", "Ember Road", false},
      {"Ana Volk", "Ember Road", true},  // " vol " needs a blank after it
      {"Series Jones", "Ember Road", true},
      // Markup brackets.
      {"<b>Ana</b>", "Ember Road", false},
      {"{Ana Vell}", "Ember Road", false},
      // Letters fewer than half the characters; scripts of several bytes per character count
      // by character.
      {"12 34 Ab", "Ember Road", false},
      {"村上春樹", "Ember Road", true},
      {"Лев Толстой", "Ember Road", true},
      {"12 34 村上", "Ember Road", false},
      // Web and credit words.
      {"http://anavell", "Ember Road", false},
      {"Ana Vell.net", "Ember Road", false},
      {"Ana Vell ©", "Ember Road", false},
      {"Narrated by Ana Vell", "Ember Road", false},
      {"Ana Vell Unabridged", "Ember Road", false},
      // Word count: a lone word needs 4 bytes; more than five words fail.
      {"Abe", "Ember Road", false},
      {"Abel", "Ember Road", true},
      {"Ann Bo Cy Di Ed", "Ember Road", true},
      {"Ann Bo Cy Di Ed Flo", "Ember Road", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_good_author(c.author, c.title), c.want) << "'" << c.author << "' / '" << c.title << "'";
}

TEST(IsGoodSubtitle, Table) {
  struct Case {
    std::string subtitle;
    std::string title;
    bool want;
    std::string author = "Ana Vell";
  };
  const std::string letters101 = std::string(50, 'x') + " " + std::string(50, 'y');
  const Case cases[] = {
      {"A Novel", "Ember Road", true},
      {"\u2003A Memoir\u2003", "Ember Road", true},
      // Length in bytes of the trimmed text.
      {"ab", "Ember Road", false},
      {"  ab  ", "Ember Road", false},
      {"the " + std::string(146, 'q'), "Ember Road", true},
      {"the " + std::string(147, 'q'), "Ember Road", false},
      // Placeholders in any letter case.
      {"N/A", "Ember Road", false},
      {"(None)", "Ember Road", false},
      {"No Subtitle", "Ember Road", false},
      {"UNTITLED", "Ember Road", false},
      // The title or the author, letter case ignored.
      {"ANA VELL", "Ember Road", false},
      {"Quiet Waters", "quiet waters", false},
      // Overlap with the title, unless it opens with an article or names a kind of book.
      {"Ember Road", "The Ember Road Chronicles", false},
      {"Ember Road Chronicles Part", "Ember Road", false},
      {"The Ember Road", "Ember Road", true},
      {"Ember Road Mystery", "Ember Road", true},
      {"Ember Road Book 2", "Ember Road", true},
      {"Quiet Waters", "", false},
      {"Quiet Waters Series", "", true},
      // Markup, non-letters and junk words.
      {"<i>A Novel</i>", "Ember Road", false},
      {"1999-2004 #12", "Ember Road", false},
      {"Unabridged", "Ember Road", false},
      {"Ember mp3 edition", "Ember Road", false},
      {"Abridged Edition", "Ember Road", false},
      {"Ember © Press", "Ember Road", false},
      {"Visit www.example", "Ember Road", false},
      {"Tales of example.net", "Ember Road", true},  // ".net" is not junk here
      // Patterns pass at any length in range; otherwise 5 to 100 bytes.
      {"Wxyz", "Ember Road", false},
      {"a Wxyz", "Ember Road", true},
      {"Wxyzv", "Ember Road", true},
      {std::string(50, 'x') + " " + std::string(49, 'y'), "Ember Road", true},
      {letters101, "Ember Road", false},
      {"an " + std::string(98, 'x'), "Ember Road", true},
      {std::string(48, 'x') + " for " + std::string(48, 'y'), "Ember Road", true},  // "or " inside "for "
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_good_subtitle(c.subtitle, c.title, c.author), c.want)
        << "'" << c.subtitle << "' / '" << c.title << "' / '" << c.author << "'";
}

// The log lines of a run, sorted (books finish in any order).
// The fixer's own lines, sorted. The process-wide cache store may note at any moment that an
// earlier test's folder is gone ("Cache store ... started a fresh one"); that line is not the
// fixer's.
std::vector<std::string> sorted_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (!line.starts_with("Cache store ")) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

class FixerLog : public ::testing::Test {
 protected:
  void SetUp() override { setenv("QUILLANE_OPENAI_URL", openai_.base_url().c_str(), 1); }
  void TearDown() override { unsetenv("QUILLANE_OPENAI_URL"); }
  config::Config settings() {
    config::Config c;
    c.openai_api_key = openai_.api_key();  // no server address: every search finds nothing
    return c;
  }
  static std::string reply(const char* key, const nlohmann::json& value) { return nlohmann::json{{key, value}}.dump(); }

  test_support::ScopedHome home_;
  fakes::FakeOpenAi openai_;
};

TEST_F(FixerLog, AuthorLines) {
  openai_.on_prompt("\"Low Tide\"", {.text = reply("author", "Lena Frost")});
  openai_.on_prompt("\"Paper Moons\"", {.text = reply("author", nullptr)});
  testing::internal::CaptureStdout();
  const auto r = commands::genres::fix_authors_batch(
      {{"a", "Ember Road", "Ana Vell"}, {"b", "Low Tide", ""}, {"c", "Paper Moons", "N/A"}}, settings(), false);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.ok());
  std::vector<std::string> want = {
      "✍️  Author Fix for 3 books (force=false)",
      "   ⏭️  Ember Road : already has good author 'Ana Vell', skipping",
      "   ⚠️  Low Tide : current author '' is invalid, fetching correct one",
      "   🔍 Low Tide : searching via ABS APIs for author...",
      "   ℹ️  Low Tide : no ABS results, trying GPT...",
      "   ✅ Low Tide : found author from GPT: 'Lena Frost'",
      "   ⚠️  Paper Moons : current author 'N/A' is invalid, fetching correct one",
      "   🔍 Paper Moons : searching via ABS APIs for author...",
      "   ℹ️  Paper Moons : no ABS results, trying GPT...",
      "   ❌ Paper Moons : could not find correct author",
      "✍️  Author Fix complete: 1 fixed, 1 skipped, 1 failed",
  };
  std::sort(want.begin(), want.end());
  EXPECT_EQ(sorted_lines(out), want);
}

TEST_F(FixerLog, SubtitleLines) {
  openai_.on_prompt("Does the book \"Low Tide\"", {.text = reply("subtitle", nullptr)});
  openai_.on_prompt("Title: \"Low Tide\"", {.text = reply("subtitle", "Unabridged")});
  openai_.on_prompt("Does the book \"Salt Lines\"", {.text = reply("subtitle", "A Harbor Tale")});
  openai_.on_prompt("Does the book \"Glass Harbor\"", {.status = 500});
  openai_.on_prompt("Title: \"Glass Harbor\"", {.text = reply("subtitle", "A Coastal Thriller")});
  testing::internal::CaptureStdout();
  const auto r = commands::genres::fix_subtitles_batch({{"a", "Ember Road", "Ana Vell", "A Memoir of Salt"},
                                                        {"b", "Low Tide", "Ana Vell", std::nullopt},
                                                        {"c", "Salt Lines", "Ana Vell", "n/a"},
                                                        {"d", "Glass Harbor", "Ana Vell", std::nullopt}},
                                                       settings(), false);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.ok());
  std::vector<std::string> want = {
      "📖 Subtitle Fix for 4 books (force=false)",
      "   ⏭️  Ember Road : already has good subtitle 'A Memoir of Salt', skipping",
      "   🔍 Low Tide : searching via ABS APIs for subtitle...",
      "   ℹ️  Low Tide : no ABS results, trying GPT...",
      "   🤖 Low Tide : no official subtitle, generating one...",
      "   ⚠️  Low Tide : generated subtitle 'Unabridged' failed validation",
      "   ℹ️  Low Tide : could not find or generate subtitle",
      "   ⚠️  Salt Lines : current subtitle 'n/a' is low quality, fetching better one",
      "   🔍 Salt Lines : searching via ABS APIs for subtitle...",
      "   ℹ️  Salt Lines : no ABS results, trying GPT...",
      "   ✅ Salt Lines : found official subtitle from GPT: 'A Harbor Tale'",
      "   🔍 Glass Harbor : searching via ABS APIs for subtitle...",
      "   ℹ️  Glass Harbor : no ABS results, trying GPT...",
      "   🤖 Glass Harbor : no official subtitle, generating one...",
      "   ✨ Glass Harbor : generated subtitle: 'A Coastal Thriller'",
      "📖 Subtitle Fix complete: 2 fixed, 2 skipped, 0 failed",
  };
  std::sort(want.begin(), want.end());
  EXPECT_EQ(sorted_lines(out), want);
}

}  // namespace
