#include "commands/pipeline.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "pipeline/pipeline.h"
#include "platform/json_record.h"

namespace commands::pipeline {

namespace {
constexpr std::uint8_t kPreviewConfidence = 80;
}  // namespace

::pipeline::SourceData input_to_source_data(const PipelineBookInput& book, std::uint8_t confidence) {
  auto s = ::pipeline::SourceData::make("initial", confidence);
  s.title = book.title;
  s.subtitle = book.subtitle;
  if (book.author) s.authors.push_back(*book.author);
  if (book.narrator) s.narrators.push_back(*book.narrator);
  for (const SeriesInput& e : book.series) s.series.push_back({e.name, e.sequence});
  s.genres = book.genres;
  s.description = book.description;
  s.year = book.year;
  s.publisher = book.publisher;
  return s;
}

platform::Result<std::string> preview_pipeline(const PipelineBookInput& book) {
  auto settings = config::Config::load();
  if (!settings) return platform::Err{settings.error()};
  auto pipeline = ::pipeline::MetadataPipeline::make(std::move(settings).value());
  if (!pipeline) return platform::Err{pipeline.error()};
  auto result = ::pipeline::process_book(pipeline.value(), book.abs_id.value_or("preview"),
                                         input_to_source_data(book, kPreviewConfidence));
  if (!result) return platform::json::to_text(nlohmann::json{{"success", false}, {"error", result.error()}});
  // Written by hand so that the book keeps its declared key order.
  return R"({"success":true,"metadata":)" + platform::json::to_text(result.value()) +
         R"(,"sources_would_query":["abs_api","custom_providers"]})";
}

}  // namespace commands::pipeline
