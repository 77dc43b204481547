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
