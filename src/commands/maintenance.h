// Maintenance of the server library and of the local cache: genre statistics, genre
// normalization and the removal of unused genres; author statistics and author fixes from the
// audio files' own tags; clearing and counting the lookup cache. Each command loads the
// settings itself, makes its own HTTP client (60 s per request) and sends one request at a time;
// nothing is kept between calls. Any thread may call any function; each blocks until done.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/record.h"
#include "platform/result.h"

namespace commands::maintenance {

// ---- the server's replies, as far as these commands read them (read only, never written) ----

struct AuthorInfo {
  std::string name;
};

struct ItemMetadata {
  std::optional<std::string> title;
  std::optional<std::string> authorName;
  std::optional<std::vector<AuthorInfo>> authors;
  std::optional<std::vector<std::string>> genres;
};

struct AudioFileMetadata {
  std::optional<std::string> tagArtist;
  std::optional<std::string> tagAlbumArtist;
};

struct AudioFileInfo {
  std::optional<AudioFileMetadata> metadata;
};

struct Media {
  ItemMetadata metadata;
  std::vector<AudioFileInfo> audioFiles;
};

struct FileMetadata {
  std::optional<std::string> filename;
  std::optional<std::string> ext;
  std::optional<std::string> path;
};

struct LibraryFile {
  std::optional<std::string> ino;
  FileMetadata metadata;
};

struct LibraryItem {
  std::string id;
  Media media;
  std::vector<LibraryFile> libraryFiles;
};

struct LibraryItemsResponse {
  std::vector<LibraryItem> results;
};

struct LibraryFilterData {
  std::vector<std::string> genres;
};

// ---- genres ----

// True when the genre name is not written exactly as an approved genre, or holds one of the
// separators " / ", ", ", " & ".
bool genre_needs_normalization(const std::string& name);
// "N genres in library, M need normalization".
platform::Result<std::string> get_genre_stats();
// Applies the genre policy to the first 1000 items and writes back the changed lists;
// "Normalized N items, skipped M". An item whose genres would all be dropped is skipped.
platform::Result<std::string> normalize_genres();
// Finds the genre names no item carries, asks the server to purge its cache and reports them;
// names the server still lists are reported as waiting for the server's own list to refresh
// (a purge does not refresh it). `settle` is the wait between the purge and the second look at
// the genre list.
platform::Result<std::string> clear_all_genres(std::chrono::milliseconds settle = std::chrono::milliseconds(500));

// ---- authors ----

// "N items, suspicious: A: 61, ..." or "N items, no suspicious author counts found".
platform::Result<std::string> get_author_stats();
// Mends each item's server authors from its first audio file's album artist (else artist) where
// the tag names people the server does not list: they are added after the server's authors when
// the tag names some of them too, and replace them when it names none (or respells a famous
// author). A tag naming only listed people changes nothing. "Fixed N mismatches, skipped M
// (matched), K no audio file, E errors", N counting the items the server reports changed.
platform::Result<std::string> fix_author_mismatches();
// The album artist (else the artist) of the file's primary tag; nothing when the path is not a
// regular file, cannot be read as audio of its extension's type, or names no artist.
std::optional<std::string> read_author_from_file(const std::string& path);

// ---- the lookup cache ----

// Empties the cache: "Cache cleared successfully", or the store's error.
platform::Result<std::string> clear_cache();
// "N cached entries".
platform::Result<std::string> get_cache_stats();

// ---- record declarations ----

constexpr auto describe(platform::record::Tag<AuthorInfo>) {
  using namespace platform::record;
  return fields<AuthorInfo>("AuthorInfo", field("name", &AuthorInfo::name, required));
}
constexpr auto describe(platform::record::Tag<ItemMetadata>) {
  using namespace platform::record;
  using T = ItemMetadata;
  return fields<T>("ItemMetadata", field("title", &T::title), field("authorName", &T::authorName),
                   field("authors", &T::authors), field("genres", &T::genres));
}
constexpr auto describe(platform::record::Tag<AudioFileMetadata>) {
  using namespace platform::record;
  using T = AudioFileMetadata;
  return fields<T>("AudioFileMetadata", field("tagArtist", &T::tagArtist),
                   field("tagAlbumArtist", &T::tagAlbumArtist));
}
constexpr auto describe(platform::record::Tag<AudioFileInfo>) {
  using namespace platform::record;
  return fields<AudioFileInfo>("AudioFileInfo", field("metadata", &AudioFileInfo::metadata));
}
constexpr auto describe(platform::record::Tag<Media>) {
  using namespace platform::record;
  return fields<Media>("Media", field("metadata", &Media::metadata, required),
                       field("audioFiles", &Media::audioFiles));
}
constexpr auto describe(platform::record::Tag<FileMetadata>) {
  using namespace platform::record;
  using T = FileMetadata;
  return fields<T>("FileMetadata", field("filename", &T::filename), field("ext", &T::ext), field("path", &T::path));
}
constexpr auto describe(platform::record::Tag<LibraryFile>) {
  using namespace platform::record;
  return fields<LibraryFile>("LibraryFile", field("ino", &LibraryFile::ino),
                             field("metadata", &LibraryFile::metadata, required));
}
constexpr auto describe(platform::record::Tag<LibraryItem>) {
  using namespace platform::record;
  using T = LibraryItem;
  return fields<T>("LibraryItem", field("id", &T::id, required), field("media", &T::media, required),
                   field("libraryFiles", &T::libraryFiles));
}
constexpr auto describe(platform::record::Tag<LibraryItemsResponse>) {
  using namespace platform::record;
  return fields<LibraryItemsResponse>("LibraryItemsResponse",
                                      field("results", &LibraryItemsResponse::results, required));
}
constexpr auto describe(platform::record::Tag<LibraryFilterData>) {
  using namespace platform::record;
  return fields<LibraryFilterData>("LibraryFilterData", field("genres", &LibraryFilterData::genres, required));
}

}  // namespace commands::maintenance
