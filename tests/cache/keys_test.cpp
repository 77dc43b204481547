/*
 * Pins the exact text of the cache keys, so that a changed prefix, separator or normalization
 * fails a case. Builders with two arguments run through one table: some keys end in a hash of the
 * inputs, others spell the inputs out. Keys made from a single identifier, and the book key, which
 * comes from a file path or a group name, have tests of their own.
 */
#include "cache/keys.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// Hash values computed independently (SipHash-1-3, zero key, each input followed by 0xFF).
TEST(CacheKeys, KeyForms) {
  using F = std::function<std::string(std::string_view, std::string_view)>;
  struct Case {
    const char* what;
    F make;
    // `a` and `b` go to `make` in that order. The gpt rows hold the prompt in `a` and the model in
    // `b`, while key_gpt takes the model first, so their lambdas swap the two. In the audible rows
    // a leading space gives a second underscore after the prefix, and an empty `b` leaves one at
    // the end.
    std::string a, b, want;
  } cases[] = {
      {"classify trims and lower-cases", cache::key_classify, " ABC ", "Def",
       "classify_7319692755331029218"},
      {"classify, already clean", cache::key_classify, "abc", "def", "classify_7319692755331029218"},
      {"age rating", cache::key_age_rating, "abc", "def", "age_rating_5240968824917021252"},
      {"age rating normalizes", cache::key_age_rating, "\tABC\u00a0", " DEF\n",
       "age_rating_5240968824917021252"},
      {"dna", cache::key_dna, "abc", "def", "dna_v3_5240968824917021252"},
      {"dna normalizes", cache::key_dna, "Abc", "dEf ", "dna_v3_5240968824917021252"},
      {"gpt: model then hash of prompt and model", [](auto p, auto m) { return cache::key_gpt(m, p); },
       "Say hi", "gpt-4o-mini", "gpt_gpt-4o-mini_12315886960526396916"},
      {"gpt keeps the prompt as given", [](auto p, auto m) { return cache::key_gpt(m, p); },
       "cover prompt \u00e9", "gpt-5-nano", "gpt_gpt-5-nano_13854564328244154878"},
      {"audible", cache::key_audible, "Blue Sky", "A B", "audible_blue_sky_a_b"},
      {"audible does not trim", cache::key_audible, " Blue Sky", "A B", "audible__blue_sky_a_b"},
      {"audible keeps other white space", cache::key_audible, "Blue\tSky", "\u00c9MILE Z",
       "audible_blue\tsky_\u00e9mile_z"},
      {"abs meta", cache::key_abs_meta, "The Hobbit", "J. R. R. Tolkien",
       "abs_meta_the_hobbit_j._r._r._tolkien"},
      {"search clean", cache::key_search_clean, "Dune (1965)", "Frank Herbert",
       "search_clean_dune_(1965)_frank_herbert"},
      {"full lower-case mapping", cache::key_audible, "\u0130STANBUL", "",
       "audible_i\u0307stanbul_"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.make(c.a, c.b), c.want) << c.what;
}

TEST(CacheKeys, IdentifierKeys) {
  EXPECT_EQ(cache::key_transcription("g-1"), "transcription_g-1");
  EXPECT_EQ(cache::key_cover("abc-123"), "cover_abc-123");
  // The argument is a whole cover key, prefix included; only the suffix is added.
  EXPECT_EQ(cache::key_mime("cover_abc-123"), "cover_abc-123_mime");
}

TEST(CacheKeys, BookKeyUsesTheFirstFilesFolder) {
  struct Case {
    // With no file, an empty path or the bare root, the group name stands in for the folder. Each
    // byte that is not valid UTF-8 becomes one U+FFFD, so two bad bytes give two.
    std::optional<std::filesystem::path> file;
    std::string want;
  } cases[] = {
      {"/books/Author/Title/01.mp3", "book_/books/Author/Title"},
      {"/books/Author/Title//01.mp3", "book_/books/Author/Title"},
      {"/books/./01.mp3", "book_/books"},
      {"/01.mp3", "book_/"},
      {"01.mp3", "book_"},  // a bare file name has an empty parent
      {"/", "book_Group Name"},
      {"", "book_Group Name"},
      {std::nullopt, "book_Group Name"},
      {std::filesystem::path("/b/\xff\xfe/x.mp3"), "book_/b/\ufffd\ufffd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cache::key_book(c.file, "Group Name"), c.want)
        << (c.file ? c.file->string() : "(no file)");
  }
}

}  // namespace
