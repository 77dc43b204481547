// Small value rules: a publication year from free text, a series position from whatever a
// source answered, a description freed of HTML and shortened, and whether a proposed series
// name is a real series. Pure functions over UTF-8 text; any thread may call them at once.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace normalize {

// A four-digit year: the whole trimmed text when it is a number from 1900 to 2099 ("+1999",
// "01999"), else the first "19xx"/"20xx" digit group in it; nothing when there is none.
std::optional<std::string> validate_year(std::string_view text);

// A series position: the text read as a number, or else its first number, written without
// decimals when whole and with one decimal otherwise ("3.0" -> "3", "2.5"); nothing for
// placeholders, no text, texts without a number and values of zero or below.
std::optional<std::string> clean_sequence(std::optional<std::string_view> text);

// The text without HTML tags and common entities, white space collapsed to single blanks
// and trimmed; with `shorten`, a text longer than `limit` bytes is cut at its last sentence
// end, else its last blank (plus "..."), else at the limit (plus "...").
std::string normalize_description(std::string_view text, bool shorten, std::size_t limit);

// True when the series may be kept: not a placeholder, genre, format word, known non-series
// or author name, holds a letter, and (with an author) is not that author's own name.
// An author that is empty after trimming counts as no author.
bool is_valid_series_with_author(std::string_view series, std::optional<std::string_view> author);

// The trimmed series when is_valid_series_with_author accepts it, otherwise nothing.
std::optional<std::string> clean_series_with_author(std::optional<std::string_view> series,
                                                    std::optional<std::string_view> author);

}  // namespace normalize
