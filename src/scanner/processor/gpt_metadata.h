// The language-model builders of a local book's metadata: enrichment of a book no online source
// knows (from its folder name, tags and path), and the merge of a found book's source record
// with its folder and tag data. Both distrust the model (series and author checks, source values
// kept) and fall back to rule-based records; neither ever fails. Each call blocks on the model;
// any number of threads may call them at once.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "audible/metadata.h"
#include "scanner/processor/abs_import.h"
#include "scanner/processor/file_changes.h"
#include "scanner/processor/folder_names.h"
#include "scanner/types.h"

namespace scanner::processor {

// Pieces the model prompts and reply readers share.
// The approved genres in vocabulary order, joined with ", ".
std::string approved_genre_list();
// The string items of the reply's array under `key`, in order; empty when it is no array.
std::vector<std::string> reply_strings(const nlohmann::json& reply, const char* key);
// The year part of a release date ("2019-05-01" gives "2019"; a date without "-" whole).
std::optional<std::string> year_of(const std::optional<std::string>& release_date);
// The last `n` bytes of s, starting at a character boundary.
std::string tail_bytes(std::string_view s, std::size_t n);
// The series candidate a prompt names: the first from the source record, else the first from
// the folder name; null when there is none.
const SeriesCandidate* choose_candidate(const std::vector<SeriesCandidate>& candidates);
// The prompt's series paragraph for the chosen candidate (or the no-series paragraph).
std::string series_hint(const SeriesCandidate* chosen);

// The record made from the folder name alone: the given title and author, and the series and
// number the folder name shows. Not normalized.
scanner::types::BookMetadata folder_metadata(const std::string& folder_name, const std::string& title,
                                             const std::string& author);

// The prompt asking the model for everything it knows about a book missing from every source.
std::string build_enrichment_prompt(const std::optional<std::string>& file_path, const std::string& folder_name,
                                    const std::string& title, const std::string& author, const FileTags& tags);

// Metadata of a book no source knows, from the model ("gpt-5-nano"), with themes and tropes for
// a description of at least 50 bytes. Without a key (absent or empty) the folder record as
// built; when the call fails or the reply is no JSON, the folder record normalized.
scanner::types::BookMetadata enrich_with_gpt(const std::optional<std::string>& api_key,
                                             const std::optional<std::string>& file_path,
                                             const std::string& folder_name, const std::string& title,
                                             const std::string& author, const FileTags& tags,
                                             const AbsCleaningLimits& limits = {});

// The prompt asking the model to combine a found book's sources; `source_year` as the merge
// derives it from the record's release date.
std::string build_merge_prompt(const std::string& folder_name, const std::string& title, const std::string& author,
                               const FileTags& tags, const audible::AudibleMetadata& record,
                               const std::optional<std::string>& source_year);

// Metadata of a book a source found: the model's combination of folder, tags and the record,
// checked and overridden by the record's own values. Without a key (absent or empty)
// fallback_metadata as it comes; on a failed call or an incomplete or unreadable reply,
// fallback_metadata with the source year, normalized.
scanner::types::BookMetadata merge_all_with_gpt_improved(const std::string& folder_name, const std::string& title,
                                                         const std::string& author, const FileTags& tags,
                                                         const std::optional<std::string>& api_key,
                                                         audible::AudibleMetadata record);

}  // namespace scanner::processor
