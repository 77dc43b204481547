// The last rule-based pass over a decided book: file-name artifacts and placeholders out of the
// title, publishers and narrator credits out of the author, junk genres, HTML in the
// description, impossible years, and the series check that keeps at most one real series of
// the book. Every repair becomes a warning, printed and appended to the reasoning. Pure apart
// from those log lines; any number of threads may call every function at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/types.h"
#include "platform/result.h"

namespace pipeline::validate {

// The decision repaired against the book's sources. Never fails.
platform::Result<ResolvedMetadata> validate_metadata(ResolvedMetadata resolved, const AggregatedBookData& data);

// At most one series of the book: the decided entries that pass the checks, normalised, else
// one acceptable entry of the sources. A name the library already uses for this book or author
// (the server item's series, or the series context) keeps the library's spelling whole; other
// names are normalised. Appends a warning for every rejection and repair.
std::vector<ResolvedSeries> validate_series(const std::vector<ResolvedSeries>& series, const std::string& author,
                                            const std::string& title, const AggregatedBookData& data,
                                            std::vector<std::string>& warnings);

// The display form of a known variant of an author's name; the name unchanged otherwise.
std::string normalize_author(std::string_view name);
// The canonical display name of a series name.
std::string normalize_series_name(std::string_view name);
// Lower case, only letters, digits and white space, words joined by single blanks.
std::string normalize_for_comparison(std::string_view text);
// True when the trimmed text is a number, or numbers joined by "-" or ",".
bool is_valid_sequence(std::string_view sequence);

// The text read whole as a decimal number (optional sign, fraction, exponent; inf and nan in
// any case), or none.
std::optional<double> read_number(std::string_view text);

}  // namespace pipeline::validate
