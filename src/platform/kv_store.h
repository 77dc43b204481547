// An embedded, persistent, ordered byte store on SQLite (WAL journal, one WITHOUT ROWID table
// of BLOB keys and values). Keys sort by unsigned byte order and have no length limit.
// Any number of threads may use one KvStore at once: reads run in parallel on per-thread
// connections, writes are serialised in-process, and a background thread checkpoints the
// journal into the database about once a second, so a put never waits for the disk.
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
  std::int64_t cache_bytes = 64ll * 1024 * 1024;  // page cache per connection
  int flush_interval_ms = 1000;                   // background checkpoint period; 0 = none
  int busy_timeout_ms = 5000;                     // wait for another process's lock
};

class KvStore {
 public:
  // Opens (creating when missing) the store kept in `folder`, creating the folder too.
  // Fails with SQLite's message when the folder or database cannot be opened.
  static Result<std::shared_ptr<KvStore>> open(const std::filesystem::path& folder,
                                               KvOptions options = {});
  ~KvStore();
  KvStore(const KvStore&) = delete;
  KvStore& operator=(const KvStore&) = delete;

  // The value under key; absent when there is none; an error when the store fails.
  Result<std::optional<std::string>> get(std::string_view key) const;
  // Stores value under key, replacing any previous value.
  Status put(std::string_view key, std::string_view value);
  // Removes every entry.
  Status clear();
  // Number of entries.
  Result<std::uint64_t> count() const;
  // Every (key, value) whose key begins with prefix, ascending by key.
  Result<std::vector<std::pair<std::string, std::string>>> scan_prefix(
      std::string_view prefix) const;
  // Writes the journal into the database file now (the background thread does this anyway).
  Status flush();

  // The smallest byte string greater than every string that begins with prefix, or absent
  // when there is none (the prefix is empty or all 0xFF bytes).
  static std::optional<std::string> prefix_upper_bound(std::string_view prefix);

  struct Impl;

 private:
  explicit KvStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
