// The metadata.json writer and its one-level undo: write_tags turns the pending changes of audio
// files into one "metadata.json" sidecar per book folder in the form the Audiobookshelf server
// reads (and a cover image when a cover URL is among the changes), keeping what an existing
// sidecar holds beyond the changes, and records each written folder's previous sidecar in
// UNDO_STATE, which undo_last_write puts back. Audio files are never modified. Any thread may
// call any function; write_tags and undo_last_write hold a lock file in the application folder
// for their whole run (a second one, in any process, is refused), and the undo state is guarded
// by its own mutex, never held across a file operation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "main/events.h"
#include "platform/record.h"
#include "platform/result.h"
#include "scanner/types.h"
#include "tag_inspector.h"

namespace commands::tags {

// Change key -> {old, new}; only the `new` texts are written.
using ChangeMap = std::map<std::string, scanner::types::MetadataChange>;

struct FileData {
  std::string path;
  ChangeMap changes;
};

struct WriteRequest {
  std::vector<std::string> file_ids;  // this order decides each folder's first file
  std::map<std::string, FileData> files;
  bool backup = false;  // accepted, not consulted
};

struct WriteError {
  std::string file_id;  // the folder's first file
  std::string path;
  std::string error;
};

struct WriteResult {
  std::uint64_t success = 0;
  std::uint64_t failed = 0;
  std::vector<WriteError> errors;
};

struct AbsSeries {
  std::string name{};
  std::optional<std::string> sequence{};
};

// The content of one metadata.json.
struct AbsMetadata {
  std::string title{};
  std::optional<std::string> subtitle{};
  std::vector<std::string> authors{};
  std::vector<std::string> narrators{};
  std::vector<AbsSeries> series{};
  std::vector<std::string> genres{};
  std::optional<std::string> published_year{};  // key "publishedYear"
  std::optional<std::string> publisher{};
  std::optional<std::string> description{};
  std::optional<std::string> isbn{};
  std::optional<std::string> language{};
  // Sidecar keys the changes empty on purpose (an old value given, the new one empty): an
  // existing sidecar loses them. Not part of the sidecar itself.
  std::vector<std::string> cleared{};
};

// What a folder held at metadata.json before a write.
struct UndoEntry {
  std::string folder{};
  std::optional<std::string> previous_content{};  // the old file's bytes (a link's target); none when there was none
  bool previous_is_link = false;                // previous_content is the target of a symbolic link
  std::uint32_t previous_mode = 0644;           // the old file's permission bits
};

struct UndoState {
  std::vector<UndoEntry> entries;
  std::uint64_t timestamp = 0;  // seconds since the Unix epoch when taken
  std::uint64_t books_count = 0;
};

struct UndoResult {
  std::uint64_t success = 0;
  std::uint64_t failed = 0;
  std::uint64_t restored = 0;
  std::uint64_t deleted = 0;
  std::vector<std::string> errors;
  std::uint64_t kept_for_retry = 0;  // failed entries left in the undo state for another undo
};

struct UndoStatus {
  bool available = false;
  std::uint64_t books_count = 0;
  std::uint64_t timestamp = 0;
  std::uint64_t age_seconds = 0;
};

// Writes one sidecar per book folder of the request's files and reports write_progress through
// the window. A folder that cannot be written, and a requested file that is not an existing
// audio file (an absolute path) in a folder no other requested file stands for, is counted and
// listed in `errors`. A book whose series sequence the sidecar cannot hold (a blank or "#" in
// it) is written without it and listed in `errors` as well (counted as written). The undo state is replaced only when at least one folder was written.
// Fails only when another write or undo holds the lock, or the lock cannot be taken.
platform::Result<WriteResult> write_tags(const WriteRequest& request, const events::Window& window);

// The sidecar content one change map stands for. Pure.
AbsMetadata build_metadata_from_changes(const ChangeMap& changes);

// The sidecar text: pretty JSON, two-space indent, no line break at the end. Series are written
// as "Name #sequence" texts; an empty title, list or text is left out, and so is an authors list
// that only says "Unknown". With the text of an
// existing sidecar that holds a JSON object, every key the metadata has no value for is kept as
// it was (the older form's "metadata" keys are brought to the top level, series objects become
// texts, empty lists of people, series and genres are dropped), and a written series replaces
// only the first of the existing ones; the keys in `cleared` are taken out.
std::string metadata_json_text(const AbsMetadata& metadata, const std::optional<std::string>& existing = std::nullopt);

// Writes the sidecar whole (temporary file, sync, rename; a symbolic link at `path` is replaced,
// not followed), merged with `existing` as metadata_json_text does, with permission bits `mode`
// when given (else 0644 narrowed by the umask); fails with "Write error: " and the system's
// reason, leaving the old file as it was.
platform::Status write_metadata_json(const std::filesystem::path& path, const AbsMetadata& metadata,
                                     const std::optional<std::string>& existing = std::nullopt,
                                     std::optional<std::uint32_t> mode = std::nullopt);

// Downloads the cover at `url` (http or https, 15 s, at most an image's size) into
// folder/cover.jpg or cover.png, unless the folder already holds one of them (a file, or a link
// to one). Fails with a text
// saying why (too small, not an image, bad status, ...).
platform::Status save_cover_to_folder(const std::filesystem::path& folder, const std::string& url);

// Puts back the sidecars of the last write as they were (bytes and permission bits, a link as
// the same link; deleting those it created) and empties the undo state, except for entries that
// failed: those stay for another undo (`kept_for_retry`). Fails with "No write operation to undo"
// when the state is empty, and when another write or undo holds the lock. Reports undo_progress.
platform::Result<UndoResult> undo_last_write(const events::Window& window);

// Whether an undo is on offer (entries, and younger than one hour) at this moment.
platform::Result<UndoStatus> get_undo_status();
// The same for a given state at a given time (seconds since the Unix epoch).
UndoStatus undo_status_at(const UndoState& state, std::uint64_t now);

// Empties the undo state.
void clear_undo_state();
// Replaces the undo state whole (write_tags does this before writing its first sidecar).
void replace_undo_state(UndoState state);

constexpr auto describe(platform::record::Tag<FileData>) {
  using namespace platform::record;
  using T = FileData;
  return fields<T>("FileData", field("path", &T::path, required), field("changes", &T::changes, required));
}

constexpr auto describe(platform::record::Tag<WriteRequest>) {
  using namespace platform::record;
  using T = WriteRequest;
  return fields<T>("WriteRequest", field("file_ids", &T::file_ids, required),
                   field("files", &T::files, required), field("backup", &T::backup, required));
}

constexpr auto describe(platform::record::Tag<WriteError>) {
  using namespace platform::record;
  using T = WriteError;
  return fields<T>("WriteError", field("file_id", &T::file_id, required), field("path", &T::path, required),
                   field("error", &T::error, required));
}

constexpr auto describe(platform::record::Tag<WriteResult>) {
  using namespace platform::record;
  using T = WriteResult;
  return fields<T>("WriteResult", field("success", &T::success, required),
                   field("failed", &T::failed, required), field("errors", &T::errors, required));
}

constexpr auto describe(platform::record::Tag<AbsSeries>) {
  using namespace platform::record;
  using T = AbsSeries;
  return fields<T>("AbsSeries", field("name", &T::name, required), field("sequence", &T::sequence, omit_absent));
}

constexpr auto describe(platform::record::Tag<AbsMetadata>) {
  using namespace platform::record;
  using T = AbsMetadata;
  return fields<T>("AbsMetadata", field("title", &T::title, required),
                   field("subtitle", &T::subtitle, omit_absent), field("authors", &T::authors, required),
                   field("narrators", &T::narrators, required), field("series", &T::series, omit_empty),
                   field("genres", &T::genres, omit_empty),
                   field("publishedYear", &T::published_year, omit_absent),
                   field("publisher", &T::publisher, omit_absent),
                   field("description", &T::description, omit_absent), field("isbn", &T::isbn, omit_absent),
                   field("language", &T::language, omit_absent));
}

constexpr auto describe(platform::record::Tag<UndoResult>) {
  using namespace platform::record;
  using T = UndoResult;
  return fields<T>("UndoResult", field("success", &T::success, required), field("failed", &T::failed, required),
                   field("restored", &T::restored, required), field("deleted", &T::deleted, required),
                   field("errors", &T::errors, required), field("kept_for_retry", &T::kept_for_retry, required));
}

constexpr auto describe(platform::record::Tag<UndoStatus>) {
  using namespace platform::record;
  using T = UndoStatus;
  return fields<T>("UndoStatus", field("available", &T::available, required),
                   field("books_count", &T::books_count, required), field("timestamp", &T::timestamp, required),
                   field("age_seconds", &T::age_seconds, required));
}

// The raw tags of one audio file (tag_inspector::inspect_file_tags); a failure is passed on as
// its message text.
platform::Result<tag_inspector::RawTags> inspect_file_tags(const std::string& file_path);

}  // namespace commands::tags
