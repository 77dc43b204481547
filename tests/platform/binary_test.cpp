/*
 * Pins the binary encoding down byte by byte, then checks that records survive a round trip, that
 * shortened input is refused and that malformed bytes give the exact error text. The types in bt
 * and their describe functions supply a record that mixes many kinds of value, and sample() fills
 * it with edge values. Expected and malformed bytes are written as hex text, which hex() and
 * unhex() convert.
 */
#include "platform/binary.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace bt {

enum class Shade { Light, Dark };

struct Part {
  std::string name;
  std::optional<Shade> shade;
  bool operator==(const Part&) const = default;
};

struct Whole {
  std::string title;
  std::optional<std::string> note;
  std::vector<Part> parts;
  std::map<std::string, std::uint8_t> scores;
  std::pair<std::string, std::optional<std::string>> pair;
  bool flag = false;
  std::int16_t small = 0;
  std::optional<std::uint32_t> minutes;
  std::int64_t stamp = 0;
  double ratio = 0;
  bool operator==(const Whole&) const = default;
};

constexpr auto describe(platform::record::Tag<Shade>) {
  // List positions and enumerator values agree, Light 0 and Dark 1, and the tests expect those
  // numbers as four bytes. The first string reappears in decode errors such as "invalid variant
  // index 2 for Shade".
  return platform::record::variants<Shade>("Shade", {{Shade::Light, "light", "Light"}, {Shade::Dark, "dark", "Dark"}});
}
constexpr auto describe(platform::record::Tag<Part>) {
  using namespace platform::record;
  return fields<Part>("Part", field("name", &Part::name), field("shade", &Part::shade, omit_absent));
}
constexpr auto describe(platform::record::Tag<Whole>) {
  using namespace platform::record;
  using T = Whole;
  // This order is the byte order of the encoded record, and RecordIsItsFieldsInOrder repeats it by
  // hand, so moving a field means changing both.
  return fields<T>("Whole", field("title", &T::title), field("note", &T::note, omit_absent),
                   field("parts", &T::parts, omit_empty), field("scores", &T::scores),
                   field("pair", &T::pair), field("flag", &T::flag), field("small", &T::small),
                   field("minutes", &T::minutes, omit_absent), field("stamp", &T::stamp),
                   field("ratio", &T::ratio));
}

}  // namespace bt

namespace {

using platform::bin::decode;
using platform::bin::encode;

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: where char is signed, a byte such as 0xf8 would shift to a negative
  // index. Here it gives 15 and 8, hence f8.
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string unhex(std::string_view h) {
  std::string out;
  // Comparing i + 1 keeps an empty string from wrapping size() - 1 around, and drops an odd last
  // digit. The pair ff becomes 255 and then the byte 0xff; std::stoi throws on a pair with no
  // number in it.
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

bt::Whole sample() {
  bt::Whole w;
  w.title = "T\xC3\xADtulo";
  // Present but empty, which must come back different from an absent note.
  w.note = "";
  w.parts = {{"one", bt::Shade::Dark}, {"two", std::nullopt}};
  w.scores = {{"a", 1}, {"b", 255}};
  w.pair = {"x", "y"};
  w.flag = true;
  w.small = -2;
  // The largest 32-bit unsigned value; read as signed it would be -1.
  w.minutes = 4294967295u;
  w.stamp = -1700000000000;
  w.ratio = 0.1;
  return w;
}

TEST(Binary, EncodesEachKindOfValue) {
  struct Case {
    std::string (*bytes)();
    const char* want;  // hex
  };
  // Lengths and counts take eight bytes, lowest first: "abc" starts with 03 and seven zero bytes.
  // An option is one tag byte, followed by the value only when the tag is 01. Pairs, tuples and
  // records add nothing around their members. The map is given b first but encodes a first,
  // because std::map iterates in key order.
  const Case cases[] = {
      {[] { return encode(std::string("abc")); }, "0300000000000000616263"},
      {[] { return encode(std::string()); }, "0000000000000000"},
      {[] { return encode(std::optional<std::string>()); }, "00"},
      {[] { return encode(std::optional<std::vector<std::string>>(std::vector<std::string>{})); },
       "010000000000000000"},
      {[] { return encode(true); }, "01"},
      {[] { return encode(std::uint16_t{0x0102}); }, "0201"},
      {[] { return encode(std::int32_t{-2}); }, "feffffff"},
      {[] { return encode(std::uint64_t{0x0102030405060708}); }, "0807060504030201"},
      {[] { return encode(1.5); }, "000000000000f83f"},
      {[] { return encode(1.5f); }, "0000c03f"},
      {[] { return encode(bt::Shade::Dark); }, "01000000"},
      {[] { return encode(std::vector<std::uint8_t>{7, 8}); }, "02000000000000000708"},
      {[] { return encode(std::map<std::string, bool>{{"b", false}, {"a", true}}); },
       "0200000000000000" "010000000000000061" "01" "010000000000000062" "00"},
      {[] { return encode(std::pair<std::string, std::optional<std::string>>{"n", std::nullopt}); },
       "01000000000000006e00"},
      {[] { return encode(std::tuple<std::uint8_t, bool, std::int8_t>{5, true, -1}); }, "0501ff"},
      {[] { return encode(bt::Part{"p", bt::Shade::Light}); }, "0100000000000000700100000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(c.bytes()), c.want);
}

TEST(Binary, RecordsComeBackUnchanged) {
  const bt::Whole values[] = {bt::Whole{}, sample()};
  for (const auto& w : values) {
    std::string bytes = encode(w);
    auto back = decode<bt::Whole>(bytes);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back.value(), w);
    // Bytes after the value are not part of it.
    auto padded = decode<bt::Whole>(bytes + "\xFF\x02 trailing");
    ASSERT_TRUE(padded.ok()) << padded.error();
    EXPECT_EQ(padded.value(), w);
  }
  // An unordered_map has no fixed iteration order, so the decoded map is compared and not its
  // bytes.
  std::unordered_map<std::string, std::vector<std::string>> um{{"k", {"v", ""}}, {"", {}}};
  auto um_back = decode<decltype(um)>(encode(um));
  ASSERT_TRUE(um_back.ok()) << um_back.error();
  EXPECT_EQ(um_back.value(), um);
}

TEST(Binary, EveryTruncationFails) {
  std::string bytes = encode(sample());
  // The loop stops one short of the full length, which would decode. Even the longest prefix must
  // fail, as it lacks one byte of the closing double.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    auto r = decode<bt::Whole>(std::string_view(bytes).substr(0, n));
    EXPECT_FALSE(r.ok()) << "prefix of " << n << " bytes";
  }
}

template <class T>
std::string error_of(const std::string& hex_bytes) {
  auto r = decode<T>(unhex(hex_bytes));
  // Success is reported as "ok", so that a table row can expect it in the same column as an error.
  return r.ok() ? "ok" : r.error();
}

TEST(Binary, RejectsBadBytes) {
  struct Case {
    const char* bytes;  // hex
    std::string (*run)(const std::string&);
    const char* want;
  };
  // The length 01000000000000ff has its high byte set, so a reader that kept only the low 32 bits
  // would take it for 1 and accept the text. 0000000000010000 is a count of 2^40 and
  // 0000000000000010 one of 2^60. 01ff is fine for a bool, since the byte after the value is
  // ignored.
  const Case cases[] = {
      {"", error_of<bool>, "unexpected end of data"},
      {"02", error_of<bool>, "invalid boolean byte 2"},
      {"01ff", error_of<bool>, "ok"},
      {"02", error_of<std::optional<bool>>, "invalid option tag byte 2"},
      {"ff", error_of<std::optional<std::string>>, "invalid option tag byte 255"},
      {"020000", error_of<std::uint32_t>, "unexpected end of data"},
      {"02000000", error_of<bt::Shade>, "invalid variant index 2 for Shade"},
      {"ffffffff", error_of<bt::Shade>, "invalid variant index 4294967295 for Shade"},
      {"0100000000000000700102000000", error_of<bt::Part>, "invalid variant index 2 for Shade"},
      {"0100000000000000700200000000", error_of<bt::Part>, "invalid option tag byte 2"},
      {"0400000000000000616263", error_of<std::string>, "unexpected end of data"},
      {"01000000000000ff61", error_of<std::string>, "unexpected end of data"},
      {"ffffffffffffffff61", error_of<std::string>, "unexpected end of data"},
      {"0100000000000000ff", error_of<std::string>, "invalid UTF-8 in text"},
      {"0200000000000000c0af", error_of<std::string>, "invalid UTF-8 in text"},     // overlong
      {"0300000000000000eda080", error_of<std::string>, "invalid UTF-8 in text"},   // surrogate
      {"0400000000000000f4908080", error_of<std::string>, "invalid UTF-8 in text"}, // > U+10FFFF
      {"0400000000000000f09f9880", error_of<std::string>, "ok"},
      // Counts that the remaining bytes cannot hold fail before anything is allocated.
      {"ffffffffffffff7f00", error_of<std::vector<std::string>>, "unexpected end of data"},
      {"0000000000010000", error_of<std::vector<std::vector<std::string>>>, "unexpected end of data"},
      {"ffffffffffffffff", error_of<std::vector<bool>>, "unexpected end of data"},
      {"0000000000000010", error_of<std::map<std::string, std::string>>, "unexpected end of data"},
      {"0300000000000000" "0102", error_of<std::vector<std::uint8_t>>, "unexpected end of data"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(c.bytes), c.want) << c.bytes;
}

TEST(Binary, RecordIsItsFieldsInOrder) {
  bt::Whole w = sample();
  std::string fields = encode(w.title) + encode(w.note) + encode(w.parts) + encode(w.scores) +
                       encode(w.pair) + encode(w.flag) + encode(w.small) + encode(w.minutes) +
                       encode(w.stamp) + encode(w.ratio);
  EXPECT_EQ(hex(encode(w)), hex(fields));
}

}  // namespace
