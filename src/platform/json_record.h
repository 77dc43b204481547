// JSON forms of declared records (platform/record.h) and of plain values: strings, booleans,
// integers of every width (range-checked), double, std::optional, std::vector, std::pair,
// std::map / std::unordered_map with text keys, declared enumerations, nlohmann::json.
// Reading is strict and tolerant as the book records need: exact keys, unknown keys skipped,
// a key given twice is an error, null only for optional values, a record is also read from an
// array of its field values (as many as its declaration asks for, record.h). Error texts follow
// serde_json's wording. Every function is pure and thread-safe; malformed input is an error
// value, never a crash (nesting deeper than 127 levels is refused). Writers replace ill-formed
// UTF-8 in texts with U+FFFD.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/record.h"
#include "platform/result.h"

namespace platform::json {

// Parses JSON text into a value tree; a key given twice in one object is an error.
// Errors end with " at line L column C".
Result<nlohmann::json> parse(std::string_view text);

// Reads a T from JSON text / from a value tree; the error text says what did not fit.
template <class T> Result<T> read_text(std::string_view text);
template <class T> Result<T> read(const nlohmann::json& value);

namespace detail {
struct Node;
struct WrittenListAccess;
}  // namespace detail

// A JSON value kept as written, for reading its parts one at a time: parsed from text with its
// repeated keys kept, or taken from a value tree (which cannot hold any). read<T> on a part
// follows read_text<T>: a key given twice fails the read of the object that holds it, and a
// skipped value is never looked into; its error texts carry no position. Copies share the value;
// read-only, so any thread may read it.
struct Written {
  Written(nlohmann::json value = nlohmann::json::object());  // implicit: value trees convert
  explicit Written(std::shared_ptr<const detail::Node> parsed);
  std::shared_ptr<const nlohmann::json> tree;  // set for a value tree
  std::shared_ptr<const detail::Node> node;    // set for a value parsed from text
};

// Parses JSON text, keeping repeated keys; fails only for text that parse() fails for another
// reason.
Result<Written> parse_written(std::string_view text);
// The member under key when value is an object that has it, else none; the error
// "duplicate field `key`" when the object gives the key twice.
Result<std::optional<Written>> member(const Written& value, std::string_view key);
// True when the value is JSON null.
bool is_null(const Written& value);
// The value as a tree; of a key given twice, the last value is kept.
nlohmann::json tree_of(const Written& value);
template <class T> Result<T> read(const Written& value);
template <class T> Result<T> read(const char*) = delete;  // text goes through read_text
template <class T> Result<T> read(std::string_view) = delete;

// A list kept as its elements' JSON text instead of as values, for a long result whose elements
// are made long before it is written: their text is a fraction of the values' size. Elements are
// added in parts, in order; to_text writes the list exactly as it would write the values (in
// compact form; to_pretty_text writes the elements compact too). Move-only.
class WrittenList {
 public:
  WrittenList() = default;
  WrittenList(WrittenList&&) = default;
  WrittenList& operator=(WrittenList&&) = default;
  // Appends the elements, written now.
  template <class T> void add(const std::vector<T>& items);
  // Appends the elements of another list, after this one's.
  void add(WrittenList&& other);
  std::size_t size() const { return count_; }
  // The length of the elements' text (the separators between them included, the brackets not).
  std::size_t text_size() const { return text_size_; }
  // Each part: the text of one or more elements joined by commas; never empty.
  const std::vector<std::string>& parts() const { return parts_; }

 private:
  friend struct detail::WrittenListAccess;
  std::vector<std::string> parts_;
  std::size_t count_ = 0;
  std::size_t text_size_ = 0;
};

// Compact JSON text; records list their members in declared order, under their write options.
template <class T> std::string to_text(const T& value);
// to_text, emptying the WrittenLists in value as they are written: each part is freed once it
// is copied, so the list and the text are never held whole at the same time.
template <class T> std::string to_text_consuming(T& value);
// The text of to_text, the elements of long lists of records written by up to `workers` pool
// threads at once; for large results. Any thread may call it.
template <class T> std::string to_text_parallel(const T& value, std::size_t workers);
// Pretty JSON text: two-space indentation, "key": value, one member per line.
template <class T> std::string to_pretty_text(const T& value);
// A value tree with the same members as to_text (object members end up sorted by key).
template <class T> nlohmann::json to_value(const T& value);
// Diagnostic form for log lines: `Name { field: value, ... }` with every field.
template <class T> std::string debug_text(const T& value);

// The text of a JSON string or number as the string-or-number rule reads it, or an error
// "invalid type: ..., expected a string or integer"; null gives absent.
Result<std::optional<std::string>> deserialize_string_or_int(const nlohmann::json& value);

// "invalid type: <what the value is>, expected <expected>", as the readers word it; for readers
// a type brings itself (see json_record_impl.h).
std::string invalid_type_text(const nlohmann::json& value, std::string_view expected);

}  // namespace platform::json

#include "platform/json_record_impl.h"
