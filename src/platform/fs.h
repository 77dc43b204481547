// Whole-file writes: a reader (or a crash) sees either the old content or the new one, never
// a part. Safe to call from any thread; two writers of one path leave one whole version.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "platform/result.h"

namespace platform::fs {

// Writes bytes to a new temporary file beside `path` (created exclusively, never through a
// symbolic link, permission bits `mode` narrowed by the umask), syncs it, renames it over
// `path` and syncs the folder. A symbolic link at `path` is replaced, not followed. On failure
// the temporary file is removed and the text says which step failed.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644);

}  // namespace platform::fs
