/*
 * Turns book requests into DNA tags, and filters or cleans such tags. Both generation calls load
 * the settings first, then run result_of, which asks dna::generate_dna for a profile, derives tags
 * from it and merges them into the book's own. The batch runs result_of on fan_out's workers and
 * gathers records and events in the second callback. The migration and the two filters load no
 * settings here.
 */
#include "commands/book_dna.h"

#include <algorithm>
#include <utility>

#include "book_dna/generate.h"
#include "book_dna/tags.h"
#include "config/config.h"
#include "platform/fanout.h"
#include "platform/main_thread.h"

namespace commands::book_dna {
namespace {

namespace dna = ::book_dna;

// Filled by position, so the order must follow DnaInput's fields: title and author, or genres and
// tags, share a type and would swap without a compile error.
dna::DnaInput input_of(const GenerateDnaRequest& r) {
  return {r.title, r.author, r.description, r.genres, r.tags, r.narrator, r.duration_minutes,
          r.series_name, r.series_sequence, r.year};
}

// On failure the book's own tags come back as merged_tags, so a caller that stores that list loses
// nothing.
GenerateDnaResult result_of(const config::Config& config, const GenerateDnaRequest& r, bool fresh = false) {
  auto profile = dna::generate_dna(config, input_of(r), fresh);
  if (!profile) return {r.id, false, {}, r.tags, profile.error()};
  auto tags = dna::dna_to_tags(profile.value());
  auto merged = dna::merge_dna_tags(r.tags, tags);
  return {r.id, true, std::move(tags), std::move(merged), std::nullopt};
}

platform::Result<config::Config> load_config() {
  auto config = config::Config::load();
  if (!config) return platform::Err{config::load_failure_text(config.error())};
  return config;
}

}  // namespace

platform::Result<GenerateDnaResult> generate_book_dna(const GenerateDnaRequest& request) {
  auto config = load_config();
  if (!config) return platform::Err{config.error()};
  return result_of(config.value(), request);
}

platform::Result<std::vector<GenerateDnaResult>> generate_book_dna_batch(const GenerateDnaBatchRequest& request,
                                                                         const events::Window& window) {
  auto loaded = load_config();
  if (!loaded) return platform::Err{loaded.error()};
  const config::Config& config = loaded.value();
  const std::size_t total = request.items.size();
  const std::size_t workers = config.get_concurrency(config::ConcurrencyOperation::Metadata);

  std::vector<GenerateDnaResult> results;
  results.reserve(total);
  platform::fan_out(
      request.items, workers, [&](const GenerateDnaRequest& item) { return result_of(config, item, request.force); },
      [&](std::size_t i, platform::Result<GenerateDnaResult> done) {
        const GenerateDnaRequest& item = request.items[i];
        // An error from fan_out itself takes the same shape as a failure in result_of.
        GenerateDnaResult r = done.ok() ? std::move(done).value()
                                        : GenerateDnaResult{item.id, false, {}, item.tags, done.error()};
        // i + 1 is the item's place in the request: if the third item finishes first, its event
        // carries 3.
        events::emit(window, events::kDnaProgress,
                     events::DnaProgressEvent{i + 1, total, item.id, item.title, r.success, r.error});
        results.push_back(std::move(r));
      });

  // Whatever is not a success counts as failed: 10 items with 7 successes send 3, 7 and 10.
  const auto ok = static_cast<std::uint64_t>(
      std::count_if(results.begin(), results.end(), [](const GenerateDnaResult& r) { return r.success; }));
  events::emit(window, events::kDnaComplete, events::DnaCompleteEvent{total - ok, ok, total});
  return results;
}

dna::DnaMigrationResult migrate_dna_cache(const MigrateDnaCacheRequest& request) {
  // The lambda writes `out` by reference, so run_aside must not return before it has ended.
  dna::DnaMigrationResult out;
  // The clean-up reads every cached profile: keep the window's loop running meanwhile.
  platform::main_thread::run_aside([&] { out = dna::migrate_cached_dna(request.books); });
  return out;
}

std::vector<std::string> get_dna_tags_from_tags(std::vector<std::string> tags) {
  std::erase_if(tags, [](const std::string& t) { return !dna::is_dna_tag(t); });
  return tags;
}

// The complement of get_dna_tags_from_tags: both ask is_dna_tag, so a tag lands in exactly one of
// the two lists.
std::vector<std::string> remove_dna_tags(std::vector<std::string> tags) {
  std::erase_if(tags, [](const std::string& t) { return dna::is_dna_tag(t); });
  return tags;
}

}  // namespace commands::book_dna
