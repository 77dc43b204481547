// Implementation of the templates of platform/binary.h. Not for direct inclusion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/text.h"

namespace platform::bin::detail {

// Depends on T, so the static_asserts below fire only when a template is instantiated for a type
// none of its branches handles.
template <class> inline constexpr bool always_false = false;
template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> struct is_vector : std::false_type {};
template <class T, class A> struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T> struct is_pair : std::false_type {};
template <class A, class B> struct is_pair<std::pair<A, B>> : std::true_type {};
template <class T> struct is_tuple : std::false_type {};
template <class... A> struct is_tuple<std::tuple<A...>> : std::true_type {};
template <class T> struct is_map : std::false_type {};
template <class K, class V, class C, class A> struct is_map<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct is_map<std::unordered_map<K, V, H, E, A>> : std::true_type {};

// Fewest bytes any value of T can take; used to reject counts that cannot fit the input.
template <class T>
constexpr std::size_t min_size() {
  if constexpr (std::is_same_v<T, std::string> || is_vector<T>::value || is_map<T>::value) {
    // An empty text, list or map still writes its u64 count.
    return 8;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return sizeof(T);
  } else if constexpr (is_optional<T>::value) {
    return 1;
  } else if constexpr (is_pair<T>::value) {
    // Parts add up: a pair of a u32 and a text takes at least 4 + 8 = 12 bytes.
    return min_size<typename T::first_type>() + min_size<typename T::second_type>();
  } else if constexpr (is_tuple<T>::value) {
    return []<std::size_t... I>(std::index_sequence<I...>) {
      return (std::size_t{0} + ... + min_size<std::tuple_element_t<I, T>>());
    }(std::make_index_sequence<std::tuple_size_v<T>>{});
  } else if constexpr (record::Enum<T>) {
    return 4;
  } else if constexpr (record::Record<T>) {
    // A record without fields comes to 0, which get refuses as a list element type.
    std::size_t n = 0;
    record::for_each_field<T>([&](const auto& f) {
      n += min_size<typename std::decay_t<decltype(f)>::member_type>();
    });
    return n;
  } else {
    static_assert(always_false<T>, "type has no binary form");
    return 0;
  }
}

// ---- encoding ----

template <class T>
std::size_t size_of(const T& v) {
  // Each branch must count exactly the bytes that put writes for the same type, because encode
  // sizes its buffer from this and put does no bounds check. A new type needs a branch here, in
  // min_size, in put and in get.
  if constexpr (std::is_same_v<T, std::string>) {
    return 8 + v.size();
  } else if constexpr (std::is_arithmetic_v<T>) {
    return sizeof(T);
  } else if constexpr (is_optional<T>::value) {
    return v ? 1 + size_of(*v) : 1;
  } else if constexpr (is_vector<T>::value) {
    std::size_t n = 8;
    // The cast gives the call the real element type even where iterating a vector<bool> yields a
    // proxy object, which would match no branch.
    for (const auto& e : v) n += size_of(static_cast<const typename T::value_type&>(e));
    return n;
  } else if constexpr (is_map<T>::value) {
    std::size_t n = 8;
    for (const auto& [k, e] : v) n += size_of(k) + size_of(e);
    return n;
  } else if constexpr (is_pair<T>::value) {
    return size_of(v.first) + size_of(v.second);
  } else if constexpr (is_tuple<T>::value) {
    return std::apply([](const auto&... x) { return (std::size_t{0} + ... + size_of(x)); }, v);
  } else if constexpr (record::Enum<T>) {
    return 4;
  } else if constexpr (record::Record<T>) {
    std::size_t n = 0;
    record::for_each_field<T>([&](const auto& f) { n += size_of(v.*(f.member)); });
    return n;
  } else {
    static_assert(always_false<T>, "type has no binary form");
  }
}

// Writes the lowest byte first by shifting, so the result does not depend on the host's byte
// order: the 16-bit value 0x0102 becomes 02 01. p is taken by reference and ends just past the
// bytes written.
template <class U>
void put_uint(char*& p, U x) {
  for (std::size_t k = 0; k < sizeof(U); ++k) *p++ = static_cast<char>((x >> (8 * k)) & 0xFF);
}

template <class T>
void put(char*& p, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    put_uint<std::uint64_t>(p, v.size());
    std::memcpy(p, v.data(), v.size());
    p += v.size();
  } else if constexpr (std::is_same_v<T, bool>) {
    *p++ = v ? 1 : 0;
  } else if constexpr (std::is_integral_v<T>) {
    // Negative numbers go out as two's complement of the same width: a 16-bit -2 becomes FE FF.
    // bool needs its own branch earlier, since make_unsigned does not accept it.
    put_uint(p, static_cast<std::make_unsigned_t<T>>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    using U = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
    U bits;
    // Copies the bit pattern instead of converting the number, so negative zero and infinities
    // survive; 1.0f is 0x3F800000 and is written 00 00 80 3F.
    std::memcpy(&bits, &v, sizeof bits);
    put_uint(p, bits);
  } else if constexpr (is_optional<T>::value) {
    *p++ = v ? 1 : 0;
    if (v) put(p, *v);
  } else if constexpr (is_vector<T>::value) {
    put_uint<std::uint64_t>(p, v.size());
    for (const auto& e : v) put(p, static_cast<const typename T::value_type&>(e));
  } else if constexpr (is_map<T>::value) {
    put_uint<std::uint64_t>(p, v.size());
    // Entries follow the container's own iteration order, so two equal unordered maps can encode
    // to different bytes.
    for (const auto& [k, e] : v) {
      put(p, k);
      put(p, e);
    }
  } else if constexpr (is_pair<T>::value) {
    put(p, v.first);
    put(p, v.second);
  } else if constexpr (is_tuple<T>::value) {
    std::apply([&](const auto&... x) { (put(p, x), ...); }, v);
  } else if constexpr (record::Enum<T>) {
    // Stores the position in the enumeration's described list, which get looks up again.
    // Reordering that list changes what already stored bytes mean.
    put_uint<std::uint32_t>(p, static_cast<std::uint32_t>(record::index_of(v)));
  } else if constexpr (record::Record<T>) {
    // Nothing marks where a field begins or which one it is, so adding, removing or reordering
    // fields changes how existing bytes are read.
    record::for_each_field<T>([&](const auto& f) { put(p, v.*(f.member)); });
  } else {
    static_assert(always_false<T>, "type has no binary form");
  }
}

// ---- decoding ----

struct Reader {
  // The next unread byte. It points into the caller's buffer, which must outlive the Reader, and
  // advances in step with left.
  const unsigned char* p;
  std::size_t left;
  std::string error;

  // Returns false so that a check can record its message and fail in one expression.
  bool fail(std::string msg) {
    error = std::move(msg);
    return false;
  }
  bool need(std::size_t n) { return n <= left || fail("unexpected end of data"); }
  template <class U>
  bool uint(U& x) {
    if (!need(sizeof(U))) return false;
    x = 0;
    // The inverse of put_uint: 02 01 gives 0x0102. The outer cast brings the result back to U,
    // because types narrower than int are promoted by the shift and the or.
    for (std::size_t k = 0; k < sizeof(U); ++k) x = static_cast<U>(x | (static_cast<U>(p[k]) << (8 * k)));
    p += sizeof(U);
    left -= sizeof(U);
    return true;
  }
  bool flag(bool& b, const char* what) {
    if (!need(1)) return false;
    unsigned char c = *p++;
    --left;
    // Refusing other values keeps one encoding per flag and catches a reader that has lost its
    // place.
    if (c > 1) return fail(std::string("invalid ") + what + " byte " + std::to_string(c));
    b = c == 1;
    return true;
  }
  // A count of elements each at least `each` bytes long must fit the remaining bytes.
  bool count(std::uint64_t& n, std::size_t each) {
    if (!uint(n)) return false;
    // Divides instead of multiplying, so a huge count cannot overflow. With 20 bytes left after
    // the count and elements of at least 8, a count of 2 passes and 3 fails. `each` must not be
    // zero.
    return n <= left / each || fail("unexpected end of data");
  }
};

template <class T>
bool get(Reader& r, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    std::uint64_t n;
    if (!r.uint(n) || !r.need(n)) return false;
    std::string_view s(reinterpret_cast<const char*>(r.p), static_cast<std::size_t>(n));
    // put copies text unchecked, so ill-formed text that was encoded is refused here.
    if (!text::is_valid_utf8(s)) return r.fail("invalid UTF-8 in text");
    out.assign(s);
    r.p += n;
    r.left -= n;
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    return r.flag(out, "boolean");
  } else if constexpr (std::is_integral_v<T>) {
    std::make_unsigned_t<T> x;
    if (!r.uint(x)) return false;
    out = static_cast<T>(x);
    return true;
  } else if constexpr (std::is_floating_point_v<T>) {
    using U = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
    U bits;
    if (!r.uint(bits)) return false;
    std::memcpy(&out, &bits, sizeof bits);
    return true;
  } else if constexpr (is_optional<T>::value) {
    bool present;
    if (!r.flag(present, "option tag")) return false;
    if (!present) {
      out.reset();
      return true;
    }
    // The value is built apart and moved in once complete; this needs a default-constructible
    // type, as do list elements and map entries.
    typename T::value_type v{};
    if (!get(r, v)) return false;
    out = std::move(v);
    return true;
  } else if constexpr (is_vector<T>::value) {
    using E = typename T::value_type;
    // Guards the division in Reader::count.
    static_assert(min_size<E>() > 0, "list elements must take at least one byte");
    std::uint64_t n;
    if (!r.count(n, min_size<E>())) return false;
    T list;  // grows as elements arrive; nothing is reserved from the stored count
    for (std::uint64_t k = 0; k < n; ++k) {
      E e{};
      if (!get(r, e)) return false;
      list.push_back(std::move(e));
    }
    out = std::move(list);
    return true;
  } else if constexpr (is_map<T>::value) {
    using K = typename T::key_type;
    using V = typename T::mapped_type;
    static_assert(min_size<K>() + min_size<V>() > 0, "map entries must take at least one byte");
    std::uint64_t n;
    // An entry needs room for both halves: for text keys with u32 values, at least 8 + 4 = 12
    // bytes.
    if (!r.count(n, min_size<K>() + min_size<V>())) return false;
    T map;
    for (std::uint64_t k = 0; k < n; ++k) {
      K key{};
      V v{};
      if (!get(r, key) || !get(r, v)) return false;
      // A repeated key keeps its last value, so the map can end up smaller than the stored count.
      map.insert_or_assign(std::move(key), std::move(v));
    }
    out = std::move(map);
    return true;
  } else if constexpr (is_pair<T>::value) {
    return get(r, out.first) && get(r, out.second);
  } else if constexpr (is_tuple<T>::value) {
    // The fold reads elements left to right and stops at the first failure, which keeps that
    // failure's message.
    return std::apply([&](auto&... x) { return (get(r, x) && ...); }, out);
  } else if constexpr (record::Enum<T>) {
    std::uint32_t i;
    if (!r.uint(i)) return false;
    // Must come before the list lookup below, which is indexed with the stored number.
    if (i >= record::desc<T>.size)
      return r.fail("invalid variant index " + std::to_string(i) + " for " + std::string(record::desc<T>.name));
    out = record::desc<T>.list[i].value;
    return true;
  } else if constexpr (record::Record<T>) {
    bool ok = true;
    // The loop still visits the remaining fields after a failure, but `ok &&` keeps them from
    // reading on and replacing the first error. Fields read before it stay set in out.
    record::for_each_field<T>([&](const auto& f) { ok = ok && get(r, out.*(f.member)); });
    return ok;
  } else {
    static_assert(always_false<T>, "type has no binary form");
  }
}

}  // namespace platform::bin::detail

namespace platform::bin {

template <class T>
std::string encode(const T& value) {
  // The buffer has its final length before put starts, so put writes through a bare pointer
  // without growing it.
  std::string out(detail::size_of(value), '\0');
  char* p = out.data();
  detail::put(p, value);
  return out;
}

template <class T>
Result<T> decode(std::string_view bytes) {
  detail::Reader r{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), {}};
  T out{};
  // A partly filled out is dropped here, so callers get either a complete value or the first
  // error.
  if (!detail::get(r, out)) return Err{std::move(r.error)};
  return out;
}

}  // namespace platform::bin
