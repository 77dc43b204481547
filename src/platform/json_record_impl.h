// Implementation of the templates of platform/json_record.h. Not for direct inclusion.
//
// Text is first parsed into a Node tree (document order, each value remembering where it ends
// in the text for error positions, each object its first repeated key); a value tree is
// converted to the same Node form. Typed reading then walks the Node tree once, moving texts
// out of it. A repeated key fails only an object that is read: a record, a map or a free JSON
// value; an object skipped as the value of an unknown key is never looked into.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/fanout.h"
#include "platform/log.h"
#include "platform/text.h"

namespace platform::json::detail {

inline constexpr std::size_t kNoPos = static_cast<std::size_t>(-1);
inline constexpr int kMaxDepth = 128;

enum class Kind : std::uint8_t { null, boolean, neg_int, pos_int, floating, string, array, object };

struct Member;
struct Node {
  Kind kind = Kind::null;
  union {                        // the member named by kind
    std::uint64_t pos = 0;       // pos_int
    std::int64_t neg;            // neg_int: always < 0
    double number;               // floating
    bool boolean;                // boolean
  };
  std::string text;              // string
  std::vector<Node> items;       // array
  std::vector<Member> members;   // object, in document order
  std::size_t end = kNoPos;      // offset just past the value in the source text
  std::size_t repeated = kNoPos; // object: index of the first member whose key came before
};
struct Member {
  std::string key;
  std::size_t key_end = kNoPos;
  Node value;
};

// The first error of a read, with the source offset it refers to (kNoPos: none).
struct Ctx {
  std::string error;
  std::size_t at = kNoPos;
  bool fail(std::string msg, std::size_t pos) {
    error = std::move(msg);
    at = pos;
    return false;
  }
};

// Defined in json_record.cpp.
// With mark_repeated_keys, an object holding a key twice is kept and marked (Node::repeated)
// for the typed reader to judge; otherwise it fails the parse.
Result<Node> parse_node(std::string_view text, bool mark_repeated_keys = false);
bool repeated_key_error(Ctx& c, const Node& n);    // "duplicate field `k`" for a marked object
bool check_no_repeated_keys(const Node& n, Ctx& c);  // the whole tree below n, n included
bool node_from_value(const nlohmann::json& v, Node& out, Ctx& c, int depth = 0);
nlohmann::json node_to_value(Node&& n);
std::string with_position(std::string_view text, std::string msg, std::size_t at);
bool type_error(Ctx& c, const Node& n, std::string_view expected);
bool int_value_error(Ctx& c, const Node& n, std::string_view expected);
bool read_string_or_int(Node& n, std::optional<std::string>& out, Ctx& c);
bool unknown_variant(Ctx& c, const Node& n, const std::string_view* texts, std::size_t count);
std::string format_double(double v);      // shortest round-trip, serde_json style ("1.5", "2.0", "1e20")
void write_string(std::string& out, std::string_view s);  // JSON string literal, UTF-8 kept

template <class> inline constexpr bool always_false = false;
template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> struct is_vector : std::false_type {};
template <class T, class A> struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T> struct is_pair : std::false_type {};
template <class A, class B> struct is_pair<std::pair<A, B>> : std::true_type {};
template <class T> struct is_text_map : std::false_type {};
template <class V, class C, class A> struct is_text_map<std::map<std::string, V, C, A>> : std::true_type {};
template <class V, class H, class E, class A>
struct is_text_map<std::unordered_map<std::string, V, H, E, A>> : std::true_type {};

template <class T>
constexpr std::string_view int_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

// ---- reading ----

template <class T> bool read_node(Node& n, T& out, Ctx& c);

// A type may bring its own reader, found by argument-dependent lookup:
//   bool json_read(platform::record::Tag<T>, nlohmann::json value, T& out, std::string& error);
// It takes precedence over the record reader; `error` is the whole failure text.
template <class T>
concept has_own_reader = requires(nlohmann::json v, T& out, std::string& e) {
  { json_read(record::Tag<T>{}, std::move(v), out, e) } -> std::same_as<bool>;
};

template <class F, class M>
bool read_field(const F& f, Node& n, M& member, Ctx& c) {
  if constexpr (std::is_same_v<M, std::optional<std::string>>) {
    if (f.options & record::string_or_int) return read_string_or_int(n, member, c);
  }
  return read_node(n, member, c);
}

// Field lookup for record T: the declared index of a key, through a table sorted by name.
template <class T>
struct FieldTable {
  static constexpr std::size_t N = record::desc<T>.size;
  using Reader = bool (*)(Node&, T&, Ctx&);

  static constexpr std::array<std::string_view, N> names = [] {
    std::array<std::string_view, N> a{};
    std::size_t i = 0;
    std::apply([&](const auto&... f) { ((a[i++] = f.name), ...); }, record::desc<T>.fields);
    return a;
  }();
  static constexpr std::array<std::size_t, N> by_name = [] {
    std::array<std::size_t, N> a{};
    for (std::size_t i = 0; i < N; ++i) a[i] = i;
    for (std::size_t i = 1; i < N; ++i)  // insertion sort, at compile time
      for (std::size_t j = i; j > 0 && names[a[j]] < names[a[j - 1]]; --j) std::swap(a[j], a[j - 1]);
    return a;
  }();
  static constexpr std::array<record::Options, N> options = [] {
    std::array<record::Options, N> a{};
    std::size_t i = 0;
    std::apply([&](const auto&... f) { ((a[i++] = f.options), ...); }, record::desc<T>.fields);
    return a;
  }();

  template <std::size_t I>
  static bool read_at(Node& n, T& r, Ctx& c) {
    const auto& f = std::get<I>(record::desc<T>.fields);
    return read_field(f, n, r.*(f.member), c);
  }
  static constexpr std::array<Reader, N> readers = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Reader, N>{&read_at<I>...};
  }(std::make_index_sequence<N>{});

  // Declared index of key, or N. `hint` is tried first (members usually come in declared order).
  static std::size_t find(std::string_view key, std::size_t hint) {
    if (hint < N && names[hint] == key) return hint;
    std::size_t lo = 0, hi = N;
    while (lo < hi) {
      std::size_t mid = (lo + hi) / 2;
      std::string_view name = names[by_name[mid]];
      if (name == key) return by_name[mid];
      if (name < key) lo = mid + 1;
      else hi = mid;
    }
    return N;
  }
};

template <class T>
bool read_record(Node& n, T& out, Ctx& c) {
  using Table = FieldTable<T>;
  constexpr std::size_t N = Table::N;
  constexpr std::string_view name = record::desc<T>.name;
  T r{};
  if (n.kind == Kind::object) {
    // A repeated key fails the record only when it names a field (seen below): an unknown key
    // is skipped with its value however often it comes.
    std::array<bool, N> seen{};
    std::size_t hint = 0;
    for (Member& m : n.members) {
      std::size_t i = Table::find(m.key, hint);
      if (i == N) continue;  // unknown keys are skipped whatever their value
      if (seen[i]) return c.fail("duplicate field `" + m.key + "`", m.key_end);
      seen[i] = true;
      if (!Table::readers[i](m.value, r, c)) return false;
      hint = i + 1;
    }
    for (std::size_t i = 0; i < N; ++i)
      if (!seen[i] && (Table::options[i] & record::required))
        return c.fail("missing field `" + std::string(Table::names[i]) + "`", n.end);
  } else if (n.kind == Kind::array) {
    const std::size_t count = n.items.size();
    for (std::size_t i = 0; i < N; ++i) {
      if (i < count) {
        if (!Table::readers[i](n.items[i], r, c)) return false;
      } else if (i < record::desc<T>.array_min || (Table::options[i] & record::required)) {
        return c.fail("invalid length " + std::to_string(i) + ", expected struct " + std::string(name) +
                          " with " + std::to_string(N) + (N == 1 ? " element" : " elements"),
                      n.end);
      }
    }
    if (count > N)
      return c.fail("invalid length " + std::to_string(count) + ", expected fewer elements in array",
                    n.end);
  } else {
    return type_error(c, n, "struct " + std::string(name));
  }
  out = std::move(r);
  return true;
}

template <class E>
bool read_enum(Node& n, E& out, Ctx& c) {
  constexpr auto& d = record::desc<E>;
  if (n.kind != Kind::string) return type_error(c, n, "enum " + std::string(d.name));
  for (const auto& v : d.list) {
    if (v.text == n.text) {
      out = v.value;
      return true;
    }
  }
  std::array<std::string_view, d.size> texts{};
  for (std::size_t i = 0; i < d.size; ++i) texts[i] = d.list[i].text;
  return unknown_variant(c, n, texts.data(), texts.size());
}

template <class T>
bool read_node(Node& n, T& out, Ctx& c) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (n.kind != Kind::string) return type_error(c, n, "a string");
    out = std::move(n.text);
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (n.kind != Kind::boolean) return type_error(c, n, "a boolean");
    out = n.boolean;
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    static_assert(!std::is_same_v<T, char>, "char is not a JSON value type");
    if (n.kind == Kind::pos_int) {
      if (n.pos > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return int_value_error(c, n, int_name<T>());
      out = static_cast<T>(n.pos);
      return true;
    }
    if (n.kind == Kind::neg_int) {
      if constexpr (std::is_signed_v<T>) {
        if (n.neg >= static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
          out = static_cast<T>(n.neg);
          return true;
        }
      }
      return int_value_error(c, n, int_name<T>());
    }
    return type_error(c, n, int_name<T>());
  } else if constexpr (std::is_floating_point_v<T>) {
    switch (n.kind) {
      case Kind::pos_int: out = static_cast<T>(n.pos); return true;
      case Kind::neg_int: out = static_cast<T>(n.neg); return true;
      case Kind::floating: out = static_cast<T>(n.number); return true;
      default: return type_error(c, n, sizeof(T) == 4 ? "f32" : "f64");
    }
  } else if constexpr (is_optional<T>::value) {
    if (n.kind == Kind::null) {
      out.reset();
      return true;
    }
    typename T::value_type v{};
    if (!read_node(n, v, c)) return false;
    out = std::move(v);
    return true;
  } else if constexpr (is_vector<T>::value) {
    if (n.kind != Kind::array) return type_error(c, n, "a sequence");
    T list;
    list.reserve(n.items.size());  // the parsed tree's size, not a claimed count
    for (Node& item : n.items) {
      typename T::value_type v{};
      if (!read_node(item, v, c)) return false;
      list.push_back(std::move(v));
    }
    out = std::move(list);
    return true;
  } else if constexpr (is_pair<T>::value) {
    if (n.kind != Kind::array) return type_error(c, n, "a tuple of size 2");
    if (n.items.size() < 2)
      return c.fail("invalid length " + std::to_string(n.items.size()) + ", expected a tuple of size 2",
                    n.end);
    T p{};
    if (!read_node(n.items[0], p.first, c) || !read_node(n.items[1], p.second, c)) return false;
    if (n.items.size() > 2)
      return c.fail("invalid length " + std::to_string(n.items.size()) +
                        ", expected fewer elements in array",
                    n.end);
    out = std::move(p);
    return true;
  } else if constexpr (is_text_map<T>::value) {
    if (n.kind != Kind::object) return type_error(c, n, "a map");
    if (n.repeated != kNoPos) return repeated_key_error(c, n);
    T map;
    for (Member& m : n.members) {
      typename T::mapped_type v{};
      if (!read_node(m.value, v, c)) return false;
      map.insert_or_assign(std::move(m.key), std::move(v));
    }
    out = std::move(map);
    return true;
  } else if constexpr (has_own_reader<T>) {
    // The value reaches the type's own reader as a tree: of a key given twice, the last wins.
    const std::size_t end = n.end;
    std::string error;
    if (!json_read(record::Tag<T>{}, node_to_value(std::move(n)), out, error)) return c.fail(error, end);
    return true;
  } else if constexpr (record::Enum<T>) {
    return read_enum(n, out, c);
  } else if constexpr (record::Record<T>) {
    return read_record(n, out, c);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    if (!check_no_repeated_keys(n, c)) return false;
    out = node_to_value(std::move(n));
    return true;
  } else {
    static_assert(always_false<T>, "type has no JSON form");
  }
}

// ---- writing ----

// Long lists of records written by several threads: each writes a run of elements into a text
// of its own. The measuring pass keeps the runs (lists in the order the writer meets them); the
// writing pass copies them into the room measured, so a split list is written once but held
// twice for a moment.
struct Split {
  static constexpr std::size_t kMinElements = 64;  // shorter lists are written in one go
  std::size_t workers = 1;
  std::vector<std::vector<std::string>> runs;  // the run texts of each split list
  std::size_t used = 0;                        // lists the writing pass has placed
};

struct Out {
  std::string s;
  bool pretty = false;
  int depth = 0;
  Split* split = nullptr;  // set: long lists of records are written by several threads
  // Measuring: the text is only counted; what is written past a chunk is counted and dropped
  // between elements (the text is only ever appended to).
  bool measuring = false;
  std::size_t counted = 0;
  // Writing for to_text_consuming: the WrittenLists' parts are freed as they are copied.
  bool consuming = false;
  static constexpr std::size_t kChunk = std::size_t{1} << 20;
  void newline() {
    s.push_back('\n');
    s.append(static_cast<std::size_t>(depth) * 2, ' ');
  }
  void open(char ch) {
    s.push_back(ch);
    ++depth;
  }
  // Before each element: the separator, and in pretty form the line break and indentation.
  void next(bool& first) {
    if (measuring && s.size() >= kChunk) {
      counted += s.size();
      s.clear();
    }
    if (!first) s.push_back(',');
    first = false;
    if (pretty) newline();
  }
  void key(std::string_view k) {
    write_string(s, k);
    s.push_back(':');
    if (pretty) s.push_back(' ');
  }
  void close(char ch, bool empty) {
    --depth;
    if (pretty && !empty) newline();
    s.push_back(ch);
  }
};

// Written in json_record.cpp; frees the parts as it goes when o.consuming (value is then the
// caller's own, not a const object).
void write_written_list(Out& o, const WrittenList& list);

template <class F, class M>
bool field_written(const F& f, const M& m) {
  if constexpr (is_optional<M>::value) {
    if ((f.options & record::omit_absent) && !m.has_value()) return false;
  }
  if constexpr (is_vector<M>::value || is_text_map<M>::value) {
    if ((f.options & record::omit_empty) && m.empty()) return false;
  }
  return true;
}

template <class T>
void write_node(Out& o, const T& v);

// The elements of v in the runs of a split list: after the list's "[", before its "]".
template <class V>
void write_split_list(Out& o, const V& v) {
  Split& sp = *o.split;
  if (!o.measuring) {
    for (std::string& run : sp.runs.at(sp.used++)) {
      o.s += run;
      run = std::string{};
    }
    return;
  }
  const std::size_t count = std::min(v.size(), sp.workers * 4);
  std::vector<std::string> runs(count);
  std::mutex failed_mu;
  std::exception_ptr failed;
  platform::for_each_index(count, sp.workers, [&](std::size_t r) {
    try {
      Out part;
      part.pretty = o.pretty;
      part.depth = o.depth;
      bool first = r == 0;  // each element after its separator, none before the list's first
      for (std::size_t k = v.size() * r / count; k < v.size() * (r + 1) / count; ++k) {
        part.next(first);
        write_node(part, v[k]);
      }
      runs[r] = std::move(part.s);
    } catch (...) {
      std::lock_guard lock(failed_mu);
      if (!failed) failed = std::current_exception();
    }
  });
  if (failed) std::rethrow_exception(failed);
  for (const std::string& run : runs) o.counted += run.size();
  sp.runs.push_back(std::move(runs));
}

template <class T>
void write_node(Out& o, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    write_string(o.s, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    o.s += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    o.s += std::to_string(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    o.s += std::isfinite(v) ? format_double(static_cast<double>(v)) : "null";
  } else if constexpr (is_optional<T>::value) {
    if (v) write_node(o, *v);
    else o.s += "null";
  } else if constexpr (is_vector<T>::value) {
    bool first = true;
    o.open('[');
    if constexpr (record::Record<typename T::value_type>) {
      if (o.split && v.size() >= Split::kMinElements) {
        write_split_list(o, v);  // the runs write the lists inside the elements in one go
        o.close(']', false);
        return;
      }
    }
    for (const auto& item : v) {
      o.next(first);
      write_node(o, item);
    }
    o.close(']', first);
  } else if constexpr (std::is_same_v<T, WrittenList>) {
    write_written_list(o, v);
  } else if constexpr (is_pair<T>::value) {
    bool first = true;
    o.open('[');
    o.next(first);
    write_node(o, v.first);
    o.next(first);
    write_node(o, v.second);
    o.close(']', false);
  } else if constexpr (is_text_map<T>::value) {
    bool first = true;
    o.open('{');
    for (const auto& [k, item] : v) {
      o.next(first);
      o.key(k);
      write_node(o, item);
    }
    o.close('}', first);
  } else if constexpr (record::Enum<T>) {
    std::size_t i = record::index_of(v);
    write_string(o.s, i < record::desc<T>.size ? record::desc<T>.list[i].text : std::string_view{});
  } else if constexpr (record::Record<T>) {
    bool first = true;
    o.open('{');
    record::for_each_field<T>([&](const auto& f) {
      const auto& m = v.*(f.member);
      if (!field_written(f, m)) return;
      o.next(first);
      o.key(f.name);
      write_node(o, m);
    });
    o.close('}', first);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    switch (v.type()) {
      case nlohmann::json::value_t::object: {
        bool first = true;
        o.open('{');
        for (const auto& [k, item] : v.items()) {
          o.next(first);
          o.key(k);
          write_node(o, item);
        }
        o.close('}', first);
        break;
      }
      case nlohmann::json::value_t::array: {
        bool first = true;
        o.open('[');
        for (const auto& item : v) {
          o.next(first);
          write_node(o, item);
        }
        o.close(']', first);
        break;
      }
      case nlohmann::json::value_t::string: write_string(o.s, v.template get_ref<const std::string&>()); break;
      case nlohmann::json::value_t::boolean: o.s += v.template get<bool>() ? "true" : "false"; break;
      case nlohmann::json::value_t::number_integer: o.s += std::to_string(v.template get<std::int64_t>()); break;
      case nlohmann::json::value_t::number_unsigned: o.s += std::to_string(v.template get<std::uint64_t>()); break;
      case nlohmann::json::value_t::number_float: write_node(o, v.template get<double>()); break;
      default: o.s += "null"; break;
    }
  } else {
    static_assert(always_false<T>, "type has no JSON form");
  }
}

template <class T>
nlohmann::json value_of(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return text::is_valid_utf8(v) ? nlohmann::json(v) : nlohmann::json(text::to_valid_utf8(v));
  } else if constexpr (std::is_same_v<T, bool> || std::is_arithmetic_v<T>) {
    return nlohmann::json(v);
  } else if constexpr (is_optional<T>::value) {
    return v ? value_of(*v) : nlohmann::json(nullptr);
  } else if constexpr (is_vector<T>::value) {
    nlohmann::json a = nlohmann::json::array();
    for (const auto& item : v) a.push_back(value_of(item));
    return a;
  } else if constexpr (is_pair<T>::value) {
    nlohmann::json a = nlohmann::json::array();
    a.push_back(value_of(v.first));
    a.push_back(value_of(v.second));
    return a;
  } else if constexpr (is_text_map<T>::value) {
    nlohmann::json obj = nlohmann::json::object();
    for (const auto& [k, item] : v) obj[text::is_valid_utf8(k) ? k : text::to_valid_utf8(k)] = value_of(item);
    return obj;
  } else if constexpr (record::Enum<T>) {
    std::size_t i = record::index_of(v);
    return nlohmann::json(std::string(i < record::desc<T>.size ? record::desc<T>.list[i].text : ""));
  } else if constexpr (record::Record<T>) {
    nlohmann::json obj = nlohmann::json::object();
    record::for_each_field<T>([&](const auto& f) {
      const auto& m = v.*(f.member);
      if (field_written(f, m)) obj[std::string(f.name)] = value_of(m);
    });
    return obj;
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return v;
  } else {
    static_assert(always_false<T>, "type has no JSON form");
  }
}

template <class T>
void debug_node(std::string& s, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    s += log::debug_quote(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    s += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    s += std::to_string(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    s += format_double(static_cast<double>(v));
  } else if constexpr (is_optional<T>::value) {
    if (!v) {
      s += "None";
    } else {
      s += "Some(";
      debug_node(s, *v);
      s += ')';
    }
  } else if constexpr (is_vector<T>::value) {
    s += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) s += ", ";
      first = false;
      debug_node(s, item);
    }
    s += ']';
  } else if constexpr (is_pair<T>::value) {
    s += '(';
    debug_node(s, v.first);
    s += ", ";
    debug_node(s, v.second);
    s += ')';
  } else if constexpr (is_text_map<T>::value) {
    s += '{';
    bool first = true;
    for (const auto& [k, item] : v) {
      if (!first) s += ", ";
      first = false;
      s += log::debug_quote(k);
      s += ": ";
      debug_node(s, item);
    }
    s += '}';
  } else if constexpr (record::Enum<T>) {
    std::size_t i = record::index_of(v);
    s += i < record::desc<T>.size ? record::desc<T>.list[i].debug : std::string_view{"?"};
  } else if constexpr (record::Record<T>) {
    s += record::desc<T>.name;
    s += " { ";
    bool first = true;
    record::for_each_field<T>([&](const auto& f) {
      if (!first) s += ", ";
      first = false;
      s += f.name;
      s += ": ";
      debug_node(s, v.*(f.member));
    });
    s += " }";
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    Out o;
    write_node(o, v);
    s += o.s;
  } else {
    static_assert(always_false<T>, "type has no diagnostic form");
  }
}

}  // namespace platform::json::detail

namespace platform::json {

template <class T>
Result<T> read_text(std::string_view text) {
  auto tree = detail::parse_node(text, /*mark_repeated_keys=*/true);
  if (!tree.ok()) return Err{tree.error()};
  detail::Ctx c;
  T out{};
  if (!detail::read_node(tree.value(), out, c)) return Err{detail::with_position(text, c.error, c.at)};
  return out;
}

template <class T>
Result<T> read(const nlohmann::json& value) {
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    return value;
  } else {
    detail::Node n;
    detail::Ctx c;
    T out{};
    if (!detail::node_from_value(value, n, c) || !detail::read_node(n, out, c)) return Err{c.error};
    return out;
  }
}

template <class T>
Result<T> read(const Written& value) {
  if (value.tree) return read<T>(*value.tree);
  detail::Node n = *value.node;  // reading moves texts out of the tree it walks
  detail::Ctx c;
  T out{};
  if (!detail::read_node(n, out, c)) return Err{c.error};
  return out;
}

namespace detail {

// A long text is measured first and then written into room of its exact size: growing it by
// doubling would hold up to three times its length while the last copy is made, and keep twice.
template <class T>
std::string measured_text(const T& value, Split* split, bool consuming) {
  Out o;
  o.measuring = true;
  o.split = split;
  write_node(o, value);
  if (o.counted == 0) return std::move(o.s);
  const std::size_t size = o.counted + o.s.size();
  Out exact;
  exact.split = split;
  exact.consuming = consuming;
  o.s = std::string{};
  exact.s.reserve(size);
  write_node(exact, value);
  return std::move(exact.s);
}

}  // namespace detail

template <class T>
void WrittenList::add(const std::vector<T>& items) {
  if (items.empty()) return;
  detail::Out o;
  bool first = true;
  for (const auto& item : items) {
    o.next(first);
    detail::write_node(o, item);
  }
  o.s.shrink_to_fit();  // kept until the whole list is written: no room to spare
  text_size_ += o.s.size() + (parts_.empty() ? 0 : 1);
  count_ += items.size();
  parts_.push_back(std::move(o.s));
}

template <class T>
std::string to_text(const T& value) {
  return detail::measured_text(value, nullptr, false);
}

template <class T>
std::string to_text_consuming(T& value) {
  return detail::measured_text(value, nullptr, true);
}

template <class T>
std::string to_text_parallel(const T& value, std::size_t workers) {
  if (workers <= 1) return to_text(value);
  detail::Split split;
  split.workers = workers;
  return detail::measured_text(value, &split, false);
}

template <class T>
std::string to_pretty_text(const T& value) {
  detail::Out o;
  o.pretty = true;
  detail::write_node(o, value);
  return std::move(o.s);
}

template <class T>
nlohmann::json to_value(const T& value) {
  return detail::value_of(value);
}

template <class T>
std::string debug_text(const T& value) {
  std::string s;
  detail::debug_node(s, value);
  return s;
}

}  // namespace platform::json
