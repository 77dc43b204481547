/*
 * Reads the tags of a book's audio files and records, per file, what writing the book's metadata
 * would change. Tags are first gathered in parallel into a map by path, then each file is compared
 * with the group's metadata, and its change list is rebuilt from scratch. Reading and comparing
 * are separate steps so that a caller can settle the metadata while the files are being read.
 * Unreadable files count as untagged and do not stop the rest.
 */
#include "scanner/processor/file_changes.h"

#include <algorithm>
#include <unordered_map>

#include "platform/audio_tags.h"
#include "platform/fanout.h"
#include "platform/json_record.h"

namespace scanner::processor {
namespace {

using scanner::types::MetadataChange;

// The separator goes only between items: one item comes back bare, and an empty list gives an
// empty text.
std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// True when the tag value is absent or differs byte for byte from the metadata value.
bool differs(const std::optional<std::string>& tag, const std::string& value) {
  // An absent tag differs even from an empty value, while a present but empty tag equals it.
  return !tag || *tag != value;
}

}  // namespace

// Any failure gives empty tags, which callers cannot tell from a file without tags.
FileTags read_file_tags_sync(const std::string& path) {
  namespace at = platform::audio_tags;
  auto file = at::read(path);
  if (!file) return {};
  // Prefers the tag kind native to the file and falls back to the first one present. The pointer
  // leads into `file`, which must outlive its use.
  const at::Tag* tag = at::find_tag(*file, file->primary_kind);
  if (!tag && !file->tags.empty()) tag = &file->tags.front();
  if (!tag) return {};
  FileTags out;
  out.title = at::title(*tag);
  out.artist = at::artist(*tag);
  out.album = at::album(*tag);
  out.genre = at::genre(*tag);
  out.comment = at::comment(*tag);
  // Turned into text because the metadata's year is compared as a string.
  if (auto y = at::year(*tag)) out.year = std::to_string(*y);
  return out;
}

std::vector<std::pair<std::string, FileTags>> read_all_file_tags_parallel(
    const std::vector<std::string>& paths, std::size_t concurrency, const scanner::types::CancelHandle& cancel) {
  std::vector<std::pair<std::string, FileTags>> out;
  out.reserve(paths.size());
  // Each result is stored with its own path, so the pairing holds in whatever order results
  // arrive. After a cancel the remaining files yield empty tags without being opened, and the list
  // keeps its full length.
  platform::fan_out(
      paths, concurrency,
      [&cancel](const std::string& p) { return scanner::types::is_cancelled(cancel) ? FileTags{} : read_file_tags_sync(p); },
      [&](std::size_t i, platform::Result<FileTags> r) {
        out.emplace_back(paths[i], r.ok() ? std::move(r).value() : FileTags{});
      });
  return out;
}

// A budget of 10 over 4 books gives 2 each; 4 over 8 would round down to 0 and is raised to 1.
// Zero books count as one, which avoids a division by zero.
std::size_t file_reads_per_book(std::size_t file_scan_budget, std::size_t books_at_once) {
  return std::max<std::size_t>(1, file_scan_budget / std::max<std::size_t>(1, books_at_once));
}

TagsByPath read_group_tags(const scanner::types::BookGroup& group, std::size_t concurrency,
                           const scanner::types::CancelHandle& cancel) {
  std::vector<std::string> paths;
  for (const auto& f : group.files) paths.push_back(f.path);
  TagsByPath by_path;
  for (auto& [path, tags] : read_all_file_tags_parallel(paths, concurrency, cancel)) by_path[path] = std::move(tags);
  return by_path;
}

std::uint64_t apply_group_changes(scanner::types::BookGroup& group, const TagsByPath& tags,
                                  const scanner::types::CancelHandle& cancel) {
  // Tags read after a cancel are empty and would make nearly every field look changed, so nothing
  // is compared and the files keep their earlier changes.
  if (scanner::types::is_cancelled(cancel)) return 0;
  std::uint64_t total = 0;
  for (auto& file : group.files) {
    // Optional fields write no entry when absent, so an old entry would otherwise survive.
    file.changes.clear();
    auto it = tags.find(file.path);
    total += apply_changes_for_file(file, it == tags.end() ? FileTags{} : it->second, group.metadata);
  }
  return total;
}

std::uint64_t calculate_changes_async(scanner::types::BookGroup& group, std::size_t concurrency,
                                      const scanner::types::CancelHandle& cancel) {
  return apply_group_changes(group, read_group_tags(group, concurrency, cancel), cancel);
}

// Records more than it counts: JSON lists, subtitle and cover address are entered but never
// counted. If title, artist and album match, and the metadata adds only one narrator and an asin,
// the result is 2.
std::uint32_t apply_changes_for_file(scanner::types::AudioFile& file, const FileTags& tags,
                                     const scanner::types::BookMetadata& m) {
  std::uint32_t count = 0;
  auto put = [&](const char* key, std::string old_value, std::string new_value, bool counted) {
    file.changes[key] = MetadataChange{std::move(old_value), std::move(new_value)};
    if (counted) ++count;
  };
  auto put_opt = [&](const char* key, const std::optional<std::string>& value, bool counted) {
    if (value) put(key, "", *value, counted);
  };
  const auto json_list = [](const std::vector<std::string>& v) { return platform::json::to_text(v); };

  put("title", tags.title.value_or(""), m.title, differs(tags.title, m.title));
  put("author", tags.artist.value_or(""), m.author, differs(tags.artist, m.author));
  put("authors_json", "", json_list(m.authors), false);
  // The album is compared with the book's title, so a retitled book can count twice, once for each
  // tag.
  put("album", tags.album.value_or(""), m.title, differs(tags.album, m.title));
  put_opt("subtitle", m.subtitle, false);
  put("narrators_json", "", json_list(m.narrators), false);
  // The list wins over the single narrator field. FileTags supplies no old narrator, so the entry
  // counts whenever a value exists.
  if (!m.narrators.empty()) put("narrator", "", join(m.narrators, "; "), true);
  else put_opt("narrator", m.narrator, true);
  const std::string genre = join(m.genres, ", ");
  // Compared as one joined text: "Fantasy, Epic" differs from a tag of "Fantasy,Epic". Without
  // genres the entry is still written but not counted.
  put("genre", tags.genre.value_or(""), genre, !m.genres.empty() && differs(tags.genre, genre));
  put("genres_json", "", json_list(m.genres), false);
  put_opt("series", m.series, true);
  put_opt("sequence", m.sequence, true);
  if (m.description) put("description", tags.comment.value_or(""), *m.description, true);
  if (m.year) put("year", tags.year.value_or(""), *m.year, differs(tags.year, *m.year));
  put_opt("asin", m.asin, true);
  put_opt("isbn", m.isbn, true);
  put_opt("language", m.language, true);
  put_opt("publisher", m.publisher, true);
  put_opt("cover_url", m.cover_url, false);
  return count;
}

}  // namespace scanner::processor
