// Folder collection for local scans: walks the chosen folders for audio files, groups the files
// of each folder into one book (natural file order, default title, group type, an existing
// "metadata.json" read back) and gives every group and file a fresh identifier. Nothing is
// written. Every function may be called from any thread; the fixed patterns are compiled once
// per process and shared read-only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/record.h"
#include "scanner/types.h"

namespace scanner::collector {

// One series entry of a "metadata.json": the text "Name #sequence" (the server's form; "Name"
// alone has no sequence) or the object {"name", "sequence"} that earlier versions wrote.
struct AbsSeriesJson {
  std::string name;
  std::optional<std::string> sequence;
};

// Reads either form; anything else fails with "invalid type: ..., expected struct AbsSeriesJson".
bool json_read(platform::record::Tag<AbsSeriesJson>, nlohmann::json value, AbsSeriesJson& out, std::string& error);

// "Name #1a" as {"Name", "1a"}: the sequence is what follows the last " #" when that holds no
// blank and no "#"; any other text is a name without a sequence.
AbsSeriesJson series_from_text(std::string_view text);
// True when the sequence can stand in the text form: not empty, no blank and no "#".
bool sequence_fits_text(std::string_view sequence);
// The text form of a series entry; a sequence that is empty or holds a blank or "#" cannot be
// written in it and is left out.
std::string series_text(std::string_view name, const std::optional<std::string>& sequence);

// The keys of a "metadata.json" that a scan reads back; every key is optional. The older form
// with the keys inside a "metadata" object is read too (those keys win, as on the server).
struct AbsMetadataJson {
  std::optional<std::string> title;
  std::optional<std::string> subtitle;
  std::vector<std::string> authors;
  std::vector<std::string> narrators;
  std::vector<AbsSeriesJson> series;
  std::vector<std::string> genres;
  std::optional<std::string> publishedYear;
  std::optional<std::string> publisher;
  std::optional<std::string> description;
  std::optional<std::string> isbn;
  std::optional<std::string> asin;
  std::optional<std::string> language;
};

constexpr auto describe(platform::record::Tag<AbsSeriesJson>) {
  using namespace platform::record;
  using T = AbsSeriesJson;
  return fields<T>("AbsSeriesJson", field("name", &T::name, required), field("sequence", &T::sequence));
}

constexpr auto describe(platform::record::Tag<AbsMetadataJson>) {
  using namespace platform::record;
  using T = AbsMetadataJson;
  return fields<T>("AbsMetadataJson", field("title", &T::title), field("subtitle", &T::subtitle),
                   field("authors", &T::authors), field("narrators", &T::narrators),
                   field("series", &T::series), field("genres", &T::genres),
                   field("publishedYear", &T::publishedYear), field("publisher", &T::publisher),
                   field("description", &T::description), field("isbn", &T::isbn), field("asin", &T::asin),
                   field("language", &T::language));
}

// One part of a natural sort key: a run of ASCII digits as its value, or any other run of
// characters lower-cased.
using NaturalSortPart = std::variant<std::uint64_t, std::string>;

// A cover image a book folder may hold, with its media type; kCoverNames is the order of
// preference.
struct CoverName {
  std::string_view name;
  std::string_view mime;
};
inline constexpr std::array<CoverName, 5> kCoverNames = {{{"cover.jpg", "image/jpeg"},
                                                          {"cover.jpeg", "image/jpeg"},
                                                          {"cover.png", "image/png"},
                                                          {"folder.jpg", "image/jpeg"},
                                                          {"folder.png", "image/png"}}};

// The most of a "metadata.json" that is read back; a larger one counts as unreadable.
inline constexpr std::size_t kMaxSidecarBytes = 16u << 20;

// What a folder listing showed of "metadata.json" and the cover names, so that a scan need not
// ask the file system about each name again. A default value knows nothing: every question goes
// to the file system. So does a name the listing showed as a link, and every name of a listing
// that held one of them in other letter case (a case-insensitive file system would find it).
class SideFiles {
 public:
  // Absent: no such entry (or a link that leads nowhere). Other: there, but not a regular file
  // once links are followed (a folder, a pipe, a device...), so it is never opened.
  enum class Kind { Absent, Regular, Other };
  static constexpr std::size_t kMetadata = 0;  // "metadata.json"; kCoverNames[i] is at 1 + i
  static constexpr std::size_t kCount = 1 + kCoverNames.size();

  // The name at `index` inside `folder` (the folder's path as text).
  Kind kind(std::string_view folder, std::size_t index) const;
  // False only when the listing settles that no cover name is a regular file.
  bool may_hold_cover() const;

  // Building from a listing: start(), then note() for every entry with its dirent type.
  void start();
  void note(std::string_view name, unsigned char d_type);

 private:
  static constexpr unsigned char kNotListed = 0xFF;
  bool listed_ = false;
  std::array<unsigned char, kCount> types_{};
};

// The side files of each folder the walks listed that holds audio files, by the folder's path
// text (only where that text is the folder's own bytes).
using FolderSides = std::unordered_map<std::string, SideFiles>;

// The audio files below one path, in walk order. Links are followed; a folder already entered
// in this walk (a link loop, or a second way to the same folder) is skipped, as are backup
// folders, "._" entries and unreadable entries. Stops early when `cancel` is set. Never fails.
std::vector<types::RawFileData> collect_audio_files_from_path(const std::filesystem::path& path,
                                                              const types::CancelHandle& cancel = {});

// Walks every path in order (a folder already walked for an earlier path is not walked again)
// and groups the files; no groups when the cancel flag is set. Never fails.
std::vector<types::BookGroup> collect_and_group_files(const std::vector<std::string>& paths,
                                                      const types::CancelHandle& cancel = {});

// As collect_and_group_files, also giving what the walks' listings showed of each folder's
// side files.
struct Collected {
  std::vector<types::BookGroup> groups;
  FolderSides sides;
};
Collected collect_and_group(const std::vector<std::string>& paths, const types::CancelHandle& cancel = {});

// One book per distinct parent folder text, in no particular order; buckets are built on a pool
// of worker threads. Never fails.
std::vector<types::BookGroup> group_files_by_book(std::vector<types::RawFileData> files);

// True when a file name ends in one of the collected audio extensions (m4b, m4a, mp3, flac, ogg,
// opus, aac), in any letter case.
bool is_audio_name(std::string_view name);

// True when a folder name looks like a chapter, disc or part folder ("CD 2", "Part IV", "01").
bool is_chapter_folder(std::string_view name);

// Track key of a file name ("1-05 x.mp3" gives 105, "Chapter 12.mp3" 12), at most 10899.
std::optional<std::uint32_t> extract_sort_key(std::string_view filename);

// The digit and non-digit runs of a name.
std::vector<NaturalSortPart> natural_sort_key(std::string_view name);

// Natural order of two file names: by track key, then by natural key; negative, 0 or positive.
int natural_cmp(std::string_view a, std::string_view b);

// The metadata of a book folder and its status: the folder's "metadata.json" when it is a
// regular file (links followed) of at most kMaxSidecarBytes and valid (status loaded_from_file,
// with the first cover name that is a regular file next to it), else the default record titled
// `default_title` (status not_scanned). Nothing but a regular file is ever opened.
std::pair<types::BookMetadata, types::ScanStatus> load_folder_metadata(const std::string& folder,
                                                                       const std::string& default_title,
                                                                       const SideFiles& side = {});

}  // namespace scanner::collector
