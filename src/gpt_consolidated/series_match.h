// Series-name matching for the metadata resolution: a comparison key that ignores case, a
// parenthesised note, a leading article, trailing words such as "series" or "saga" and some
// punctuation; a match test on those keys; and the choice of the fullest name among variants.
// Pure functions without state; any number of threads may call them at once.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace gpt_consolidated {

// The comparison key of a series name (possibly empty); only compared, never shown.
std::string normalize_series_name(std::string_view name);

// True when the two names denote the same series: equal keys; one key inside the other with
// the shorter at least 0.6 of the longer's bytes; or, both keys non-empty and neither inside
// the other, at least 0.7 of their distinct words shared. Symmetric.
bool series_names_match(std::string_view a, std::string_view b);

// The preferred name among variants: the longest, with a leading "The" and a trailing
// " novels"/" series" favoured and a "(" strongly avoided; the first on a tie. Absent for an
// empty list.
std::optional<std::string> find_canonical_series_name(std::span<const std::string> names);

}  // namespace gpt_consolidated
