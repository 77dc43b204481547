#include "commands/classify.h"

#include <utility>

#include "book_dna/tags.h"
#include "gpt_consolidated/classify.h"
#include "gpt_consolidated/description.h"
#include "platform/fanout.h"
#include "platform/json_record.h"
#include "platform/log.h"

namespace commands::classify {
namespace {

namespace gc = gpt_consolidated;

constexpr std::size_t kRequestFields = 12;

gc::ClassifyInput input_of(const ClassifyRequest& r) {
  return {r.title,       r.author,          r.genres, r.description, r.narrator,
          r.series_name, r.series_sequence, r.year,   r.publisher,   r.duration_minutes};
}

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
  out.genres_changed = c.genres != r.genres;
  out.genres = std::move(c.genres);
  out.tags = std::move(c.tags);
  out.age_category = std::move(c.age_rating.age_category);
  out.min_age = c.age_rating.min_age;
  out.content_rating = std::move(c.age_rating.content_rating);
  out.age_tags = std::move(c.age_rating.age_tags);
  out.intended_for_kids = c.age_rating.intended_for_kids;
  out.dna_tags = book_dna::dna_to_tags(c.dna);
  out.themes = std::move(c.themes);
  out.tropes = std::move(c.tropes);
  return out;
}

}  // namespace

ClassifyBookResult classify_single_book(const ClassifyRequest& request, const std::string& api_key,
                                        bool include_description, bool force_fresh) {
  auto classified = gc::classify_book(input_of(request), api_key, force_fresh);
  // The description step runs whatever the classification gave.
  std::optional<platform::Result<gc::DescriptionOutput>> described;
  if (include_description)
    described.emplace(
        gc::process_description(request.title, request.author, request.genres, request.description, api_key));

  ClassifyBookResult out;
  if (!classified) {
    platform::log::line("   ❌ " + request.title + " : " + classified.error());
    out = failure_of(request, classified.error());
  } else {
    out = success_of(request, std::move(classified).value());
    if (described && described->ok()) {
      const gc::DescriptionOutput& d = described->value();
      out.description = d.description;
      out.description_changed = !d.was_valid || d.was_generated;
    } else if (described) {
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
        response.results.push_back(std::move(r));
      });

  for (const auto& r : response.results) (r.error ? response.total_failed : response.total_processed) += 1;
  platform::log::line("✅ Classification complete: " + std::to_string(response.total_processed) + " processed, " +
                      std::to_string(response.total_failed) + " failed");
  return response;
}

std::optional<std::string> short_request_error(const nlohmann::json& books) {
  if (!books.is_array()) return std::nullopt;
  for (const auto& item : books) {
    auto read = platform::json::read<ClassifyRequest>(item);
    const bool short_array = item.is_array() && item.size() < kRequestFields;
    // A value of the wrong type before the end of the array is reported first, by the reader.
    if (!read.ok() && !read.error().starts_with("invalid length ")) return std::nullopt;
    if (short_array)
      return "invalid length " + std::to_string(item.size()) + ", expected struct ClassifyRequest with " +
             std::to_string(kRequestFields) + " elements";
    if (!read.ok()) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace commands::classify
