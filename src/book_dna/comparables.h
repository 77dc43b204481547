// Comparables that point back at the book itself: the clean-up of one profile (run on every
// freshly generated profile) and the migration that applies it to cached profiles. The
// clean-up is pure and runs on its caller's thread; the migration reads and writes the cache
// store and takes no lock of its own.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "book_dna/types.h"
#include "platform/record.h"

namespace book_dna {

// Words that never count as a reference to the book (only words longer than two bytes are
// looked up here).
extern const std::array<std::string_view, 28> COMP_STOP_WORDS;

// One book whose cached profile the migration cleans.
struct MigrateDnaCacheBook {
  std::string title;
  std::string author;
  std::optional<std::string> series_name;
};

// What the migration did.
struct DnaMigrationResult {
  std::uint64_t total_entries = 0;         // readable "dna_v3_" entries, of any book
  std::uint64_t cleaned_entries = 0;       // requested books' profiles that changed
  std::uint64_t comp_vibes_removed = 0;
  std::uint64_t comp_authors_removed = 0;
  std::uint64_t errors = 0;                // undecodable requested entries + failed writes
  bool operator==(const DnaMigrationResult&) const = default;
};

// Lower case; every character that is neither alphanumeric nor U+0020 becomes a blank; split at
// white space. "Q.R. Holloway-Penn" gives q, r, holloway, penn.
std::vector<std::string> normalize_to_words(std::string_view text);

// True when the lower-cased slug contains, anywhere, a word longer than two bytes that is not a
// stop word.
bool slug_contains_reference(std::string_view slug, const std::vector<std::string>& words);

// Removes the comparison phrases that refer to the title, author or series (each side of a
// "-meets-" tested on its own) and the comparable authors that equal the author's slug or refer
// to the author. Nothing else changes.
void strip_self_referential_comps(BookDNA& dna, std::string_view title, std::string_view author,
                                  const std::optional<std::string>& series_name);

// Cleans the cached profiles of the given books and writes back those that changed. Never fails;
// problems only add to `errors`.
DnaMigrationResult migrate_cached_dna(const std::vector<MigrateDnaCacheBook>& books);

constexpr auto describe(platform::record::Tag<MigrateDnaCacheBook>) {
  using namespace platform::record;
  using T = MigrateDnaCacheBook;
  return fields<T>("MigrateDnaCacheBook", field("title", &T::title, required),
                   field("author", &T::author, required), field("series_name", &T::series_name));
}

constexpr auto describe(platform::record::Tag<DnaMigrationResult>) {
  using namespace platform::record;
  using T = DnaMigrationResult;
  return fields<T>("DnaMigrationResult", field("total_entries", &T::total_entries, required),
                   field("cleaned_entries", &T::cleaned_entries, required),
                   field("comp_vibes_removed", &T::comp_vibes_removed, required),
                   field("comp_authors_removed", &T::comp_authors_removed, required),
                   field("errors", &T::errors, required));
}

}  // namespace book_dna
