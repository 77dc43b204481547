// The search pair of a book group: its working title and author, taken from tags and folder
// names, cleaned by the language model (cached under "search_clean_" + folder + "_" + author)
// or by the rule-based normalizers, and the cached audio-transcription hint. Neither ever
// fails. Blocks on the cache and the model; any number of threads may call them at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "config/config.h"
#include "platform/record.h"
#include "scanner/types.h"

namespace scanner::processor {

// The model's reply to the cleaning prompt; `series_hint` is read but not used.
struct CleanedSearchQuery {
  std::string title;
  std::optional<std::string> author;
  std::optional<std::string> series_hint;
};

// A title and author heard in a book's recording, with a confidence of 0-100.
struct TranscriptionResult {
  std::string transcript;
  std::optional<std::string> title;
  std::optional<std::string> author;
  std::optional<std::string> extra;
  std::uint8_t confidence = 0;
  bool operator==(const TranscriptionResult&) const = default;
};

// The prompt that asks the model to clean a folder name and working title and author.
std::string build_search_clean_prompt(const std::string& title, const std::string& author,
                                      const std::string& folder_name);

// (title, author) to search with. Without a key (absent or empty), normalize_title and
// clean_author_name of the inputs; otherwise the cached or freshly cleaned pair, falling back
// to those rules when the model fails or its reply does not read.
std::pair<std::string, std::string> clean_title_for_search(const std::string& title,
                                                           const std::string& author,
                                                           const std::string& folder_name,
                                                           const std::optional<std::string>& api_key);

// The cached transcription hint of the group ("transcription_" + its id), or none; nothing is
// ever transcribed here. The settings are not consulted.
std::optional<TranscriptionResult> transcribe_for_search(const scanner::types::BookGroup& group,
                                                         const config::Config& config);

constexpr auto describe(platform::record::Tag<CleanedSearchQuery>) {
  using namespace platform::record;
  using T = CleanedSearchQuery;
  return fields<T>("CleanedSearchQuery", field("title", &T::title, required),
                   field("author", &T::author), field("series_hint", &T::series_hint));
}

constexpr auto describe(platform::record::Tag<TranscriptionResult>) {
  using namespace platform::record;
  using T = TranscriptionResult;
  return fields<T>("TranscriptionResult", field("transcript", &T::transcript),
                   field("title", &T::title), field("author", &T::author), field("extra", &T::extra),
                   field("confidence", &T::confidence));
}

}  // namespace scanner::processor
