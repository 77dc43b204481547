// SipHash-1-3 with an all-zero 128-bit key, and the cache-key hash built on it.
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace platform {

// SipHash-1-3 of the bytes, key (0, 0).
std::uint64_t siphash13(std::string_view bytes);

// H(a, b, ...): SipHash-1-3 over each input's bytes followed by one 0xFF byte, in decimal.
std::string cache_hash(std::initializer_list<std::string_view> parts);

}  // namespace platform
