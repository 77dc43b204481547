#include "cache/cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>

#include "cache/keys.h"
#include "platform/app_dir.h"
#include "platform/fs.h"
#include "platform/siphash.h"
#include "platform/text.h"

namespace cache {
namespace {

constexpr const char* kOpenFailed = "Failed to open cache database";
constexpr const char* kClientFailed = "Failed to create shared HTTP client";

// The open store. Readers take the raw pointer without a lock; the store itself lives in
// `open` until testing::reopen (which callers guarantee runs alone). The holder is never
// destroyed, so threads still running at exit never see a closed store.
struct DbHolder {
  std::mutex mu;
  std::atomic<platform::KvStore*> ptr{nullptr};
  std::shared_ptr<platform::KvStore> open;
};

DbHolder& holder() {
  static auto* h = new DbHolder();
  return *h;
}

// Commits the store's write-back buffer when the process exits normally.
void flush_at_exit() {
  DbHolder& h = holder();
  std::lock_guard<std::mutex> lock(h.mu);
  if (h.open) (void)h.open->flush();
}

// The store, or "Failed to open cache database: <reason>".
platform::Result<platform::KvStore*> open_store() {
  DbHolder& h = holder();
  if (auto* p = h.ptr.load(std::memory_order_acquire)) return p;
  std::lock_guard<std::mutex> lock(h.mu);
  if (auto* p = h.ptr.load(std::memory_order_acquire)) return p;
  auto dir = cache_dir();
  if (!dir) return platform::Err{std::string(kOpenFailed) + ": " + dir.error()};
  auto opened = platform::KvStore::open(dir.value() / "db");
  if (!opened) return platform::Err{std::string(kOpenFailed) + ": " + opened.error()};
  h.open = std::move(opened.value());
  h.ptr.store(h.open.get(), std::memory_order_release);
  static const bool registered = (std::atexit(flush_at_exit), true);
  (void)registered;
  return h.open.get();
}

platform::KvStore* store() {
  auto s = open_store();
  return s ? s.value() : nullptr;
}

std::filesystem::path ensure_dir(std::filesystem::path p) {
  std::error_code ec;
  std::filesystem::create_directories(p, ec);
  return p;
}

}  // namespace

const CacheDb CACHE_DB{};
const SharedClient SHARED_CLIENT{};

platform::Result<platform::KvStore*> CacheDb::get() const { return open_store(); }

platform::Result<platform::http::Client> SharedClient::get() const {
  static const std::optional<platform::http::Client> client = [] {
    platform::http::Options options;
    options.total_timeout = std::chrono::seconds(60);
    options.max_idle_per_host = 10;
    auto made = platform::http::make_client(options);
    return made ? std::optional<platform::http::Client>(made.value()) : std::nullopt;
  }();
  if (!client) return platform::Err{kClientFailed};
  return *client;
}

std::optional<std::string> get_bytes(std::string_view key) {
  auto* s = store();
  if (!s) return std::nullopt;
  auto got = s->get(key);
  if (!got) return std::nullopt;
  return std::move(got.value());
}

platform::Status set_bytes(std::string_view key, std::string_view bytes) {
  auto s = open_store();
  if (!s) return platform::Err{s.error()};
  return s.value()->put(key, bytes);
}

platform::Status remove(std::string_view key) {
  auto* s = store();
  if (!s) return platform::Err{kOpenFailed};
  return s->remove(key);
}

platform::Status clear() {
  auto s = open_store();
  if (!s) return platform::Err{s.error()};
  if (auto st = s.value()->clear(); !st) return st;
  auto dir = covers_dir();
  if (!dir) return {};
  std::error_code ec;
  std::filesystem::directory_iterator it(dir.value(), ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    // unlink removes files and links but never a folder.
    (void)::unlink(it->path().c_str());
  }
  return {};
}

std::vector<std::pair<std::string, std::string>> scan_prefix(std::string_view prefix) {
  auto* s = store();
  if (!s) return {};
  auto rows = s->scan_prefix(prefix);
  if (!rows) return {};
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(rows.value().size());
  for (auto& row : rows.value()) {
    if (platform::text::is_valid_utf8(row.first)) out.push_back(std::move(row));
  }
  return out;
}

platform::Result<std::uint64_t> entry_count() {
  auto s = open_store();
  if (!s) return platform::Err{s.error()};
  return s.value()->count();
}

platform::Result<std::filesystem::path> cache_dir() {
  auto app = platform::app_data_dir();
  if (!app) return platform::Err{app.error()};
  return ensure_dir(app.value() / "cache2");
}

platform::Result<std::filesystem::path> covers_dir() {
  auto dir = cache_dir();
  if (!dir) return dir;
  return ensure_dir(dir.value() / "covers");
}

namespace {

// The key with every character other than a letter, a digit or "-" as one "_".
std::string readable_name(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char32_t c : platform::text::to_u32(key)) {
    if (c == U'-' || platform::text::is_alphanumeric(c)) {
      out += platform::text::to_utf8(c);
    } else {
      out += '_';
    }
  }
  return out;
}

// How many characters of the key the file name keeps readable.
constexpr std::size_t kReadableChars = 40;

}  // namespace

std::string cover_file_name(std::string_view key) {
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(platform::siphash13(key)));
  return std::string(platform::text::first_chars(readable_name(key), kReadableChars)) + "." + hash;
}

std::optional<std::string> legacy_cover_file_name(std::string_view key) {
  std::string name = readable_name(key);
  if (name != key) return std::nullopt;
  return name;
}

platform::Result<std::filesystem::path> cover_path(std::string_view key) {
  auto dir = covers_dir();
  if (!dir) return dir;
  return dir.value() / cover_file_name(key);
}

std::optional<std::filesystem::path> stored_cover_path(std::string_view key) {
  auto dir = covers_dir();
  if (!dir) return std::nullopt;
  struct stat st;
  std::filesystem::path path = dir.value() / cover_file_name(key);
  if (::stat(path.c_str(), &st) == 0) return path;
  if (auto old = legacy_cover_file_name(key)) {
    path = dir.value() / *old;
    if (::stat(path.c_str(), &st) == 0) return path;
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> get_cover(std::string_view key) {
  auto path = stored_cover_path(key);
  if (!path) return std::nullopt;
  // An unreadable cover counts as absent.
  auto bytes = platform::fs::read_file(*path);
  if (!bytes || bytes->empty()) return std::nullopt;  // empty: a copy a crash cut short
  std::string media = get<std::string>(key_mime(key)).value_or("image/jpeg");
  return std::make_pair(std::move(*bytes), std::move(media));
}

bool has_cover(std::string_view key) { return stored_cover_path(key).has_value(); }

platform::Status set_cover(std::string_view key, std::string_view bytes,
                           std::string_view media_type) {
  auto path = cover_path(key);
  if (!path) return platform::Err{std::string(kOpenFailed) + ": " + path.error()};
  // A book's own cover ("cover_<id>", what the push uploads) is synced to disk; the cached copies
  // of the server's or a web address's pictures are fetched again when a crash loses them.
  const bool own = key.starts_with("cover_");
  auto st = own ? platform::fs::write_file_atomic(path.value(), bytes, 0666)
                : platform::fs::write_file_unsynced(path.value(), bytes, 0666);
  if (!st) return st;
  return set(key_mime(key), std::string(media_type));
}

namespace testing {
void reopen() {
  DbHolder& h = holder();
  std::lock_guard<std::mutex> lock(h.mu);
  h.ptr.store(nullptr, std::memory_order_release);
  h.open.reset();
}
}  // namespace testing

}  // namespace cache
