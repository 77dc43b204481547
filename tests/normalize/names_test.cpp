/*
 * Pins down how author and narrator names are cleaned, split, compared and screened, by running
 * tables of inputs through the normalize functions. The tests share no mutable state and need no
 * order; each builds its own table and walks it with non-fatal expectations, so one bad row does
 * not hide the rows after it. The tables also complement one another: the scores in the similarity
 * test account for several verdicts of the matching test, and those in turn account for what is
 * accepted as a replacement author. Strings are compared byte for byte, so a composed letter and
 * its decomposed form count as different.
 */
#include "normalize/names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/text.h"

namespace {

using platform::text::is_valid_utf8;

// Serves the tests whose function turns one string into another; tests that expect a verdict, a
// list or a score declare their own row type.
struct TextCase {
  std::string input;
  std::string want;
};

// A particle such as "van" keeps the case it came in, so "JANE VAN DOE" gives "Jane VAN Doe". The
// text before the first comma moves to the end: "Doe, Jane, Ann" is cut into "Doe" and "Jane, Ann"
// and becomes "Jane, Ann Doe". A suffix after the comma blocks that swap, which is why "Doe, Jr."
// keeps its order. A credit goes only when a name follows it; a lone "by" is cased like a name.
TEST(CleanAuthorName, CleansIntoDisplayForm) {
  const TextCase cases[] = {
      {"by jane doe", "Jane Doe"},
      {"BY: jane doe", "Jane Doe"},
      {"Written by: jane van doe", "Jane van Doe"},
      {"author: JANE DOE", "Jane Doe"},
      {"JANE VAN DOE", "Jane VAN Doe"},
      {"ludwig VON mises", "Ludwig VON Mises"},
      {"DOE, JANE", "Jane Doe"},
      {"de la cruz, juana", "Juana de la Cruz"},
      {"Doe, Jane, Ann", "Jane, Ann Doe"},
      {"Doe, Jr.", "Doe, Jr."},
      {"doe, jr", "Doe, Jr"},
      {"Jane Doe, PhD", "Jane Doe, Phd"},
      {"\"Jane Doe\"", "Jane Doe"},
      {"'jane doe'", "Jane Doe"},
      {"\"'jane doe'\"", "Jane Doe"},
      // Double quotes go first, so apostrophes outside them keep them in.
      {"'\"jane\"'", "\"jane\""},
      {"j.r. doe", "J.R. Doe"},
      {"jane doe-smith", "Jane Doe-smith"},
      {"o'doe", "O'doe"},
      {"  jane\u00A0\u00A0doe ", "Jane Doe"},
      {"by", "By"},
      {"", ""},
      {"   ", ""},
      {"GABRIEL GARCÍA MÁRQUEZ", "Gabriel García Márquez"},
      {"ΟΜΗΡΟΣ", "Ομηρος"},
      {"by İLKNUR ÖZ", "I\u0307lknur Öz"},
      {"WEIß, JANE", "Jane Weiß"},
      {"村上 春樹", "村上 春樹"},
      {"Достоевский, фёдор", "Фёдор Достоевский"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.input);
    const std::string got = normalize::clean_author_name(c.input);
    EXPECT_EQ(got, c.want);
    // Still runs when the comparison above fails, and then tells a merely wrong spelling from a
    // character cut in the middle of its bytes.
    EXPECT_TRUE(is_valid_utf8(got));
  }
}

// A comma between full names separates people; "Surname, Given" is one person.
TEST(NameLists, CommaJoinedFullNamesAreSeveralPeople) {
  struct Case {
    std::string input;
    // False does not mean one person: "Ann Lee & Bo Park" is no comma list, yet it splits into two
    // people.
    bool list;
    // People keep the spelling and word order of the input, since splitting does no cleaning:
    // "wendell ash" stays in lower case and "Doe, Jane" stays surname first. Outer blanks do go,
    // so "Wendell Ash, " leaves "Wendell Ash,".
    std::vector<std::string> people;
    // An empty string means the cleaned form is not checked for this row, so a row cannot use it
    // to demand an empty result.
    std::string cleaned;
  };
  const Case cases[] = {
      {"Wendell Ash, Imogen Ash", true, {"Wendell Ash", "Imogen Ash"}, "Wendell Ash, Imogen Ash"},
      {"wendell ash,imogen ash", true, {"wendell ash", "imogen ash"}, ""},
      {"Ann Lee, Bo Park, Cy Dunn", true, {"Ann Lee", "Bo Park", "Cy Dunn"}, "Ann Lee, Bo Park, Cy Dunn"},
      {"Ursula K. Le Guin, Octavia E. Butler", true, {"Ursula K. Le Guin", "Octavia E. Butler"},
       "Ursula K. Le Guin, Octavia E. Butler"},
      {"Doe, Jane", false, {"Doe, Jane"}, "Jane Doe"},
      {"Le Guin, Ursula K.", false, {"Le Guin, Ursula K."}, "Ursula K. Le Guin"},
      {"Tolkien, J.R.R.", false, {"Tolkien, J.R.R."}, "J.R.R. Tolkien"},
      {"van Gogh, Vincent", false, {"van Gogh, Vincent"}, "Vincent van Gogh"},
      {"Jane Doe, PhD", false, {"Jane Doe, PhD"}, "Jane Doe, Phd"},
      {"Martin Luther King, Jr.", false, {"Martin Luther King, Jr."}, "Martin Luther King, Jr."},
      {"Doe, Jane, Ann", false, {"Doe, Jane, Ann"}, "Jane, Ann Doe"},
      {"Wendell Ash, ", false, {"Wendell Ash,"}, "Wendell Ash"},
      {"Ann Lee & Bo Park", false, {"Ann Lee", "Bo Park"}, "Ann Lee & Bo Park"},
      {"Doe, Jane & Bo Park; Cy Dunn, Ed Ray", false, {"Doe, Jane", "Bo Park", "Cy Dunn", "Ed Ray"}, ""},
      {"Jane Doe", false, {"Jane Doe"}, "Jane Doe"},
      {"", false, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(normalize::is_full_name_list(c.input), c.list);
    EXPECT_EQ(normalize::split_people(c.input), c.people);
    if (!c.cleaned.empty()) {
      EXPECT_EQ(normalize::clean_author_name(c.input), c.cleaned);
    }
  }
}

// The match ignores which way round a name is written, but the stored list comes back with its own
// spelling and order. An empty answer also leaves the list alone. Only when the answer names none
// of the current authors do its people replace them.
TEST(AuthorsAfterAnswer, AnAnswerNamingOneOfTheAuthorsKeepsThemAll) {
  using List = std::vector<std::string>;
  struct Case {
    List current;
    std::string answer;
    List want;
  };
  // Holds one name in each word order, so the rows can answer with the same or the opposite order
  // and still expect this list unchanged.
  const List duo = {"Mirela Kostova", "Le Guin, Ursula K."};
  const Case cases[] = {
      {duo, "Ursula K. Le Guin", duo},
      {duo, "Le Guin, Ursula K.", duo},
      {duo, "Mirela Kostova", duo},
      {duo, "Mirela Kostova, Ursula K. Le Guin", duo},
      {{"Walter M. Miller Jr.", "Дмитрий Глуховский"}, "Дмитрий Глуховский", {"Walter M. Miller Jr.", "Дмитрий Глуховский"}},
      {duo, "", duo},
      // Nobody of the book's: the answer's people, "Surname, Given" being one of them.
      {{"Unknown"}, "Le Guin, Ursula K.", {"Le Guin, Ursula K."}},
      {{"Stephen Kingsley"}, "Dana Pell, Tomas Reyne", {"Dana Pell", "Tomas Reyne"}},
      {{"Stephen Kingsley"}, "Dana Pell & Tomas Reyne", {"Dana Pell", "Tomas Reyne"}},
      {{}, "Ann Lee", {"Ann Lee"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(normalize::authors_after_answer(c.current, c.answer), c.want) << c.answer;
}

// A narrator credit is matched in any letter case, and the rest takes the same path as an author,
// including the surname swap: "narrator: DOE, JANE" gives "Jane Doe". With nothing after it,
// "Narrated by" is no credit and is cased as if it were a name.
TEST(CleanNarratorName, RemovesNarratorCreditThenCleans) {
  const TextCase cases[] = {
      {"Narrated by: jane doe", "Jane Doe"},
      {"Read by Jane Doe", "Jane Doe"},
      {"narrator: DOE, JANE", "Jane Doe"},
      {"PERFORMED BY: jane doe", "Jane Doe"},
      // The narrator credit goes first, then a writing credit.
      {"narrator: by jane doe", "Jane Doe"},
      {"Narrated by", "Narrated By"},
      {"  read by:   ÉLISE DUPONT  ", "Élise Dupont"},
      {"", ""},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.input);
    const std::string got = normalize::clean_narrator_name(c.input);
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(is_valid_utf8(got));
  }
}

// Full stops alone start a new piece; apostrophes and hyphens do not, hence "O'doe" and
// "Doe-smith". Upper-casing can lengthen the text, as each "ß" becomes "SS".
TEST(CapitalizeNamePart, CapitalisesEachPieceBetweenFullStops) {
  const TextCase cases[] = {
      {"jane", "Jane"},   {"j.r.", "J.R."},   {"..a", "..A"},
      {"o'doe", "O'doe"}, {"doe-smith", "Doe-smith"}, {"é.b", "É.B"},
      {"ß.ß", "SS.SS"},   {"", ""},           {".", "."},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.input);
    const std::string got = normalize::capitalize_name_part(c.input);
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(is_valid_utf8(got));
  }
}

// Placeholders are compared as whole trimmed texts in any case, so "Various" is refused but
// "Various Artists" passes. The minimum length counts bytes with outer blanks included: "J" is one
// byte and fails, while " x" and "é" are two bytes each and pass.
TEST(IsValidAuthor, RefusesPlaceholdersAndLetterlessText) {
  struct Case {
    std::string input;
    bool want;
  };
  const Case cases[] = {
      {"Unknown Author", false}, {"  unknown author  ", false}, {"N/A", false},
      {"na", false},             {"none", false},               {"Narrator", false},
      {"Various", false},        {"AUDIOBOOK", false},          {"J", false},
      {"123", false},            {"---", false},                {"", false},
      {"Jane Doe", true},        {" x", true},                  {"é", true},
      {"村上", true},             {"Various Artists", true},     {"Unknown Writer", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(normalize::is_valid_author(c.input), c.want);
  }
}

// Containment or a similarity of at least 0.5 makes a match, unless a rule for placeholders or
// famous names steps in. "Jane Doe" and "John Doe" share one word of two each, 2 * 1 / 4 = 0.5,
// and match; "Jane Ann Doe" and "John Roe Doe" give 2 * 1 / 6 and do not.
TEST(AuthorsMatch, DecidesWhetherTwoSpellingsNameOneAuthor) {
  struct Case {
    std::string a;
    std::string b;
    bool want;
  };
  const Case cases[] = {
      {"Jane Doe", "jane doe", true},
      {"  Jane Doe ", "JANE DOE", true},
      {"Doe", "Jane Doe", true},
      {"Doe", "John Roe", false},
      {"Jane Doe", "J. Doe", true},
      {"Jane Ann Doe", "Jane Doe", true},
      {"Jane Doe", "John Roe", false},
      // Similarity exactly 0.5 is enough; below it is not.
      {"Jane Doe", "John Doe", true},
      {"Jane Ann Doe", "John Roe Doe", false},
      {"Kin", "Kingsley", true},
      {"", "Jane Doe", false},
      {"", "", true},
      {"unknown", "Unknown", true},
      {"Unknown", "Unknown Doe", false},
      // Different spellings of a famous name are kept apart even when similar.
      {"J.K. Rowling", "JK Rowling", false},
      {"Dan Brown", "Dan Brown Stephen King", true},
      {"Stephen King", "Stephen King & James Patterson", false},
      {"Stephen King", "Stephen Kingsley", true},
      {"Gabriel García Márquez", "GABRIEL GARCÍA MÁRQUEZ", true},
      {"Zoë Doe", "Zoe Doe", true},
      {"İlknur Öz", "Öz", true},
      // The similarity counts from the first text, so the order can decide.
      {"Abe Abel", "Abelard", true},
      {"Abelard", "Abe Abel", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " | " + c.b);
    EXPECT_EQ(normalize::authors_match(c.a, c.b), c.want);
  }
}

// The score is twice the matched weight divided by the word count of both texts. An equal word
// weighs 1 and a prefix 0.5, so "jane doe" against "jan doe" gives 2 * 1.5 / 4 = 0.75.
// Single-letter words are dropped before counting, which leaves "J. Doe" one word and "a b" none.
TEST(CalculateNameSimilarity, ScoresSharedWordsAndPrefixes) {
  struct Case {
    std::string a;
    std::string b;
    // Not capped at 1.0: "doe doe" against "doe" matches twice among three words and scores 4/3.
    double want;
  };
  const Case cases[] = {
      {"jane doe", "jan doe", 0.75},
      {"Jane Doe", "JANE DOE", 1.0},
      {"Jane Doe", "J. Doe", 2.0 / 3.0},
      {"Jane Ann Doe", "Jane Doe", 4.0 / 5.0},
      {"Jane-Ann Doe", "Jane Ann Doe", 1.0},
      {"Jane Doe", "John Roe", 0.0},
      {"", "Jane", 0.0},
      {"a b", "a b c", 0.0},
      // A word of the second list may serve several words of the first.
      {"doe doe", "doe", 4.0 / 3.0},
      // The walk stops at the first partner, even when an equal word comes later.
      {"dor", "do dor", 1.0 / 3.0},
      {"ΖΩΗ ΠΑΠΠΑ", "ζωη παππα", 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " | " + c.b);
    // Compares within a few units in the last place, so thirds and fifths need not round
    // identically on both sides.
    EXPECT_DOUBLE_EQ(normalize::calculate_name_similarity(c.a, c.b), c.want);
  }
}

// A replaceable placeholder does not let just anything in: the proposal must itself be a valid
// author, so "N/A" and "J" are refused. Two empty texts are accepted because they match each
// other, although an empty author is not valid.
TEST(AuthorIsAcceptable, TakesMatchingAuthorsOrReplacesPlaceholders) {
  struct Case {
    std::string current;
    std::string proposed;
    bool want;
  };
  const Case cases[] = {
      {"Unknown", "Jane Doe", true},
      {"", "Jane Doe", true},
      {"  UNKNOWN AUTHOR ", "Jane Doe", true},
      {"Jane Doe", "John Roe", false},
      {"Jane Doe", "Doe", true},
      {"Various Authors", "N/A", false},
      {"Unknown", "J", false},
      // "none" and "narrator" are placeholders but not replaceable.
      {"none", "Jane Doe", false},
      {"narrator", "Jane Doe", false},
      {"", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.current + " -> " + c.proposed);
    EXPECT_EQ(normalize::author_is_acceptable(c.current, c.proposed), c.want);
  }
}

// A word may have at most fifteen bytes: "Abcdefghijklmno" passes and one more letter fails.
// Digits of any script disqualify a name, as do series or book words, even inside a longer word
// such as "Storybook". Scripts without capitals cannot pass.
TEST(LooksLikePersonName, AcceptsTwoToFourCapitalisedWords) {
  struct Case {
    std::string input;
    bool want;
  };
  const Case cases[] = {
      {"Jane Doe", true},
      {"Jane Doe Jr.", true},
      {"Dr. Jane Doe", true},
      {"jr. Doe", true},
      {"(Jane) Doe", true},
      {"Jane  Doe", true},
      {"Jane", false},
      {"Jane Ann Lee Roe Doe", false},
      {"jane Doe", false},
      {"Jane Doe 2", false},
      {"Jane Doe ٣", false},
      {"Blue Harbor Series", false},
      {"Jane Storybook", false},
      {"Jane Abcdefghijklmnop", false},
      {"Jane Abcdefghijklmno", true},
      {"Ελένη Παππά", true},
      // Fifteen is a byte count: nine Greek letters are eighteen bytes.
      {"Αλεξάνδρα Παππά", false},
      {"村上 春樹", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(normalize::looks_like_person_name(c.input), c.want);
  }
}

}  // namespace
