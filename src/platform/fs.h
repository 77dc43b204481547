// Whole-file reads and writes: a reader (or a crash) sees either the old content or the new
// one, never a part. Safe to call from any thread; two writers of one path leave one whole
// version.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform::fs {

// The whole content of a file (or of anything else open(2) and read(2) accept); fails with the
// system's error text, such as "No such file or directory".
Result<std::string> read_file(const std::filesystem::path& path);

// How read_regular_file treats a symbolic link at the path and how much it reads.
struct RegularRead {
  // False: a link at the path fails with "Too many levels of symbolic links". True: the link is
  // followed and its target must be a regular file.
  bool follow_links = false;
  // 0 means no limit; a larger file fails with "File too large" (checked before and while
  // reading, so a file that grows is cut off too).
  std::size_t max_bytes = 0;
};

// As read_file, for a regular file only, never waiting on a pipe or a device: anything that is
// not a regular file fails with "Not a regular file".
Result<std::string> read_regular_file(const std::filesystem::path& path, RegularRead how = {});

// How write_file_atomic words a failure: "Failed to write PATH: STEP: REASON", or the system's
// reason alone ("Permission denied") for callers that word the message themselves.
enum class ErrorText { kDetailed, kReasonOnly };

// Writes bytes to a new temporary file beside `path` (created exclusively, never through a
// symbolic link, permission bits `mode` narrowed by the umask), syncs it, renames it over
// `path` and syncs the folder. A symbolic link at `path` is replaced, not followed. On failure
// the temporary file is removed and the text says which step failed.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644,
                         ErrorText wording = ErrorText::kDetailed);

}  // namespace platform::fs
