// The one-book run of the metadata pipeline: gather the sources (the caller's record, the
// server item, the custom providers), pre-filter their series, look up the library's books of
// those series, decide (language model, or rules without a key or when it fails), validate, add
// the age rating when asked, and return the book's metadata. Every outside failure is logged
// and skipped. Blocks its caller; any number of threads may run books on one pipeline at once.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "main/events.h"
#include "pipeline/types.h"
#include "platform/result.h"
#include "scanner/types.h"

namespace pipeline {

// The book's metadata; `book_id` is the server item id, `initial` the caller's record.
platform::Result<scanner::types::BookMetadata> process_book(const MetadataPipeline& pipeline,
                                                            const std::string& book_id, SourceData initial);

// The decision with the age tags appended and the age category as a genre (when it is one of
// the age genres); unchanged, with a log line, when the look-up fails.
ResolvedMetadata enrich_age_rating(const MetadataPipeline& pipeline, ResolvedMetadata resolved);

// Most books a batch keeps in flight, whatever the caller asks.
inline constexpr std::size_t kMaxBatchConcurrency = 150;

using BatchItem = std::pair<std::string, SourceData>;  // book id, initial record
using BatchOutcome = std::pair<std::string, platform::Result<scanner::types::BookMetadata>>;

// Runs process_book for every item with at most min(concurrency, 150) books in flight (0 runs
// one at a time). As each book finishes, "pipeline_progress" ("processing", "Processed n of
// total...") goes to the window and a progress line to the log. The outcomes come back in
// completion order, each with its item's id; a failed book keeps its error text.
std::vector<BatchOutcome> process_batch_with_window(const MetadataPipeline& pipeline, std::vector<BatchItem> items,
                                                    std::size_t concurrency, const events::Window& window);

}  // namespace pipeline
