#include "scanner/scan.h"

#include <sys/stat.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <utility>

#include "cache/cache.h"
#include "config/config.h"
#include "platform/fanout.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/text.h"
#include "progress/progress.h"
#include "scanner/collector.h"

namespace scanner {

using types::BookGroup;

namespace {

constexpr std::string_view kCoverFiles[] = {"cover.jpg", "cover.jpeg", "cover.png", "folder.jpg", "folder.png"};

// Takes the first readable cover image in the folder of the group's first file.
bool attach_folder_cover(BookGroup& g, const std::string& key) {
  const std::filesystem::path folder = std::filesystem::path(g.files.front().path).parent_path();
  for (std::string_view name : kCoverFiles) {
    const std::filesystem::path file = folder / name;
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) continue;  // spares an open (and a descriptor) per missing name
    auto bytes = platform::fs::read_file(file);
    if (!bytes.ok()) continue;
    const std::string mime = name.ends_with(".png") ? "image/png" : "image/jpeg";
    (void)cache::set_cover(key, bytes.value(), mime);
    g.metadata.cover_url = platform::text::to_valid_utf8(file.string());
    g.metadata.cover_mime = mime;
    return true;
  }
  return false;
}

bool attach_found_cover(BookGroup& g, const std::string& key, const CoverSearch& search) {
  const auto& m = g.metadata;
  if (!search || m.title.empty() || m.author.empty()) return false;
  auto found = search(m.title, m.author, m.asin);
  if (!found.ok() || !found.value().data) return false;
  FoundCover& c = found.value();
  const std::string mime = c.mime.value_or("image/jpeg");
  (void)cache::set_cover(key, *c.data, mime);
  g.metadata.cover_url = std::move(c.url);
  g.metadata.cover_mime = mime;
  return true;
}

}  // namespace

std::vector<BookGroup> process_groups(std::vector<BookGroup> groups, std::size_t limit, const GroupWork& work,
                                      const GroupDone& done) {
  std::vector<std::size_t> order(groups.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::vector<BookGroup> out;
  out.reserve(groups.size());
  platform::fan_out(
      order, limit, [&](std::size_t i) { return work(std::move(groups[i])); },
      [&](std::size_t, platform::Result<BookGroup> r) {
        if (done) done(r);
        if (r.ok()) out.push_back(std::move(r).value());
      });
  return out;
}

std::vector<BookGroup> fetch_covers_for_groups(std::vector<BookGroup> groups, const types::CancelHandle& cancel,
                                               const CoverSearch& search) {
  auto loaded = config::Config::load();
  const config::Config settings = loaded.ok() ? std::move(loaded).value() : config::Config::defaults();
  const std::size_t limit = settings.get_concurrency(config::ConcurrencyOperation::FileScan);
  const std::uint64_t total = groups.size();
  progress::set_total(total);
  progress::update_progress(0, total, "Fetching covers...");

  std::atomic<std::uint64_t> covers{0};
  std::mutex counted_mu;  // keeps the progress updates in counting order
  std::uint64_t processed = 0;
  auto work = [&](BookGroup g) -> platform::Result<BookGroup> {
    if (types::is_cancelled(cancel)) return g;
    const std::string key = "cover_" + g.id;
    if (!cache::has_cover(key)) {
      const bool found = (!g.files.empty() && attach_folder_cover(g, key)) || attach_found_cover(g, key, search);
      if (found) covers.fetch_add(1);
    }
    std::lock_guard lock(counted_mu);
    const std::uint64_t p = ++processed;
    if (p % 10 == 0 || p == total) {
      progress::update_progress(p, total, std::to_string(p) + "/" + std::to_string(total) + " books, " +
                                              std::to_string(covers.load()) + " covers");
    }
    return g;
  };
  return process_groups(std::move(groups), limit, work);
}

types::ScanResult import_directories(const std::vector<std::string>& paths, const types::CancelHandle& cancel,
                                     const CoverSearch& search) {
  platform::log::line("📁 Starting import of " + std::to_string(paths.size()) + " paths (no metadata scan)");
  progress::reset_progress();
  if (types::is_cancelled(cancel)) {
    platform::log::line("Import cancelled before start");
    return {};
  }
  std::vector<BookGroup> groups = collector::collect_and_group_files(paths, cancel);
  if (groups.empty()) {
    platform::log::line("No audiobook files found");
    return {};
  }
  std::uint64_t files = 0;
  for (const auto& g : groups) files += g.files.size();
  platform::log::line("📚 Imported " + std::to_string(groups.size()) + " books with " + std::to_string(files) +
                      " total files");
  platform::log::line("🖼️  Fetching covers for imported books...");
  groups = fetch_covers_for_groups(std::move(groups), cancel, search);
  std::size_t with_cover = 0;
  for (const auto& g : groups) with_cover += g.metadata.cover_url ? 1 : 0;
  platform::log::line("✅ Import complete: " + std::to_string(groups.size()) + " books, " +
                      std::to_string(with_cover) + " covers");
  types::ScanResult r;
  r.total_files = files;
  r.total_groups = groups.size();
  r.groups = std::move(groups);
  return r;
}

}  // namespace scanner
