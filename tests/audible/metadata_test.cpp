/*
 * Pins the byte layout that stores an optional AudibleMetadata by comparing encoder output with
 * strings assembled by hand, then decodes the same bytes back. Optional fields are a tag byte, 0
 * or 1, followed by the value when the tag is 1; strings and lists start with an eight-byte
 * little-endian count. The helpers u64, Z and ONE spell those pieces, so each expected string
 * reads in field order. A changed field order or width breaks these comparisons even when encoder
 * and decoder still agree with each other.
 */
#include "audible/metadata.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/binary.h"

namespace audible {
namespace {

using Stored = std::optional<AudibleMetadata>;

// Holds counts up to 255: the value goes in the lowest byte and seven zero bytes follow, so
// u64(10) is 0A 00 00 00 00 00 00 00.
std::string u64(unsigned char n) { return std::string(1, static_cast<char>(n)) + std::string(7, '\0'); }
// Built by count because a string made from the literal "\0" would stop at the terminator and be
// empty.
const std::string Z(1, '\0');
const std::string ONE(1, '\1');

TEST(AudibleMetadataBinary, AbsentRecordIsOneZeroByte) {
  EXPECT_EQ(platform::bin::encode(Stored{}), Z);
  auto back = platform::bin::decode<Stored>(Z);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_FALSE(back->has_value());  // a remembered "nothing found", not a miss
}

TEST(AudibleMetadataBinary, SeventyTwoByteExample) {
  AudibleMetadata m;
  m.asin = "B00ABCDEFG";
  m.language = "en";
  m.abridged = false;
  const std::string want = ONE +                          // record present
                           ONE + u64(10) + "B00ABCDEFG" +  // asin
                           Z + Z +                        // title, subtitle
                           u64(0) + u64(0) + u64(0) +     // authors, narrators, series
                           Z + Z + Z +                    // publisher, release date, description
                           ONE + u64(2) + "en" +          // language
                           Z +                            // runtime
                           ONE + Z +                      // abridged = false
                           u64(0) +                       // genres
                           Z;                             // cover
  // The parts add up as 1 + 19 (asin) + 2 + 24 (three counts) + 3 + 11 (language) + 1 + 2 + 8 + 1
  // = 72.
  ASSERT_EQ(want.size(), 72u);
  EXPECT_EQ(platform::bin::encode(Stored{m}), want);
  auto back = platform::bin::decode<Stored>(want);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, Stored{m});
}

TEST(AudibleMetadataBinary, EmptyRecordRoundTrips) {
  // A present record with nothing in it takes 43 bytes, which keeps it distinct from the single
  // zero byte of an absent record.
  const std::string want = ONE + Z + Z + Z + u64(0) + u64(0) + u64(0) + Z + Z + Z + Z + Z + Z + u64(0) + Z;
  EXPECT_EQ(platform::bin::encode(Stored{AudibleMetadata{}}), want);
  auto back = platform::bin::decode<Stored>(want);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, Stored{AudibleMetadata{}});
}

TEST(AudibleMetadataBinary, SeriesPositionAndRuntimeLayout) {
  AudibleMetadata m;
  m.series = {{"Ember", std::nullopt}, {"Isle", "1.5"}};
  m.runtime_minutes = 600;
  m.abridged = true;
  // 600 is 2 * 256 + 88, hence the bytes 58 02 00 00. The explicit length 4 keeps the two zero
  // bytes, which would otherwise end the literal.
  const std::string want = ONE + Z + Z + Z + u64(0) + u64(0) +
                           u64(2) + u64(5) + "Ember" + Z +              // position absent: one 0 byte
                           u64(4) + "Isle" + ONE + u64(3) + "1.5" +     // position present
                           Z + Z + Z + Z +                              // publisher .. language
                           ONE + std::string("\x58\x02\x00\x00", 4) +   // 600 minutes, little-endian
                           ONE + ONE +                                  // abridged = true
                           u64(0) + Z;
  EXPECT_EQ(platform::bin::encode(Stored{m}), want);
  auto back = platform::bin::decode<Stored>(want);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, Stored{m});
}

TEST(AudibleMetadataBinary, FullRecordRoundTripsWithByteLengths) {
  AudibleMetadata m{"B0TESTASIN1", "Café Nights", "Édition intégrale", {"Zoë Field", "Ann Lee"},
                    {"Amber Field"}, {{"Harbor Lights", "2"}}, "Harbor Press", "03-15-2019",
                    "A quiet story.", "english", 725, false, {"Fiction", "Romance"},
                    "https://covers.example/1.jpg"};
  std::string bytes = platform::bin::encode(Stored{m});
  // "Café Nights" is 11 characters and 12 bytes; its length prefix counts bytes.
  std::string title_part = ONE + u64(12) + "Café Nights";
  // Searches for the title part instead of comparing the whole output; the round trip below covers
  // the remaining fields.
  EXPECT_NE(bytes.find(title_part), std::string::npos);
  auto back = platform::bin::decode<Stored>(bytes);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, Stored{m});
  AudibleMetadata copy = m;  // copies are deep: changing one leaves the other
  copy.series[0].name = "Other";
  EXPECT_EQ(m.series[0].name, "Harbor Lights");
}

TEST(AudibleMetadataBinary, DamagedValuesDoNotDecode) {
  AudibleMetadata m;
  m.asin = "B00ABCDEFG";
  m.language = "en";
  m.abridged = false;
  const std::string good = platform::bin::encode(Stored{m});
  ASSERT_EQ(good.size(), 72u);
  // The cuts and replacements use offsets in the 72-byte layout: the asin text starts at 10, the
  // boolean value sits at 62, the genres count fills 63 to 70 and the cover tag is byte 71.
  // Cutting at 66 therefore leaves three of the count's eight bytes.
  struct Case {
    std::string name, bytes;
  } cases[] = {
      {"cut inside the genres count", good.substr(0, 66)},
      {"cut before the cover tag", good.substr(0, 71)},
      {"record tag 2", std::string(1, '\2') + good.substr(1)},
      {"boolean byte 2", good.substr(0, 62) + std::string(1, '\2') + good.substr(63)},
      {"asin not UTF-8", good.substr(0, 10) + std::string(1, '\xff') + good.substr(11)},
      {"empty input", ""},
  };
  // Guards the offsets above: if the layout shifts, this stops the test before the boolean case
  // damages some other byte and passes for the wrong reason.
  ASSERT_EQ(good[61], '\1');  // the abridged tag; its value byte follows
  for (const auto& c : cases) EXPECT_FALSE(platform::bin::decode<Stored>(c.bytes).ok()) << c.name;
}

}  // namespace
}  // namespace audible
