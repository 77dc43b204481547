// The change calculation: the tags each audio file of a book group carries today, compared
// with the group's settled metadata, give every file its map of pending changes and the group
// its count of changes. Audio files are only read. Any thread may call these; a group is
// changed only by the one call it is passed to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "scanner/types.h"

namespace scanner::processor {

// The tags of one audio file as the change calculation uses them; all absent when the file
// has no such item or cannot be read.
struct FileTags {
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> album;
  std::optional<std::string> genre;
  std::optional<std::string> comment;
  std::optional<std::string> year;  // decimal, no leading zeros
  bool operator==(const FileTags&) const = default;
};

// The file's primary tag (else its first tag); all absent on any failure. Blocks on file I/O.
FileTags read_file_tags_sync(const std::string& path);

// (path, tags) of every path, read with at most `concurrency` reads at once, in completion
// order; a read that fails abnormally, or is not started because `cancel` is set, gives
// all-absent tags.
std::vector<std::pair<std::string, FileTags>> read_all_file_tags_parallel(
    const std::vector<std::string>& paths, std::size_t concurrency, const scanner::types::CancelHandle& cancel = {});

// Reads at once of one book's files while `books_at_once` books are processed side by side: the
// file-scan budget shared among them, at least 1 (the book's own worker then reads its files in
// turn, with no hand-off to other threads, which for small local reads costs more than the read).
std::size_t file_reads_per_book(std::size_t file_scan_budget, std::size_t books_at_once);

// Refills `changes` of every file of the group from its current tags and returns the number
// of counted changes of all files. Blocks until every read is done. When `cancel` is set
// meanwhile, the reads not yet started are skipped, the files' changes are left as they were
// and 0 is returned.
std::uint64_t calculate_changes_async(scanner::types::BookGroup& group, std::size_t concurrency,
                                      const scanner::types::CancelHandle& cancel = {});

// The two halves of calculate_changes_async, for reading the tags while something else goes on:
// the tags of the group's files by path, then the changes against the group's metadata as it is
// by then (0, and the changes left as they were, when `cancel` is set by then).
using TagsByPath = std::unordered_map<std::string, FileTags>;
TagsByPath read_group_tags(const scanner::types::BookGroup& group, std::size_t concurrency,
                           const scanner::types::CancelHandle& cancel = {});
std::uint64_t apply_group_changes(scanner::types::BookGroup& group, const TagsByPath& tags,
                                  const scanner::types::CancelHandle& cancel = {});

// Adds the change entries of one file against the metadata; returns how many of them count.
std::uint32_t apply_changes_for_file(scanner::types::AudioFile& file, const FileTags& tags,
                                     const scanner::types::BookMetadata& metadata);

}  // namespace scanner::processor
