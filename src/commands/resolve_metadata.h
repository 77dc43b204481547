// The metadata resolution command of the classify module: for a list of books, a server
// look-up of every book that came without server data, then the author-series registry built
// from the whole batch, then one language-model resolution per book, each finished book of both
// phases reported by a "batch-progress" event. Returns proposals only. resolve_metadata_batch
// blocks its caller (a task of the command pool); a failing book becomes a record with an error.
// The series grouping and registry functions are pure; any thread may call them.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "gpt_consolidated/resolve_metadata.h"
#include "main/events.h"
#include "platform/record.h"
#include "platform/result.h"

namespace commands::classify {

// One author's series: a canonical name per variant group, and the group holding more than
// half of at least three mentions, if any.
struct AuthorSeriesInfo {
  std::vector<std::string> canonical_series;
  std::optional<std::string> dominant_series;
  bool operator==(const AuthorSeriesInfo&) const = default;
};

// Author key -> that author's series; authors without any series are left out.
using AuthorSeriesRegistry = std::map<std::string, AuthorSeriesInfo>;

// One book's outcome; on failure the current values, confidence 0 and the error text.
struct ResolveMetadataResult {
  std::string id;
  std::string title;
  std::string author;
  std::optional<std::string> subtitle;
  std::optional<std::string> series;
  std::optional<std::string> sequence;
  std::optional<std::string> narrator;
  std::uint8_t confidence = 0;
  std::optional<std::string> notes;
  bool changed = false;
  std::optional<std::string> error;
  // The book's authors after the answer, one entry per person (normalize::authors_after_answer):
  // the current ones when the answer names one of them, and `author` is then the current text.
  std::vector<std::string> authors{};
  bool operator==(const ResolveMetadataResult&) const = default;
};

// The records in the order the second phase finished them, with totals.
struct ResolveMetadataBatchResponse {
  std::vector<ResolveMetadataResult> results;
  std::uint64_t total_processed = 0;
  std::uint64_t total_failed = 0;
};

// Books resolved by the model at once.
inline constexpr std::size_t kResolveBooksInFlight = 25;
// Books looked up on the server at once; each look-up asks three providers at the same time,
// so at most three times this many requests reach the server together.
inline constexpr std::size_t kLookupBooksInFlight = 10;

// The names grouped into variant groups (first matching group wins), one canonical name per
// group in group order; logs each group whose members differ from its canonical name.
std::vector<std::string> normalize_and_dedupe_series(std::vector<std::string> names);

// Lower case, trimmed, each pair of spaces made one in a single pass.
std::string normalize_author_for_registry(const std::string& author);

// Each author's series as the books name them (Audible, current and folder series).
AuthorSeriesRegistry build_author_series_registry(const std::vector<gpt_consolidated::ResolveMetadataInput>& books);

// Replaces the book's known and dominant series by its author's entry; unchanged without one.
void apply_author_series(gpt_consolidated::ResolveMetadataInput& book, const AuthorSeriesRegistry& registry);

// Fills the book's server fields from the server's provider search when it has no
// audible_title; unchanged without a hit.
void lookup_server_metadata(gpt_consolidated::ResolveMetadataInput& book, const ::config::Config& config);

// One book of the second phase: the model's proposal with its change flag, or the failure
// record. Never fails.
ResolveMetadataResult resolve_single_book(const gpt_consolidated::ResolveMetadataInput& book,
                                          const std::string& api_key, std::chrono::milliseconds time_limit,
                                          bool force = false);

// The whole command. Fails, before anything else, with "OpenAI API key not configured. Go to
// Settings to add it." when the settings hold no key (or an empty one). `time_limit` bounds
// each book's model call (tests shorten it); with `force` no stored model reply answers.
platform::Result<ResolveMetadataBatchResponse> resolve_metadata_batch(
    std::vector<gpt_consolidated::ResolveMetadataInput> books, const ::config::Config& config,
    const events::Window& window,
    std::chrono::milliseconds time_limit = gpt_consolidated::kResolveTimeLimit, bool force = false);

constexpr auto describe(platform::record::Tag<ResolveMetadataResult>) {
  using namespace platform::record;
  using T = ResolveMetadataResult;
  return fields<T>("ResolveMetadataResult", field("id", &T::id, required), field("title", &T::title, required),
                   field("author", &T::author, required), field("authors", &T::authors),
                   field("subtitle", &T::subtitle),
                   field("series", &T::series), field("sequence", &T::sequence), field("narrator", &T::narrator),
                   field("confidence", &T::confidence, required), field("notes", &T::notes),
                   field("changed", &T::changed, required), field("error", &T::error));
}

constexpr auto describe(platform::record::Tag<ResolveMetadataBatchResponse>) {
  using namespace platform::record;
  using T = ResolveMetadataBatchResponse;
  return fields<T>("ResolveMetadataBatchResponse", field("results", &T::results, required),
                   field("total_processed", &T::total_processed, required),
                   field("total_failed", &T::total_failed, required));
}

}  // namespace commands::classify
