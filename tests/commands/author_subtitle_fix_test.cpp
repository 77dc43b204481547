// The author and subtitle quality tests of the two fixers.
#include <gtest/gtest.h>

#include <string>

#include "commands/author_subtitle_fix.h"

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
      // Letters fewer than half the bytes.
      {"12 34 Ab", "Ember Road", false},
      {"村上春樹", "Ember Road", false},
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

}  // namespace
