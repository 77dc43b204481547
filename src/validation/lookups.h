// Curated knowledge about the book world: texts that are never an author or a series, authors
// who own a series, the reading order of one long series, and canonical spellings.
// Every table is read-only and built once, on first use; any number of threads may read at once.
// Keys are lower-case and trimmed: readers lower-case (and trim) their text before asking.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace validation::lookups {

using SetRows = std::unordered_set<std::string_view>;
using TextRows = std::unordered_map<std::string_view, std::string_view>;
using ListRows = std::unordered_map<std::string_view, std::vector<std::string_view>>;

// A set of texts, answered by exact (case-sensitive) membership.
struct TextSet {
  const SetRows& (*rows)();
  bool contains(std::string_view key) const { return rows().contains(key); }
  std::size_t size() const { return rows().size(); }
};

// A map from a text to one text.
struct TextMap {
  const TextRows& (*rows)();
  // The value stored under key, or nothing when the key is absent.
  std::optional<std::string_view> get(std::string_view key) const {
    const auto& r = rows();
    auto it = r.find(key);
    if (it == r.end()) return std::nullopt;
    return it->second;
  }
  std::size_t size() const { return rows().size(); }
};

// A map from a text to a list of texts.
struct ListMap {
  const ListRows& (*rows)();
  // The list stored under key, or null when the key is absent.
  const std::vector<std::string_view>* get(std::string_view key) const {
    const auto& r = rows();
    auto it = r.find(key);
    return it == r.end() ? nullptr : &it->second;
  }
  std::size_t size() const { return rows().size(); }
};

namespace detail {
const SetRows& invalid_authors();
const SetRows& invalid_series();
const SetRows& author_as_series();
const ListRows& series_ownership();
const TextRows& long_series_sequence();
const SetRows& long_series_orphans();
const SetRows& valid_character_series();
const TextRows& author_canonical();
const TextRows& series_canonical();
}  // namespace detail

// Texts that are never a book's author (publisher brands, broadcasters, placeholders, "").
inline constexpr TextSet INVALID_AUTHORS{&detail::invalid_authors};
// Texts that are never a series name (placeholders, format and marketing words, imprints).
inline constexpr TextSet INVALID_SERIES{&detail::invalid_series};
// Author names that turn up in the series field.
inline constexpr TextSet AUTHOR_AS_SERIES{&detail::author_as_series};
// Series, detective or character name -> the author name variants that own it.
inline constexpr ListMap SERIES_OWNERSHIP{&detail::series_ownership};
// Lower-case title of a book of the long series -> its reading-order number ("1".."41").
inline constexpr TextMap LONG_SERIES_SEQUENCE{&detail::long_series_sequence};
// Sub-series names of the long series that are not series by themselves.
inline constexpr TextSet LONG_SERIES_ORPHANS{&detail::long_series_orphans};
// Series named after their hero that are genuine series although they read like a name.
inline constexpr TextSet VALID_CHARACTER_SERIES{&detail::valid_character_series};
// Author spelling -> canonical display form.
inline constexpr TextMap AUTHOR_CANONICAL{&detail::author_canonical};
// Series-name variant -> canonical display name.
inline constexpr TextMap SERIES_CANONICAL{&detail::series_canonical};

// The long series: its lower-case name and its display name.
inline constexpr std::string_view LONG_SERIES_NAME = "discworld";
inline constexpr std::string_view LONG_SERIES_DISPLAY_NAME = "Discworld";

// Curated rows shared with the series processor's word sets.
// The literary prize whose name is a marketing label, never a series.
inline constexpr std::string_view LITERARY_PRIZE = "pulitzer prize";
// The manga adaptation line of a classic playwright's works.
inline constexpr std::string_view PLAYWRIGHT_MANGA_LINE = "manga shakespeare";
// A foreign edition's series name.
inline constexpr std::string_view FOREIGN_EDITION_SERIES = "das magische baumhaus";
// Sub-series names of the long series: the first eight are rows of LONG_SERIES_ORPHANS too.
inline constexpr std::array<std::string_view, 9> LONG_SERIES_SUBSERIES = {
    "rincewind",     "witches",          "death",                 "city watch", "ankh-morpork",
    "tiffany aching", "moist von lipwig", "industrial revolution", "wizards"};
// Lower-case series-name forms -> display name: one detective's series and one publisher's
// complete audio edition of a playwright's plays.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 8> SERIES_NAME_FIXES = {{
    {"rebus", "Inspector Rebus"},
    {"di rebus", "Inspector Rebus"},
    {"inspector rebus", "Inspector Rebus"},
    {"john rebus", "Inspector Rebus"},
    {"arkangel shakespeare", "The Arkangel Shakespeare"},
    {"arkangel", "The Arkangel Shakespeare"},
    {"complete arkangel shakespeare", "The Arkangel Shakespeare"},
    {"shakespeare", "The Arkangel Shakespeare"},
}};

}  // namespace validation::lookups
