// A diagnostic view of one audio file: its type, three audio properties and every tag item
// with a label, its value as text and the kind of tag it came from. The file is only read.
// Any number of threads may inspect files at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/record.h"
#include "platform/result.h"

namespace tag_inspector {

struct TagEntry {
  std::string key;       // the label ("Title", "Genre #2", "TrackTitle (Raw)", "Custom: X", ...)
  std::string value;     // text as stored; raw bytes as "<binary data: N bytes>"
  std::string tag_type;  // "Id3v2", "Mp4Ilst", ...; "Id3v1 (Secondary)" for a non-primary tag
  bool operator==(const TagEntry&) const = default;
};

struct RawTags {
  std::string file_path;
  std::string file_format;
  std::optional<std::uint64_t> duration_seconds;  // whole seconds; none when 0
  std::optional<std::uint32_t> bitrate;           // kbit/s
  std::optional<std::uint32_t> sample_rate;       // Hz
  std::vector<TagEntry> tags;
  bool operator==(const RawTags&) const = default;
};

// Everything the tag reader finds in the file at path; fails with the reader's error text.
platform::Result<RawTags> inspect_file_tags(const std::string& path);

constexpr auto describe(platform::record::Tag<TagEntry>) {
  using namespace platform::record;
  using T = TagEntry;
  return fields<T>("TagEntry", field("key", &T::key), field("value", &T::value),
                   field("tag_type", &T::tag_type));
}

constexpr auto describe(platform::record::Tag<RawTags>) {
  using namespace platform::record;
  using T = RawTags;
  return fields<T>("RawTags", field("file_path", &T::file_path), field("file_format", &T::file_format),
                   field("duration_seconds", &T::duration_seconds), field("bitrate", &T::bitrate),
                   field("sample_rate", &T::sample_rate), field("tags", &T::tags));
}

}  // namespace tag_inspector
