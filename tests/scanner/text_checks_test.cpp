/*
 * Runs tables of inputs through the text rules for author lists, tags, titles, descriptions and
 * chapter prefixes. Each test builds its own rows and compares one function or regex with the
 * wanted answers, so the tests share no state. A failed EXPECT lets later rows run, and the
 * streamed input tells which row it was. Many rows sit on either side of a limit.
 */
#include "scanner/processor/text_checks.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace scanner::processor {
namespace {

using Names = std::vector<std::string>;

// Separators are tried in a fixed order, not by position: "Ann and Bea & Co" splits at " & "
// although " and " comes earlier. Pieces are trimmed and empty ones dropped, so " & " gives an
// empty list. Without a separator the input comes back whole, outer blanks included.
TEST(SplitAuthors, UsesOnlyTheFirstSeparatorFound) {
  struct Case {
    std::string in;
    Names want;
  } cases[] = {
      {"Smith, John & Jane Doe", {"Smith, John", "Jane Doe"}},
      {"Ann and Bea & Co", {"Ann and Bea", "Co"}},
      {"Ann and Bea, Cy", {"Ann", "Bea, Cy"}},
      {"Ann, Bea; Cy", {"Ann", "Bea; Cy"}},
      {"Ann; Bea ;Cy", {"Ann", "Bea ;Cy"}},
      {"A &  & B", {"A", "B"}},
      {" & ", {}},
      {"Ann And Bea", {"Ann And Bea"}},  // separators are case-sensitive
      {"  Jane Doe  ", {"  Jane Doe  "}},
      {"", {""}},
      {"Ann&Bea", {"Ann&Bea"}},
      {"Émile Zola and  Ann\u00a0", {"Émile Zola", "Ann"}},  // no-break space is trimmed
  };
  for (const auto& c : cases) EXPECT_EQ(split_authors(c.in), c.want) << c.in;
}

// Both values must be present and have at least three characters. Title markers match anywhere and
// in any case, author placeholders only as the whole value. A title of digits, blanks and dashes
// counts as a track name, which includes "1984".
TEST(TagsAreClean, RejectsTrackNamesPlaceholdersAndShortValues) {
  struct Case {
    std::optional<std::string> title, author;
    bool want;
  } cases[] = {
      {"Ember", "Jane Doe", true},
      {std::nullopt, "Jane Doe", false},
      {"Ember", std::nullopt, false},
      {"", "Jane Doe", false},
      {"Ember", "", false},
      {"Part 1", "Jane Doe", false},
      {"Part 4", "Jane Doe", true},  // only parts 0-3 are markers
      {"Track Seven", "Jane Doe", false},
      {"The Audiophile", "Jane Doe", false},  // "audio" is a substring
      {"Disc Golf", "Jane Doe", false},       // "disc " holds its blank
      {"Discovery", "Jane Doe", true},
      {"DISC 2", "Jane Doe", false},
      {"Ember.M4B", "Jane Doe", false},
      {"12 - 3", "Jane Doe", false},
      {"٣٤ ٥", "Jane Doe", false},  // Arabic-Indic digits are numeric too
      {"1984", "George Orwell", false},
      {"2nd Wind", "Jane Doe", true},
      {"Epic Tale", "Various", false},
      {"Epic Tale", "ARTIST", false},
      {"Epic Tale", "Unknown Artist", true},  // only exact placeholders
      {"Ab", "Jane Doe", false},
      {"Abc", "Jane Doe", true},
      {"Ember", "Al", false},
      {"Ember", "Ali", true},
  };
  for (const auto& c : cases) {
    // The views borrow from the row, which outlives the call. An absent value stays nullopt
    // instead of becoming an empty view.
    std::optional<std::string_view> t, a;
    if (c.title) t = *c.title;
    if (c.author) a = *c.author;
    EXPECT_EQ(tags_are_clean(t, a), c.want) << c.title.value_or("<none>") << " / "
                                           << c.author.value_or("<none>");
  }
}

// Case and outer blanks are ignored, and containment either way is enough, so an empty title
// matches. Otherwise the shared distinct words are divided by the size of the larger word set and
// must exceed 0.7. Dividing by all different words would turn the 3 / 4 row into 3 / 5 and fail
// it.
TEST(TitlesSimilar, EqualityContainmentAndWordShare) {
  struct Case {
    std::string a, b;
    bool want;
  } cases[] = {
      {"The Glass Orchard", "the glass orchard ", true},
      {"Ember", "Ember Rising", true},
      {"Ember Rising", "ember", true},
      {"", "Anything", true},
      {"The Silent Harbor", "Silent Harbor Coastal Tales Two", false},  // 2 of 5 words
      {"a b c d", "a b c x", true},                                     // 3 / 4 = 0.75
      {"one two three four five six seven eight nine ten",
       "one two three four five six seven eight x y", true},  // 8 / 10
      {"one two three four five six seven eight nine ten",
       "one two three four five six seven x y z", false},  // exactly 0.7 is not enough
      {"red red blue", "blue red green", false},          // distinct words: 2 of 3
      {"ÉCOLE Nocturne", "école nocturne", true},
  };
  for (const auto& c : cases) EXPECT_EQ(titles_similar(c.a, c.b), c.want) << c.a << " | " << c.b;
}

// Bad means under 50 trimmed characters, both angle brackets, two different sales phrases, or more
// than 20 words with fewer than half of them distinct.
TEST(IsDescriptionBad, AppliesTheRulesInOrder) {
  const std::string fifty(50, 'x');
  std::string words20;  // 20 words, 2 distinct: decided by none of the rules
  for (int i = 0; i < 20; ++i) words20 += (i % 2 ? "harbor " : "ember ");
  std::string words21_10;  // 21 words, 10 distinct
  // 10 / 21 is about 0.48, just under one half.
  for (int i = 0; i < 21; ++i) words21_10 += "w" + std::to_string(i % 10) + "xx ";
  std::string words22_11;  // 22 words, 11 distinct: exactly one half is not repetitive
  for (int i = 0; i < 22; ++i) words22_11 += "w" + std::to_string(i % 11) + "xx ";
  // Breaks no rule by itself, so the appended text decides. Its 13 words keep the longest row at
  // 20, outside the repetition rule.
  const std::string plain = "A quiet story about a lighthouse keeper and the storm that changed her.";

  struct Case {
    std::optional<std::string> d;
    bool want;
  } cases[] = {
      {std::nullopt, true},
      {std::string(49, 'x'), true},
      {fifty, false},
      {"  " + std::string(49, 'x') + "\n", true},  // length counted after trimming
      {plain + " <br>", true},
      {plain + " 3 < 4", false},  // only '<' without '>'
      {plain + " > and <", true}, // both, in any order
      {plain + " Bestseller! Buy now.", true},
      {plain + " #1 pick", false},
      {plain + " #1 pick, a NEW YORK TIMES favourite", true},
      {plain + " bestseller bestseller bestseller", false},  // one phrase counts once
      {words21_10, true},
      {words20, false},
      {words22_11, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_description_bad(c.d), c.want) << c.d.value_or("<none>");
}

// A leading number goes first, then chapter or part, then disc, with no second pass. A separator
// and some remaining text are required, which keeps "Chapter 7 Ember" and "07_" whole.
TEST(CleanChapterPrefix, StripsOneKindOfPrefixEach) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"01 - Chapter 3: The End", "The End"},
      {"01_The Beginning", "The Beginning"},
      {"3-Ember", "Ember"},
      {"2 – Ember", "Ember"},
      {"Part IV - Ember", "Ember"},
      {"Part 2: Ember", "Ember"},
      {"Part One – Ember", "Ember"},
      {"part 2 - Intro", "part 2 - Intro"},
      {"Chapter 7", "Chapter 7"},
      {"Chapter 7 Ember", "Chapter 7 Ember"},
      {"Disc 1 - Ember", "Ember"},
      {"Disk 2: Ember", "Ember"},
      {"01 - Disc 1 - Ember", "Ember"},
      {"Disc 1 - Chapter 3: Ember", "Chapter 3: Ember"},  // chapter is tried before disc
      {"3", "3"},
      {"07_", "07_"},
      {"  Ember  ", "Ember"},
      {"", ""},
      {"1984", "1984"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_chapter_prefix(c.in), c.want) << c.in;
}

// The match ignores case and may start inside a word; a blank and "#" are optional, a digit is
// not.
TEST(BookNumRegex, FindsBookNumbersAnywhere) {
  struct Case {
    std::string in;
    bool want;
  } cases[] = {
      {"Book 3", true}, {"book #12", true}, {"BOOK3", true}, {"Notebook 5", true},
      {"Book Three", false}, {"Bookish", false}, {"book#", false},
  };
  for (const auto& c : cases) EXPECT_EQ(BOOK_NUM_REGEX.get().is_match(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace scanner::processor
