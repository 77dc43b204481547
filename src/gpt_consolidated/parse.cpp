/*
 * Converts the model's classification reply into a ClassifyOutput, field by field.
 * parse_classify_response extracts and parses the JSON, fills genres, tags and age rating, and
 * hands the "dna" member to parse_dna_from_value. Its one failure is a reply that does not parse;
 * past that point a missing or wrongly typed scalar gives a default or stays empty, and a
 * malformed spectrum or mood entry is skipped without losing its neighbours.
 */
#include "gpt_consolidated/parse.h"

#include <algorithm>
#include <cstdint>

#include "age_rating_resolver/reply.h"
#include "gpt_consolidated/reply.h"
#include "platform/json_lookup.h"
#include "platform/json_record.h"
#include "platform/text.h"

namespace gpt_consolidated {
namespace {

constexpr std::size_t kRawExcerptBytes = 500;
constexpr std::uint8_t kMaxScore = 5;

using platform::json::text_items;

// obj[key] when it is a string, else `fallback`.
std::string string_or(const nlohmann::json& obj, std::string_view key, std::string fallback) {
  // Covers a reply whose top level is an array or a plain value: it yields the fallback like a
  // missing key.
  if (!obj.is_object()) return fallback;
  const auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// The low 8 bits of obj[key] when it is a non-negative integer.
std::optional<std::uint8_t> low_byte(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  const auto it = obj.find(key);
  // Negative numbers, fractions and numbers written as strings all give none.
  if (it == obj.end() || !it->is_number_unsigned()) return std::nullopt;
  // Larger values wrap instead of failing: 300 gives 44.
  return static_cast<std::uint8_t>(it->get<std::uint64_t>() & 0xFF);
}

// A 0..5 score: the low 8 bits of a non-negative integer, then at most 5.
std::optional<std::uint8_t> score(const nlohmann::json& obj, std::string_view key) {
  auto v = low_byte(obj, key);
  // The cap comes after the cut to 8 bits, so 9 gives 5 but 258 gives 2. A missing value stays
  // empty and does not become 0.
  if (v) *v = std::min(*v, kMaxScore);
  return v;
}

std::vector<book_dna::SpectrumValue> spectrums_of(const nlohmann::json& dna) {
  std::vector<book_dna::SpectrumValue> out;
  const auto it = dna.find("spectrums");
  if (it == dna.end() || !it->is_array()) return out;
  for (const auto& item : *it) {
    if (!item.is_object()) continue;
    const auto dim = item.find("dimension");
    const auto value = item.find("value");
    // An entry needs a text dimension and some value; the type of the value is tested next.
    if (dim == item.end() || !dim->is_string() || value == item.end()) continue;
    std::int64_t v;
    // Tested first because is_number_integer is also true for unsigned numbers, which would then
    // skip the range check.
    if (value->is_number_unsigned()) {
      const auto u = value->get<std::uint64_t>();
      // Beyond this limit the number has no int64 equivalent, so the entry is dropped.
      if (u > static_cast<std::uint64_t>(INT64_MAX)) continue;
      v = static_cast<std::int64_t>(u);
    } else if (value->is_number_integer()) {
      v = value->get<std::int64_t>();
    } else {
      // Fractions, strings and null drop the entry.
      continue;
    }
    // The low 8 bits read as a two's-complement byte: 200 gives -56.
    out.push_back({dim->get<std::string>(), static_cast<std::int8_t>(static_cast<std::uint8_t>(v & 0xFF))});
  }
  return out;
}

// Works like spectrums_of, but intensity stays an unsigned byte and is not held to the 0..5 range:
// 7 stays 7. Entries keep the reply's order, and repeated moods are all kept.
std::vector<book_dna::MoodIntensity> moods_of(const nlohmann::json& dna) {
  std::vector<book_dna::MoodIntensity> out;
  const auto it = dna.find("moods");
  if (it == dna.end() || !it->is_array()) return out;
  for (const auto& item : *it) {
    if (!item.is_object()) continue;
    const auto mood = item.find("mood");
    if (mood == item.end() || !mood->is_string()) continue;
    const auto intensity = low_byte(item, "intensity");
    if (!intensity) continue;
    out.push_back({mood->get<std::string>(), *intensity});
  }
  return out;
}

}  // namespace

book_dna::BookDNA parse_dna_from_value(const nlohmann::json& v) {
  using namespace book_dna;
  BookDNA d;
  // Anything but an object, null included, gives a BookDNA with its initial values.
  if (!v.is_object()) return d;
  d.length = parse_enum<Length>(v, "length");
  d.pacing = parse_enum<Pacing>(v, "pacing");
  d.structure = parse_enum<Structure>(v, "structure");
  d.pov = parse_enum<PointOfView>(v, "pov");
  d.series_position = parse_enum<SeriesPosition>(v, "series_position");
  d.pub_era = parse_enum<PubEra>(v, "pub_era");
  d.setting = parse_enum<Setting>(v, "setting");
  d.ending_type = parse_enum<EndingType>(v, "ending_type");
  d.opening_energy = parse_enum<EmotionalEnergy>(v, "opening_energy");
  d.ending_energy = parse_enum<EmotionalEnergy>(v, "ending_energy");
  d.humor_type = parse_enum<HumorType>(v, "humor_type");
  d.stakes_level = parse_enum<StakesLevel>(v, "stakes_level");
  d.protagonist_count = parse_enum<ProtagonistCount>(v, "protagonist_count");
  d.prose_style = parse_enum<ProseStyle>(v, "prose_style");
  d.series_dependency = parse_enum<SeriesDependency>(v, "series_dependency");
  d.production = parse_enum<Production>(v, "production");
  d.narrator_performance = text_items(v, "narrator_performance");
  // These four go through score and so end within 0..5 or empty.
  d.audio_friendliness = score(v, "audio_friendliness");
  d.re_listen_value = score(v, "re_listen_value");
  d.violence_level = score(v, "violence_level");
  d.intimacy_level = score(v, "intimacy_level");
  d.shelves = text_items(v, "shelves");
  d.comp_authors = text_items(v, "comp_authors");
  d.comp_vibes = text_items(v, "comp_vibes");
  d.tropes = text_items(v, "tropes");
  d.themes = text_items(v, "themes");
  d.relationship_focus = text_items(v, "relationship_focus");
  d.spectrums = spectrums_of(v);
  d.moods = moods_of(v);
  return d;
}

platform::Result<ClassifyOutput> parse_classify_response(std::string_view reply) {
  // Of a key given twice the last value counts, as for any generic JSON value.
  const std::string body = extract_json(reply);
  auto written = platform::json::parse_written(body);
  if (!written) {
    // Cuts a long reply at 500 bytes or slightly before, so that the excerpt in the error does not
    // end inside a multi-byte character.
    const std::string_view raw = reply.substr(0, platform::text::floor_char_boundary(reply, kRawExcerptBytes));
    return platform::Err{"Invalid classification JSON: " + written.error() + ". Raw: " + std::string(raw)};
  }
  const nlohmann::json v = platform::json::tree_of(written.value());

  ClassifyOutput out;
  out.genres = approved_genres_in(text_items(v, "genres"));
  out.tags = approved_tags_in(text_items(v, "tags"));

  // Stays false when the flag is missing or not a boolean, which leads to "not-for-kids" below.
  bool kids = false;
  if (v.is_object())
    if (const auto it = v.find("intended_for_kids"); it != v.end() && it->is_boolean()) kids = it->get<bool>();
  std::vector<std::string> age_tags = text_items(v, "age_tags");
  // An audience tag the model gave itself wins over the flag: "for-kids" in the list stays even if
  // intended_for_kids is false.
  const bool has_audience = std::any_of(age_tags.begin(), age_tags.end(), [](const std::string& t) {
    return t == "for-kids" || t == "not-for-kids";
  });
  // Done before ensure_required_tags, so that call receives a list that already holds an audience
  // tag.
  if (!has_audience) age_tags.emplace_back(kids ? "for-kids" : "not-for-kids");

  auto& age = out.age_rating;
  age.age_category = string_or(v, "age_category", "Adult");
  // Uses low_byte because ages run past 5; score would turn 12 into 5. Unlike the text fields
  // around it, a missing age has no default.
  age.min_age = low_byte(v, "min_age");
  age.content_rating = string_or(v, "content_rating", "PG");
  age.age_tags = age_rating_resolver::ensure_required_tags(age_tags);
  age.confidence = string_or(v, "age_confidence", "medium");
  age.reasoning = string_or(v, "age_reasoning", "");
  age.sources_used = {"gpt_consolidated"};
  age.intended_for_kids = kids;

  // A "dna" key holding null still assigns a BookDNA with initial values; without the key the
  // member is left untouched.
  if (v.is_object())
    if (const auto it = v.find("dna"); it != v.end()) out.dna = parse_dna_from_value(*it);
  // Themes and tropes are taken as the model wrote them, without the approval step that genres and
  // tags pass through.
  out.themes = text_items(v, "themes");
  out.tropes = text_items(v, "tropes");
  return out;
}

}  // namespace gpt_consolidated
