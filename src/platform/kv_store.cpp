#include "platform/kv_store.h"

#include <sqlite3.h>

#include <array>
#include <atomic>
#include <functional>
#include <unordered_map>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace platform {
namespace {

// Layout: one table, kv(k BLOB PRIMARY KEY, v BLOB), clustered on the key (WITHOUT ROWID) so
// a look-up or a prefix scan is one B-tree descent. Keys are always bound as BLOBs: SQLite
// then compares them with memcmp, which is the unsigned byte order callers rely on.
constexpr const char* kFileName = "store.sqlite3";
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS kv(k BLOB PRIMARY KEY NOT NULL, v BLOB NOT NULL) WITHOUT ROWID";

// sqlite3_bind_blob with a null pointer binds NULL, so empty blobs need a real address.
const char kEmpty[1] = {0};

Err sqlite_error(sqlite3* db, std::string_view what) {
  return Err{std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory")};
}

// One SQLite connection with its prepared statements. Used by one thread at a time.
struct Conn {
  sqlite3* db = nullptr;
  sqlite3_stmt* get = nullptr;
  sqlite3_stmt* put = nullptr;
  sqlite3_stmt* del = nullptr;
  sqlite3_stmt* clear = nullptr;
  sqlite3_stmt* count = nullptr;
  sqlite3_stmt* scan_bounded = nullptr;
  sqlite3_stmt* scan_open = nullptr;

  ~Conn() {
    for (sqlite3_stmt* s : {get, put, del, clear, count, scan_bounded, scan_open}) sqlite3_finalize(s);
    sqlite3_close_v2(db);
  }
};

// Resets a statement after use so it releases its read snapshot and can be bound again.
struct StmtGuard {
  sqlite3_stmt* s;
  ~StmtGuard() {
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
  }
};

Status exec(sqlite3* db, const std::string& sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string text = msg ? msg : sqlite3_errmsg(db);
    sqlite3_free(msg);
    return Err{"Failed to set up the store: " + text};
  }
  return {};
}

Status prepare(sqlite3* db, const char* sql, sqlite3_stmt** out) {
  if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, out, nullptr) != SQLITE_OK) {
    return sqlite_error(db, "Failed to prepare a store statement");
  }
  return {};
}

void bind_blob(sqlite3_stmt* s, int i, std::string_view bytes) {
  sqlite3_bind_blob64(s, i, bytes.empty() ? kEmpty : bytes.data(), bytes.size(), SQLITE_STATIC);
}

std::string column_bytes(sqlite3_stmt* s, int i) {
  const void* p = sqlite3_column_blob(s, i);
  int n = sqlite3_column_bytes(s, i);
  return p ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}

// SQLite's allocation statistics take one process-wide mutex on every allocation, which halves
// the throughput of concurrent readers. Nothing here reads them, so they are turned off before
// SQLite starts (a no-op when something else in the process has started it already).
void configure_sqlite_once() {
  static std::once_flag once;
  std::call_once(once, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

Result<std::unique_ptr<Conn>> connect(const std::filesystem::path& file, const KvOptions& opt,
                                      bool writer) {
  configure_sqlite_once();
  auto c = std::make_unique<Conn>();
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(file.c_str(), &c->db, flags, nullptr) != SQLITE_OK) {
    return sqlite_error(c->db, "Failed to open the store");
  }
  sqlite3_extended_result_codes(c->db, 1);
  sqlite3_busy_timeout(c->db, opt.busy_timeout_ms);
  if (writer) {
    // The journal mode is stored in the file; setting it once is enough.
    sqlite3_stmt* s = nullptr;
    if (auto st = prepare(c->db, "PRAGMA journal_mode=WAL", &s); !st) return Err{st.error()};
    int rc = sqlite3_step(s);
    std::string mode =
        rc == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(s, 0)) : "";
    sqlite3_finalize(s);
    if (mode != "wal") return sqlite_error(c->db, "Failed to switch the store to WAL");
  }
  std::int64_t cache = writer ? opt.cache_bytes : opt.reader_cache_bytes;
  std::string pragmas = "PRAGMA synchronous=NORMAL; PRAGMA cache_size=-" +
                        std::to_string(cache / 1024) +
                        "; PRAGMA journal_size_limit=67108864;";
  // The background thread checkpoints; without it SQLite does so after 1000 pages.
  if (opt.flush_interval_ms > 0) pragmas += " PRAGMA wal_autocheckpoint=0;";
  if (writer) pragmas += std::string(" ") + kSchema + ";";
  if (auto st = exec(c->db, pragmas); !st) return Err{st.error()};
  Status st = prepare(c->db, "SELECT v FROM kv WHERE k = ?1", &c->get);
  if (st) st = prepare(c->db, "INSERT INTO kv(k, v) VALUES(?1, ?2) ON CONFLICT(k) DO UPDATE SET v = excluded.v", &c->put);
  if (st) st = prepare(c->db, "DELETE FROM kv WHERE k = ?1", &c->del);
  if (st) st = prepare(c->db, "DELETE FROM kv", &c->clear);
  if (st) st = prepare(c->db, "SELECT count(*) FROM kv", &c->count);
  if (st) st = prepare(c->db, "SELECT k, v FROM kv WHERE k >= ?1 AND k < ?2 ORDER BY k", &c->scan_bounded);
  if (st) st = prepare(c->db, "SELECT k, v FROM kv WHERE k >= ?1 ORDER BY k", &c->scan_open);
  if (!st) return Err{st.error()};
  return c;
}

// Reading connections of one store. Each thread that reads keeps one (see Lease) until it
// ends; the pool owns them all and closes them when the store closes.
struct ReaderPool {
  std::mutex mu;
  std::vector<std::unique_ptr<Conn>> owned;
  std::vector<Conn*> idle;  // owned, and held by no living thread
};

// A thread's hold on one store's reading connection; ids are never reused, so a lease of a
// closed store is never looked up again.
struct Lease {
  std::uint64_t id;
  Conn* conn;
  std::weak_ptr<ReaderPool> pool;
};

struct Leases {
  std::vector<Lease> list;
  ~Leases() {
    for (const Lease& l : list) {
      if (auto pool = l.pool.lock()) {
        std::lock_guard<std::mutex> lock(pool->mu);
        pool->idle.push_back(l.conn);
      }
    }
  }
};

thread_local Leases tls_leases;
std::atomic<std::uint64_t> next_store_id{1};

// Writes not yet committed, in shards so that concurrent readers and writers rarely meet.
// Each entry carries a version so that a flush removes only what it committed; a removed key
// stays in the buffer as an entry marked `removed` until its deletion is committed.
struct PendingEntry {
  std::string value;
  std::uint64_t version;
  bool removed = false;
};

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct Shard {
  std::mutex mu;
  std::unordered_map<std::string, PendingEntry, StringHash, std::equal_to<>> map;
};

constexpr std::size_t kShards = 64;
// Pending bytes beyond which the background thread flushes at once instead of waiting.
constexpr std::int64_t kEarlyFlushBytes = 32 << 20;

}  // namespace

struct KvStore::Impl {
  std::filesystem::path file;
  KvOptions options;
  std::uint64_t id = 0;

  // Commits and clears go through one connection under a mutex: SQLite admits one writer at
  // a time anyway, and queueing here avoids its sleep-and-retry busy handler.
  std::mutex write_mu;
  std::unique_ptr<Conn> writer;
  sqlite3_stmt* begin = nullptr;
  sqlite3_stmt* commit = nullptr;
  sqlite3_stmt* rollback = nullptr;

  std::shared_ptr<ReaderPool> readers;

  // Write-back buffer: a put lands here and is visible to every reader at once; the
  // background thread commits the buffer in one transaction per interval.
  std::array<Shard, kShards> shards;
  std::atomic<std::uint64_t> next_version{1};
  std::atomic<std::int64_t> pending_bytes{0};  // changed only under the key's shard lock
  std::atomic<bool> dirty{false};  // committed since the last checkpoint

  // Set while the database refuses writes (the last commit or clear failed): puts are then
  // refused with that error instead of piling up in memory as if they would be kept. Cleared
  // by the next write that goes through.
  std::atomic<bool> failing{false};
  std::mutex failure_mu;
  std::string failure;

  std::mutex flush_mu;
  std::condition_variable flush_cv;
  bool stopping = false;
  std::thread flush_thread;

  ~Impl() {
    for (sqlite3_stmt* st : {begin, commit, rollback}) sqlite3_finalize(st);
  }

  bool buffered() const { return options.flush_interval_ms > 0; }

  Shard& shard_of(std::string_view key) { return shards[StringHash{}(key) % kShards]; }

  // This thread's reading connection, made (or taken from a finished thread) on first use.
  Result<Conn*> reader() const {
    for (const Lease& l : tls_leases.list) {
      if (l.id == id) return l.conn;
    }
    std::erase_if(tls_leases.list, [](const Lease& l) { return l.pool.expired(); });
    Conn* c = nullptr;
    {
      std::lock_guard<std::mutex> lock(readers->mu);
      if (!readers->idle.empty()) {
        c = readers->idle.back();
        readers->idle.pop_back();
      }
    }
    if (!c) {
      auto made = connect(file, options, false);
      if (!made) return Err{made.error()};
      c = made.value().get();
      std::lock_guard<std::mutex> lock(readers->mu);
      readers->owned.push_back(std::move(made.value()));
    }
    tls_leases.list.push_back({id, c, readers});
    return c;
  }

  // Inserts one row with the writer; the caller holds write_mu.
  Status put_row(std::string_view key, std::string_view value) {
    StmtGuard g{writer->put};
    bind_blob(writer->put, 1, key);
    bind_blob(writer->put, 2, value);
    if (sqlite3_step(writer->put) != SQLITE_DONE) return sqlite_error(writer->db, "Failed to write the store");
    dirty.store(true, std::memory_order_relaxed);
    return {};
  }

  // Deletes one row with the writer; the caller holds write_mu.
  Status delete_row(std::string_view key) {
    StmtGuard g{writer->del};
    bind_blob(writer->del, 1, key);
    if (sqlite3_step(writer->del) != SQLITE_DONE) return sqlite_error(writer->db, "Failed to write the store");
    dirty.store(true, std::memory_order_relaxed);
    return {};
  }

  // Records the outcome of a write to the database and passes it on.
  Status note(Status st) {
    if (st) {
      failing.store(false, std::memory_order_release);
    } else {
      std::lock_guard<std::mutex> lock(failure_mu);
      failure = st.error();
      failing.store(true, std::memory_order_release);
    }
    return st;
  }

  Status step_once(sqlite3_stmt* st, std::string_view what) {
    StmtGuard g{st};
    if (sqlite3_step(st) != SQLITE_DONE) return sqlite_error(writer->db, what);
    return {};
  }

  // Commits the buffered writes in one transaction, then drops from the buffer the entries
  // that were not overwritten meanwhile. On failure the buffer keeps everything.
  Status commit_pending() {
    std::lock_guard<std::mutex> lock(write_mu);
    return note(commit_locked());
  }

  // commit_pending without the lock and the bookkeeping. After a failure it runs even with
  // nothing buffered: an empty transaction tells whether the database takes writes again.
  Status commit_locked() {
    struct Item {
      std::string key, value;
      std::uint64_t version;
      std::size_t shard;
      bool removed;
    };
    std::vector<Item> batch;
    for (std::size_t i = 0; i < kShards; ++i) {
      std::lock_guard<std::mutex> sl(shards[i].mu);
      for (const auto& [k, e] : shards[i].map) batch.push_back({k, e.value, e.version, i, e.removed});
    }
    if (batch.empty() && !failing.load(std::memory_order_acquire)) return {};
    if (auto st = step_once(begin, "Failed to write the store"); !st) return st;
    for (const Item& it : batch) {
      if (auto st = it.removed ? delete_row(it.key) : put_row(it.key, it.value); !st) {
        (void)step_once(rollback, "Failed to roll back");
        return st;
      }
    }
    if (auto st = step_once(commit, "Failed to write the store"); !st) {
      (void)step_once(rollback, "Failed to roll back");
      return st;
    }
    for (const Item& it : batch) {
      Shard& sh = shards[it.shard];
      std::lock_guard<std::mutex> sl(sh.mu);
      auto found = sh.map.find(it.key);
      if (found != sh.map.end() && found->second.version == it.version) {
        pending_bytes.fetch_sub(static_cast<std::int64_t>(found->first.size() + found->second.value.size()));
        sh.map.erase(found);
      }
    }
    return {};
  }

  // Copies the journal into the database file (without waiting for readers).
  Status checkpoint() {
    std::lock_guard<std::mutex> lock(write_mu);
    if (!dirty.exchange(false)) return {};
    int rc = sqlite3_wal_checkpoint_v2(writer->db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                       nullptr);
    if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
      dirty.store(true);
      return sqlite_error(writer->db, "Failed to flush the store");
    }
    return {};
  }

  Status flush_all() {
    Status st = commit_pending();
    Status cp = checkpoint();
    return st ? cp : st;
  }

  // Flushes once per interval, or early when the buffer grows large; after a failure it
  // waits the whole interval before trying again.
  void flush_loop() {
    std::unique_lock<std::mutex> lock(flush_mu);
    bool failed = false;
    while (!stopping) {
      flush_cv.wait_for(lock, std::chrono::milliseconds(options.flush_interval_ms), [&] {
        return stopping || (!failed && pending_bytes.load() > kEarlyFlushBytes);
      });
      lock.unlock();
      failed = !flush_all().ok();
      lock.lock();
    }
  }
};

KvStore::KvStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

KvStore::~KvStore() {
  if (impl_->flush_thread.joinable()) {
    {
      std::lock_guard<std::mutex> lock(impl_->flush_mu);
      impl_->stopping = true;
    }
    impl_->flush_cv.notify_all();
    impl_->flush_thread.join();
  }
  (void)impl_->flush_all();
}

Result<std::shared_ptr<KvStore>> KvStore::open(const std::filesystem::path& folder,
                                               KvOptions options) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Err{"Failed to create the store folder: " + ec.message()};
  auto impl = std::make_unique<Impl>();
  impl->file = folder / kFileName;
  impl->options = options;
  impl->id = next_store_id.fetch_add(1);
  impl->readers = std::make_shared<ReaderPool>();
  auto writer = connect(impl->file, options, true);
  if (!writer) return Err{writer.error()};
  impl->writer = std::move(writer.value());
  sqlite3* db = impl->writer->db;
  Status st = prepare(db, "BEGIN IMMEDIATE", &impl->begin);
  if (st) st = prepare(db, "COMMIT", &impl->commit);
  if (st) st = prepare(db, "ROLLBACK", &impl->rollback);
  if (!st) return Err{st.error()};
  std::shared_ptr<KvStore> store(new KvStore(std::move(impl)));
  if (options.flush_interval_ms > 0) {
    Impl* p = store->impl_.get();
    p->flush_thread = std::thread([p] { p->flush_loop(); });
  }
  return store;
}

Result<std::optional<std::string>> KvStore::get(std::string_view key) const {
  if (impl_->buffered()) {
    Shard& sh = impl_->shard_of(key);
    std::lock_guard<std::mutex> lock(sh.mu);
    auto found = sh.map.find(key);
    if (found != sh.map.end()) {
      if (found->second.removed) return std::optional<std::string>();
      return std::optional<std::string>(found->second.value);
    }
  }
  auto conn = impl_->reader();
  if (!conn) return Err{conn.error()};
  Conn& c = *conn.value();
  StmtGuard g{c.get};
  bind_blob(c.get, 1, key);
  int rc = sqlite3_step(c.get);
  if (rc == SQLITE_ROW) return std::optional<std::string>(column_bytes(c.get, 0));
  if (rc == SQLITE_DONE) return std::optional<std::string>();
  return sqlite_error(c.db, "Failed to read the store");
}

Status KvStore::put(std::string_view key, std::string_view value) {
  if (!impl_->buffered()) {
    std::lock_guard<std::mutex> lock(impl_->write_mu);
    return impl_->put_row(key, value);
  }
  if (impl_->failing.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(impl_->failure_mu);
    return Err{impl_->failure};
  }
  std::uint64_t version = impl_->next_version.fetch_add(1, std::memory_order_relaxed);
  Shard& sh = impl_->shard_of(key);
  std::int64_t total;
  {
    std::lock_guard<std::mutex> lock(sh.mu);
    auto found = sh.map.find(key);
    std::int64_t delta;
    if (found == sh.map.end()) {
      sh.map.emplace(std::string(key), PendingEntry{std::string(value), version});
      delta = static_cast<std::int64_t>(key.size() + value.size());
    } else {
      delta = static_cast<std::int64_t>(value.size()) -
              static_cast<std::int64_t>(found->second.value.size());
      found->second.value.assign(value);
      found->second.version = version;
      found->second.removed = false;
    }
    total = impl_->pending_bytes.fetch_add(delta) + delta;
  }
  if (total > kEarlyFlushBytes) impl_->flush_cv.notify_one();
  return {};
}

Status KvStore::remove(std::string_view key) {
  if (!impl_->buffered()) {
    std::lock_guard<std::mutex> lock(impl_->write_mu);
    return impl_->delete_row(key);
  }
  if (impl_->failing.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(impl_->failure_mu);
    return Err{impl_->failure};
  }
  std::uint64_t version = impl_->next_version.fetch_add(1, std::memory_order_relaxed);
  Shard& sh = impl_->shard_of(key);
  std::lock_guard<std::mutex> lock(sh.mu);
  auto found = sh.map.find(key);
  if (found == sh.map.end()) {
    sh.map.emplace(std::string(key), PendingEntry{std::string(), version, true});
    impl_->pending_bytes.fetch_add(static_cast<std::int64_t>(key.size()));
  } else {
    impl_->pending_bytes.fetch_sub(static_cast<std::int64_t>(found->second.value.size()));
    found->second.value.clear();
    found->second.version = version;
    found->second.removed = true;
  }
  return {};
}

Status KvStore::clear() {
  std::lock_guard<std::mutex> lock(impl_->write_mu);
  for (Shard& sh : impl_->shards) {
    std::lock_guard<std::mutex> sl(sh.mu);
    for (const auto& [k, e] : sh.map) {
      impl_->pending_bytes.fetch_sub(static_cast<std::int64_t>(k.size() + e.value.size()));
    }
    sh.map.clear();
  }
  Status st = impl_->step_once(impl_->writer->clear, "Failed to clear the store");
  if (st) impl_->dirty.store(true, std::memory_order_relaxed);
  return impl_->buffered() ? impl_->note(st) : st;
}

Result<std::uint64_t> KvStore::count() const {
  if (auto st = impl_->commit_pending(); !st) return Err{st.error()};
  auto conn = impl_->reader();
  if (!conn) return Err{conn.error()};
  Conn& c = *conn.value();
  StmtGuard g{c.count};
  if (sqlite3_step(c.count) != SQLITE_ROW) return sqlite_error(c.db, "Failed to count the store");
  return static_cast<std::uint64_t>(sqlite3_column_int64(c.count, 0));
}

Result<std::vector<std::pair<std::string, std::string>>> KvStore::scan_prefix(
    std::string_view prefix) const {
  if (auto st = impl_->commit_pending(); !st) return Err{st.error()};
  auto conn = impl_->reader();
  if (!conn) return Err{conn.error()};
  Conn& c = *conn.value();
  std::optional<std::string> upper = prefix_upper_bound(prefix);
  sqlite3_stmt* s = upper ? c.scan_bounded : c.scan_open;
  std::vector<std::pair<std::string, std::string>> rows;
  StmtGuard g{s};
  bind_blob(s, 1, prefix);
  if (upper) bind_blob(s, 2, *upper);
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) rows.emplace_back(column_bytes(s, 0), column_bytes(s, 1));
  if (rc != SQLITE_DONE) return sqlite_error(c.db, "Failed to scan the store");
  return rows;
}

Status KvStore::flush() { return impl_->flush_all(); }

std::optional<std::string> KvStore::prefix_upper_bound(std::string_view prefix) {
  std::string upper(prefix);
  while (!upper.empty() && static_cast<unsigned char>(upper.back()) == 0xFF) upper.pop_back();
  if (upper.empty()) return std::nullopt;
  upper.back() = static_cast<char>(static_cast<unsigned char>(upper.back()) + 1);
  return upper;
}

}  // namespace platform
