#include "platform/kv_store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <variant>

#include "platform/log.h"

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

// A failure of SQLite with its primary result code, so that callers can tell a damaged file
// from a busy or read-only one.
struct DbError {
  int code = SQLITE_OK;
  std::string text;
};

DbError db_error(sqlite3* db, std::string_view what) {
  if (!db) return {SQLITE_NOMEM, std::string(what) + ": out of memory"};
  return {sqlite3_errcode(db) & 0xff, std::string(what) + ": " + sqlite3_errmsg(db)};
}

// A value or a DbError, for use inside this file.
template <class T>
class DbResult {
 public:
  DbResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  DbResult(DbError e) : v_(std::in_place_index<1>, std::move(e)) {}
  explicit operator bool() const { return v_.index() == 0; }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const DbError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, DbError> v_;
};

bool is_damage(int code) { return code == SQLITE_CORRUPT || code == SQLITE_NOTADB; }

bool is_permission(int code) {
  return code == SQLITE_READONLY || code == SQLITE_CANTOPEN || code == SQLITE_PERM ||
         code == SQLITE_AUTH;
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

std::optional<DbError> exec(sqlite3* db, const std::string& sql) {
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    return db_error(db, "Failed to set up the store");
  }
  return std::nullopt;
}

std::optional<DbError> prepare(sqlite3* db, const char* sql, sqlite3_stmt** out) {
  if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, out, nullptr) != SQLITE_OK) {
    return db_error(db, "Failed to prepare a store statement");
  }
  return std::nullopt;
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

// How a connection opens the file.
enum class Access {
  kWriter,     // read-write, creates the file and the table
  kReader,     // read-write file, used for reads only
  kReadOnly,   // the file and its folder cannot be written; reads see the other processes' commits
  kImmutable,  // as kReadOnly where not even the journal's shared memory can be set up
};

std::string file_uri(const std::filesystem::path& file, Access access) {
  std::string uri = "file:";
  for (unsigned char c : file.string()) {
    if (c == '%' || c == '?' || c == '#') {
      static constexpr char kHex[] = "0123456789ABCDEF";
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    } else {
      uri += static_cast<char>(c);
    }
  }
  if (access == Access::kReadOnly) uri += "?mode=ro";
  if (access == Access::kImmutable) uri += "?mode=ro&immutable=1";
  return uri;
}

DbResult<std::unique_ptr<Conn>> connect(const std::filesystem::path& file,
                                               const KvOptions& opt, Access access) {
  configure_sqlite_once();
  auto c = std::make_unique<Conn>();
  const bool writable = access == Access::kWriter || access == Access::kReader;
  int flags = SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
              (writable ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY);
  if (sqlite3_open_v2(file_uri(file, access).c_str(), &c->db, flags, nullptr) != SQLITE_OK) {
    return db_error(c->db, "Failed to open the store");
  }
  sqlite3_extended_result_codes(c->db, 1);
  sqlite3_busy_timeout(c->db, opt.busy_timeout_ms);
  if (access == Access::kWriter) {
    // The journal mode is stored in the file; setting it once is enough.
    sqlite3_stmt* s = nullptr;
    if (auto e = prepare(c->db, "PRAGMA journal_mode=WAL", &s)) return *e;
    int rc = sqlite3_step(s);
    std::string mode =
        rc == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(s, 0)) : "";
    sqlite3_finalize(s);
    if (mode != "wal") return db_error(c->db, "Failed to switch the store to WAL");
  }
  std::int64_t cache = access == Access::kWriter ? opt.cache_bytes : opt.reader_cache_bytes;
  std::string pragmas = "PRAGMA cache_size=-" + std::to_string(cache / 1024) + ";";
  // Reads of pages not in the page cache come from a memory map of the file instead of a
  // read() into freshly allocated pages.
  if (access != Access::kWriter) pragmas += " PRAGMA mmap_size=" + std::to_string(opt.mmap_bytes) + ";";
  if (writable) pragmas += " PRAGMA synchronous=NORMAL; PRAGMA journal_size_limit=67108864;";
  // The background thread checkpoints; without it SQLite does so after 1000 pages.
  if (writable && opt.flush_interval_ms > 0) pragmas += " PRAGMA wal_autocheckpoint=0;";
  if (access == Access::kWriter) pragmas += std::string(" ") + kSchema + ";";
  if (auto e = exec(c->db, pragmas)) return *e;
  std::optional<DbError> e = prepare(c->db, "SELECT v FROM kv WHERE k = ?1", &c->get);
  if (!e && writable) e = prepare(c->db, "INSERT INTO kv(k, v) VALUES(?1, ?2) ON CONFLICT(k) DO UPDATE SET v = excluded.v", &c->put);
  if (!e && writable) e = prepare(c->db, "DELETE FROM kv WHERE k = ?1", &c->del);
  if (!e && writable) e = prepare(c->db, "DELETE FROM kv", &c->clear);
  if (!e) e = prepare(c->db, "SELECT count(*) FROM kv", &c->count);
  if (!e) e = prepare(c->db, "SELECT k, v FROM kv WHERE k >= ?1 AND k < ?2 ORDER BY k", &c->scan_bounded);
  if (!e) e = prepare(c->db, "SELECT k, v FROM kv WHERE k >= ?1 ORDER BY k", &c->scan_open);
  if (e) return *e;
  return c;
}

// Reading connections of one open database. Each thread that reads keeps one (see Lease)
// until it ends; the pool owns them all and closes them when the database closes.
struct ReaderPool {
  std::mutex mu;
  std::vector<std::unique_ptr<Conn>> owned;
  std::vector<Conn*> idle;  // owned, and held by no living thread
};

// A thread's hold on one database's reading connection; ids are never reused, so a lease of a
// closed database is never looked up again.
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
std::atomic<std::uint64_t> next_db_id{1};

// Which file a path named when it was opened: a file deleted or replaced under a running
// process is told apart from the one the connections still hold.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> file_id(const std::filesystem::path& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// One open database file: the writing connection (none when the file is read-only) and the
// reading connections. Replaced as a whole when the file is found damaged or gone.
struct Db {
  std::uint64_t id = next_db_id.fetch_add(1);
  Access read_access = Access::kReader;
  std::string read_only_reason;  // why writes are refused; empty when writable
  std::unique_ptr<Conn> writer;
  sqlite3_stmt* begin = nullptr;
  sqlite3_stmt* commit = nullptr;
  sqlite3_stmt* rollback = nullptr;
  std::shared_ptr<ReaderPool> readers = std::make_shared<ReaderPool>();
  std::optional<FileId> identity;
  std::int64_t data_version = -1;

  ~Db() {
    for (sqlite3_stmt* st : {begin, commit, rollback}) sqlite3_finalize(st);
  }
  bool writable() const { return writer != nullptr; }
};

// Writes not yet committed, and values recently read, in shards so that concurrent readers
// and writers rarely meet. Each pending entry carries a version so that a flush removes only
// what it committed; a removed key stays buffered as an entry marked `removed` until its
// deletion is committed. `generation` moves on whenever a key of the shard changes or is cleared:
// a reader remembers it before going to the database and keeps what it read only when it has
// not moved, so a value replaced meanwhile is never kept.
struct PendingEntry {
  std::string value;
  std::uint64_t version;
  bool removed = false;
};

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

template <class V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

struct Shard {
  std::mutex mu;
  StringMap<PendingEntry> pending;
  StringMap<std::string> recent;  // committed values as last read
  std::int64_t recent_bytes = 0;
  std::uint64_t generation = 0;

  void forget_recent() {
    recent.clear();
    recent_bytes = 0;
    ++generation;
  }
};

constexpr std::size_t kShards = 64;
// Pending bytes beyond which the background thread flushes at once instead of waiting.
constexpr std::int64_t kEarlyFlushBytes = 32 << 20;

// Names the moved-aside copy of a damaged file: "<file>.damaged-<UTC time>".
std::filesystem::path aside_name(const std::filesystem::path& file) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  std::filesystem::path base = file;
  base += std::string(".damaged-") + stamp;
  std::filesystem::path out = base;
  for (int n = 1; std::filesystem::exists(out); ++n) {
    out = base;
    out += "-" + std::to_string(n);
  }
  return out;
}

}  // namespace

struct KvStore::Impl {
  std::filesystem::path file;
  KvOptions options;

  // The open database; replaced under db_mu (readers copy the pointer and hold it for one
  // call). Replacing it happens with write_mu held as well.
  mutable std::mutex db_mu;
  std::shared_ptr<Db> db;
  std::atomic<bool> read_only{false};  // db cannot be written; changed with db

  void set_db(std::shared_ptr<Db> d) {
    std::lock_guard<std::mutex> lock(db_mu);
    read_only.store(d && !d->writable(), std::memory_order_release);
    db = std::move(d);
  }

  // Commits, clears and replacing the database go through one connection under a mutex:
  // SQLite admits one writer at a time anyway, and queueing here avoids its sleep-and-retry
  // busy handler.
  std::mutex write_mu;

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

  bool buffered() const { return options.flush_interval_ms > 0; }
  // Values read are kept in memory only where the background thread watches for commits of
  // other processes (see watch_other_writers).
  bool keeps_recent() const { return buffered() && options.memory_cache_bytes > 0; }
  std::int64_t recent_budget() const {
    return options.memory_cache_bytes / static_cast<std::int64_t>(kShards);
  }

  Shard& shard_of(std::string_view key) { return shards[StringHash{}(key) % kShards]; }

  std::shared_ptr<Db> current() const {
    std::lock_guard<std::mutex> lock(db_mu);
    return db;
  }

  void forget_all_recent() {
    for (Shard& sh : shards) {
      std::lock_guard<std::mutex> lock(sh.mu);
      sh.forget_recent();
    }
  }

  // Opens the file: read-write, or, when the file or its folder cannot be written, read-only.
  // A damaged file fails with its DbError (code SQLITE_CORRUPT or SQLITE_NOTADB).
  DbResult<std::shared_ptr<Db>> open_db() {
    auto d = std::make_shared<Db>();
    auto writer = connect(file, options, Access::kWriter);
    if (!writer && is_permission(writer.error().code)) {
      DbError why = writer.error();
      for (Access a : {Access::kReadOnly, Access::kImmutable}) {
        auto reader = connect(file, options, a);
        if (!reader) continue;
        StmtGuard g{reader.value()->count};
        int rc = sqlite3_step(reader.value()->count);
        if (rc != SQLITE_ROW) {
          if (is_damage(sqlite3_errcode(reader.value()->db) & 0xff)) {
            return db_error(reader.value()->db, "Failed to read the store");
          }
          continue;
        }
        d->read_access = a;
        d->read_only_reason = why.text;
        d->identity = file_id(file);
        log::line("Cache store " + file.string() + " cannot be written (" + why.text +
                  "); serving reads only");
        return d;
      }
      return why;
    }
    if (!writer) return writer.error();
    d->writer = std::move(writer.value());
    sqlite3* h = d->writer->db;
    std::optional<DbError> e = prepare(h, "BEGIN IMMEDIATE", &d->begin);
    if (!e) e = prepare(h, "COMMIT", &d->commit);
    if (!e) e = prepare(h, "ROLLBACK", &d->rollback);
    if (e) return *e;
    d->identity = file_id(file);
    d->data_version = data_version(*d);
    return d;
  }

  // SQLite's count of commits by other connections, read on the writing connection (its own
  // commits do not move it); -1 when unknown.
  static std::int64_t data_version(Db& d) {
    if (!d.writer) return -1;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(d.writer->db, "PRAGMA data_version", -1, &s, nullptr) != SQLITE_OK) return -1;
    std::int64_t v = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
    sqlite3_finalize(s);
    return v;
  }

  // Opens the file, and when it is damaged moves it aside (with its journal) and starts a
  // fresh one, once.
  DbResult<std::shared_ptr<Db>> open_or_heal() {
    auto d = open_db();
    if (d || !is_damage(d.error().code)) return d;
    move_aside(d.error().text);
    return open_db();
  }

  void move_aside(const std::string& reason) {
    const std::filesystem::path aside = aside_name(file);
    std::error_code ec;
    std::filesystem::rename(file, aside, ec);
    if (ec) {
      log::line("Cache store " + file.string() + " is damaged (" + reason +
                ") and could not be moved aside: " + ec.message());
      return;
    }
    for (const char* suffix : {"-wal", "-shm"}) {
      std::filesystem::path from = file, to = aside;
      from += suffix;
      to += suffix;
      std::error_code ignored;
      if (std::filesystem::exists(from, ignored)) std::filesystem::rename(from, to, ignored);
    }
    log::line("Cache store " + file.string() + " is damaged (" + reason + "); moved it to " +
              aside.string() + " and started a fresh one");
  }

  // Closes the database `failed` and opens the file again: moved aside first when damaged,
  // created afresh when it is gone. Runs once however many threads saw the same failure; the
  // caller holds no Db. Fails with the error of the new open.
  Status replace_locked(std::uint64_t failed, bool damaged, const std::string& reason) {
    std::shared_ptr<Db> old;
    {
      std::lock_guard<std::mutex> lock(db_mu);
      if (!db || db->id != failed) return {};
      old = std::move(db);
    }
    // Every connection of the old file closes before its name is reused: SQLite deletes the
    // journal by name when the last connection closes. Readers hold the Db for one call only.
    while (old.use_count() > 1) std::this_thread::yield();
    old.reset();
    if (damaged) {
      move_aside(reason);
    } else {
      log::line("Cache store " + file.string() + " " + reason + "; started a fresh one");
    }
    forget_all_recent();
    auto fresh = open_or_heal();
    if (!fresh) return Err{fresh.error().text};
    set_db(std::move(fresh.value()));
    return {};
  }

  Status replace(std::uint64_t failed, bool damaged, const std::string& reason) {
    std::lock_guard<std::mutex> lock(write_mu);
    return replace_locked(failed, damaged, reason);
  }

  // The open database, opened again when a previous attempt failed.
  Result<std::shared_ptr<Db>> usable() {
    if (auto d = current()) return d;
    std::lock_guard<std::mutex> lock(write_mu);
    if (auto d = current()) return d;
    auto fresh = open_or_heal();
    if (!fresh) return Err{fresh.error().text};
    set_db(fresh.value());
    return fresh.value();
  }

  // Before writing: a file deleted or replaced under this process is opened anew, so that the
  // writes land in the file others will read. Caller holds write_mu.
  Result<std::shared_ptr<Db>> for_writing_locked() {
    std::shared_ptr<Db> d = current();
    if (d && d->identity && file_id(file) != d->identity) {
      const std::uint64_t id = d->id;
      d.reset();
      if (auto st = replace_locked(id, false, "was deleted or replaced"); !st) return Err{st.error()};
      d = current();
    }
    if (!d) {
      auto fresh = open_or_heal();
      if (!fresh) return Err{fresh.error().text};
      set_db(fresh.value());
      d = fresh.value();
    }
    if (!d->writable()) return Err{"Failed to write the store: " + d->read_only_reason};
    return d;
  }

  // This thread's reading connection to d, made (or taken from a finished thread) on first use.
  DbResult<Conn*> reader(Db& d) const {
    for (const Lease& l : tls_leases.list) {
      if (l.id == d.id) return l.conn;
    }
    std::erase_if(tls_leases.list, [](const Lease& l) { return l.pool.expired(); });
    Conn* c = nullptr;
    {
      std::lock_guard<std::mutex> lock(d.readers->mu);
      if (!d.readers->idle.empty()) {
        c = d.readers->idle.back();
        d.readers->idle.pop_back();
      }
    }
    if (!c) {
      auto made = connect(file, options, d.read_access);
      if (!made) return made.error();
      c = made.value().get();
      std::lock_guard<std::mutex> lock(d.readers->mu);
      d.readers->owned.push_back(std::move(made.value()));
    }
    tls_leases.list.push_back({d.id, c, d.readers});
    return c;
  }

  // Runs read(conn) on this thread's connection. When the file turns out damaged it is moved
  // aside and read runs once more on the fresh one.
  template <class T, class Read>
  Result<T> with_reader(Read&& read) {
    for (int attempt = 0;; ++attempt) {
      auto got = usable();
      if (!got) return Err{got.error()};
      std::shared_ptr<Db> d = std::move(got.value());
      auto conn = reader(*d);
      DbResult<T> r = conn ? read(*conn.value()) : DbResult<T>(conn.error());
      if (r) return std::move(r).value();
      if (attempt > 0 || !is_damage(r.error().code)) return Err{r.error().text};
      const std::uint64_t id = d->id;
      d.reset();
      if (auto st = replace(id, true, r.error().text); !st) return Err{st.error()};
    }
  }

  // Inserts one row with the writer; the caller holds write_mu.
  std::optional<DbError> put_row(Db& d, std::string_view key, std::string_view value) {
    StmtGuard g{d.writer->put};
    bind_blob(d.writer->put, 1, key);
    bind_blob(d.writer->put, 2, value);
    if (sqlite3_step(d.writer->put) != SQLITE_DONE) return db_error(d.writer->db, "Failed to write the store");
    dirty.store(true, std::memory_order_relaxed);
    return std::nullopt;
  }

  // Deletes one row with the writer; the caller holds write_mu.
  std::optional<DbError> delete_row(Db& d, std::string_view key) {
    StmtGuard g{d.writer->del};
    bind_blob(d.writer->del, 1, key);
    if (sqlite3_step(d.writer->del) != SQLITE_DONE) return db_error(d.writer->db, "Failed to write the store");
    dirty.store(true, std::memory_order_relaxed);
    return std::nullopt;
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

  static std::optional<DbError> step_once(Db& d, sqlite3_stmt* st, std::string_view what) {
    StmtGuard g{st};
    if (sqlite3_step(st) != SQLITE_DONE) return db_error(d.writer->db, what);
    return std::nullopt;
  }

  // Runs write(db) on the writing connection; caller holds write_mu. A damaged file is moved
  // aside and write runs once more on the fresh one.
  template <class Write>
  Status write_locked(Write&& write) {
    for (int attempt = 0;; ++attempt) {
      auto got = for_writing_locked();
      if (!got) return Err{got.error()};
      std::shared_ptr<Db> d = std::move(got.value());
      std::optional<DbError> e = write(*d);
      if (!e) return {};
      if (attempt > 0 || !is_damage(e->code)) return Err{e->text};
      const std::uint64_t id = d->id;
      d.reset();
      if (auto st = replace_locked(id, true, e->text); !st) return st;
    }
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
      for (const auto& [k, e] : shards[i].pending) batch.push_back({k, e.value, e.version, i, e.removed});
    }
    if (batch.empty() && !failing.load(std::memory_order_acquire)) return {};
    Status st = write_locked([&](Db& d) -> std::optional<DbError> {
      if (auto e = step_once(d, d.begin, "Failed to write the store")) return e;
      for (const Item& it : batch) {
        if (auto e = it.removed ? delete_row(d, it.key) : put_row(d, it.key, it.value)) {
          (void)step_once(d, d.rollback, "Failed to roll back");
          return e;
        }
      }
      if (auto e = step_once(d, d.commit, "Failed to write the store")) {
        (void)step_once(d, d.rollback, "Failed to roll back");
        return e;
      }
      return std::nullopt;
    });
    if (!st) return st;
    for (const Item& it : batch) {
      Shard& sh = shards[it.shard];
      std::lock_guard<std::mutex> sl(sh.mu);
      auto found = sh.pending.find(it.key);
      if (found != sh.pending.end() && found->second.version == it.version) {
        pending_bytes.fetch_sub(static_cast<std::int64_t>(found->first.size() + found->second.value.size()));
        sh.pending.erase(found);
      }
    }
    return {};
  }

  // Copies the journal into the database file (without waiting for readers).
  Status checkpoint() {
    std::lock_guard<std::mutex> lock(write_mu);
    if (!dirty.exchange(false)) return {};
    std::shared_ptr<Db> d = current();
    if (!d || !d->writable()) return {};
    int rc = sqlite3_wal_checkpoint_v2(d->writer->db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                       nullptr);
    if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
      dirty.store(true);
      return Err{db_error(d->writer->db, "Failed to flush the store").text};
    }
    return {};
  }

  // Values kept from reads may be stale once another process has committed: they are dropped
  // then. Runs on the background thread, so another process's change shows within one interval.
  void watch_other_writers() {
    if (!keeps_recent()) return;
    std::lock_guard<std::mutex> lock(write_mu);
    std::shared_ptr<Db> d = current();
    if (!d) return;
    if (!d->writable()) {
      forget_all_recent();
      return;
    }
    const std::int64_t v = data_version(*d);
    if (v != d->data_version) {
      d->data_version = v;
      forget_all_recent();
    }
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
      watch_other_writers();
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
  auto d = impl->open_or_heal();
  if (!d) return Err{d.error().text};
  impl->set_db(std::move(d.value()));
  std::shared_ptr<KvStore> store(new KvStore(std::move(impl)));
  if (options.flush_interval_ms > 0) {
    Impl* p = store->impl_.get();
    try {
      p->flush_thread = std::thread([p] { p->flush_loop(); });
    } catch (const std::system_error& e) {
      return Err{std::string("Failed to start the store's writer thread: ") + e.what()};
    }
  }
  return store;
}

Result<std::optional<std::string>> KvStore::get(std::string_view key) const {
  Impl& m = *impl_;
  Shard& sh = m.shard_of(key);
  std::uint64_t generation = 0;
  if (m.buffered()) {
    std::lock_guard<std::mutex> lock(sh.mu);
    if (auto found = sh.pending.find(key); found != sh.pending.end()) {
      if (found->second.removed) return std::optional<std::string>();
      return std::optional<std::string>(found->second.value);
    }
    if (auto found = sh.recent.find(key); found != sh.recent.end()) {
      return std::optional<std::string>(found->second);
    }
    generation = sh.generation;
  }
  auto got = m.with_reader<std::optional<std::string>>(
      [&](Conn& c) -> DbResult<std::optional<std::string>> {
        StmtGuard g{c.get};
        bind_blob(c.get, 1, key);
        int rc = sqlite3_step(c.get);
        if (rc == SQLITE_ROW) return std::optional<std::string>(column_bytes(c.get, 0));
        if (rc == SQLITE_DONE) return std::optional<std::string>();
        return db_error(c.db, "Failed to read the store");
      });
  if (got && got.value() && m.keeps_recent()) {
    const std::int64_t size = static_cast<std::int64_t>(key.size() + got.value()->size());
    std::lock_guard<std::mutex> lock(sh.mu);
    if (sh.generation == generation && size <= m.recent_budget()) {
      // Over its share of the budget, a shard starts again from empty.
      if (sh.recent_bytes + size > m.recent_budget()) {
        sh.recent.clear();
        sh.recent_bytes = 0;
      }
      if (sh.recent.emplace(std::string(key), *got.value()).second) sh.recent_bytes += size;
    }
  }
  return got;
}

Status KvStore::put(std::string_view key, std::string_view value) { return write_entry(key, value, false); }

Status KvStore::remove(std::string_view key) { return write_entry(key, {}, true); }

Status KvStore::write_entry(std::string_view key, std::string_view value, bool removed) {
  Impl& m = *impl_;
  Shard& sh = m.shard_of(key);
  if (!m.buffered()) {
    std::lock_guard<std::mutex> lock(m.write_mu);
    Status st = m.write_locked([&](Db& d) { return removed ? m.delete_row(d, key) : m.put_row(d, key, value); });
    std::lock_guard<std::mutex> sl(sh.mu);
    sh.forget_recent();
    return st;
  }
  if (m.failing.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(m.failure_mu);
    return Err{m.failure};
  }
  if (m.read_only.load(std::memory_order_acquire)) {
    if (auto d = m.current(); d && !d->writable()) {
      return Err{"Failed to write the store: " + d->read_only_reason};
    }
  }
  std::uint64_t version = m.next_version.fetch_add(1, std::memory_order_relaxed);
  std::int64_t total;
  {
    std::lock_guard<std::mutex> lock(sh.mu);
    if (auto r = sh.recent.find(key); r != sh.recent.end()) {
      sh.recent_bytes -= static_cast<std::int64_t>(r->first.size() + r->second.size());
      sh.recent.erase(r);
    }
    ++sh.generation;
    auto found = sh.pending.find(key);
    std::int64_t delta;
    if (found == sh.pending.end()) {
      sh.pending.emplace(std::string(key), PendingEntry{std::string(value), version, removed});
      delta = static_cast<std::int64_t>(key.size() + value.size());
    } else {
      delta = static_cast<std::int64_t>(value.size()) -
              static_cast<std::int64_t>(found->second.value.size());
      found->second.value.assign(value);
      found->second.version = version;
      found->second.removed = removed;
    }
    total = m.pending_bytes.fetch_add(delta) + delta;
  }
  if (total > kEarlyFlushBytes) m.flush_cv.notify_one();
  return {};
}

Status KvStore::clear() {
  Impl& m = *impl_;
  std::lock_guard<std::mutex> lock(m.write_mu);
  for (Shard& sh : m.shards) {
    std::lock_guard<std::mutex> sl(sh.mu);
    for (const auto& [k, e] : sh.pending) {
      m.pending_bytes.fetch_sub(static_cast<std::int64_t>(k.size() + e.value.size()));
    }
    sh.pending.clear();
  }
  Status st = m.write_locked([&](Db& d) {
    return Impl::step_once(d, d.writer->clear, "Failed to clear the store");
  });
  if (st) m.dirty.store(true, std::memory_order_relaxed);
  // After the delete, so that no value read before it stays.
  m.forget_all_recent();
  return m.buffered() ? m.note(st) : st;
}

Result<std::uint64_t> KvStore::count() const {
  if (auto st = impl_->commit_pending(); !st) return Err{st.error()};
  return impl_->with_reader<std::uint64_t>([](Conn& c) -> DbResult<std::uint64_t> {
    StmtGuard g{c.count};
    if (sqlite3_step(c.count) != SQLITE_ROW) return db_error(c.db, "Failed to count the store");
    return static_cast<std::uint64_t>(sqlite3_column_int64(c.count, 0));
  });
}

Result<std::vector<std::pair<std::string, std::string>>> KvStore::scan_prefix(
    std::string_view prefix) const {
  using Rows = std::vector<std::pair<std::string, std::string>>;
  if (auto st = impl_->commit_pending(); !st) return Err{st.error()};
  std::optional<std::string> upper = prefix_upper_bound(prefix);
  return impl_->with_reader<Rows>([&](Conn& c) -> DbResult<Rows> {
    sqlite3_stmt* s = upper ? c.scan_bounded : c.scan_open;
    Rows rows;
    StmtGuard g{s};
    bind_blob(s, 1, prefix);
    if (upper) bind_blob(s, 2, *upper);
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) rows.emplace_back(column_bytes(s, 0), column_bytes(s, 1));
    if (rc != SQLITE_DONE) return db_error(c.db, "Failed to scan the store");
    return rows;
  });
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
