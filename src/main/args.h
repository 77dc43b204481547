// Argument decoding and result encoding for command bodies. arg<T>(args, "key") decodes one
// argument through the JSON record reader (platform/json_record.h), so a wrong kind fails with
// the reader's own message ("invalid type: ..."); a failure throws ArgError, which run_command
// turns into "invalid args `{key}` for command `{name}`: {reason}". ArgError never leaves the
// command surface. reply(...) writes a body's value as JSON (or passes its error text on).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "main/invoke.h"
#include "platform/json_record.h"
#include "platform/result.h"

namespace app {

// A failed argument: its key and the reason.
struct ArgError {
  std::string key;
  std::string reason;
};

// The reason given for an absent required key.
std::string missing_key_reason(std::string_view command, std::string_view key);

// The value under key, or none when the argument object lacks it (or is not an object). A key
// the object gives twice fails with "duplicate field `key`" (ArgError).
std::optional<platform::json::Written> find_arg(const Args& a, std::string_view key);

// A required argument: absent fails with the missing-key reason; null is decoded like any value.
// Integer arguments are std::uint32_t, number arguments double, records their declared types.
template <class T>
T arg(const Args& a, std::string_view key) {
  const auto v = find_arg(a, key);
  if (!v) throw ArgError{std::string(key), missing_key_reason(a.command, key)};
  auto r = platform::json::read<T>(*v);
  if (!r.ok()) throw ArgError{std::string(key), r.error()};
  return std::move(r).value();
}

// An optional argument: absent or null is not given.
template <class T>
std::optional<T> opt_arg(const Args& a, std::string_view key) {
  const auto v = find_arg(a, key);
  if (!v || platform::json::is_null(*v)) return std::nullopt;
  auto r = platform::json::read<T>(*v);
  if (!r.ok()) throw ArgError{std::string(key), r.error()};
  return std::move(r).value();
}

// Refuses every element of the list argument under key that is an array of fewer than `fields`
// values, with the reader's "invalid length" text naming `record`: the record reader takes such
// an array with its trailing optional values absent, but some records must be given whole.
inline void require_whole_arrays(const Args& a, std::string_view key, std::size_t fields,
                                 std::string_view record) {
  const auto v = find_arg(a, key);
  if (!v) return;
  for (const nlohmann::json& item : platform::json::tree_of(*v))
    if (item.is_array() && item.size() < fields)
      throw ArgError{std::string(key), "invalid length " + std::to_string(item.size()) + ", expected struct " +
                                           std::string(record) + " with " + std::to_string(fields) +
                                           " elements"};
}

// Refuses the list argument under key when an element is an array of fewer than `leading`
// values (the record reader would take the missing optional values as absent), with the
// reader's "invalid length" text naming record T and its full field count. A fault the reader
// meets in that element or an earlier one is left for arg<> to report.
template <class T>
void require_leading_values(const Args& a, std::string_view key, std::size_t leading) {
  const auto v = find_arg(a, key);
  if (!v) return;
  const nlohmann::json list = platform::json::tree_of(*v);
  if (!list.is_array()) return;
  for (const nlohmann::json& item : list) {
    if (!platform::json::read<T>(item).ok()) return;
    if (item.is_array() && item.size() < leading) {
      const auto& d = platform::record::desc<T>;
      throw ArgError{std::string(key), "invalid length " + std::to_string(item.size()) + ", expected struct " +
                                           std::string(d.name) + " with " + std::to_string(d.size) + " elements"};
    }
  }
}

// The answer of a command without a value: JSON null.
inline Reply none() { return std::string("null"); }

// Writes a body's value as JSON text.
template <class T>
Reply reply(const T& value) {
  return platform::json::to_text(value);
}

// Writes a body's value, or passes its error text on unchanged.
template <class T>
Reply reply(const platform::Result<T>& r) {
  if (!r.ok()) return platform::Err{r.error()};
  return platform::json::to_text(r.value());
}

// A body without a value: null on success, or its error text.
inline Reply reply(const platform::Status& s) {
  if (!s.ok()) return platform::Err{s.error()};
  return none();
}

}  // namespace app
