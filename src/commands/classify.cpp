/*
 * Runs two batches over fan_out: full classification with an optional description step, and
 * descriptions alone. Both refuse to start without an API key, turn a book's failure into a record
 * with an error, and count successes and failures from the gathered records at the end. They
 * differ in where progress is reported: classify_books_batch counts and sends events in the
 * collecting callback, while process_one does so inside the worker and therefore shares a locked
 * Progress.
 */
#include "commands/classify.h"

#include <mutex>
#include <utility>

#include "book_dna/tags.h"
#include "../genres.h"  // the vocabulary; "genres.h" here would be this folder's header
#include "gpt_consolidated/classify.h"
#include "gpt_consolidated/description.h"
#include "platform/fanout.h"
#include "platform/json_record.h"
#include "platform/log.h"

namespace commands::classify {
namespace {

namespace gc = gpt_consolidated;

// Filled by position in the order of ClassifyInput, which is not the request's order:
// duration_minutes goes last here. The request's tags are not passed on; they only serve
// failure_of and replaced_tags.
gc::ClassifyInput input_of(const ClassifyRequest& r) {
  return {r.title,       r.author,          r.genres, r.description, r.narrator,
          r.series_name, r.series_sequence, r.year,   r.publisher,   r.duration_minutes};
}

// Gives the book's present genres and tags back, so genres_changed can keep its default of false.
// Serves both a failed classification and an error reported by fan_out.
ClassifyBookResult failure_of(const ClassifyRequest& r, std::string error) {
  ClassifyBookResult out;
  out.id = r.id;
  out.title = r.title;
  out.genres = r.genres;
  out.tags = r.tags;
  out.age_category = "Unknown";
  out.content_rating = "Unknown";
  out.error = std::move(error);
  return out;
}

ClassifyBookResult success_of(const ClassifyRequest& r, gc::ClassifyOutput c) {
  ClassifyBookResult out;
  out.id = r.id;
  out.title = r.title;
  // Must come before the move of c.genres below. The comparison is by position, so the same genres
  // in another order count as changed.
  out.genres_changed = c.genres != r.genres;
  out.genres = std::move(c.genres);
  out.tags = std::move(c.tags);
  out.age_category = std::move(c.age_rating.age_category);
  out.min_age = c.age_rating.min_age;
  out.content_rating = std::move(c.age_rating.content_rating);
  out.age_tags = std::move(c.age_rating.age_tags);
  out.intended_for_kids = c.age_rating.intended_for_kids;
  out.dna_tags = book_dna::dna_to_tags(c.dna);
  out.replaced_tags = ::genres::replaced_tags(r.tags);
  out.themes = std::move(c.themes);
  out.tropes = std::move(c.tropes);
  return out;
}

}  // namespace

// Makes up to two independent model steps and then builds one record. Only the classification
// decides between success_of and failure_of; after a failed classification the description fields
// stay unset, even if that step succeeded.
ClassifyBookResult classify_single_book(const ClassifyRequest& request, const std::string& api_key,
                                        bool include_description, bool force_fresh) {
  auto classified = gc::classify_book(input_of(request), api_key, force_fresh);
  // The description step runs whatever the classification gave.
  std::optional<platform::Result<gc::DescriptionOutput>> described;
  // Works from the request's genres, not from those just classified. `described` stays empty when
  // the step was not asked for, which the code below tells apart from a failed step.
  if (include_description)
    described.emplace(
        gc::process_description(request.title, request.author, request.genres, request.description, api_key,
                                force_fresh));

  ClassifyBookResult out;
  if (!classified) {
    platform::log::line("   ❌ " + request.title + " : " + classified.error());
    out = failure_of(request, classified.error());
  } else {
    out = success_of(request, std::move(classified).value());
    if (described && described->ok()) {
      const gc::DescriptionOutput& d = described->value();
      out.description = d.description;
      // False only for a text that was valid and not newly written; an invalid one that was merely
      // cleaned gives true.
      out.description_changed = !d.was_valid || d.was_generated;
    } else if (described) {
      // Only logged: out.error stays empty, so the batch still counts this book as processed.
      platform::log::line("   ⚠️ Description error for '" + request.title + "': " + described->error());
    }
    platform::log::line("   ✅ " + request.title + " : " + std::to_string(out.genres.size()) + " genres, " +
                        std::to_string(out.tags.size()) + " tags, " + out.age_category + ", " +
                        std::to_string(out.dna_tags.size()) + " DNA tags");
  }
  return out;
}

platform::Result<ClassifyBatchResponse> classify_books_batch(const std::vector<ClassifyRequest>& books,
                                                             bool include_description, bool force_fresh,
                                                             const config::Config& config,
                                                             const events::Window& window) {
  if (!config.openai_api_key || config.openai_api_key->empty())
    return platform::Err{"OpenAI API key not configured. Go to Settings to add it."};
  platform::log::line("🤖 Consolidated classification for " + std::to_string(books.size()) + " books");

  const std::string api_key = *config.openai_api_key;
  const std::uint64_t total = books.size();
  // Needs no lock, because only the collecting callback touches it, never the workers.
  std::uint64_t finished = 0;
  ClassifyBatchResponse response;
  response.results.reserve(books.size());
  platform::fan_out(
      books, kMaxInFlight,
      [&](const ClassifyRequest& r) {
        return classify_single_book(r, api_key, include_description, force_fresh);
      },
      [&](std::size_t i, platform::Result<ClassifyBookResult> done) {
        // classify_single_book does not throw; should it ever, the book still gets its record.
        ClassifyBookResult r = done.ok() ? std::move(done).value() : failure_of(books[i], done.error());
        // Reported here, on one thread, so that the events' counts rise in the order they are sent.
        events::emit(window, events::kBatchProgress,
                     events::BatchProgressEvent{"classify", ++finished, total, r.title, !r.error, r.error});
        // Last, because the move empties r, whose title and error the event reads.
        response.results.push_back(std::move(r));
      });

  // The conditional picks which counter to raise: three records, one of them with an error, give 2
  // processed and 1 failed.
  for (const auto& r : response.results) (r.error ? response.total_failed : response.total_processed) += 1;
  platform::log::line("✅ Classification complete: " + std::to_string(response.total_processed) + " processed, " +
                      std::to_string(response.total_failed) + " failed");
  return response;
}

}  // namespace commands::classify

namespace commands::classify {

namespace {

// The limit of the description batch alone; classification uses kMaxInFlight, so changing one
// leaves the other as it is.
constexpr std::size_t kInFlight = 25;

// The completion count of one call. A book counts itself and sends its event under the lock,
// so that the events go out in the order of their `current` values.
struct Progress {
  std::mutex mu;
  std::uint64_t done = 0;
  // Set before the workers start and only read afterwards.
  std::uint64_t total = 0;
};

// Keeps the book's text, or "" when it had none. was_valid is true here without any check having
// passed, so read `error` before relying on it.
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
DescriptionResult process_one(const DescriptionRequest& book, const std::string& api_key, bool force,
                              const events::Window& window, Progress& progress) {
  auto out = gpt_consolidated::process_description(book.title, book.author, book.genres,
                                                   book.description, api_key, force);
  DescriptionResult record;
  if (!out.ok()) {
    platform::log::line("   ❌ " + book.title + " : " + out.error());
    record = failure(book, out.error());
  } else {
    // The same rule as description_changed in classify_single_book. An unchanged book gets no log
    // line; one that was valid yet rewritten logs "generated (was valid)".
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
  // Taken only after the model call, so that the books' slow work overlaps and just the counting
  // and sending wait for each other.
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
                                                                      const events::Window& window, bool force) {
  if (!config.openai_api_key || config.openai_api_key->empty())
    return platform::Err{"OpenAI API key not configured. Go to Settings to add it."};
  platform::log::line("📝 Consolidated description processing for " + std::to_string(books.size()) +
                      " books");
  const std::string api_key = *config.openai_api_key;
  // Shared by reference with the workers, so it has to outlive the fan_out call.
  Progress progress;
  progress.total = books.size();

  DescriptionBatchResponse response;
  response.results.reserve(books.size());
  platform::fan_out(
      books, kInFlight,
      [&](const DescriptionRequest& book) { return process_one(book, api_key, force, window, progress); },
      [&](std::size_t i, platform::Result<DescriptionResult> r) {
        // process_one already returns its own failures as records; this branch covers an error
        // that fan_out reports for the book.
        response.results.push_back(r.ok() ? std::move(r.value()) : failure(books[i], r.error()));
      });
  for (const DescriptionResult& r : response.results)
    if (r.error) ++response.total_failed;
  // Relies on the failures being counted first: 25 records with 2 errors leave 23. The difference
  // cannot wrap below zero, since failures are counted from the same list.
  response.total_processed = response.results.size() - response.total_failed;
  platform::log::line("✅ Description processing complete: " + std::to_string(response.total_processed) +
                      " processed, " + std::to_string(response.total_failed) + " failed");
  return response;
}

}  // namespace commands::classify
