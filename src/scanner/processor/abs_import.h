// The language-model clean-up of one book imported from the Audiobookshelf server (series,
// sequence, genres, description, then themes and tropes), and the rule that drops a leading
// "Themes:"/"Tropes:" header from a description. Model calls block the caller; any number of
// threads may clean books at once. Failures never escape: they leave the values as they were.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "platform/record.h"
#include "scanner/types.h"

namespace scanner::processor {

// One imported book's current values.
struct AbsImportData {
  std::string title;
  std::string author;
  std::optional<std::string> series;
  std::optional<std::string> sequence;
  std::vector<std::string> genres;
  std::optional<std::string> subtitle;
  std::optional<std::string> narrator;
  std::optional<std::string> description;
  std::optional<std::string> year;
  std::optional<std::string> publisher;
};

// Time limits of the model calls; tests shorten them.
struct AbsCleaningLimits {
  std::chrono::milliseconds cleaning{15000};            // the cleaning call
  std::chrono::milliseconds extraction_attempt{20000};  // each themes/tropes attempt
  std::chrono::milliseconds retry_base{500};            // wait before attempt n: base * 2^n
};

using Deadline = std::chrono::steady_clock::time_point;

// The texts joined with the separator between them.
std::string join_texts(const std::vector<std::string>& items, std::string_view sep);

// The text without its leading "themes:"/"tropes:" lines (lower-cased comparison from the
// line's first byte) and one blank line after them, trimmed; unchanged when it has none.
std::string strip_themes_tropes_header(std::string_view text);

// The cleaned metadata of the book (see the file comment); without an OpenAI key only the genre
// policy is applied. Never fails.
scanner::types::BookMetadata process_abs_import_with_gpt(const AbsImportData& book, const config::Config& settings,
                                                         const AbsCleaningLimits& limits = {});

// As process_abs_import_with_gpt, with every model call (and retry wait) stopped at `deadline`.
// Absent when the deadline passed before the work had ended (during the cleaning call or the
// themes call): the caller then falls back to what it had.
std::optional<scanner::types::BookMetadata> process_abs_import_within(const AbsImportData& book,
                                                                      const config::Config& settings,
                                                                      Deadline deadline,
                                                                      const AbsCleaningLimits& limits = {});

// (themes, tropes) for the book, in up to 3 attempts (time-outs and 502/503/429/"Bad Gateway"
// errors are retried); nothing for a description shorter than 50 bytes or on failure.
std::optional<std::pair<std::vector<std::string>, std::vector<std::string>>> extract_themes_and_tropes(
    const std::string& title, const std::string& author, const std::vector<std::string>& genres,
    const std::optional<std::string>& description, const std::string& api_key,
    const AbsCleaningLimits& limits = {}, Deadline deadline = Deadline::max());

constexpr auto describe(platform::record::Tag<AbsImportData>) {
  using namespace platform::record;
  using T = AbsImportData;
  return fields<T>("AbsImportData", field("title", &T::title), field("author", &T::author),
                   field("series", &T::series), field("sequence", &T::sequence), field("genres", &T::genres),
                   field("subtitle", &T::subtitle), field("narrator", &T::narrator),
                   field("description", &T::description), field("year", &T::year),
                   field("publisher", &T::publisher));
}

}  // namespace scanner::processor
