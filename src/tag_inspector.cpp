/*
 * Turns the tags of one audio file into a flat list of labelled texts. The primary tag comes first
 * and is walked twice: once through accessors that give the familiar fields, then item by item for
 * what is left, with listed_above and a value comparison keeping the second walk from repeating
 * the first. The other tags follow as a plain dump under their debug keys. If no primary tag is
 * found, all the tags are dumped that way.
 */
#include "tag_inspector.h"

#include <utility>

#include "platform/audio_tags.h"
#include "platform/log.h"

namespace tag_inspector {
namespace {

namespace at = platform::audio_tags;

std::string value_text(const at::Item& item) {
  if (item.kind == at::ValueKind::Binary) {
    if (item.byte_count == 0) return {};
    return "<binary data: " + std::to_string(item.byte_count) + " bytes>";
  }
  return item.text;
}

// Matches generic keys only: a free-form item named "Year" is still listed, as "Custom: Year".
bool listed_above(const at::Item& item) {
  return !item.free_form &&
         (item.key == "Composer" || item.key == "Year" || item.key == "Genre" || item.key == "Comment");
}

std::string primary_label(const at::Item& item) {
  if (item.free_form) return "Custom: " + item.key;
  if (item.key == "AlbumTitle" || item.key == "TrackTitle" || item.key == "TrackArtist")
    return item.key + " (Raw)";
  return item.key;
}

// A generic key's name; a free-form key as Unknown("text").
std::string debug_key(const at::Item& item) {
  if (item.free_form) return "Unknown(" + platform::log::debug_quote(item.key) + ")";
  return item.key;
}

void add_primary(const at::Tag& tag, std::vector<TagEntry>& out) {
  const std::string& t = tag.kind;
  auto add = [&](std::string key, std::string value) { out.push_back({std::move(key), std::move(value), t}); };
  if (auto v = at::title(tag)) add("Title", *v);
  if (auto v = at::artist(tag)) add("Artist/Author", *v);
  if (auto v = at::album(tag)) add("Album", *v);
  if (auto v = at::year(tag)) add("Year", std::to_string(*v));
  if (auto v = at::comment(tag)) add("Comment", *v);
  int n = 0;
  for (auto& g : at::texts(tag, "Genre")) add("Genre #" + std::to_string(++n), g);
  for (auto& c : at::texts(tag, "Composer")) add("Composer (Narrator?)", c);
  for (const at::Item& item : tag.items) {
    std::string value = value_text(item);
    if (value.empty() || listed_above(item)) continue;
    std::string label = primary_label(item);
    if (label.find("(Raw)") != std::string::npos) {
      // Compared by value with every entry so far, whatever its label: a TrackTitle "Mort" already
      // shown as Title "Mort" is skipped, one with another text is kept.
      bool seen = false;
      for (const TagEntry& e : out) seen = seen || e.value == value;
      if (seen) continue;
    }
    add(std::move(label), std::move(value));
  }
}

}  // namespace

platform::Result<RawTags> inspect_file_tags(const std::string& path) {
  auto file = at::read(path);
  if (!file) return platform::Err{file.error()};
  RawTags out;
  out.file_path = path;
  out.file_format = file->file_type;
  // Integer division drops the fraction: 61500 ms gives 61, while 999 ms gives 0 and so no
  // duration.
  if (file->length_ms / 1000 > 0) out.duration_seconds = file->length_ms / 1000;
  if (file->bitrate_kbps > 0) out.bitrate = file->bitrate_kbps;
  if (file->sample_rate > 0) out.sample_rate = file->sample_rate;
  const at::Tag* primary = at::find_tag(*file, file->primary_kind);
  if (primary) add_primary(*primary, out.tags);
  for (const at::Tag& tag : file->tags) {
    // Tells the primary tag by its address, so a second tag of the same kind would still be
    // listed.
    if (&tag == primary) continue;
    const std::string type = tag.kind + " (Secondary)";
    for (const at::Item& item : tag.items) {
      std::string value = value_text(item);
      if (!value.empty()) out.tags.push_back({debug_key(item), std::move(value), type});
    }
  }
  return out;
}

}  // namespace tag_inspector
