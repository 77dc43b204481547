/*
 * Runs the lookups of platform::json over one table, so that each row states what every one of
 * them gives for the same value and key. A lookup that finds a member of another kind yields
 * nullopt or an empty vector, and a value that is no object behaves like an object without the
 * key.
 */
#include "platform/json_lookup.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
namespace pj = platform::json;

// Each lookup against one object holding every kind of member, plus values that are not objects.
TEST(JsonLookup, MembersOfTheWantedKindOnly) {
  // The list mixes kinds so that its row shows text_items keeping just the strings, in order: x
  // and y stay, while the w inside the nested object is not reached.
  const json object = {
      {"text", "a"},       {"empty", ""},   {"number", 5},    {"negative", -2},     {"fraction", 1.5},
      {"flag", true},      {"null", nullptr}, {"list", {"x", 1, nullptr, "y", {{"z", "w"}}}},
      {"texts", json::array()}, {"big", std::numeric_limits<std::uint64_t>::max()},
      {"signed", json(std::int64_t{7})},
  };
  struct Case {
    json value;
    const char* key;
    std::optional<std::string> text;
    std::vector<std::string> items;
    std::optional<std::uint64_t> number;
  };
  const Case cases[] = {
      {object, "text", "a", {}, std::nullopt},
      {object, "empty", "", {}, std::nullopt},
      {object, "number", std::nullopt, {}, 5},
      {object, "signed", std::nullopt, {}, 7},  // a non-negative signed integer in a built tree
      {object, "big", std::nullopt, {}, std::numeric_limits<std::uint64_t>::max()},
      {object, "negative", std::nullopt, {}, std::nullopt},
      {object, "fraction", std::nullopt, {}, std::nullopt},
      {object, "flag", std::nullopt, {}, std::nullopt},
      {object, "null", std::nullopt, {}, std::nullopt},
      {object, "list", std::nullopt, {"x", "y"}, std::nullopt},
      {object, "texts", std::nullopt, {}, std::nullopt},
      {object, "missing", std::nullopt, {}, std::nullopt},
      {json::array({"text", "a"}), "text", std::nullopt, {}, std::nullopt},
      {json("text"), "text", std::nullopt, {}, std::nullopt},
      {json(), "text", std::nullopt, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump() + " " + c.key);
    EXPECT_EQ(pj::text_member(c.value, c.key), c.text);
    EXPECT_EQ(pj::text_items(c.value, c.key), c.items);
    EXPECT_EQ(pj::unsigned_member(c.value, c.key), c.number);
    const json* m = pj::member_of(c.value, c.key);
    // Presence is separate from kind: for the key "null" the pointer is set although the typed
    // lookups give nothing.
    EXPECT_EQ(m != nullptr, c.value.is_object() && c.value.contains(c.key));
    if (m) {
      // Guarded by m, since at() throws when the key is absent.
      EXPECT_EQ(*m, c.value.at(c.key));
    }
  }
}

}  // namespace
