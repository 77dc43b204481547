// Text checks of the book processing: splitting an author credit into names, judging whether
// audio-file tags or a description are usable, comparing titles and stripping a leading
// track or chapter number. Pure functions (no log, no failure); any thread may call them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/regex.h"

namespace scanner::processor {

// A pattern compiled once per process on first use and then shared read-only.
struct ProcessPattern {
  std::string_view text;
  const platform::regex::Regex& get() const { return platform::regex::cached(text); }
};

// "Book 3", "book #12", "BOOK3" anywhere in a text: such a fragment is never an author.
inline constexpr ProcessPattern BOOK_NUM_REGEX{"(?i)book\\s*[#]?\\d"};

// The names of an author credit, split at the first of " & ", " and ", ", ", "; " that occurs
// (only that one), trimmed, blanks dropped; [text] unchanged when none occurs.
std::vector<std::string> split_authors(std::string_view text);

// True when a tag title and artist look like real book metadata rather than track, disc or
// file names or placeholders.
bool tags_are_clean(std::optional<std::string_view> title, std::optional<std::string_view> author);

// True when two titles name the same book: equal or contained after trim and lower-case, or
// sharing more than 70% of the larger word set.
bool titles_similar(std::string_view a, std::string_view b);

// True when a description must be replaced: absent, under 50 bytes, HTML, advertising or
// repetitive.
bool is_description_bad(const std::optional<std::string>& description);

// The text without one leading "01_", "01 - ", "Part IV - ", "Chapter 3: " or "Disc 1 - "
// prefix (each kind at most once, in that order), trimmed; the input when nothing would remain.
std::string clean_chapter_prefix(std::string_view text);

}  // namespace scanner::processor
