/*
 * Turns a caller's books, or one server item's title and author, into a source named "initial" and
 * runs it through the metadata pipeline. The preview and single-item paths build their pipeline
 * through one shared helper and process one book; the batch path loads the settings itself, so
 * that it can report progress before the pipeline is made. In a batch, a book is tied to its
 * outcome by an id string, because outcomes are not expected in request order. A failed book
 * becomes data in the answer, while unreadable settings or a pipeline that cannot be made end the
 * whole call.
 */
#include "commands/pipeline.h"

#include <algorithm>
#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "pipeline/pipeline.h"
#include "platform/json_record.h"
#include "platform/log.h"

namespace commands::pipeline {

namespace {
// The preview and the batch give the caller's book the first value; process_abs_item, which has at
// most a title and an author, uses the lower one.
constexpr std::uint8_t kPreviewConfidence = 80;
constexpr std::uint8_t kAbsItemConfidence = 70;

// The leading colons are needed here: inside commands::pipeline a plain pipeline:: would name this
// namespace, not the one that holds MetadataPipeline.
platform::Result<::pipeline::MetadataPipeline> load_pipeline() {
  auto settings = config::Config::load();
  if (!settings) return platform::Err{settings.error()};
  return ::pipeline::MetadataPipeline::make(std::move(settings).value());
}

void emit_progress(const events::Window& window, const char* phase, std::string message, std::uint64_t current,
                   std::uint64_t total) {
  events::ProgressPayload p;
  p.phase = phase;
  p.message = std::move(message);
  p.current = current;
  p.total = total;
  events::emit(window, events::kPipelineProgress, p);
}

}  // namespace

::pipeline::SourceData input_to_source_data(const PipelineBookInput& book, std::uint8_t confidence) {
  // Absent optionals stay absent in the source, and a missing author or narrator leaves its list
  // empty instead of adding a blank entry.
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
  auto pipeline = load_pipeline();
  if (!pipeline) return platform::Err{pipeline.error()};
  auto result = ::pipeline::process_book(pipeline.value(), book.abs_id.value_or("preview"),
                                         input_to_source_data(book, kPreviewConfidence));
  // A failed run still returns an ok Result, with the error inside the JSON; callers must read
  // "success" as well as the Result.
  if (!result) return platform::json::to_text(nlohmann::json{{"success", false}, {"error", result.error()}});
  // Written by hand so that the book keeps its declared key order.
  return R"({"success":true,"metadata":)" + platform::json::to_text(result.value()) +
         R"(,"sources_would_query":["abs_api","custom_providers"]})";
}

platform::Result<PipelineResult> process_with_pipeline(const PipelineRequest& request, const events::Window& window) {
  auto settings = config::Config::load();
  if (!settings) return platform::Err{settings.error()};
  const std::uint64_t n = request.books.size();
  // Settings are read before this point, so unreadable settings return without any event having
  // been sent.
  platform::log::line("📚 Pipeline: Processing " + std::to_string(n) + " books");
  emit_progress(window, "starting", "Starting pipeline for " + std::to_string(n) + " books...", 0, n);
  auto pipeline = ::pipeline::MetadataPipeline::make(std::move(settings).value());
  if (!pipeline) return platform::Err{pipeline.error()};
  // A requested concurrency of 0 becomes 1, and a value above the maximum is cut to it.
  const std::uint64_t c = std::clamp<std::uint64_t>(request.concurrency, 1, ::pipeline::kMaxBatchConcurrency);
  platform::log::line("📚 Pipeline: Using concurrency " + std::to_string(c));

  std::vector<::pipeline::BatchItem> items;
  items.reserve(request.books.size());
  std::map<std::string, const PipelineBookInput*> by_id;  // a later book replaces an earlier one
  for (std::size_t i = 0; i < request.books.size(); ++i) {
    const PipelineBookInput& book = request.books[i];
    // The index keeps books without an id apart: the third such book, at index 2, becomes
    // "temp_2". This made-up id serves only inside the run.
    std::string id = book.abs_id.value_or("temp_" + std::to_string(i));
    by_id[id] = &book;
    items.emplace_back(std::move(id), input_to_source_data(book, kPreviewConfidence));
  }
  emit_progress(window, "processing",
                "Processing " + std::to_string(n) + " books with " + std::to_string(c) + " concurrent...", 0, n);

  PipelineResult result;
  for (auto& [id, outcome] : ::pipeline::process_batch_with_window(pipeline.value(), std::move(items), c, window)) {
    PipelineBookResult book;
    // Takes the id from the request, so a book sent without one is answered without one, not with
    // its "temp_" id.
    book.abs_id = by_id.at(id)->abs_id;
    book.success = outcome.ok();
    if (outcome) {
      ++result.processed;
      book.metadata = std::move(outcome).value();
    } else {
      ++result.failed;
      platform::log::line("   ❌ Pipeline failed for '" + id + "': " + outcome.error());
      book.error = outcome.error();
    }
    result.books.push_back(std::move(book));
  }
  emit_progress(window, "complete",
                "Pipeline complete: " + std::to_string(result.processed) + " processed, " +
                    std::to_string(result.failed) + " failed",
                n, n);
  // One failed book makes the whole result unsuccessful, though the others keep their metadata; an
  // empty request counts as a success.
  result.success = result.failed == 0;
  return result;
}

platform::Result<scanner::types::BookMetadata> process_abs_item(const std::string& abs_id,
                                                                const std::optional<std::string>& initial_title,
                                                                const std::optional<std::string>& initial_author) {
  auto pipeline = load_pipeline();
  if (!pipeline) return platform::Err{pipeline.error()};
  auto initial = ::pipeline::SourceData::make("initial", kAbsItemConfidence);
  initial.title = initial_title;
  if (initial_author) initial.authors.push_back(*initial_author);
  return ::pipeline::process_book(pipeline.value(), abs_id, std::move(initial));
}

}  // namespace commands::pipeline
