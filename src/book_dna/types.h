// The Book DNA profile of one book: the record, its 15 enumerations with their wire words, the
// closed word lists of its list fields, and the enumeration readers the model replies go
// through. The JSON and cache (binary) forms come from the declarations below. Pure data and
// pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/record.h"

namespace book_dna {

// A new enumerator also needs a row in the matching describe below. read_enum walks only those
// rows, so without one no reply could produce the value.
enum class Length { Short, Medium, Long, Epic };
enum class Pacing { Slow, Measured, Moderate, Fast, Breakneck };
enum class Structure { Linear, Nonlinear, MultipleTimeline, FrameStory, Epistolary, ReverseChronological };
// Says who tells the story; the number of main characters is a separate field, ProtagonistCount.
enum class PointOfView { FirstPerson, CloseThird, OmniscientThird, MultiplePov, Second };
// The place of the book within a series. Whether it can be read alone is held separately in
// SeriesDependency, so the two can vary independently.
enum class SeriesPosition { Standalone, SeriesStart, MidSeries, SeriesEnd };
enum class PubEra { Classic, MidCentury, Modern, Contemporary };
// One value per book: the profile holds a single optional Setting, and MultipleSettings stands for
// a book that has several.
enum class Setting {
  Urban, Suburban, Rural, Wilderness, SpaceStation, Spaceship, FantasyWorld, Historical,
  PostApocalyptic, Underwater, Underground, School, Military, SmallTown, MultipleSettings,
  SecondaryWorld, CityState, Arctic, Desert, Tropical
};
enum class EndingType { Hea, Hfn, Bittersweet, Ambiguous, Open, Tragic, Cathartic };
// Shared by two profile fields, opening_energy and ending_energy, so a change here affects both.
enum class EmotionalEnergy { Low, Medium, High };
// None is a determined answer and gives the tag "dna:humor:none"; an undetermined humor is an
// absent optional and gives no tag.
enum class HumorType { DryWit, Absurdist, DarkComedy, Satirical, CozyBanter, Physical, None };
enum class StakesLevel { Personal, Local, National, Global, Cosmic };
enum class ProtagonistCount { Solo, Duo, Ensemble, OmniscientMany };
enum class ProseStyle { Sparse, Conversational, Lyrical, Dense, Journalistic };
enum class SeriesDependency { FullyStandalone, WorksStandalone, NeedsPrior, MustStartAtOne };
enum class Production { SingleVoice, DualNarrator, FullCast, Dramatized };

// One scored dimension: a word of SPECTRUM_DIMENSIONS and a value in -5..5.
struct SpectrumValue {
  // A plain string, so the type itself does not hold it to SPECTRUM_DIMENSIONS; whoever fills it
  // must keep to that list.
  std::string dimension;
  // Signed because the scale runs both ways from 0. It is an 8-bit character type on common
  // platforms, so widen it to int before printing, as dna_to_tags does.
  std::int8_t value = 0;
  bool operator==(const SpectrumValue&) const = default;
};

// One weighted mood (as a rule a word of MOODS) with an intensity in 1..10.
struct MoodIntensity {
  std::string mood;
  // The default 0 lies outside the 1..10 range, so a default-constructed mood is not yet a valid
  // one and must be given an intensity.
  std::uint8_t intensity = 0;
  bool operator==(const MoodIntensity&) const = default;
};

// The profile. An absent optional or an empty list means "not determined". The field order is
// the order of the cache form and of the tags.
struct BookDNA {
  // The optional keeps "unknown" apart from the first enumerator: Length::Short has the value 0,
  // which a bare enum could not tell from an unset field.
  std::optional<Length> length;
  std::optional<Pacing> pacing;
  std::optional<Structure> structure;
  std::optional<PointOfView> pov;
  std::optional<SeriesPosition> series_position;
  std::optional<PubEra> pub_era;
  std::optional<Setting> setting;
  std::optional<EndingType> ending_type;
  std::optional<EmotionalEnergy> opening_energy;
  std::optional<EmotionalEnergy> ending_energy;
  std::optional<HumorType> humor_type;
  std::optional<StakesLevel> stakes_level;
  std::optional<ProtagonistCount> protagonist_count;
  std::optional<ProseStyle> prose_style;
  std::optional<SeriesDependency> series_dependency;
  std::optional<Production> production;
  std::vector<std::string> narrator_performance;
  // Optional for the same reason as the enumerations: a score of 0 and no score are different, and
  // dna_to_tags writes the first but not the second.
  std::optional<std::uint8_t> audio_friendliness;
  std::optional<std::uint8_t> re_listen_value;
  std::optional<std::uint8_t> violence_level;
  std::optional<std::uint8_t> intimacy_level;
  std::vector<std::string> shelves;
  // Free text: no closed list is declared for comparison authors or for comp_vibes below, unlike
  // shelves, tropes and themes.
  std::vector<std::string> comp_authors;
  std::vector<std::string> comp_vibes;
  std::vector<std::string> tropes;
  std::vector<std::string> themes;
  std::vector<std::string> relationship_focus;
  // A vector rather than one member per dimension, so the type allows missing, repeated or
  // reordered dimensions, and each entry becomes its own tag.
  std::vector<SpectrumValue> spectrums;
  std::vector<MoodIntensity> moods;
  // Lists compare element by element in order, so two profiles with the same tropes in a different
  // order are unequal.
  bool operator==(const BookDNA&) const = default;
};

// The closed word lists (exact, case-sensitive).
extern const std::array<std::string_view, 5> ALLOWED_NARRATOR_PERFORMANCES;
extern const std::array<std::string_view, 7> ALLOWED_RELATIONSHIPS;
extern const std::array<std::string_view, 81> ALLOWED_SHELVES;
extern const std::array<std::string_view, 50> ALLOWED_THEMES;
extern const std::array<std::string_view, 50> ALLOWED_TROPES;
// -5 is the first pole, +5 the second; in this order.
extern const std::array<std::string_view, 7> SPECTRUM_DIMENSIONS;
// Offered to the model; replies may name other moods.
extern const std::array<std::string_view, 19> MOODS;

// The enumeration reader: a JSON string equal to a wire word, or an object whose only member
// is a wire word set to null, gives that variant; anything else gives absent.
template <platform::record::Enum E>
std::optional<E> read_enum(const nlohmann::json& value) {
  // A view into `value`, either its string or its member key, so nothing is copied; it is used
  // only before the function returns, while `value` is still alive.
  std::string_view word;
  if (value.is_string()) {
    // get_ref gives a reference to the stored string. A get<std::string>() here would make a
    // temporary and leave the view dangling.
    word = value.get_ref<const std::string&>();
  } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    // {"fast": null} reads as "fast", while {"fast": 1} and {"fast": null, "slow": null} are
    // refused. The size test comes before begin() is dereferenced, which an empty object would not
    // allow.
    word = value.begin().key();
  } else {
    return std::nullopt;
  }
  // Exact comparison with the wire word alone: for Pacing "fast" matches, but "Fast" does not,
  // although the same row holds that spelling as its third entry.
  for (const auto& v : platform::record::desc<E>.list)
    if (v.text == word) return v.value;
  // A string that is no wire word ends here, so an unknown word and a wrong JSON type look the
  // same to the caller.
  return std::nullopt;
}

// The wire word of a value ("multiple-pov"); empty for a value outside the table.
template <platform::record::Enum E>
std::string variant_name(E value) {
  // The index is checked before use because an enum can hold a number that has no enumerator, for
  // instance after a cast. PointOfView::MultiplePov sits at index 3 of its list, which gives
  // "multiple-pov".
  const std::size_t i = platform::record::index_of(value);
  return i < platform::record::desc<E>.size ? std::string(platform::record::desc<E>.list[i].text) : std::string();
}

// ---- declarations ----

constexpr auto describe(platform::record::Tag<Length>) {
  // The Tag parameter carries no data; its type selects the overload. Each row holds the value,
  // the wire word that read_enum matches and variant_name returns, and the enumerator's spelling.
  // Changing a wire word changes both the accepted replies and the tags.
  return platform::record::variants<Length>(
      "Length", {{Length::Short, "short", "Short"}, {Length::Medium, "medium", "Medium"},
                 {Length::Long, "long", "Long"}, {Length::Epic, "epic", "Epic"}});
}
// Rows stand in enumerator order, as in the other tables; keep them so, since variant_name finds
// the word by position.
constexpr auto describe(platform::record::Tag<Pacing>) {
  return platform::record::variants<Pacing>(
      "Pacing", {{Pacing::Slow, "slow", "Slow"}, {Pacing::Measured, "measured", "Measured"},
                 {Pacing::Moderate, "moderate", "Moderate"}, {Pacing::Fast, "fast", "Fast"},
                 {Pacing::Breakneck, "breakneck", "Breakneck"}});
}
constexpr auto describe(platform::record::Tag<Structure>) {
  using S = Structure;
  // Wire words join their parts with hyphens, so "multiple timeline" and "multiple_timeline" both
  // read as absent.
  return platform::record::variants<S>(
      "Structure", {{S::Linear, "linear", "Linear"}, {S::Nonlinear, "nonlinear", "Nonlinear"},
                    {S::MultipleTimeline, "multiple-timeline", "MultipleTimeline"},
                    {S::FrameStory, "frame-story", "FrameStory"}, {S::Epistolary, "epistolary", "Epistolary"},
                    {S::ReverseChronological, "reverse-chronological", "ReverseChronological"}});
}
constexpr auto describe(platform::record::Tag<PointOfView>) {
  using P = PointOfView;
  // The words are not uniform: it is "first-person" but plain "second", so "second-person" is
  // refused.
  return platform::record::variants<P>(
      "PointOfView", {{P::FirstPerson, "first-person", "FirstPerson"}, {P::CloseThird, "close-third", "CloseThird"},
                      {P::OmniscientThird, "omniscient-third", "OmniscientThird"},
                      {P::MultiplePov, "multiple-pov", "MultiplePov"}, {P::Second, "second", "Second"}});
}
constexpr auto describe(platform::record::Tag<SeriesPosition>) {
  using P = SeriesPosition;
  // "standalone" belongs to this type alone; SeriesDependency has "fully-standalone" and
  // "works-standalone", and neither type reads the other's word.
  return platform::record::variants<P>(
      "SeriesPosition", {{P::Standalone, "standalone", "Standalone"}, {P::SeriesStart, "series-start", "SeriesStart"},
                         {P::MidSeries, "mid-series", "MidSeries"}, {P::SeriesEnd, "series-end", "SeriesEnd"}});
}
constexpr auto describe(platform::record::Tag<PubEra>) {
  return platform::record::variants<PubEra>(
      "PubEra", {{PubEra::Classic, "classic", "Classic"}, {PubEra::MidCentury, "mid-century", "MidCentury"},
                 {PubEra::Modern, "modern", "Modern"}, {PubEra::Contemporary, "contemporary", "Contemporary"}});
}
constexpr auto describe(platform::record::Tag<Setting>) {
  using S = Setting;
  // Some words look like list entries elsewhere, such as "post-apocalyptic", which is also a
  // shelf. This table governs only the setting field.
  return platform::record::variants<S>(
      "Setting", {{S::Urban, "urban", "Urban"},
                  {S::Suburban, "suburban", "Suburban"},
                  {S::Rural, "rural", "Rural"},
                  {S::Wilderness, "wilderness", "Wilderness"},
                  {S::SpaceStation, "space-station", "SpaceStation"},
                  {S::Spaceship, "spaceship", "Spaceship"},
                  {S::FantasyWorld, "fantasy-world", "FantasyWorld"},
                  {S::Historical, "historical", "Historical"},
                  {S::PostApocalyptic, "post-apocalyptic", "PostApocalyptic"},
                  {S::Underwater, "underwater", "Underwater"},
                  {S::Underground, "underground", "Underground"},
                  {S::School, "school", "School"},
                  {S::Military, "military", "Military"},
                  {S::SmallTown, "small-town", "SmallTown"},
                  {S::MultipleSettings, "multiple-settings", "MultipleSettings"},
                  {S::SecondaryWorld, "secondary-world", "SecondaryWorld"},
                  {S::CityState, "city-state", "CityState"},
                  {S::Arctic, "arctic", "Arctic"},
                  {S::Desert, "desert", "Desert"},
                  {S::Tropical, "tropical", "Tropical"}});
}
constexpr auto describe(platform::record::Tag<EndingType>) {
  using E = EndingType;
  // "hea" and "hfn" are matched in lower case only; "HEA" reads as absent.
  return platform::record::variants<E>(
      "EndingType", {{E::Hea, "hea", "Hea"}, {E::Hfn, "hfn", "Hfn"}, {E::Bittersweet, "bittersweet", "Bittersweet"},
                     {E::Ambiguous, "ambiguous", "Ambiguous"}, {E::Open, "open", "Open"},
                     {E::Tragic, "tragic", "Tragic"}, {E::Cathartic, "cathartic", "Cathartic"}});
}
constexpr auto describe(platform::record::Tag<EmotionalEnergy>) {
  using E = EmotionalEnergy;
  // "medium" is a Length word too. There is no clash, because read_enum searches only the table of
  // the type it is asked for.
  return platform::record::variants<E>(
      "EmotionalEnergy", {{E::Low, "low", "Low"}, {E::Medium, "medium", "Medium"}, {E::High, "high", "High"}});
}
constexpr auto describe(platform::record::Tag<HumorType>) {
  using H = HumorType;
  // The string "none" gives HumorType::None, whereas a JSON null is neither string nor object and
  // gives absent.
  return platform::record::variants<H>(
      "HumorType", {{H::DryWit, "dry-wit", "DryWit"}, {H::Absurdist, "absurdist", "Absurdist"},
                    {H::DarkComedy, "dark-comedy", "DarkComedy"}, {H::Satirical, "satirical", "Satirical"},
                    {H::CozyBanter, "cozy-banter", "CozyBanter"}, {H::Physical, "physical", "Physical"},
                    {H::None, "none", "None"}});
}
constexpr auto describe(platform::record::Tag<StakesLevel>) {
  using S = StakesLevel;
  return platform::record::variants<S>(
      "StakesLevel", {{S::Personal, "personal", "Personal"}, {S::Local, "local", "Local"},
                      {S::National, "national", "National"}, {S::Global, "global", "Global"},
                      {S::Cosmic, "cosmic", "Cosmic"}});
}
constexpr auto describe(platform::record::Tag<ProtagonistCount>) {
  using P = ProtagonistCount;
  // "omniscient-many" counts protagonists; the similar "omniscient-third" is a PointOfView word
  // and is not accepted here.
  return platform::record::variants<P>(
      "ProtagonistCount", {{P::Solo, "solo", "Solo"}, {P::Duo, "duo", "Duo"}, {P::Ensemble, "ensemble", "Ensemble"},
                           {P::OmniscientMany, "omniscient-many", "OmniscientMany"}});
}
constexpr auto describe(platform::record::Tag<ProseStyle>) {
  using P = ProseStyle;
  return platform::record::variants<P>(
      "ProseStyle", {{P::Sparse, "sparse", "Sparse"}, {P::Conversational, "conversational", "Conversational"},
                     {P::Lyrical, "lyrical", "Lyrical"}, {P::Dense, "dense", "Dense"},
                     {P::Journalistic, "journalistic", "Journalistic"}});
}
constexpr auto describe(platform::record::Tag<SeriesDependency>) {
  using S = SeriesDependency;
  // The number is spelled out: "must-start-at-one" matches and "must-start-at-1" does not.
  return platform::record::variants<S>(
      "SeriesDependency", {{S::FullyStandalone, "fully-standalone", "FullyStandalone"},
                           {S::WorksStandalone, "works-standalone", "WorksStandalone"},
                           {S::NeedsPrior, "needs-prior", "NeedsPrior"},
                           {S::MustStartAtOne, "must-start-at-one", "MustStartAtOne"}});
}
constexpr auto describe(platform::record::Tag<Production>) {
  using P = Production;
  return platform::record::variants<P>(
      "Production", {{P::SingleVoice, "single-voice", "SingleVoice"}, {P::DualNarrator, "dual-narrator", "DualNarrator"},
                     {P::FullCast, "full-cast", "FullCast"}, {P::Dramatized, "dramatized", "Dramatized"}});
}

constexpr auto describe(platform::record::Tag<SpectrumValue>) {
  using namespace platform::record;
  using T = SpectrumValue;
  // Both members are marked required, unlike those of BookDNA: a score without its dimension, or a
  // dimension without its score, says nothing.
  return fields<T>("SpectrumValue", field("dimension", &T::dimension, required), field("value", &T::value, required));
}
constexpr auto describe(platform::record::Tag<MoodIntensity>) {
  using namespace platform::record;
  using T = MoodIntensity;
  // Required for the same reason, and because the intensity's default of 0 is not a valid value to
  // fall back on.
  return fields<T>("MoodIntensity", field("mood", &T::mood, required),
                   field("intensity", &T::intensity, required));
}

// A new profile field must be added to the struct, to this list and to dna_to_tags, which names
// its fields by hand; the compiler does not report one left out. Placing it between existing
// fields changes the order of the cache form.
constexpr auto describe(platform::record::Tag<BookDNA>) {
  using namespace platform::record;
  using T = BookDNA;
  // These are the underscore names of the JSON form, as in "series_position"; the tags use their
  // own hyphenated keys, as in "series-position". No field is marked required, in keeping with
  // absent and empty meaning "not determined".
  return fields<T>("BookDNA", field("length", &T::length), field("pacing", &T::pacing),
                   field("structure", &T::structure), field("pov", &T::pov),
                   field("series_position", &T::series_position), field("pub_era", &T::pub_era),
                   field("setting", &T::setting), field("ending_type", &T::ending_type),
                   field("opening_energy", &T::opening_energy), field("ending_energy", &T::ending_energy),
                   field("humor_type", &T::humor_type), field("stakes_level", &T::stakes_level),
                   field("protagonist_count", &T::protagonist_count), field("prose_style", &T::prose_style),
                   field("series_dependency", &T::series_dependency), field("production", &T::production),
                   field("narrator_performance", &T::narrator_performance),
                   field("audio_friendliness", &T::audio_friendliness),
                   field("re_listen_value", &T::re_listen_value), field("violence_level", &T::violence_level),
                   field("intimacy_level", &T::intimacy_level), field("shelves", &T::shelves),
                   field("comp_authors", &T::comp_authors), field("comp_vibes", &T::comp_vibes),
                   field("tropes", &T::tropes), field("themes", &T::themes),
                   field("relationship_focus", &T::relationship_focus), field("spectrums", &T::spectrums),
                   field("moods", &T::moods));
}

}  // namespace book_dna
