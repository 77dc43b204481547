/*
 * Turns a model's reply into a BookDNA. cut_out isolates the JSON text, which is parsed into a
 * tree, and small readers then pull out one kind of field each: enumerations, scores, closed word
 * lists, spectrums and moods. The readers are lenient, so an unusable value costs only that field
 * or entry. The reply as a whole is refused when its JSON cannot be parsed or when it determines
 * nothing.
 */
#include "book_dna/parse.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "platform/json_lookup.h"
#include "platform/json_record.h"
#include "platform/text.h"

namespace book_dna {
namespace {

// Looked for before the plain fence, which is a prefix of it: matching the plain one first would
// leave the word "json" in front of the object.
constexpr std::string_view kOpenFence = "```json";
constexpr std::string_view kFence = "```";

// The JSON text of a reply: the inside of its code fence, or the whole reply; trimmed.
std::string cut_out(std::string_view reply) {
  std::string_view s = reply;
  if (auto at = s.find(kOpenFence); at != std::string_view::npos) {
    s.remove_prefix(at + kOpenFence.size());
    s = s.substr(0, s.find(kOpenFence));
    // Without a closing fence find gives npos and substr keeps the rest, so an unclosed block
    // still reaches the JSON parser. Text around a closed block is dropped: "Here: ```json {} ```
    // Done" leaves "{}".
    s = s.substr(0, s.find(kFence));
  } else if (auto first = s.find(kFence); first != std::string_view::npos) {
    s.remove_prefix(first + kFence.size());
    s = s.substr(0, s.find(kFence));
  }
  return platform::text::trim(s);
}

using platform::json::member_of;

// A JSON integer as a signed 64-bit number; none for anything else (fractions, larger values).
std::optional<std::int64_t> as_i64(const nlohmann::json& v) {
  // In nlohmann::json is_number_integer is also true for unsigned numbers, so those are excluded
  // here and range-checked below. A value of -2 leaves through this line, an unsigned 5 through
  // the next branch.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    // Checked before the cast, since a value above the signed maximum would turn negative and then
    // be clamped to -5 instead of being ignored.
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

// A non-negative JSON integer; none for anything else.
std::optional<std::uint64_t> as_u64(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  return std::nullopt;
}

// Matching is exact, so a capital letter or a blank in place of a hyphen loses the word. Kept
// words stay in the reply's order, repeats included; a missing or non-array member gives an empty
// list.
template <std::size_t N>
std::vector<std::string> closed_list(const nlohmann::json& reply, std::string_view name,
                                     const std::array<std::string_view, N>& words) {
  std::vector<std::string> out;
  const nlohmann::json* m = member_of(reply, name);
  if (!m || !m->is_array()) return out;
  for (const auto& item : *m) {
    if (!item.is_string()) continue;
    const auto& s = item.get_ref<const std::string&>();
    if (std::find(words.begin(), words.end(), s) != words.end()) out.push_back(s);
  }
  return out;
}

std::optional<std::uint8_t> score(const nlohmann::json& reply, std::string_view name) {
  const nlohmann::json* m = member_of(reply, name);
  if (!m) return std::nullopt;
  auto n = as_u64(*m);
  if (!n) return std::nullopt;
  // The cap comes before the narrowing: 9 becomes 5, and 256 also becomes 5 where a bare cast
  // would give 0.
  return static_cast<std::uint8_t>(std::min<std::uint64_t>(*n, 5));
}

template <class E>
std::optional<E> enum_field(const nlohmann::json& reply, std::string_view name) {
  const nlohmann::json* m = member_of(reply, name);
  return m ? read_enum<E>(*m) : std::nullopt;
}

// The reply's valid spectrum entries, then the missing dimensions at 0, then only the known
// dimensions, clamped. `from_reply` tells whether any kept entry came from the reply itself.
std::vector<SpectrumValue> spectrums(const nlohmann::json& reply, bool& from_reply) {
  // Values stay 64-bit until they are clamped, so 300 ends as 5 and does not wrap round.
  std::vector<std::pair<std::string, std::int64_t>> entries;
  if (const nlohmann::json* m = member_of(reply, "spectrums"); m && m->is_array()) {
    for (const auto& e : *m) {
      const nlohmann::json* dim = member_of(e, "dimension");
      const nlohmann::json* val = member_of(e, "value");
      if (!dim || !dim->is_string() || !val) continue;
      if (auto v = as_i64(*val)) entries.emplace_back(dim->get<std::string>(), *v);
    }
  }
  // Marks the border between the reply's entries and the zeros added next; the last loop uses it
  // to tell them apart.
  const std::size_t given = entries.size();
  for (std::string_view d : SPECTRUM_DIMENSIONS) {
    if (std::none_of(entries.begin(), entries.end(), [&](const auto& e) { return e.first == d; }))
      entries.emplace_back(std::string(d), 0);
  }
  std::vector<SpectrumValue> out;
  from_reply = false;
  // Say the reply gives dark-light -9 and an unknown "spice" 3. `given` is 2, the six other
  // dimensions are added at 0, "spice" is dropped here, and seven entries remain with dark-light
  // at -5.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto& [dim, v] = entries[i];
    if (std::find(SPECTRUM_DIMENSIONS.begin(), SPECTRUM_DIMENSIONS.end(), dim) == SPECTRUM_DIMENSIONS.end()) continue;
    // Set only after the name check, so a reply holding nothing but unknown dimensions does not
    // count as having given spectrums.
    from_reply = from_reply || i < given;
    out.push_back({std::move(dim), static_cast<std::int8_t>(std::clamp<std::int64_t>(v, -5, 5))});
  }
  return out;
}

std::vector<MoodIntensity> moods(const nlohmann::json& reply) {
  std::vector<MoodIntensity> out;
  const nlohmann::json* m = member_of(reply, "moods");
  if (!m || !m->is_array()) return out;
  for (const auto& e : *m) {
    const nlohmann::json* mood = member_of(e, "mood");
    const nlohmann::json* intensity = member_of(e, "intensity");
    if (!mood || !mood->is_string() || !intensity) continue;
    auto n = as_u64(*intensity);
    if (!n) continue;
    // An intensity of 0 becomes 1 and 15 becomes 10, whereas a negative or fractional one has
    // already dropped its entry.
    out.push_back({mood->get<std::string>(), static_cast<std::uint8_t>(std::clamp<std::uint64_t>(*n, 1, 10))});
  }
  return out;
}

// True when the profile holds anything besides spectrums.
bool determines_more_than_spectrums(const BookDNA& d) {
  // Compares with an empty profile that has the same spectrums. They must be left out of the
  // comparison because spectrums() fills in zeros even for an empty reply.
  BookDNA bare;
  bare.spectrums = d.spectrums;
  return !(d == bare);
}

}  // namespace

std::optional<EmotionalEnergy> parse_enum_field(const nlohmann::json& reply, std::string_view name) {
  return enum_field<EmotionalEnergy>(reply, name);
}

platform::Result<BookDNA> parse_dna_response(std::string_view reply) {
  auto written = platform::json::parse_written(cut_out(reply));
  if (!written.ok()) return platform::Err{"Invalid JSON from GPT: " + written.error()};
  // Of a key given twice, the later value counts.
  const nlohmann::json r = platform::json::tree_of(written.value());

  BookDNA d;
  // An enumeration field that is missing stays empty and does not fail the reply.
  d.length = enum_field<Length>(r, "length");
  d.pacing = enum_field<Pacing>(r, "pacing");
  d.structure = enum_field<Structure>(r, "structure");
  d.pov = enum_field<PointOfView>(r, "pov");
  d.series_position = enum_field<SeriesPosition>(r, "series_position");
  d.pub_era = enum_field<PubEra>(r, "pub_era");
  d.setting = enum_field<Setting>(r, "setting");
  d.ending_type = enum_field<EndingType>(r, "ending_type");
  d.opening_energy = parse_enum_field(r, "opening_energy");
  d.ending_energy = parse_enum_field(r, "ending_energy");
  d.humor_type = enum_field<HumorType>(r, "humor_type");
  d.stakes_level = enum_field<StakesLevel>(r, "stakes_level");
  d.protagonist_count = enum_field<ProtagonistCount>(r, "protagonist_count");
  d.prose_style = enum_field<ProseStyle>(r, "prose_style");
  d.series_dependency = enum_field<SeriesDependency>(r, "series_dependency");
  d.production = enum_field<Production>(r, "production");
  d.narrator_performance = closed_list(r, "narrator_performance", ALLOWED_NARRATOR_PERFORMANCES);
  d.audio_friendliness = score(r, "audio_friendliness");
  d.re_listen_value = score(r, "re_listen_value");
  d.violence_level = score(r, "violence_level");
  d.intimacy_level = score(r, "intimacy_level");
  d.shelves = closed_list(r, "shelves", ALLOWED_SHELVES);
  // Comparables are free text with no list to check against; generate_dna removes self-references
  // from them afterwards.
  d.comp_authors = platform::json::text_items(r, "comp_authors");
  d.comp_vibes = platform::json::text_items(r, "comp_vibes");
  d.tropes = closed_list(r, "tropes", ALLOWED_TROPES);
  d.themes = closed_list(r, "themes", ALLOWED_THEMES);
  d.relationship_focus = closed_list(r, "relationship_focus", ALLOWED_RELATIONSHIPS);
  // Needed by the check at the end: "{}" yields zero-filled spectrums, so the profile looks filled
  // although this flag stays false, and the reply is refused.
  bool spectrums_given = false;
  d.spectrums = spectrums(r, spectrums_given);
  d.moods = moods(r);

  // A reply that determines nothing would be cached for ever as if it were a profile.
  if (!spectrums_given && !determines_more_than_spectrums(d))
    return platform::Err{"Invalid JSON from GPT: the reply holds no Book DNA fields"};
  return d;
}

}  // namespace book_dna
