/*
 * Turns loosely shaped JSON from the server into typed cache records, and derives the short list
 * entry from such a record. Parsing goes through small readers that accept a null pointer, so a
 * lookup by member() can be passed on without a check and a missing or wrongly typed value ends as
 * an absent, empty or zero field. Arrays of objects go through entries(), which runs a converter
 * per element and leaves out those it refuses. Nothing here keeps state between calls; the results
 * own copies of their text, so the JSON may be dropped after parsing.
 */
#include "abs_cache/item.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "platform/http.h"

namespace abs_cache {
namespace {

using nlohmann::json;

// The member under key when value is an object holding it, else null.
const json* member(const json& value, const char* key) {
  // Arrays, strings and JSON null count as having no members. The returned pointer refers into
  // value and is valid only while value lives unchanged.
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// Numbers are not turned into text: a "publishedYear" of 2001 without quotes reads as absent.
std::optional<std::string> text(const json* v) {
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

std::string text_or_empty(const json* v) { return text(v).value_or(std::string()); }

// Elements that are not text are left out and the rest keep their order, so ["a", 3, "b"] gives a
// and b.
std::vector<std::string> text_list(const json* v) {
  std::vector<std::string> out;
  if (!v || !v->is_array()) return out;
  for (const auto& e : *v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

std::optional<double> any_number(const json* v) {
  if (!v) return std::nullopt;
  // The unsigned test comes first because is_number_integer() is also true for unsigned values;
  // read as signed, one above the int64 maximum would come out negative.
  if (v->is_number_unsigned()) return static_cast<double>(v->get<std::uint64_t>());
  if (v->is_number_integer()) return static_cast<double>(v->get<std::int64_t>());
  if (v->is_number_float()) return v->get<double>();
  return std::nullopt;
}

// A value stored as a float is refused even when it is whole, so 5.0 reads as absent, as does -1.
std::optional<std::uint64_t> non_negative(const json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    const auto i = v->get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

std::optional<std::int64_t> signed64(const json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    // Compared as unsigned, before the cast, so that a value above the int64 maximum becomes
    // absent and does not wrap to a negative one.
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
    return std::nullopt;
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

// Low 32 bits of a signed 64-bit value, 0 when absent.
std::int32_t low32(std::optional<std::int64_t> v) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v.value_or(0))));
}

// Larger values wrap and are not refused: 4294967297 becomes 1. Only an absent input stays absent.
std::optional<std::uint32_t> low32u(std::optional<std::uint64_t> v) {
  if (!v) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

// convert returns an optional, and an empty one drops the element. The result can therefore be
// shorter than the array, and its positions need not match those in the JSON.
template <class T, class F>
std::vector<T> entries(const json* v, F&& convert) {
  std::vector<T> out;
  if (!v || !v->is_array()) return out;
  for (const auto& e : *v)
    if (auto r = convert(e)) out.push_back(std::move(*r));
  return out;
}

// An author may be a bare string, taken as a name without an id, or an object. An object without a
// text name is kept with an empty name.
std::optional<CachedPerson> author_of(const json& e) {
  if (e.is_string()) return CachedPerson{std::nullopt, e.get<std::string>()};
  if (!e.is_object()) return std::nullopt;
  return CachedPerson{text(member(e, "id")), text_or_empty(member(e, "name"))};
}

std::optional<CachedSeries> series_of(const json& e) {
  const auto name = text(member(e, "name"));
  // A series needs a text name, though an empty one will do; the id and sequence are optional.
  if (!e.is_object() || !name) return std::nullopt;
  CachedSeries s{text(member(e, "id")), *name, std::nullopt};
  const json* seq = member(e, "sequence");
  // A numeric sequence is formatted, so 3.0 becomes "3"; a text one such as "1-3" is kept as
  // written, and an empty one counts as absent.
  if (auto n = any_number(seq)) {
    s.sequence = sequence_text(*n);
  } else if (auto t = text(seq); t && !t->empty()) {
    s.sequence = std::move(t);
  }
  return s;
}

// Any object yields a chapter; missing or non-numeric times become 0.
std::optional<CachedChapter> chapter_of(const json& e) {
  if (!e.is_object()) return std::nullopt;
  return CachedChapter{low32(signed64(member(e, "id"))), any_number(member(e, "start")).value_or(0.0),
                       any_number(member(e, "end")).value_or(0.0), text_or_empty(member(e, "title"))};
}

// The year of a file's tags: "tagYear" when the server sends it, else the year of "tagDate"
// (what current servers send): the first run of exactly four digits ("2001", "2001-05-03",
// "05/03/2001"), or the first four of a leading run of eight ("20010503").
std::optional<std::string> tag_year(const json& tags) {
  // Any text "tagYear" wins unchecked, even an empty one, and "tagDate" is then not looked at.
  if (auto year = text(member(tags, "tagYear"))) return year;
  const auto date = text(member(tags, "tagDate"));
  if (!date) return std::nullopt;
  const std::string& d = *date;
  for (std::size_t i = 0; i < d.size();) {
    std::size_t end = i;
    while (end < d.size() && d[end] >= '0' && d[end] <= '9') ++end;
    if (end - i == 4 || (i == 0 && end == 8)) return d.substr(i, 4);
    // Skips the whole digit run, so the tail of a longer one is not taken for a year: "12345"
    // gives nothing. In "05/03/2001" the runs of two are passed over and "2001" matches. On a
    // non-digit end equals i, and the step of one keeps the loop moving.
    i = end > i ? end : i + 1;
  }
  return std::nullopt;
}

std::optional<CachedAudioFile> audio_file_of(const json& e) {
  if (!e.is_object()) return std::nullopt;
  CachedAudioFile f;
  const json* meta = member(e, "metadata");
  f.index = low32(signed64(member(e, "index")));
  f.ino = text(member(e, "ino"));
  // Without "metadata" the filename and path stay empty and the size absent, but the file is still
  // kept.
  if (meta) {
    f.filename = text_or_empty(member(*meta, "filename"));
    f.path = text_or_empty(member(*meta, "path"));
    f.rel_path = text(member(*meta, "relPath"));
    f.size = non_negative(member(*meta, "size"));
  }
  f.format = text(member(e, "format"));
  f.duration = any_number(member(e, "duration"));
  f.bitrate = low32u(non_negative(member(e, "bitRate")));
  f.codec = text(member(e, "codec"));
  f.channels = low32u(non_negative(member(e, "channels")));
  f.sample_rate = low32u(non_negative(member(e, "sampleRate")));
  if (const json* t = member(e, "metaTags"); t && t->is_object()) {
    // The values are matched by position, so their order must follow the declaration of
    // FileMetaTags; the year comes sixth, between genre and track.
    f.meta_tags = FileMetaTags{text(member(*t, "tagTitle")),    text(member(*t, "tagArtist")),
                               text(member(*t, "tagAlbum")),    text(member(*t, "tagAlbumArtist")),
                               text(member(*t, "tagGenre")),    tag_year(*t),
                               text(member(*t, "tagTrack")),    text(member(*t, "tagComment")),
                               text(member(*t, "tagComposer"))};
  }
  f.added_at = signed64(member(e, "addedAt"));
  f.updated_at = signed64(member(e, "updatedAt"));
  return f;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

}  // namespace

std::string author_names(const CachedAbsItem& item) {
  std::string out;
  for (const auto& a : item.metadata.authors) {
    if (!out.empty()) out += ", ";
    out += a.name;
  }
  return out;
}

CachedItemSummary summary_of(const CachedAbsItem& item) {
  const auto& md = item.metadata;
  CachedItemSummary s;
  s.id = item.id;
  s.path = item.path;
  s.title = md.title.value_or(std::string());
  s.author = author_names(item);
  // Only the first series reaches the summary, and its sequence goes with it.
  if (!md.series.empty()) {
    s.series = md.series.front().name;
    s.sequence = md.series.front().sequence;
  }
  if (!md.narrators.empty()) s.narrator = joined(md.narrators);
  s.duration_seconds = item.duration;
  s.size_bytes = item.size;
  // Counts what parsing kept, not the length of the server's array.
  s.file_count = item.audio_files.size();
  s.chapter_count = item.chapters.size();
  s.has_cover = item.cover_path.has_value();
  s.genres = md.genres;
  return s;
}

std::string sequence_text(double v) {
  // Room for the largest double, whose whole part has 309 digits, plus sign, decimal and
  // terminator.
  char buf[400];
  // Negative zero also equals 0, so it gives "0" and not "-0".
  if (v == 0) return "0";
  if (std::trunc(v) == v) {
    std::snprintf(buf, sizeof buf, "%.0f", v);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f", v);  // exact binary value, ties to even
  }
  return buf;
}

std::optional<CachedAbsItem> parse_item_from_value(const json& value, const config::Config& settings) {
  auto id = text(member(value, "id"));
  auto path = text(member(value, "path"));
  if (!id || !path) return std::nullopt;
  CachedAbsItem item;
  item.id = std::move(*id);
  item.path = std::move(*path);
  item.library_id = text(member(value, "libraryId")).value_or(settings.abs_library_id);
  const json* media = member(value, "media");
  // Only the key must exist: "media": null passes and gives an item without files or chapters.
  if (!media) return std::nullopt;

  // Held back until the end, where the source of the tags is chosen.
  std::vector<std::string> metadata_tags;
  if (const json* m = member(*media, "metadata"); m && m->is_object()) {
    auto& md = item.metadata;
    md.authors = entries<CachedPerson>(member(*m, "authors"), author_of);
    md.narrators = text_list(member(*m, "narrators"));
    md.series = entries<CachedSeries>(member(*m, "series"), series_of);
    md.genres = text_list(member(*m, "genres"));
    metadata_tags = text_list(member(*m, "tags"));
    md.title = text(member(*m, "title"));
    md.subtitle = text(member(*m, "subtitle"));
    md.published_year = text(member(*m, "publishedYear"));
    md.publisher = text(member(*m, "publisher"));
    md.description = text(member(*m, "description"));
    md.isbn = text(member(*m, "isbn"));
    md.asin = text(member(*m, "asin"));
    md.language = text(member(*m, "language"));
    if (const json* x = member(*m, "explicit"); x && x->is_boolean()) md.explicit_content = x->get<bool>();
  }

  item.audio_files = entries<CachedAudioFile>(member(*media, "audioFiles"), audio_file_of);
  item.chapters = entries<CachedChapter>(member(*media, "chapters"), chapter_of);
  // The path and address of the cover are set together, so one is present exactly when the other
  // is. The id is encoded because it becomes one segment of the address.
  if (auto cover = text(member(*media, "coverPath"))) {
    item.cover_path = std::move(cover);
    item.cover_url = settings.abs_base_url + "/api/items/" + platform::http::encode_path_segment(item.id) + "/cover";
  }
  item.duration = any_number(member(*media, "duration"));
  item.size = non_negative(member(*media, "size"));
  item.added_at = signed64(member(value, "addedAt"));
  item.updated_at = signed64(member(value, "updatedAt"));

  auto own_tags = text_list(member(value, "tags"));
  auto media_tags = text_list(member(*media, "tags"));
  // The first non-empty list wins and the lists are not merged: the item's own tags, then those of
  // "media", then those of "metadata".
  item.metadata.tags = !own_tags.empty()     ? std::move(own_tags)
                       : !media_tags.empty() ? std::move(media_tags)
                                             : std::move(metadata_tags);
  return item;
}

}  // namespace abs_cache
