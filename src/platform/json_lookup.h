// Lenient lookups in a JSON value tree, for replies whose members may be missing or of any
// type: a value that is not an object, a missing key and a member of another type all read as
// nothing. (Strict reading of declared records is platform/json_record.h.) Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform::json {

// The member under key, or null when there is none (or object is not an object).
inline const nlohmann::json* member_of(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The member under key when it is a string.
inline std::optional<std::string> text_member(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* m = member_of(object, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

// The string items, in order, of the member under key when it is an array; its other items are
// skipped.
inline std::vector<std::string> text_items(const nlohmann::json& object, std::string_view key) {
  std::vector<std::string> out;
  const nlohmann::json* m = member_of(object, key);
  if (!m || !m->is_array()) return out;
  for (const nlohmann::json& item : *m)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

// The member under key when it is a whole number from 0 to 2^64-1.
inline std::optional<std::uint64_t> unsigned_member(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* m = member_of(object, key);
  if (!m) return std::nullopt;
  if (m->is_number_unsigned()) return m->get<std::uint64_t>();
  if (m->is_number_integer() && m->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(m->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace platform::json
