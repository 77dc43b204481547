#include "platform/siphash.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/text.h"

namespace {

std::string bytes_upto(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(i % 256));
  return s;
}

// Lower-cased, then trimmed: how cache keys normalise titles and authors.
std::string lt(std::string_view s) { return platform::text::trim(platform::text::to_lower(s)); }

TEST(SipHash, ReferenceValues) {
  struct Case {
    std::string in;
    std::uint64_t want;
  };
  // Published SipHash-1-3 values for the zero key, and messages 00 01 02 ... of each tail
  // length checked against another SipHash-1-3 implementation.
  const Case cases[] = {
      {"", 0xd1fba762150c532cULL},
      {"siphash", 0x8264ceeccb16bcbeULL},
      {"digest-sip_hash", 0xce31007e34130c0aULL},
      {bytes_upto(1), 0x68a914128e01e473ULL},
      {bytes_upto(3), 0x4d4c9a4a8ef6e0adULL},
      {bytes_upto(7), 0x2f098ab0c751325aULL},
      {bytes_upto(8), 0xead411e67ebe2eeaULL},
      {bytes_upto(9), 0x75927f9d95124362ULL},
      {bytes_upto(15), 0xf30eb725bb91c9eaULL},
      {bytes_upto(16), 0x8972188433a5c5b7ULL},
      {bytes_upto(17), 0x4883c49a2c009c1dULL},
      {bytes_upto(31), 0x169739443111d49bULL},
      {bytes_upto(200), 0x7176378efd9e8a23ULL},  // length byte above 127
  };
  for (const Case& c : cases) EXPECT_EQ(platform::siphash13(c.in), c.want) << c.in.size();
}

TEST(SipHash, CacheKeys) {
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {platform::cache_hash({lt(" ABC "), lt("Def"), "classify_v1"}), "7319692755331029218"},
      {platform::cache_hash({"abc", "def"}), "5240968824917021252"},
      {platform::cache_hash({""}), "3476900567878811119"},
      {platform::cache_hash({"Ünïcödé ☃"}), "11565301839412011677"},
      {platform::cache_hash({}), std::to_string(0xd1fba762150c532cULL)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(SipHash, CacheHashIsTheHashOfTheJoinedBytes) {
  // Inputs of every length from 0 to 19 exercise each way an input can straddle an
  // eight-byte word.
  std::string joined;
  std::string inputs[20];
  for (int n = 0; n < 20; ++n) {
    inputs[n] = std::string(static_cast<std::size_t>(n), static_cast<char>('a' + n));
    joined += inputs[n];
    joined += '\xff';
    EXPECT_EQ(platform::cache_hash({inputs[n]}),
              std::to_string(platform::siphash13(inputs[n] + '\xff')));
  }
  EXPECT_EQ(platform::cache_hash({inputs[0], inputs[1], inputs[2], inputs[3], inputs[4],
                                  inputs[5], inputs[6], inputs[7], inputs[8], inputs[9],
                                  inputs[10], inputs[11], inputs[12], inputs[13], inputs[14],
                                  inputs[15], inputs[16], inputs[17], inputs[18], inputs[19]}),
            std::to_string(platform::siphash13(joined)));
  // The separator keeps ("ab", "c") and ("a", "bc") apart.
  EXPECT_NE(platform::cache_hash({"ab", "c"}), platform::cache_hash({"a", "bc"}));
}

}  // namespace
