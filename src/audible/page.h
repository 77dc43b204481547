// Reading an Audible product page: the book's fields taken out of the page's HTML with fixed
// patterns, the check that the page belongs to the expected author, and the BookMetadata built
// from such a record for a book folder. Pure functions apart from log lines; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "audible/metadata.h"
#include "scanner/types.h"

namespace scanner::processor {

// The record of one product page (asin as given), or absent when the page names authors of
// whom none matches expected_author (an empty or "unknown" expected author is never checked).
// expected_title judges the series when the page gives no title.
std::optional<audible::AudibleMetadata> read_audible_product_page(std::string_view page,
                                                                  std::string_view asin,
                                                                  std::string_view expected_title,
                                                                  std::string_view expected_author);

// The page's description: its data's "description" when longer than 50 bytes and not an
// address, else its publisher summary when longer than 50 bytes; absent otherwise.
std::optional<std::string> extract_audible_description(std::string_view page);

// The page's language as a lower-case code or word; "en" when the page names none.
std::string extract_audible_language(std::string_view page);

// The first running time on the page in whole minutes; absent when none or too large.
std::optional<std::uint32_t> extract_audible_runtime(std::string_view page);

// True when the text says "abridged" but nowhere "unabridged" (any letter case).
bool detect_abridged(std::string_view text);

// The book record for a folder from an online record: the record's values where it has them
// (source audible), the folder's title and author otherwise, then normalize_metadata.
scanner::types::BookMetadata create_metadata_from_audible(std::string_view folder_title,
                                                          std::string_view folder_author,
                                                          audible::AudibleMetadata record);

}  // namespace scanner::processor
