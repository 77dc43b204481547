/*
 * Turns folders into book groups in two ways: an import that adds covers without processing
 * metadata, and a scan that hands every group to the metadata or super scanner processing. Both
 * collect the groups first, then run the work on several groups at once through process_groups.
 * The scan's workers share atomic counters that feed the progress display, while the cover pass
 * counts under a lock. Cancelling doesn't discard what was collected: the cover pass returns the
 * remaining groups as they were.
 */
#include "scanner/scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>

#include "cache/cache.h"
#include "config/config.h"
#include "platform/fanout.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/log.h"
#include "platform/text.h"
#include "progress/progress.h"
#include "scanner/collector.h"
#include "scanner/processor/book_group.h"

namespace scanner {

using types::BookGroup;

namespace {

// Takes the first cover name that is a regular file (links followed) of at most the size of a
// downloaded image and can be read, in the folder of the group's first file; `side` is what the
// walk's listing showed of that folder, when it did.
bool attach_folder_cover(BookGroup& g, const std::string& key, const collector::SideFiles& side) {
  // The group must have at least one file; the caller checks this before the call.
  const std::string folder = std::filesystem::path(g.files.front().path).parent_path().string();
  for (std::size_t i = 0; i < collector::kCoverNames.size(); ++i) {
    // The listing's index for a cover name is one higher than its index in kCoverNames.
    if (side.kind(folder, 1 + i) != collector::SideFiles::Kind::Regular) continue;
    const std::filesystem::path file = std::filesystem::path(folder) / collector::kCoverNames[i].name;
    auto bytes = platform::fs::read_regular_file(file, platform::http::kMaxImageBody);
    // An unreadable or oversized file isn't final; the next name in the list gets its turn.
    if (!bytes.ok()) continue;
    // The result of storing the cover is ignored below, so the group still gets its path and type
    // if the cache write fails.
    const std::string mime(collector::kCoverNames[i].mime);
    (void)cache::set_cover(key, bytes.value(), mime);
    g.metadata.cover_url = platform::text::to_valid_utf8(file.string());
    g.metadata.cover_mime = mime;
    return true;
  }
  return false;
}

bool attach_found_cover(BookGroup& g, const std::string& key, const CoverSearch& search) {
  const auto& m = g.metadata;
  // A search needs both title and author. A missing search function, a failed search and a reply
  // without image data all end as "no cover".
  if (!search || m.title.empty() || m.author.empty()) return false;
  auto found = search(m.title, m.author, m.asin);
  if (!found.ok() || !found.value().data) return false;
  FoundCover& c = found.value();
  const std::string mime = c.mime.value_or("image/jpeg");
  (void)cache::set_cover(key, *c.data, mime);
  // The URL is moved out only after the image data has been stored, since c refers into the search
  // result.
  g.metadata.cover_url = std::move(c.url);
  g.metadata.cover_mime = mime;
  return true;
}

// What the walk's listing showed of the folder of the group's first file, if anything.
const collector::SideFiles& side_of(const BookGroup& g, const collector::FolderSides* sides) {
  // Static because the function returns a reference, which must stay valid after the call.
  static const collector::SideFiles kUnknown;
  if (!sides || g.files.empty()) return kUnknown;
  // The walk's folder text is what comes before the file name.
  const std::string_view path = g.files.front().path;
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return kUnknown;
  // "/books/Dune/01.mp3" looks up "/books/Dune". For a file directly under the root the slash is
  // at 0, so one character is kept to look up "/" instead of an empty name.
  auto it = sides->find(std::string(slash == 0 ? path.substr(0, 1) : path.substr(0, slash)));
  return it == sides->end() ? kUnknown : it->second;
}

}  // namespace

// Each group is moved into its worker, so the input is used up. Failed groups are missing from the
// result, and the order follows the completion callbacks, so callers mustn't rely on positions
// matching the input.
std::vector<BookGroup> process_groups(std::vector<BookGroup> groups, std::size_t limit, const GroupWork& work,
                                      const GroupDone& done) {
  std::vector<std::size_t> order(groups.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::vector<BookGroup> out;
  out.reserve(groups.size());
  platform::fan_out(
      order, limit, [&](std::size_t i) { return work(std::move(groups[i])); },
      [&](std::size_t, platform::Result<BookGroup> r) {
        // Called before the value is moved out, so the callback sees the intact result, including
        // failures that are then dropped. The append below takes no lock and depends on fan_out
        // running these callbacks one at a time.
        if (done) done(r);
        if (r.ok()) out.push_back(std::move(r).value());
      });
  return out;
}

// Works in two phases: a check of all groups that sorts out those needing nothing, then the file
// reads and searches for the rest. Settled groups come first in the returned list, so the input
// order isn't kept.
std::vector<BookGroup> fetch_covers_for_groups(std::vector<BookGroup> groups, const types::CancelHandle& cancel,
                                               const CoverSearch& search, const collector::FolderSides* sides) {
  auto loaded = config::Config::load();
  // Unreadable settings don't stop the covers; the defaults supply the concurrency limit.
  const config::Config settings = loaded.ok() ? std::move(loaded).value() : config::Config::defaults();
  const std::size_t limit = settings.get_concurrency(config::ConcurrencyOperation::FileScan);
  const std::uint64_t total = groups.size();
  progress::set_total(total);
  progress::update_progress(0, total, "Fetching covers...");

  // The covers folder is found (and made) and opened once for the run, rather than once per
  // group as cache::has_cover would.
  std::optional<std::filesystem::path> dir;
  if (auto d = cache::covers_dir(); d.ok()) dir = std::move(d).value();
  // O_PATH is enough because the descriptor serves only as the base for fstatat. If the open
  // fails, the lookups below use full paths instead.
  const int dir_fd = dir ? ::open(dir->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
  auto cached = [&](const std::string& key) {
    // Without a covers folder every group counts as uncached and may still get a cover.
    if (!dir) return false;
    auto stored = [&](const std::string& name) {
      struct stat st;
      if (dir_fd >= 0) return ::fstatat(dir_fd, name.c_str(), &st, 0) == 0;
      return ::stat((*dir / name).c_str(), &st) == 0;
    };
    // The current file name is tried first; a cover stored under the legacy name, where the key
    // has one, also counts as cached.
    if (stored(cache::cover_file_name(key))) return true;
    const auto old = cache::legacy_cover_file_name(key);
    return old && stored(*old);
  };

  std::atomic<std::uint64_t> covers{0};
  std::mutex counted_mu;  // keeps the progress updates in counting order
  std::uint64_t processed = 0;
  auto count = [&] {
    std::lock_guard lock(counted_mu);
    const std::uint64_t p = ++processed;
    // With 25 groups, updates go out at 10, 20 and 25.
    if (p % 10 == 0 || p == total) {
      progress::update_progress(p, total, std::to_string(p) + "/" + std::to_string(total) + " books, " +
                                              std::to_string(covers.load()) + " covers");
    }
  };
  // A group with a cached cover, or with no cover file beside it and nothing to search, is
  // settled here; only groups with a file to read or a search to run go to the fan-out (handing
  // thousands of groups that need nothing to threads costs more than the checks).
  auto may_find = [&](const BookGroup& g) {
    const auto& m = g.metadata;
    if (search && !m.title.empty() && !m.author.empty()) return true;
    return !g.files.empty() && side_of(g, sides).may_hold_cover();
  };
  // A group left when the cancel flag is set comes back as it was, uncounted.
  enum Need : char { kCancelled, kNothing, kWork };
  // Everything starts as cancelled, so a group skipped by the early return below needs no write.
  // Each thread writes only its own element, which needs no lock.
  std::vector<Need> needs(groups.size(), kCancelled);
  platform::for_each_index(groups.size(), limit, [&](std::size_t i) {
    const BookGroup& g = groups[i];
    if (types::is_cancelled(cancel)) return;
    // A cached cover settles the group before may_find is asked, even when a search could run.
    needs[i] = !cached("cover_" + g.id) && may_find(g) ? kWork : kNothing;
  });
  std::vector<std::size_t> pending_at;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (needs[i] == kWork) pending_at.push_back(i);
    if (needs[i] == kNothing) count();
  }
  // The check above was the last user of cached, which relies on this descriptor; it mustn't be
  // called from here on.
  if (dir_fd >= 0) ::close(dir_fd);
  // The settled groups stay where they are; the others move out (the last group fills each gap).
  std::vector<BookGroup> pending;
  pending.reserve(pending_at.size());
  // Going from the highest index down ensures that the last group is always a settled one when it
  // fills a gap. With A, B, C, D and B and D pending, D is popped first, then C moves into B's
  // place, leaving A, C.
  for (auto it = pending_at.rbegin(); it != pending_at.rend(); ++it) {
    pending.push_back(std::move(groups[*it]));
    // Skipped when the gap is itself the last element, which would otherwise be moved onto itself.
    if (*it + 1 != groups.size()) groups[*it] = std::move(groups.back());
    groups.pop_back();
  }
  auto work = [&](BookGroup g) -> platform::Result<BookGroup> {
    if (types::is_cancelled(cancel)) return g;
    const std::string key = "cover_" + g.id;
    // The local file wins: the search runs only if the folder gave no cover. The empty check must
    // come first, as attach_folder_cover reads the first file.
    const bool found = (!g.files.empty() && attach_folder_cover(g, key, side_of(g, sides))) ||
                       attach_found_cover(g, key, search);
    if (found) covers.fetch_add(1);
    count();
    return g;
  };
  if (pending.empty()) return groups;
  std::vector<BookGroup> done = process_groups(std::move(pending), limit, work);
  groups.reserve(groups.size() + done.size());
  for (BookGroup& g : done) groups.push_back(std::move(g));
  return groups;
}

// Returns an empty result both when cancelled before the start and when no audiobooks are found;
// there is no error value to tell these apart.
types::ScanResult import_directories(const std::vector<std::string>& paths, const types::CancelHandle& cancel,
                                     const CoverSearch& search) {
  platform::log::line("📁 Starting import of " + std::to_string(paths.size()) + " paths (no metadata scan)");
  progress::reset_progress();
  if (types::is_cancelled(cancel)) {
    platform::log::line("Import cancelled before start");
    return {};
  }
  collector::Collected collected = collector::collect_and_group(paths, cancel);
  // Only the groups are moved out; collected must live on because its folder listings are passed
  // to the cover pass by pointer.
  std::vector<BookGroup> groups = std::move(collected.groups);
  if (groups.empty()) {
    platform::log::line("No audiobook files found");
    return {};
  }
  std::uint64_t files = 0;
  for (const auto& g : groups) files += g.files.size();
  platform::log::line("📚 Imported " + std::to_string(groups.size()) + " books with " + std::to_string(files) +
                      " total files");
  platform::log::line("🖼️  Fetching covers for imported books...");
  groups = fetch_covers_for_groups(std::move(groups), cancel, search, &collected.sides);
  std::size_t with_cover = 0;
  // Counts groups that carry a cover URL. A group settled by a cached cover is left untouched by
  // the cover pass, so it counts only if its URL was already set.
  for (const auto& g : groups) with_cover += g.metadata.cover_url ? 1 : 0;
  platform::log::line("✅ Import complete: " + std::to_string(groups.size()) + " books, " +
                      std::to_string(with_cover) + " covers");
  types::ScanResult r;
  r.total_files = files;
  r.total_groups = groups.size();
  r.groups = std::move(groups);
  return r;
}

namespace {

// " [fields: ...]" naming the fields of a selective scan, or "" without any.
std::string fields_note(const std::optional<types::SelectiveRefreshFields>& fields) {
  if (!fields) return "";
  std::string names;
  // The "all" flag overrides the single flags, which are then not listed.
  if (fields->all) {
    names = "all";
  } else {
    const std::pair<bool, const char*> all[] = {{fields->authors, "authors"},     {fields->narrators, "narrators"},
                                                {fields->description, "description"}, {fields->series, "series"},
                                                {fields->genres, "genres"},       {fields->publisher, "publisher"},
                                                {fields->cover, "cover"}};
    for (const auto& [on, name] : all) {
      if (!on) continue;
      if (!names.empty()) names += ", ";
      names += name;
    }
  }
  return " [fields: " + names + "]";
}

// std::to_string would always print six decimals; here fixed(12.34, 1) gives "12.3".
std::string fixed(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

}  // namespace

// Fails only for unreadable settings or a super scan without its function. Cancelling before the
// start or finding no books gives an empty result, and a failure inside one group just drops that
// group.
platform::Result<types::ScanResult> scan_directories_with_options(
    const std::vector<std::string>& paths, types::ScanMode mode,
    const std::optional<types::SelectiveRefreshFields>& fields, bool transcription,
    const types::CancelHandle& cancel, const ScanDriverOptions& options) {
  using types::ScanMode;
  const std::string mode_name(types::log_name(mode));
  platform::log::line("🔍 Starting scan of " + std::to_string(paths.size()) + " paths (mode=" + mode_name + ")" +
                      fields_note(fields) + (transcription ? " [+audio verification]" : ""));
  progress::reset_progress();
  if (mode == ScanMode::RefreshMetadata || mode == ScanMode::SelectiveRefresh) {
    platform::log::line("📄 Refresh mode - using cached API data");
  } else if (mode == ScanMode::ForceFresh || mode == ScanMode::SuperScanner) {
    // A failed clear is logged and the scan goes on. The clearing comes before the cancel check
    // and the settings, so it has already taken place if the scan stops at either.
    if (auto cleared = cache::clear(); !cleared.ok()) {
      platform::log::line("⚠️ Cache clear failed: " + cleared.error());
    } else {
      platform::log::line(std::string("🗑️ Cache cleared for ") + (mode == ScanMode::ForceFresh ? "fresh" : "super") +
                          " scan");
    }
  }
  if (types::is_cancelled(cancel)) {
    platform::log::line("Scan cancelled before start");
    return types::ScanResult{};
  }
  auto loaded = config::Config::load();
  // Unlike the cover pass, the scan doesn't fall back to default settings.
  if (!loaded.ok()) return platform::Err{loaded.error()};
  const config::Config settings = std::move(loaded).value();
  if (mode == ScanMode::SuperScanner && !options.super_scanner) {
    return platform::Err{std::string("Scan mode super_scanner is not available")};
  }

  std::vector<BookGroup> groups = collector::collect_and_group_files(paths, cancel);
  if (groups.empty()) {
    platform::log::line("No audiobook files found");
    return types::ScanResult{};
  }
  std::uint64_t files = 0;
  for (const auto& g : groups) files += g.files.size();
  const std::uint64_t total = groups.size();
  platform::log::line("📚 Found " + std::to_string(total) + " books with " + std::to_string(files) + " total files");
  progress::set_total(total);
  progress::update_progress(0, total, "Starting processing...");
  constexpr std::chrono::milliseconds kSettle{100};
  // A caller can supply its own pause and so avoid really sleeping.
  if (options.pause) {
    options.pause(kSettle);
  } else {
    std::this_thread::sleep_for(kSettle);
  }

  const bool super = mode == ScanMode::SuperScanner;
  if (super) {
    platform::log::line("🔬 Super Scanner: Processing " + std::to_string(total) + " book groups (max accuracy mode)");
    platform::log::line("   ⚙️ Retries: 3 per API, GPT validation: all books, Multi-source: enabled");
  } else {
    platform::log::line("🚀 Processing " + std::to_string(total) + " book groups (mode=" + mode_name + ")...");
  }
  progress::start_scan(total);
  const auto started = std::chrono::steady_clock::now();
  std::atomic<std::uint64_t> processed{0};
  std::atomic<std::uint64_t> covers{0};
  const std::size_t limit = settings.get_concurrency(super ? config::ConcurrencyOperation::SuperScanner
                                                           : config::ConcurrencyOperation::Metadata);
  processor::GroupOptions group_options;
  group_options.mode = mode;
  group_options.fields = fields;
  group_options.transcription = transcription;
  // The options point at the local counter and the workers capture locals by reference, so all
  // work must be over before this function returns.
  group_options.covers = &covers;
  group_options.cancel = cancel;
  group_options.limits = options.limits;
  // An exception inside one group's processing drops that group, not the scan.
  const GroupWork work = [&](BookGroup g) -> platform::Result<BookGroup> {
    try {
      // The super scanner takes the counter by reference, so both kinds of processing add to the
      // same cover total.
      if (super) return options.super_scanner(std::move(g), settings, covers, cancel, transcription);
      return processor::process_book_group_with_options(std::move(g), settings, group_options);
    } catch (const std::exception& e) {
      return platform::Err{std::string(e.what())};
    }
  };
  const GroupDone done = [&](const platform::Result<BookGroup>&) {
    // fetch_add returns the old value, hence the + 1. Dropped groups are counted too, so progress
    // can reach the total while fewer books are returned.
    const std::uint64_t p = processed.fetch_add(1) + 1;
    const std::uint64_t c = covers.load();
    const std::string counts = std::to_string(p) + "/" + std::to_string(total) + " books (" + std::to_string(c) +
                               " covers)";
    progress::update_progress_with_covers(p, total, super ? "🔬 " + counts : counts, c);
  };
  std::vector<BookGroup> out = process_groups(std::move(groups), limit, work, done);

  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Guards against dividing by zero when no measurable time has passed. 30 books in 12 seconds
  // give 2.5, shown as "2.50" for a super scan and "2.5" otherwise.
  const double rate = elapsed > 0 ? static_cast<double>(out.size()) / elapsed : 0.0;
  if (super) {
    platform::log::line("✅ Super Scanner complete: " + std::to_string(out.size()) + " books, " +
                        std::to_string(covers.load()) + " covers in " + fixed(elapsed, 1) + "s (" + fixed(rate, 2) +
                        "/sec)");
  } else {
    platform::log::line("✅ Done: " + std::to_string(out.size()) + " books, " + std::to_string(covers.load()) +
                        " covers in " + fixed(elapsed, 1) + "s (" + fixed(rate, 1) + "/sec)");
  }
  types::ScanResult r;
  // The file count was taken before processing and includes files of dropped groups, while the
  // group count covers the survivors. That count must be read before out is moved.
  r.total_files = files;
  r.total_groups = out.size();
  r.groups = std::move(out);
  return r;
}

}  // namespace scanner
