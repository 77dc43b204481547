// Whole-file reads and writes: a reader (or a crash) sees either the old content or the new
// one, never a part. Safe to call from any thread; two writers of one path leave one whole
// version.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform::fs {

// The whole content of a file (or of anything else open(2) and read(2) accept); fails with the
// system's error text, such as "No such file or directory".
Result<std::string> read_file(const std::filesystem::path& path);

// Whether a symbolic link at the path itself is followed or refused ("Too many levels of
// symbolic links").
enum class Links { kFollow, kRefuse };

// The whole content of a regular file of at most max_bytes bytes. Anything else (a FIFO, a
// device, a folder) fails at once without being read or waited on, as does a larger file:
// "not a regular file", "larger than N bytes", or the system's text.
Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes,
                                      Links links = Links::kFollow);
// As read_regular_file, but only opens the file: a descriptor open for reading,
// which the caller closes. The size is checked at the open only.
Result<int> open_regular_file(const std::filesystem::path& path, std::size_t max_bytes,
                              Links links = Links::kFollow);
// "larger than N bytes", as these functions word a file over the limit.
inline std::string too_large_text(std::size_t max_bytes) {
  return "larger than " + std::to_string(max_bytes) + " bytes";
}

// How write_file_atomic words a failure: "Failed to write PATH: STEP: REASON", or the system's
// reason alone ("Permission denied") for callers that word the message themselves.
enum class ErrorText { kDetailed, kReasonOnly };

// Writes bytes to a new temporary file beside `path` (created exclusively, never through a
// symbolic link, permission bits `mode` narrowed by the umask), syncs it, renames it over
// `path` and syncs the folder. A symbolic link at `path` is replaced, not followed. On failure
// the temporary file is removed and the text says which step failed.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644,
                         ErrorText wording = ErrorText::kDetailed);

// As write_file_atomic, with the permission bits set to exactly `mode` (the umask does not
// narrow them), for putting a file back as it was.
Status write_file_atomic_exact_mode(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                                    ErrorText wording = ErrorText::kDetailed);

// As write_file_atomic (temporary file, rename) without syncing the file or the folder, for
// copies that are fetched again when lost (cached pictures of a server): after a system crash
// the file may be missing or empty, so readers must take an empty file for a missing one.
Status write_file_unsynced(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644);

// Puts a symbolic link to `target` at `path` in one step (a new link beside it, renamed over
// whatever is there); fails with the system's reason, leaving `path` as it was.
Status replace_with_symlink(const std::filesystem::path& path, const std::string& target);

// Deletes the temporary files that write_file_atomic left beside path in a process that died
// while writing. Call only while no other writer of path can be running (under a lock).
void remove_stale_temporaries(const std::filesystem::path& path);

}  // namespace platform::fs
