// The cached form of an age-rating result and the cache key of a book.
#include <gtest/gtest.h>

#include <string>

#include "age_rating_resolver/records.h"
#include "cache/keys.h"
#include "platform/binary.h"

namespace {

using age_rating_resolver::AgeRatingOutput;

// Takes ints so that a test can list values such as 0 or 0xff without a cast at each one.
// Appending byte by byte keeps the zeros, at which a C string would end.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

TEST(AgeRatingOutputBinary, AdultWithoutAgeEncodesToTheSixtyBytes) {
  const AgeRatingOutput out{"Adult", std::nullopt, "R", {}, "high", "", {}, false};
  // A string is an 8-byte little-endian length and then its bytes, a missing age is one zero byte,
  // an empty list or string is an 8-byte zero, and the flag is one byte. That makes 13 + 1 + 9 + 8
  // + 12 + 16 + 1 = 60.
  std::string want = bytes({5, 0, 0, 0, 0, 0, 0, 0}) + "Adult" + bytes({0}) + bytes({1, 0, 0, 0, 0, 0, 0, 0}) + "R" +
                     std::string(8, '\0') + bytes({4, 0, 0, 0, 0, 0, 0, 0}) + "high" + std::string(16, '\0') +
                     bytes({0});
  ASSERT_EQ(want.size(), 60u);
  EXPECT_EQ(platform::bin::encode(out), want);
  auto back = platform::bin::decode<AgeRatingOutput>(want + "trailing bytes are ignored");
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back.value(), out);
}

TEST(AgeRatingOutputBinary, FullRecordRoundTripsAndBadBytesDoNotDecode) {
  const AgeRatingOutput out{"Teen 13-17", 13, "PG-13", {"age-teens", "for-teens"}, "high", "Why — because",
                            {"existing_metadata", "Goodreads"}, true};
  const std::string enc = platform::bin::encode(out);
  // The minimum age sits right after the category: presence byte 1, then 13.
  EXPECT_EQ(enc.substr(8 + 10, 2), bytes({1, 0x0d}));
  EXPECT_EQ(enc.back(), '\x01');
  auto back = platform::bin::decode<AgeRatingOutput>(enc);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back.value(), out);

  std::string flag2 = enc;
  flag2.back() = '\x02';
  std::string presence2 = enc;
  // Index 18 is the presence byte: 8 bytes of length plus the 10 bytes of "Teen 13-17" come before
  // it.
  presence2[18] = '\x02';
  std::string bad_utf8 = enc;
  // Index 8 is the first byte of the category text, and 0xff cannot occur in UTF-8.
  bad_utf8[8] = '\xff';
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {{"intended_for_kids byte 2", flag2},
               {"presence byte 2", presence2},
               {"category not UTF-8", bad_utf8},
               {"cut short", enc.substr(0, enc.size() - 1)},
               {"empty", ""}};
  for (const auto& c : cases) EXPECT_FALSE(platform::bin::decode<AgeRatingOutput>(c.bytes).ok()) << c.name;
}

TEST(AgeRatingCacheKey, LowerCasedTrimmedTitleAndAuthor) {
  // The literal number pins the hash: a changed algorithm would leave results stored under the old
  // keys unreachable.
  EXPECT_EQ(cache::key_age_rating("abc", ""), "age_rating_15063217993676610165");
  EXPECT_EQ(cache::key_age_rating(" ABC\t", "   "), "age_rating_15063217993676610165");
  EXPECT_NE(cache::key_age_rating("abc", "x"), cache::key_age_rating("abc", ""));
  // Both pairs join to "abc", so the key must keep the border between title and author.
  EXPECT_NE(cache::key_age_rating("ab", "c"), cache::key_age_rating("a", "bc"));
}

}  // namespace
