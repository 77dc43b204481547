// Reading the language model's answer to the classification prompt into a ClassifyOutput:
// genres and tags kept only when they are approved, the age fields with their defaults and
// completed age tags, the Book DNA profile and the top-level themes and tropes. Lenient: once
// the answer is JSON nothing fails; wrong types and unknown values take the defaults.
// Pure functions without state; any number of threads may call them at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "age_rating_resolver/records.h"
#include "book_dna/types.h"
#include "gpt_consolidated/reply.h"
#include "platform/record.h"
#include "platform/result.h"

namespace gpt_consolidated {

// One book's classification; its fields in this order are the cached binary form.
struct ClassifyOutput {
  std::vector<std::string> genres;  // approved genres as the vocabulary writes them, reply order
  std::vector<std::string> tags;    // approved tags, reply order
  age_rating_resolver::AgeRatingOutput age_rating;
  book_dna::BookDNA dna;
  std::vector<std::string> themes;
  std::vector<std::string> tropes;
  bool operator==(const ClassifyOutput&) const = default;
};

// The classification of a reply. Fails only when the text holds no JSON value, with
// "Invalid classification JSON: {reader's error}. Raw: {at most the first 500 bytes}".
platform::Result<ClassifyOutput> parse_classify_response(std::string_view reply);

// The Book DNA profile of the reply's "dna" value; a value that is not an object gives the
// empty profile.
book_dna::BookDNA parse_dna_from_value(const nlohmann::json& dna);

// The member `key` of a DNA object read as enumeration E; none when missing or not one of its
// names.
template <platform::record::Enum E>
std::optional<E> parse_enum(const nlohmann::json& dna, std::string_view key) {
  if (!dna.is_object()) return std::nullopt;
  const auto it = dna.find(key);
  if (it == dna.end()) return std::nullopt;
  return book_dna::read_enum<E>(*it);
}

constexpr auto describe(platform::record::Tag<ClassifyOutput>) {
  using namespace platform::record;
  using T = ClassifyOutput;
  return fields<T>("ClassifyOutput", field("genres", &T::genres, required), field("tags", &T::tags, required),
                   field("age_rating", &T::age_rating, required), field("dna", &T::dna, required),
                   field("themes", &T::themes, required), field("tropes", &T::tropes, required));
}

}  // namespace gpt_consolidated
