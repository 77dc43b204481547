/*
 * Carries a book from several records that may disagree to one set of metadata, and does so for
 * many books side by side. process_book collects the records in one vector whose order matters:
 * the caller's record, then the server item, then the provider matches. That vector moves into
 * AggregatedBookData, which the decision, the validation and the final return of the user's values
 * all read. Failed look-ups only leave less to decide on; a failed validation is what ends a book
 * with an error. The batch function spreads these runs over workers and collects their outcomes on
 * its own thread.
 */
#include "pipeline/pipeline.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "age_rating_resolver/resolver.h"
#include "genres.h"
#include "normalize/names.h"
#include "pipeline/context.h"
#include "pipeline/decide.h"
#include "pipeline/gather.h"
#include "pipeline/series_filter.h"
#include "pipeline/validate.h"
#include "platform/fanout.h"
#include "platform/log.h"
#include "scanner/processor/abs_import.h"

namespace pipeline {

namespace {

namespace log = platform::log;

// Age categories that are genres too.
constexpr std::array<std::string_view, 6> kAgeGenres = {"Children's 0-2", "Children's 3-5", "Children's 6-8",
                                                        "Children's 9-12", "Teen 13-17",     "Young Adult"};

// An empty key counts as none. process_book dereferences the optional key only after this test has
// passed.
bool has_key(const config::Config& c) { return c.openai_api_key && !c.openai_api_key->empty(); }

// What the run must not take from the book: every co-author while the decided author is one of
// them, and the user's own tags, kept after the run's tags. The book's values are the server
// item's when it was read, else the initial record's.
void keep_users_values(ResolvedMetadata& m, const std::vector<SourceData>& sources) {
  // A server item replaces whatever was found before it, while an initial record is taken only
  // when nothing was. With neither source the decision stays untouched. The pointer leads into
  // sources and is valid only while that vector is unchanged.
  const SourceData* book = nullptr;
  for (const SourceData& s : sources)
    if (s.source_name == "abs_api" || (!book && s.source_name == "initial")) book = &s;
  if (!book) return;
  std::vector<std::string> authors;
  // The initial record's one author text may name several people.
  for (const std::string& a : book->authors)
    for (std::string& p : normalize::split_people(a)) authors.push_back(std::move(p));
  if (!authors.empty()) {
    std::vector<std::string> kept = normalize::authors_after_answer(authors, m.author);
    // An unchanged list means that the book's authors all stay, and the single author text is then
    // rebuilt from them: "Ann Lee" and "Bo Ray" give "Ann Lee, Bo Ray". Otherwise the new list is
    // used only where the decision holds at most one author; a longer decided list is left alone.
    if (kept == authors) {
      m.authors = std::move(kept);
      m.author = scanner::processor::join_texts(m.authors, ", ");
    } else if (m.authors.size() <= 1) {
      m.authors = std::move(kept);  // the decision's one text, as the people it names
    }
  }
  m.tags = ::genres::merge_run_tags(m.tags, book->tags);
}

}  // namespace

ResolvedMetadata enrich_age_rating(const MetadataPipeline& pipeline, ResolvedMetadata m) {
  log::line("   🔍 Looking up age rating via API + GPT...");
  age_rating_resolver::AgeRatingInput input;
  input.title = m.title;
  input.author = m.author;
  input.genres = m.genres;
  // Only the first series is passed on; the others play no part in the look-up.
  if (!m.series.empty()) input.series = m.series.front().name;
  input.description = m.description;
  input.publisher = m.publisher;
  auto rating = age_rating_resolver::resolve_age_rating(input, pipeline.config);
  if (!rating) {
    log::line("   ⚠ Age rating lookup failed: " + rating.error());
    return m;
  }
  log::line("   ✓ Age rating: " + rating->age_category + " (" + rating->content_rating + ")");
  // Tags are compared exactly, so two that differ in case both stay.
  for (const std::string& tag : rating->age_tags)
    if (std::find(m.tags.begin(), m.tags.end(), tag) == m.tags.end()) m.tags.push_back(tag);
  const std::string& category = rating->age_category;
  // A category outside the table leaves the genres alone, though its age tags have been added by
  // now.
  const bool genre = std::find(kAgeGenres.begin(), kAgeGenres.end(), category) != kAgeGenres.end();
  if (genre && std::find(m.genres.begin(), m.genres.end(), category) == m.genres.end()) {
    if (m.genres.empty()) {
      m.genres.push_back(category);
    } else {
      // The second place leaves the leading genre in front: "Fantasy, Humor" with "Young Adult"
      // becomes "Fantasy, Young Adult, Humor". The position exists only because the empty list is
      // handled above.
      m.genres.insert(m.genres.begin() + 1, category);
    }
  }
  return m;
}

platform::Result<scanner::types::BookMetadata> process_book(const MetadataPipeline& pipeline,
                                                            const std::string& book_id, SourceData initial) {
  const config::Config& c = pipeline.config;
  log::line("📚 Pipeline: Processing '" + initial.title.value_or("Unknown") + "'");

  std::vector<SourceData> sources;
  // First place gives the caller's title and author precedence in the searches below. From here on
  // `initial` is moved from and must not be read.
  sources.push_back(std::move(initial));
  auto item = gather::fetch_abs_metadata(pipeline, book_id);
  if (!item) {
    log::line("   ⚠ ABS metadata fetch failed: " + item.error());
  } else if (item->has_data()) {
    log::line("   ✓ Got fresh ABS metadata");
    sources.push_back(std::move(item).value());
  }

  // Title and author are picked separately, so they may come from different sources: a caller's
  // record with a title but no authors takes its author from the server item.
  std::string search_title, search_author;
  for (const SourceData& s : sources) {
    if (!s.title) continue;
    search_title = *s.title;
    break;
  }
  for (const SourceData& s : sources) {
    if (s.authors.empty()) continue;
    search_author = s.authors.front();
    break;
  }

  const bool any_provider = std::any_of(c.custom_providers.begin(), c.custom_providers.end(),
                                        [](const config::CustomProvider& p) { return p.enabled; });
  if (!search_title.empty() && any_provider) {
    auto found = gather::fetch_custom_providers(c, search_title, search_author);
    if (!found.empty()) {
      log::line("   ✓ Got " + std::to_string(found.size()) + " custom provider results");
      // Matches join the list after the search texts are fixed, so they cannot change what was
      // searched for.
      for (SourceData& s : found) sources.push_back(std::move(s));
    }
  }

  // This must run before the names are extracted, or rejected series would be looked up in the
  // library as well.
  pre_filter_series(sources, search_title, search_author);
  const std::vector<std::string> names = context::extract_series_names(sources);
  std::vector<SeriesContextBook> series_context;
  if (!names.empty() && !c.abs_base_url.empty()) {
    series_context = context::fetch_series_context(pipeline, names);
    if (!series_context.empty())
      log::line("   ✓ Got " + std::to_string(series_context.size()) + " series context books");
  }

  // The sources now live in `data`; the local vectors are moved from.
  AggregatedBookData data{book_id, std::move(sources), std::move(series_context)};

  ResolvedMetadata decided;
  if (!has_key(c)) {
    log::line("   ⚠ No GPT key, using rule-based fallback");
    decided = decide::fallback_resolution(data);
  } else {
    log::line("   🤖 Sending to GPT...");
    auto gpt = decide::resolve_with_gpt(*c.openai_api_key, data);
    if (gpt) {
      log::line("   ✓ GPT returned: '" + gpt->title + "' by " + gpt->author);
      decided = std::move(gpt).value();
    } else {
      log::line("   ⚠ GPT failed: " + gpt.error() + ", using fallback");
      // A failed call falls back to the same rules as a run without a key, so a decision exists in
      // either case.
      decided = decide::fallback_resolution(data);
    }
  }

  // Rule-based decisions pass through validation just like the model's.
  auto validated = validate::validate_metadata(std::move(decided), data);
  if (!validated) return platform::Err{validated.error()};
  log::line("   ✓ Validation passed");
  ResolvedMetadata result = std::move(validated).value();

  if (c.enable_age_rating_lookup && has_key(c)) result = enrich_age_rating(pipeline, std::move(result));
  // This comes last for two reasons: the age tags must already be in place for the user's tags to
  // follow them, and the age look-up should see the decided author, not the joined text of all
  // co-authors.
  keep_users_values(result, data.sources);
  return to_book_metadata(std::move(result));
}

std::vector<BatchOutcome> process_batch_with_window(const MetadataPipeline& pipeline, std::vector<BatchItem> items,
                                                    std::size_t concurrency, const events::Window& window) {
  const std::size_t total = items.size();
  // The explicit type argument is needed because the literal 1 is an int, which would not match
  // the other arguments in deduction.
  const std::size_t limit = std::clamp<std::size_t>(concurrency, 1, kMaxBatchConcurrency);
  std::vector<BatchOutcome> out;
  out.reserve(total);
  std::size_t finished = 0;  // counted on this thread: fan_out reports each finished book here
  // The first function works on a const item, so each book's initial record is copied into
  // process_book and `items` stays whole for the second, which still reads the ids.
  platform::fan_out(
      items, limit, [&](const BatchItem& item) { return process_book(pipeline, item.first, item.second); },
      [&](std::size_t i, platform::Result<scanner::types::BookMetadata> outcome) {
        // `n` counts finished books while `i` is the item's place in the input. If the item at
        // index 2 of three finishes first, n is 1 and the id comes from items[2].
        const std::size_t n = ++finished;
        events::ProgressPayload payload;
        payload.phase = "processing";
        payload.message = "Processed " + std::to_string(n) + " of " + std::to_string(total) + "...";
        payload.current = n;
        payload.total = total;
        events::emit(window, events::kPipelineProgress, payload);
        log::line("   📊 Progress: " + std::to_string(n) + "/" + std::to_string(total) + " books processed");
        out.emplace_back(items[i].first, std::move(outcome));
      });
  return out;
}

}  // namespace pipeline
