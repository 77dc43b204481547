/*
 * Fixes how book titles are stripped of track, format and series debris, how they are recased, and
 * where a subtitle is split off. Each test feeds a table of inputs to one normalize function and
 * compares the output byte for byte, then checks that it is still valid UTF-8. The recasing rules
 * tested for title case also show in the normalized titles, so a change to the small words or
 * acronyms can break rows in both tables. Many rows use letters whose case mapping changes their
 * byte length, because positions found in folded text do not fit the original there.
 */
#include "normalize/titles.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/text.h"

namespace {

using platform::text::is_valid_utf8;

// Debris is removed at both ends before the remaining words are recased, so a row shows the
// combined effect. "01 - Opening Credits" first loses its track number; then "Credits" goes as a
// trailing marker and "Opening" is left. Only one trailing run of dashes is removed: "--" vanishes
// whole, but "- -" leaves its first dash. A bare "Part" at the end goes even without a number.
TEST(NormalizeTitle, CleansDebrisAndTitleCases) {
  struct Case {
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"01 - The Long Road", "The Long Road"},
      {"2. The Long Road", "The Long Road"},
      {"Track 05 - The Long Road", "The Long Road"},
      {"Chapter 3: Night Falls", "Night Falls"},
      {"ch. 12 – Night Falls", "Night Falls"},
      {"Disc 2: The Long Road", "The Long Road"},
      {"The Long Road: Opening Credits", "The Long Road"},
      {"The Long Road: OPENING CREDITS", "The Long Road"},
      {"The Long Road - Epilogue", "The Long Road"},
      {"The Long Road (Part 1 of 3)", "The Long Road"},
      {"The Long Road (disc 2)", "The Long Road"},
      {"The Long Road - Part 2", "The Long Road"},
      {"The Missing Part", "The Missing"},
      {"The Long Road (Unabridged)", "The Long Road"},
      {"The Long Road (unabridged) [unabridged]", "The Long Road"},
      {"The Long Road [MP3] 128kbps", "The Long Road"},
      {"The Long Road - Audiobook Edition", "The Long Road"},
      // A marker inside a word goes too, and what follows is joined on.
      {"The Long Road - Audiobooks", "The Long Roads"},
      {"The Long Road - ", "The Long Road"},
      {"The Long Road --", "The Long Road"},
      {"The Long Road - -", "The Long Road -"},
      {"The Long Road (River Saga #2)", "The Long Road"},
      {"The Long Road [River Saga Book 2]", "The Long Road"},
      {"The Long Road, Book 2", "The Long Road"},
      {"The Long Road Vol. 3", "The Long Road"},
      {"The Long Road, Volume 4", "The Long Road"},
      {"The Long Road #3", "The Long Road"},
      // Series positions are case-sensitive.
      {"the long road book 3", "The Long Road Book 3"},
      {"The Long Road (river saga book 2)", "The Long Road (river Saga Book 2)"},
      // Four digits are no track number.
      {"1850 - A Novel", "1850 - a Novel"},
      {"salt AND stone", "Salt and Stone"},
      {" \t\n ", ""},
      {"", ""},
      {"01 - Opening Credits", "Opening"},
      {"\u00A0The Long Road\u3000", "The Long Road"},
      // Unicode digits count as digits.
      {"\uFF10\uFF11 - The Long Road", "The Long Road"},
      // Case folding that changes byte lengths never moves a cut.
      {"İSTANBUL: OPENING CREDITS", "I\u0307stanbul"},
      {"İİİ The Road: Credits", "I\u0307i\u0307i\u0307 the Road"},
      {"İZMİR (Full Cast)", "I\u0307zmi\u0307r"},
      {"Η ΟΔΟΣ (MP3)", "Η Οδος"},
      {"ΣΟΦΙΑ, Book 2", "Σοφια"},
      {"die straße der sehnsucht (Unabridged)", "Die Straße Der Sehnsucht"},
      {"01 - 三体 [MP3]", "三体"},
      {"ノルウェイの森 - Track 1", "ノルウェイの森"},
      {"Cien años de soledad (Audiobook)", "Cien Años de Soledad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const std::string got = normalize::normalize_title(c.input);
    EXPECT_EQ(got, c.want);
    // Guards the cuts: a position that lands inside a multi-byte character would leave a broken
    // sequence at the edge of the title.
    EXPECT_TRUE(is_valid_utf8(got));
  }
}

// Small words stay lower case except at the start or the end: "a place to stand on" gives "A Place
// to Stand On". Mixed-case words such as "eBook" are kept as they are. Words in full capitals are
// recased unless they are known acronyms, so "EL" becomes "El" while "FBI" stays; a lower-case
// "cd" is not recognised and becomes "Cd". Runs of white space collapse to one blank.
TEST(ToTitleCase, RecasesWordByWord) {
  struct Case {
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"the keeper of the hills", "The Keeper of the Hills"},
      {"a place to stand on", "A Place to Stand On"},
      {"NASA and the FBI", "NASA and the FBI"},
      {"eBook secrets", "eBook Secrets"},
      {"iPhone for dummies", "iPhone for Dummies"},
      {"EL NIÑO", "El Niño"},
      {"THE END OF ALL", "The End of All"},
      {"the cd collection", "The Cd Collection"},
      {"the WWII years", "The WWII Years"},
      // Acronyms are looked up only for 2 to 4 bytes of capitals and digits.
      {"WWIII stories", "Wwiii Stories"},
      {"AT&T story", "At&t Story"},
      {"DNA of the EU", "DNA of the EU"},
      {"in la la land", "In la la Land"},
      {"  the   keeper\tof\nthe hills ", "The Keeper of the Hills"},
      {"a", "A"},
      {"", ""},
      {"\u2003", ""},
      {"ÉCOLE DE PARIS", "École de Paris"},
      // "LA" is a kept acronym wherever it stands in capitals.
      {"ÉCOLE DE LA VIE", "École de LA Vie"},
      {"über alles", "Über Alles"},
      {"ΟΔΥΣΣΕΑΣ", "Οδυσσεας"},
      {"STRASSE", "Strasse"},
      // "ß" is a lower-case letter, so a capitalised word holding it counts as mixed case.
      {"STRAßE", "STRAßE"},
      {"ßtraße", "SStraße"},
      {"三体 and 黑暗森林", "三体 and 黑暗森林"},
      {"война И мир", "Война И Мир"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const std::string got = normalize::to_title_case(c.input);
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(is_valid_utf8(got));
  }
}

// One character can become several: "ß" turns into "SS" and the ligature "ﬁ" into "FI". Everything
// after the first code point is copied unchanged, including a combining dot, so the result can be
// longer than the input but the rest is never lower-cased.
TEST(CapitalizeFirst, UpperCasesOnlyTheFirstCharacter) {
  struct Case {
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"a", "A"},
      {"alpha beta", "Alpha beta"},
      {"1st", "1st"},
      {"élan", "Élan"},
      {"ßa", "SSa"},
      {"ﬁsh", "FIsh"},
      {"ŉa", "ʼNa"},
      {"i\u0307x", "I\u0307x"},
      {"ǆemal", "Ǆemal"},
      {"水", "水"},
      {"ς", "Σ"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const std::string got = normalize::capitalize_first(c.input);
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(is_valid_utf8(got));
  }
}

// The colon is tried before the dashes, so "Alpha - Beta: Gamma" splits at the colon. A subtitle
// needs at least three bytes: in "Alpha - Gamma: Hi" the colon leaves only "Hi", so the spaced
// hyphen is tried next and yields "Gamma: Hi". Credit-like beginnings such as "Read by" or "With"
// block a dash but not a colon, and "With" also blocks "Without". A full-width colon is no
// separator.
TEST(ExtractSubtitle, SplitsAtColonOrSpacedDash) {
  struct Case {
    std::string input;
    // Trimmed only when a split happens: "  Alpha - Beta  " gives "Alpha", but "  Alpha  " comes
    // back with its blanks. It may be empty, as for a text that starts with the colon.
    std::string want_main;
    // No value means that no separator was accepted, and the whole input is then the main title.
    std::optional<std::string> want_subtitle;
  };
  const Case cases[] = {
      {"The Long Road: A Journey Home", "The Long Road", "A Journey Home"},
      {"The Long Road: Hi", "The Long Road: Hi", std::nullopt},
      {"Alpha - Beta: Gamma", "Alpha - Beta", "Gamma"},
      {"The Long Road - Read by the Author", "The Long Road - Read by the Author", std::nullopt},
      {"The Long Road: Narrated by the Author", "The Long Road", "Narrated by the Author"},
      {"Alpha – Beta", "Alpha", "Beta"},
      {"Alpha — Beta", "Alpha", "Beta"},
      {"Alpha - Without End", "Alpha - Without End", std::nullopt},
      {"Alpha - WITH friends", "Alpha - WITH friends", std::nullopt},
      // Only the first occurrence of a separator counts; the next separator is tried.
      {"Alpha - Read by X - Gamma", "Alpha - Read by X - Gamma", std::nullopt},
      {"Alpha - Narrated by X – Gamma", "Alpha - Narrated by X", "Gamma"},
      {"Alpha - Gamma: Hi", "Alpha", "Gamma: Hi"},
      {"Alpha - Be", "Alpha - Be", std::nullopt},
      {"Alpha—Beta", "Alpha—Beta", std::nullopt},
      {": Only Subtitle", "", "Only Subtitle"},
      {"  Alpha - Beta  ", "Alpha", "Beta"},
      {"  Alpha  ", "  Alpha  ", std::nullopt},
      {"", "", std::nullopt},
      // Lengths are bytes: one CJK character is long enough, one accented letter is not.
      {"The Long Road: 黑", "The Long Road", "黑"},
      {"The Long Road: é", "The Long Road: é", std::nullopt},
      {"Война и мир — Том 1", "Война и мир", "Том 1"},
      {"三体：地球往事 - 黑暗森林", "三体：地球往事", "黑暗森林"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const auto [main, subtitle] = normalize::extract_subtitle(c.input);
    EXPECT_EQ(main, c.want_main);
    EXPECT_EQ(subtitle, c.want_subtitle);
    EXPECT_TRUE(is_valid_utf8(main));
    // A missing subtitle is checked as an empty string, which is valid UTF-8, so rows without a
    // split pass here.
    EXPECT_TRUE(is_valid_utf8(subtitle.value_or("")));
  }
}

}  // namespace
