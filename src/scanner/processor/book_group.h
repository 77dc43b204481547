// The processing of one book group in a local scan: by the scan mode and the group's status it
// decides how much to do, finds a title and author to search with, looks the book up online,
// builds its metadata (source record alone, model enrichment or model merge), merges only the
// chosen fields in a selective refresh, fetches a cover, scores confidence, caches the record
// under "book_" + folder and fills the files' pending changes. Never fails. Blocks on the cache,
// the network, the model and file reads; any number of groups may be processed at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "config/config.h"
#include "scanner/processor/abs_import.h"
#include "scanner/processor/file_changes.h"
#include "scanner/types.h"

namespace scanner::processor {

// What a scan hands every group: its mode (any but the super scanner's), the fields of a
// selective refresh, the transcription option, the shared count of covers stored, the cancel
// flag, and the limits of the theme calls.
struct GroupOptions {
  scanner::types::ScanMode mode = scanner::types::ScanMode::Normal;
  std::optional<scanner::types::SelectiveRefreshFields> fields;
  bool transcription = false;
  std::atomic<std::uint64_t>* covers = nullptr;  // may be null: covers are then not counted
  scanner::types::CancelHandle cancel;
  AbsCleaningLimits limits;
};

// The group looked up and settled; returned unchanged when the cancel flag is set before its
// metadata is replaced.
scanner::types::BookGroup process_book_group_with_options(scanner::types::BookGroup group,
                                                          const config::Config& config,
                                                          const GroupOptions& options);

// (title, author) of a book from its first file's tags and its folder name: the folder's author
// before the tag artist, a clean tag title before the folder's title; "Unknown" without author.
std::pair<std::string, std::string> extract_book_info_with_priority(const FileTags& tags,
                                                                    std::string_view folder_name);

// The text after "book_" of the group's cache key: the folder of its first file, or the group's
// name when that path has no folder.
std::string folder_key(const scanner::types::BookGroup& group);

// (title, author) to search the sources with: the cached transcription hint's title (and its
// author, else `author`) when it is wanted, a key is set and its confidence is 40 or more, else
// clean_title_for_search of the working pair. A hint that names anything is logged after
// `hint_note`.
std::pair<std::string, std::string> choose_search_pair(const scanner::types::BookGroup& group,
                                                       const config::Config& config, bool transcription,
                                                       const std::string& title, const std::string& author,
                                                       std::string_view hint_note);

// The field groups a selective refresh names in its log line: "none", "all", or the set ones
// among authors, narrators, description, series, genres joined with ", ".
std::string selective_fields_note(const std::optional<scanner::types::SelectiveRefreshFields>& fields);

}  // namespace scanner::processor
