#include "platform/kv_store.h"

#include <sqlite3.h>

#include <atomic>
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
  sqlite3_stmt* clear = nullptr;
  sqlite3_stmt* count = nullptr;
  sqlite3_stmt* scan_bounded = nullptr;
  sqlite3_stmt* scan_open = nullptr;

  ~Conn() {
    for (sqlite3_stmt* s : {get, put, clear, count, scan_bounded, scan_open}) sqlite3_finalize(s);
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

Result<std::unique_ptr<Conn>> connect(const std::filesystem::path& file, const KvOptions& opt,
                                      bool first) {
  auto c = std::make_unique<Conn>();
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(file.c_str(), &c->db, flags, nullptr) != SQLITE_OK) {
    return sqlite_error(c->db, "Failed to open the store");
  }
  sqlite3_extended_result_codes(c->db, 1);
  sqlite3_busy_timeout(c->db, opt.busy_timeout_ms);
  if (first) {
    // The journal mode is stored in the file; setting it once is enough.
    sqlite3_stmt* s = nullptr;
    if (auto st = prepare(c->db, "PRAGMA journal_mode=WAL", &s); !st) return Err{st.error()};
    int rc = sqlite3_step(s);
    std::string mode =
        rc == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(s, 0)) : "";
    sqlite3_finalize(s);
    if (mode != "wal") return sqlite_error(c->db, "Failed to switch the store to WAL");
  }
  std::string pragmas = "PRAGMA synchronous=NORMAL; PRAGMA cache_size=-" +
                        std::to_string(opt.cache_bytes / 1024) +
                        "; PRAGMA journal_size_limit=67108864;";
  // The background thread checkpoints; without it SQLite does so after 1000 pages.
  if (opt.flush_interval_ms > 0) pragmas += " PRAGMA wal_autocheckpoint=0;";
  if (first) pragmas += std::string(" ") + kSchema + ";";
  if (auto st = exec(c->db, pragmas); !st) return Err{st.error()};
  Status st = prepare(c->db, "SELECT v FROM kv WHERE k = ?1", &c->get);
  if (st) st = prepare(c->db, "INSERT INTO kv(k, v) VALUES(?1, ?2) ON CONFLICT(k) DO UPDATE SET v = excluded.v", &c->put);
  if (st) st = prepare(c->db, "DELETE FROM kv", &c->clear);
  if (st) st = prepare(c->db, "SELECT count(*) FROM kv", &c->count);
  if (st) st = prepare(c->db, "SELECT k, v FROM kv WHERE k >= ?1 AND k < ?2 ORDER BY k", &c->scan_bounded);
  if (st) st = prepare(c->db, "SELECT k, v FROM kv WHERE k >= ?1 ORDER BY k", &c->scan_open);
  if (!st) return Err{st.error()};
  return c;
}

}  // namespace

struct KvStore::Impl {
  std::filesystem::path file;
  KvOptions options;

  // Writes go through one connection under a mutex: SQLite admits one writer at a time
  // anyway, and queueing here avoids its sleep-and-retry busy handler.
  std::mutex write_mu;
  std::unique_ptr<Conn> writer;

  // Idle reader connections. A reader takes one, uses it, and puts it back.
  mutable std::mutex pool_mu;
  mutable std::vector<std::unique_ptr<Conn>> idle;

  // Background checkpoint, on its own connection.
  std::mutex flusher_mu;
  std::unique_ptr<Conn> flusher;
  std::atomic<bool> dirty{false};
  std::mutex flush_mu;
  std::condition_variable flush_cv;
  bool stopping = false;
  std::thread flush_thread;

  Result<std::unique_ptr<Conn>> acquire() const {
    {
      std::lock_guard<std::mutex> lock(pool_mu);
      if (!idle.empty()) {
        auto c = std::move(idle.back());
        idle.pop_back();
        return c;
      }
    }
    return connect(file, options, false);
  }

  void release(std::unique_ptr<Conn> c) const {
    std::lock_guard<std::mutex> lock(pool_mu);
    idle.push_back(std::move(c));
  }

  Status checkpoint() {
    std::lock_guard<std::mutex> lock(flusher_mu);
    dirty.store(false);
    int rc = sqlite3_wal_checkpoint_v2(flusher->db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                       nullptr);
    if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
      dirty.store(true);
      return sqlite_error(flusher->db, "Failed to flush the store");
    }
    return {};
  }

  void flush_loop() {
    std::unique_lock<std::mutex> lock(flush_mu);
    while (!stopping) {
      flush_cv.wait_for(lock, std::chrono::milliseconds(options.flush_interval_ms));
      if (stopping) break;
      if (dirty.load()) {
        lock.unlock();
        (void)checkpoint();
        lock.lock();
      }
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
  if (impl_->flusher && impl_->dirty.load()) (void)impl_->checkpoint();
}

Result<std::shared_ptr<KvStore>> KvStore::open(const std::filesystem::path& folder,
                                               KvOptions options) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Err{"Failed to create the store folder: " + ec.message()};
  auto impl = std::make_unique<Impl>();
  impl->file = folder / kFileName;
  impl->options = options;
  auto writer = connect(impl->file, options, true);
  if (!writer) return Err{writer.error()};
  impl->writer = std::move(writer.value());
  auto flusher = connect(impl->file, options, false);
  if (!flusher) return Err{flusher.error()};
  impl->flusher = std::move(flusher.value());
  std::shared_ptr<KvStore> store(new KvStore(std::move(impl)));
  if (options.flush_interval_ms > 0) {
    Impl* p = store->impl_.get();
    p->flush_thread = std::thread([p] { p->flush_loop(); });
  }
  return store;
}

Result<std::optional<std::string>> KvStore::get(std::string_view key) const {
  auto conn = impl_->acquire();
  if (!conn) return Err{conn.error()};
  Conn& c = *conn.value();
  std::optional<std::string> out;
  int rc;
  {
    StmtGuard g{c.get};
    bind_blob(c.get, 1, key);
    rc = sqlite3_step(c.get);
    if (rc == SQLITE_ROW) out = column_bytes(c.get, 0);
  }
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    Err e = sqlite_error(c.db, "Failed to read the store");
    impl_->release(std::move(conn.value()));
    return e;
  }
  impl_->release(std::move(conn.value()));
  return out;
}

Status KvStore::put(std::string_view key, std::string_view value) {
  std::lock_guard<std::mutex> lock(impl_->write_mu);
  Conn& c = *impl_->writer;
  StmtGuard g{c.put};
  bind_blob(c.put, 1, key);
  bind_blob(c.put, 2, value);
  if (sqlite3_step(c.put) != SQLITE_DONE) return sqlite_error(c.db, "Failed to write the store");
  impl_->dirty.store(true, std::memory_order_relaxed);
  return {};
}

Status KvStore::clear() {
  std::lock_guard<std::mutex> lock(impl_->write_mu);
  Conn& c = *impl_->writer;
  StmtGuard g{c.clear};
  if (sqlite3_step(c.clear) != SQLITE_DONE) return sqlite_error(c.db, "Failed to clear the store");
  impl_->dirty.store(true, std::memory_order_relaxed);
  return {};
}

Result<std::uint64_t> KvStore::count() const {
  auto conn = impl_->acquire();
  if (!conn) return Err{conn.error()};
  Conn& c = *conn.value();
  std::optional<std::uint64_t> n;
  {
    StmtGuard g{c.count};
    if (sqlite3_step(c.count) == SQLITE_ROW) {
      n = static_cast<std::uint64_t>(sqlite3_column_int64(c.count, 0));
    }
  }
  Result<std::uint64_t> out = n ? Result<std::uint64_t>(*n)
                                : Result<std::uint64_t>(sqlite_error(c.db, "Failed to count the store"));
  impl_->release(std::move(conn.value()));
  return out;
}

Result<std::vector<std::pair<std::string, std::string>>> KvStore::scan_prefix(
    std::string_view prefix) const {
  auto conn = impl_->acquire();
  if (!conn) return Err{conn.error()};
  Conn& c = *conn.value();
  std::optional<std::string> upper = prefix_upper_bound(prefix);
  sqlite3_stmt* s = upper ? c.scan_bounded : c.scan_open;
  std::vector<std::pair<std::string, std::string>> rows;
  int rc;
  {
    StmtGuard g{s};
    bind_blob(s, 1, prefix);
    if (upper) bind_blob(s, 2, *upper);
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      rows.emplace_back(column_bytes(s, 0), column_bytes(s, 1));
    }
  }
  Result<std::vector<std::pair<std::string, std::string>>> out =
      rc == SQLITE_DONE ? decltype(out)(std::move(rows))
                        : decltype(out)(sqlite_error(c.db, "Failed to scan the store"));
  impl_->release(std::move(conn.value()));
  return out;
}

Status KvStore::flush() {
  return impl_->checkpoint();
}

std::optional<std::string> KvStore::prefix_upper_bound(std::string_view prefix) {
  std::string upper(prefix);
  while (!upper.empty() && static_cast<unsigned char>(upper.back()) == 0xFF) upper.pop_back();
  if (upper.empty()) return std::nullopt;
  upper.back() = static_cast<char>(static_cast<unsigned char>(upper.back()) + 1);
  return upper;
}

}  // namespace platform
