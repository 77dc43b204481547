// The local scan commands: folder import, cancel, and the one cancel flag that every running
// scan shares. The commands run as tasks; any number may run at once (they share the flag and
// the progress state).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/result.h"
#include "scanner/types.h"

namespace commands::scan {

// The process-wide cancel flag, false until a cancel; created on first use. Scanning commands
// clear it when they start, cancel_scan sets it, and a scan holds its own handle while it runs.
struct CancelFlag {
  std::shared_ptr<std::atomic<bool>> get() const;
};
extern const CancelFlag CANCEL_FLAG;

// Groups the audio files below `paths` into books with covers, without metadata look-ups.
// Answers the ScanResult as JSON text; fails only with "Serialization error: ..." when the
// result cannot be written.
platform::Result<std::string> import_folders(const std::vector<std::string>& paths);

// Asks every running scan to stop.
void cancel_scan();

}  // namespace commands::scan
