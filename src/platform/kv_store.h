// An embedded, persistent, ordered byte store on SQLite (WAL journal, one WITHOUT ROWID table
// of BLOB keys and values). Keys sort by unsigned byte order and have no length limit.
// Any number of threads may use one KvStore at once. Reads run in parallel on per-thread
// connections. A put lands in an in-memory write-back buffer, visible at once to every reader
// of this KvStore; a background thread commits the buffer in one transaction and checkpoints
// the journal about once a second, so a put never waits for SQLite's locks or the disk. A
// crash loses at most the last interval of writes; closing the store commits everything. While
// commits fail, puts are refused rather than buffered. Values read are kept in memory (see
// KvOptions::memory_cache_bytes); another process's commits show within one interval.
// The store heals: a damaged file (SQLite reports it corrupt or not a database) is moved aside
// as "store.sqlite3.damaged-<time>" and a fresh one is started, with a log line; a file deleted
// or replaced under the running process is opened anew before the next write; a file or folder
// that cannot be written is opened read-only (reads work, writes fail with SQLite's reason).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace platform {

struct KvOptions {
  // Page cache of the writing connection, and of each reading connection. Large per-reader
  // caches make concurrent reads much slower (every reader fills its own copy through the
  // allocator); readers share the operating system's file cache instead.
  std::int64_t cache_bytes = 64ll * 1024 * 1024;
  std::int64_t reader_cache_bytes = 2ll * 1024 * 1024;
  // Address space each reading connection maps the file with (0: plain reads).
  std::int64_t mmap_bytes = 256ll * 1024 * 1024;
  // Background commit and checkpoint period. 0: no buffer and no thread; each put is its own
  // transaction and SQLite checkpoints by itself.
  int flush_interval_ms = 1000;
  int busy_timeout_ms = 5000;                     // wait for another process's lock
  // Values read are kept in memory up to about this many bytes (keys included), so that
  // repeated reads cost no database call. Only with a background thread (flush_interval_ms >
  // 0), which drops them all when another process commits; 0 keeps none.
  std::int64_t memory_cache_bytes = 64ll * 1024 * 1024;
};

class KvStore {
 public:
  // Opens (creating when missing) the store kept in `folder`, creating the folder too.
  // Fails with SQLite's message when the folder or database cannot be opened even read-only.
  static Result<std::shared_ptr<KvStore>> open(const std::filesystem::path& folder,
                                               KvOptions options = {});
  ~KvStore();
  KvStore(const KvStore&) = delete;
  KvStore& operator=(const KvStore&) = delete;

  // The value under key; absent when there is none; an error when the store fails.
  Result<std::optional<std::string>> get(std::string_view key) const;
  // Stores value under key, replacing any previous value. Buffered, it fails only while the
  // database refuses writes (the last commit failed), with that commit's error.
  Status put(std::string_view key, std::string_view value);
  // Removes the entry under key, if any; buffered like put, with the same failure.
  Status remove(std::string_view key);
  // Removes every entry, buffered ones included.
  Status clear();
  // Number of entries (commits the buffer first).
  Result<std::uint64_t> count() const;
  // Every (key, value) whose key begins with prefix, ascending by key (commits the buffer
  // first).
  Result<std::vector<std::pair<std::string, std::string>>> scan_prefix(
      std::string_view prefix) const;
  // Commits the buffer and checkpoints now (the background thread does this anyway).
  Status flush();

  // The smallest byte string greater than every string that begins with prefix, or absent
  // when there is none (the prefix is empty or all 0xFF bytes).
  static std::optional<std::string> prefix_upper_bound(std::string_view prefix);

  struct Impl;

 private:
  explicit KvStore(std::unique_ptr<Impl> impl);
  // put (removed false) or remove (removed true), buffered or written at once.
  Status write_entry(std::string_view key, std::string_view value, bool removed);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
