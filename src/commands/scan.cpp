#include "commands/scan.h"

#include <exception>

#include "cover_art.h"
#include "platform/json_record.h"
#include "platform/log.h"
#include "scanner/scan.h"

namespace commands::scan {

const CancelFlag CANCEL_FLAG;

std::shared_ptr<std::atomic<bool>> CancelFlag::get() const {
  static const auto flag = std::make_shared<std::atomic<bool>>(false);
  return flag;
}

platform::Result<std::string> import_folders(const std::vector<std::string>& paths) {
  platform::log::line("📁 import_folders called with " + std::to_string(paths.size()) +
                      " paths (no metadata scan)");
  auto flag = CANCEL_FLAG.get();
  flag->store(false);
  // Books with no cover in their folder get one through the server's cover search.
  const scanner::CoverSearch search = [](const std::string& title, const std::string& author,
                                         const std::optional<std::string>&) -> platform::Result<scanner::FoundCover> {
    auto art = cover_art::fetch_and_download_cover(title, author);
    if (!art.ok()) return platform::Err{art.error()};
    return scanner::FoundCover{std::move(art->url), std::move(art->data), std::move(art->mime_type)};
  };
  const scanner::types::ScanResult result = scanner::import_directories(paths, flag, search);
  platform::log::line("📊 Import complete: " + std::to_string(result.groups.size()) + " groups, " +
                      std::to_string(result.total_files) + " files");
  // The text written here is the reply itself, so the result is written only once.
  try {
    std::string text = platform::json::to_text(result);
    platform::log::line("✅ JSON serialization OK, " + std::to_string(text.size()) + " bytes");
    return text;
  } catch (const std::exception& e) {
    platform::log::line(std::string("❌ JSON serialization FAILED: ") + e.what());
    return platform::Err{std::string("Serialization error: ") + e.what()};
  }
}

void cancel_scan() {
  platform::log::line("Cancel requested - setting flag");
  CANCEL_FLAG.get()->store(true);
}

}  // namespace commands::scan
