// The thorough scan of one book group: every group is looked up again (its "book_" entry and a
// sidecar's status ignored), each network step is retried with growing waits, the group's own
// data is checked against the source record, and the language model validates every book when
// a key is set (a rule-based merge otherwise, or when the model keeps failing). Never fails.
// Blocks on the cache, the network, the model, file reads and the retry waits; any number of
// groups may be processed at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "audible/metadata.h"
#include "config/config.h"
#include "platform/log.h"
#include "scanner/processor/file_changes.h"
#include "scanner/processor/local_metadata.h"
#include "scanner/types.h"

namespace scanner::processor {

// Waits between the tries of a step; the real one sleeps the calling thread.
using RetryWait = std::function<void(std::chrono::milliseconds)>;
void sleep_wait(std::chrono::milliseconds wait);

// Runs `attempt` up to retries + 1 times until it yields a value, waiting base × 2^(n−1) ms
// before retry n; every retry, failure and the final give-up is logged under `name`.
template <class T>
std::optional<T> with_retry(std::string_view name, std::uint32_t retries, std::uint64_t base_wait_ms,
                            const std::function<std::optional<T>()>& attempt, const RetryWait& wait = sleep_wait) {
  const std::string n(name);
  for (std::uint32_t i = 0; i <= retries; ++i) {
    if (i > 0) {
      const std::uint64_t ms = base_wait_ms << (i - 1);
      platform::log::line("   ⏳ Retry " + std::to_string(i) + " for " + n + " (waiting " + std::to_string(ms) + "ms)");
      wait(std::chrono::milliseconds(ms));
    }
    if (std::optional<T> value = attempt()) {
      if (i > 0) platform::log::line("   ✅ " + n + " succeeded on retry " + std::to_string(i));
      return value;
    }
    if (i < retries) platform::log::line("   ⚠️ " + n + " attempt " + std::to_string(i + 1) + " failed, will retry...");
  }
  platform::log::line("   ❌ " + n + " failed after " + std::to_string(std::uint64_t{retries} + 1) + " retries");
  return std::nullopt;
}

// The series candidate named to the model: (name, optional position).
using SeriesHint = std::pair<std::string, std::optional<std::string>>;

// The thorough prompt over the book's folder, tags, source record and its check against them.
std::string build_super_scanner_prompt(const std::string& title, const std::string& author,
                                       const std::string& folder_name, const FileTags& tags,
                                       const SourceValidation& validation,
                                       const std::optional<audible::AudibleMetadata>& record,
                                       const std::string& series_hint_text, const std::optional<std::string>& year);

// One try of the model's validation ("gpt-5-nano"); absent without a key, on an API error or an
// unusable reply.
std::optional<scanner::types::BookMetadata> merge_with_gpt_super_scanner(
    const std::string& title, const std::string& author, const std::string& folder_name, const FileTags& tags,
    const SourceValidation& validation, const std::optional<audible::AudibleMetadata>& record,
    const std::optional<std::string>& api_key);

// The model's reply read into a record, with the source record's values kept where it is
// authoritative and the title cleaned; absent when the reply looks cut off or is no JSON.
std::optional<scanner::types::BookMetadata> parse_super_scanner_gpt_response_enhanced(
    const std::string& reply, const std::string& title, const std::string& author,
    const std::optional<audible::AudibleMetadata>& record, const std::optional<SeriesHint>& hint,
    const std::optional<std::string>& year);

// The record by rules from the working title and author and the source record.
scanner::types::BookMetadata create_fallback_metadata_super(const std::string& title, const std::string& author,
                                                            const std::optional<audible::AudibleMetadata>& record);

// The group looked up, validated, scored, given a cover, cached under "book_" + folder and its
// changes computed; returned unchanged when cancelled before its metadata is replaced.
scanner::types::BookGroup process_group_super_scanner(scanner::types::BookGroup group, const config::Config& config,
                                                      std::atomic<std::uint64_t>& covers,
                                                      const scanner::types::CancelHandle& cancel,
                                                      bool transcription, const RetryWait& wait = sleep_wait);

}  // namespace scanner::processor
