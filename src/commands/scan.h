// The local scan commands: folder import, cancel, and the one cancel flag that every running
// scan shares. The commands run as tasks; any number may run at once (they share the flag and
// the progress state).
#pragma once

#include <atomic>
#include <memory>
#include <optional>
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

// Scans the folders in the mode named by `scan_mode` ("normal", "refresh_metadata",
// "force_fresh", "selective_refresh", "super_scanner"; another text means normal, with a warning;
// absent means force_fresh when `force` is set, else normal). Answers the ScanResult as JSON
// text; fails with the scan's error or "Serialization error: ...".
platform::Result<std::string> scan_library(const std::vector<std::string>& paths, bool force,
                                           const std::optional<std::string>& scan_mode,
                                           const std::optional<scanner::types::SelectiveRefreshFields>& fields,
                                           bool transcription);

// The selective-refresh fields named by `fields` (any letter case: all, author(s), narrator(s),
// desc(ription), series, genre(s), publisher, cover, artwork); unknown names are skipped with a
// warning. None when no name is known.
std::optional<scanner::types::SelectiveRefreshFields> parse_refresh_fields(const std::vector<std::string>& fields);

// Refreshes only the named fields of the books below `paths`. Fails with "No valid fields
// specified. ..." (nothing scanned, the cancel flag untouched) or the scan's error.
platform::Result<scanner::types::ScanResult> rescan_fields(const std::vector<std::string>& paths,
                                                           const std::vector<std::string>& fields,
                                                           bool transcription);

// Asks every running scan to stop.
void cancel_scan();

}  // namespace commands::scan
