// The pipeline commands. process_with_pipeline runs the caller's books through the batch run
// with progress events; process_abs_item runs one server item; preview_pipeline runs one book
// given by the caller and answers the outcome with the sources it consults. Each command loads
// the settings itself and keeps nothing; it blocks its caller (they run as tasks).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "main/events.h"
#include "pipeline/types.h"
#include "platform/record.h"
#include "platform/result.h"

namespace commands::pipeline {

// One series membership as the caller gives it.
struct SeriesInput {
  std::string name;
  std::optional<std::string> sequence;
};

// One book as the caller knows it; every field may be absent.
struct PipelineBookInput {
  std::optional<std::string> abs_id;
  std::optional<std::string> title;
  std::optional<std::string> author;    // one text, used whole
  std::optional<std::string> narrator;  // one text, used whole
  std::vector<SeriesInput> series;
  std::vector<std::string> genres;
  std::optional<std::string> description;
  std::optional<std::string> subtitle;
  std::optional<std::string> year;
  std::optional<std::string> publisher;
};

// The argument of process_with_pipeline.
struct PipelineRequest {
  std::vector<PipelineBookInput> books;
  std::uint64_t concurrency = 5;
};

// One book's outcome: metadata on success, the run's error text on failure.
struct PipelineBookResult {
  std::optional<std::string> abs_id;
  bool success = false;
  std::optional<std::string> error;
  std::optional<scanner::types::BookMetadata> metadata;
  std::optional<std::string> reasoning;  // always null here
};

struct PipelineResult {
  bool success = true;
  std::uint64_t processed = 0;
  std::uint64_t failed = 0;
  std::vector<PipelineBookResult> books;  // completion order
};

// The caller's values as the source "initial" with the given confidence (abs_id not included).
::pipeline::SourceData input_to_source_data(const PipelineBookInput& book, std::uint8_t confidence);

// The preview object as JSON text: {"success": true, "metadata": ..., "sources_would_query":
// ["abs_api", "custom_providers"]}, or {"success": false, "error": ...} when the run fails.
// Fails only when the settings cannot be read or the pipeline cannot be made.
platform::Result<std::string> preview_pipeline(const PipelineBookInput& book);

// Runs the books through the batch run (concurrency clamped to 1-150) with "pipeline_progress"
// events "starting", per book "processing", and "complete". Fails only when the settings cannot
// be read or the pipeline cannot be made.
platform::Result<PipelineResult> process_with_pipeline(const PipelineRequest& request, const events::Window& window);

// One server item through the pipeline, from a source "initial" (confidence 70) holding only
// the given title and author. Fails with the settings' or the run's error text.
platform::Result<scanner::types::BookMetadata> process_abs_item(const std::string& abs_id,
                                                                const std::optional<std::string>& initial_title,
                                                                const std::optional<std::string>& initial_author);

constexpr auto describe(platform::record::Tag<SeriesInput>) {
  using namespace platform::record;
  using T = SeriesInput;
  return fields<T>("SeriesInput", field("name", &T::name, required), field("sequence", &T::sequence));
}

constexpr auto describe(platform::record::Tag<PipelineBookInput>) {
  using namespace platform::record;
  using T = PipelineBookInput;
  return fields<T>("PipelineBookInput", field("abs_id", &T::abs_id), field("title", &T::title),
                   field("author", &T::author), field("narrator", &T::narrator), field("series", &T::series),
                   field("genres", &T::genres), field("description", &T::description),
                   field("subtitle", &T::subtitle), field("year", &T::year), field("publisher", &T::publisher));
}

constexpr auto describe(platform::record::Tag<PipelineRequest>) {
  using namespace platform::record;
  using T = PipelineRequest;
  return fields<T>("PipelineRequest", field("books", &T::books, required), field("concurrency", &T::concurrency));
}

constexpr auto describe(platform::record::Tag<PipelineBookResult>) {
  using namespace platform::record;
  using T = PipelineBookResult;
  return fields<T>("PipelineBookResult", field("abs_id", &T::abs_id), field("success", &T::success),
                   field("error", &T::error), field("metadata", &T::metadata), field("reasoning", &T::reasoning));
}

constexpr auto describe(platform::record::Tag<PipelineResult>) {
  using namespace platform::record;
  using T = PipelineResult;
  return fields<T>("PipelineResult", field("success", &T::success), field("processed", &T::processed),
                   field("failed", &T::failed), field("books", &T::books));
}

}  // namespace commands::pipeline
