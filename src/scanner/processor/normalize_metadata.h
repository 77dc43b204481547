// The whole-record clean-up of a book's metadata: title and subtitle, author and narrator
// lists, year, description, series name, publisher, omnibus and box-set detection with the
// titles they contain, and the keyword age and content ratings when missing.
// Pure apart from log lines on standard output; any number of records may be normalized at once.
#pragma once

#include <cstdint>

#include "scanner/types.h"

namespace scanner::processor {

// The longest book range ("Books 1-12") a title may expand into contained titles; a longer
// range still marks the collection but lists no titles.
inline constexpr std::uint32_t MAX_BOOK_RANGE = 500;

// The record after the clean-up; never fails.
scanner::types::BookMetadata normalize_metadata(scanner::types::BookMetadata record);

}  // namespace scanner::processor
