/*
 * Writes book metadata as a metadata.json in each book's folder, saves a cover beside it, and can
 * take the last sidecar write back. write_tags groups the requested files by folder, records what
 * each folder holds, then writes the folders concurrently. Each write turns a change map into an
 * AbsMetadata and merges that into the existing JSON, so keys the changes do not touch survive.
 * The recorded originals of the written folders become the one process-wide undo state, which
 * undo_last_write takes out and restores. Both operations hold the same lock file from start to
 * end, so the originals must be read after it is taken and before the first write.
 */
#include "commands/tags.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "platform/app_dir.h"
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
// A body of 99 bytes is refused as a cover, one of 100 is accepted.
constexpr std::size_t kMinCoverBytes = 100;
// The download runs inside a folder's write task, so a slow server can hold one of the concurrent
// write slots for this long.
constexpr auto kCoverTimeout = std::chrono::seconds(15);

// The single-level undo snapshot of the process, created on first use.
struct UndoSlot {
  // Guards `state`. It is held only to swap or read the state, not during disk work, so a status
  // query does not wait for a running undo.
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
  // A clock set before 1970 gives 0, where a plain cast would wrap to a huge unsigned time.
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

void progress(const events::Window& window, std::string_view event, std::string phase, std::string message,
              std::uint64_t current, std::uint64_t total) {
  events::emit(window, event, events::ProgressPayload{current, std::move(message), std::move(phase), total, {}});
}


void add_trimmed(std::vector<std::string>& out, std::string_view piece) {
  std::string t = platform::text::trim(piece);
  if (!t.empty()) out.push_back(std::move(t));
}

// Null means the key was not sent, which differs from a key sent with an empty text. The pointer
// leads into the map and lasts only as long as that entry.
const std::string* new_text(const ChangeMap& changes, const std::string& key) {
  auto it = changes.find(key);
  return it == changes.end() ? nullptr : &it->second.new_;
}

// None both for an absent key and for a text that is not a JSON list of strings, so list_from
// falls back to the plain text. "[]" does parse: it is returned as an empty list and stops that
// fallback.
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
    // Removes the phrase wherever it stands, not just at the start. The search restarts from the
    // beginning each time, and ends because every erase shortens the text.
    for (std::size_t at; (at = rest.find(remove)) != std::string::npos;) rest.erase(at, remove.size());
  }
  // Each separator splits the pieces left by the one before. With " & " and then ", ", the text "A
  // & B, C" becomes "A" and "B, C", then "A", "B" and "C".
  std::vector<std::string> pieces{rest};
  for (std::string_view sep : separators) {
    std::vector<std::string> next;
    for (const auto& p : pieces) {
      // The split yields views into `p`, so they are copied into strings before `pieces` is
      // replaced below.
      for (std::string_view q : platform::text::split_on(p, sep)) next.emplace_back(q);
    }
    pieces = std::move(next);
  }
  std::vector<std::string> out;
  for (const auto& p : pieces) add_trimmed(out, p);
  return out;
}

// True when the change empties a value on purpose: an old value given, the new one empty (for
// a list's JSON entry, an empty list).
bool clears(const ChangeMap& changes, const std::string& key) {
  auto it = changes.find(key);
  if (it == changes.end()) return false;
  // A _json text that does not parse counts as not empty, so malformed input is not taken for a
  // wish to clear the value.
  auto empty = [&](const std::string& v) {
    if (v.empty()) return true;
    if (!key.ends_with("_json")) return false;
    auto list = platform::json::read_text<std::vector<std::string>>(v);
    return list.ok() && list.value().empty();
  };
  // Old "Fantasy" with new "" clears. Old "" with new "" does not, so a value that only the
  // sidecar knows is kept. For a _json key, old ["A"] with new [] clears as well.
  return !empty(it->second.old) && empty(it->second.new_);
}

// Treats an absent key and an empty text alike; `clears` is what tells the two apart afterwards.
std::optional<std::string> non_empty(const ChangeMap& changes, const std::string& key) {
  const std::string* t = new_text(changes, key);
  if (!t || t->empty()) return std::nullopt;
  return *t;
}

std::string errno_text(int err) { return std::strerror(err); }


// Why a requested path cannot be written for: none for an absolute path of an existing regular
// audio file (links to one count), whose folder is the place for its sidecar.
std::optional<std::string> target_problem(const std::string& path) {
  const stdfs::path p(path);
  if (!p.is_absolute()) return "Not an absolute file path";
  // The root "/" is absolute but names no file, so it needs a test of its own.
  if (!p.has_relative_path() || p.parent_path().empty()) return "Not a file path";
  // Judged by name before the disk is asked, so a missing file with another extension is reported
  // as not audio.
  if (!scanner::collector::is_audio_name(p.filename().string())) return "Not an audio file";
  struct stat sb {};
  if (::stat(p.c_str(), &sb) != 0) return "Audio file not found: " + errno_text(errno);
  if (!S_ISREG(sb.st_mode)) return "Not a regular file";
  return std::nullopt;
}

struct FolderFile {
  std::string id;
  std::string path;
  // Points into the WriteRequest, which must therefore outlive the folders built from it.
  const ChangeMap* changes;
};

// What a folder held at metadata.json before the write.
struct Previous {
  UndoEntry entry;                      // for the undo
  std::optional<std::string> content;   // the sidecar's text to merge with (through a link too)
  std::optional<std::uint32_t> mode;    // the regular file's permission bits, kept on write
};

struct Folder {
  std::string path;
  // Has at least one element, because write_tags creates a folder only together with its first
  // file; the later calls of front() depend on that.
  std::vector<FolderFile> files;
  Previous previous;
  // Set when an existing sidecar could not be read: the folder is then left alone, because
  // replacing it would lose what the undo could not give back.
  std::optional<std::string> unreadable;
};

// What the folder holds at metadata.json: nothing, a regular file (its bytes and mode) or a
// symbolic link (its target, and the text it leads to when that is a readable sidecar).
Result<Previous> previous_sidecar(const std::string& folder) {
  const stdfs::path p = stdfs::path(folder) / kSidecar;
  Previous out;
  out.entry.folder = folder;
  struct stat sb {};
  // lstat looks at the entry itself, so a link is recorded as a link and not as the file behind
  // it.
  if (::lstat(p.c_str(), &sb) != 0) {
    // Returns an entry without previous_content, which `restore` reads as "there was no sidecar"
    // and answers by deleting the written one.
    if (errno == ENOENT) return out;
    return Err{errno_text(errno)};
  }
  if (S_ISLNK(sb.st_mode)) {
    // readlink cuts a long target short without an error, so the buffer has one byte more than the
    // reported size. For a size of 10 it has 11 bytes: a result of 10 is whole, a result of 11 may
    // be cut and is refused below. When the size is reported as 0, the buffer has 256 bytes.
    std::string target(static_cast<std::size_t>(sb.st_size > 0 ? sb.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlink(p.c_str(), target.data(), target.size());
    if (n < 0) return Err{errno_text(errno)};
    if (static_cast<std::size_t>(n) >= target.size()) return Err{"link target changed while read"};
    target.resize(static_cast<std::size_t>(n));
    out.entry.previous_content = std::move(target);
    out.entry.previous_is_link = true;
    auto through = platform::fs::read_regular_file(p, scanner::collector::kMaxSidecarBytes);
    // A link that leads to nothing readable is no error: its target is enough for the undo, and
    // the merge then starts from an empty object. `mode` stays unset for links.
    if (through.ok()) out.content = std::move(through).value();
    return out;
  }
  // Refusing links covers the case that the file was replaced by a link after the lstat above.
  auto bytes = platform::fs::read_regular_file(p, scanner::collector::kMaxSidecarBytes, platform::fs::Links::kRefuse);
  if (!bytes.ok()) return Err{bytes.error()};
  out.entry.previous_mode = sb.st_mode & 0777;
  out.mode = out.entry.previous_mode;
  // The text is needed twice, for the merge and for the undo, so it is copied here before the next
  // line moves it away.
  out.content = bytes.value();
  out.entry.previous_content = std::move(bytes).value();
  return out;
}

// "12.3" and "45" (or "inf" / "NaN" as a float formats them).
std::string fixed(double v, int digits) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

// The whole-request outcome of one folder: not written and why; or written, with what of it
// could not be, if anything.
struct FolderOutcome {
  // With `ok` true, a non-empty `error` is a warning about a folder that was written; with `ok`
  // false it is the reason nothing was written.
  bool ok = true;
  std::string error;
};

// Why a series of the book is written without its sequence, if one is.
std::optional<std::string> sequence_left_out(const AbsMetadata& m) {
  for (const AbsSeries& s : m.series) {
    // An empty sequence is not reported, as nothing is lost by leaving it out. The first series
    // that matches ends the search.
    if (s.sequence && !s.sequence->empty() && !scanner::collector::sequence_fits_text(*s.sequence)) {
      return "Series sequence \"" + platform::text::echo(*s.sequence) + "\" of \"" + platform::text::echo(s.name) +
             "\" was left out of metadata.json: it cannot hold a blank or \"#\" in a sequence";
    }
  }
  return std::nullopt;
}

FolderOutcome write_folder(const Folder& folder) {
  // The first requested file of a folder stands for the whole book; the changes sent for the
  // folder's other files are not used.
  const FolderFile& first = folder.files.front();
  FolderOutcome out;
  if (folder.unreadable) {
    out = {false, "Existing metadata.json could not be read, left unchanged: " + *folder.unreadable};
  } else {
    const stdfs::path target = stdfs::path(folder.path) / kSidecar;
    // Left by a write that was killed; no other write runs while the lock is held.
    platform::fs::remove_stale_temporaries(target);
    // Built from the changes alone. The existing text joins in only inside write_metadata_json, so
    // `metadata` can also be asked afterwards which sequence did not fit.
    const AbsMetadata metadata = build_metadata_from_changes(*first.changes);
    if (auto st = write_metadata_json(target, metadata, folder.previous.content, folder.previous.mode); !st) {
      out = {false, st.error()};
    } else if (auto left_out = sequence_left_out(metadata)) {
      out.error = std::move(*left_out);
    }
  }
  // The cover is tried whatever became of the sidecar, and its result does not alter the outcome.
  // The undo entries describe metadata.json only, so an undo leaves a saved cover in place.
  if (const std::string* url = new_text(*first.changes, "cover_url"); url && !url->empty()) {
    (void)save_cover_to_folder(folder.path, *url);
  }
  return out;
}

// The lock file in the application folder that keeps sidecar writes and undos apart, in this
// process and in others; released when the value goes.
class WriteLock {
 public:
  // Does not wait: when another holder has the lock, the caller gets an error at once.
  static Result<WriteLock> take() {
    auto dir = platform::app_data_dir();
    if (!dir.ok()) return Err{dir.error()};
    std::error_code ec;
    // The error code is not looked at, because a folder that could not be created makes the open
    // below fail with its own reason.
    stdfs::create_directories(dir.value(), ec);
    const stdfs::path path = dir.value() / "sidecar-write.lock";
    WriteLock lock;
    // flock belongs to the open file, so two calls within one process also exclude each other,
    // since each opens the file anew. O_CLOEXEC keeps a started program from inheriting the
    // descriptor and with it the lock.
    lock.fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock.fd_ < 0) return Err{"Could not open the write lock " + path.string() + ": " + errno_text(errno)};
    int rc;
    while ((rc = ::flock(lock.fd_, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
      if (errno == EWOULDBLOCK) {
        return Err{"Another metadata.json write or undo is running; try again when it has finished"};
      }
      return Err{"Could not take the write lock " + path.string() + ": " + errno_text(errno)};
    }
    return lock;
  }
  // The source is left with -1, so its destructor does not close the descriptor and the lock
  // passes to the new value undivided.
  WriteLock(WriteLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  WriteLock& operator=(WriteLock&&) = delete;
  ~WriteLock() {
    // Closing the descriptor releases the lock. The file itself stays: if it were deleted, one
    // process could lock the old file while another locks a new one of the same name.
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  WriteLock() = default;
  int fd_ = -1;
};

// Puts one entry back; the system's reason on failure. Counts into `out`.
std::optional<std::string> restore(const UndoEntry& entry, UndoResult& out) {
  const stdfs::path p = stdfs::path(entry.folder) / kSidecar;
  // Tested before the plain content, because for a link previous_content holds the link's target
  // and not a sidecar text.
  if (entry.previous_content && entry.previous_is_link) {
    auto st = platform::fs::replace_with_symlink(p, *entry.previous_content);
    if (!st.ok()) return st.error();
    ++out.restored;
    return std::nullopt;
  }
  if (entry.previous_content) {
    auto st = platform::fs::write_file_atomic_exact_mode(p, *entry.previous_content, entry.previous_mode,
                                                         platform::fs::ErrorText::kReasonOnly);
    if (!st.ok()) return st.error();
    ++out.restored;
    return std::nullopt;
  }
  struct stat sb {};
  if (::lstat(p.c_str(), &sb) != 0) {
    // The file is already gone, so the entry succeeds without counting as restored or deleted;
    // `success` can therefore exceed the sum of the two.
    if (errno == ENOENT) return std::nullopt;
    return errno_text(errno);
  }
  // Removes a link itself, not the file it leads to.
  if (::unlink(p.c_str()) != 0) return errno_text(errno);
  ++out.deleted;
  return std::nullopt;
}

// ---- the sidecar document ----

using Doc = nlohmann::ordered_json;

// A series element as the server reads it: objects of the older form become texts.
Doc series_element(const Doc& element) {
  // Elements that are not objects, or objects without a text name, pass through unchanged, so
  // nothing that is not understood gets lost. A sequence that is not text counts as none.
  if (!element.is_object()) return element;
  const auto name = element.find("name");
  if (name == element.end() || !name->is_string()) return element;
  std::optional<std::string> sequence;
  if (const auto seq = element.find("sequence"); seq != element.end() && seq->is_string()) {
    sequence = seq->get<std::string>();
  }
  return scanner::collector::series_text(name->get<std::string>(), sequence);
}

// The series name an element stands for, lower-cased; none when it names none.
std::optional<std::string> series_name_of(const Doc& element) {
  // Lower case lets metadata_json_text compare names regardless of letter case; an element without
  // a name can match no series and is kept there.
  if (!element.is_string()) return std::nullopt;
  return platform::text::to_lower(scanner::collector::series_from_text(element.get<std::string>()).name);
}

Doc strings(const std::vector<std::string>& items) {
  Doc out = Doc::array();
  for (const auto& i : items) out.push_back(i);
  return out;
}

// The existing sidecar's object, in the form the server reads; an empty object when there is
// none or it is not a JSON object.
Doc existing_object(const std::optional<std::string>& text) {
  // The project's reader first: it refuses what is too deeply nested to handle safely.
  if (!text || !platform::json::parse(*text).ok()) return Doc::object();
  // With exceptions off, a failed parse gives a discarded value, which the object test on the next
  // line turns into an empty object.
  Doc doc = Doc::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return Doc::object();
  // Lifts the fields of a nested "metadata" object to the top level, where they win over equal
  // keys. {"title":"A","metadata":{"title":"B"}} becomes {"title":"B"}.
  if (const auto inner = doc.find("metadata"); inner != doc.end()) {
    // Copied first, because the erase destroys the value and invalidates `inner`. A "metadata"
    // that is not an object is dropped.
    Doc nested = *inner;
    doc.erase("metadata");
    if (nested.is_object()) {
      for (auto it = nested.begin(); it != nested.end(); ++it) doc[it.key()] = it.value();
    }
  }
  if (const auto series = doc.find("series"); series != doc.end() && series->is_array()) {
    for (Doc& element : *series) element = series_element(element);
  }
  // An empty list counts as no value. The key comes back only when the changes bring entries for
  // it.
  for (const char* key : {"authors", "narrators", "series", "genres"}) {
    if (const auto list = doc.find(key); list != doc.end() && list->is_array() && list->empty()) doc.erase(key);
  }
  return doc;
}

}  // namespace

// Sorts each sidecar key into one of three cases: a value to write, a name in `cleared` to remove,
// or neither, which leaves the existing value alone. Title has no row in the table below, so an
// emptied title is the third case.
AbsMetadata build_metadata_from_changes(const ChangeMap& changes) {
  AbsMetadata m;
  if (const std::string* t = new_text(changes, "title")) m.title = *t;
  m.subtitle = non_empty(changes, "subtitle");
  m.authors = list_from(changes, "authors_json", "author", {" & ", ", "});
  // "Narrated by Ann; Bob" gives "Ann" and "Bob".
  m.narrators = list_from(changes, "narrators_json", "narrator", {"; "}, "Narrated by ");
  m.genres = list_from(changes, "genres_json", "genre", {", "});
  // A sequence is used only together with a series name; a change of "sequence" alone leaves the
  // sidecar's series as they are.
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
  // Sidecar keys without a value whose change empties them on purpose.
  const struct {
    const char* sidecar_key;
    bool has_value;
    const char* change_keys[2];
  } emptied[] = {
      {"subtitle", m.subtitle.has_value(), {"subtitle", nullptr}},
      {"authors", !m.authors.empty(), {"authors_json", "author"}},
      {"narrators", !m.narrators.empty(), {"narrators_json", "narrator"}},
      {"series", !m.series.empty(), {"series", nullptr}},
      {"genres", !m.genres.empty(), {"genres_json", "genre"}},
      {"publishedYear", m.published_year.has_value(), {"year", nullptr}},
      {"publisher", m.publisher.has_value(), {"publisher", nullptr}},
      {"description", m.description.has_value(), {"description", nullptr}},
      {"isbn", m.isbn.has_value(), {"isbn", nullptr}},
      {"language", m.language.has_value(), {"language", nullptr}},
  };
  for (const auto& e : emptied) {
    // A value wins over a clearing change, so a key is not both written and listed as cleared.
    if (e.has_value) continue;
    for (const char* key : e.change_keys) {
      if (key && clears(changes, key)) {
        m.cleared.emplace_back(e.sidecar_key);
        // One clearing change is enough; going on could list the same sidecar key twice when both
        // its JSON and its text entry were emptied.
        break;
      }
    }
  }
  return m;
}

// Starts from the existing object and changes only the keys concerned, so keys this code does not
// know keep their values. May throw from the JSON library; write_metadata_json turns that into an
// error.
std::string metadata_json_text(const AbsMetadata& m, const std::optional<std::string>& existing) {
  Doc doc = existing_object(existing);
  for (const std::string& key : m.cleared) doc.erase(key);
  auto text = [&](const char* key, const std::optional<std::string>& v) {
    if (v && !v->empty()) doc[key] = *v;
  };
  auto list = [&](const char* key, const std::vector<std::string>& v) {
    if (!v.empty()) doc[key] = strings(v);
  };
  if (!m.title.empty()) doc["title"] = m.title;
  text("subtitle", m.subtitle);
  // "Unknown" is what a scan gives when it found no author: no value, so the file's (or the
  // server's own reading) stays.
  const bool unknown_authors = std::all_of(m.authors.begin(), m.authors.end(),
                                           [](const std::string& a) { return platform::text::to_lower(a) == "unknown"; });
  // Left out only when every name is "unknown" in any letter case: "Unknown" and "Ann" together
  // are written as sent. An empty list also counts as unknown here, and would not be written by
  // `list` either.
  if (!unknown_authors) list("authors", m.authors);
  list("narrators", m.narrators);
  if (!m.series.empty()) {
    Doc series = Doc::array();
    for (const AbsSeries& s : m.series) series.push_back(scanner::collector::series_text(s.name, s.sequence));
    // Further series the file names stay; the first one is the one the changes stand for.
    if (const auto old = doc.find("series"); old != doc.end() && old->is_array()) {
      // Starts at 1, as the new series replaces the file's first. With "X", "Y" in the file, a
      // change to "Z" gives "Z", "Y"; a change to "y" gives just "y", because the old "Y" has the
      // same name.
      for (std::size_t i = 1; i < old->size(); ++i) {
        const Doc& element = (*old)[i];
        const auto name = series_name_of(element);
        bool written = false;
        for (const AbsSeries& s : m.series) written = written || (name && *name == platform::text::to_lower(s.name));
        if (!written) series.push_back(element);
      }
    }
    // Assigned last, since `old` leads into the very value that this replaces.
    doc["series"] = std::move(series);
  }
  list("genres", m.genres);
  text("publishedYear", m.published_year);
  text("publisher", m.publisher);
  text("description", m.description);
  text("isbn", m.isbn);
  text("language", m.language);
  // Invalid UTF-8 is written as the replacement character instead of throwing, so one bad byte in
  // a tag does not fail the folder. Other non-ASCII text is written as it is.
  return doc.dump(2, ' ', false, Doc::error_handler_t::replace);
}

Status write_metadata_json(const stdfs::path& path, const AbsMetadata& metadata,
                           const std::optional<std::string>& existing, std::optional<std::uint32_t> mode) {
  std::string text;
  try {
    text = metadata_json_text(metadata, existing);
  } catch (const std::exception& e) {
    return Err{std::string("JSON serialize error: ") + e.what()};
  }
  // A regular sidecar keeps its permission bits. Without a mode, as for a new file or a link, 0644
  // is asked for.
  auto st = mode ? platform::fs::write_file_atomic_exact_mode(path, text, *mode, platform::fs::ErrorText::kReasonOnly)
                 : platform::fs::write_file_atomic(path, text, 0644, platform::fs::ErrorText::kReasonOnly);
  if (!st) return Err{"Write error: " + st.error()};
  return {};
}

Status save_cover_to_folder(const stdfs::path& folder, const std::string& url) {
  // A cover already there stays: a regular file, or a link to one.
  for (const char* name : {"cover.jpg", "cover.png"}) {
    std::error_code ec;
    // status follows links, and an error counts as "no cover", so a dangling link does not stop
    // the download.
    if (stdfs::is_regular_file(stdfs::status(folder / name, ec))) return {};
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
  // Used when the header is missing or holds a byte outside tab and printable ASCII, so such an
  // answer passes the type test below as a JPEG.
  std::string type = "image/jpeg";
  if (auto header = platform::http::find_header(response->headers, "content-type")) {
    bool visible = true;
    for (unsigned char c : *header) visible = visible && (c == '\t' || (c >= 0x20 && c < 0x7f));
    if (visible) type = *header;
  }
  // Only an image is saved: an error page answered with 200 must not become the cover.
  const std::string media = platform::text::ascii_lower(platform::text::trim(type.substr(0, type.find(';'))));
  // The two octet-stream types are let through because servers send them for files whose type they
  // do not know. The test reads the header, not the bytes.
  if (media.rfind("image/", 0) != 0 && media != "application/octet-stream" && media != "binary/octet-stream") {
    return Err{"Cover is not an image: " + platform::text::echo(type)};
  }
  // Every type without "png" in it gets the name cover.jpg, image/webp included.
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

Result<WriteResult> write_tags(const WriteRequest& request, const events::Window& window) {
  // Held until the function returns, so no other write or undo can come between reading the
  // originals, writing and storing the undo state.
  auto lock = WriteLock::take();
  if (!lock.ok()) return Err{lock.error()};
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

  // Keyed by the parent path as text and sorted by it, so the folder order does not depend on the
  // order of the request.
  std::map<std::string, Folder> by_folder;
  struct Rejected {
    std::string folder;  // "" when the path names none
    WriteError error;
  };
  std::vector<Rejected> rejected;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::string& id = request.file_ids[i];
    if (auto it = request.files.find(id); it == request.files.end()) {
      rejected.push_back({"", {id, "", "No file data was sent for this file id"}});
    } else {
      const FileData& file = it->second;
      const stdfs::path parent = stdfs::path(file.path).parent_path();
      if (auto problem = target_problem(file.path)) {
        // The folder is noted only for an absolute path; an empty one exempts the entry from the
        // once-per-folder rule below.
        rejected.push_back({parent.is_absolute() ? parent.string() : "", {id, file.path, std::move(*problem)}});
      } else {
        Folder& folder = by_folder[parent.string()];
        folder.path = parent.string();
        folder.files.push_back({id, file.path, &file.changes});
      }
    }
    if (i % 500 == 0) {
      progress(window, ev, "grouping", "Grouping files... " + std::to_string(i) + "/" + std::to_string(n), i, n);
    }
  }
  WriteResult result;
  // A requested file that cannot be written for fails its folder, unless another requested file
  // stands for that folder; once per folder.
  std::set<std::string> failed_folders;
  for (Rejected& r : rejected) {
    // Two bad files in one folder count as one failure, and none is reported when a good file of
    // that folder was requested too. Entries without a folder are each counted. The by_folder test
    // needs the map intact, so this runs before its folders are moved out.
    if (!r.folder.empty() && (by_folder.count(r.folder) || !failed_folders.insert(r.folder).second)) continue;
    ++result.failed;
    platform::log::line("   ❌ " + r.error.path + ": " + r.error.error);
    result.errors.push_back(std::move(r.error));
  }

  const std::uint64_t f = by_folder.size();
  platform::log::line("   📚 " + std::to_string(f) + " unique book folders");
  progress(window, ev, "writing", "Writing metadata.json to " + std::to_string(f) + " book folders...", 0, f);
  const auto started = std::chrono::steady_clock::now();

  std::vector<Folder> folders;
  folders.reserve(by_folder.size());
  for (auto& [path, folder] : by_folder) folders.push_back(std::move(folder));

  progress(window, ev, "preparing_undo", "Saving original state for undo capability...", 0, f);
  // All originals are read before the first write starts.
  for (Folder& folder : folders) {
    auto previous = previous_sidecar(folder.path);
    if (previous.ok()) {
      folder.previous = std::move(previous).value();
    } else {
      folder.unreadable = previous.error();  // never written, so there is nothing to undo there
    }
  }

  std::vector<bool> written(folders.size(), false);
  std::uint64_t processed = 0;
  // The callback changes `result`, `written` and `processed` without a lock, so it relies on being
  // called for one folder at a time. `i` is the index in `folders`, whatever order the writes
  // finish in.
  platform::fan_out(folders, concurrency, write_folder,
                    [&](std::size_t i, Result<FolderOutcome> r) {
                      FolderOutcome o = r.ok() ? std::move(r).value() : FolderOutcome{false, r.error()};
                      if (o.ok) {
                        ++result.success;
                        written[i] = true;
                        // A warning adds an entry to `errors` while the folder counts as a
                        // success, so `errors` can be longer than `failed`.
                        if (!o.error.empty()) {
                          const FolderFile& first = folders[i].files.front();
                          result.errors.push_back({first.id, first.path, std::move(o.error)});
                        }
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

  // The undo state holds the folders this write changed; a write that changed none leaves the
  // earlier one in place.
  UndoState snapshot;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    // Folders that failed are left out, as their sidecars need no undoing. Moving the entry is
    // fine here because the writes are over.
    if (written[i]) snapshot.entries.push_back(std::move(folders[i].previous.entry));
  }
  if (!snapshot.entries.empty()) {
    snapshot.books_count = snapshot.entries.size();
    snapshot.timestamp = now_seconds();
    // Taken before the snapshot is moved away, for the log line.
    const std::size_t kept = snapshot.entries.size();
    replace_undo_state(std::move(snapshot));
    platform::log::line("   💾 Saved undo state for " + std::to_string(kept) + " book folders");
  } else {
    platform::log::line("   💾 Nothing written; the undo state stays as it was");
  }

  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // A measured time of 0 gives infinity, or NaN with no successes; `fixed` has texts for both.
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
  // A clock set back since the write gives age 0 instead of a wrapped, huge one. The undo is
  // offered at an age of 3599 seconds and no longer at 3600; undo_last_write itself does not test
  // the age.
  const std::uint64_t age = now > state.timestamp ? now - state.timestamp : 0;
  return {!state.entries.empty() && age < 3600, state.books_count, state.timestamp, age};
}

Result<UndoStatus> get_undo_status() {
  UndoSlot& slot = undo_slot();
  std::lock_guard<std::mutex> lock(slot.mu);
  return undo_status_at(slot.state, now_seconds());
}

Result<UndoResult> undo_last_write(const events::Window& window) {
  auto lock = WriteLock::take();
  if (!lock.ok()) return Err{lock.error()};
  UndoState taken;
  {
    UndoSlot& slot = undo_slot();
    std::lock_guard<std::mutex> guard(slot.mu);
    // Taking the state out empties the slot, so the same entries cannot be undone twice. It
    // happens after the write lock is held: an undo refused by the lock leaves the state in place.
    taken = std::exchange(slot.state, UndoState{});
  }
  if (taken.entries.empty()) return Err{"No write operation to undo"};
  const std::uint64_t n = taken.entries.size();
  const std::string count = std::to_string(n);
  const auto ev = events::kUndoProgress;
  platform::log::line("⏪ UNDO: Restoring " + count + " book folders...");
  progress(window, ev, "undoing", "Undoing changes to " + count + " book folders...", 0, n);

  UndoResult out;
  std::vector<UndoEntry> failed;
  for (std::uint64_t i = 1; i <= n; ++i) {
    UndoEntry& entry = taken.entries[i - 1];
    if (auto error = restore(entry, out)) {
      ++out.failed;
      out.errors.push_back((stdfs::path(entry.folder) / kSidecar).string() + ": " + *error);
      // Moved only after the message above has used the entry's folder.
      failed.push_back(std::move(entry));
    } else {
      ++out.success;
    }
    if (i % 50 == 0 || i == n) {
      progress(window, ev, "undoing", "Restoring... " + std::to_string(i) + "/" + count, i, n);
    }
  }
  // What could not be put back stays on offer (a full disk, say): nothing else can hold it.
  if (!failed.empty()) {
    UndoSlot& slot = undo_slot();
    std::lock_guard<std::mutex> guard(slot.mu);
    // A state stored in the meantime wins; the failed entries are then dropped and kept_for_retry
    // stays 0.
    if (slot.state.entries.empty()) {
      out.kept_for_retry = failed.size();
      // The original timestamp is kept, so a retry does not extend the hour in which the undo is
      // offered. The count is set before the move empties `failed`.
      slot.state = UndoState{std::move(failed), taken.timestamp, out.kept_for_retry};
    }
  }
  progress(window, ev, "complete",
           "Undo complete: " + std::to_string(out.restored) + " restored, " + std::to_string(out.deleted) +
               " deleted",
           n, n);
  platform::log::line("✅ UNDO COMPLETE: " + std::to_string(out.restored) + " restored, " +
                      std::to_string(out.deleted) + " deleted, " + std::to_string(out.failed) + " failed");
  if (out.kept_for_retry > 0) {
    platform::log::line("   ↩️ " + std::to_string(out.kept_for_retry) +
                        " book folders could not be restored and stay in the undo state; run the undo again");
  }
  return out;
}

// Takes no write lock, so it can answer while a write or an undo runs.
platform::Result<tag_inspector::RawTags> inspect_file_tags(const std::string& file_path) {
  return tag_inspector::inspect_file_tags(file_path);
}

}  // namespace commands::tags
