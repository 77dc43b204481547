/*
 * Checks the text helpers with tables of inputs and expected results, one loop per table, so that
 * a new case is one more row. The tests share no state and can run in any order. ICU's own string
 * class serves as the reference where plain ASCII input is lowered or raised. One rule runs
 * through the tables: trimming, splitting and ASCII lowering hand ill-formed bytes on unchanged,
 * while case mapping, echoing and decoding turn them into U+FFFD.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace text = platform::text;

namespace {

// Lower-casing through ICU's UTF-16 string class, as an independent reference.
std::string icu_lower(const std::string& s) {
  // toUTF8String appends to its argument, so out has to start empty. The root locale keeps the
  // reference independent of the machine's language settings; under Turkish rules "I" would not
  // become "i".
  std::string out;
  icu::UnicodeString::fromUTF8(s).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}
std::string icu_upper(const std::string& s) {
  std::string out;
  icu::UnicodeString::fromUTF8(s).toUpper(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    // start and end name the function, not the side that survives: start is the result of
    // trim_start, which drops leading white space and keeps the trailing part, and end is the
    // reverse.
    std::string in, both, start, end;
  };
  // A lone byte A0 is not the no-break space, whose UTF-8 form is C2 A0. It therefore stays, and
  // it also shields the ordinary blanks next to it, as the last row shows.
  const Case cases[] = {
      {"  abc \t\n", "abc", "abc \t\n", "  abc"},
      {"\u00A0x\u3000", "x", "x\u3000", "\u00A0x"},
      // U+FEFF is a format character, not white space.
      {"\uFEFFx\uFEFF", "\uFEFFx\uFEFF", "\uFEFFx\uFEFF", "\uFEFFx\uFEFF"},
      {"\u200Bx", "\u200Bx", "\u200Bx", "\u200Bx"},
      {"\u2028\u0085x\u200A\u205F", "x", "x\u200A\u205F", "\u2028\u0085x"},
      {"\u1680a b\u202F", "a b", "a b\u202F", "\u1680a b"},
      {"", "", "", ""},
      {" \u00A0\r ", "", "", ""},
      {"\v\fé\v", "é", "é\v", "\v\fé"},
      // An ill-formed byte is not white space and is kept as it is.
      {" \xff ", "\xff", "\xff ", " \xff"},
      {"\xa0 x \xa0", "\xa0 x \xa0", "\xa0 x \xa0", "\xa0 x \xa0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text::trim(c.in), c.both) << c.in;
    EXPECT_EQ(text::trim_start(c.in), c.start) << c.in;
    EXPECT_EQ(text::trim_end(c.in), c.end) << c.in;
  }
}

// Full mapping may change the length of the text: "ß" becomes "SS", and U+0390 becomes three code
// points. Lowering also depends on the neighbours, since the first sigma of "ΣΑΣ" becomes "σ" and
// the last one "ς", so the mapping cannot be done one character at a time.
TEST(Text, CaseMappingIsFullAndRootLocale) {
  struct Case {
    std::string in, lower, upper;
  };
  const Case cases[] = {
      {"ΣΑΣ", "σας", "ΣΑΣ"},                    // final sigma
      {"ΟΔΟΣ ΣΑΣ", "οδος σας", "ΟΔΟΣ ΣΑΣ"},
      {"Σ", "σ", "Σ"},                          // no cased letter before it
      {"AΣ", "aς", "AΣ"},                       // an ASCII letter also makes it final
      {"İ", "i\u0307", "İ"},                    // dotted capital I, not Turkish rules
      {"i", "i", "I"},
      {"ß", "ß", "SS"},
      {"ẞ", "ß", "ẞ"},
      {"straße", "straße", "STRASSE"},
      {"ﬁ", "ﬁ", "FI"},
      {"\u0390", "\u0390", "\u0399\u0308\u0301"},
      {"ÀÉÎ õü", "àéî õü", "ÀÉÎ ÕÜ"},
      {"中文 ABC かな", "中文 abc かな", "中文 ABC かな"},
      {"Ǆ", "ǆ", "Ǆ"},
      // Ill-formed bytes come out as U+FFFD.
      {"\xffÀ", "\uFFFDà", "\uFFFDÀ"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text::to_lower(c.in), c.lower) << c.in;
    EXPECT_EQ(text::to_upper(c.in), c.upper) << c.in;
  }
}

TEST(Text, AsciiFastPathAgreesWithIcu) {
  std::string all;
  for (int b = 0; b < 128; ++b) all.push_back(static_cast<char>(b));
  // The explicit length 8 is needed because of the NUL inside: built from the bare literal, the
  // string would end after "C". The eight bytes are the seven written ones and the literal's
  // closing NUL.
  const std::string cases[] = {all, "", "Hello, World!", "THE LORD OF THE RINGS 1954",
                               std::string("a\tB\nC\0d", 8)};
  for (const std::string& s : cases) {
    EXPECT_EQ(text::to_lower(s), icu_lower(s));
    EXPECT_EQ(text::to_upper(s), icu_upper(s));
    // ascii_lower can be held against ICU here because each case is pure ASCII. Outside that range
    // the two part ways, as the next test shows.
    EXPECT_EQ(text::ascii_lower(s), icu_lower(s));
  }
}

// Only the bytes of "B" and "C" change. The two-byte letters keep their capitals, and the byte FF
// passes through instead of becoming U+FFFD.
TEST(Text, AsciiLowerKeepsOtherBytes) {
  EXPECT_EQ(text::ascii_lower("ÀBC İ\xff"), "Àbc İ\xff");
}

// The properties are not exclusive: "Ⅻ" is alphabetic, numeric and uppercase at once, "中" is a
// letter without case, and a combining accent is none of these. A value above the last code point,
// 0x10FFFF, must answer false to every question.
TEST(Text, Properties) {
  struct Case {
    char32_t c;
    bool ws, alpha, num, upper, lower;
  };
  const Case cases[] = {
      {U' ', true, false, false, false, false},
      {U'\u0085', true, false, false, false, false},
      {U'\u00A0', true, false, false, false, false},
      {U'\u3000', true, false, false, false, false},
      {U'\uFEFF', false, false, false, false, false},
      {U'\u200B', false, false, false, false, false},
      {U'A', false, true, false, true, false},
      {U'z', false, true, false, false, true},
      {U'é', false, true, false, false, true},
      {U'Σ', false, true, false, true, false},
      {U'中', false, true, false, false, false},
      {U'ª', false, true, false, false, true},
      {U'7', false, false, true, false, false},
      {U'٣', false, false, true, false, false},
      {U'Ⅻ', false, true, true, true, false},
      {U'½', false, false, true, false, false},
      {U'_', false, false, false, false, false},
      {U'\u0301', false, false, false, false, false},
      {static_cast<char32_t>(0x110000), false, false, false, false, false},
  };
  for (const Case& c : cases) {
    // The code point is traced as a number because several of these characters are invisible when
    // printed.
    SCOPED_TRACE(static_cast<unsigned>(c.c));
    EXPECT_EQ(text::is_whitespace(c.c), c.ws);
    EXPECT_EQ(text::is_alphabetic(c.c), c.alpha);
    EXPECT_EQ(text::is_numeric(c.c), c.num);
    EXPECT_EQ(text::is_alphanumeric(c.c), c.alpha || c.num);
    EXPECT_EQ(text::is_uppercase(c.c), c.upper);
    EXPECT_EQ(text::is_lowercase(c.c), c.lower);
  }
}

// The number of replacements follows from how far a sequence could still have become valid. F0 9F
// 98 is the start of a real character and gives one U+FFFD, while in E0 80 80 the second byte
// already cannot follow E0, so each of the three bytes gives its own.
TEST(Text, Utf8ValidationAndRepair) {
  struct Case {
    std::string in;
    std::string repaired;  // equal to in when valid
    // Counts characters after repair, with each replacement as one: sixteen ASCII letters and a
    // stray byte make 17, and so do eight letters, "é" and eight more.
    std::size_t chars;
  };
  const Case cases[] = {
      {"", "", 0},
      {"abc", "abc", 3},
      {"é😀中", "é😀中", 3},
      {"\xc3", "\uFFFD", 1},
      {"a\xffz", "a\uFFFDz", 3},
      {"\xc0\xaf", "\uFFFD\uFFFD", 2},                  // overlong
      {"\xe0\x80\x80", "\uFFFD\uFFFD\uFFFD", 3},         // overlong
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD", 3},         // surrogate
      {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD", 4},  // above U+10FFFF
      {"\xf0\x9f\x98", "\uFFFD", 1},                      // truncated, one replacement
      {"\xf0\x9f\x98" "a", "\uFFFD" "a", 2},
      {"\xe2\x82" "\xe2\x82\xac", "\uFFFD€", 2},
      {"abcdefghijklmnop\x80", "abcdefghijklmnop\uFFFD", 17},
      {"abcdefgh\xc3\xa9ijklmnop", "abcdefghéijklmnop", 17},
  };
  for (const Case& c : cases) {
    // A text counts as valid exactly when repairing it would change nothing, so the expected
    // answer is derived from the repaired column.
    EXPECT_EQ(text::is_valid_utf8(c.in), c.in == c.repaired) << c.in;
    EXPECT_EQ(text::to_valid_utf8(c.in), c.repaired) << c.in;
    EXPECT_EQ(text::char_count(c.in), c.chars) << c.in;
    EXPECT_EQ(text::to_u32(c.in).size(), c.chars) << c.in;
    EXPECT_EQ(text::to_utf8(text::to_u32(c.in)), c.repaired) << c.in;
  }
}

TEST(Text, EncodeCodePoints) {
  struct Case {
    char32_t c;
    std::string want;
  };
  // The rows sit on both sides of each change in encoded length: 7F takes one byte and 80 two, 7FF
  // two and 800 three, FFFF three and 10000 four.
  const Case cases[] = {
      {U'a', "a"},          {0x7F, "\x7f"},         {0x80, "\xc2\x80"},
      {0x7FF, "\xdf\xbf"},  {0x800, "\xe0\xa0\x80"}, {0xFFFF, "\xef\xbf\xbf"},
      {0x10000, "\xf0\x90\x80\x80"}, {0x10FFFF, "\xf4\x8f\xbf\xbf"},
      {0xD800, "\uFFFD"},   {0x110000, "\uFFFD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text::to_utf8(c.c), c.want);
    // next_char takes the index by reference and moves it past the character it read, so i must
    // end at the full length, 4 for U+10000.
    std::size_t i = 0;
    // Surrogates and values above 0x10FFFF were encoded as U+FFFD, so decoding gives that back and
    // not the number put in.
    EXPECT_EQ(text::next_char(c.want, i), c.c < 0xD800 || (c.c > 0xDFFF && c.c <= 0x10FFFF)
                                                ? c.c
                                                : char32_t{0xFFFD});
    EXPECT_EQ(i, c.want.size());
  }
}

// The result is the nearest character start at or below i, and an index past the end is cut to the
// length: "aé" has three bytes, so 2 falls back to 1 and 99 gives 3.
TEST(Text, FloorCharBoundary) {
  struct Case {
    std::string s;
    std::size_t i, want;
  };
  const Case cases[] = {
      {"aé", 0, 0}, {"aé", 1, 1}, {"aé", 2, 1}, {"aé", 3, 3}, {"aé", 99, 3},
      {"😀x", 1, 0}, {"😀x", 2, 0}, {"😀x", 3, 0}, {"😀x", 4, 4},
      {"", 5, 0},
      // Stray continuation bytes are characters of their own.
      {"\x80\x80", 1, 1},
      {"a\xe2\x82", 2, 1},           // inside a truncated sequence
      {"\xc3\xa9\x80", 2, 2},         // after a complete character
  };
  for (const Case& c : cases) EXPECT_EQ(text::floor_char_boundary(c.s, c.i), c.want) << c.s << " " << c.i;
}

// n counts characters, not bytes: the first two of "é😀x" take 2 + 4 = 6 bytes. Asking for more
// than there are gives the whole text.
TEST(Text, FirstChars) {
  struct Case {
    std::string s;
    std::size_t n;
    std::string want;
  };
  const Case cases[] = {
      {"abc", 2, "ab"}, {"abc", 3, "abc"}, {"abc", 9, "abc"}, {"abc", 0, ""}, {"", 4, ""},
      {"é😀x", 1, "é"}, {"é😀x", 2, "é😀"},
      // an ill-formed byte counts as one character and is never split off its neighbours
      {"\xe2\x82" "a", 1, "\xe2\x82"}, {"a\x80" "b", 2, "a\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(text::first_chars(c.s, c.n), c.want) << c.s << " " << c.n;
}

// An outside value in an error text: whole up to a hundred characters, else its first hundred
// (never half a character) and "…"; control and bidirectional characters escaped.
TEST(TextHelpers, EchoQuotesTheFirstHundredCharacters) {
  // One hundred characters but two hundred bytes, so a limit that counted bytes would cut this
  // text and fail its row.
  const std::string hundred_e = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "é";
    return s;
  }();
  struct Case {
    std::string value;
    std::string want;
  } cases[] = {
      {"", ""},
      {"goodreads", "goodreads"},
      {std::string(100, 'x'), std::string(100, 'x')},
      {std::string(101, 'x'), std::string(100, 'x') + "…"},
      {hundred_e, hundred_e},
      {hundred_e + "é", hundred_e + "…"},
      {std::string(10u << 20, 'x'), std::string(100, 'x') + "…"},
      // Control characters and bidirectional marks show as escapes; an escape counts as the
      // one character it stands for.
      {std::string("a\0b\nc\td\re\x1b", 10), "a\\0b\\nc\\td\\re\\u{1b}"},
      {"x\u202eevil\u2066y\u200f\u061c\u0085", "x\\u{202e}evil\\u{2066}y\\u{200f}\\u{61c}\\u{85}"},
      {"bad \xff byte", "bad \uFFFD byte"},
      {std::string(99, 'x') + "\n" + "tail", std::string(99, 'x') + "\\n…"},
  };
  // The message carries the size and not the value, because one of the values is 10 MiB long.
  for (const Case& c : cases) EXPECT_EQ(text::echo(c.value), c.want) << c.value.size();
}

}  // namespace

namespace {

using Words = std::vector<std::string_view>;

TEST(TextHelpers, SplitWordsAtRunsOfWhiteSpace) {
  struct Case {
    std::string in;
    // Some literals below are split in two because a hex escape takes in every hex digit that
    // follows: "\xA0b" would be read as a single escape.
    Words want;
  } cases[] = {
      {"", {}},
      {" \t\n ", {}},
      {"  one  two\tthree\r\n", {"one", "two", "three"}},
      {"a\xC2\xA0" "b\xE2\x80\x83" "c\xE3\x80\x80" "d", {"a", "b", "c", "d"}},  // NBSP, EM SPACE, IDEOGRAPHIC SPACE
      {"x\xE1\xA0\x8Ey", {"x\xE1\xA0\x8Ey"}},          // U+180E is not White_Space
      {"caf" "e\xCC\x81 au", {"caf" "e\xCC\x81", "au"}},  // a combining mark stays in its word
      {"\xFF bad\xC3", {"\xFF", "bad\xC3"}},              // ill-formed bytes are not spaces
  };
  for (const auto& c : cases) {
    const auto got = text::split_words(c.in);
    EXPECT_EQ(Words(got.begin(), got.end()), c.want) << c.in;
  }
}

// There is one piece more than there are separators, so three commas give four pieces and an empty
// input gives one empty piece, where split_words gives none. Blanks around a piece stay, as in "
// b".
TEST(TextHelpers, SplitOnKeepsEmptyPieces) {
  struct Case {
    std::string in, sep;
    Words want;
  } cases[] = {
      {"", ",", {""}},
      {"Wendell Ash", ",", {"Wendell Ash"}},
      {"a, b,,c", ",", {"a", " b", "", "c"}},
      {"Ann & Bo & ", " & ", {"Ann", "Bo", ""}},
      {"x; ; y", "; ", {"x", "", "y"}},
  };
  for (const auto& c : cases) {
    const auto got = text::split_on(c.in, c.sep);
    EXPECT_EQ(Words(got.begin(), got.end()), c.want) << c.in;
  }
}

// The second text is the prefix looked for in the first, so a longer second text cannot match. '['
// and '{' differ by 0x20 just as 'A' and 'a' do, which catches folding that changes that bit
// without checking for a letter.
TEST(TextHelpers, AsciiCaseInsensitiveComparison) {
  struct Case {
    std::string a, b;
    bool equal, prefix;  // equals_ascii_ci(a, b), starts_with_ascii_ci(a, b)
  } cases[] = {
      {"Content-Type", "content-type", true, true},
      {"Narrated By Someone", "narrated by", false, true},
      {"ÉCOLE", "école", false, false},  // only ASCII letters fold
      {"ab", "abc", false, false},
      {"a[", "A{", false, false},  // '[' and '{' are not a case pair
      {"", "", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::equals_ascii_ci(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(text::starts_with_ascii_ci(c.a, c.b), c.prefix) << c.a << " / " << c.b;
  }
}

// Scanning goes on behind each match: in "aaa" the first two letters become "a", the third stands
// alone, and the result is "aa". In the same way "&amp;amp;" loses one level of escaping and not
// two.
TEST(TextHelpers, ReplaceAllContainsAndAscii) {
  struct Case {
    std::string s, from, to, want;
  } cases[] = {
      {"a & b & c", " & ", " and ", "a and b and c"},
      {"aaa", "aa", "a", "aa"},        // no rescan of what was replaced
      {"abc", "", "x", "abc"},         // an empty pattern replaces nothing
      {"&amp;amp;", "&amp;", "&", "&amp;"},
      {"", "x", "y", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(text::replace_all(c.s, c.from, c.to), c.want) << c.s;
  EXPECT_TRUE(text::contains("The Hobbit", "Hob"));
  EXPECT_FALSE(text::contains("The Hobbit", "hob"));
  EXPECT_TRUE(text::contains("x", ""));
  EXPECT_TRUE(text::is_ascii("plain text\t~"));
  EXPECT_FALSE(text::is_ascii("caf\xC3\xA9"));
  // Within ASCII both functions must name the same characters, including vertical tab and form
  // feed.
  for (unsigned c = 0; c < 0x80; ++c) {
    EXPECT_EQ(text::is_ascii_space(static_cast<unsigned char>(c)), text::is_whitespace(c)) << c;
  }
}

// One leading plus and leading zeros are accepted; blanks, a minus sign and digits outside ASCII
// are not. 4294967295 is the largest value, and one more gives no value instead of wrapping round
// to 0.
TEST(TextHelpers, ParseU32) {
  struct Case {
    std::string in;
    std::optional<std::uint32_t> want;
  } cases[] = {
      {"0", 0u}, {"+42", 42u}, {"007", 7u}, {"4294967295", 4294967295u},
      {"4294967296", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}, {"-1", std::nullopt},
      {" 1", std::nullopt}, {"1.0", std::nullopt}, {"\xD9\xA3", std::nullopt},  // Arabic-Indic 3
      {"99999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(text::parse_u32(c.in), c.want) << c.in;
}

}  // namespace
