#include "commands/tags.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>

#include "config/config.h"
#include "platform/fanout.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/json_record.h"
#include "platform/log.h"
#include "platform/text.h"
#include "scanner/collector.h"

namespace commands::tags {
namespace {

namespace stdfs = std::filesystem;
using platform::Err;
using platform::Result;
using platform::Status;

constexpr std::string_view kSidecar = "metadata.json";
constexpr std::size_t kMinCoverBytes = 100;
constexpr auto kCoverTimeout = std::chrono::seconds(15);

// The single-level undo snapshot of the process, created on first use.
struct UndoSlot {
  std::mutex mu;
  UndoState state;
};
UndoSlot& undo_slot() {
  static UndoSlot slot;
  return slot;
}

std::uint64_t now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

void progress(const events::Window& window, std::string_view event, std::string phase, std::string message,
              std::uint64_t current, std::uint64_t total) {
  events::emit(window, event, events::ProgressPayload{current, std::move(message), std::move(phase), total, {}});
}

// Every piece of s between occurrences of sep (empty pieces included).
std::vector<std::string> split_on(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (std::size_t hit; (hit = s.find(sep, at)) != std::string_view::npos; at = hit + sep.size()) {
    out.emplace_back(s.substr(at, hit - at));
  }
  out.emplace_back(s.substr(at));
  return out;
}

void add_trimmed(std::vector<std::string>& out, std::string_view piece) {
  std::string t = platform::text::trim(piece);
  if (!t.empty()) out.push_back(std::move(t));
}

const std::string* new_text(const ChangeMap& changes, const std::string& key) {
  auto it = changes.find(key);
  return it == changes.end() ? nullptr : &it->second.new_;
}

std::optional<std::vector<std::string>> json_list(const ChangeMap& changes, const std::string& key) {
  const std::string* t = new_text(changes, key);
  if (!t) return std::nullopt;
  auto parsed = platform::json::read_text<std::vector<std::string>>(*t);
  if (!parsed.ok()) return std::nullopt;
  return std::move(parsed).value();
}

// The list from its JSON entry when that parses, else from its text entry split at each
// separator in turn (trimmed, empties dropped), else empty.
std::vector<std::string> list_from(const ChangeMap& changes, const std::string& json_key,
                                   const std::string& text_key, std::vector<std::string_view> separators,
                                   std::string_view remove = {}) {
  if (auto list = json_list(changes, json_key)) return std::move(*list);
  const std::string* text = new_text(changes, text_key);
  if (!text) return {};
  std::string rest = *text;
  if (!remove.empty()) {
    for (std::size_t at; (at = rest.find(remove)) != std::string::npos;) rest.erase(at, remove.size());
  }
  std::vector<std::string> pieces{rest};
  for (std::string_view sep : separators) {
    std::vector<std::string> next;
    for (const auto& p : pieces) {
      for (auto& q : split_on(p, sep)) next.push_back(std::move(q));
    }
    pieces = std::move(next);
  }
  std::vector<std::string> out;
  for (const auto& p : pieces) add_trimmed(out, p);
  return out;
}

std::optional<std::string> non_empty(const ChangeMap& changes, const std::string& key) {
  const std::string* t = new_text(changes, key);
  if (!t || t->empty()) return std::nullopt;
  return *t;
}

std::string errno_text(int err) { return std::strerror(err); }


// An absolute path of an existing regular audio file (links to one count), whose folder is
// the place for its sidecar.
bool is_writable_target(const std::string& path) {
  const stdfs::path p(path);
  if (!p.is_absolute() || !scanner::collector::is_audio_name(p.filename().string())) return false;
  struct stat sb {};
  return ::stat(p.c_str(), &sb) == 0 && S_ISREG(sb.st_mode);
}

struct FolderFile {
  std::string id;
  std::string path;
  const ChangeMap* changes;
};

struct Folder {
  std::string path;
  std::vector<FolderFile> files;
  // Set when an existing sidecar could not be read: the folder is then left alone, because
  // replacing it would lose what the undo could not give back.
  std::optional<std::string> unreadable;
};

// What the folder holds at metadata.json before the write: the old bytes, none (no file, or a
// symbolic link that the write replaces without following), or an error.
Result<std::optional<std::string>> previous_sidecar(const stdfs::path& p) {
  struct stat sb {};
  if (::lstat(p.c_str(), &sb) != 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return Err{errno_text(errno)};
  }
  if (S_ISLNK(sb.st_mode)) return std::optional<std::string>{};
  auto bytes = platform::fs::read_regular_file(p, scanner::collector::kMaxSidecarBytes, platform::fs::Links::kRefuse);
  if (!bytes.ok()) return Err{bytes.error()};
  return std::optional<std::string>{std::move(bytes).value()};
}

// "12.3" and "45" (or "inf" / "NaN" as a float formats them).
std::string fixed(double v, int digits) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

// The whole-request outcome of one folder.
struct FolderOutcome {
  bool ok = true;
  std::string error;
};

FolderOutcome write_folder(const Folder& folder) {
  const FolderFile& first = folder.files.front();
  FolderOutcome out;
  if (folder.unreadable) {
    out = {false, "Existing metadata.json could not be read, left unchanged: " + *folder.unreadable};
  } else {
    const AbsMetadata metadata = build_metadata_from_changes(*first.changes);
    if (auto st = write_metadata_json(stdfs::path(folder.path) / kSidecar, metadata); !st) out = {false, st.error()};
  }
  if (const std::string* url = new_text(*first.changes, "cover_url"); url && !url->empty()) {
    (void)save_cover_to_folder(folder.path, *url);
  }
  return out;
}

}  // namespace

AbsMetadata build_metadata_from_changes(const ChangeMap& changes) {
  AbsMetadata m;
  if (const std::string* t = new_text(changes, "title")) m.title = *t;
  m.subtitle = non_empty(changes, "subtitle");
  m.authors = list_from(changes, "authors_json", "author", {" & ", ", "});
  m.narrators = list_from(changes, "narrators_json", "narrator", {"; "}, "Narrated by ");
  m.genres = list_from(changes, "genres_json", "genre", {", "});
  if (auto name = non_empty(changes, "series")) {
    AbsSeries s{*name, std::nullopt};
    if (const std::string* seq = new_text(changes, "sequence")) s.sequence = *seq;
    m.series.push_back(std::move(s));
  }
  m.published_year = non_empty(changes, "year");
  m.publisher = non_empty(changes, "publisher");
  m.description = non_empty(changes, "description");
  m.isbn = non_empty(changes, "isbn");
  m.language = non_empty(changes, "language");
  return m;
}

std::string metadata_json_text(const AbsMetadata& metadata) { return platform::json::to_pretty_text(metadata); }

Status write_metadata_json(const stdfs::path& path, const AbsMetadata& metadata) {
  std::string text;
  try {
    text = metadata_json_text(metadata);
  } catch (const std::exception& e) {
    return Err{std::string("JSON serialize error: ") + e.what()};
  }
  auto st = platform::fs::write_file_atomic(path, text, 0644, platform::fs::ErrorText::kReasonOnly);
  if (!st) return Err{"Write error: " + st.error()};
  return {};
}

Status save_cover_to_folder(const stdfs::path& folder, const std::string& url) {
  // A cover already there (a regular file; a symbolic link is not taken for one) stays.
  for (const char* name : {"cover.jpg", "cover.png"}) {
    std::error_code ec;
    if (stdfs::is_regular_file(stdfs::symlink_status(folder / name, ec))) return {};
  }
  platform::http::Options options;
  options.total_timeout = kCoverTimeout;
  auto client = platform::http::make_client(options);
  if (!client.ok()) return Err{"Failed to create HTTP client: " + client.error()};
  platform::http::Request request;
  request.url = url;
  request.max_body_bytes = platform::http::kMaxImageBody;
  auto response = platform::http::send(client.value(), request);
  if (!response.ok()) return Err{"Failed to download cover: " + response.error()};
  const int status = response->status;
  if (status < 200 || status > 299) {
    return Err{"Cover download failed with status: " + platform::http::status_line(status)};
  }
  std::string type = "image/jpeg";
  if (auto header = platform::http::find_header(response->headers, "content-type")) {
    bool visible = true;
    for (unsigned char c : *header) visible = visible && (c == '\t' || (c >= 0x20 && c < 0x7f));
    if (visible) type = *header;
  }
  // Only an image is saved: an error page answered with 200 must not become the cover.
  const std::string media = platform::text::ascii_lower(platform::text::trim(type.substr(0, type.find(';'))));
  if (media.rfind("image/", 0) != 0 && media != "application/octet-stream" && media != "binary/octet-stream") {
    return Err{"Cover is not an image: " + type};
  }
  const std::string ext = type.find("png") != std::string::npos ? "png" : "jpg";
  if (response->body.size() < kMinCoverBytes) return Err{"Cover image too small"};
  const stdfs::path target = folder / ("cover." + ext);
  if (auto st = platform::fs::write_file_atomic(target, response->body, 0644, platform::fs::ErrorText::kReasonOnly);
      !st) {
    return Err{"Failed to write cover file: " + st.error()};
  }
  platform::log::line("   🖼️  Saved cover to " + target.string());
  return {};
}

WriteResult write_tags(const WriteRequest& request, const events::Window& window) {
  config::Config settings = [] {
    auto loaded = config::Config::load();
    return loaded.ok() ? std::move(loaded).value() : config::Config::defaults();
  }();
  const std::size_t concurrency = settings.get_concurrency(config::ConcurrencyOperation::JsonWrites);
  const std::uint64_t n = request.file_ids.size();
  platform::log::line("⚡ FAST JSON WRITE: " + std::to_string(n) + " files (concurrency: " +
                      std::to_string(concurrency) + ")");
  const auto ev = events::kWriteProgress;
  progress(window, ev, "grouping", "Grouping " + std::to_string(n) + " files by book folder...", 0, n);

  std::map<std::string, Folder> by_folder;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::string& id = request.file_ids[i];
    if (auto it = request.files.find(id); it != request.files.end()) {
      const FileData& file = it->second;
      const stdfs::path p(file.path);
      const stdfs::path parent = p.parent_path();
      if (p.has_relative_path() && !parent.empty() && is_writable_target(file.path)) {
        Folder& folder = by_folder[parent.string()];
        folder.path = parent.string();
        folder.files.push_back({id, file.path, &file.changes});
      }
    }
    if (i % 500 == 0) {
      progress(window, ev, "grouping", "Grouping files... " + std::to_string(i) + "/" + std::to_string(n), i, n);
    }
  }
  const std::uint64_t f = by_folder.size();
  platform::log::line("   📚 " + std::to_string(f) + " unique book folders");
  progress(window, ev, "writing", "Writing metadata.json to " + std::to_string(f) + " book folders...", 0, f);
  const auto started = std::chrono::steady_clock::now();

  std::vector<Folder> folders;
  folders.reserve(by_folder.size());
  for (auto& [path, folder] : by_folder) folders.push_back(std::move(folder));

  progress(window, ev, "preparing_undo", "Saving original state for undo capability...", 0, f);
  UndoState snapshot;
  snapshot.books_count = f;
  for (Folder& folder : folders) {
    auto previous = previous_sidecar(stdfs::path(folder.path) / kSidecar);
    if (!previous.ok()) {
      folder.unreadable = previous.error();
      continue;  // never written, so there is nothing to undo there
    }
    snapshot.entries.push_back({folder.path, std::move(previous).value()});
  }
  snapshot.timestamp = now_seconds();
  replace_undo_state(std::move(snapshot));
  platform::log::line("   💾 Saved undo state for " + std::to_string(f) + " book folders");

  WriteResult result;
  std::uint64_t processed = 0;
  platform::fan_out(folders, concurrency, write_folder,
                    [&](std::size_t i, Result<FolderOutcome> r) {
                      FolderOutcome o = r.ok() ? std::move(r).value() : FolderOutcome{false, r.error()};
                      if (o.ok) {
                        ++result.success;
                      } else {
                        ++result.failed;
                        const FolderFile& first = folders[i].files.front();
                        result.errors.push_back({first.id, first.path, std::move(o.error)});
                      }
                      const std::uint64_t d = ++processed;
                      if (d % 50 == 0 || d == f) {
                        progress(window, ev, "writing",
                                 "Writing metadata.json... " + std::to_string(d) + "/" + std::to_string(f), d, f);
                      }
                    });

  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const double rate = static_cast<double>(result.success) / secs;
  const std::string s = fixed(secs, 1), r = fixed(rate, 0), ok = std::to_string(result.success);
  progress(window, ev, "complete", "Done! " + ok + " books in " + s + "s (" + r + "/sec)", f, f);
  platform::log::line("✅ JSON WRITE DONE: " + ok + " books in " + s + "s (" + r + " books/sec)");
  return result;
}

void replace_undo_state(UndoState state) {
  UndoSlot& slot = undo_slot();
  std::lock_guard<std::mutex> lock(slot.mu);
  slot.state = std::move(state);
}

void clear_undo_state() {
  replace_undo_state(UndoState{});
  platform::log::line("🗑️ Cleared undo state");
}

UndoStatus undo_status_at(const UndoState& state, std::uint64_t now) {
  const std::uint64_t age = now > state.timestamp ? now - state.timestamp : 0;
  return {!state.entries.empty() && age < 3600, state.books_count, state.timestamp, age};
}

Result<UndoStatus> get_undo_status() {
  UndoSlot& slot = undo_slot();
  std::lock_guard<std::mutex> lock(slot.mu);
  return undo_status_at(slot.state, now_seconds());
}

Result<UndoResult> undo_last_write(const events::Window& window) {
  UndoState taken;
  {
    UndoSlot& slot = undo_slot();
    std::lock_guard<std::mutex> lock(slot.mu);
    taken = std::exchange(slot.state, UndoState{});
  }
  if (taken.entries.empty()) return Err{"No write operation to undo"};
  const std::uint64_t n = taken.entries.size();
  const std::string count = std::to_string(n);
  const auto ev = events::kUndoProgress;
  platform::log::line("⏪ UNDO: Restoring " + count + " book folders...");
  progress(window, ev, "undoing", "Undoing changes to " + count + " book folders...", 0, n);

  UndoResult out;
  for (std::uint64_t i = 1; i <= n; ++i) {
    const UndoEntry& entry = taken.entries[i - 1];
    const stdfs::path p = stdfs::path(entry.folder) / kSidecar;
    std::optional<std::string> error;
    if (entry.previous_content) {
      auto st = platform::fs::write_file_atomic(p, *entry.previous_content, 0644,
                                                platform::fs::ErrorText::kReasonOnly);
      if (st.ok()) {
        ++out.restored;
      } else {
        error = st.error();
      }
    } else if (struct stat sb {}; ::lstat(p.c_str(), &sb) == 0) {
      if (::unlink(p.c_str()) == 0) {
        ++out.deleted;
      } else {
        error = errno_text(errno);
      }
    } else if (errno != ENOENT) {
      error = errno_text(errno);
    }
    if (error) {
      ++out.failed;
      out.errors.push_back(p.string() + ": " + *error);
    } else {
      ++out.success;
    }
    if (i % 50 == 0 || i == n) {
      progress(window, ev, "undoing", "Restoring... " + std::to_string(i) + "/" + count, i, n);
    }
  }
  progress(window, ev, "complete",
           "Undo complete: " + std::to_string(out.restored) + " restored, " + std::to_string(out.deleted) +
               " deleted",
           n, n);
  platform::log::line("✅ UNDO COMPLETE: " + std::to_string(out.restored) + " restored, " +
                      std::to_string(out.deleted) + " deleted, " + std::to_string(out.failed) + " failed");
  return out;
}

platform::Result<tag_inspector::RawTags> inspect_file_tags(const std::string& file_path) {
  return tag_inspector::inspect_file_tags(file_path);
}

}  // namespace commands::tags
