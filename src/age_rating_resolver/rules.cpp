/*
 * Rates a book from keywords alone. The genres, the descriptions and the series name are
 * lower-cased and searched for fixed word lists; this only sets flags, and afterwards a fixed
 * sequence of rules returns at the first flag that holds. Because every text is read before any
 * rule is judged, the order of the genres does not affect the rating. Every result is built by
 * make, which adds the source names from the data. With no flag set the answer is empty and the
 * caller must rate the book another way.
 */
#include "age_rating_resolver/rules.h"

#include <algorithm>
#include <span>
#include <string>
#include <string_view>

#include "platform/text.h"

namespace age_rating_resolver {
namespace {

using Words = std::span<const std::string_view>;

// Entries in all these lists must be lower-case: they are compared with lower-cased text, so a
// capital letter would keep an entry from matching.
constexpr std::string_view kPictureBook[] = {"picture book", "board book"};
constexpr std::string_view kEarlyReader[] = {"early reader", "easy reader", "beginning reader"};
constexpr std::string_view kMiddleGrade[] = {"middle grade", "middle-grade"};
constexpr std::string_view kChildren[] = {"children", "juvenile", "kids"};
constexpr std::string_view kYoungAdult[] = {"young adult", "teen fiction", "teen & young adult"};
constexpr std::string_view kAdultContent[] = {"erotica", "erotic", "dark romance", "adult romance"};

// Searched in the descriptions only. "bedtime stor" is cut short to cover both "story" and
// "stories", and "ages 2-" needs its hyphen, so "ages 2-5" counts while "ages 2 and up" does not.
constexpr std::string_view kDescriptionPhrases[] = {
    "ages 3",   "ages 4",   "ages 5",       "ages 6",        "ages 7",    "ages 8",
    "ages 2-",  "ages 3-",  "ages 4-",      "ages 5-",       "for kids",  "for children",
    "young readers", "bedtime stor", "read-aloud", "preschool", "kindergarten"};

// Searched in the series name only, never in a title or description. A hit leads to the 6-8 rating
// before the middle grade rule is looked at.
constexpr std::string_view kChildrensSeries[] = {
    "magic tree house", "junie b", "diary of a wimpy kid", "dog man", "captain underpants",
    "the bad guys", "dork diaries", "big nate", "curious george", "pete the cat",
    "elephant & piggie", "elephant and piggie", "fly guy", "little bear", "frog and toad",
    "henry and mudge", "amelia bedelia", "cam jansen", "boxcar children", "encyclopedia brown",
    "nancy drew", "clifford", "arthur", "franklin", "little critter",
    "biscuit", "fancy nancy", "pinkalicious", "llama llama", "corduroy",
    "madeline", "babar", "miffy", "maisy", "spot",
    "goodnight moon", "very hungry caterpillar", "cat in the hat", "beginner books", "i can read",
    "step into reading", "ready-to-read", "little golden book",
    // Authors, pen names and family names that stand for children's series.
    "eric carle", "dr. seuss", "dr seuss", "geronimo stilton", "berenstain", "hardy boys"};

constexpr std::string_view kMiddleGradeSeries[] = {
    "percy jackson", "harry potter", "wings of fire", "warriors", "keeper of the lost cities",
    "land of stories", "rangers apprentice", "redwall", "narnia", "chronicles of narnia", "spiderwick"};

constexpr std::string_view kYoungAdultSeries[] = {"hunger games", "divergent", "maze runner",
                                     "twilight", "mortal instruments", "throne of glass"};

// True at the first word found in the text. No list holds an empty word, so an empty text matches
// nothing.
bool contains_any(std::string_view text, Words words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

// The values are handed on by position, so their order here must stay that of the record's fields.
AgeRatingOutput make(std::string category, std::uint8_t min_age, std::string rating,
                     std::vector<std::string> tags, std::string confidence, std::string reasoning,
                     bool for_kids, const AggregatedAgeData& data) {
  return {std::move(category), min_age, std::move(rating), std::move(tags), std::move(confidence),
          std::move(reasoning), data.sources, for_kids};
}

}  // namespace

std::optional<AgeRatingOutput> try_quick_determination(const AggregatedAgeData& data) {
  bool picture = false, early = false, middle = false, children = false, young_adult = false, adult = false;
  // Flags only accumulate: once one genre has set a flag, later genres cannot clear it.
  for (const std::string& genre : data.genres) {
    const std::string g = platform::text::to_lower(genre);
    picture = picture || contains_any(g, kPictureBook);
    early = early || contains_any(g, kEarlyReader);
    middle = middle || contains_any(g, kMiddleGrade);
    children = children || contains_any(g, kChildren);
    // "ya" must be the whole genre, since as a substring it would also be found in words such as
    // "royalty".
    young_adult = young_adult || contains_any(g, kYoungAdult) || g == "ya";
    adult = adult || contains_any(g, kAdultContent);
  }

  std::string joined;
  for (std::size_t i = 0; i < data.descriptions.size(); ++i) {
    // The space keeps the last word of one description apart from the first word of the next.
    if (i > 0) joined += ' ';
    joined += platform::text::to_lower(data.descriptions[i]);
  }
  const bool desc_has_age_mention = contains_any(joined, kDescriptionPhrases);

  bool childrens_series = false, middle_series = false, ya_series = false;
  if (data.series) {
    const std::string s = platform::text::to_lower(*data.series);
    childrens_series = contains_any(s, kChildrensSeries);
    middle_series = contains_any(s, kMiddleGradeSeries);
    ya_series = contains_any(s, kYoungAdultSeries);
  }

  // Only genres can set this flag. A description with "ages 4-8" alone therefore skips this rule
  // and gets minimum age 6 from the next one, not 3.
  if (picture)
    return make("Children's 3-5", 3, "G", {"age-childrens", "rated-g", "age-rec-3", "for-kids"}, "high",
                "Genre indicates picture book/board book", true, data);
  if (early || desc_has_age_mention || childrens_series)
    return make("Children's 6-8", 6, "G", {"age-childrens", "rated-g", "age-rec-6", "for-kids"}, "high",
                "Children's indicator found - series: " + data.series.value_or("N/A") +
                    ", desc_has_age_mention: " + (desc_has_age_mention ? "true" : "false"),
                true, data);
  // Stands before the generic children's rule so that the narrower sign wins: genres "Children's
  // Books" and "Middle Grade" together give minimum age 9, not 6.
  if (middle || middle_series)
    return make("Children's 9-12", 9, "PG", {"age-middle-grade", "rated-pg", "age-rec-10", "for-kids"}, "high",
                "Middle grade genre or known middle grade series", true, data);
  if (young_adult || ya_series)
    return make("Teen 13-17", 13, "PG-13", {"age-teens", "rated-pg13", "age-rec-14", "for-teens"}, "high",
                "Young adult genre or known YA series", false, data);
  // A broad genre name says little about the exact age, so this rule waits until the narrower ones
  // have failed and reports only medium confidence.
  if (children)
    return make("Children's 6-8", 6, "G", {"age-childrens", "rated-g", "age-rec-6", "for-kids"}, "medium",
                "Generic children's genre detected", true, data);
  if (adult)
    return make("Adult", 18, "R", {"age-adult", "rated-r", "age-rec-18", "not-for-kids"}, "high",
                "Adult/erotic content genre detected", false, data);
  return std::nullopt;
}

}  // namespace age_rating_resolver
