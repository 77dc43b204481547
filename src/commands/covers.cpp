#include "commands/covers.h"

#include <sys/stat.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "abs_cache/cache.h"
#include "abs_search.h"
#include "cache/cache.h"
#include "cache/keys.h"
#include "config/config.h"
#include "cover_art.h"
#include "custom_providers/search.h"
#include "platform/fanout.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/image.h"
#include "platform/siphash.h"
#include "platform/text.h"
#include "scanner/collector.h"

namespace commands::covers {
namespace {

namespace http = platform::http;
using platform::Err;

constexpr std::chrono::seconds kServerCoverTimeout{15};

// What is known of the books the page holds: server ids, local folders, and the server books
// whose cover the server said it does not have (asked again after the next import).
struct Books {
  std::mutex mu;
  std::unordered_set<std::string> server;
  std::unordered_map<std::string, std::string> local_folder;
  std::unordered_set<std::string> no_server_cover;
};

Books& books() {
  static Books b;
  return b;
}

bool is_server_book(const std::string& id) {
  {
    Books& b = books();
    std::lock_guard lock(b.mu);
    if (b.server.count(id)) return true;
  }
  return abs_cache::get_snapshot()->by_id.count(id) > 0;
}

std::optional<std::string> local_folder_of(const std::string& id) {
  Books& b = books();
  std::lock_guard lock(b.mu);
  auto it = b.local_folder.find(id);
  if (it == b.local_folder.end()) return std::nullopt;
  return it->second;
}

bool known_without_server_cover(const std::string& id) {
  Books& b = books();
  std::lock_guard lock(b.mu);
  return b.no_server_cover.count(id) > 0;
}

void note_without_server_cover(const std::string& id) {
  Books& b = books();
  std::lock_guard lock(b.mu);
  b.no_server_cover.insert(id);
}

config::Config settings() {
  auto loaded = config::Config::load();
  return loaded.ok() ? std::move(loaded).value() : config::Config::defaults();
}

// The page's answer for a picture: its bytes as numbers, its type and its size in kilobytes
// (rounded up, so that a picture is never "0KB").
std::string answer_text(std::string_view bytes, std::string_view mime) {
  std::string out;
  out.reserve(bytes.size() * 4 + 64);
  out += "{\"data\":[";
  char digits[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ',';
    auto end = std::to_chars(digits, digits + sizeof digits, static_cast<unsigned char>(bytes[i])).ptr;
    out.append(digits, end);
  }
  out += "],\"mime_type\":";
  out += nlohmann::json(std::string(mime)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out += ",\"size_kb\":";
  out += std::to_string((bytes.size() + 1023) / 1024);
  out += '}';
  return out;
}

// A picture this small is a list thumbnail as it is; a larger one is scaled down.
constexpr std::size_t kUnscaledThumbnailBytes = 24u << 10;

bool small_file(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) <= kUnscaledThumbnailBytes;
}

// The thumbnail of the picture file (a regular file, links followed), or none when it cannot be
// read or scaled.
std::optional<std::string> file_thumbnail(const std::filesystem::path& path) {
  auto fd = platform::fs::open_regular_file(path, http::kMaxImageBody);
  if (!fd) return std::nullopt;
  auto small = platform::image::thumbnail_of_file(fd.value(), http::kMaxImageBody);
  if (!small) return std::nullopt;
  return answer_text(small->bytes, small->mime_type);
}

// A picture as a list thumbnail: itself when it is small already, else scaled down; none when
// it is large and cannot be scaled.
std::optional<std::pair<std::string, std::string>> as_thumbnail(std::string bytes, std::string mime) {
  if (bytes.size() <= kUnscaledThumbnailBytes) return std::make_pair(std::move(bytes), std::move(mime));
  auto small = platform::image::thumbnail(bytes);
  if (!small) return std::nullopt;
  return std::make_pair(std::move(small->bytes), std::move(small->mime_type));
}

// The answer for the cached cover, whole or as a thumbnail (scaled from the file, which is read
// in pieces).
std::optional<std::string> cached_answer(const std::string& key, bool thumbnail = false) {
  if (thumbnail) {
    auto path = cache::stored_cover_path(key);
    if (!path) return std::nullopt;
    if (!small_file(*path)) return file_thumbnail(*path);
  }
  auto cover = cache::get_cover(key);
  if (!cover || cover->first.empty()) return std::nullopt;
  return answer_text(cover->first, cover->second);
}

std::string server_cover_key(const std::string& id, bool thumbnail) {
  return (thumbnail ? "abs_cover_thumb_" : "abs_cover_full_") + id;
}

// The server's cover of the item, small or whole; absent when it has none or cannot be asked.
std::optional<std::pair<std::string, std::string>> fetch_server_cover(const std::string& id, bool thumbnail) {
  const config::Config s = settings();
  if (s.abs_base_url.empty()) return std::nullopt;
  auto client = http::shared_client(kServerCoverTimeout);  // its idle connections serve the next call
  if (!client.ok()) return std::nullopt;
  http::Request request;
  request.url = s.abs_base_url + "/api/items/" + http::encode_path_segment(id) + "/cover";
  // Without raw the server re-encodes the picture; the whole one is asked for as it was stored.
  request.url += thumbnail ? "?width=" + std::to_string(kThumbnailWidth) + "&format=webp" : "?raw=1";
  request.max_body_bytes = http::kMaxImageBody;
  auto response = http::send(client.value(), request);
  if (!response.ok()) return std::nullopt;
  if (response->status == 404) note_without_server_cover(id);
  if (response->status < 200 || response->status > 299) return std::nullopt;
  auto type = cover_image_type(response->body);
  if (!type) return std::nullopt;
  return std::make_pair(std::move(response->body), std::move(*type));
}

// The picture at a web address as the page reads it, whole or as a thumbnail, fetched through
// the cover download (its limits) and cached whole under the address; fails with the download's
// text, or when the bytes are no JPEG, PNG or WebP picture or too large a one to scale.
platform::Result<std::string> address_cover(const std::string& url, bool thumbnail) {
  const std::string key = "url_cover_" + platform::cache_hash({url});
  if (auto cached = cached_answer(key, thumbnail)) return std::move(*cached);
  auto art = cover_art::download_cover_from_url(url);
  if (!art.ok()) return Err{art.error()};
  auto type = cover_image_type(art->data);
  if (!type) return Err{"Not a JPEG, PNG or WebP picture: " + http::redact_url(url)};
  (void)cache::set_cover(key, art->data, *type);
  if (!thumbnail) return answer_text(art->data, *type);
  auto small = as_thumbnail(std::move(art->data), std::move(*type));
  if (!small) return Err{"The picture could not be made small: " + http::redact_url(url)};
  return answer_text(small->first, small->second);
}

// The answer for the first cover file of the folder that is a readable regular picture, whole
// or as a thumbnail.
std::optional<std::string> folder_cover(const std::string& folder, bool thumbnail) {
  for (const auto& name : scanner::collector::kCoverNames) {
    const std::filesystem::path path = std::filesystem::path(folder) / name.name;
    if (thumbnail && !small_file(path)) {
      if (auto small = file_thumbnail(path)) return small;
      continue;
    }
    auto bytes = platform::fs::read_regular_file(path, http::kMaxImageBody);
    if (!bytes.ok()) continue;
    if (auto type = cover_image_type(bytes.value())) return answer_text(bytes.value(), *type);
  }
  return std::nullopt;
}

bool is_web_address(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

// Stores a picture as the book's cover (the one the push uploads).
platform::Status store_book_cover(const std::string& group_id, const std::string& bytes) {
  if (group_id.empty()) return Err{"No book given for the cover"};
  auto type = cover_image_type(bytes);
  if (!type) return Err{"Not a JPEG, PNG or WebP picture"};
  auto stored = cache::set_cover(cache::key_cover(group_id), bytes, *type);
  if (!stored) return Err{"Failed to store the cover: " + stored.error()};
  return {};
}

std::string source_name(std::string_view provider) {
  if (provider == "audible") return "Audible";
  if (provider == "google") return "Google Books";
  if (provider == "itunes") return "iTunes";
  return std::string(provider);
}

std::string size_estimate(std::uint32_t width) {
  if (width == 0) return "Unknown size";
  if (width >= 1000) return "High resolution";
  if (width >= 500) return "Medium resolution";
  return "Low resolution";
}

// The number of digits at the start of s, read as a size; 0 when there are none or it is absurd.
std::uint32_t leading_number(std::string_view s) {
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end == s.data() || n > 20000) return 0;
  return n;
}

}  // namespace

void remember_server_books(const std::vector<std::string>& ids) {
  Books& b = books();
  std::lock_guard lock(b.mu);
  for (const auto& id : ids) {
    b.server.insert(id);
    b.no_server_cover.erase(id);
  }
}

void remember_server_books(const std::vector<scanner::types::BookGroup>& groups) {
  std::vector<std::string> ids;
  ids.reserve(groups.size());
  for (const auto& g : groups) ids.push_back(g.id);
  remember_server_books(ids);
}

void remember_local_books(const std::vector<scanner::types::BookGroup>& groups) {
  Books& b = books();
  std::lock_guard lock(b.mu);
  for (const auto& g : groups) {
    if (g.files.empty()) continue;
    b.local_folder[g.id] = std::filesystem::path(g.files.front().path).parent_path().string();
  }
}

std::optional<std::string> cover_image_type(std::string_view d) {
  if (d.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (d.starts_with("\x89PNG\r\n\x1A\n")) return "image/png";
  if (d.size() >= 12 && d.starts_with("RIFF") && d.substr(8, 4) == "WEBP") return "image/webp";
  return std::nullopt;
}

std::pair<std::uint32_t, std::uint32_t> size_from_url(std::string_view url) {
  // Amazon image servers: "._SL500_." (longest side), "._SX300_." (width), "._SY300_." (height).
  for (std::string_view tag : {"._SL", "._SX", "._SY"}) {
    const std::size_t at = url.find(tag);
    if (at == std::string_view::npos) continue;
    const std::uint32_t n = leading_number(url.substr(at + tag.size()));
    if (n) return {n, n};
  }
  // Apple's image servers: ".../600x600bb.jpg".
  const std::size_t slash = url.rfind('/');
  if (slash != std::string_view::npos) {
    std::string_view name = url.substr(slash + 1);
    const std::size_t x = name.find('x');
    if (x != std::string_view::npos && x > 0) {
      const std::uint32_t w = leading_number(name.substr(0, x));
      const std::uint32_t h = leading_number(name.substr(x + 1));
      std::size_t digits = 0;
      while (digits < x && name[digits] >= '0' && name[digits] <= '9') ++digits;
      if (w && h && digits == x) return {w, h};
    }
  }
  return {0, 0};
}

platform::Result<std::string> get_cover_for_group(const std::string& group_id,
                                                  const std::optional<std::string>& cover_url, bool thumbnail) {
  if (group_id.empty()) return std::string("null");
  if (auto set = cached_answer(cache::key_cover(group_id), thumbnail)) return std::move(*set);

  if (is_server_book(group_id)) {
    const std::string key = server_cover_key(group_id, thumbnail);
    if (auto cached = cached_answer(key, thumbnail)) return std::move(*cached);
    if (!known_without_server_cover(group_id)) {
      auto fetched = fetch_server_cover(group_id, thumbnail);
      // A server that sends a large picture for the small one is answered with it scaled down.
      if (fetched && thumbnail) fetched = as_thumbnail(std::move(fetched->first), std::move(fetched->second));
      if (fetched) {
        (void)cache::set_cover(key, fetched->first, fetched->second);
        return answer_text(fetched->first, fetched->second);
      }
    }
  } else if (auto folder = local_folder_of(group_id)) {
    if (auto found = folder_cover(*folder, thumbnail)) return std::move(*found);
  }

  if (cover_url && is_web_address(*cover_url)) {
    if (auto fetched = address_cover(*cover_url, thumbnail); fetched.ok()) return std::move(fetched).value();
  }
  return std::string("null");
}

platform::Result<std::string> get_cover_preview(const std::string& url) {
  if (!is_web_address(url)) return Err{"Not a web address: " + http::redact_url(url)};
  return address_cover(url, true);
}

std::vector<CoverOption> search_cover_options(const std::optional<std::string>& title,
                                              const std::optional<std::string>& author,
                                              const std::optional<std::string>& isbn) {
  const config::Config s = settings();
  std::string query = title.value_or("");
  if (query.empty()) query = isbn.value_or("");
  const std::string by = author.value_or("");
  if (query.empty()) return {};

  // The server's providers and the custom providers are asked at the same time; each request
  // has its own 15-second limit, and the custom providers run at most the metadata worker count
  // at once.
  std::vector<std::vector<std::string>> server;
  std::vector<custom_providers::CustomProviderResult> custom;
  const std::vector<int> sources = {0, 1};
  platform::fan_out(
      sources, sources.size(),
      [&](int which) {
        if (which == 0) {
          server = abs_search::search_cover_lists(s, query, by);
        } else {
          custom = custom_providers::search_custom_providers(s, query, by);
        }
      },
      [](std::size_t, const platform::Status&) {});

  std::vector<CoverOption> out;
  std::unordered_set<std::string> seen;
  auto add = [&](const std::string& url, std::string source) {
    if (!is_web_address(url) || !seen.insert(url).second) return;
    const auto [w, h] = size_from_url(url);
    out.push_back({url, std::move(source), w, h, size_estimate(w)});
  };
  for (std::size_t i = 0; i < server.size() && i < abs_search::kProviders.size(); ++i) {
    for (const std::string& url : server[i]) add(url, source_name(abs_search::kProviders[i]));
  }
  for (const auto& hit : custom) {
    if (hit.cover) add(*hit.cover, hit.provider_name);
  }
  return out;
}

platform::Status download_cover_from_url(const std::string& group_id, const std::string& url) {
  if (group_id.empty()) return Err{"No book given for the cover"};
  auto art = cover_art::download_cover_from_url(url);
  if (!art.ok()) return Err{art.error()};
  if (!cover_image_type(art->data)) return Err{"Not a JPEG, PNG or WebP picture: " + http::redact_url(url)};
  return store_book_cover(group_id, art->data);
}

platform::Status set_cover_from_file(const std::string& group_id, const std::string& image_path) {
  if (group_id.empty()) return Err{"No book given for the cover"};
  auto bytes = platform::fs::read_regular_file(image_path, http::kMaxImageBody);
  if (!bytes.ok()) return Err{"Cannot read " + platform::text::echo(image_path) + ": " + bytes.error()};
  if (!cover_image_type(bytes.value())) return Err{"Not a JPEG, PNG or WebP picture: " + platform::text::echo(image_path)};
  return store_book_cover(group_id, bytes.value());
}

namespace testing {
void forget_books() {
  Books& b = books();
  std::lock_guard lock(b.mu);
  b.server.clear();
  b.local_folder.clear();
  b.no_server_cover.clear();
}
}  // namespace testing

}  // namespace commands::covers
