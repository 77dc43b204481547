// One server library item as the item cache holds it, its list entry, and the lenient parser
// that builds it from a server reply (a library listing entry or an item detail). The parser rejects an item only
// for a missing text id or path or a missing media key; every other defect becomes an empty or
// absent field. Pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "platform/record.h"

namespace abs_cache {

struct CachedPerson {
  std::optional<std::string> id;
  std::string name;
};

struct CachedSeries {
  std::optional<std::string> id;
  std::string name;
  std::optional<std::string> sequence;
};

struct CachedMetadata {
  std::optional<std::string> title, subtitle;
  std::vector<CachedPerson> authors;
  std::vector<std::string> narrators;
  std::vector<CachedSeries> series;
  std::vector<std::string> genres, tags;
  std::optional<std::string> published_year, publisher, description, isbn, asin, language;
  std::optional<bool> explicit_content;
};

// Tags embedded in one audio file, as the server reports them.
struct FileMetaTags {
  std::optional<std::string> title, artist, album, album_artist, genre, year, track, comment, composer;
};

struct CachedAudioFile {
  std::int32_t index = 0;
  std::optional<std::string> ino;
  std::string filename, path;
  std::optional<std::string> rel_path, format;
  std::optional<double> duration;
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> bitrate;
  std::optional<std::string> codec;
  std::optional<std::uint32_t> channels, sample_rate;
  std::optional<FileMetaTags> meta_tags;
  std::optional<std::int64_t> added_at, updated_at;
};

struct CachedChapter {
  std::int32_t id = 0;
  double start = 0;
  double end = 0;
  std::string title;
};

struct CachedAbsItem {
  std::string id, path, library_id;
  CachedMetadata metadata;
  std::vector<CachedAudioFile> audio_files;
  std::vector<CachedChapter> chapters;
  std::optional<std::string> cover_path, cover_url;
  std::optional<double> duration;
  std::optional<std::uint64_t> size;
  std::optional<std::int64_t> added_at, updated_at;
};

// The list entry of one item, as the item list and the search answer it.
struct CachedItemSummary {
  std::string id, path, title, author;
  std::optional<std::string> series, sequence, narrator;
  std::optional<double> duration_seconds;
  std::optional<std::uint64_t> size_bytes;
  std::uint64_t file_count = 0, chapter_count = 0;
  bool has_cover = false;
  std::vector<std::string> genres;
};

// The authors' names joined with ", ".
std::string author_names(const CachedAbsItem& item);
// The list entry of one item: its first series, its narrators joined with ", ".
CachedItemSummary summary_of(const CachedAbsItem& item);

// The cached form of one server item, or absent when it has no text "id", no text "path" or no
// "media" key. settings supplies abs_library_id (when the item names no library) and
// abs_base_url (for the cover address).
std::optional<CachedAbsItem> parse_item_from_value(const nlohmann::json& value, const config::Config& settings);

// A series position written as text: whole numbers without decimals ("3", "-2"), others with
// one decimal rounded half to even ("2.2" for 2.25).
std::string sequence_text(double v);

constexpr auto describe(platform::record::Tag<CachedPerson>) {
  using namespace platform::record;
  using T = CachedPerson;
  return fields<T>("CachedPerson", field("id", &T::id), field("name", &T::name));
}

constexpr auto describe(platform::record::Tag<CachedSeries>) {
  using namespace platform::record;
  using T = CachedSeries;
  return fields<T>("CachedSeries", field("id", &T::id), field("name", &T::name), field("sequence", &T::sequence));
}

constexpr auto describe(platform::record::Tag<CachedMetadata>) {
  using namespace platform::record;
  using T = CachedMetadata;
  return fields<T>("CachedMetadata", field("title", &T::title), field("subtitle", &T::subtitle),
                   field("authors", &T::authors), field("narrators", &T::narrators), field("series", &T::series),
                   field("genres", &T::genres), field("tags", &T::tags), field("publishedYear", &T::published_year),
                   field("publisher", &T::publisher), field("description", &T::description),
                   field("isbn", &T::isbn), field("asin", &T::asin), field("language", &T::language),
                   field("explicit", &T::explicit_content));
}

constexpr auto describe(platform::record::Tag<FileMetaTags>) {
  using namespace platform::record;
  using T = FileMetaTags;
  return fields<T>("FileMetaTags", field("title", &T::title), field("artist", &T::artist), field("album", &T::album),
                   field("albumArtist", &T::album_artist), field("genre", &T::genre), field("year", &T::year),
                   field("track", &T::track), field("comment", &T::comment), field("composer", &T::composer));
}

constexpr auto describe(platform::record::Tag<CachedAudioFile>) {
  using namespace platform::record;
  using T = CachedAudioFile;
  return fields<T>("CachedAudioFile", field("index", &T::index), field("ino", &T::ino),
                   field("filename", &T::filename), field("path", &T::path), field("relPath", &T::rel_path),
                   field("format", &T::format), field("duration", &T::duration), field("size", &T::size),
                   field("bitrate", &T::bitrate), field("codec", &T::codec), field("channels", &T::channels),
                   field("sampleRate", &T::sample_rate), field("metaTags", &T::meta_tags),
                   field("addedAt", &T::added_at), field("updatedAt", &T::updated_at));
}

constexpr auto describe(platform::record::Tag<CachedChapter>) {
  using namespace platform::record;
  using T = CachedChapter;
  return fields<T>("CachedChapter", field("id", &T::id), field("start", &T::start), field("end", &T::end),
                   field("title", &T::title));
}

constexpr auto describe(platform::record::Tag<CachedItemSummary>) {
  using namespace platform::record;
  using T = CachedItemSummary;
  return fields<T>("CachedItemSummary", field("id", &T::id), field("path", &T::path), field("title", &T::title),
                   field("author", &T::author), field("series", &T::series), field("sequence", &T::sequence),
                   field("narrator", &T::narrator), field("duration_seconds", &T::duration_seconds),
                   field("size_bytes", &T::size_bytes), field("file_count", &T::file_count),
                   field("chapter_count", &T::chapter_count), field("has_cover", &T::has_cover),
                   field("genres", &T::genres));
}

constexpr auto describe(platform::record::Tag<CachedAbsItem>) {
  using namespace platform::record;
  using T = CachedAbsItem;
  return fields<T>("CachedAbsItem", field("id", &T::id), field("path", &T::path),
                   field("libraryId", &T::library_id), field("metadata", &T::metadata),
                   field("audio_files", &T::audio_files), field("chapters", &T::chapters),
                   field("cover_path", &T::cover_path), field("cover_url", &T::cover_url),
                   field("duration", &T::duration), field("size", &T::size), field("addedAt", &T::added_at),
                   field("updatedAt", &T::updated_at));
}

}  // namespace abs_cache
