#include "commands/scan.h"

#include <exception>
#include <mutex>
#include <string>
#include <unordered_set>

#include "abs_search.h"
#include "commands/covers.h"
#include "config/config.h"
#include "cover_art.h"
#include "platform/fanout.h"
#include "platform/json_record.h"
#include "platform/limiter.h"
#include "platform/log.h"
#include "platform/tasks.h"
#include "platform/text.h"
#include "scanner/processor/super_scanner.h"
#include "scanner/scan.h"

namespace commands::scan {

const CancelFlag CANCEL_FLAG;

std::shared_ptr<std::atomic<bool>> CancelFlag::get() const {
  static const auto flag = std::make_shared<std::atomic<bool>>(false);
  return flag;
}

namespace {

// Books ("title\nauthor") whose cover search the server answered without a cover, kept for the
// process's lifetime so that a later import does not ask again.
struct CoverMisses {
  std::mutex mu;
  std::unordered_set<std::string> keys;
};

CoverMisses& cover_misses() {
  static CoverMisses misses;
  return misses;
}

bool known_miss(const std::string& key) {
  std::lock_guard lock(cover_misses().mu);
  return cover_misses().keys.count(key) > 0;
}

void remember_miss(const std::string& key) {
  std::lock_guard lock(cover_misses().mu);
  cover_misses().keys.insert(key);
}

// The result as the command's JSON reply (the text is the reply itself, so the result is
// written only once), the groups' texts written on a few threads. When it cannot be written:
// with `name_groups`, each group that cannot be written alone is logged with its metadata; then
// "Serialization error: ...".
platform::Result<std::string> written_reply(const scanner::types::ScanResult& result, bool name_groups) {
  covers::remember_local_books(result.groups);
  try {
    std::string text = platform::json::to_text_parallel(result, platform::cpu_workers());
    platform::log::line("✅ JSON serialization OK, " + std::to_string(text.size()) + " bytes");
    return text;
  } catch (const std::exception& e) {
    platform::log::line(std::string("❌ JSON serialization FAILED: ") + e.what());
    for (std::size_t i = 0; name_groups && i < result.groups.size(); ++i) {
      const auto& g = result.groups[i];
      try {
        (void)platform::json::to_text(g);
      } catch (const std::exception& ge) {
        platform::log::line("❌ Group " + std::to_string(i) + " (" + g.group_name + ") failed: " + ge.what());
        platform::log::line("   Metadata: " + platform::json::debug_text(g.metadata));
      }
    }
    return platform::Err{std::string("Serialization error: ") + e.what()};
  }
}

// written_reply, the result then freed on the pool: freeing a large library's many small
// allocations takes about as long as writing its text, and the reply need not wait for it.
platform::Result<std::string> reply_text(scanner::types::ScanResult result, bool name_groups) {
  platform::Result<std::string> text = written_reply(result, name_groups);
  platform::tasks::release_later(std::move(result));
  return text;
}

// The driver's settings for the commands' scans: the real pause and waits, and the thorough
// mode's per-group work.
scanner::ScanDriverOptions driver_options() {
  scanner::ScanDriverOptions options;
  options.super_scanner = [](scanner::types::BookGroup group, const config::Config& config,
                             std::atomic<std::uint64_t>& covers, const scanner::types::CancelHandle& cancel,
                             bool transcription) {
    return scanner::processor::process_group_super_scanner(std::move(group), config, covers, cancel, transcription);
  };
  return options;
}

}  // namespace

platform::Result<std::string> import_folders(const std::vector<std::string>& paths) {
  platform::log::line("📁 import_folders called with " + std::to_string(paths.size()) +
                      " paths (no metadata scan)");
  auto flag = CANCEL_FLAG.get();
  flag->store(false);
  // Books with no cover in their folder get one through the server's cover search: settings read
  // once, at most the metadata concurrency of provider requests at once, and a book the server
  // answered without a cover is not asked about again in this session.
  auto loaded = config::Config::load();
  const config::Config settings = loaded.ok() ? std::move(loaded).value() : config::Config::defaults();
  platform::Limiter requests(settings.get_concurrency(config::ConcurrencyOperation::Metadata));
  const scanner::CoverSearch search = [&settings, &requests](const std::string& title, const std::string& author,
                                                             const std::optional<std::string>&)
      -> platform::Result<scanner::FoundCover> {
    const std::string key = title + '\n' + author;
    if (known_miss(key)) return platform::Err{"No cover art found"};
    bool answered = true;
    auto art = [&] {
      auto hold = requests.hold(abs_search::kProviders.size());  // the providers are asked at once
      return cover_art::search_and_download_cover(settings, title, author, &answered);
    }();
    if (!art.ok()) {
      if (answered) remember_miss(key);
      return platform::Err{art.error()};
    }
    return scanner::FoundCover{std::move(art->url), std::move(art->data), std::move(art->mime_type)};
  };
  scanner::types::ScanResult result = scanner::import_directories(paths, flag, search);
  platform::log::line("📊 Import complete: " + std::to_string(result.groups.size()) + " groups, " +
                      std::to_string(result.total_files) + " files");
  return reply_text(std::move(result), false);
}

platform::Result<std::string> scan_library(const std::vector<std::string>& paths, bool force,
                                           const std::optional<std::string>& scan_mode,
                                           const std::optional<scanner::types::SelectiveRefreshFields>& fields,
                                           bool transcription) {
  using scanner::types::ScanMode;
  ScanMode mode = force ? ScanMode::ForceFresh : ScanMode::Normal;
  if (scan_mode) {
    if (auto m = scanner::types::scan_mode_from_text(*scan_mode)) {
      mode = *m;
    } else {
      platform::log::line("⚠️ Unknown scan mode '" + platform::text::echo(*scan_mode) + "', using normal");
      mode = ScanMode::Normal;
    }
  }
  platform::log::line("🔍 scan_library called with " + std::to_string(paths.size()) + " paths (mode=" +
                      std::string(scanner::types::log_name(mode)) + ", transcription=" +
                      (transcription ? "true" : "false") + ")");
  auto flag = CANCEL_FLAG.get();
  flag->store(false);
  auto scanned = scanner::scan_directories_with_options(paths, mode, fields, transcription, flag, driver_options());
  if (!scanned.ok()) {
    platform::log::line("❌ Scan error: " + scanned.error());
    return platform::Err{scanned.error()};
  }
  platform::log::line("📊 Scan complete: " + std::to_string(scanned->groups.size()) + " groups, " +
                      std::to_string(scanned->total_files) + " files");
  return reply_text(std::move(scanned).value(), true);
}

std::optional<scanner::types::SelectiveRefreshFields> parse_refresh_fields(const std::vector<std::string>& fields) {
  scanner::types::SelectiveRefreshFields f;
  bool any = false;
  // Unknown names are reported once, however many there are.
  const std::string* first_unknown = nullptr;
  std::size_t unknown = 0;
  for (const std::string& entry : fields) {
    const std::string name = platform::text::to_lower(entry);
    if (name == "all") {
      f = {true, true, true, true, true, true, true, true};
    } else if (name == "author" || name == "authors") {
      f.authors = true;
    } else if (name == "narrator" || name == "narrators") {
      f.narrators = true;
    } else if (name == "desc" || name == "description") {
      f.description = true;
    } else if (name == "series") {
      f.series = true;
    } else if (name == "genre" || name == "genres") {
      f.genres = true;
    } else if (name == "publisher") {
      f.publisher = true;
    } else if (name == "cover" || name == "artwork") {
      f.cover = true;
    } else {
      if (unknown++ == 0) first_unknown = &entry;
      continue;
    }
    any = true;
  }
  if (unknown == 1) {
    platform::log::line("⚠️ Unknown field '" + platform::text::echo(*first_unknown) + "', ignoring");
  } else if (unknown > 1) {
    platform::log::line("⚠️ " + std::to_string(unknown) + " unknown fields, the first '" +
                        platform::text::echo(*first_unknown) + "', ignoring");
  }
  if (!any) return std::nullopt;
  return f;
}

platform::Result<scanner::types::ScanResult> rescan_fields(const std::vector<std::string>& paths,
                                                           const std::vector<std::string>& fields,
                                                           bool transcription) {
  auto selected = parse_refresh_fields(fields);
  if (!selected) {
    return platform::Err{std::string(
        "No valid fields specified. Use: authors, narrators, description, series, genres, publisher, cover, or all")};
  }
  platform::log::line("🔄 rescan_fields called with " + std::to_string(paths.size()) + " paths, fields: " +
                      platform::log::list(fields) + ", transcription=" + (transcription ? "true" : "false"));
  auto flag = CANCEL_FLAG.get();
  flag->store(false);
  auto scanned = scanner::scan_directories_with_options(paths, scanner::types::ScanMode::SelectiveRefresh, selected,
                                                        transcription, flag, driver_options());
  if (!scanned.ok()) {
    platform::log::line("❌ Rescan error: " + scanned.error());
    return platform::Err{scanned.error()};
  }
  platform::log::line("📊 Rescan complete: " + std::to_string(scanned->groups.size()) + " groups, " +
                      std::to_string(scanned->total_files) + " files");
  return scanned;
}

void cancel_scan() {
  platform::log::line("Cancel requested - setting flag");
  CANCEL_FLAG.get()->store(true);
}

}  // namespace commands::scan
