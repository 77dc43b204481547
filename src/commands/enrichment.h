// run_all_enrichment: brings a list of loaded books up to completeness in one call. Each book's
// missing aspects (tags, genres, title, author, description, series) are worked out; complete
// books are passed over unless forced; the others go through the batch pipeline with the book's
// values as one source, and only the missing aspects take the pipeline's values. Stores nothing;
// blocks its caller (it runs as a task).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/pipeline.h"
#include "main/events.h"
#include "pipeline/types.h"
#include "platform/record.h"
#include "platform/result.h"

namespace commands::enrichment {

using pipeline::SeriesInput;

// One loaded book.
struct EnrichmentBookInput {
  std::string id;
  std::optional<std::string> title;
  std::optional<std::string> subtitle;
  std::optional<std::string> author;
  std::vector<std::string> authors;
  std::optional<std::string> narrator;
  std::vector<std::string> narrators;
  std::vector<SeriesInput> series;  // the first entry is the one a result reports
  std::vector<std::string> genres;
  std::vector<std::string> tags;
  std::optional<std::string> description;
  std::optional<std::string> year;
  std::optional<std::string> publisher;
};

struct RunAllEnrichmentRequest {
  std::vector<EnrichmentBookInput> books;
  std::uint64_t concurrency = 20;
  bool force = false;
};

// What a book lacks.
struct EnrichmentNeeds {
  bool tags = false;
  bool genres = false;
  bool title = false;
  bool author = false;
  bool description = false;
  bool series = false;

  bool any() const { return tags || genres || title || author || description || series; }
  // The words of the set flags, in the order above.
  std::vector<std::string> summary() const;
};

struct EnrichmentBookResult {
  std::string id;
  bool success = false;
  std::optional<std::string> error;
  std::optional<std::string> title;
  std::optional<std::string> subtitle;
  std::optional<std::string> author;
  std::vector<std::string> authors;
  std::optional<std::string> narrator;
  std::vector<std::string> narrators;
  std::optional<std::string> series_name;
  std::optional<std::string> series_sequence;
  std::vector<std::string> genres;
  std::vector<std::string> tags;
  std::optional<std::string> description;
  std::vector<std::string> themes;
  std::vector<std::string> tropes;
  std::optional<std::string> reasoning;
};

struct EnrichmentResult {
  bool success = true;
  std::uint64_t processed = 0;  // enriched plus passed over
  std::uint64_t failed = 0;
  std::vector<EnrichmentBookResult> books;  // passed-over books first, then completion order
};

EnrichmentNeeds check_enrichment_needs(const EnrichmentBookInput& book);

// The book's values as the source "current" (confidence 85); its tags are not passed on.
::pipeline::SourceData enrichment_input_to_source_data(const EnrichmentBookInput& book);

// The result of a book whose run failed: its id and the error, every other value null or empty.
EnrichmentBookResult failed_book_result(const std::string& id, const std::string& error);

// The run, with "enrichment_progress" events "starting", "processing" (only when a book runs)
// and "complete", and the batch's own "pipeline_progress". Fails only when the settings cannot
// be read or the pipeline cannot be made.
platform::Result<EnrichmentResult> run_all_enrichment(const RunAllEnrichmentRequest& request,
                                                      const events::Window& window);

constexpr auto describe(platform::record::Tag<EnrichmentBookInput>) {
  using namespace platform::record;
  using T = EnrichmentBookInput;
  return fields<T>("EnrichmentBookInput", field("id", &T::id, required), field("title", &T::title),
                   field("subtitle", &T::subtitle), field("author", &T::author), field("authors", &T::authors),
                   field("narrator", &T::narrator), field("narrators", &T::narrators), field("series", &T::series),
                   field("genres", &T::genres), field("tags", &T::tags), field("description", &T::description),
                   field("year", &T::year), field("publisher", &T::publisher));
}

constexpr auto describe(platform::record::Tag<RunAllEnrichmentRequest>) {
  using namespace platform::record;
  using T = RunAllEnrichmentRequest;
  return fields<T>("RunAllEnrichmentRequest", field("books", &T::books, required),
                   field("concurrency", &T::concurrency), field("force", &T::force));
}

constexpr auto describe(platform::record::Tag<EnrichmentBookResult>) {
  using namespace platform::record;
  using T = EnrichmentBookResult;
  return fields<T>("EnrichmentBookResult", field("id", &T::id), field("success", &T::success),
                   field("error", &T::error), field("title", &T::title), field("subtitle", &T::subtitle),
                   field("author", &T::author), field("authors", &T::authors), field("narrator", &T::narrator),
                   field("narrators", &T::narrators), field("series_name", &T::series_name),
                   field("series_sequence", &T::series_sequence), field("genres", &T::genres),
                   field("tags", &T::tags), field("description", &T::description), field("themes", &T::themes),
                   field("tropes", &T::tropes), field("reasoning", &T::reasoning));
}

constexpr auto describe(platform::record::Tag<EnrichmentResult>) {
  using namespace platform::record;
  using T = EnrichmentResult;
  return fields<T>("EnrichmentResult", field("success", &T::success), field("processed", &T::processed),
                   field("failed", &T::failed), field("books", &T::books));
}

}  // namespace commands::enrichment
