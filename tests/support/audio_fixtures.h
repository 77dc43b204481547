// Tiny real audio files for tests, made at test time: ffmpeg encodes silence of a given length
// (each format and length once per test program, then copied), and TagLib sets exact tags.
// Nothing is committed. Not thread-safe: call from the test's main thread only.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace test_support::audio {

enum class Format { Mp3, M4a, Flac, Ogg, Opus };

// TagLib property names ("TITLE", "ARTIST", "ALBUM", "ALBUMARTIST", "GENRE", "DATE", "COMMENT",
// "COMPOSER", ...) with their values, in the order they are written.
using Properties = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Writes a silent, untagged file of `format` lasting `seconds` to dest; the extension is the
// caller's (Format::M4a to a ".m4b" path gives an M4B). False when ffmpeg fails.
bool write_silence(Format format, double seconds, const std::filesystem::path& dest);

// Replaces the text items of the file's primary tag (ID3v2 for MP3, the MP4 item list, the
// Vorbis comments) with props; other tags of the file stay as they are.
bool set_tags(const std::filesystem::path& file, const Properties& props);

// Replaces these fields of the primary tag with exactly these texts, empty ones included
// (TagLib's own writers leave empty values out). Names as in Properties; MP3 knows TITLE, ARTIST
// and GENRE; FLAC, Ogg Vorbis and Opus files get a new comment block of only these fields.
bool set_stored_texts(const std::filesystem::path& file, const Properties& fields);

// MP3 only: adds (or replaces) an ID3v1 tag with this title and artist.
bool add_id3v1(const std::filesystem::path& file, const std::string& title, const std::string& artist);

// MP3 only: appends a private (PRIV) ID3v2 frame carrying `bytes` bytes of data.
bool add_id3v2_private(const std::filesystem::path& file, std::size_t bytes);

// MP3 only: removes the ID3v2 tag, keeping any other.
bool strip_id3v2(const std::filesystem::path& file);

}  // namespace test_support::audio
