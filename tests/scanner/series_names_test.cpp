/*
 * Checks, with tables of inputs and expected results, how a series name is reduced to its bare
 * form and when a series is refused for a book. The reduction is compared by its return value
 * alone. The refusal has two results, a boolean and a printed line, so its cases run under a
 * stdout capture. The two functions are tested apart, with no output of one passed to the other.
 * Several rows stand in near pairs, one on each side of a limit, so a changed limit or rule order
 * shows up at that edge.
 */
#include "scanner/processor/series_names.h"

#include <gtest/gtest.h>

#include <string>

namespace scanner::processor {
namespace {

// With a single " - " either side may be kept: "Ember - Part One Story" keeps the left one, "Tales
// of Ember - The Harbor Saga" the right one, which then also loses " Saga". A name with two dashes
// stays whole. The endings include their leading space, which is why "Saga" alone survives and "
// Series" is only trimmed.
TEST(NormalizeSeriesName, ReducesToTheBareName) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Mistwood Chronicles (Book 3)", "Mistwood"},
      {"Ember Saga, Book 2", "Ember"},
      {"Harbor Series", "Harbor"},
      {"Harbor Saga Series", "Harbor"},  // " Series" first, then " Saga"
      {"The Harbor Series", "The Harbor"},
      {"Ember Collection Books", "Ember Collection"},  // each ending tested once, in order
      {"Ember TRILOGY", "Ember"},                      // endings ignore letter case
      {"Saga", "Saga"},
      {" Series", "Series"},
      {"", ""},
      {"  Ember (Books 1-3)  ", "Ember"},
      {"Ember(Book 2)", "Ember"},
      {"Ember - Book 2", "Ember"},
      {"Ember- Book 2", "Ember"},
      {"Ember (book 2)", "Ember (book 2)"},  // markers are case-sensitive
      {"Ember, ", "Ember"},
      {"Ember,, Book 4", "Ember"},  // marker cut, then one trailing comma
      {"Tales of Ember - Saga of the Harbor", "Saga of the Harbor"},
      {"Tales of Ember - The Harbor Saga", "The Harbor"},
      {"Ember - Part One Story", "Ember"},
      {"Ember Tales - The Chronicle", "The Chronicle"},
      {"A - B - C", "A - B - C"},
      {"Long Name - X", "X"},
      {"Abc - Xyz", "Abc"},
      {"Harry Potter and the Goblet of Fire", "Harry Potter"},
      {"harry potter", "harry potter"},  // the book-title form needs " and the "
      {"Stormlight Archive Series", "The Stormlight Archive"},
      {"the stormlight archive (Book 2)", "The Stormlight Archive"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_series_name(c.in), c.want) << c.in;
}

// The rule order is visible in "The Ember": against the title "Ember" it is refused as matching
// the title, against "Anything" as too short after "the". The overlap is a ratio of lengths:
// "Tides of Ember Harbor" has 21 characters of the title's 26, which is 81% and refused, while 14
// of 21 is 67% and passes. Digits work alike: 3 of 7 in "Vol 123" is too many, 2 of 7 in "Book 12"
// is not.
TEST(IsValidSeries, RejectsWithTheReasonOfTheFirstRuleThatApplies) {
  struct Case {
    std::string series, title;
    std::string log;  // the rejection line, or "" when the series is valid
  } cases[] = {
      {"Series", "Any Title", "   ⚠️ Rejecting series 'Series' - invalid/placeholder value\n"},
      {"Box Set", "Any Title", "   ⚠️ Rejecting series 'Box Set' - invalid/placeholder value\n"},
      {"12345", "Any Title", "   ⚠️ Rejecting series '12345' - invalid/placeholder value\n"},
      {"Ab", "Any Title", "   ⚠️ Rejecting series 'Ab' - too short\n"},
      {" Ab ", "Any Title", "   ⚠️ Rejecting series ' Ab ' - too short\n"},
      {"Vol 123", "Any Title", "   ⚠️ Rejecting series 'Vol 123' - too many numbers\n"},
      {"Book 12", "Any Title", ""},  // 2 / 7 digits
      {"Ember & Ash", "Ember and Ash",
       "   ⚠️ Rejecting series 'Ember & Ash' - matches title 'Ember and Ash' (no sequence)\n"},
      {"Salt&Pepper", "SALT AND PEPPER",
       "   ⚠️ Rejecting series 'Salt&Pepper' - matches title 'SALT AND PEPPER' (no sequence)\n"},
      {"The Ember", "Ember", "   ⚠️ Rejecting series 'The Ember' - matches title 'Ember' (no sequence)\n"},
      {"Ember Isle", "The Ember Isle",
       "   ⚠️ Rejecting series 'Ember Isle' - matches title 'The Ember Isle' (no sequence)\n"},
      {"Tides of Ember Harbor", "Tides of Ember Harbor Book",
       "   ⚠️ Rejecting series 'Tides of Ember Harbor' - too similar to full title (81% overlap)\n"},
      {"Tides of Ember", "Tides of Ember Harbor", ""},  // 14 / 21
      {"The Silver Harbor Tide", "Silver Harbor Tides",
       "   ⚠️ Rejecting series 'The Silver Harbor Tide' - too similar to title (95% overlap)\n"},
      {"Tales", "Anything", "   ⚠️ Rejecting series 'Tales' - sub-series indicator (not standalone)\n"},
      {"Rincewind", "Anything",
       "   ⚠️ Rejecting series 'Rincewind' - sub-series indicator (not standalone)\n"},
      {"Winter Tales", "Anything", ""},
      {"The Ember", "Anything", "   ⚠️ Rejecting series 'The Ember' - too short with 'the' prefix\n"},
      {"The Harbor", "Anything", ""},
      {"Harbor Lights: The Long Road to Ember Hal", "Anything",
       "   ⚠️ Rejecting series 'Harbor Lights: The Long Road to Ember Hal' - looks like full "
       "title with subtitle\n"},
      {"Harbor Lights: The Long Road to Ember Ha", "Anything", ""},    // 40 bytes
      {"Harbor Lights Saga: The Long Road to Ember", "Anything", ""},  // names a saga
      {"Harbor Lights - The Long Road to Ember Hall", "Anything",
       "   ⚠️ Rejecting series 'Harbor Lights - The Long Road to Ember Hall' - looks like full "
       "title with subtitle\n"},
      {"Ocean Fact Tracker", "Ocean Friends",
       "   ⚠️ Rejecting series 'Ocean Fact Tracker' - companion series but title 'Ocean Friends' "
       "is not a companion book\n"},
      {"Ocean Fact Tracker", "Ocean Friends Fact Guide", ""},
      {"Ocean Fact Tracker", "A Research Guide to Whales", ""},
      {"Harbor Lights", "The Quiet Shore", ""},
  };
  // These two lengths guard the table itself: the subtitle rule changes between 40 and 41 bytes,
  // so an edit to either text that moved it off the edge would be noticed here.
  ASSERT_EQ(std::string("Harbor Lights: The Long Road to Ember Hal").size(), 41u);
  ASSERT_EQ(std::string("Harbor Lights: The Long Road to Ember Ha").size(), 40u);
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    bool valid = is_valid_series(c.series, c.title);
    std::string out = testing::internal::GetCapturedStdout();
    // The log field carries both expectations: an empty text means the series is valid and also
    // that nothing may be printed for it.
    EXPECT_EQ(valid, c.log.empty()) << c.series << " / " << c.title;
    EXPECT_EQ(out, c.log) << c.series << " / " << c.title;
  }
}

}  // namespace
}  // namespace scanner::processor
