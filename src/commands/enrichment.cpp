/*
 * Sorts the requested books into complete ones and ones that lack something, sends the latter
 * through the metadata pipeline and collects a result for both kinds. check_enrichment_needs sets
 * a flag per missing aspect, and merged_result later uses those flags to choose between the
 * pipeline's value and the book's own. Settings are loaded first, complete books are answered
 * before the batch runs, and outcomes are matched back to their books by id. A book that fails is
 * recorded as such and does not stop the others.
 */
#include "commands/enrichment.h"

#include <algorithm>
#include <array>
#include <map>
#include <string_view>
#include <utility>

#include "config/config.h"
#include "../genres.h"  // the vocabulary; "genres.h" here would be this folder's header
#include "pipeline/pipeline.h"
#include "platform/log.h"
#include "platform/text.h"

namespace commands::enrichment {

namespace {

namespace log = platform::log;
namespace text = platform::text;

constexpr std::uint8_t kCurrentConfidence = 85;
constexpr std::size_t kShortestTitle = 2;         // bytes, trimmed
constexpr std::size_t kShortestDescription = 50;  // bytes, trimmed
// Searched for as substrings of a lower-cased title, so entries must be lower case; "book 1" also
// matches "Book 12".
constexpr std::array<std::string_view, 8> kSeriesHints = {"book 1", "book 2", "vol.",   "volume",
                                                          "#1",     "#2",     "part 1", "part 2"};

// An absent string counts as shorter than any limit. Surrounding blanks do not count: " A " trims
// to one byte and falls under kShortestTitle.
bool shorter_than(const std::optional<std::string>& s, std::size_t bytes) {
  return !s || text::trim(*s).size() < bytes;
}

// ["tags", "genres"] as the log and the reasoning show it.
std::string quoted_list(const std::vector<std::string>& words) {
  std::string out = "[";
  for (std::size_t i = 0; i < words.size(); ++i) out += (i ? ", \"" : "\"") + words[i] + "\"";
  return out + "]";
}

void emit_progress(const events::Window& window, const char* phase, std::string message, std::uint64_t current,
                   std::uint64_t total, std::uint64_t skipped) {
  events::ProgressPayload p;
  p.phase = phase;
  p.message = std::move(message);
  p.current = current;
  p.total = total;
  p.skipped = skipped;
  events::emit(window, events::kEnrichmentProgress, p);
}

std::optional<std::string> first_series_name(const EnrichmentBookInput& b) {
  if (b.series.empty()) return std::nullopt;
  return b.series.front().name;
}

std::optional<std::string> first_series_sequence(const EnrichmentBookInput& b) {
  if (b.series.empty()) return std::nullopt;
  return b.series.front().sequence;
}

// Echoes the book's own values, so the caller gets a filled record without a pipeline call; themes
// and tropes stay empty because the input has none.
EnrichmentBookResult skipped_result(const EnrichmentBookInput& b) {
  EnrichmentBookResult r;
  r.id = b.id;
  r.success = true;
  r.title = b.title;
  r.subtitle = b.subtitle;
  r.author = b.author;
  r.authors = b.authors;
  r.narrator = b.narrator;
  r.narrators = b.narrators;
  r.series_name = first_series_name(b);
  r.series_sequence = first_series_sequence(b);
  r.genres = b.genres;
  r.tags = b.tags;
  r.description = b.description;
  r.reasoning = "Fully complete - skipped";
  return r;
}

// Only the aspects the book lacks take the pipeline's values.
EnrichmentBookResult merged_result(const EnrichmentBookInput& b, const EnrichmentNeeds& needs,
                                   scanner::types::BookMetadata m) {
  EnrichmentBookResult r;
  r.id = b.id;
  r.success = true;
  // m is taken by value so that its fields can be moved out. author and authors share one flag, as
  // do the series name and sequence, so each pair comes from one side and is not mixed.
  r.title = needs.title ? std::optional<std::string>(std::move(m.title)) : b.title;
  r.author = needs.author ? std::optional<std::string>(std::move(m.author)) : b.author;
  r.authors = needs.author ? std::move(m.authors) : b.authors;
  r.series_name = needs.series ? std::move(m.series) : first_series_name(b);
  r.series_sequence = needs.series ? std::move(m.sequence) : first_series_sequence(b);
  r.genres = needs.genres ? std::move(m.genres) : b.genres;
  if (needs.tags) {
    r.tags = std::move(m.tags);
  } else {
    log::line("   🏷️  '" + b.title.value_or("Unknown") + "' - keeping existing complete tags");
    r.tags = b.tags;
  }
  r.description = needs.description ? std::move(m.description) : b.description;
  // No flag covers subtitle, narrators, themes and tropes, so they come from the pipeline whatever
  // the book already held.
  r.subtitle = std::move(m.subtitle);
  r.narrator = std::move(m.narrator);
  r.narrators = std::move(m.narrators);
  r.themes = std::move(m.themes);
  r.tropes = std::move(m.tropes);
  r.reasoning = "Enriched: " + quoted_list(needs.summary());
  return r;
}

}  // namespace

EnrichmentBookResult failed_book_result(const std::string& id, const std::string& error) {
  EnrichmentBookResult r;
  r.id = id;
  r.error = error;
  return r;
}

std::vector<std::string> EnrichmentNeeds::summary() const {
  std::vector<std::string> out;
  // The table fixes the word order; a new flag needs a row here as well as a place in any().
  const std::pair<bool, const char*> flags[] = {{tags, "tags"},   {genres, "genres"},           {title, "title"},
                                                {author, "author"}, {description, "description"}, {series, "series"}};
  for (const auto& [set, word] : flags)
    if (set) out.emplace_back(word);
  return out;
}

EnrichmentNeeds check_enrichment_needs(const EnrichmentBookInput& b) {
  EnrichmentNeeds n;
  n.tags = !::genres::are_tags_complete(b.tags);
  n.genres = b.genres.empty();
  n.title = shorter_than(b.title, kShortestTitle);
  // An author is lacking only when the single field is absent or blank and the list is empty too.
  n.author = shorter_than(b.author, 1) && b.authors.empty();
  // 49 bytes after trimming is lacking, 50 is enough.
  n.description = shorter_than(b.description, kShortestDescription);
  // A missing series counts as a lack only when the title hints at one: "Dune, Book 1" becomes
  // "dune, book 1", which contains "book 1". An absent title becomes an empty string and matches
  // no hint.
  if (b.series.empty()) {
    const std::string title = text::to_lower(b.title.value_or(""));
    n.series = std::any_of(kSeriesHints.begin(), kSeriesHints.end(),
                           [&](std::string_view hint) { return title.find(hint) != std::string::npos; });
  }
  return n;
}

::pipeline::SourceData enrichment_input_to_source_data(const EnrichmentBookInput& b) {
  auto s = ::pipeline::SourceData::make("current", kCurrentConfidence);
  s.title = b.title;
  s.subtitle = b.subtitle;
  // The list wins over the single field, which is used only when the list is empty; narrators
  // follow the same rule.
  if (!b.authors.empty()) {
    s.authors = b.authors;
  } else if (b.author) {
    s.authors.push_back(*b.author);
  }
  if (!b.narrators.empty()) {
    s.narrators = b.narrators;
  } else if (b.narrator) {
    s.narrators.push_back(*b.narrator);
  }
  for (const SeriesInput& e : b.series) s.series.push_back({e.name, e.sequence});
  s.genres = b.genres;
  s.description = b.description;
  s.year = b.year;
  s.publisher = b.publisher;
  return s;
}

platform::Result<EnrichmentResult> run_all_enrichment(const RunAllEnrichmentRequest& request,
                                                      const events::Window& window) {
  // Loaded before the first event, so a settings failure returns with nothing sent to the window.
  auto settings = config::Config::load();
  if (!settings) return platform::Err{settings.error()};
  log::line("🚀 Run All Enrichment: Checking " + std::to_string(request.books.size()) +
            " books (force=" + (request.force ? "true" : "false") + ")");

  // Both lists hold pointers into request.books, which must outlive them and stay unchanged until
  // the results are built.
  std::vector<const EnrichmentBookInput*> skipped;
  std::vector<std::pair<const EnrichmentBookInput*, EnrichmentNeeds>> to_run;
  for (const EnrichmentBookInput& b : request.books) {
    // The initialiser sets the six flags by position; a flag added to EnrichmentNeeds would stay
    // false in forced runs until it is added here.
    EnrichmentNeeds needs = request.force ? EnrichmentNeeds{true, true, true, true, true, true}
                                          : check_enrichment_needs(b);
    const std::string title = b.title.value_or("Unknown");
    if (!needs.any()) {
      log::line("   ✅ '" + title + "' - fully complete, skipping entirely");
      skipped.push_back(&b);
      continue;
    }
    log::line("   📝 '" + title + "' needs: " + quoted_list(needs.summary()) + (request.force ? " (FORCED)" : ""));
    to_run.emplace_back(&b, needs);
  }

  const std::uint64_t p = to_run.size(), s = skipped.size();
  log::line("🚀 Run All Enrichment: " + std::to_string(p) + " to process, " + std::to_string(s) +
            " fully complete (skipped)");
  emit_progress(window, "starting",
                "Processing " + std::to_string(p) + " books (" + std::to_string(s) + " already complete)", 0, p, s);

  EnrichmentResult result;
  for (const EnrichmentBookInput* b : skipped) result.books.push_back(skipped_result(*b));

  std::uint64_t enriched = 0;
  if (p > 0) {
    // Made only when a book needs it, so a list of complete books does not depend on it. The
    // settings are moved in and must not be read afterwards. An error here returns after
    // "starting" was sent, without a "complete" event.
    auto pipeline = ::pipeline::MetadataPipeline::make(std::move(settings).value());
    if (!pipeline) return platform::Err{pipeline.error()};
    // A request for 0 becomes 1, and one above the batch limit is cut down to it.
    const std::uint64_t c = std::clamp<std::uint64_t>(request.concurrency, 1, ::pipeline::kMaxBatchConcurrency);
    log::line("🚀 Run All: Using concurrency " + std::to_string(c));

    // A later book with the same id replaces an earlier one.
    std::map<std::string, std::pair<const EnrichmentBookInput*, EnrichmentNeeds>> by_id;
    std::vector<::pipeline::BatchItem> items;
    items.reserve(to_run.size());
    // The items are moved into the batch, so by_id keeps what merging needs later: the book and
    // its flags.
    for (const auto& entry : to_run) {
      by_id[entry.first->id] = entry;
      items.emplace_back(entry.first->id, enrichment_input_to_source_data(*entry.first));
    }
    emit_progress(window, "processing", "Enriching " + std::to_string(p) + " books with GPT...", 0, p, s);

    for (auto& [id, outcome] : ::pipeline::process_batch_with_window(pipeline.value(), std::move(items), c, window)) {
      if (!outcome) {
        ++result.failed;
        log::line("   ❌ Enrichment failed for '" + id + "': " + outcome.error());
        result.books.push_back(failed_book_result(id, outcome.error()));
        continue;
      }
      ++enriched;
      const auto& [book, needs] = by_id.at(id);
      result.books.push_back(merged_result(*book, needs, std::move(outcome).value()));
    }
  }

  const std::string counts =
      std::to_string(enriched) + " enriched, " + std::to_string(s) + " skipped";
  emit_progress(window, "complete", "Complete: " + counts + ", " + std::to_string(result.failed) + " failed", p, p,
                s);
  log::line("✅ Run All Enrichment: " + counts + " (complete), " + std::to_string(result.failed) + " failed");
  result.success = result.failed == 0;
  // With 10 books, 4 of them complete and 1 of the other 6 failing, s is 4 and enriched is 5:
  // processed becomes 9, failed is 1 and success is false.
  result.processed = enriched + s;
  return result;
}

}  // namespace commands::enrichment
