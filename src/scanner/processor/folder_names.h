// Folder-name heuristics of the book processing: author, series, title and position read
// from a folder path or one folder name, the "Author - Title" split with its person-name test,
// and the series candidates offered to the language model. Pure apart from log lines on
// standard output; any thread may call them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audible/metadata.h"
#include "scanner/processor/text_checks.h"

namespace scanner::processor {

// "Author - Title" (cut at the first hyphen-minus or en dash): group 1 author, group 2 title.
inline constexpr ProcessPattern AUTHOR_TITLE_PATTERN{"^([^-]+?)\\s*[-–]\\s*(.+)$"};

// What a folder path tells about a book; each value as it stands in the path.
struct FolderHierarchy {
  std::optional<std::string> author;
  std::optional<std::string> series;
  std::optional<std::string> title;
  std::optional<std::string> sequence;
  bool operator==(const FolderHierarchy&) const = default;
};

// One proposed series of a book; `source` is "audible" or "folder".
struct SeriesCandidate {
  std::string name;
  std::optional<std::string> sequence;
  std::string source;
  bool operator==(const SeriesCandidate&) const = default;
};

// Author / series / title / position from the components of a path below the library root.
FolderHierarchy parse_folder_hierarchy(std::string_view path);

// (title, author) of an "Author - Title" folder name whose left part reads like a person's
// name; otherwise (the folder name, "").
std::pair<std::string, std::string> parse_folder_for_book_info(std::string_view folder_name);

// True when the text has the shape of a person's name (2-5 capitalised words, no brackets,
// digits first, book numbers or series words).
bool looks_like_author_name(std::string_view text);

// (series name, number without leading zeros) from "[Series #3]", "Series Book 3",
// "Series #3", "Series 03 - Title" or "Series 3"; nothing otherwise.
std::optional<std::pair<std::string, std::string>> extract_series_from_folder(std::string_view folder_name);

// The book number of "03 - Title", "[07] Title", "Book 4" or "#12" without leading zeros
// (possibly empty for "[0]", "Book 0", "#0"); nothing when there is none.
std::optional<std::string> extract_sequence_from_folder_name(std::string_view folder_name);

// The series of the external record (minus title-like ones), else the folder's series when
// it is not the title's own beginning; possibly empty.
std::vector<SeriesCandidate> collect_series_candidates(
    std::string_view folder_name, std::string_view title,
    const std::optional<audible::AudibleMetadata>& record);

}  // namespace scanner::processor
