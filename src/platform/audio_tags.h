// The audio-file tag reader: the file type, audio properties and every tag of one audio file,
// read with TagLib and described in format-independent terms (a generic key per item, text,
// locator or raw-bytes values). Files are only read, never written. The file type comes from
// the file name's extension alone; the content is not sniffed. Pure apart from reading the
// file; any number of threads may read files at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace platform::audio_tags {

enum class ValueKind { Text, Locator, Binary };

// One tag item. `key` is a generic key name ("TrackTitle", "Genre", ...) or, when `free_form`,
// the format's own key text ("TXXX" description, Vorbis field name, MP4 atom name, ...).
struct Item {
  std::string key;
  bool free_form = false;
  ValueKind kind = ValueKind::Text;
  std::string text{};            // Text and Locator values (UTF-8)
  std::uint64_t byte_count = 0;  // Binary values: their length
};

// One tag of a file: its kind ("Id3v2", "Id3v1", "Ape", "Mp4Ilst", "VorbisComments",
// "RiffInfo") and its items in the order the tag keeps them.
struct Tag {
  std::string kind;
  std::vector<Item> items;
};

struct AudioFile {
  std::string file_type;     // "Mpeg", "Mp4", "Flac", "Vorbis", "Opus", ...
  std::string primary_kind;  // the tag kind the file type holds first
  std::vector<Tag> tags;     // the tags present, in the file's order
  std::uint64_t length_ms = 0;
  std::uint32_t bitrate_kbps = 0;  // 0: not known
  std::uint32_t sample_rate = 0;   // 0: not known
};

// Reads the file. Fails with the system's text for a file that cannot be opened ("No such
// file or directory"), or with a text naming an unknown extension or unreadable content.
Result<AudioFile> read(const std::string& path);

// The file's tag of that kind, or null.
const Tag* find_tag(const AudioFile& file, std::string_view kind);

// Every text value of the tag stored under a generic key, in order.
std::vector<std::string> texts(const Tag& tag, std::string_view key);

// The tag's title, artist, album, comment and genre: the first text value under TrackTitle,
// TrackArtist, AlbumTitle, Comment (else Description) and Genre (an empty text counts as
// present).
std::optional<std::string> title(const Tag& tag);
std::optional<std::string> artist(const Tag& tag);
std::optional<std::string> album(const Tag& tag);
std::optional<std::string> comment(const Tag& tag);
std::optional<std::string> genre(const Tag& tag);
// The leading digits of the first Year (else RecordingDate) value as a number; none when
// there is no such value or it does not start with a digit.
std::optional<std::uint32_t> year(const Tag& tag);

}  // namespace platform::audio_tags
