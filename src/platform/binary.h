// The compact binary value encoding of the cache, driven by the record declarations of
// platform/record.h: little-endian fixed-width integers and floats, texts and lists prefixed by
// a u64 count, one-byte option tags and booleans, enumerations as a u32 variant index, maps as
// a count and key/value entries, pairs and records as their parts in order, no names, no padding.
// Pure functions; thread-safe. Decoding never trusts a stored count to size an allocation.
#pragma once

#include <string>
#include <string_view>

#include "platform/record.h"
#include "platform/result.h"

namespace platform::bin {

// The bytes of value; the exact size is computed first, then one buffer is filled.
template <class T> std::string encode(const T& value);

// One T read from the start of bytes (trailing bytes are ignored). Fails when the bytes end
// early, a text is not UTF-8, a tag or boolean byte is not 0 or 1, or an enumeration index is
// out of range.
template <class T> Result<T> decode(std::string_view bytes);

}  // namespace platform::bin

#include "platform/binary_impl.h"
