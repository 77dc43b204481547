// Declaring a record or an enumeration once: the JSON forms (platform/json_record.h), the
// binary form (platform/binary.h) and the diagnostic text all come from one declaration.
// Declarations are constexpr values; nothing here has state. Example, in the record's namespace:
//
//   constexpr auto describe(platform::record::Tag<SeriesInfo>) {
//     using namespace platform::record;
//     return fields<SeriesInfo>("SeriesInfo",
//         field("name", &SeriesInfo::name, required),
//         field("sequence", &SeriesInfo::sequence, omit_absent | string_or_int),
//         field("source", &SeriesInfo::source, omit_absent));
//   }
//   constexpr auto describe(platform::record::Tag<Mode>) {
//     return platform::record::variants<Mode>("Mode", {{Mode::A, "a", "A"}, {Mode::B, "b", "B"}});
//   }
//
// A record being read starts as T{}; a field whose key is missing keeps its member initializer
// unless it is `required`. The array form of a record may leave out trailing values that are not
// `required`, unless the declaration asks for more (see RecordDesc::whole_array):
//
//   return fields<Request>("Request", field("id", &Request::id, required),
//                          field("note", &Request::note)).whole_array();
// Enumeration variants are listed in index order (the binary form).
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace platform::record {

template <class T>
struct Tag {};

// Per-field options, combined with |.
using Options = unsigned;
inline constexpr Options required = 1;       // a missing key is an error
inline constexpr Options omit_absent = 2;    // left out of written JSON when the optional is empty
inline constexpr Options omit_empty = 4;     // left out of written JSON when the list/map is empty
inline constexpr Options string_or_int = 8;  // optional text read from a JSON string or number
// Without omit_*, a field is always written; an absent optional is then written as null.

template <class Owner, class M>
struct Field {
  using owner_type = Owner;
  using member_type = M;
  std::string_view name;
  M Owner::*member;
  Options options;
};

template <class Owner, class M>
constexpr Field<Owner, M> field(std::string_view name, M Owner::*member, Options options = 0) {
  return {name, member, options};
}

template <class T, class... F>
struct RecordDesc {
  using type = T;
  std::string_view name;
  std::tuple<F...> fields;
  // How many leading values the array form must hold; past them, a value left out of the array
  // is an error only for a `required` field. Set through whole_array() / array_at_least().
  std::size_t array_min = 0;
  static constexpr std::size_t size = sizeof...(F);

  // The array form must hold every field's value: a shorter array fails with
  // "invalid length N, expected struct Name with K elements".
  constexpr RecordDesc whole_array() const { return array_at_least(size); }
  // The array form must hold at least the first n values (n is at most the field count).
  constexpr RecordDesc array_at_least(std::size_t n) const {
    if (n > size) throw "array_at_least: more values than the record has fields";  // a compile error
    RecordDesc d = *this;
    d.array_min = n;
    return d;
  }
};

template <class T, class... F>
constexpr RecordDesc<T, F...> fields(std::string_view name, F... f) {
  return {name, std::tuple<F...>(f...)};
}

template <class E>
struct Variant {
  E value;
  std::string_view text;   // JSON form
  std::string_view debug;  // diagnostic text form
};

template <class E, std::size_t N>
struct EnumDesc {
  using type = E;
  std::string_view name;
  std::array<Variant<E>, N> list;
  static constexpr std::size_t size = N;
};

template <class E, std::size_t N>
constexpr EnumDesc<E, N> variants(std::string_view name, const Variant<E> (&v)[N]) {
  EnumDesc<E, N> d{name, {}};
  for (std::size_t i = 0; i < N; ++i) d.list[i] = v[i];
  return d;
}

namespace detail {
template <class D>
struct is_record_desc : std::false_type {};
template <class T, class... F>
struct is_record_desc<RecordDesc<T, F...>> : std::true_type {};
template <class D>
struct is_enum_desc : std::false_type {};
template <class E, std::size_t N>
struct is_enum_desc<EnumDesc<E, N>> : std::true_type {};
}  // namespace detail

// True for a type with a record declaration / an enumeration declaration.
template <class T>
concept Record = requires { describe(Tag<T>{}); } &&
                 detail::is_record_desc<decltype(describe(Tag<T>{}))>::value;
template <class T>
concept Enum = requires { describe(Tag<T>{}); } &&
               detail::is_enum_desc<decltype(describe(Tag<T>{}))>::value;

// The declaration of T, evaluated once at compile time.
template <class T>
inline constexpr auto desc = describe(Tag<T>{});

// Calls f(field) for each field of record T in declared order.
template <Record T, class F>
constexpr void for_each_field(F&& f) {
  std::apply([&](const auto&... fl) { (f(fl), ...); }, desc<T>.fields);
}

// Index of e in T's variant list, or N when e is not listed.
template <Enum E>
constexpr std::size_t index_of(E e) {
  for (std::size_t i = 0; i < desc<E>.size; ++i)
    if (desc<E>.list[i].value == e) return i;
  return desc<E>.size;
}

}  // namespace platform::record
