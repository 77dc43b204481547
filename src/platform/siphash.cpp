/*
 * Hashes byte strings with SipHash, without first joining several inputs into one buffer. Stream
 * packs incoming bytes into little-endian 8-byte words and hands each full word to State, which
 * mixes it into four running words. Both public functions build a fresh Stream on the stack, write
 * to it and call finish once, last, because finishing alters the mixing state.
 */
#include "platform/siphash.h"

#include <cstring>
#include <string>

namespace platform {
namespace {

inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct State {
  // The initial words are "somepseudorandomlygeneratedbytes" xor the (zero) key.
  std::uint64_t v0 = 0x736f6d6570736575ULL;
  std::uint64_t v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL;
  std::uint64_t v3 = 0x7465646279746573ULL;

  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
  // One compression round per 8-byte word.
  void absorb(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
  // Three finalization rounds.
  std::uint64_t finish() {
    v2 ^= 0xff;
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

inline std::uint64_t load_le(const unsigned char* p, std::size_t n) {
  std::uint64_t m = 0;
  for (std::size_t i = 0; i < n; ++i) m |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return m;
}

// Streams bytes from several inputs through one SipHash state without concatenating them.
class Stream {
 public:
  // The hash depends on the byte sequence, not on how it is cut into writes: 3 bytes and then 7
  // absorb one word and leave fill_ at 2, as one write of 10 does.
  void write(const unsigned char* p, std::size_t n) {
    total_ += n;
    if (fill_ > 0) {
      while (n > 0 && fill_ < 8) {
        tail_ |= static_cast<std::uint64_t>(*p++) << (8 * fill_++);
        --n;
      }
      if (fill_ < 8) return;
      st_.absorb(tail_);
      tail_ = 0;
      fill_ = 0;
    }
    while (n >= 8) {
      st_.absorb(load_le(p, 8));
      p += 8;
      n -= 8;
    }
    for (std::size_t i = 0; i < n; ++i) tail_ |= static_cast<std::uint64_t>(p[i]) << (8 * fill_++);
  }
  std::uint64_t finish() {
    // Between writes fill_ is at most 7, so the leftover bytes never reach the top byte, which
    // takes the total length modulo 256.
    st_.absorb(tail_ | (static_cast<std::uint64_t>(total_ & 0xff) << 56));
    return st_.finish();
  }

 private:
  State st_;
  std::uint64_t tail_ = 0;
  unsigned fill_ = 0;
  std::uint64_t total_ = 0;
};

}  // namespace

std::uint64_t siphash13(std::string_view bytes) {
  Stream s;
  s.write(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return s.finish();
}

std::string cache_hash(std::initializer_list<std::string_view> parts) {
  static const unsigned char kSep = 0xff;
  Stream s;
  for (std::string_view p : parts) {
    s.write(reinterpret_cast<const unsigned char*>(p.data()), p.size());
    // Ending each part keeps the boundaries in the hash: {"ab", "c"} and {"a", "bc"} feed
    // different bytes.
    s.write(&kSep, 1);
  }
  return std::to_string(s.finish());
}

}  // namespace platform
