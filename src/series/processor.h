// The series processor: cleans a book's list of series entries with fixed rules (names
// normalized, positions of the long series corrected, invalid, author-named and foreign
// entries dropped, duplicates merged, parents before their sub-series) and says whether the
// cleaned list still needs a language-model clean-up. Pure apart from log lines on standard
// output; a SeriesProcessor is an immutable value, so any number of threads may use one.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scanner/types.h"

namespace series {

using scanner::types::SeriesInfo;

// First-name prefixes that make a two-word series name read like a person ("b" admits every
// first word beginning with "b").
inline constexpr std::array<std::string_view, 38> COMMON_FIRST_NAMES = {
    "james",  "john",   "mary",     "anne",     "peter",     "paul",     "david",    "michael",
    "robert", "william", "richard", "thomas",   "charles",   "george",   "edward",   "elizabeth",
    "margaret", "jennifer", "susan", "patricia", "linda",    "barbara",  "audrey",   "don",
    "eric",   "mo",     "dr",       "sandra",   "roald",     "beverly",  "ann",      "anna",
    "alan",   "arnold", "anita",    "ani",      "bernard",   "b"};

// The word sets of the processor; built by processor(), never changed afterwards.
struct SeriesProcessor {
  std::span<const std::string_view> foreign_articles;          // prefixes, with their blank
  std::span<const std::string_view> foreign_collection_words;  // foreign-edition words
  std::span<const std::string_view> subseries_names;           // never a series by themselves
  std::span<const std::string_view> generic_words;             // marketing and format phrases
  std::span<const std::string_view> companion_markers;         // non-fiction companion series
  std::span<const std::pair<std::string_view, std::string_view>> canonical_fixes;  // lower -> display

  // The cleaned list (see the file comment), logging each change and rejection.
  std::vector<SeriesInfo> process_with_author(std::vector<SeriesInfo> series, std::string_view title,
                                              std::optional<std::string_view> author,
                                              std::optional<std::string_view> language) const;
  // True when an entry of this name (with or without a sequence) may be kept for the title.
  bool is_valid(std::string_view name, std::string_view title,
                const std::optional<std::string>& sequence) const;
  // The name without a trailing " Series"/" Novels"/" Books" word, or its canonical spelling.
  std::string normalize_name(std::string_view name) const;
  // The parent of a "Parent - Sub" or "Parent: Sub" name, or nothing.
  std::optional<std::string> extract_parent(std::string_view name) const;
  // True when the name is the author's name or another person's name sharing a word with it.
  bool is_author_as_series(std::string_view name, std::string_view author) const;
  // True when the name looks like a foreign-language or foreign-edition series.
  bool is_foreign_language(std::string_view name) const;
};

// A new processor with its word sets.
SeriesProcessor processor();

// True when a language-model clean-up of the (processed) list is advisable.
bool needs_gpt_cleanup(const std::vector<SeriesInfo>& series);

}  // namespace series
