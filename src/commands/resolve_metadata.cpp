/*
 * Resolves title, author and series for a batch of books in two concurrent phases, with a step
 * between them that needs the whole batch. Folder paths are parsed first, then server look-ups
 * fill the audible fields, and the series names from these sources are tallied per author into a
 * registry. The registry's findings are copied into the books before the second phase asks the
 * model about them one by one. This order matters: the tally reads what the earlier steps wrote,
 * and the model's input includes what the tally found. A failed book travels as a result with its
 * error set, so it does not stop the batch.
 */
#include "commands/resolve_metadata.h"

#include <algorithm>
#include <utility>

#include "abs_search.h"
#include "gpt_consolidated/series_match.h"
#include "normalize/names.h"
#include "platform/fanout.h"
#include "platform/log.h"
#include "platform/text.h"
#include "scanner/processor/folder_names.h"

namespace commands::classify {
namespace {

namespace gc = gpt_consolidated;
using platform::log::debug_quote;

// Series names of one author in order of first mention, with their mention counts.
using MentionCounts = std::vector<std::pair<std::string, std::uint64_t>>;

// A linear search in a vector keeps the order of first mention, which a map would replace with
// alphabetical order. Names are compared exactly here; variants are merged later in entry_of.
void count_mention(MentionCounts& counts, const std::string& name) {
  auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == name; });
  if (it == counts.end()) counts.emplace_back(name, 1);
  else ++it->second;
}

// Merges an author's series names into canonical ones and looks for a dominant series. Returns
// nothing when there are no names, so such authors get no registry entry.
std::optional<AuthorSeriesInfo> entry_of(const std::string& author_key, const MentionCounts& counts) {
  std::vector<std::string> names;
  for (const auto& [name, n] : counts) names.push_back(name);
  AuthorSeriesInfo info;
  info.canonical_series = normalize_and_dedupe_series(std::move(names));
  if (info.canonical_series.empty()) return std::nullopt;

  // Adds the counts of all variants to their canonical name. The break gives a name to the first
  // match only, so its mentions are not counted twice.
  std::vector<std::uint64_t> merged(info.canonical_series.size(), 0);
  for (const auto& [name, n] : counts) {
    for (std::size_t g = 0; g < info.canonical_series.size(); ++g) {
      if (gc::series_names_match(name, info.canonical_series[g])) {
        merged[g] += n;
        break;
      }
    }
  }
  std::uint64_t total = 0;
  for (std::uint64_t n : merged) total += n;
  // Dominance needs at least three mentions and strictly more than half of them. Counts of 2 and 1
  // give 2/3, which qualifies; 2 and 2 give exactly 0.5, which does not. More than half also means
  // that no second series can qualify.
  if (total >= 3) {
    const auto best = static_cast<std::size_t>(std::max_element(merged.begin(), merged.end()) - merged.begin());
    if (static_cast<double>(merged[best]) / static_cast<double>(total) > 0.5) {
      info.dominant_series = info.canonical_series[best];
      platform::log::line("   📚 Author " + debug_quote(author_key) + " dominant series: " +
                          debug_quote(*info.dominant_series) + " (" + std::to_string(merged[best]) + "/" +
                          std::to_string(total) + " books)");
    }
  }
  return info;
}

// Echoes the book's current values beside the error, so a failed book still shows its existing
// metadata. Fields not set here keep their defaults.
ResolveMetadataResult failure_of(const gc::ResolveMetadataInput& book, std::string error) {
  ResolveMetadataResult r;
  r.id = book.id;
  r.title = book.current_title;
  r.author = book.current_author;
  r.authors = book.current_authors;
  r.subtitle = book.current_subtitle;
  r.series = book.current_series;
  r.sequence = book.current_sequence;
  r.error = std::move(error);
  return r;
}

}  // namespace

// Groups names greedily and returns one canonical name per group, in order of each group's first
// name. A name joins the first group in which any member matches it; groups are not merged
// afterwards. If C matches both A and B, but A and B do not match each other, the input A, B, C
// gives the groups {A, C} and {B}.
std::vector<std::string> normalize_and_dedupe_series(std::vector<std::string> names) {
  if (names.empty()) return names;
  std::vector<std::vector<std::string>> groups;
  for (std::string& name : names) {
    auto home = std::find_if(groups.begin(), groups.end(), [&](const std::vector<std::string>& g) {
      return std::any_of(g.begin(), g.end(), [&](const std::string& m) { return gc::series_names_match(name, m); });
    });
    // The move comes after the search, because the search still reads the name.
    if (home == groups.end()) groups.push_back({std::move(name)});
    else home->push_back(std::move(name));
  }
  std::vector<std::string> out;
  out.reserve(groups.size());
  for (const auto& group : groups) {
    // A group is created with one name and only grows, so it is not empty when the canonical name
    // is chosen.
    std::string canonical = *gc::find_canonical_series_name(group);
    std::vector<std::string> others;
    for (const std::string& m : group)
      if (m != canonical) others.push_back(m);
    if (group.size() > 1 && !others.empty())
      platform::log::line("   📚 Series group normalized: " + platform::log::list(others) + " → " +
                          debug_quote(canonical));
    out.push_back(std::move(canonical));
  }
  return out;
}

// Builds the registry key. Building and looking up must both use it, or entries are missed; "AN
// AUTHOR " becomes "an author".
std::string normalize_author_for_registry(const std::string& author) {
  return platform::text::replace_all(platform::text::trim(platform::text::to_lower(author)), "  ", " ");
}

AuthorSeriesRegistry build_author_series_registry(const std::vector<gc::ResolveMetadataInput>& books) {
  std::map<std::string, MentionCounts> mentions;
  for (const auto& book : books) {
    MentionCounts& counts = mentions[normalize_author_for_registry(book.current_author)];
    // Collects the book's distinct names, so that sources repeating the same text count once.
    // Audible "X", current "X" and folder "Y" add one mention to X and one to Y. The pointers
    // refer to the book's own fields, which stay unchanged during the loop.
    std::vector<const std::string*> taken;
    for (const auto* field : {&book.audible_series, &book.current_series, &book.folder_series}) {
      if (!*field || (*field)->empty()) continue;
      if (std::any_of(taken.begin(), taken.end(), [&](const std::string* t) { return *t == **field; })) continue;
      taken.push_back(&**field);
    }
    for (const std::string* name : taken) count_mention(counts, *name);
  }
  AuthorSeriesRegistry registry;
  for (const auto& [key, counts] : mentions)
    if (auto info = entry_of(key, counts)) registry.emplace(key, std::move(*info));
  return registry;
}

// An author without an entry leaves both fields as they came. With an entry both are overwritten,
// and the dominant series becomes empty when none stood out.
void apply_author_series(gc::ResolveMetadataInput& book, const AuthorSeriesRegistry& registry) {
  auto it = registry.find(normalize_author_for_registry(book.current_author));
  if (it == registry.end()) return;
  book.known_author_series = it->second.canonical_series;
  book.dominant_author_series = it->second.dominant_series;
}

void lookup_server_metadata(gc::ResolveMetadataInput& book, const ::config::Config& config) {
  // A book that already has an audible title keeps its values and costs no search.
  if (book.audible_title) return;
  auto hit = abs_search::search_metadata_waterfall(config, book.current_title, book.current_author);
  if (!hit) return;
  book.audible_title = std::move(hit->title);
  book.audible_author = std::move(hit->author);
  book.audible_subtitle = std::move(hit->subtitle);
  // Only the first series of a hit is used. A hit without series leaves the book's audible series
  // and sequence as they were.
  if (!hit->series.empty()) {
    book.audible_series = std::move(hit->series.front().series);
    book.audible_sequence = std::move(hit->series.front().sequence);
  }
}

ResolveMetadataResult resolve_single_book(const gc::ResolveMetadataInput& book, const std::string& api_key,
                                          std::chrono::milliseconds time_limit, bool force) {
  auto resolved = gc::resolve_metadata(book, api_key, time_limit, force);
  if (!resolved) {
    platform::log::line("   ❌ " + book.current_title + " : " + resolved.error());
    return failure_of(book, resolved.error());
  }
  gc::ResolveMetadataOutput& out = resolved.value();
  ResolveMetadataResult r;
  r.id = book.id;
  // The author list is preferred; the single author text is split into people only when that list
  // is empty.
  const std::vector<std::string> current =
      book.current_authors.empty() ? normalize::split_people(book.current_author) : book.current_authors;
  // The emptiness test below keeps two empty lists from passing as agreement, which would put the
  // current text back in place of the answer's author.
  r.authors = normalize::authors_after_answer(current, out.author);
  // An answer naming one of the book's authors leaves them all, and the text, as they are.
  if (!current.empty() && r.authors == current) out.author = book.current_author;
  // Must follow the author correction above, so that a restored author is not reported as a
  // change, and precede the moves below, which empty the answer's fields. A narrator alone does
  // not count as a change.
  r.changed = out.title != book.current_title || out.author != book.current_author ||
              out.subtitle != book.current_subtitle || out.series != book.current_series ||
              out.sequence != book.current_sequence;
  if (r.changed)
    platform::log::line("   ✅ " + book.current_title + " → title=" + debug_quote(out.title) +
                        ", author=" + debug_quote(out.author) + ", series=" + platform::log::opt(out.series) +
                        " #" + platform::log::opt(out.sequence) + ", confidence=" + std::to_string(out.confidence));
  r.title = std::move(out.title);
  r.author = std::move(out.author);
  r.subtitle = std::move(out.subtitle);
  r.series = std::move(out.series);
  r.sequence = std::move(out.sequence);
  r.narrator = std::move(out.narrator);
  r.confidence = out.confidence;
  r.notes = std::move(out.notes);
  return r;
}

platform::Result<ResolveMetadataBatchResponse> resolve_metadata_batch(std::vector<gc::ResolveMetadataInput> books,
                                                                      const ::config::Config& config,
                                                                      const events::Window& window,
                                                                      std::chrono::milliseconds time_limit, bool force) {
  // Checked before any work, so a missing key costs no look-ups. This is the only error returned
  // for the whole batch; later failures are reported per book.
  if (!config.openai_api_key || config.openai_api_key->empty())
    return platform::Err{"OpenAI API key not configured. Go to Settings to add it."};
  const std::uint64_t total = books.size();
  platform::log::line("📝 Consolidated metadata resolution for " + std::to_string(total) + " books");

  for (auto& book : books) {
    // A book without a path keeps the folder fields it came with; a book with one has all three
    // replaced by the parsed values.
    if (!book.folder_path) continue;
    auto folder = scanner::processor::parse_folder_hierarchy(*book.folder_path);
    book.folder_author = std::move(folder.author);
    book.folder_series = std::move(folder.series);
    book.folder_sequence = std::move(folder.sequence);
  }

  platform::log::line("🔍 Phase 1: ABS lookups for " + std::to_string(total) + " books...");
  // Filled as look-ups are delivered, so positions here need not match those in books. The second
  // phase therefore indexes this vector, not the original.
  std::vector<gc::ResolveMetadataInput> looked_up;
  looked_up.reserve(books.size());
  std::uint64_t found = 0;
  platform::fan_out(
      books, kLookupBooksInFlight,
      [&](const gc::ResolveMetadataInput& book) {
        gc::ResolveMetadataInput out = book;
        lookup_server_metadata(out, config);
        return out;
      },
      [&](std::size_t i, platform::Result<gc::ResolveMetadataInput> done) {
        // A look-up that threw leaves its book as it was; every book reaches the second phase.
        gc::ResolveMetadataInput book = done.ok() ? std::move(done).value() : books[i];
        // The counter covers finished look-ups, with or without a hit, so it ends at the total.
        // The event reads the title before the book is moved away.
        events::emit(window, events::kBatchProgress,
                     events::BatchProgressEvent{"abs-lookup", ++found, total, book.current_title, true, std::nullopt});
        looked_up.push_back(std::move(book));
      });

  // Needs the look-ups of the whole batch, because one author's series are tallied across all of
  // that author's books.
  const AuthorSeriesRegistry registry = build_author_series_registry(looked_up);
  platform::log::line("📚 Built author-series registry: " + std::to_string(registry.size()) + " authors with series");
  for (auto& book : looked_up) apply_author_series(book, registry);

  platform::log::line("🤖 Phase 2: GPT metadata resolution for " + std::to_string(total) + " books...");
  const std::string api_key = *config.openai_api_key;
  ResolveMetadataBatchResponse response;
  response.results.reserve(looked_up.size());
  std::uint64_t resolved = 0;
  platform::fan_out(
      looked_up, kResolveBooksInFlight,
      [&](const gc::ResolveMetadataInput& book) { return resolve_single_book(book, api_key, time_limit, force); },
      [&](std::size_t i, platform::Result<ResolveMetadataResult> done) {
        // A resolution error already arrives inside the result; the fallback covers a task that
        // itself failed, so that its book still gets a result.
        ResolveMetadataResult r = done.ok() ? std::move(done).value() : failure_of(looked_up[i], done.error());
        // Sent here, on one thread, so that the counts rise in the order the events go out.
        events::emit(window, events::kBatchProgress,
                     events::BatchProgressEvent{"metadata", ++resolved, total, looked_up[i].current_title,
                                                !r.error, r.error});
        response.results.push_back(std::move(r));
      });

  // Each result raises exactly one of the two counters, and a book left unchanged counts as
  // processed.
  for (const auto& r : response.results) (r.error ? response.total_failed : response.total_processed) += 1;
  platform::log::line("✅ Metadata resolution complete: " + std::to_string(response.total_processed) +
                      " processed, " + std::to_string(response.total_failed) + " failed");
  return response;
}

}  // namespace commands::classify
