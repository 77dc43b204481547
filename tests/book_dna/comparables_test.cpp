// Self-referential comparables, and their clean-up in cached profiles.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "book_dna/comparables.h"
#include "cache/cache.h"
#include "cache/keys.h"
#include "platform/binary.h"
#include "support/test_support.h"

namespace {

using namespace book_dna;
using testing::ElementsAre;
using Items = std::vector<std::string>;

// Anything that is not a letter or digit separates words, including the curly apostrophe in
// Zola’s, which leaves "s" as a word of its own. Lower-casing covers accented letters as well.
TEST(DnaComparables, Words) {
  EXPECT_THAT(normalize_to_words("Q.R. Holloway-Penn"), ElementsAre("q", "r", "holloway", "penn"));
  EXPECT_THAT(normalize_to_words("  ÉMILE\tZola’s  No. 7 "), ElementsAre("émile", "zola", "s", "no", "7"));
  EXPECT_TRUE(normalize_to_words("").empty());

  // A reference word also counts inside a longer slug word, so "glass" matches "glasswork" in any
  // letter case. Common words such as "the" and "with" are ignored, but "book" is not, which is
  // why bookshop-romance matches. With no reference words nothing matches.
  struct Case {
    const char* slug;
    Items words;
    bool want;
  } cases[] = {
      {"glasswork-heist", {"glass", "harbor"}, true},
      {"the-long-dark", {"the", "book", "of"}, false},
      {"bookshop-romance", {"the", "book"}, true},
      {"GLASSWORK", {"glass"}, true},
      {"with-a-twist", {"with"}, false},
      {"anything", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(slug_contains_reference(c.slug, c.words), c.want) << c.slug;
}

// Vibes are checked against words of the title, author and series, while comparable authors are
// checked against the author's name alone: Ember Road removes ember-road-meets-heist but leaves
// the author ember-lane.
TEST(DnaComparables, StripOneProfile) {
  struct Case {
    const char* title;
    const char* author;
    std::optional<std::string> series;
    // Short names need the whole name: for Ky Ro, ky-ro goes in any case but ky-rowan stays. For
    // Q.R. Holloway-Penn, the joined form and the surname part penn are both caught, while the
    // initials alone do not condemn qr-smith. The connecting word "meets" is not held against the
    // title Meet Me There, though "meeting" is. An empty author slug is dropped even when the book
    // has no author.
    Items vibes, authors, want_vibes, want_authors;
  } cases[] = {
      {"Glass Harbor", "Ilsa Varden", std::nullopt,
       {"glasswork-heist", "salt-and-harbor-noir", "cozy-mystery-meets-space-opera"}, {"varden-ilsa", "n-k-jemisin"},
       {"cozy-mystery-meets-space-opera"}, {"n-k-jemisin"}},
      {"The Book of Quiet Tides", "X Y", std::nullopt, {"the-long-dark", "bookshop-romance"}, {},
       {"the-long-dark"}, {}},
      {"Meet Me There", "X Y", std::nullopt, {"noir-meets-fantasy", "meeting-of-minds"}, {}, {"noir-meets-fantasy"}, {}},
      {"T", "Ky Ro", std::nullopt, {}, {"ky-ro", "ky-rowan", "KY-RO"}, {}, {"ky-rowan"}},
      {"T", "Q.R. Holloway-Penn", std::nullopt, {}, {"qr-hollowaypenn", "ada-penn", "qr-smith"}, {}, {"qr-smith"}},
      {"T", "Lu Wo", std::string("Ember Road"), {"ember-road-meets-heist", "heist-meets-"}, {"ember-lane"},
       {"heist-meets-"}, {"ember-lane"}},
      {"T", "", std::nullopt, {}, {"", "someone"}, {}, {"someone"}},
      {"Dune", "Frank Herbert", std::nullopt, {"quiet-magic"}, {"ursula-le-guin"}, {"quiet-magic"}, {"ursula-le-guin"}},
  };
  for (const auto& c : cases) {
    BookDNA d;
    d.comp_vibes = c.vibes;
    d.comp_authors = c.authors;
    d.shelves = {"space-opera"};
    strip_self_referential_comps(d, c.title, c.author, c.series);
    EXPECT_EQ(d.comp_vibes, c.want_vibes) << c.title << " / " << c.author;
    EXPECT_EQ(d.comp_authors, c.want_authors) << c.title << " / " << c.author;
    // Shelves are outside the clean-up and must come through as they were.
    EXPECT_THAT(d.shelves, ElementsAre("space-opera"));
  }
}

class DnaMigration : public testing::Test {
 protected:
  // The cache is reopened inside the temporary home before each test and again while that home
  // still exists, so no entries carry over.
  void SetUp() override { cache::testing::reopen(); }
  void TearDown() override { cache::testing::reopen(); }
  test_support::ScopedHome home_;
};

BookDNA with_comps(Items vibes, Items authors) {
  BookDNA d;
  // A field the clean-up has no business with; checking it after the migration shows that
  // rewriting an entry keeps the rest of the profile.
  d.pacing = Pacing::Slow;
  d.comp_vibes = std::move(vibes);
  d.comp_authors = std::move(authors);
  return d;
}

TEST_F(DnaMigration, CleansRequestedBooksOnly) {
  const std::string harbor = cache::key_dna("Glass Harbor", "Ilsa Varden");
  const std::string clean = cache::key_dna("Dune", "Frank Herbert");
  const std::string broken = cache::key_dna("Broken", "Nobody");
  const std::string other = cache::key_dna("Not Asked", "Ilsa Varden");
  ASSERT_TRUE(cache::set(harbor, with_comps({"glasswork-heist", "harbor-lights", "quiet-noir"},
                                            {"ilsa-varden", "tana-french"})).ok());
  ASSERT_TRUE(cache::set(clean, with_comps({"sand-and-spice-opera"}, {"ursula-le-guin"})).ok());
  // Bytes that do not decode as a profile. The migration has to count this entry and leave it
  // exactly as it is.
  ASSERT_TRUE(cache::set_bytes(broken, "\x02not a profile").ok());
  ASSERT_TRUE(cache::set(other, with_comps({"ilsa-varden-vibes"}, {"ilsa-varden"})).ok());
  ASSERT_TRUE(cache::set("dna_v2_123", with_comps({"glasswork"}, {})).ok());
  // Kept as raw bytes, so the later comparison would notice even a rewrite with equal content.
  // This entry names its own author but is not in the requested list.
  const auto before_other = cache::get_bytes(other);

  const std::vector<MigrateDnaCacheBook> none;
  // With no books requested nothing is touched, yet the first number is already 4: it describes
  // the cache and does not depend on the list.
  EXPECT_EQ(migrate_cached_dna(none), (DnaMigrationResult{4, 0, 0, 0, 0}));

  const std::vector<MigrateDnaCacheBook> books = {
      {"glass harbor", "ilsa varden", std::nullopt}, {"Dune", "Frank Herbert", std::string("Dune")},
      {"Broken", "Nobody", std::nullopt},
      // The same key as the first book: its series is the one used.
      {"  GLASS HARBOR ", "Ilsa Varden\t", std::string("Quiet")}};
  // One profile is changed: it loses three vibes, glasswork-heist, harbor-lights and quiet-noir,
  // and one author, ilsa-varden. The final 1 is the unreadable entry, which is reported again on a
  // repeated run because it stays in place. The first and last books share a key, since keys
  // ignore letter case and outer whitespace, so that profile is counted once.
  EXPECT_EQ(migrate_cached_dna(books), (DnaMigrationResult{4, 1, 3, 1, 1}));

  auto cleaned = cache::get<BookDNA>(harbor);
  ASSERT_TRUE(cleaned.has_value());
  EXPECT_EQ(cleaned->comp_vibes, Items{});  // glass, harbor, and quiet from the series
  EXPECT_EQ(cleaned->comp_authors, Items{"tana-french"});
  EXPECT_EQ(cleaned->pacing, Pacing::Slow);
  EXPECT_EQ(cache::get<BookDNA>(clean), with_comps({"sand-and-spice-opera"}, {"ursula-le-guin"}));
  EXPECT_EQ(cache::get_bytes(broken), std::optional<std::string>("\x02not a profile"));
  EXPECT_EQ(cache::get_bytes(other), before_other);
  EXPECT_EQ(cache::get<BookDNA>("dna_v2_123"), with_comps({"glasswork"}, {}));

  // A second run finds nothing left to clean.
  EXPECT_EQ(migrate_cached_dna(books), (DnaMigrationResult{4, 0, 0, 0, 1}));
}

}  // namespace
