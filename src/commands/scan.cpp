#include "commands/scan.h"

#include <exception>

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
  const scanner::types::ScanResult result = scanner::import_directories(paths, flag);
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
