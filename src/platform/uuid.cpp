/*
 * Builds version-4 UUID text from two 64-bit draws of a generator that each thread seeds on first
 * use and that needs no lock.
 */
#include "platform/uuid.h"

#include <cstdint>
#include <random>

namespace platform::uuid {

namespace {

std::mt19937_64& generator() {
  thread_local std::mt19937_64 gen = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }();
  return gen;
}

}  // namespace

std::string new_v4() {
  std::uint64_t hi = generator()();
  std::uint64_t lo = generator()();
  // These four bits are the 13th hex digit, which opens the third group.
  hi = (hi & ~0xF000ULL) | 0x4000ULL;                    // version 4
  lo = (lo & ~(0xC0ULL << 56)) | (0x80ULL << 56);        // variant 10xx
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(36, '-');
  std::size_t pos = 0;
  auto put = [&](std::uint64_t v, int nibbles) {
    for (int i = nibbles - 1; i >= 0; --i) {
      // Steps over the hyphens already in out. pos carries on between the two calls, so lo starts
      // by skipping the one at 18.
      if (pos == 8 || pos == 13 || pos == 18 || pos == 23) ++pos;
      out[pos++] = kHex[(v >> (i * 4)) & 0xF];
    }
  };
  put(hi, 16);
  put(lo, 16);
  return out;
}

}  // namespace platform::uuid
