// Rule-based building blocks of the local book processing: metadata assembled from a source
// record without the language model, the selective-refresh merge, the cross-check of a
// group's folder and tag data against its source record, and the confidence scores shown for
// a finished record. Pure functions over their inputs (is_valid_series may log a rejection
// line; merge_selective_fields logs one line per field group taken); any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audible/metadata.h"
#include "scanner/types.h"

namespace scanner::processor {

// How far a group's own data agrees with its source record; conflicts come in the order title,
// author, series, at most one of each.
struct SourceValidation {
  std::vector<std::string> conflicts;
  std::uint8_t title_score = 0;     // 100 or 50
  std::uint8_t author_score = 0;    // 100 or 50
  std::uint8_t narrator_score = 0;  // 90 or 0
  std::uint8_t series_score = 0;    // 0, 50, 85 or 95
  bool operator==(const SourceValidation&) const = default;
};

// The book's metadata by fixed rules from the working title and author, the source record
// and the year; `sources` says where each value came from, `confidence` is left absent.
scanner::types::BookMetadata fallback_metadata(std::string title, std::string author,
                                               std::optional<audible::AudibleMetadata> record,
                                               std::optional<std::string> year);

// The existing record with only the selected field groups (and their provenance) taken from
// the fresh one; `all` gives the fresh record, no flag the existing one unchanged.
scanner::types::BookMetadata merge_selective_fields(
    scanner::types::BookMetadata existing, scanner::types::BookMetadata fresh,
    const std::optional<scanner::types::SelectiveRefreshFields>& fields);

// Compares the group's title, author and series with the source record.
SourceValidation cross_validate_sources(const scanner::types::BookMetadata& metadata,
                                        const std::optional<audible::AudibleMetadata>& record);

// Per-field and overall confidence from the record's provenance; a validation's scores act as
// floors and each of its conflicts costs 10 points overall.
scanner::types::MetadataConfidence calculate_confidence_scores(
    const scanner::types::BookMetadata& record, const std::optional<SourceValidation>& validation);

}  // namespace scanner::processor
