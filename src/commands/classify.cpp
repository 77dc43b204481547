#include "commands/classify.h"

#include <mutex>

#include "gpt_consolidated/description.h"
#include "platform/fanout.h"
#include "platform/log.h"

namespace commands::classify {

namespace {

constexpr std::size_t kInFlight = 25;

// The completion count of one call. A book counts itself and sends its event under the lock,
// so that the events go out in the order of their `current` values.
struct Progress {
  std::mutex mu;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};

DescriptionResult failure(const DescriptionRequest& book, std::string error) {
  return DescriptionResult{.id = book.id,
                           .title = book.title,
                           .description = book.description.value_or(""),
                           .was_valid = true,
                           .was_generated = false,
                           .changed = false,
                           .error = std::move(error)};
}

// One book: the description operation, its log line and its progress event.
DescriptionResult process_one(const DescriptionRequest& book, const std::string& api_key,
                              const events::Window& window, Progress& progress) {
  auto out = gpt_consolidated::process_description(book.title, book.author, book.genres,
                                                   book.description, api_key);
  DescriptionResult record;
  if (!out.ok()) {
    platform::log::line("   ❌ " + book.title + " : " + out.error());
    record = failure(book, out.error());
  } else {
    const bool changed = !out->was_valid || out->was_generated;
    if (changed)
      platform::log::line("   ✅ " + book.title + " : " + (out->was_generated ? "generated" : "cleaned") +
                          " (" + (out->was_valid ? "was valid" : "was invalid") + ")");
    record = DescriptionResult{.id = book.id,
                               .title = book.title,
                               .description = std::move(out->description),
                               .was_valid = out->was_valid,
                               .was_generated = out->was_generated,
                               .changed = changed,
                               .error = std::nullopt};
  }
  std::lock_guard lock(progress.mu);
  const std::uint64_t current = ++progress.done;
  events::emit(window, events::kBatchProgress,
               BatchProgressEvent{.call_type = "description",
                                  .current = current,
                                  .total = progress.total,
                                  .title = book.title,
                                  .success = !record.error.has_value(),
                                  .error = record.error});
  return record;
}

}  // namespace

platform::Result<DescriptionBatchResponse> process_descriptions_batch(std::vector<DescriptionRequest> books,
                                                                      const ::config::Config& config,
                                                                      const events::Window& window) {
  if (!config.openai_api_key || config.openai_api_key->empty())
    return platform::Err{"OpenAI API key not configured. Go to Settings to add it."};
  platform::log::line("📝 Consolidated description processing for " + std::to_string(books.size()) +
                      " books");
  const std::string api_key = *config.openai_api_key;
  Progress progress;
  progress.total = books.size();

  DescriptionBatchResponse response;
  response.results.reserve(books.size());
  platform::fan_out(
      books, kInFlight,
      [&](const DescriptionRequest& book) { return process_one(book, api_key, window, progress); },
      [&](std::size_t i, platform::Result<DescriptionResult> r) {
        response.results.push_back(r.ok() ? std::move(r.value()) : failure(books[i], r.error()));
      });
  for (const DescriptionResult& r : response.results)
    if (r.error) ++response.total_failed;
  response.total_processed = response.results.size() - response.total_failed;
  platform::log::line("✅ Description processing complete: " + std::to_string(response.total_processed) +
                      " processed, " + std::to_string(response.total_failed) + " failed");
  return response;
}

}  // namespace commands::classify
