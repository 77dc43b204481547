// Argument decoding and result encoding for command bodies. arg<T>(args, "key") decodes one
// argument by the command surface's rules; a failure throws ArgError, which run_command turns
// into the rejection "invalid args `{key}` for command `{name}`: {reason}". ArgError never leaves
// the command surface. reply(...) encodes a body's value (or passes its error text on).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "main/invoke.h"
#include "platform/result.h"

namespace app {

// A failed argument: its key and the reason.
struct ArgError {
  std::string key;
  std::string reason;
};

// How a JSON value reads as T: the value, or the reader's message ("invalid type: ...").
template <class T>
struct Decode;

// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"", "sequence",
// "map": how a value of the wrong kind is named in messages.
std::string describe_unexpected(const nlohmann::json& v);

// "invalid type: {what v is}, expected {expected}".
std::string invalid_type(const nlohmann::json& v, std::string_view expected);

template <>
struct Decode<bool> {
  static platform::Result<bool> read(const nlohmann::json& v) {
    if (v.is_boolean()) return v.get<bool>();
    return platform::Err{invalid_type(v, "a boolean")};
  }
};

template <>
struct Decode<std::string> {
  static platform::Result<std::string> read(const nlohmann::json& v) {
    if (v.is_string()) return v.get<std::string>();
    return platform::Err{invalid_type(v, "a string")};
  }
};

// An integer argument: a whole JSON number from 0 to 4294967295.
template <>
struct Decode<std::uint32_t> {
  static platform::Result<std::uint32_t> read(const nlohmann::json& v);
};

// A number argument: any JSON number, taken as a double.
template <>
struct Decode<double> {
  static platform::Result<double> read(const nlohmann::json& v) {
    if (v.is_number()) return v.get<double>();
    return platform::Err{invalid_type(v, "f64")};
  }
};

// Any JSON value, unchecked.
template <>
struct Decode<nlohmann::json> {
  static platform::Result<nlohmann::json> read(const nlohmann::json& v) { return v; }
};

template <class T>
struct Decode<std::vector<T>> {
  static platform::Result<std::vector<T>> read(const nlohmann::json& v) {
    if (!v.is_array()) return platform::Err{invalid_type(v, "a sequence")};
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& item : v) {
      auto r = Decode<T>::read(item);
      if (!r.ok()) return platform::Err{r.error()};
      out.push_back(std::move(r).value());
    }
    return out;
  }
};

// The reason given for an absent required key.
std::string missing_key_reason(std::string_view command, std::string_view key);

// The value under key, or null when the argument object lacks it (or is not an object).
const nlohmann::json* find_arg(const nlohmann::json& object, std::string_view key);

// A required argument: absent fails with the missing-key reason; null is decoded like any value.
template <class T>
T arg(const Args& a, std::string_view key) {
  const nlohmann::json* v = find_arg(a.object, key);
  if (!v) throw ArgError{std::string(key), missing_key_reason(a.command, key)};
  auto r = Decode<T>::read(*v);
  if (!r.ok()) throw ArgError{std::string(key), r.error()};
  return std::move(r).value();
}

// An optional argument: absent or null is not given.
template <class T>
std::optional<T> opt_arg(const Args& a, std::string_view key) {
  const nlohmann::json* v = find_arg(a.object, key);
  if (!v || v->is_null()) return std::nullopt;
  auto r = Decode<T>::read(*v);
  if (!r.ok()) throw ArgError{std::string(key), r.error()};
  return std::move(r).value();
}

// How a body's value is written as JSON text. A record is written through its own to_json
// (found by argument-dependent lookup), which answers JSON text or a JSON value.
template <class T>
struct Encode {
  static std::string write(const T& value) {
    using Written = std::decay_t<decltype(to_json(value))>;
    if constexpr (std::is_same_v<Written, std::string>) {
      return to_json(value);
    } else {
      return Encode<Written>::write(to_json(value));
    }
  }
};

template <>
struct Encode<std::string> {
  static std::string write(const std::string& s);
};

template <>
struct Encode<nlohmann::json> {
  static std::string write(const nlohmann::json& j);
};

template <>
struct Encode<nlohmann::ordered_json> {
  static std::string write(const nlohmann::ordered_json& j);
};

template <class T>
struct Encode<std::vector<T>> {
  static std::string write(const std::vector<T>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out += ',';
      out += Encode<T>::write(items[i]);
    }
    out += ']';
    return out;
  }
};

template <class T>
struct Encode<std::optional<T>> {
  static std::string write(const std::optional<T>& v) { return v ? Encode<T>::write(*v) : "null"; }
};

// The answer of a command without a value: JSON null.
inline Reply none() { return std::string("null"); }

// Encodes a body's value as JSON text.
template <class T>
Reply reply(const T& value) {
  return Encode<T>::write(value);
}

// Encodes a body's value, or passes its error text on unchanged.
template <class T>
Reply reply(const platform::Result<T>& r) {
  if (!r.ok()) return platform::Err{r.error()};
  return Encode<T>::write(r.value());
}

// A body without a value: null on success, or its error text.
inline Reply reply(const platform::Status& s) {
  if (!s.ok()) return platform::Err{s.error()};
  return none();
}

}  // namespace app
