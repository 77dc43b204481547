/*
 * Runs batches of books past a language model to repair descriptions, choose tags and clean
 * genres, with a one-book variant for tags. Each batch turns away a missing or empty key, fans its
 * books out through in_finishing_order, then walks the gathered outcomes once to fill the totals.
 * The model work itself is done in scanner::processor; here a failure or an exception becomes a
 * result with an error text, so one book does not end the batch. Results stand in finishing order,
 * so they must be matched to requests by id, not by position.
 */
#include "commands/genres_gpt.h"

#include "book_dna/tags.h"
#include "../genres.h"  // the vocabulary; "genres.h" here would be this folder's header
#include "platform/fanout.h"
#include "platform/log.h"
#include "scanner/processor/free_text.h"
#include "scanner/processor/gpt_fixes.h"
#include "scanner/processor/text_checks.h"

namespace commands::genres {

namespace {

namespace sp = scanner::processor;

constexpr std::size_t kInFlight = 25;
constexpr const char* kNoKey = "OpenAI API key not configured. Go to Settings to add it.";

// An empty stored key counts as no key. Callers dereference openai_api_key right after this test,
// so it has to come first.
bool has_key(const ::config::Config& config) { return config.openai_api_key && !config.openai_api_key->empty(); }

// Runs work over every book, kInFlight at a time, and gathers the outcomes in finishing order.
// A work item that threw becomes fallback(book, error).
template <class Book, class Work, class Fallback>
auto in_finishing_order(const std::vector<Book>& books, Work work, Fallback fallback) {
  return platform::fan_out_collect(books, kInFlight, work, fallback);
}

// Takes one book through narrator extraction, the search for a reason to rewrite, and the rewrite.
// A good description leaves was_bad and error unset, a failed validation sets only error, and the
// fix step sets was_bad and then either fixed or error. The batch totals rely on these
// combinations.
DescriptionFixResult fix_one(const DescriptionFixRequest& book, const std::string& api_key, bool force) {
  DescriptionFixResult result{.id = book.id, .title = book.title, .original_description = book.description};
  if (book.description) {
    // Done before any check, so the narrator is reported even when the description is kept or the
    // book fails.
    result.extracted_narrator = sp::extract_narrator_from_description(*book.description);
    if (result.extracted_narrator)
      platform::log::line("   🎤 " + book.title + " : extracted narrator '" + *result.extracted_narrator + "'");
  }

  std::string reason;
  // Cheap tests come first; the model is asked for a verdict only when the description is present
  // and passes the rule check.
  if (force) {
    platform::log::line("   🔄 " + book.title + " : FORCE mode - re-fetching description (skipping validation)");
    reason = "Force refresh requested";
  } else if (!book.description) {
    reason = "No description";
  } else if (sp::is_description_bad(book.description)) {
    reason = "Description is too short, contains HTML, or has quality issues";
  } else {
    // The absent case was taken two branches up, so the description can be dereferenced here.
    auto verdict = sp::validate_description_matches_book(book.title, book.author, *book.description, api_key);
    if (!verdict.ok()) {
      // Not known to be good: the book counts as failed, with the reason.
      result.error = "GPT validation error: " + verdict.error();
      platform::log::line("   ⚠️  " + book.title + " : validation error - " + *result.error);
      return result;
    }
    // Leaves was_bad and error unset, which the batch counts as skipped.
    if (verdict->valid) return result;
    platform::log::line("   ⚠️  " + book.title + " : description mismatch - " + verdict->reason);
    reason = verdict->reason;
  }

  // Set before the rewrite is tried, so a failed rewrite still tells why the description was
  // turned down.
  result.was_bad = true;
  result.mismatch_reason = reason;
  auto fixed = sp::fix_description_with_gpt(book.title, book.author, book.genres, book.description, api_key, force);
  if (fixed.ok()) {
    platform::log::line("   ✅ " + book.title + " : fixed description");
    result.fixed = true;
    result.new_description = std::move(fixed.value());
  } else {
    platform::log::line("   ❌ " + book.title + " : " + fixed.error());
    result.error = fixed.error();
  }
  return result;
}

}  // namespace

platform::Result<DescriptionFixResponse> fix_descriptions_with_gpt(std::vector<DescriptionFixRequest> books,
                                                                   const ::config::Config& config, bool force) {
  if (!has_key(config)) return platform::Err{kNoKey};
  platform::log::line("📝 Description Fix for " + std::to_string(books.size()) + " books (force=" +
                      (force ? "true" : "false") + ")");
  const std::string api_key = *config.openai_api_key;
  DescriptionFixResponse response;
  // The lambdas hold api_key and force by reference; this works because the call hands back all
  // outcomes before the function goes on.
  response.results = in_finishing_order(
      books, [&](const DescriptionFixRequest& b) { return fix_one(b, api_key, force); },
      [](const DescriptionFixRequest& b, const std::string& error) {
        return DescriptionFixResult{.id = b.id,
                                    .title = b.title,
                                    .original_description = b.description,
                                    .was_bad = true,
                                    .error = error};
      });
  for (const DescriptionFixResult& r : response.results) {
    // The error has to be tested first: a failed validation has was_bad false and would otherwise
    // count as skipped. Six untouched books, three fixed and one with an error give 6 skipped, 3
    // fixed, 1 failed.
    if (r.error) ++response.total_failed;
    else if (!r.was_bad) ++response.total_skipped;
    else if (r.fixed) ++response.total_fixed;
    else ++response.total_failed;
  }
  platform::log::line("📝 Description Fix complete: " + std::to_string(response.total_fixed) + " fixed, " +
                      std::to_string(response.total_skipped) + " skipped (already good), " +
                      std::to_string(response.total_failed) + " failed");
  return response;
}

platform::Result<GptTagResponse> assign_tags_with_gpt(std::vector<GptTagRequest> books,
                                                      const ::config::Config& config, bool force) {
  if (!has_key(config)) return platform::Err{kNoKey};
  platform::log::line("🤖 GPT Tag Assignment for " + std::to_string(books.size()) + " books");
  const std::string api_key = *config.openai_api_key;
  using Outcome = platform::Result<std::vector<std::string>>;
  // Ties an outcome to its request, since the tag call gives back no id and the order of requests
  // is lost. The pointer leads into books, which must not be resized or moved from while outcomes
  // is in use.
  struct Done {
    const GptTagRequest* book;
    Outcome tags;
  };
  const std::vector<Done> outcomes = in_finishing_order(
      books,
      [&](const GptTagRequest& b) {
        return Done{&b, sp::assign_tags_with_gpt(b.title, b.author, b.genres, b.description, b.duration_minutes,
                                                 api_key, force)};
      },
      [](const GptTagRequest& b, const std::string& error) { return Done{&b, platform::Err{error}}; });

  GptTagResponse response;
  response.results.reserve(outcomes.size());
  for (const Done& d : outcomes) {
    if (d.tags.ok()) {
      platform::log::line("   ✅ " + d.book->title + " : " + platform::log::list(d.tags.value()));
      std::vector<std::string> replaced = ::genres::replaced_tags(d.book->tags);
      // This job does not replace "dna:" tags, so listing them would make a caller that removes
      // the replaced tags lose them.
      std::erase_if(replaced, [](const std::string& t) { return book_dna::is_dna_tag(t); });
      // Filled by position: suggested and replaced tags have the same type, so swapping them would
      // still compile.
      response.results.push_back({d.book->id, d.book->title, d.tags.value(), std::move(replaced), std::nullopt});
      ++response.total_success;
    } else {
      platform::log::line("   ❌ " + d.book->title + " : " + d.tags.error());
      // Both lists stay empty, so a failed book proposes neither additions nor removals.
      response.results.push_back({d.book->id, d.book->title, {}, {}, d.tags.error()});
      ++response.total_failed;
    }
  }
  platform::log::line("🤖 GPT Tag Assignment complete: " + std::to_string(response.total_success) + " success, " +
                      std::to_string(response.total_failed) + " failed");
  return response;
}

platform::Result<std::vector<std::string>> assign_tags_single(const std::string& title, const std::string& author,
                                                              const std::vector<std::string>& genres,
                                                              const std::optional<std::string>& description,
                                                              std::optional<std::uint32_t> duration_minutes,
                                                              const ::config::Config& config) {
  if (!has_key(config)) return platform::Err{"OpenAI API key not configured"};
  // No fan-out and no log lines; the book's own error goes straight to the caller. The force
  // argument is left to its default.
  return sp::assign_tags_with_gpt(title, author, genres, description, duration_minutes, *config.openai_api_key);
}

platform::Result<GptGenreResponse> cleanup_genres_with_gpt(std::vector<GptGenreRequest> books,
                                                           const ::config::Config& config) {
  if (!has_key(config)) return platform::Err{kNoKey};
  platform::log::line("🤖 GPT Genre Cleanup for " + std::to_string(books.size()) + " books");
  const std::string api_key = *config.openai_api_key;
  GptGenreResponse response;
  // The processor gives back finished results, so only the fallback has to be built here.
  response.results = in_finishing_order(
      books, [&](const GptGenreRequest& b) { return sp::cleanup_genres_with_gpt(b, api_key); },
      [](const GptGenreRequest& b, const std::string& error) {
        // Giving the original genres as the cleaned ones means that a caller who stores
        // cleaned_genres changes nothing for a failed book.
        return GptGenreResult{.id = b.id,
                              .title = b.title,
                              .original_genres = b.genres,
                              .cleaned_genres = b.genres,
                              .changed = false,
                              .error = error};
      });
  for (const GptGenreResult& r : response.results) {
    // A book that threw has changed set to false, so without this test first it would count as
    // unchanged.
    if (r.error) ++response.total_failed;
    else if (r.changed) ++response.total_cleaned;
    else ++response.total_unchanged;
  }
  platform::log::line("🤖 GPT Genre Cleanup complete: " + std::to_string(response.total_cleaned) + " cleaned, " +
                      std::to_string(response.total_unchanged) + " unchanged, " +
                      std::to_string(response.total_failed) + " failed");
  return response;
}

}  // namespace commands::genres
