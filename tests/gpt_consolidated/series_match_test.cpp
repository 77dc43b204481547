#include "gpt_consolidated/series_match.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

namespace gc = gpt_consolidated;
using Strings = std::vector<std::string>;

TEST(NormalizeSeriesName, Table) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"The Ember Vale Chronicles (Books 1-3)", "ember vale"},
      {"the", "the"},        // the article needs its space
      {"Series", "series"},  // the trailing words need their leading space
      {"A Song Novels", "song"},
      {"An Ember Saga", "ember"},
      {"The A Team Books", "team"},  // "the " then "a " both go
      {"Ember-Vale: Rise!", "ember vale rise"},
      {"Ember Novel Series", "ember novel"},  // " novel" was tried before " series" went
      {"Ember Books Series", "ember"},        // " books" comes after " series"
      {"  Glass   Road  ", "glass road"},
      {"(Book 1)", ""},
      {"ÉMBER Vale Trilogy", "émber vale"},  // full Unicode lower case
      {"Salt & Ash / Part", "salt & ash / part"},
      {"The  Ember Series", "ember"},  // the blank left after the article goes in the final join
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gc::normalize_series_name(c.in), c.want) << c.in;
  }
}

TEST(SeriesNamesMatch, Table) {
  struct Case {
    std::string a, b;
    bool want;
  };
  const Case cases[] = {
      {"The Ember Vale Chronicles", "Ember Vale", true},   // equal keys
      {"Ember Vale", "Ember Vales", true},                 // contained, 10/11
      {"Ember Vale", "Ember Vale Legacy", false},          // contained, 10/17 < 0.6, no word test
      {"red stone path", "stone red path", true},          // same words
      {"red stone path", "red stone road", false},         // 2 of 4 words
      {"(Book 1)", "  ", true},                            // both keys empty
      {"(Book 1)", "Ember", false},                        // empty key against a non-empty one
      {"Ember", "Ember Vale Rising Tide Tales", false},    // contained but short, word share not tried
      {"Glass Road", "The Glass Road Series", true},
      {"Nights Saga", "Saga Nights", false},               // "nights" inside "saga nights": 6/11 < 0.6
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gc::series_names_match(c.a, c.b), c.want) << c.a << " | " << c.b;
    EXPECT_EQ(gc::series_names_match(c.b, c.a), c.want) << "symmetric: " << c.b << " | " << c.a;
  }
}

TEST(FindCanonicalSeriesName, Table) {
  struct Case {
    Strings names;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{"Ember Vale (Books 1-3)"}, "Ember Vale (Books 1-3)"},  // one name: no score
      {{"Ember Vale", "The Ember Vale Series"}, "The Ember Vale Series"},
      {{"Ember Vale (Books 1-3)", "Ember Vale"}, "Ember Vale"},
      {{"Ember Vale", "Vale Ember"}, "Ember Vale"},  // tie: the first
      {{"Vale Ember", "Ember Vale"}, "Vale Ember"},
      {{"Ember Vale Saga", "Ember Vale Novels"}, "Ember Vale Novels"},  // 15 against 17 + 10
      {{"ember vale", "THE EMBER VALE"}, "THE EMBER VALE"},            // the article test is case-blind
  };
  for (const Case& c : cases) EXPECT_EQ(gc::find_canonical_series_name(c.names), c.want);
}

}  // namespace
