/*
 * Takes one book group from its incoming state to settled metadata plus a count of pending file
 * changes. Control falls through a series of exits, cheapest first: a group read from
 * metadata.json, then a cached record, then the full path of tags, search pair, online lookup,
 * record building and cover. The exits past the cancel checks end in a comparison of the files'
 * tags with the final metadata, so metadata must be settled before changes are computed.
 * Concurrent groups meet in the cache and in the optional cover counter. The cancel flag is polled
 * between the slow steps rather than inside them.
 */
#include "scanner/processor/book_group.h"

#include <exception>
#include <filesystem>
#include <functional>
#include <vector>

#include "audible/page.h"
#include "cache/cache.h"
#include "cover_art.h"
#include "normalize/names.h"
#include "normalize/titles.h"
#include "platform/fanout.h"
#include "platform/json_record.h"
#include "platform/log.h"
#include "platform/text.h"
#include "scanner/processor/folder_names.h"
#include "scanner/processor/gpt_metadata.h"
#include "scanner/processor/local_metadata.h"
#include "scanner/processor/online_lookup.h"
#include "scanner/processor/search_clean.h"
#include "scanner/processor/text_checks.h"

namespace scanner::processor {

using scanner::types::BookGroup;
using scanner::types::BookMetadata;
using scanner::types::ScanMode;
using scanner::types::ScanStatus;
using scanner::types::SelectiveRefreshFields;
namespace log = platform::log;

namespace {

// Ignores case but compares the whole text: "UNKNOWN" matches, "Unknown Author" does not.
bool is_unknown(std::string_view s) { return platform::text::to_lower(s) == "unknown"; }

// Stores a downloaded cover under the group's key and notes it in the record; false when the
// download brought no image.
bool store_cover(const BookGroup& group, BookMetadata& record, platform::Result<cover_art::CoverArt> art,
                 const GroupOptions& options) {
  // Leaving here touches neither the cache nor the record, so a failed download keeps the cover
  // fields the record already had.
  if (!art.ok() || art->data.empty()) return false;
  const std::string mime = art->mime_type.empty() ? std::string("image/jpeg") : art->mime_type;
  (void)cache::set_cover("cover_" + group.id, art->data, mime);
  // The counter is shared by groups that may run at once, hence an atomic add; a null pointer
  // turns counting off.
  if (options.covers) options.covers->fetch_add(1);
  record.cover_url = art->url;
  record.cover_mime = art->mime_type;
  return true;
}

// The scan processes the metadata concurrency's books at once; their file reads share the
// file-scan budget.
std::size_t reads_per_book(const config::Config& config) {
  using config::ConcurrencyOperation;
  // With a file-scan setting of 32 and a metadata setting of 8, each book gets 4 reads, so 8 books
  // together stay at 32.
  return file_reads_per_book(config.get_concurrency(ConcurrencyOperation::FileScan),
                             config.get_concurrency(ConcurrencyOperation::Metadata));
}

// For metadata that is already final: reads the tags and then counts. Where metadata still waits
// on a slow call, with_changes_during overlaps the two.
BookGroup with_changes(BookGroup group, const config::Config& config, const types::CancelHandle& cancel) {
  group.total_changes = calculate_changes_async(group, reads_per_book(config), cancel);
  return group;
}

// Runs `step` (which may change the group's metadata, not its files) while the group's files'
// tags are read on a pool worker, then the changes against the metadata `step` left.
BookGroup with_changes_during(BookGroup group, const config::Config& config, const types::CancelHandle& cancel,
                              const std::function<void(BookGroup&)>& step) {
  // Filled by one task and read only after both have ended, so it needs no lock.
  TagsByPath tags;
  // One slot per task, so neither writes where the other does. Catching inside the tasks lets both
  // finish before an error goes on to the caller.
  std::exception_ptr failed[2];
  platform::run_together({[&] {
                            try {
                              // Runs while the other task walks group.files, so a step that
                              // altered the files would race with it; metadata is not read over
                              // there.
                              step(group);
                            } catch (...) {
                              failed[0] = std::current_exception();
                            }
                          },
                          [&] {
                            try {
                              tags = read_group_tags(group, reads_per_book(config), cancel);
                            } catch (...) {
                              failed[1] = std::current_exception();
                            }
                          }});
  // Slot 0 comes first, so when both tasks failed the caller sees the error of `step`.
  for (const auto& f : failed)
    if (f) std::rethrow_exception(f);
  // Must follow both tasks: a cover address that `step` has just stored then appears among the
  // changes.
  group.total_changes = apply_group_changes(group, tags, cancel);
  return group;
}

// Log text only: no series gives "[]", two give "[first, second]".
std::string series_list(const std::vector<audible::AudibleSeries>& series) {
  std::string out = "[";
  for (std::size_t i = 0; i < series.size(); ++i) {
    if (i) out += ", ";
    out += platform::json::debug_text(series[i]);
  }
  return out + "]";
}

}  // namespace

// Absent fields and a set `all` are answered before the single flags are looked at. Authors and
// series set give "authors, series"; the cover flag has no name here, so on its own it gives an
// empty text.
std::string selective_fields_note(const std::optional<SelectiveRefreshFields>& fields) {
  if (!fields) return "none";
  if (fields->all) return "all";
  std::string out;
  auto add = [&](bool on, const char* name) {
    if (!on) return;
    if (!out.empty()) out += ", ";
    out += name;
  };
  add(fields->authors, "authors");
  add(fields->narrators, "narrators");
  add(fields->description, "description");
  add(fields->series, "series");
  add(fields->genres, "genres");
  return out;
}

// Settles the author before the title, because the check on the tag title takes the chosen author
// as input. A folder author of "unknown" counts as missing, so the tag artist is tried next, and
// "Unknown" is the last resort. Both results are normalized on the way out, whichever source they
// came from.
std::pair<std::string, std::string> extract_book_info_with_priority(const FileTags& tags,
                                                                    std::string_view folder_name) {
  auto [folder_title, folder_author] = parse_folder_for_book_info(folder_name);
  folder_title = clean_chapter_prefix(folder_title);
  std::string author;
  if (!folder_author.empty() && !is_unknown(folder_author)) {
    log::line("   📁 Using folder author: '" + folder_author + "'");
    // A mismatch is only logged; the folder author is used either way.
    if (tags.artist && !normalize::authors_match(folder_author, *tags.artist)) {
      log::line("   ⚠️ File tag author '" + *tags.artist + "' differs from folder '" + folder_author +
                "' - using folder (file may be corrupted)");
    }
    author = folder_author;
  } else if (tags.artist && !tags.artist->empty() && !is_unknown(*tags.artist)) {
    author = *tags.artist;
  } else {
    author = "Unknown";
  }
  std::string title = folder_title;
  if (tags.title) {
    std::string t = normalize::normalize_title(*tags.title);
    // The folder title stays unless the tag title is non-empty after normalizing and also passes
    // the check, so a bad tag cannot blank the title.
    if (!t.empty() && tags_are_clean(t, author)) title = std::move(t);
  }
  return {normalize::normalize_title(title), normalize::clean_author_name(author)};
}

// "/books/Dune/01.mp3" gives "/books/Dune", while a bare "01.mp3" has no parent and gives the
// group name. The folder is turned into valid UTF-8 because path bytes need not be.
std::string folder_key(const BookGroup& group) {
  if (group.files.empty()) return group.group_name;
  const std::filesystem::path parent = std::filesystem::path(group.files.front().path).parent_path();
  return parent.empty() ? group.group_name : platform::text::to_valid_utf8(parent.string());
}

// A hint needs a title to be used: confidence 45 with a title and no author searches with that
// title and the caller's author, while confidence 90 with only an author falls back to the cleaned
// working pair.
std::pair<std::string, std::string> choose_search_pair(const BookGroup& group, const config::Config& config,
                                                       bool transcription, const std::string& title,
                                                       const std::string& author, std::string_view hint_note) {
  std::optional<std::string> hint_title, hint_author;
  std::uint8_t hint_confidence = 0;
  if (transcription && config.openai_api_key) {
    if (auto hint = transcribe_for_search(group, config)) {
      // Empty texts are dropped here, so that the later value_or falls back to the caller's author
      // instead of searching with an empty one.
      if (hint->title && !hint->title->empty()) hint_title = hint->title;
      if (hint->author && !hint->author->empty()) hint_author = hint->author;
      hint_confidence = hint->confidence;
      if (hint_title || hint_author) {
        log::line(std::string(hint_note) + "title=" + log::opt(hint_title) + ", author=" + log::opt(hint_author) +
                  ", confidence=" + std::to_string(hint_confidence));
      }
    }
  }
  std::string search_title, search_author;
  if (hint_title && hint_confidence >= 40) {
    // The 60 mark changes only the log line; the pair chosen is the same from 40 up.
    if (hint_confidence >= 60) {
      log::line("   🎤 Using transcription for search (confidence >= 60)");
    } else {
      log::line("   🎤 Using transcription title for search: '" + *hint_title + "' (confidence >= 40)");
    }
    search_title = *hint_title;
    search_author = hint_author.value_or(author);
  } else {
    std::tie(search_title, search_author) =
        clean_title_for_search(title, author, group.group_name, config.openai_api_key);
  }
  return {search_title, search_author};
}

// Owns its copy of the group, so each early return hands back the state reached so far. Until the
// metadata is replaced near the end, or by a cached record, that is the group as it came in.
BookGroup process_book_group_with_options(BookGroup group, const config::Config& config,
                                          const GroupOptions& options) {
  // The incoming values serve a selective refresh twice: as the title and author to search with,
  // and as the base for the merge.
  const BookMetadata existing = group.metadata;
  auto cancelled = [&] { return types::is_cancelled(options.cancel); };
  if (cancelled()) return group;
  const ScanMode mode = options.mode;
  const std::optional<SelectiveRefreshFields>& fields = options.fields;

  // Mode gate: only groups read from their folder's metadata.json take a mode branch.
  if (group.scan_status == ScanStatus::LoadedFromFile) {
    // A reference into the group, valid only until the group is moved from.
    const std::string& title = group.metadata.title;
    switch (mode) {
      case ScanMode::Normal: {
        // The cheapest exit: with record and cover both at hand, only the files' tags are read.
        if (cache::has_cover("cover_" + group.id)) {
          log::line("   ⚡ Skipping API calls for '" + title + "' (metadata.json + cover cached)");
          return with_changes(std::move(group), config, options.cancel);
        }
        log::line("   📷 Will fetch cover for '" + title + "' (metadata.json exists but no cover cached)");
        const std::string name = title;  // `title` goes with the group
        return with_changes_during(std::move(group), config, options.cancel, [&](BookGroup& g) {
          BookMetadata& m = g.metadata;
          if (store_cover(g, m, cover_art::search_and_download_cover(config, m.title, m.author), options)) {
            log::line("   ✅ Cover found for '" + name + "'");
          } else {
            log::line("   ⚠️  No cover found for '" + name + "'");
          }
        });
      }
      // Leaves the switch, so the group goes on to the cached record or a new lookup below.
      case ScanMode::RefreshMetadata:
        log::line("   🔄 Refresh metadata for '" + title + "' (bypassing metadata.json, using API cache)");
        break;
      case ScanMode::ForceFresh:
        log::line("   🔄 Force fresh rescan for '" + title + "' (ignoring metadata.json and cache)");
        break;
      case ScanMode::SelectiveRefresh:
        log::line("   🔄 Selective refresh for '" + title + "' (fields: " + selective_fields_note(fields) + ")");
        break;
      case ScanMode::SuperScanner:
        break;  // never handed to this operation
    }
  }

  // A group always holds a file; one without any has nothing to look up.
  if (group.files.empty()) return group;
  const types::AudioFile& first = group.files.front();
  const std::string book_key = "book_" + folder_key(group);
  const std::string cover_key = "cover_" + group.id;

  // A hit returns before any lookup, so a selective refresh, which needs newly fetched values for
  // its chosen fields, must pass it by.
  if (mode != ScanMode::SelectiveRefresh) {
    if (auto cached = cache::get<BookMetadata>(book_key)) {
      group.metadata = std::move(*cached);
      group.scan_status = ScanStatus::NewScan;
      // Without a title there is nothing to search a cover by, so such a record is settled as it
      // stands.
      if (cache::has_cover(cover_key) || group.metadata.title.empty()) {
        return with_changes(std::move(group), config, options.cancel);
      }
      // The files' tags are read while the cover is looked for: neither needs the other.
      return with_changes_during(std::move(group), config, options.cancel, [&](BookGroup& g) {
        BookMetadata& m = g.metadata;
        log::line("   📷 Fetching cover for cached book: '" + m.title + "'");
        // The record is cached again only after a cover was stored, so that the next hit carries
        // the cover's address and type.
        if (store_cover(g, m, cover_art::search_and_download_cover(config, m.title, m.author), options)) {
          (void)cache::set(book_key, m);
        } else {
          log::line("   ⚠️  No cover found for '" + m.title + "'");
        }
      });
    }
  }

  // The first file stands for the whole book here; the tags of all files are read only for the
  // change count at the end.
  const FileTags tags = read_file_tags_sync(first.path);
  if (cancelled()) return group;

  std::string title, author;
  // While the author is not being refreshed, the known pair is kept so the lookup searches for the
  // same book. An empty existing title, or a refresh of authors or all, derives the pair anew from
  // tags and folder.
  if (mode == ScanMode::SelectiveRefresh && !existing.title.empty() &&
      (!fields || (!fields->authors && !fields->all))) {
    title = existing.title;
    author = existing.author;
  } else {
    std::tie(title, author) = extract_book_info_with_priority(tags, group.group_name);
  }
  if (cancelled()) return group;

  const auto [search_title, search_author] =
      choose_search_pair(group, config, options.transcription, title, author, "   🎤 Transcription found: ");

  std::optional<audible::AudibleMetadata> record = fetch_metadata_via_abs(search_title, search_author, config);
  log::line("📊 Data sources for '" + title + "' (searched as: '" + search_title + "'):");
  log::line(std::string("   Audible: ") + (record ? "✅ Found" : "❌ None"));
  if (record) {
    if (!record->series.empty()) log::line("   Audible series: " + series_list(record->series));
    log::line("   Audible authors: " + log::list(record->authors));
    log::line("   Audible narrators: " + log::list(record->narrators));
  }
  if (cancelled()) return group;

  // Copied now because building the metadata moves the record away, and the cover search still
  // needs this address afterwards.
  const std::optional<std::string> record_cover = record ? record->cover_url : std::nullopt;
  // No field selection means a cover is wanted; with a selection, either `cover` or `all` must be
  // set.
  const bool cover_wanted = !fields || fields->cover || fields->all;
  // The last poll before the result is built. A flag set later no longer keeps the metadata from
  // being replaced and cached; it only stops the tag comparison, leaving a change count of 0.
  if (cancelled()) return group;

  BookMetadata fresh;
  // The description must be over 50 bytes: 50 fails, 51 passes. One missing part, such as an empty
  // narrator list, makes the record incomplete.
  const bool complete = record && record->title && !record->authors.empty() && !record->narrators.empty() &&
                        record->description && record->description->size() > 50;
  // Both conditions count: with a key set, even a complete record goes through the model merge
  // below.
  if (complete && !config.openai_api_key) {
    log::line("   ⚡ Fast path: Complete Audible data, no GPT needed");
    fresh = create_metadata_from_audible(title, author, std::move(*record));
  } else if (!record) {
    fresh = enrich_with_gpt(config.openai_api_key, first.path, group.group_name, title, author, tags, options.limits);
  } else {
    fresh = merge_all_with_gpt_improved(group.group_name, title, author, tags, config.openai_api_key,
                                        std::move(*record));
  }
  // Comes before the cover step, so that the search uses the merged title and author and the cover
  // fields land in the final record.
  if (mode == ScanMode::SelectiveRefresh) fresh = merge_selective_fields(existing, std::move(fresh), fields);

  if (cover_wanted) {
    log::line("   🖼️  Searching for cover: '" + fresh.title + "' by '" + fresh.author + "'");
    // The cover search goes by title and author (with the record's own cover address first).
    if (!store_cover(group, fresh,
                     cover_art::fetch_and_download_cover_with_url(config, fresh.title, fresh.author, record_cover),
                     options)) {
      log::line("   ⚠️  No cover found for '" + fresh.title + "'");
    }
  }

  group.metadata = std::move(fresh);
  // Scored before caching, so a later cache hit brings its confidence along.
  group.metadata.confidence = calculate_confidence_scores(group.metadata, std::nullopt);
  (void)cache::set(book_key, group.metadata);
  group.scan_status = ScanStatus::NewScan;
  return with_changes(std::move(group), config, options.cancel);
}

}  // namespace scanner::processor
