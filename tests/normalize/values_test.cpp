#include "normalize/values.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/text.h"
#include "validation/lookups.h"

namespace {

using std::nullopt;
using Opt = std::optional<std::string>;

TEST(ValidateYear, Table) {
  struct Case {
    std::string input;
    Opt want;
  };
  const Case cases[] = {
      {"2023", "2023"},
      {" 1999 ", "1999"},
      {"+1999", "1999"},
      {"01999", "1999"},
      {"0000000000001999", "1999"},
      {"1900", "1900"},
      {"2099", "2099"},
      {"1899", nullopt},
      {"2100", nullopt},
      {"c. 1850", nullopt},
      {"abc", nullopt},
      {"", nullopt},
      {" \t\n", nullopt},
      {"2020-05-01", "2020"},
      {"May 1987", "1987"},
      {"19999", "1999"},
      {"4294967296", nullopt},       // beyond 32 bits and no 19xx/20xx group
      {"42949672962001", "2001"},    // beyond 32 bits: the digit group decides
      {"-1999", "1999"},             // a sign other than "+" is no whole number
      {"++1999", "1999"},
      {"1999\u00a0", "1999"},        // no-break space is trimmed
      {"Publié en 1987 à Paris", "1987"},
      {"Έκδοση 2004", "2004"},
      {"出版 2015年", "2015"},
      {"\uff12\uff10\uff12\uff10", nullopt},  // full-width digits are no ASCII year
      {"18501851", nullopt},
      {"1850 1920", "1920"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(normalize::validate_year(c.input), c.want);
  }
}

TEST(CleanSequence, Table) {
  struct Case {
    std::string input;
    Opt want;
  };
  const Case cases[] = {
      {"3", "3"},
      {"Book 3", "3"},
      {"#4", "4"},
      {"Book 2.5 of 7", "2.5"},
      {"3.0", "3"},
      {"1e1", "10"},
      {"1E2", "100"},
      {"01", "1"},
      {"+2", "2"},
      {".5", "0.5"},
      {"5.", "5"},
      {"  7  ", "7"},
      {"2.5", "2.5"},
      {"2.50", "2.5"},
      {"1.25", "1.2"},   // an exact tie goes to the even digit
      {"0.75", "0.8"},
      {"1.35", "1.4"},   // 1.35 is stored slightly above the tie
      {"1.2.3", "1.2"},
      {"12abc", "12"},
      {"-3 part 4", "3"},  // not a number as a whole: the first digits count, without sign
      {"1,5", "1"},
      {"0", nullopt},
      {"-1", nullopt},
      {"-0", nullopt},
      {"vol. 0", nullopt},
      {"?", nullopt},
      {"N/A", nullopt},
      {" None ", nullopt},
      {"NULL", nullopt},
      {"or null", nullopt},
      {"TBD", nullopt},
      {"abc", nullopt},
      {"", nullopt},
      {" \t ", nullopt},
      {"inf", nullopt},
      {"NaN", nullopt},
      {"1e400", nullopt},   // no finite position
      {"1e-400", nullopt},  // rounds to zero
      {"0x1A", nullopt},    // its first number is 0
      {"Tome 3 – édition spéciale", "3"},
      {"Τόμος 4", "4"},
      {"第3巻", "3"},
      {"Teil 2½", "2"},
      {"Book \u0663", nullopt},  // an Arabic-Indic digit is a digit but no readable number
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(normalize::clean_sequence(c.input), c.want);
  }
  EXPECT_EQ(normalize::clean_sequence(Opt{}), nullopt);
  EXPECT_EQ(normalize::clean_sequence(Opt{"Book 9"}), "9");
}

TEST(NormalizeDescription, Table) {
  struct Case {
    std::string input;
    bool shorten;
    std::size_t limit;
    std::string want;
  };
  const Case cases[] = {
      {"<p>Line one.</p><p>Line&nbsp;two &amp; more</p>", false, 2000,
       "Line one.Line two & more"},
      {"a\\nb\\r c", false, 2000, "a b c"},
      {"&amp;lt;b&amp;gt;", false, 2000, "<b>"},  // decoded once, in order: no tag removal after
      {"&quot;Hi&quot; &#39;there&#39;", false, 2000, "\"Hi\" 'there'"},
      {"a<>b", false, 2000, "a<>b"},                // an empty tag is no tag
      {"a < b and c > d", false, 2000, "a d"},      // anything between < and > is a tag
      {"x <unclosed", false, 2000, "x <unclosed"},
      {"<<b>>x", false, 2000, ">x"},
      {"<b\nclass=\"x\">Bold</b>\n\n\t<i>it</i>  ", false, 2000, "Bold it"},
      {"a\u2003\u00a0\u3000b", false, 2000, "a b"},  // Unicode white space
      {"Ελληνικά&nbsp;κείμενα", false, 2000, "Ελληνικά κείμενα"},
      {"", true, 15, ""},
      {"One two. Three four five six", true, 15, "One two."},
      {"One two three four five six", true, 15, "One two three..."},
      {"Onetwothreefourfivesix", true, 15, "Onetwothreefour..."},
      {"One two three f", true, 15, "One two three f"},  // exactly the limit
      {"One two three four five six", false, 15, "One two three four five six"},
      {"One two three. Four", true, 14, "One two..."},   // the blank after the stop is cut off
      {"A. B. C. D E F G H", true, 9, "A. B. C."},
      {"Abc", true, 0, "..."},
      {"  <p>One two three four</p>  ", true, 10, "One two..."},
      // A cut never splits a character: the limit falls inside "ß", "İ", "語".
      {"Straße ist lang", true, 5, "Stra..."},
      {"İİİİ İİ", true, 5, "İİ..."},
      {"İstanbul'da. Bir gün", true, 14, "İstanbul'da."},
      {"日本語の本です とても長い説明", true, 10, "日本語..."},
      {"日本語 の本です", true, 11, "日本語..."},
      {"ΟΔΟΣ ΚΟΣΜΟΣ ΛΟΓΟΣ", true, 12, "ΟΔΟΣ..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input + " / " + std::to_string(c.limit));
    std::string got = normalize::normalize_description(c.input, c.shorten, c.limit);
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(platform::text::is_valid_utf8(got));
  }
}

TEST(NormalizeDescription, LongTextIsShortenedWithinLimitPlusEllipsis) {
  std::string text;
  for (int i = 0; i < 400; ++i) text += "Sentence number " + std::to_string(i) + " ends here. ";
  std::string got = normalize::normalize_description(text, true, 2000);
  EXPECT_LE(got.size(), 2000u);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), '.');
  EXPECT_EQ(text.compare(0, got.size(), got), 0);
}

TEST(NormalizeDescription, InvalidUtf8BecomesReplacementCharacters) {
  std::string got = normalize::normalize_description("\xff<b>x</b> \xc3", false, 100);
  EXPECT_EQ(got, "\uFFFDx \uFFFD");
}

TEST(SeriesWithAuthor, Table) {
  struct Case {
    std::string series;
    std::optional<std::string> author;
    bool want;
  };
  const Case cases[] = {
      {"Harbor Lights", "Jane Doe", true},
      {"Harbor Lights", nullopt, true},
      {"  Harbor Lights  ", "Jane Doe", true},
      {"Standalone", nullopt, false},
      {"Fantasy", nullopt, false},
      {"Not Part of a Series", nullopt, false},
      {"REFERENCE", nullopt, false},
      {"x", nullopt, false},
      {" x ", nullopt, false},
      {"Ψ", nullopt, true},  // two bytes: the length rule counts bytes
      {"12345", nullopt, false},
      {"№ 5", nullopt, false},
      {"Box Set", nullopt, false},       // a format word of the curated table
      {"Penguin Classics", nullopt, false},
      {"Dr. Seuss", nullopt, false},     // an author found in series fields
      {"Jo Nesbø", nullopt, false},
      {"Jane Doe Mysteries", "Jane Doe", false},
      {"Doe", "Jane Doe", false},         // the author contains the series
      {"jane doe", "  JANE DOE ", false},
      {"Doe Family Saga", "Doe, Jane", false},
      {"Jane Moe", "Jane Doe", false},    // person-like, similarity 0.5
      {"Richard Roe", "Jane Doe", true},  // person-like, similarity 0
      {"Harbor Lights or null", nullopt, false},
      {"Harbor Lights OR NULL", "Jane Doe", false},
      {"Harbor Lights", "   ", true},     // a blank author counts as none
      {"Harbor Lights", "", true},
      // Non-Latin scripts and full case mappings.
      {"ΚΟΣΜΟΣ", "κοσμος", false},        // final sigma on both sides
      {"Ο Άρχοντας των Δαχτυλιδιών", "J. R. R. Tolkien", true},
      {"Straße der Lieder", "Straße, Anna", false},
      {"İSTANBUL", "İstanbul Yazarı", false},  // "İ" lower-cases alike on both sides
      {"İstanbul", "Orhan Pamuk", true},
      {"三体", "刘慈欣", true},
      {"三体", "三体", false},
      {"Les Enquêtes de Maigret", "Georges Simenon", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.series + " / " + c.author.value_or("<none>"));
    EXPECT_EQ(normalize::is_valid_series_with_author(c.series, c.author), c.want);
    Opt cleaned = normalize::clean_series_with_author(c.series, c.author);
    if (c.want) EXPECT_EQ(cleaned, platform::text::trim(c.series));
    else EXPECT_EQ(cleaned, nullopt);
  }
  EXPECT_EQ(normalize::clean_series_with_author(nullopt, "Jane Doe"), nullopt);
}

// Every row of the two curated sets is refused, whatever its letter case and padding.
TEST(SeriesWithAuthor, RefusesCuratedRowsInAnyCase) {
  namespace lookups = validation::lookups;
  for (const auto* rows : {&lookups::INVALID_SERIES.rows(), &lookups::AUTHOR_AS_SERIES.rows()}) {
    for (std::string_view row : *rows) {
      std::string shouted = "  " + platform::text::to_upper(row) + " ";
      SCOPED_TRACE(shouted);
      EXPECT_FALSE(normalize::is_valid_series_with_author(shouted, std::nullopt));
    }
  }
}

// The curated series of the other tables are real series and survive the rule.
TEST(SeriesWithAuthor, KeepsCuratedSeries) {
  namespace lookups = validation::lookups;
  for (std::string_view row : lookups::VALID_CHARACTER_SERIES.rows()) {
    SCOPED_TRACE(row);
    EXPECT_TRUE(normalize::is_valid_series_with_author(row, std::nullopt));
  }
  for (const auto& [series, owners] : lookups::SERIES_OWNERSHIP.rows()) {
    SCOPED_TRACE(series);
    EXPECT_TRUE(normalize::is_valid_series_with_author(series, owners.front()));
  }
  for (const auto& [variant, name] : lookups::SERIES_CANONICAL.rows()) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(normalize::is_valid_series_with_author(name, std::nullopt));
  }
}

}  // namespace
