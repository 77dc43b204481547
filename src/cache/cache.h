// The persistent metadata cache: values in the binary encoding (platform/binary.h) under text
// keys in one ordered store at <app folder>/cache2/db, plus cover image files in
// <app folder>/cache2/covers. Entries never expire; cache::clear removes them all.
// Any number of threads may use the cache at once; the store is opened on first use. Reads
// never fail: a missing, damaged or differently typed entry is simply absent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/binary.h"
#include "platform/http.h"
#include "platform/kv_store.h"
#include "platform/result.h"

namespace cache {

// The store, opened on first use by whichever thread needs it first. get() fails with
// "Failed to open cache database: <reason>" (and tries again on the next call). A damaged
// store heals itself and a read-only one serves reads (see platform/kv_store.h).
struct CacheDb {
  platform::Result<platform::KvStore*> get() const;
};
extern const CacheDb CACHE_DB;

// The HTTP client shared by the language-model callers: 60 s total time-out per request, at
// most 10 idle connections per host. get() fails with "Failed to create shared HTTP client".
struct SharedClient {
  platform::Result<platform::http::Client> get() const;
};
extern const SharedClient SHARED_CLIENT;

// The value stored under key (raw encoded bytes), or absent on any failure.
std::optional<std::string> get_bytes(std::string_view key);
// Stores the encoded bytes under key, replacing any previous value.
platform::Status set_bytes(std::string_view key, std::string_view bytes);

// The value under key decoded as T; absent when missing, unreadable, damaged or of another type.
template <class T>
std::optional<T> get(std::string_view key) {
  auto bytes = get_bytes(key);
  if (!bytes) return std::nullopt;
  auto value = platform::bin::decode<T>(*bytes);
  if (!value) return std::nullopt;
  return std::move(value).value();
}

// Stores value under key; fails with the store's error.
template <class T>
platform::Status set(std::string_view key, const T& value) {
  return set_bytes(key, platform::bin::encode(value));
}

// Removes the entry under key (nothing happens when there is none); fails with the store's error.
platform::Status remove(std::string_view key);

// Removes every entry and every file directly inside the covers folder (folders inside it
// stay). Fails only when the store cannot be cleared; covers are then left alone.
platform::Status clear();

// (key, encoded value) of every entry whose key begins with prefix, ascending by key; keys
// that are not UTF-8 are left out. Empty when the store cannot be read.
std::vector<std::pair<std::string, std::string>> scan_prefix(std::string_view prefix);

// Number of entries in the store.
platform::Result<std::uint64_t> entry_count();

// <app folder>/cache2 and its covers folder, created (with parents) when missing; a failure
// to create is ignored. Fail only with "Could not find home directory".
platform::Result<std::filesystem::path> cache_dir();
platform::Result<std::filesystem::path> covers_dir();

// The file name of a cover: the key's first 40 characters with every character other than a
// Unicode letter or digit or "-" replaced by one "_", then "." and the key's SipHash in 16 hex
// digits, so that distinct keys never share a file.
std::string cover_file_name(std::string_view key);
// The name covers were stored under before: the key itself, for a key made only of letters,
// digits, "-" and "_" (other keys shared names, so their old files are not taken); the name no
// writer uses any more, looked at when reading only.
std::optional<std::string> legacy_cover_file_name(std::string_view key);
// covers_dir() / cover_file_name(key): where the cover is written.
platform::Result<std::filesystem::path> cover_path(std::string_view key);
// The file the key's cover is read from (the current name, else the older one); absent when
// neither exists.
std::optional<std::filesystem::path> stored_cover_path(std::string_view key);

// The cover bytes and media type ("image/jpeg" when none was stored), or absent when the
// file cannot be read or is empty.
std::optional<std::pair<std::string, std::string>> get_cover(std::string_view key);
// True when the cover file exists (under either name).
bool has_cover(std::string_view key);
// Writes the cover file whole (temporary file, then rename) and stores the media type under
// key + "_mime". Only a book's own cover ("cover_<id>") is synced to disk; other keys hold copies
// that can be fetched again, and an empty file counts as no cover. Fails with the I/O error, or the store's error for the media type.
platform::Status set_cover(std::string_view key, std::string_view bytes,
                           std::string_view media_type);

namespace testing {
// Closes the store so that the next use opens it again under the current environment.
// Only for tests that change HOME between cases; no other thread may use the cache meanwhile.
void reopen();
}  // namespace testing

}  // namespace cache
