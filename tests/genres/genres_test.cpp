/*
 * Pins down the genre and tag rules with tables of inputs and expected results, from the mapping
 * of a single text up to the policies that order and cap whole lists and the tags derived from a
 * book's length and audience. The tables run through loops of EXPECT checks, so one failing row
 * does not hide the rows after it. The tests share no changing state, but they do lean on the
 * vocabulary tables of the library. Containment is settled by position in those tables, and some
 * tests address tags by index, so reordering or inserting entries can change results here without
 * any change to the rules.
 */
#include "genres.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

namespace {

using Strings = std::vector<std::string>;
using Opt = std::optional<std::string>;

TEST(MapGenreBasic, TableOfInputs) {
  struct Case {
    const char* input;
    Opt want;
  };
  // Case and outer white space are ignored. When no exact name or alias fits, containment works in
  // both directions: "Thrillers" contains Thriller, while "Drama" lies inside Dramatized. "Martial
  // Arts" becomes Art only because those letters occur in it, and "Biographies" gets nothing
  // because no entry contains it or is contained in it.
  const Case cases[] = {
      {"  FANTASY  ", "Fantasy"},
      {"Sci-Fi", "Science Fiction"},
      {"Teen", "Young Adult"},
      {"picture books", "Children's 3-5"},
      {"cookbook", "Food & Cooking"},
      {"Health", "Health & Wellness"},
      {"Audiobook", std::nullopt},
      {"Audio Book", std::nullopt},
      {"unabridged", std::nullopt},
      {"", std::nullopt},
      {" \t ", std::nullopt},
      // Containment takes the earliest position of the vocabulary.
      {"Young Adult Fantasy", "Fantasy"},
      {"Romance / Fantasy", "Romance"},
      {"Martial Arts", "Art"},
      {"Drama", "Dramatized"},
      {"Thrillers", "Thriller"},
      {"a", "Literary Fiction"},
      {"Biographies", std::nullopt},
      {"Poetry", std::nullopt},
      {"Space", std::nullopt},
      // Unicode white space is trimmed and non-ASCII text is lower-cased in full.
      {"\u00a0Horror\u3000", "Horror"},
      {"\u00a0Sci-Fi\u2003", "Science Fiction"},
      {"FANTASY\u00c9", "Fantasy"},
      {"\u00c9PIC", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(genres::map_genre_basic(c.input), c.want) << c.input;
}

TEST(MapGenreBasic, EveryApprovedGenreMapsToItself) {
  // An exact name has to win over containment. Otherwise a longer name such as "Children's 3-5"
  // could be taken for the shorter "Children's" inside it.
  for (std::string_view g : genres::APPROVED_GENRES) {
    EXPECT_EQ(genres::map_genre_basic(g), std::string(g));
  }
}

TEST(MapTag, TableOfInputs) {
  struct Case {
    const char* input;
    Opt want;
  };
  // The exact form is lower case with spaces turned into hyphens, and containment follows in both
  // directions. That is plain letter matching: "heart-warming" holds "war", "YA" lies inside
  // "royal-romance" and "80s" inside "1980s". "Heart Warming" does not end up at "war" like its
  // hyphenated twin, so an alias has to be looked up before the spaces are replaced.
  const Case cases[] = {
      {"Enemies to Lovers", "enemies-to-lovers"},
      {"Heart Warming", "heartwarming"},
      {"Short", "under-5-hours"},
      {"long", "over-20-hours"},
      {"Medium", "10-15-hours"},
      {"heart-warming", "war"},
      {"space", "space-opera"},
      {"YA", "royal-romance"},
      {"Rated PG-13", "rated-pg"},
      {"80s", "1980s"},
      {"  Slow Burn ", "slow-burn"},
      {"dna:mood:dark:7", "dark"},
      {"PG-13", std::nullopt},
      {"spicy", std::nullopt},
      {"dna:pacing:fast", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      // Only U+0020 becomes a hyphen; other inner white space stays and blocks the exact form.
      {"Slow\u00a0Burn", std::nullopt},
      {"\u2003Short\u00a0", "under-5-hours"},
  };
  for (const Case& c : cases) EXPECT_EQ(genres::map_tag(c.input), c.want) << c.input;
}

TEST(OwnTags, TheUsersTagsAreThoseNoRunDecides) {
  struct Case {
    const char* tag;
    bool own;
  };
  // Containing a decided tag is not enough to be decided: "reread" belongs to the policy,
  // "to-reread" to the user. The DNA, age and rating kinds are wider than the vocabulary, so
  // "age-teens-extra" and even a bare "dna:" count as decided.
  const Case cases[] = {
      {"favorites", true},        {"to-reread", true},      {"Signed, Numbered", true}, {"book club", true},
      {"Own: Audible", true},     {"keepme", true},         {"pub-2000s", true},
      {"epic-fantasy", false},    {"Slow Burn", false},     {"reread", false},  // the policy maps these
      {"dna:pace:slow", false},   {"dna:", false},          {"age-adult", false},       {"age-rec-16", false},
      {"rated-pg13", false},      {"rated-x", false},       {"for-kids", false},        {"not-for-kids", false},
      {"age-teens-extra", false},
  };
  for (const Case& c : cases) EXPECT_EQ(genres::is_own_tag(c.tag), c.own) << c.tag;
}

TEST(OwnTags, ARunReplacesTheDecidedKindsAndKeepsTheUsersTagsAfterItsOwn) {
  // Mixes three decided tags (thriller, dna:pace:slow, age-adult) with four of the user's own,
  // interleaved so that a change of order would show.
  const Strings book = {"favorites", "thriller", "Signed, Numbered", "dna:pace:slow", "book club", "age-adult",
                        "Own: Audible"};
  struct Case {
    const char* name;
    Strings decided;
    Strings want;
  };
  // In the first row the run's three tags come first and the four own tags follow in book order.
  // In the second an empty result leaves the book untouched, decided tags included, so a run that
  // yields nothing wipes nothing. In the third "book club" takes the place the run gave it and is
  // not repeated, and the doubled "cozy" shrinks to one.
  const Case cases[] = {
      {"decided, then own tags in order",
       {"cozy", "dna:pacing:fast", "age-teens"},
       {"cozy", "dna:pacing:fast", "age-teens", "favorites", "Signed, Numbered", "book club", "Own: Audible"}},
      {"no decided tag keeps every tag", {}, book},
      {"an own tag the run names is listed once",
       {"book club", "cozy", "cozy"},
       {"book club", "cozy", "favorites", "Signed, Numbered", "Own: Audible"}},
  };
  for (const Case& c : cases) EXPECT_EQ(genres::merge_run_tags(c.decided, book), c.want) << c.name;
  // The counterpart of the merge: the old tags that a run with results removes, in book order.
  EXPECT_EQ(genres::replaced_tags(book), (Strings{"thriller", "dna:pace:slow", "age-adult"}));
}

TEST(MapTag, EveryApprovedTagMapsToItself) {
  // Guards the exact lookup ahead of containment here too: "heartwarming" has "war" inside it and
  // must still come back whole.
  for (std::string_view t : genres::APPROVED_TAGS) EXPECT_EQ(genres::map_tag(t), std::string(t));
}

TEST(Vocabulary, TablesHoldTheirCounts) {
  // The set counts distinct tags, so the second "survival" checked below does not add to the 310.
  std::set<std::string_view> distinct(genres::APPROVED_TAGS.begin(), genres::APPROVED_TAGS.end());
  EXPECT_EQ(distinct.size(), 310u);
  EXPECT_EQ(std::count(genres::APPROVED_TAGS.begin(), genres::APPROVED_TAGS.end(), "survival"), 2);
  std::set<std::string_view> aliases;
  for (const auto& a : genres::GENRE_ALIASES) {
    // insert reports false for a key already present. A repeated alias would leave one of its two
    // rows without effect or make the result depend on lookup order.
    EXPECT_TRUE(aliases.insert(a.alias).second) << "alias twice: " << a.alias;
    // An alias may have an empty genre and then has no target to check. Any other target must map
    // to itself, so that mapping a result again changes nothing.
    if (!a.genre.empty()) {
      EXPECT_EQ(genres::map_genre_basic(a.genre), std::string(a.genre));
    }
  }
  for (const auto& a : genres::TAG_ALIASES) EXPECT_EQ(genres::map_tag(a.alias), std::string(a.tag));
}

TEST(SplitCombinedGenres, TableOfInputs) {
  struct Case {
    Strings input;
    Strings want;
  };
  // Each text is split by one kind of separator only: slash before comma, comma before ampersand.
  // "Horror / Thriller, Crime" therefore keeps "Thriller, Crime" together, and "Mystery, Thriller
  // & Suspense" keeps its ampersand. Blank pieces are dropped, and repeats are found without
  // regard to case, the first spelling staying.
  const Case cases[] = {
      {{"Mystery, Thriller & Suspense"}, {"Mystery", "Thriller & Suspense"}},
      {{"Science Fiction & Fantasy"}, {"Science Fiction", "Fantasy"}},
      {{"fantasy", "Fantasy", " FANTASY "}, {"fantasy"}},
      {{"Horror / Thriller, Crime"}, {"Horror", "Thriller, Crime"}},
      {{"Horror /  / Crime", "", "  "}, {"Horror", "Crime"}},
      {{"Rock & Roll & Blues"}, {"Rock", "Roll", "Blues"}},
      {{}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(genres::split_combined_genres(c.input), c.want);
}

TEST(GenrePolicy, WithSplitOrdersAndCaps) {
  struct Case {
    Strings input;
    Strings want;
  };
  // Audience and broad genres move behind the specific ones, and then the list is cut to three. In
  // the third row the inputs map to Young Adult, Children's, Middle Grade and Mystery; Mystery
  // moves to the front and Middle Grade falls off the end. Approved names that contain an
  // ampersand, such as "Health & Wellness", must survive the split, while "Science Fiction &
  // Fantasy" becomes two genres.
  const Case cases[] = {
      {{"Fiction", "Fantasy", "Young Adult", "Romance"}, {"Fantasy", "Romance", "Young Adult"}},
      {{"Young Adult", "Non-Fiction", "History"}, {"History", "Young Adult", "Non-Fiction"}},
      {{"Teen", "Children", "Middle Grade", "Mystery"}, {"Mystery", "Young Adult", "Children's"}},
      {{"Health & Wellness"}, {"Health & Wellness"}},
      {{"Food & Cooking"}, {"Food & Cooking"}},
      {{"Religion & Spirituality"}, {"Religion & Spirituality"}},
      {{"Parenting & Family"}, {"Parenting & Family"}},
      {{"Science Fiction & Fantasy"}, {"Science Fiction", "Fantasy"}},
      {{"Audiobook", "Poetry", "  ", "Unabridged"}, {}},
      {{"Adult", "Literary", "Non Fiction", "Horror"}, {"Horror", "Adult", "Literary Fiction"}},
      {{}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(genres::enforce_genre_policy_with_split(c.input), c.want);
}

TEST(GenrePolicy, BasicDoesNotSplit) {
  // The whole text goes through containment, where "fantasy" (earlier in the table) wins.
  EXPECT_EQ(genres::enforce_genre_policy_basic(Strings{"Science Fiction & Fantasy"}),
            Strings{"Fantasy"});
  // "Sci-Fi" and "Science Fiction" differ as text, so the repeat is only visible after mapping.
  EXPECT_EQ(genres::enforce_genre_policy_basic(Strings{"Sci-Fi", "Science Fiction", "Horror"}),
            (Strings{"Science Fiction", "Horror"}));
}

// Collects n distinct approved tags in table order, starting at index from. Tags with "-hours" are
// left out because one of them would stop append_length_tag from adding its own. The table must
// hold enough other tags from that index on, since the loop ends only once n are found.
Strings first_tags(std::size_t n, std::size_t from = 0) {
  Strings out;
  for (std::size_t i = from; out.size() < n; ++i) {
    std::string t(genres::APPROVED_TAGS[i]);
    if (t.find("-hours") == std::string::npos && std::find(out.begin(), out.end(), t) == out.end())
      out.push_back(t);
  }
  return out;
}

TEST(TagPolicy, MapsDedupesAndCaps) {
  const Strings twenty = first_tags(20);
  // Tags past the fifteenth are cut from the end, so input order decides which ones stay.
  EXPECT_EQ(genres::enforce_tag_policy(twenty), Strings(twenty.begin(), twenty.begin() + 15));
  EXPECT_EQ(genres::enforce_tag_policy(Strings{"slow burn", "Slow-Burn", "spicy", "Cozy"}),
            (Strings{"slow-burn", "cozy"}));
  // Duplicates after mapping do not count towards the cap.
  Strings with_repeats = {"cozy", "COZY", " cozy "};
  // The three spellings of cozy take one place together, which leaves fourteen for the other tags.
  // Counting before removing repeats would give a shorter list.
  with_repeats.insert(with_repeats.end(), twenty.begin(), twenty.end());
  const Strings got = genres::enforce_tag_policy(with_repeats);
  ASSERT_EQ(got.size(), 15u);
  EXPECT_EQ(std::count(got.begin(), got.end(), "cozy"), 1);
  // The plain policy maps "dna:" tags like any other text.
  EXPECT_EQ(genres::enforce_tag_policy(Strings{"dna:mood:dark:7", "dna:pacing:fast"}),
            Strings{"dark"});
}

TEST(TagPolicy, DnaTagsPassThroughAfterTheCap) {
  Strings input = first_tags(20);
  // Placed among the first fifteen on purpose: it must neither use up a place under the cap nor
  // keep its position.
  input.insert(input.begin() + 3, "dna:pace:fast");
  input.push_back("dna:mood:dark:7");
  input.push_back("dna:pace:fast");  // kept twice: no de-duplication of DNA tags
  // The prefix test is case-sensitive, so this one is handled as ordinary text and does not join
  // the DNA tags at the end.
  input.push_back("DNA:pacing:fast");
  const Strings got = genres::enforce_tag_policy_with_dna(input);
  Strings want = first_tags(15);
  // Fifteen mapped tags plus three DNA tags give eighteen, with the DNA tags in input order.
  want.insert(want.end(), {"dna:pace:fast", "dna:mood:dark:7", "dna:pace:fast"});
  EXPECT_EQ(got, want);
  // A "dna:" prefix is tested on the raw text, without trimming.
  EXPECT_EQ(genres::enforce_tag_policy_with_dna(Strings{" dna:mood:dark:7"}), Strings{"dark"});
}

TEST(TagsComplete, TableOfLists) {
  struct Case {
    Strings tags;
    bool want;
  };
  // A complete list needs an age group, a rating and a recommended age, in any order and among
  // other tags. The recommended age must be a known one, so "age-rec-14" and "age-rec-all" count
  // but "age-rec-3" and "age-rec-0" do not. Case matters, as "Age-Teens" shows, because stored
  // tags are compared without mapping.
  const Case cases[] = {
      {{"age-teens", "rated-pg13", "age-rec-14"}, true},
      {{"age-teens", "rated-pg13", "age-rec-3"}, false},
      {{"age-teens", "rated-pg13", "age-rec-0"}, false},
      {{"Age-Teens", "rated-pg13", "age-rec-14"}, false},
      {{"cozy", "age-rec-all", "rated-x", "age-middle-grade"}, true},
      {{"age-adult", "age-rec-18"}, false},
      {{}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(genres::are_tags_complete(c.tags), c.want);
}

TEST(LengthTag, MinutesAndTags) {
  struct Case {
    double seconds;
    std::uint32_t minutes;
    const char* tag;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The rows come in pairs around each limit: 17999 seconds are 299 whole minutes and still under
  // five hours, 18000 are 300 and belong to the next tag. Fractions are cut off. Negative and NaN
  // lengths give 0, and lengths too large for 32 bits stop at 4294967295, which 257698037700
  // seconds reach exactly (4294967295 times 60).
  const Case cases[] = {
      {17999, 299, "under-5-hours"},   {18000, 300, "5-10-hours"},
      {35999, 599, "5-10-hours"},      {36000, 600, "10-15-hours"},
      {53999, 899, "10-15-hours"},     {54000, 900, "15-20-hours"},
      {71999, 1199, "15-20-hours"},    {72000, 1200, "over-20-hours"},
      {3600.5, 60, "under-5-hours"},   {-5000, 0, "under-5-hours"},
      {nan, 0, "under-5-hours"},       {1e300, 4294967295u, "over-20-hours"},
      {257698037700.0, 4294967295u, "over-20-hours"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(genres::duration_minutes(c.seconds), c.minutes) << c.seconds;
    EXPECT_EQ(genres::length_tag_for_minutes(genres::duration_minutes(c.seconds)), c.tag)
        << c.seconds;
  }
}

TEST(LengthTag, AppendRule) {
  struct Case {
    Strings tags;
    std::optional<double> seconds;
    Strings want;
  };
  Strings fifteen = first_tags(15);
  // The length tag is added on top of a full list of fifteen, so it has to be appended after the
  // tag cap is applied, not before.
  Strings sixteen = fifteen;
  sixteen.push_back("over-20-hours");
  // A tag containing "-hours" blocks the addition even if it disagrees with the length: 100
  // seconds would give "under-5-hours", yet "10-15-hours" stays. The user's "my-3-hours" blocks it
  // as well. Without a length nothing is added.
  const Case cases[] = {
      {{"cozy"}, std::nullopt, {"cozy"}},
      {{}, 36000, {"10-15-hours"}},
      {{"10-15-hours"}, 100, {"10-15-hours"}},
      {{"cozy", "my-3-hours"}, 100000, {"cozy", "my-3-hours"}},
      {fifteen, 72000, sixteen},
  };
  for (const Case& c : cases) {
    // The rule changes the list in place, so it works on a copy of the constant row.
    Strings got = c.tags;
    genres::append_length_tag(got, c.seconds);
    EXPECT_EQ(got, c.want);
  }
}

TEST(Ratings, TableOfBooks) {
  struct Case {
    Strings genres;
    Strings tags;
    bool is_explicit;
    const char* title;
    Opt description;
    Opt category;
    Opt rating;
    Strings new_tags;
  };
  // Category and rating are decided separately, so either may be missing, and each one present
  // adds its tag, the age first. The explicit flag lifts "Children's" to R but leaves the category
  // alone. The tag "clean" gives Fantasy a PG, while Thriller keeps its PG-13, so the genre
  // outranks that tag. Stronger wording goes before weaker: "Graphic Violence" gives R and "Some
  // Violence" PG-13. In the last row the picture book wins over the older audiences named beside
  // it.
  const Case cases[] = {
      {{}, {}, false, "", std::nullopt, std::nullopt, std::nullopt, {}},
      {{"Children's 3-5"}, {}, false, "", std::nullopt, "Childrens", "G",
       {"age-childrens", "rated-g"}},
      {{"Teen 13-17"}, {}, false, "", std::nullopt, "Teens", "PG", {"age-teens", "rated-pg"}},
      {{"Middle Grade"}, {}, false, "", std::nullopt, "Childrens", "G",
       {"age-childrens", "rated-g"}},
      {{"New Adult"}, {}, false, "", std::nullopt, "Young Adult", "PG-13",
       {"age-young-adult", "rated-pg13"}},
      {{"Young Adult", "Romance"}, {}, false, "", std::nullopt, "Young Adult", "PG-13",
       {"age-young-adult", "rated-pg13"}},
      {{"Horror"}, {}, false, "", std::nullopt, "Adult", "R", {"age-adult", "rated-r"}},
      {{"Mystery"}, {}, false, "", std::nullopt, "Adult", "PG-13", {"age-adult", "rated-pg13"}},
      {{"Romance"}, {}, false, "", std::nullopt, "Adult", "PG-13", {"age-adult", "rated-pg13"}},
      {{"Erotic Romance"}, {}, false, "", std::nullopt, "Adult", "X", {"age-adult", "rated-x"}},
      {{"Children's"}, {}, true, "", std::nullopt, "Childrens", "R",
       {"age-childrens", "rated-r"}},
      {{"Fantasy"}, {}, false, "", std::nullopt, std::nullopt, std::nullopt, {}},
      {{"children"}, {}, false, "", std::nullopt, std::nullopt, "G", {"rated-g"}},
      {{}, {}, false, "Bedtime Stories for Kids", std::nullopt, "Childrens", "G",
       {"age-childrens", "rated-g"}},
      {{}, {}, false, "", "a novel for young adult readers", "Teens", "PG",
       {"age-teens", "rated-pg"}},
      {{"Fantasy"}, {"Graphic Violence"}, false, "", std::nullopt, std::nullopt, "R",
       {"rated-r"}},
      {{"Thriller"}, {"clean"}, false, "", std::nullopt, "Adult", "PG-13",
       {"age-adult", "rated-pg13"}},
      {{"Fantasy"}, {"clean"}, false, "", std::nullopt, std::nullopt, "PG", {"rated-pg"}},
      {{"Fantasy"}, {}, false, "", "Contains MATURE THEMES", std::nullopt, "PG-13",
       {"rated-pg13"}},
      {{" horror"}, {}, false, "", std::nullopt, "Adult", "R", {"age-adult", "rated-r"}},
      {{" teen"}, {}, false, "", std::nullopt, std::nullopt, std::nullopt, {}},
      {{"YA"}, {"Adult Content"}, false, "", std::nullopt, "Young Adult", "X",
       {"age-young-adult", "rated-x"}},
      {{"Fantasy"}, {"Some Violence"}, false, "", std::nullopt, std::nullopt, "PG-13",
       {"rated-pg13"}},
      {{"Fantasy"}, {"Explicit"}, false, "", std::nullopt, std::nullopt, "X", {"rated-x"}},
      {{"Fantasy"}, {"Steamy"}, false, "", std::nullopt, std::nullopt, "R", {"rated-r"}},
      {{"Fantasy"}, {"Mild Steam"}, false, "", std::nullopt, std::nullopt, "PG-13",
       {"rated-pg13"}},
      {{"Fantasy"}, {"Family Friendly"}, false, "", std::nullopt, std::nullopt, "PG",
       {"rated-pg"}},
      {{"Bedtime Fables"}, {}, false, "", std::nullopt, "Childrens", "G",
       {"age-childrens", "rated-g"}},
      {{"Fantasy"}, {}, false, "", "Picture book about ages 8-12 and young adult readers",
       "Childrens", "G", {"age-childrens", "rated-g"}},
  };
  for (const Case& c : cases) {
    const genres::Ratings got =
        genres::determine_ratings_with_tags(c.genres, c.tags, c.is_explicit, c.title,
                                            c.description);
    // The first row has no genres, and indexing an empty vector is undefined, hence the test
    // before genres[0].
    const std::string label = (c.genres.empty() ? std::string("-") : c.genres[0]) + " / " +
                              c.title + " / " + c.description.value_or("-");
    EXPECT_EQ(got.age_category, c.category) << label;
    EXPECT_EQ(got.content_rating, c.rating) << label;
    EXPECT_EQ(got.tags, c.new_tags) << label;
  }
}

TEST(TagCategories, RowsAndMembership) {
  const auto cats = genres::tag_categories();
  ASSERT_EQ(cats.size(), 21u);
  std::size_t total = 0;
  std::set<std::string_view> names;
  std::set<std::string_view> holding_survival;
  // "in-series" and the audience and rating tags belong to no category.
  std::set<std::string_view> outside = {genres::APPROVED_TAGS[276]};
  // Indexes 280 to 304 are 25 tags, which with the one at 276 make 26. The size check below fails
  // if two of them are the same text.
  for (std::size_t i = 280; i <= 304; ++i) outside.insert(genres::APPROVED_TAGS[i]);
  ASSERT_EQ(outside.size(), 26u);
  for (const auto& c : cats) {
    names.insert(c.name);
    // Counts memberships rather than distinct tags, so "survival" adds two.
    total += c.tags.size();
    for (std::string_view t : c.tags) {
      EXPECT_FALSE(outside.contains(t)) << t;
      if (t == "survival") holding_survival.insert(c.name);
      // The Series row is exempt because it holds names that map_tag does not return unchanged,
      // such as "series-starter".
      if (c.name != "Series") {
        EXPECT_EQ(genres::map_tag(t), std::string(t)) << t;
      }
    }
  }
  // As many names as rows means that no category name is used twice.
  EXPECT_EQ(names.size(), 21u);
  EXPECT_EQ(total, 291u);
  EXPECT_EQ(holding_survival, (std::set<std::string_view>{"Story Tropes", "Themes"}));
  const auto series = std::find_if(cats.begin(), cats.end(),
                                   [](const auto& c) { return c.name == "Series"; });
  // Has to stop the test here, because the next check dereferences the iterator.
  ASSERT_NE(series, cats.end());
  EXPECT_NE(std::find(series->tags.begin(), series->tags.end(), "series-starter"),
            series->tags.end());
  EXPECT_FALSE(genres::map_tag("series-starter") == std::optional<std::string>("series-starter"));
}

}  // namespace
