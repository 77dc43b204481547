// The one online look-up of a book's metadata for the book-group processing: the server's
// provider search and the custom providers asked at once, the Audible site when the server has
// nothing, gaps filled from the providers, series weeded out by the language model, and the
// outcome remembered under "abs_meta_". Any number of threads may call these at once; a call
// blocks until every source has answered or reached its limit.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "audible/metadata.h"
#include "config/config.h"

namespace scanner::processor {

// The book's record from every online source, or absent. Without a server address or token it
// is the Audible look-up alone (no "abs_meta_" entry). An absent outcome is remembered only
// when every source was asked successfully (no failed or timed-out request, no 5xx), so that a
// passing outage does not hide the book.
std::optional<audible::AudibleMetadata> fetch_metadata_via_abs(const std::string& title,
                                                               const std::string& author,
                                                               const config::Config& settings);

// The series the language model keeps for the book ("gpt-5-nano", 10 s); all of them when the
// call fails, times out or gives no readable list.
std::vector<audible::AudibleSeries> clean_series_with_gpt(std::vector<audible::AudibleSeries> series,
                                                          const std::string& title,
                                                          const std::string& author,
                                                          const std::optional<std::string>& subtitle,
                                                          const std::string& api_key);

}  // namespace scanner::processor
