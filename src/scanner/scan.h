// Folder scans: the import of folders as book groups (covers only, no metadata look-up) and the
// bounded fan-out that runs per-group work over a scan's groups. Progress goes to the polled
// progress state (progress/progress.h). Any thread may call these; each call blocks its caller
// until every group is done.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "platform/result.h"
#include "scanner/collector.h"
#include "scanner/processor/abs_import.h"
#include "scanner/types.h"

namespace scanner {

// Per-group work of a scan; an error drops the group from the result.
using GroupWork = std::function<platform::Result<types::BookGroup>(types::BookGroup)>;
// Told of every finished group, dropped ones included, on the caller's thread.
using GroupDone = std::function<void(const platform::Result<types::BookGroup>&)>;

// Runs work on every group with at most `limit` running at once (0 counts as 1), started in the
// given order on threads of their own (so work may fan out again, or block on files, without
// starving the others). Returns the groups whose work succeeded, in completion order.
std::vector<types::BookGroup> process_groups(std::vector<types::BookGroup> groups, std::size_t limit,
                                             const GroupWork& work, const GroupDone& done = {});

// A cover found online: its address, image bytes and media type, each possibly absent.
struct FoundCover {
  std::optional<std::string> url;
  std::optional<std::string> data;
  std::optional<std::string> mime;
};
// Searches a cover by title, author and ASIN; fails with a display text.
using CoverSearch = std::function<platform::Result<FoundCover>(
    const std::string& title, const std::string& author, const std::optional<std::string>& asin)>;

// Attaches covers to groups: an image already cached for the group, else the first of
// cover.jpg, cover.jpeg, cover.png, folder.jpg, folder.png in the folder of its first file that
// is a regular file (links followed) of at most 20 MiB and can be read, else (title and author
// both set) `search`'s result when one is given. `sides` (from collector::collect_and_group)
// spares asking the file system about names a listing already showed. Groups left when `cancel`
// is set come back unchanged. Returns the groups in completion order.
std::vector<types::BookGroup> fetch_covers_for_groups(std::vector<types::BookGroup> groups,
                                                      const types::CancelHandle& cancel,
                                                      const CoverSearch& search = {},
                                                      const collector::FolderSides* sides = nullptr);

// Collects and groups the audio files below `paths` and attaches covers; an empty result when
// cancelled before it starts or when no audio file is found. Never fails.
types::ScanResult import_directories(const std::vector<std::string>& paths, const types::CancelHandle& cancel,
                                     const CoverSearch& search = {});

// Per-group work of the thorough (super scanner) mode: the group, the run's settings, the
// shared count of covers stored, the cancel flag and the transcription option.
using SuperScannerWork = std::function<types::BookGroup(types::BookGroup, const config::Config&,
                                                        std::atomic<std::uint64_t>& covers,
                                                        const types::CancelHandle&, bool transcription)>;

// What a scan may be given besides its arguments; the defaults are the real ones.
struct ScanDriverOptions {
  // The pause between collecting and processing (100 ms); tests pass one that does not sleep.
  std::function<void(std::chrono::milliseconds)> pause;
  // The work of the super scanner mode; without it that mode fails.
  SuperScannerWork super_scanner;
  // Limits of the model's theme calls in each group.
  processor::AbsCleaningLimits limits;
};

// Scans `paths` in `mode`: clears the cache first for force_fresh and super_scanner, loads the
// settings once, collects and groups the audio files and processes every group with at most the
// settings' worker count of its kind in flight, updating the polled progress after each. Groups
// come back in completion order; an empty result when cancelled before the start or when no
// audio file is found. Fails only with the settings file's load error (or, for super_scanner
// without its work, "Scan mode super_scanner is not available").
platform::Result<types::ScanResult> scan_directories_with_options(
    const std::vector<std::string>& paths, types::ScanMode mode,
    const std::optional<types::SelectiveRefreshFields>& fields, bool transcription,
    const types::CancelHandle& cancel, const ScanDriverOptions& options = {});

}  // namespace scanner
