// JSON forms of declared records (platform/record.h) and of plain values: strings, booleans,
// integers of every width (range-checked), double, std::optional, std::vector, std::pair,
// std::map / std::unordered_map with text keys, declared enumerations, nlohmann::json.
// Reading is strict and tolerant as the book records need: exact keys, unknown keys skipped,
// a key given twice is an error, null only for optional values, a record is also read from an
// array of its field values. Error texts follow serde_json's wording. Every function is pure
// and thread-safe; malformed input is an error value, never a crash (nesting deeper than 127
// levels is refused). Writers replace ill-formed UTF-8 in texts with U+FFFD.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "platform/record.h"
#include "platform/result.h"

namespace platform::json {

// Parses JSON text into a value tree; a key given twice in one object is an error.
// Errors end with " at line L column C".
Result<nlohmann::json> parse(std::string_view text);

// Reads a T from JSON text / from a value tree; the error text says what did not fit.
template <class T> Result<T> read_text(std::string_view text);
template <class T> Result<T> read(const nlohmann::json& value);
template <class T> Result<T> read(const char*) = delete;  // text goes through read_text
template <class T> Result<T> read(std::string_view) = delete;

// Compact JSON text; records list their members in declared order, under their write options.
template <class T> std::string to_text(const T& value);
// Pretty JSON text: two-space indentation, "key": value, one member per line.
template <class T> std::string to_pretty_text(const T& value);
// A value tree with the same members as to_text (object members end up sorted by key).
template <class T> nlohmann::json to_value(const T& value);
// Diagnostic form for log lines: `Name { field: value, ... }` with every field.
template <class T> std::string debug_text(const T& value);

// The text of a JSON string or number as the string-or-number rule reads it, or an error
// "invalid type: ..., expected a string or integer"; null gives absent.
Result<std::optional<std::string>> deserialize_string_or_int(const nlohmann::json& value);

}  // namespace platform::json

#include "platform/json_record_impl.h"
