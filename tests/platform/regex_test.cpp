/*
 * Runs tables of patterns and subjects through the regex wrapper: compiling, finding, splitting,
 * replacing, escaping and a process-wide cache. Offsets are byte positions in UTF-8 text, with the
 * end one past the last byte of the match. Compiling gives either a regex or an error text, while
 * the cache aborts the process on a bad pattern, as it returns a plain reference. Several tables
 * put one pattern through two calls, such as find() and is_match(), which have to agree. A
 * compiled regex is also shared between threads without a lock.
 */
#include "platform/regex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace re = platform::regex;

namespace {

re::Regex must(std::string_view pattern) {
  auto r = re::Regex::compile(pattern);
  // ASSERT_* would not compile here, because it needs a function that returns void.
  if (!r) ADD_FAILURE() << pattern << ": " << r.error();
  return std::move(r).value();
}

using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

// Reduces matches to their offsets, so that empty matches, which have no text to compare, still
// show where they were found.
Spans spans(const std::vector<re::Match>& ms) {
  Spans out;
  for (const auto& m : ms) out.emplace_back(m.start(), m.end());
  return out;
}

TEST(Regex, FirstMatchTable) {
  struct Case {
    const char* pattern;
    std::string subject;
    // nullopt means no match, which differs from an empty match: the empty pattern on an empty
    // subject wants "".
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {R"(\w+)", "café!", "café"},
      {R"(\w+)", "--Ελληνικά--", "Ελληνικά"},
      {R"(\d)", "x٣", "٣"},
      {R"(\d+)", "vol. ٣٤", "٣٤"},
      {R"(\s)", "a\u00A0b", "\u00A0"},
      {R"(\s)", "a\u3000b", "\u3000"},
      {R"((?i)émile)", "ÉMILE ZOLA", "ÉMILE"},
      {R"((?i)σοφία)", "ΣΟΦΊΑ", "ΣΟΦΊΑ"},
      {R"((?i)book)", "BOOK", "BOOK"},
      {"a$", "a\n", std::nullopt},   // $ matches only at the very end
      {"a$", "ba", "a"},
      {"(?m)a$", "a\nb", "a"},
      {"[àé]+", "xàéàx", "àéà"},
      {"[^a]", "aé", "é"},
      {".", "é", "é"},
      {R"(\bword\b)", "swords, a word.", "word"},
      {"a|ab", "ab", "a"},            // leftmost-first, not longest
      {"^b", "ab", std::nullopt},
      {R"(\p{Han}+)", "abc 中文 def", "中文"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    re::Regex r = must(c.pattern);
    auto m = r.find(c.subject);
    ASSERT_EQ(m.has_value(), c.want.has_value()) << c.subject;
    EXPECT_EQ(r.is_match(c.subject), c.want.has_value());
    if (m) { EXPECT_EQ(m->group(0), *c.want); }
  }
}

TEST(Regex, FindFromOffset) {
  struct Case {
    const char* pattern;
    std::string subject;
    // A byte offset into the whole subject. In "éa" the é takes bytes 0 and 1, so a search from 1
    // moves on to byte 2 and finds the a at {2, 3}. An offset equal to the length is still valid
    // and can give an empty match, as $ does at 2 in "ab".
    std::size_t from;
    std::optional<std::pair<std::size_t, std::size_t>> want;
  };
  const Case cases[] = {
      {"x", "x-x", 1, std::pair<std::size_t, std::size_t>{2, 3}},
      {"x", "x-x", 3, std::nullopt},
      {"x", "x-x", 4, std::nullopt},                                    // past the end
      {".", "éa", 1, std::pair<std::size_t, std::size_t>{2, 3}},        // inside a character
      {"(?<=a)b", "ab", 1, std::pair<std::size_t, std::size_t>{1, 2}},  // sees text before
      {"^b", "ab", 1, std::nullopt},                                    // ^ is the subject start
      {"$", "ab", 2, std::pair<std::size_t, std::size_t>{2, 2}},
  };
  for (const Case& c : cases) {
    auto m = must(c.pattern).find(c.subject, c.from);
    ASSERT_EQ(m.has_value(), c.want.has_value()) << c.pattern << " from " << c.from;
    if (m) { EXPECT_EQ(std::make_pair(m->start(), m->end()), *c.want) << c.pattern; }
  }
}

TEST(Regex, FindAllTable) {
  struct Case {
    const char* pattern;
    std::string subject;
    Spans want;
  };
  const Case cases[] = {
      {R"(\d+)", "a1b22c333", {{1, 2}, {3, 5}, {6, 9}}},
      // An empty match where the previous one ended is skipped.
      {"a*", "baaa", {{0, 0}, {1, 4}}},
      {"a??", "aa", {{0, 0}, {1, 1}, {2, 2}}},
      // Empty matches step over whole characters, never into one.
      {"", "é😀", {{0, 0}, {2, 2}, {6, 6}}},
      {"x*", "", {{0, 0}}},
      {"z", "abc", {}},
      {R"(\b)", "ab cd", {{0, 0}, {2, 2}, {3, 3}, {5, 5}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(spans(must(c.pattern).find_all(c.subject)), c.want) << c.pattern << " on " << c.subject;
  }
}

// After a bare $, the group name takes all the letters, digits and underscores that follow, and
// braces are the way to end it sooner. An unknown group gives empty text, while a $ that starts no
// complete reference is copied as it stands, as in "${0" without its closing brace.
TEST(Regex, ReplacementForms) {
  struct Case {
    const char* pattern;
    std::string subject;
    const char* replacement;
    // Results of replace_first() and replace_all(). For a* on "baaa" the first match is the empty
    // one at 0, giving "-baaa". Replacing all of them also turns "aaa" into one dash, and the
    // empty match at the end is skipped because the previous one ended there, so the result is
    // "-b-".
    std::string first, all;
  };
  const Case cases[] = {
      {R"((\w+) (\w+))", "hello world", "$2 $1", "world hello", "world hello"},
      {"(a)", "a-a", "$1a", "-a", "-"},          // "$1a" names a group "1a": nothing
      {"(a)", "a-a", "${1}a", "aa-a", "aa-aa"},
      {"(a)", "a", "$1_", "", ""},               // "_" is part of the name too
      {"(a)", "a", "$1-", "a-", "a-"},
      {"(a)", "a", "$01", "a", "a"},             // leading zero, still group 1
      {"(a)", "a", "${+1}", "a", "a"},
      {"(?<x>b)", "abcb", "[${x}]", "a[b]cb", "a[b]c[b]"},
      {"(?<x>b)", "abcb", "[$x]", "a[b]cb", "a[b]c[b]"},
      {"(?<x>b)", "abcb", "[$y]", "a[]cb", "a[]c[]"},
      {"b", "abc", "$$", "a$c", "a$c"},
      {"b", "abc", "$$1", "a$1c", "a$1c"},
      {"b", "abc", "$", "a$c", "a$c"},
      {"b", "abc", "${", "a${c", "a${c"},
      {"b", "abc", "${0", "a${0c", "a${0c"},
      {"b", "abc", "$ x", "a$ xc", "a$ xc"},
      {"b", "abc", "$9", "ac", "ac"},
      {"b", "abc", "${}", "ac", "ac"},
      {"b", "abc", "<$0>", "a<b>c", "a<b>c"},
      {"(b)|(z)", "abc", "<$2>", "a<>c", "a<>c"},  // group that did not take part
      {"b", "bbb", "x", "xbb", "xxx"},
      {"a*", "baaa", "-", "-baaa", "-b-"},
      {"", "é", "-", "-é", "-é-"},
      {"z", "abc", "-", "abc", "abc"},
      {R"(\s+)", "a \u00A0 b\u3000c", " ", "a b\u3000c", "a b c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " / " + c.replacement);
    re::Regex r = must(c.pattern);
    EXPECT_EQ(r.replace_first(c.subject, c.replacement), c.first);
    EXPECT_EQ(r.replace_all(c.subject, c.replacement), c.all);
  }
}

TEST(Regex, Split) {
  struct Case {
    const char* pattern;
    std::string subject;
    // Empty pieces are kept, so n separators give n + 1 pieces: "a,b," gives three and an empty
    // subject gives one. The empty pattern matches "ab" at 0, 1 and 2, which cuts it into four.
    std::vector<std::string_view> want;
  };
  const Case cases[] = {
      {",", "a,b,", {"a", "b", ""}},
      {",", "", {""}},
      {",", "abc", {"abc"}},
      {R"(\s*[;/]\s*)", "Fantasy ; Sci-Fi/ Horror", {"Fantasy", "Sci-Fi", "Horror"}},
      {"", "ab", {"", "a", "b", ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(must(c.pattern).split(c.subject), c.want) << c.pattern;
}

TEST(Regex, GroupsAndNames) {
  // Groups are numbered by their opening parenthesis: (a) is 1, num is 2 and (z) is 3, while (?:x)
  // takes no number.
  re::Regex r = must(R"((a)(?:x)(?<num>\d+)?(z)?)");
  EXPECT_EQ(r.group_count(), 3u);
  EXPECT_EQ(r.pattern(), R"((a)(?:x)(?<num>\d+)?(z)?)");
  auto m = r.find("_ax42");
  ASSERT_TRUE(m);
  // One more than group_count(), because group 0 is the whole match. The (z) group keeps its slot
  // although it took no part.
  EXPECT_EQ(m->groups.size(), 4u);
  EXPECT_EQ(m->group(1), "a");
  EXPECT_EQ(m->named("num"), "42");
  // Unknown names, groups that took no part (3) and numbers that do not exist (9) all read as
  // empty text. Only has() can tell such a group from one that matched an empty text.
  EXPECT_EQ(m->named("missing"), "");
  EXPECT_FALSE(m->has(3));
  EXPECT_FALSE(m->has(9));
  EXPECT_EQ(m->group(3), "");
  EXPECT_EQ(m->group(9), "");
}

TEST(Regex, DefaultConstructedMatchesNothing) {
  // Not the same as the empty pattern, which matches everywhere: this one finds nothing even in
  // "", and replacing or splitting hands back the subject whole.
  re::Regex none;
  EXPECT_FALSE(none.is_match(""));
  EXPECT_FALSE(none.find("abc"));
  EXPECT_TRUE(none.find_all("abc").empty());
  EXPECT_EQ(none.replace_all("abc", "x"), "abc");
  EXPECT_EQ(none.split("abc"), std::vector<std::string_view>{"abc"});
  EXPECT_EQ(none.group_count(), 0u);
  EXPECT_EQ(none.pattern(), "");
}

TEST(Regex, MatchOutlivesItsRegex) {
  // Declared outside the block, so only the regex goes away before the match is read. named() must
  // still resolve "v" afterwards, so a match cannot depend on the regex object for its group
  // names. Nothing here covers a match that outlives its subject.
  std::string subject = "id=77";
  std::optional<re::Match> m;
  {
    re::Regex r = must(R"(id=(?<v>\d+))");
    m = r.find(subject);
  }
  ASSERT_TRUE(m);
  EXPECT_EQ(m->named("v"), "77");
}

TEST(Regex, CompileErrorsCarryMessageAndOffset) {
  // The last entry fails for its encoding and not its syntax: the byte 0xFF occurs in no UTF-8
  // text.
  const char* bad[] = {"(abc", "[z-a]", "a{2,1}", "\\", "(?<n>a)(?<n>b)", "\xff"};
  for (const char* p : bad) {
    auto r = re::Regex::compile(p);
    ASSERT_FALSE(r.ok()) << p;
    EXPECT_NE(r.error().find("at offset"), std::string::npos) << r.error();
  }
}

TEST(Regex, EscapeMatchesLiterally) {
  // Mixes characters that are special outside a class, such as . and *, with those that matter
  // inside one, such as - and ], and with #, which starts a comment in extended mode.
  const std::string cases[] = {"a.b*c", "(x)[y]{z}", "^$|?+\\", "a#b&c-d~e", "naïve 1.5 (en)", ""};
  for (const std::string& s : cases) {
    re::Regex whole = must("^" + re::escape(s) + "$");
    EXPECT_TRUE(whole.is_match(s)) << s;
    // Inside a class too.
    if (!s.empty()) { EXPECT_TRUE(must("^[" + re::escape(s) + "]+$").is_match(s)) << s; }
  }
  // The loop above would also pass with an unescaped dot, since a dot matches itself. These two
  // show that the escaped text matches nothing else.
  EXPECT_FALSE(must(re::escape("a.c")).is_match("abc"));
  EXPECT_FALSE(must(re::escape("a+")).is_match("aa"));
}

TEST(Regex, RunawayBacktrackingEndsAsNoMatch) {
  // Nested repeats can divide a run of 30000 a's in exponentially many ways, and the b makes $
  // fail after each of them. No match is the right answer for the patterns tried with $, so the
  // point is that the search ends at all.
  std::string subject(30000, 'a');
  subject += 'b';
  EXPECT_FALSE(must("(a+)+$").is_match(subject));
  EXPECT_FALSE(must("(a|aa)+$").is_match(subject));
  // The added ! is needed because \w also takes the closing b, after which $ would match.
  EXPECT_FALSE(must(R"((\w+\s?)+$)").is_match(subject + "!"));
  // A pattern that can succeed still does on the same text.
  auto m = must("(a+)+b").find(subject);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->end(), subject.size());
}

TEST(Regex, LongLegitimateMatchesSucceed) {
  // Deep backtracking state over a long text must not turn a real match into "no match".
  std::string words;
  while (words.size() < 200000) words += "lorem ipsum dolor ";
  words += "END";
  struct Case {
    const char* pattern;
    // The text is 11112 rounds of 18 bytes, 200016 in all, plus END. The third pattern has no
    // alternative for END and stops at 200016; the other two must reach 200019.
    std::size_t want_end;
  };
  const Case cases[] = {
      {R"(^(?:\w|\s)+END$)", words.size()},
      {R"(^(?:(\w+)\s)*END)", words.size()},
      {R"(^(?:lorem|ipsum|dolor| )+)", words.size() - 3},
  };
  for (const Case& c : cases) {
    auto m = must(c.pattern).find(words);
    ASSERT_TRUE(m) << c.pattern;
    EXPECT_EQ(m->end(), c.want_end) << c.pattern;
  }
}

TEST(Regex, InvalidUtf8SubjectIsSafe) {
  struct Case {
    const char* pattern;
    std::string subject;
    // Ill-formed bytes match nothing, not even . or [^x], and they separate the matches around
    // them. In "a\xc3" "b" the lead byte lacks its second byte, so a and b are found apart.
    std::vector<std::string_view> want;
  };
  const Case cases[] = {
      {R"(\w+)", "ab\xff" "cd", {"ab", "cd"}},
      {".", "\xff\xfe", {}},
      {"[^x]+", "a\xc3" "b", {"a", "b"}},
      {".+", "\xe2\x82", {}},
      {"b", "\x80" "b\xf0\x9f", {"b"}},
  };
  for (const Case& c : cases) {
    re::Regex r = must(c.pattern);
    std::vector<std::string_view> got;
    for (const auto& m : r.find_all(c.subject)) got.push_back(m.group(0));
    EXPECT_EQ(got, c.want) << c.pattern;
    // The bytes that cannot match survive a replacement untouched.
    EXPECT_EQ(r.replace_all(c.subject, "$0"), c.subject);
  }
  // Empty matches over ill-formed bytes still end.
  re::Regex empty = must("");
  for (const std::string s : {"\xff\xff", "a\xe2\x82z", "\xf0\x9f\x98"}) {
    // Where the empty matches fall among broken bytes is left open; they only have to stay within
    // the subject.
    for (const auto& m : empty.find_all(s)) EXPECT_LE(m.end(), s.size());
  }
}

TEST(Regex, CachedCompilesOncePerPattern) {
  const re::Regex& a = re::cached(R"(^(\d{4})$)");
  // A separate std::string with the same text, so the lookup has to go by content and not by
  // pointer. Equal addresses show that both calls share one object.
  const re::Regex& b = re::cached(std::string(R"(^(\d{4})$)"));
  EXPECT_EQ(&a, &b);
  EXPECT_NE(&a, &re::cached(R"(^(\d{3})$)"));
  EXPECT_TRUE(a.is_match("1999"));
}

TEST(RegexDeathTest, CachedAbortsOnBadPattern) {
  // This style runs the test binary again for the child instead of continuing from a bare fork,
  // which matters in a program whose tests also start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(re::cached("(unclosed"), "does not compile");
}

TEST(Regex, ConcurrentUse) {
  const re::Regex shared = must(R"((?<year>\d{4})-(\w+))");
  constexpr int kThreads = 8;
  std::atomic<int> failures{0};
  // Sized before the threads start, and each thread writes only its own slot, so no lock is
  // needed. The slots are read after join().
  std::vector<const re::Regex*> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Every thread races on the first use of the same cached pattern.
      const re::Regex& c = re::cached(R"(\s*[,;]\s*)");
      seen[t] = &c;
      for (int i = 0; i < 2000; ++i) {
        // Keeps the year at four digits, from 1000 to 9999, as \d{4} needs. Thread 7 at i = 1999
        // has 15999 % 9000 = 6999, which makes 7999.
        std::string year = std::to_string(1000 + (t * 2000 + i) % 9000);
        std::string s = "x " + year + "-Étoile" + std::to_string(i) + " y";
        auto m = shared.find(s);
        if (!m || m->named("year") != year || m->group(2) != "Étoile" + std::to_string(i))
          failures++;
        if (c.split("a , b;c").size() != 3) failures++;
        if (shared.replace_all(s, "${2}") != "x Étoile" + std::to_string(i) + " y") failures++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // If racing first calls had kept a copy each, these addresses would differ.
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t], seen[0]);
}

}  // namespace

namespace {

// \w \W \s \S \b \B in Perl's Unicode meanings, also on decomposed text and at characters where
// PCRE2's own classes differ (combining marks, U+180E, joiners).
TEST(RegexPerlClasses, WordSpaceAndBoundaryAsInPerl) {
  // Two code points, so a pattern gets past the accent only if the mark itself counts as a word
  // character. A precomposed é is a single letter and would not show that.
  const std::string e_acute = "e\xCC\x81";  // e + U+0301 COMBINING ACUTE ACCENT
  const std::string mvs = "\xE1\xA0\x8E";   // U+180E MONGOLIAN VOWEL SEPARATOR (not White_Space)
  struct Case {
    std::string pattern, subject;
    std::optional<std::string> want;  // the first match, or none
  } cases[] = {
      {R"(^\w+$)", "Caf" + e_acute, "Caf" + e_acute},
      {R"(\w+)", "Caf" + e_acute + " au lait", "Caf" + e_acute},
      {R"(\W)", e_acute, std::nullopt},
      {R"(\w)", "\xE2\x80\x8C", "\xE2\x80\x8C"},  // U+200C ZERO WIDTH NON-JOINER
      {R"(\w+)", "a_b\xEF\xBC\xBF" "1\xD9\xA3", "a_b\xEF\xBC\xBF" "1\xD9\xA3"},  // fullwidth low line, Arabic-Indic 3
      {R"(\bcafe\b)", "cafe" + std::string("\xCC\x81"), std::nullopt},  // no boundary before the mark
      {R"(\bcaf\w+\b)", "x caf" + e_acute + " y", "caf" + e_acute},
      {R"(\bcaf\w\b)", "x caf" + e_acute + " y", std::nullopt},  // \w takes the e alone
      {R"(e\B)", e_acute, "e"},
      {R"(\b)", "  ", std::nullopt},
      {R"(\s)", mvs, std::nullopt},
      {R"(\S)", mvs, mvs},
      {R"([\S]+)", mvs + "a", mvs + "a"},
      {R"([^\s]+)", mvs + " ", mvs},
      {R"(\s)", "\xC2\x85", "\xC2\x85"},            // U+0085 NEXT LINE
      {R"(\s)", "\xE3\x80\x80", "\xE3\x80\x80"},    // U+3000 IDEOGRAPHIC SPACE
      {R"(\s+)", "a\xE2\x80\xA8\t b", "\xE2\x80\xA8\t "},  // U+2028 LINE SEPARATOR
      {R"([\w-]+)", "x-" + e_acute + "!", "x-" + e_acute},
      {R"([^\w]+)", e_acute + "--", "--"},
      // Escapes that only look alike are left alone.
      {R"(\\w)", "\\w", "\\w"},
      {R"(\Q\w\E)", "a\\w", "\\w"},
      {R"([\b])", "a\bb", "\b"},
      {R"([[:alpha:]\s]+)", "ab c1", "ab c"},
      {R"((?#\w)x)", "ax", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern + " on " + c.subject);
    auto re = platform::regex::Regex::compile(c.pattern);
    ASSERT_TRUE(re.ok()) << re.error();
    auto m = re.value().find(c.subject);
    if (c.want) {
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(m->group(0), *c.want);
    } else {
      // The streamed text is evaluated only when the check fails, which is when m does hold a
      // match.
      EXPECT_FALSE(m.has_value()) << m->group(0);
    }
  }
}

TEST(RegexPerlClasses, CompileErrorsPointIntoThePatternAsWritten) {
  // The raw string ends at the last parenthesis, so the pattern is \w\s(x, six characters with the
  // group left open. The missing parenthesis is reported at the end, offset 6, counted in the
  // pattern as the caller wrote it.
  auto re = platform::regex::Regex::compile(R"(\w\s(x)");
  ASSERT_FALSE(re.ok());
  EXPECT_NE(re.error().find("at offset 6"), std::string::npos) << re.error();
}

}  // namespace
