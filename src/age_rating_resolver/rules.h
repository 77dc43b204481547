// The age keyword rules: a book's age rating from its genres, descriptions and series name
// alone, when they give a clear sign. Pure; any thread.
#pragma once

#include <optional>

#include "age_rating_resolver/records.h"

namespace age_rating_resolver {

// The fixed result of the first rule that applies (picture book, children's indicator, middle
// grade, young adult, generic children's genre, adult content), with sources_used a copy of
// data.sources; nothing when no rule applies. Keywords are matched as substrings of the
// lower-cased texts.
std::optional<AgeRatingOutput> try_quick_determination(const AggregatedAgeData& data);

}  // namespace age_rating_resolver
