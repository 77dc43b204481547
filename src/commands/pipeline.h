// The pipeline commands. preview_pipeline runs one book given by the caller through the whole
// pipeline and answers the outcome with the sources it consults. Each command loads the
// settings itself and keeps nothing; it blocks its caller (they run as tasks).
#pragma once

#include <optional>
#include <string>
#include <vector>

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

// The caller's values as the source "initial" with the given confidence (abs_id not included).
::pipeline::SourceData input_to_source_data(const PipelineBookInput& book, std::uint8_t confidence);

// The preview object as JSON text: {"success": true, "metadata": ..., "sources_would_query":
// ["abs_api", "custom_providers"]}, or {"success": false, "error": ...} when the run fails.
// Fails only when the settings cannot be read or the pipeline cannot be made.
platform::Result<std::string> preview_pipeline(const PipelineBookInput& book);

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

}  // namespace commands::pipeline
