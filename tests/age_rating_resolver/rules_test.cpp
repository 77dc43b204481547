// The age keyword rules: which rule wins for which genres, descriptions and series.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "age_rating_resolver/rules.h"

namespace {

using age_rating_resolver::AgeRatingOutput;
using age_rating_resolver::AggregatedAgeData;
using age_rating_resolver::try_quick_determination;
using Texts = std::vector<std::string>;

// The repeated name is deliberate input: the rules must pass the list on without removing
// duplicates.
const Texts kSources = {"existing_metadata", "Goodreads", "Goodreads"};

// Title, author and publisher are the same for each case. The case "nothing at all" shows that
// they trigger no rule, so a result depends on the genres, descriptions and series given here.
AggregatedAgeData data(Texts genres, Texts descriptions = {}, std::optional<std::string> series = std::nullopt) {
  return {"Any Title", "Any Author", std::move(series), std::move(genres), std::move(descriptions),
          {"Scholastic"}, kSources};
}

// The complete result expected of each rule, numbered by precedence, with a lower number winning.
// The reasoning argument is used by rule 2 alone, whose text varies with the input, and a number
// outside 1 to 5 gives rule 6. Rule 5 has the category, age and tags of rule 2 but just "medium"
// confidence.
AgeRatingOutput rule(int n, std::string reasoning = "") {
  switch (n) {
    case 1:
      return {"Children's 3-5", 3, "G", {"age-childrens", "rated-g", "age-rec-3", "for-kids"}, "high",
              "Genre indicates picture book/board book", kSources, true};
    case 2:
      return {"Children's 6-8", 6, "G", {"age-childrens", "rated-g", "age-rec-6", "for-kids"}, "high",
              std::move(reasoning), kSources, true};
    case 3:
      return {"Children's 9-12", 9, "PG", {"age-middle-grade", "rated-pg", "age-rec-10", "for-kids"}, "high",
              "Middle grade genre or known middle grade series", kSources, true};
    case 4:
      return {"Teen 13-17", 13, "PG-13", {"age-teens", "rated-pg13", "age-rec-14", "for-teens"}, "high",
              "Young adult genre or known YA series", kSources, false};
    case 5:
      return {"Children's 6-8", 6, "G", {"age-childrens", "rated-g", "age-rec-6", "for-kids"}, "medium",
              "Generic children's genre detected", kSources, true};
    default:
      return {"Adult", 18, "R", {"age-adult", "rated-r", "age-rec-18", "not-for-kids"}, "high",
              "Adult/erotic content genre detected", kSources, false};
  }
}

// An absent series is reported as "N/A", an empty one as empty text, and a given one in its own
// spelling although it is matched in lower case.
std::string why2(const char* series, bool desc) {
  return std::string("Children's indicator found - series: ") + series +
         ", desc_has_age_mention: " + (desc ? "true" : "false");
}

TEST(TryQuickDetermination, FirstMatchingRuleWins) {
  struct Case {
    const char* name;
    AggregatedAgeData in;
    // Nullopt means that no rule applies, in which case the resolver goes on to the model.
    std::optional<AgeRatingOutput> want;
  } cases[] = {
      {"nothing at all", data({}), std::nullopt},
      {"plain thriller", data({"Thriller", "Mystery"}, {"A dark tale of revenge."}, "Jack Reacher"), std::nullopt},
      {"picture book beats a middle-grade series", data({"Picture Books"}, {}, "Percy Jackson"), rule(1)},
      {"board book, any case", data({"BOARD BOOKS"}), rule(1)},
      {"early reader alone", data({"Early Reader"}), rule(2, why2("N/A", false))},
      {"description for kids", data({"Thriller"}, {"Perfect for kids and grown-ups alike."}),
       rule(2, why2("N/A", true))},
      {"phrase formed by the joining space", data({}, {"Great for ages", "5 and up"}), rule(2, why2("N/A", true))},
      {"ages 9-12 alone is no sign", data({}, {"For ages 9-12.", "Ages 10 and up."}), std::nullopt},
      {"ages 30 holds ages 3", data({}, {"Women in their ages 30s"}), rule(2, why2("N/A", true))},
      {"series in capitals quoted as given", data({}, {}, "MAGIC TREE HOUSE"), rule(2, why2("MAGIC TREE HOUSE", false))},
      {"empty series name", data({"Early Reader"}, {}, ""), rule(2, why2("", false))},
      {"surname series", data({}, {}, "The Hardy Boys"), rule(2, why2("The Hardy Boys", false))},
      {"spot inside spotlight", data({}, {}, "Spotlight Mysteries"), rule(2, why2("Spotlight Mysteries", false))},
      {"arthur inside a king's saga", data({}, {}, "King Arthur Saga"), rule(2, why2("King Arthur Saga", false))},
      {"description flag reported when the series decides", data({}, {"Bedtime stories"}, "Pete the Cat"),
       rule(2, why2("Pete the Cat", true))},
      {"middle grade genre", data({"Middle-Grade Fantasy"}), rule(3)},
      {"middle grade before young adult", data({"Middle Grade"}, {}, "Hunger Games"), rule(3)},
      {"warriors inside a series name", data({}, {}, "Shadow Warriors"), rule(3)},
      {"YA exactly", data({"YA"}), rule(4)},
      {"young adult before dark romance", data({"Young Adult", "Dark Romance"}), rule(4)},
      {"teen & young adult", data({"Teen & Young Adult"}), rule(4)},
      {"ya series", data({"Fantasy"}, {}, "Throne of Glass"), rule(4)},
      {"YA Fiction is no exact ya", data({"YA Fiction"}), std::nullopt},
      {"YA with a space", data({"YA "}), std::nullopt},
      {"children and erotica", data({"Children", "Erotica"}), rule(5)},
      {"juvenile fiction", data({"Juvenile Fiction"}), rule(5)},
      {"kids", data({"Kids"}), rule(5)},
      {"kid is not kids", data({"Kid"}), std::nullopt},
      {"erotica alone", data({"Erotica"}), rule(6)},
      {"adult romance", data({"Adult Romance"}), rule(6)},
      // The Kelvin sign lower-cases to an ASCII k under the full mapping only.
      {"full Unicode lower case", data({"\u212AIDS"}), rule(5)},
      {"dotted capital I is no i", data({"P\u0130CTURE BOOKS"}), std::nullopt},
  };
  // Whole records are compared, so a rule that gives the right category with the wrong reasoning,
  // tags or confidence fails too.
  for (const auto& c : cases) EXPECT_EQ(try_quick_determination(c.in), c.want) << c.name;
}

}  // namespace
