// The "dna:" tags of a profile and their merge into a book's tags.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "book_dna/tags.h"

namespace {

using namespace book_dna;
using testing::ElementsAre;
using Tags = std::vector<std::string>;

// A tag is "dna:", the family, and the value. Absent fields and empty lists give none, so an empty
// profile has no tags.
TEST(DnaTags, ProfileToTags) {
  EXPECT_TRUE(dna_to_tags(BookDNA{}).empty());

  BookDNA seven;
  seven.length = Length::Long;
  // "None" is a value here and gets its tag, unlike an absent humor type.
  seven.humor_type = HumorType::None;
  seven.audio_friendliness = 4;
  seven.shelves = {"epic-fantasy", "epic-fantasy"};
  seven.spectrums = {{"dark-light", -4}};
  seven.moods = {{"tension", 8}};
  // The repeated shelf gives two equal tags, and a spectrum keeps its minus sign behind the last
  // colon.
  EXPECT_THAT(dna_to_tags(seven),
              ElementsAre("dna:length:long", "dna:humor:none", "dna:audio-friendliness:4", "dna:shelf:epic-fantasy",
                          "dna:shelf:epic-fantasy", "dna:spectrum:dark-light:-4", "dna:mood:tension:8"));

  // Every family once, in field order, with the value forms of each kind.
  BookDNA all;
  all.length = Length::Short;
  all.pacing = Pacing::Fast;
  all.structure = Structure::FrameStory;
  all.pov = PointOfView::MultiplePov;
  all.series_position = SeriesPosition::SeriesStart;
  all.pub_era = PubEra::MidCentury;
  all.setting = Setting::SpaceStation;
  all.ending_type = EndingType::Hea;
  all.opening_energy = EmotionalEnergy::Low;
  all.ending_energy = EmotionalEnergy::High;
  all.humor_type = HumorType::DryWit;
  all.stakes_level = StakesLevel::Local;
  all.protagonist_count = ProtagonistCount::Duo;
  all.prose_style = ProseStyle::Lyrical;
  all.series_dependency = SeriesDependency::WorksStandalone;
  all.production = Production::FullCast;
  all.narrator_performance = {"theatrical"};
  all.audio_friendliness = 5;
  all.re_listen_value = 2;
  // A score of 0 is present and so produces "dna:violence-level:0".
  all.violence_level = 0;
  all.intimacy_level = 1;
  // An empty text is not skipped; its tag ends at the colon.
  all.shelves = {""};
  all.comp_authors = {"robin-hobb"};
  // Free text goes into the tag unchanged, capitals and blanks included, as does the mood
  // "Wonder".
  all.comp_vibes = {"Space Opera Meets Heist"};
  all.tropes = {"heist"};
  all.themes = {"grief"};
  all.relationship_focus = {"rivals"};
  all.spectrums = {{"action-contemplative", -2}, {"plot-character", 1}, {"world-density", 0}};
  all.moods = {{"Wonder", 10}};
  // ElementsAre checks the order too. Several families have shorter names than their fields, such
  // as "ending" for ending_type and "protagonist" for protagonist_count.
  EXPECT_THAT(dna_to_tags(all),
              ElementsAre("dna:length:short", "dna:pacing:fast", "dna:structure:frame-story", "dna:pov:multiple-pov",
                          "dna:series-position:series-start", "dna:pub-era:mid-century", "dna:setting:space-station",
                          "dna:ending:hea", "dna:opening-energy:low", "dna:ending-energy:high", "dna:humor:dry-wit",
                          "dna:stakes:local", "dna:protagonist:duo", "dna:prose:lyrical",
                          "dna:series-dependency:works-standalone", "dna:production:full-cast",
                          "dna:narrator-performance:theatrical", "dna:audio-friendliness:5", "dna:re-listen-value:2",
                          "dna:violence-level:0", "dna:intimacy-level:1", "dna:shelf:", "dna:comp-author:robin-hobb",
                          "dna:comp-vibe:Space Opera Meets Heist", "dna:trope:heist", "dna:theme:grief",
                          "dna:relationship:rivals", "dna:spectrum:action-contemplative:-2",
                          "dna:spectrum:plot-character:1", "dna:spectrum:world-density:0", "dna:mood:Wonder:10"));
}

// Merging replaces the old profile tags as a set: they are removed first, then the new ones are
// added at the end.
TEST(DnaTags, Merge) {
  struct Case {
    // Only a tag that starts with exactly "dna:" is removed, so "DNA:old" and " dna:x" stay in
    // place. An empty new list still removes the old tags, and new tags are added unchecked, even
    // "not-dna".
    Tags existing, dna, want;
  } cases[] = {
      {{"fantasy", "dna:length:short", "DNA:old", "dna:"}, {"dna:length:long"}, {"fantasy", "DNA:old", "dna:length:long"}},
      {{"a", "dna:pov:second", "b", " dna:x"}, {}, {"a", "b", " dna:x"}},
      {{}, {"dna:x", "not-dna"}, {"dna:x", "not-dna"}},
      {{"dna:x"}, {"dna:x"}, {"dna:x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(merge_dna_tags(c.existing, c.dna), c.want);
}

}  // namespace
