#include "commands/maintenance.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "cache/cache.h"
#include "config/config.h"
#include "../genres.h"  // the vocabulary; "genres.h" here would be this folder's header
#include "normalize/names.h"
#include "platform/audio_tags.h"
#include "platform/http.h"
#include "platform/reach.h"
#include "platform/json_record.h"
#include "platform/log.h"
#include "platform/server_reply.h"
#include "platform/text.h"

namespace commands::maintenance {
namespace {

namespace http = platform::http;
namespace server_reply = platform::server_reply;
using platform::Err;
using platform::Result;
using nlohmann::json;

constexpr const char* kNotConfigured = "AudiobookShelf not configured";
constexpr std::size_t kNormalizeLimit = 1000;
constexpr std::size_t kPageSize = 500;
constexpr std::size_t kLastPage = 100;
constexpr std::array<std::string_view, 6> kAudioExtensions{"m4b", "m4a", "mp3", "ogg", "flac", "opus"};
// Lower-case name forms of a few best-selling authors whose names servers often carry in a
// form the files disagree with.
constexpr std::array<std::string_view, 8> kFamousAuthors{
    "j.k. rowling", "j. k. rowling", "jk rowling", "stephen king",
    "brandon sanderson", "james patterson", "agatha christie", "terry pratchett"};

bool is_success(int status) { return status >= 200 && status <= 299; }

// The settings and client of one command run. Identifiers go into the address as one
// percent-encoded path segment each; real identifiers are unchanged by that.
struct Server {
  config::Config settings;
  http::Client client;
  // Requests go through it: a server that cannot be reached ends the per-item loops early.
  std::shared_ptr<platform::reach::Watch> watch;

  http::Request request(std::string method, const std::string& path) const {
    http::Request r;
    r.method = std::move(method);
    r.url = settings.abs_base_url + path;
    r.headers.push_back({"Authorization", "Bearer " + settings.abs_api_token});
    r.max_body_bytes = http::kMaxJsonBody;
    return r;
  }
  std::string library_path(const std::string& rest) const {
    return "/api/libraries/" + http::encode_path_segment(settings.abs_library_id) + rest;
  }
  Result<http::Response> get(const std::string& path) const { return platform::reach::send(client, request("GET", path), *watch); }
  Result<http::Response> send_json(std::string method, const std::string& path, const json& body) const {
    http::Request r = request(std::move(method), path);
    r.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
    r.content_type = "application/json";
    return platform::reach::send(client, std::move(r), *watch);
  }
};

// Loads the settings and makes the run's client; with `need_settings`, empty server settings
// end the command before any request.
Result<Server> start(bool need_settings) {
  auto settings = config::Config::load();
  if (!settings.ok()) return Err{settings.error()};
  if (need_settings && (settings->abs_base_url.empty() || settings->abs_api_token.empty() ||
                        settings->abs_library_id.empty())) {
    return Err{kNotConfigured};
  }
  http::Options options;
  options.total_timeout = std::chrono::seconds(60);
  auto client = http::make_client(options);
  if (!client.ok()) return Err{client.error()};
  auto watch = std::make_shared<platform::reach::Watch>(settings->abs_base_url);
  return Server{std::move(settings).value(), std::move(client).value(), std::move(watch)};
}

// The filter data; failures worded "Failed to fetch filter data: ..." except an unreadable body.
Result<LibraryFilterData> fetch_filter_data(const Server& server) {
  auto sent = server.get(server.library_path("/filterdata"));
  if (!sent.ok()) return Err{"Failed to fetch filter data: " + sent.error()};
  if (!is_success(sent->status)) return Err{"Failed to fetch filter data: " + server_reply::status_error(*sent)};
  return platform::json::read_text<LibraryFilterData>(sent->body);
}

// The first listing page of at most 1000 items. The server answers errors in plain text: a
// status outside 2xx fails with the status and that text.
Result<LibraryItemsResponse> fetch_listing(const Server& server) {
  auto sent = server.get(server.library_path("/items?limit=" + std::to_string(kNormalizeLimit)));
  if (!sent.ok()) return Err{sent.error()};
  return server_reply::read<LibraryItemsResponse>(*sent);
}

std::string join(const std::vector<std::string>& names, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += sep;
    out += names[i];
  }
  return out;
}

// The item's author text: authorName when present (even empty), else the first author entry's
// name, else the fallback.
std::string server_author(const ItemMetadata& m, const std::string& fallback) {
  if (m.authorName) return *m.authorName;
  if (m.authors && !m.authors->empty()) return m.authors->front().name;
  return fallback;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Servers send the extension with its dot (".mp3"); either form is accepted.
bool is_audio_extension(std::string_view ext) {
  std::string e = lower_ascii(ext);
  if (e.starts_with('.')) e.erase(0, 1);
  return std::find(kAudioExtensions.begin(), kAudioExtensions.end(), e) != kAudioExtensions.end();
}

// The path's own extension, which decides how the file is read, must be an audio one too.
bool path_has_audio_extension(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  const std::size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  return is_audio_extension(std::string_view(path).substr(dot));
}

// The server names a famous author and the file does not name that author in any form both
// texts share.
bool famous_mismatch(const std::string& server_lower, const std::string& file_lower) {
  bool server_famous = false, shared = false;
  for (std::string_view form : kFamousAuthors) {
    if (server_lower.find(form) == std::string::npos) continue;
    server_famous = true;
    if (file_lower.find(form) != std::string::npos) shared = true;
  }
  return server_famous && !shared;
}

// Outcome of a status-only request, as the purge logs it.
std::string purge_outcome(const Result<http::Response>& sent) {
  if (!sent.ok()) return "⚠️ Cache purge failed: " + sent.error();
  if (!is_success(sent->status)) return "⚠️ Cache purge returned status: " + http::status_line(sent->status);
  return "✅ Library cache purged successfully";
}

}  // namespace

bool genre_needs_normalization(const std::string& name) {
  for (std::string_view sep : {" / ", ", ", " & "})
    if (name.find(sep) != std::string::npos) return true;
  auto mapped = ::genres::map_genre_basic(name);
  return !mapped || *mapped != name;
}

Result<std::string> get_genre_stats() {
  auto server = start(true);
  if (!server.ok()) return Err{server.error()};
  auto data = fetch_filter_data(*server);
  if (!data.ok()) return Err{data.error()};
  const std::size_t needing = static_cast<std::size_t>(
      std::count_if(data->genres.begin(), data->genres.end(), genre_needs_normalization));
  return std::to_string(data->genres.size()) + " genres in library, " + std::to_string(needing) +
         " need normalization";
}

Result<std::string> normalize_genres() {
  auto server = start(false);
  if (!server.ok()) return Err{server.error()};
  auto listing = fetch_listing(*server);
  if (!listing.ok()) return Err{listing.error()};
  std::int32_t normalized = 0, skipped = 0;
  std::size_t not_sent = 0;
  for (const LibraryItem& item : listing->results) {
    const auto& current = item.media.metadata.genres;
    if (!current) continue;
    if (current->empty()) {
      ++skipped;
      continue;
    }
    const std::vector<std::string> wanted = ::genres::enforce_genre_policy_with_split(*current);
    // An empty list would remove every genre of the item: such items are left alone.
    if (wanted == *current || wanted.empty()) {
      ++skipped;
      continue;
    }
    auto sent = server->send_json("PATCH", "/api/items/" + http::encode_path_segment(item.id) + "/media",
                                  json{{"metadata", {{"genres", wanted}}}});
    if (sent.ok() && is_success(sent->status)) ++normalized;
    if (!sent.ok() && platform::reach::not_sent(sent.error())) ++not_sent;
  }
  if (platform::reach::stopped(*server->watch))
    return Err{platform::reach::stopped_summary(*server->watch, static_cast<std::size_t>(normalized), not_sent, 0)};
  return "Normalized " + std::to_string(normalized) + " items, skipped " + std::to_string(skipped);
}

Result<std::string> clear_all_genres(std::chrono::milliseconds settle) {
  auto server = start(true);
  if (!server.ok()) return Err{server.error()};
  auto data = fetch_filter_data(*server);
  if (!data.ok()) return Err{data.error()};
  // The distinct names in the order the server lists them.
  std::vector<std::string> all;
  {
    std::set<std::string> seen;
    for (const auto& g : data->genres)
      if (seen.insert(g).second) all.push_back(g);
  }
  const std::size_t before = all.size();

  std::set<std::string> used;
  for (std::size_t page = 0;;) {
    auto sent = server->get(server->library_path("/items?limit=" + std::to_string(kPageSize) +
                                                 "&page=" + std::to_string(page)));
    if (!sent.ok()) return Err{"Failed to fetch items page " + std::to_string(page) + ": " + sent.error()};
    if (!is_success(sent->status)) return Err{"Failed to fetch items: " + server_reply::status_error(*sent)};
    auto items = platform::json::read_text<LibraryItemsResponse>(sent->body);
    if (!items.ok()) return Err{items.error()};
    for (const LibraryItem& item : items->results) {
      if (item.media.metadata.genres) used.insert(item.media.metadata.genres->begin(), item.media.metadata.genres->end());
    }
    if (items->results.size() < kPageSize) break;
    if (++page > kLastPage) {
      platform::log::line("⚠️ Reached page limit, library may have >50,000 items");
      break;
    }
  }

  std::vector<std::string> unused;
  for (const auto& g : all)
    if (!used.count(g)) unused.push_back(g);
  if (unused.empty()) {
    return "No unused genres found - all " + std::to_string(before) + " genres are assigned to at least one book";
  }
  const std::string n = std::to_string(unused.size());
  platform::log::line("📋 Found " + n + " unused genres: " + platform::log::list(unused));

  // The server purges its cache at /api/cache/purge; the per-library route is tried when that
  // one is not there.
  auto purged = http::send(server->client, server->request("POST", "/api/cache/purge"));
  if (purged.ok() && purged->status == 404) {
    purged = http::send(server->client, server->request("POST", server->library_path("/purge-cache")));
  }
  platform::log::line(purge_outcome(purged));

  if (settle.count() > 0) std::this_thread::sleep_for(settle);

  auto again = fetch_filter_data(*server);
  if (!again.ok()) {
    return "Purged cache for " + n + " unused genres: " + join(unused, ", ") +
           ". Refresh the ABS page to see updated genre list.";
  }
  const std::set<std::string> now(again->genres.begin(), again->genres.end());
  const std::size_t still = static_cast<std::size_t>(
      std::count_if(unused.begin(), unused.end(), [&](const std::string& g) { return now.count(g) > 0; }));
  if (still > 0) {
    // The items just read are what decides: none of them carries these names. The server keeps
    // its genre list in memory for up to 30 minutes, and a cache purge does not refresh it.
    platform::log::line("ℹ️ " + std::to_string(still) + " unused genres still listed until the server refreshes its genre list");
    return "Found " + n + " genres not currently assigned to books: " + join(unused, ", ") +
           ". No book carries them; the server's own genre list still shows them because it keeps that list for "
           "up to 30 minutes (a cache purge does not refresh it). They drop out when it refreshes, or when ABS "
           "restarts.";
  }
  platform::log::line("✅ All " + n + " unused genres successfully removed");
  return "Successfully cleared " + n + " unused genres! (" + std::to_string(before) + " → " +
         std::to_string(again->genres.size()) + " genres in dropdown)";
}

Result<std::string> get_author_stats() {
  auto server = start(true);
  if (!server.ok()) return Err{server.error()};
  auto listing = fetch_listing(*server);
  if (!listing.ok()) return Err{listing.error()};
  std::map<std::string, std::uint64_t> counts;
  for (const LibraryItem& item : listing->results) ++counts[server_author(item.media.metadata, "Unknown")];
  std::vector<std::string> suspicious;
  for (const auto& [author, count] : counts)
    if (count > 50) suspicious.push_back(author + ": " + std::to_string(count));
  const std::string items = std::to_string(listing->results.size());
  if (suspicious.empty()) return items + " items, no suspicious author counts found";
  return items + " items, suspicious: " + join(suspicious, ", ");
}

namespace {

// The server's authors of an item one entry per person: its authors list, else the people its
// listing's author text names.
std::vector<std::string> server_people(const ItemMetadata& m) {
  std::vector<std::string> out;
  if (m.authors && !m.authors->empty()) {
    for (const AuthorInfo& a : *m.authors) out.push_back(a.name);
  } else if (m.authorName) {
    out = normalize::split_people(*m.authorName);
  }
  return out;
}

// The authors an item gets from its file tag's people, or nothing when the tag does not disagree
// with the server. A tag naming only people the server lists agrees (a co-author's tag is no
// mismatch); one naming some of them adds the others after the server's; one naming none of them
// (or a famous author's other spelling) contradicts the server's and its people take their place.
std::optional<std::vector<std::string>> authors_from_tag(const std::vector<std::string>& held,
                                                         const std::vector<std::string>& named, bool famous) {
  std::vector<std::string> missing;
  for (const std::string& p : named)
    if (!normalize::is_among(p, held)) missing.push_back(p);
  if (missing.empty() && !famous) return std::nullopt;
  if (famous || missing.size() == named.size()) return named;
  std::vector<std::string> out = held;
  out.insert(out.end(), missing.begin(), missing.end());
  return out;
}

}  // namespace

Result<std::string> fix_author_mismatches() {
  auto server = start(true);
  if (!server.ok()) return Err{server.error()};
  auto listing = fetch_listing(*server);
  if (!listing.ok()) return Err{listing.error()};
  std::int32_t fixed = 0, skipped = 0, no_audio = 0, errors = 0;
  std::size_t not_sent = 0;
  for (const LibraryItem& item : listing->results) {
    const std::string item_path = "/api/items/" + http::encode_path_segment(item.id);
    const std::string current = server_author(item.media.metadata, "");
    std::vector<std::string> held = server_people(item.media.metadata);

    // Listings carry no file list: the item's details do, and its authors one entry per person.
    std::vector<LibraryFile> details_files;
    const std::vector<LibraryFile>* files = &item.libraryFiles;
    if (files->empty()) {
      auto sent = server->get(item_path);
      Result<LibraryItem> details =
          sent.ok() ? server_reply::read<LibraryItem>(*sent) : Result<LibraryItem>(Err{sent.error()});
      if (!details.ok()) {
        platform::log::line("❌ Error fetching " + item.id + ": " + details.error());
        if (platform::reach::not_sent(details.error()))
          ++not_sent;
        else
          ++errors;
        continue;
      }
      details_files = std::move(details->libraryFiles);
      files = &details_files;
      if (details->media.metadata.authors) held = server_people(details->media.metadata);
    }
    auto audio = std::find_if(files->begin(), files->end(), [](const LibraryFile& f) {
      return f.metadata.ext && is_audio_extension(*f.metadata.ext);
    });
    if (audio == files->end() || !audio->metadata.path || !path_has_audio_extension(*audio->metadata.path)) {
      ++no_audio;
      continue;
    }

    const auto file_author = read_author_from_file(*audio->metadata.path);
    if (!file_author || file_author->empty() || platform::text::to_lower(*file_author) == "unknown") {
      ++skipped;
      continue;
    }
    const std::string title = item.media.metadata.title.value_or("Unknown");
    const std::string what = "'" + current + "' -> '" + *file_author + "' for '" + title + "'";
    // "Wendell Ash, Imogen Ash" names two people; "Le Guin, Ursula K." one.
    const std::vector<std::string> named = normalize::split_people(*file_author);
    const bool famous = famous_mismatch(platform::text::to_lower(current), platform::text::to_lower(*file_author));
    const auto authors = authors_from_tag(held, named, famous);
    if (!authors) {
      ++skipped;
      continue;
    }
    platform::log::line(std::string(famous ? "🔧 Fixing famous author mismatch: " : "🔧 Fixing author mismatch: ") +
                        what);

    json entries = json::array();
    for (const std::string& name : *authors) entries.push_back({{"name", name}});
    auto sent = server->send_json("PATCH", item_path + "/media", json{{"metadata", {{"authors", entries}}}});
    if (!sent.ok() && platform::reach::not_sent(sent.error())) {
      ++not_sent;
    } else if (!sent.ok()) {
      platform::log::line("❌ Error updating " + item.id + ": " + sent.error());
      ++errors;
    } else if (!is_success(sent->status)) {
      platform::log::line("❌ Failed to update " + item.id + ": " + server_reply::status_error(*sent));
      ++errors;
    } else if (const json reply = json::parse(sent->body, nullptr, false);
               !reply.is_object() || reply.value("updated", json(false)) != json(true)) {
      // The server leaves "updated" out when it changed nothing.
      ++skipped;
    } else {
      ++fixed;
    }
  }
  if (platform::reach::stopped(*server->watch))
    return Err{platform::reach::stopped_summary(*server->watch, static_cast<std::size_t>(fixed), not_sent,
                                                static_cast<std::size_t>(errors))};
  return "Fixed " + std::to_string(fixed) + " mismatches, skipped " + std::to_string(skipped) + " (matched), " +
         std::to_string(no_audio) + " no audio file, " + std::to_string(errors) + " errors";
}

std::optional<std::string> read_author_from_file(const std::string& path) {
  // Only regular files are handed to the tag reader: a FIFO or a device would block or
  // misbehave on open.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto file = platform::audio_tags::read(path);
  if (!file.ok()) return std::nullopt;
  const auto* tag = platform::audio_tags::find_tag(*file, file->primary_kind);
  if (!tag) return std::nullopt;
  auto album_artist = platform::audio_tags::texts(*tag, "AlbumArtist");
  if (!album_artist.empty()) return album_artist.front();
  return platform::audio_tags::artist(*tag);
}

Result<std::string> clear_cache() {
  auto cleared = cache::clear();
  if (!cleared.ok()) return Err{cleared.error()};
  return std::string("Cache cleared successfully");
}

Result<std::string> get_cache_stats() {
  auto count = cache::entry_count();
  if (!count.ok()) return Err{count.error()};
  return std::to_string(*count) + " cached entries";
}

}  // namespace commands::maintenance
