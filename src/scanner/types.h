// The book records every module passes around: a book's metadata, its audio files, the groups
// of a scan, and the small enumerations around them. Plain values; their JSON, value-tree,
// binary and diagnostic forms come from the declarations below (platform/json_record.h,
// platform/binary.h). Nothing here has state; all functions are thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/record.h"

namespace scanner::types {

// Where a value came from. JSON: the lower-case text; binary: the index (declared order).
enum class MetadataSource { FileTag, Folder, Audible, ITunes, Gpt, Manual, Unknown, Abs, CustomProvider };

// "FileTag", "Folder", ... as log lines and prompts show a source.
std::string_view display_name(MetadataSource s);

struct SeriesInfo {
  std::string name;
  std::optional<std::string> sequence;
  std::optional<MetadataSource> source;
  bool operator==(const SeriesInfo&) const = default;
};

// One optional source per kind of value; `cover` and `runtime` stand for cover_url and
// runtime_minutes.
struct MetadataSources {
  std::optional<MetadataSource> title, author, subtitle, narrator, series, sequence, genres,
      description, publisher, year, isbn, asin, cover, language, runtime, age_rating, content_rating;
  bool operator==(const MetadataSources&) const = default;
};

// Confidence scores 0-100 (the record checks only the 8-bit width).
struct MetadataConfidence {
  std::uint8_t title = 0;
  std::uint8_t author = 0;
  std::uint8_t narrator = 0;
  std::uint8_t series = 0;
  std::uint8_t overall = 0;
  std::vector<std::string> sources_used;
  bool operator==(const MetadataConfidence&) const = default;
};

// The metadata of one book: 36 fields in declared order (the order of JSON keys and of the
// binary form). No field is validated or derived from another.
struct BookMetadata {
  std::string title;
  std::string author;
  std::optional<std::string> subtitle;
  std::optional<std::string> narrator;
  std::optional<std::string> series;
  std::optional<std::string> sequence;  // read from a JSON string or number
  std::vector<SeriesInfo> all_series;
  std::vector<std::string> genres;
  std::optional<std::string> description;
  std::optional<std::string> publisher;
  std::optional<std::string> year;  // read from a JSON string or number
  std::optional<std::string> isbn;
  std::optional<std::string> asin;
  std::optional<std::string> cover_url;
  std::optional<std::string> cover_mime;
  std::vector<std::string> authors;
  std::vector<std::string> narrators;
  std::optional<std::string> language;
  std::optional<bool> abridged;
  std::optional<std::uint32_t> runtime_minutes;
  std::optional<bool> explicit_;  // JSON key "explicit"
  std::optional<std::string> publish_date;
  std::optional<std::string> age_rating;
  std::optional<std::string> content_rating;
  std::optional<MetadataSources> sources;
  bool is_collection = false;
  std::vector<std::string> collection_books;
  std::optional<MetadataConfidence> confidence;
  std::vector<std::string> themes;
  std::vector<std::string> tropes;
  std::optional<std::string> themes_source;
  std::optional<std::string> tropes_source;
  std::vector<std::string> tags;
  std::optional<std::string> source_path;
  std::optional<std::int64_t> added_at;
  std::optional<std::int64_t> updated_at;
  bool operator==(const BookMetadata&) const = default;
};

// How a group's files make up the book. JSON: "single", "chapters", "multipart".
enum class GroupType { Single, Chapters, MultiPart };

// Where a group's metadata stands. JSON: "loaded_from_file", "new_scan", "not_scanned".
enum class ScanStatus { LoadedFromFile, NewScan, NotScanned };

// One pending change of one field.
struct MetadataChange {
  std::string old;
  std::string new_;  // JSON key "new"
  bool operator==(const MetadataChange&) const = default;
};

// One audio file of a group; `changes` is keyed by field name (member order is not part of
// the JSON form).
struct AudioFile {
  std::string id;
  std::string path;
  std::string filename;
  std::map<std::string, MetadataChange> changes;
  std::string status;
  bool operator==(const AudioFile&) const = default;
};

// One book: a group of audio files with its metadata.
struct BookGroup {
  std::string id;
  std::string group_name;
  GroupType group_type = GroupType::Single;
  BookMetadata metadata;
  std::vector<AudioFile> files;
  std::uint64_t total_changes = 0;
  ScanStatus scan_status = ScanStatus::NotScanned;
  bool operator==(const BookGroup&) const = default;
};

// The answer of a folder scan.
struct ScanResult {
  std::vector<BookGroup> groups;
  std::uint64_t total_files = 0;
  std::uint64_t total_groups = 0;
  bool operator==(const ScanResult&) const = default;
};

// One audio file found by a folder walk: its full path, its file name and the folder that holds
// it (empty when the path has no parent), each as UTF-8 text (ill-formed bytes became U+FFFD).
struct RawFileData {
  std::string path;
  std::string filename;
  std::string parent;
  bool operator==(const RawFileData&) const = default;
};

// A running scan's view of the shared cancel flag: scans only read it. Empty means "never
// cancelled".
using CancelHandle = std::shared_ptr<const std::atomic<bool>>;

// True when the handle is set and the flag holds true.
inline bool is_cancelled(const CancelHandle& cancel) { return cancel && cancel->load(); }

// The mode of a folder scan.
enum class ScanMode { Normal, RefreshMetadata, ForceFresh, SelectiveRefresh, SuperScanner };

// The mode named by its text form ("normal", "refresh_metadata", "force_fresh",
// "selective_refresh", "super_scanner"; exact match), or nothing.
std::optional<ScanMode> scan_mode_from_text(std::string_view text);
// "normal", ... as the scan commands accept it.
std::string_view text_form(ScanMode m);
// "Normal", "RefreshMetadata", ... as log lines print it.
std::string_view log_name(ScanMode m);

// The fields a selective refresh takes from the new look-up; `all` chooses every field.
struct SelectiveRefreshFields {
  bool authors = false;
  bool narrators = false;
  bool description = false;
  bool series = false;
  bool genres = false;
  bool publisher = false;
  bool cover = false;
  bool all = false;
  bool operator==(const SelectiveRefreshFields&) const = default;
};

// ---- declarations of the encoded forms ----

constexpr auto describe(platform::record::Tag<MetadataSource>) {
  using S = MetadataSource;
  return platform::record::variants<S>(
      "MetadataSource",
      {{S::FileTag, "filetag", "FileTag"}, {S::Folder, "folder", "Folder"},
       {S::Audible, "audible", "Audible"}, {S::ITunes, "itunes", "ITunes"}, {S::Gpt, "gpt", "Gpt"},
       {S::Manual, "manual", "Manual"}, {S::Unknown, "unknown", "Unknown"}, {S::Abs, "abs", "Abs"},
       {S::CustomProvider, "customprovider", "CustomProvider"}});
}

constexpr auto describe(platform::record::Tag<GroupType>) {
  using G = GroupType;
  return platform::record::variants<G>(
      "GroupType",
      {{G::Single, "single", "Single"}, {G::Chapters, "chapters", "Chapters"},
       {G::MultiPart, "multipart", "MultiPart"}});
}

constexpr auto describe(platform::record::Tag<ScanStatus>) {
  using S = ScanStatus;
  return platform::record::variants<S>(
      "ScanStatus",
      {{S::LoadedFromFile, "loaded_from_file", "LoadedFromFile"}, {S::NewScan, "new_scan", "NewScan"},
       {S::NotScanned, "not_scanned", "NotScanned"}});
}

constexpr auto describe(platform::record::Tag<ScanMode>) {
  using M = ScanMode;
  return platform::record::variants<M>(
      "ScanMode",
      {{M::Normal, "normal", "Normal"}, {M::RefreshMetadata, "refresh_metadata", "RefreshMetadata"},
       {M::ForceFresh, "force_fresh", "ForceFresh"},
       {M::SelectiveRefresh, "selective_refresh", "SelectiveRefresh"},
       {M::SuperScanner, "super_scanner", "SuperScanner"}});
}

constexpr auto describe(platform::record::Tag<SeriesInfo>) {
  using namespace platform::record;
  using T = SeriesInfo;
  return fields<T>("SeriesInfo",
                   field("name", &T::name, required),
                   field("sequence", &T::sequence, omit_absent | string_or_int),
                   field("source", &T::source, omit_absent));
}

constexpr auto describe(platform::record::Tag<MetadataSources>) {
  using namespace platform::record;
  using T = MetadataSources;
  return fields<T>("MetadataSources",
                   field("title", &T::title, omit_absent),
                   field("author", &T::author, omit_absent),
                   field("subtitle", &T::subtitle, omit_absent),
                   field("narrator", &T::narrator, omit_absent),
                   field("series", &T::series, omit_absent),
                   field("sequence", &T::sequence, omit_absent),
                   field("genres", &T::genres, omit_absent),
                   field("description", &T::description, omit_absent),
                   field("publisher", &T::publisher, omit_absent),
                   field("year", &T::year, omit_absent),
                   field("isbn", &T::isbn, omit_absent),
                   field("asin", &T::asin, omit_absent),
                   field("cover", &T::cover, omit_absent),
                   field("language", &T::language, omit_absent),
                   field("runtime", &T::runtime, omit_absent),
                   field("age_rating", &T::age_rating, omit_absent),
                   field("content_rating", &T::content_rating, omit_absent));
}

constexpr auto describe(platform::record::Tag<MetadataConfidence>) {
  using namespace platform::record;
  using T = MetadataConfidence;
  return fields<T>("MetadataConfidence",
                   field("title", &T::title),
                   field("author", &T::author),
                   field("narrator", &T::narrator),
                   field("series", &T::series),
                   field("overall", &T::overall),
                   field("sources_used", &T::sources_used, omit_empty));
}

constexpr auto describe(platform::record::Tag<BookMetadata>) {
  using namespace platform::record;
  using T = BookMetadata;
  return fields<T>("BookMetadata",
                   field("title", &T::title),
                   field("author", &T::author),
                   field("subtitle", &T::subtitle, omit_absent),
                   field("narrator", &T::narrator, omit_absent),
                   field("series", &T::series, omit_absent),
                   field("sequence", &T::sequence, omit_absent | string_or_int),
                   field("all_series", &T::all_series, omit_empty),
                   field("genres", &T::genres),
                   field("description", &T::description, omit_absent),
                   field("publisher", &T::publisher, omit_absent),
                   field("year", &T::year, omit_absent | string_or_int),
                   field("isbn", &T::isbn, omit_absent),
                   field("asin", &T::asin, omit_absent),
                   field("cover_url", &T::cover_url, omit_absent),
                   field("cover_mime", &T::cover_mime, omit_absent),
                   field("authors", &T::authors, omit_empty),
                   field("narrators", &T::narrators, omit_empty),
                   field("language", &T::language, omit_absent),
                   field("abridged", &T::abridged, omit_absent),
                   field("runtime_minutes", &T::runtime_minutes, omit_absent),
                   field("explicit", &T::explicit_, omit_absent),
                   field("publish_date", &T::publish_date, omit_absent),
                   field("age_rating", &T::age_rating, omit_absent),
                   field("content_rating", &T::content_rating, omit_absent),
                   field("sources", &T::sources, omit_absent),
                   field("is_collection", &T::is_collection),
                   field("collection_books", &T::collection_books, omit_empty),
                   field("confidence", &T::confidence, omit_absent),
                   field("themes", &T::themes, omit_empty),
                   field("tropes", &T::tropes, omit_empty),
                   field("themes_source", &T::themes_source, omit_absent),
                   field("tropes_source", &T::tropes_source, omit_absent),
                   field("tags", &T::tags, omit_empty),
                   field("source_path", &T::source_path, omit_absent),
                   field("added_at", &T::added_at, omit_absent),
                   field("updated_at", &T::updated_at, omit_absent));
}

constexpr auto describe(platform::record::Tag<MetadataChange>) {
  using namespace platform::record;
  using T = MetadataChange;
  return fields<T>("MetadataChange", field("old", &T::old, required), field("new", &T::new_, required));
}

constexpr auto describe(platform::record::Tag<AudioFile>) {
  using namespace platform::record;
  using T = AudioFile;
  return fields<T>("AudioFile",
                   field("id", &T::id, required),
                   field("path", &T::path, required),
                   field("filename", &T::filename, required),
                   field("changes", &T::changes, required),
                   field("status", &T::status, required));
}

constexpr auto describe(platform::record::Tag<BookGroup>) {
  using namespace platform::record;
  using T = BookGroup;
  return fields<T>("BookGroup",
                   field("id", &T::id, required),
                   field("group_name", &T::group_name, required),
                   field("group_type", &T::group_type, required),
                   field("metadata", &T::metadata, required),
                   field("files", &T::files, required),
                   field("total_changes", &T::total_changes, required),
                   field("scan_status", &T::scan_status, required));
}

constexpr auto describe(platform::record::Tag<ScanResult>) {
  using namespace platform::record;
  using T = ScanResult;
  return fields<T>("ScanResult",
                   field("groups", &T::groups, required),
                   field("total_files", &T::total_files, required),
                   field("total_groups", &T::total_groups, required));
}

constexpr auto describe(platform::record::Tag<SelectiveRefreshFields>) {
  using namespace platform::record;
  using T = SelectiveRefreshFields;
  return fields<T>("SelectiveRefreshFields",
                   field("authors", &T::authors),
                   field("narrators", &T::narrators),
                   field("description", &T::description),
                   field("series", &T::series),
                   field("genres", &T::genres),
                   field("publisher", &T::publisher),
                   field("cover", &T::cover),
                   field("all", &T::all));
}

}  // namespace scanner::types
