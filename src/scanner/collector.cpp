#include "scanner/collector.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "platform/fanout.h"
#include "platform/fs.h"
#include "platform/json_record.h"
#include "platform/log.h"
#include "platform/regex.h"
#include "platform/text.h"
#include "platform/uuid.h"

namespace scanner::collector {

using types::BookGroup;
using types::BookMetadata;
using types::CancelHandle;
using types::RawFileData;
using types::ScanStatus;

namespace {

// ---- paths as text ----

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The path without trailing separators and trailing "." components ("/" stays "/").
std::string_view trimmed_path(std::string_view p) {
  for (;;) {
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    if (p.size() > 2 && p.substr(p.size() - 2) == "/.") {
      p.remove_suffix(2);
      continue;
    }
    return p;
  }
}

// The last component of a path, or empty when there is none ("/", ".", "..", "a/..").
std::string_view last_component(std::string_view path) {
  std::string_view p = trimmed_path(path);
  std::size_t slash = p.rfind('/');
  std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (name == "." || name == "..") return {};
  return name;
}

// The path of the folder above, "" for a bare name, none for "/" or "".
std::optional<std::string_view> parent_path(std::string_view path) {
  std::string_view p = trimmed_path(path);
  if (p.empty() || p == "/") return std::nullopt;
  std::size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return std::string_view{};
  if (slash == 0) return std::string_view{"/"};
  return trimmed_path(p.substr(0, slash));
}

std::string join(std::string_view folder, std::string_view name) {
  std::string out;
  out.reserve(folder.size() + name.size() + 1);
  out.append(folder);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// ---- the walk ----

// The extension of a file name: after the last dot, unless the only dot leads the name.
std::optional<std::string_view> extension_of(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}


enum class Kind { Folder, File, Other, Error };

// What an entry is after following links; d_type spares a stat for plain entries.
Kind classify(const std::string& path, unsigned char d_type) {
  if (d_type == DT_DIR) return Kind::Folder;
  if (d_type == DT_REG) return Kind::File;
  if (d_type != DT_LNK && d_type != DT_UNKNOWN) return Kind::Other;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Kind::Error;
  if (S_ISDIR(st.st_mode)) return Kind::Folder;
  if (S_ISREG(st.st_mode)) return Kind::File;
  return Kind::Other;
}

// Whether an entry passes the name filter; a backup folder is logged.
bool passes_filter(std::string_view name, bool is_folder, const std::string& path) {
  if (!platform::text::is_valid_utf8(name)) return true;
  if (is_folder && (starts_with(name, "backup_") || name == "backups" || name == ".backups")) {
    platform::log::line("⏭️  Skipping backup directory: " + platform::text::to_valid_utf8(path));
    return false;
  }
  return !(name.size() >= 2 && starts_with(name, "._"));
}

struct DevIno {
  dev_t dev;
  ino_t ino;
  bool operator==(const DevIno&) const = default;
};
struct DevInoHash {
  std::size_t operator()(const DevIno& d) const {
    return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(d.ino) * 0x9E3779B97F4A7C15ULL ^
                                      static_cast<std::uint64_t>(d.dev));
  }
};
using Visited = std::unordered_set<DevIno, DevInoHash>;

struct Entry {
  std::string name;
  unsigned char type;
};

struct Frame {
  std::string path;  // as the walk reached it
  std::vector<Entry> entries;
  std::size_t next = 0;
};

// Lists a folder not entered before; none when it cannot be read or was entered already.
std::optional<Frame> enter(const std::string& path, Visited& visited) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !visited.insert(DevIno{st.st_dev, st.st_ino}).second) {
    ::close(fd);
    return std::nullopt;
  }
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return std::nullopt;
  }
  Frame f;
  f.path = path;
  while (const dirent* d = ::readdir(dir)) {
    std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    f.entries.push_back(Entry{std::string(name), d->d_type});
  }
  ::closedir(dir);
  return f;
}

void add_file(const std::string& path, std::string_view name, std::string_view parent, std::vector<RawFileData>& out) {
  out.push_back(RawFileData{platform::text::to_valid_utf8(path), platform::text::to_valid_utf8(name),
                            platform::text::to_valid_utf8(parent)});
}

// Depth-first walk in listing order, folders entered as they are met.
void walk(const std::string& given, Visited& visited, const CancelHandle& cancel, std::vector<RawFileData>& out) {
  if (given.empty()) return;
  const std::string root(trimmed_path(given));
  const Kind root_kind = classify(root, DT_UNKNOWN);
  const std::string_view root_name = last_component(given);
  if (root_kind == Kind::File) {
    if (passes_filter(root_name, false, given) && is_audio_name(root_name)) {
      add_file(given, root_name, parent_path(given).value_or(""), out);
    }
    return;
  }
  if (root_kind != Kind::Folder || !passes_filter(root_name, true, given)) return;

  std::vector<Frame> stack;
  if (auto f = enter(root, visited)) stack.push_back(std::move(*f));
  while (!stack.empty()) {
    if (types::is_cancelled(cancel)) return;
    Frame& top = stack.back();
    if (top.next == top.entries.size()) {
      stack.pop_back();
      continue;
    }
    const Entry& e = top.entries[top.next++];
    std::string child = join(top.path, e.name);
    const Kind kind = classify(child, e.type);
    if (kind == Kind::Folder) {
      if (!passes_filter(e.name, true, child)) continue;
      if (auto f = enter(child, visited)) stack.push_back(std::move(*f));  // `top` is not used again
    } else if (kind == Kind::File) {
      if (passes_filter(e.name, false, child) && is_audio_name(e.name)) add_file(child, e.name, top.path, out);
    }
  }
}

// ---- sort keys and group types ----

using platform::regex::Regex;

// The fixed patterns of the folder and file-name tests, compiled once on first use.
struct Patterns {
  static const Regex& c(std::string_view p) { return platform::regex::cached(p); }
  // Track keys, in the order they are tried.
  const Regex& disc_track = c(R"(^(\d{1,2})-(\d{1,3})\s)");
  std::array<const Regex*, 3> track = {&c(R"(^(\d{1,3})\s*[-–—]\s*)"),
                                       &c(R"((?:track|chapter|part)\s*(\d{1,3}))"), &c(R"(^(\d{1,3}))")};
  // Chapter, disc and part folders.
  std::array<const Regex*, 8> chapter_folder = {
      &c(R"((?i)^dis[ck]\s*\d+)"),
      &c(R"((?i)^cd\s*\d+)"),
      &c(R"((?i)^chapter\s+\d+)"),
      &c(R"((?i)^book\s*\d+\s*$)"),
      &c(R"((?i)^part\s+[ivxlcdm\d]+\s*$)"),               // PART_SHORT
      &c(R"((?i)^part\s+[ivxlcdm\d]+\s*[-:]\s*.{1,20}$)"),  // PART_WITH_SHORT_TITLE
      &c(R"(^\d{1,2}[_\-\s]*$)"),                          // JUST_NUMBER
      &c(R"(^\d{1,2}_\s*.{0,20}$)"),                       // NUM_UNDERSCORE
  };
  // File names of a multi-part set.
  std::array<const Regex*, 3> multipart = {
      &c(R"(^\d{1,3}[\s._-])"),
      &c(R"((?i)\b(i{1,3}|iv|vi{0,3}|ix|xi{0,3}|xiv|xvi{0,3}|xix|xxi{0,3})[\s._-])"),
      &c(R"((?i)(pt|part|ch|chap|chapter|ep|episode|sec|section|track|trk)\.?\s*\d)")};
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// An ASCII decimal number, or none for other digits or an overflow.
std::optional<std::uint32_t> ascii_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return v;
}

std::optional<std::uint32_t> sort_key_of_lower(std::string_view lower) {
  const Patterns& p = patterns();
  if (auto m = p.disc_track.find(lower)) {
    return ascii_number(m->group(1)).value_or(1) * 100 + ascii_number(m->group(2)).value_or(0);
  }
  for (const Regex* r : p.track) {
    if (auto m = r->find(lower)) return ascii_number(m->group(1)).value_or(0);
  }
  return std::nullopt;
}

int compare_parts(const std::vector<NaturalSortPart>& a, const std::vector<NaturalSortPart>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto* an = std::get_if<std::uint64_t>(&a[i]);
    const auto* bn = std::get_if<std::uint64_t>(&b[i]);
    if (an && bn) {
      if (*an != *bn) return *an < *bn ? -1 : 1;
    } else if (an) {
      return -1;
    } else if (bn) {
      return 1;
    } else {
      int c = std::get<std::string>(a[i]).compare(std::get<std::string>(b[i]));
      if (c != 0) return c < 0 ? -1 : 1;
    }
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

int compare_keys(const std::optional<std::uint32_t>& ka, const std::vector<NaturalSortPart>& pa,
                 const std::optional<std::uint32_t>& kb, const std::vector<NaturalSortPart>& pb) {
  if (ka && kb && *ka != *kb) return *ka < *kb ? -1 : 1;
  if (ka && !kb) return -1;
  if (!ka && kb) return 1;
  return compare_parts(pa, pb);
}

bool is_multipart(const std::vector<std::string>& lower_names) {
  static constexpr std::array<std::string_view, 16> kKeywords = {
      "part", "disk", "disc", "cd", "chapter", "chap", "ch.", "track",
      "section", "segment", "volume", "vol.", "book", "episode", "ep.", "side"};
  for (const std::string& name : lower_names) {
    for (std::string_view k : kKeywords) {
      if (name.find(k) != std::string::npos) return true;
    }
    for (const Regex* r : patterns().multipart) {
      if (r->is_match(name)) return true;
    }
  }
  return false;
}

BookMetadata default_metadata(const std::string& title) {
  BookMetadata m;
  m.title = title;
  m.author = "Unknown";
  m.authors = {"Unknown"};
  return m;
}

// The default title: a chapter folder takes the name of the folder above it.
std::string default_title(const std::string& folder) {
  const std::string name = platform::text::to_valid_utf8(last_component(folder));
  if (!is_chapter_folder(name)) return name;
  auto parent = parent_path(folder);
  if (!parent) return name;
  const std::string parent_name = platform::text::to_valid_utf8(last_component(*parent));
  if (parent_name.empty() || is_chapter_folder(parent_name)) return name;
  platform::log::line("📂 Chapter folder '" + name + "' detected - using grandparent '" + parent_name +
                      "' as book title");
  return parent_name;
}

BookGroup build_group(const std::string& folder, std::vector<RawFileData> files) {
  std::vector<std::string> lower;
  lower.reserve(files.size());
  for (const auto& f : files) lower.push_back(platform::text::to_lower(f.filename));
  if (files.size() > 1) {
    struct Keyed {
      std::size_t index;
      std::optional<std::uint32_t> key;
      std::vector<NaturalSortPart> parts;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
      keyed.push_back(Keyed{i, sort_key_of_lower(lower[i]), natural_sort_key(files[i].filename)});
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
      return compare_keys(a.key, a.parts, b.key, b.parts) < 0;
    });
    std::vector<RawFileData> sorted;
    std::vector<std::string> sorted_lower;
    sorted.reserve(files.size());
    sorted_lower.reserve(files.size());
    for (const Keyed& k : keyed) {
      sorted.push_back(std::move(files[k.index]));
      sorted_lower.push_back(std::move(lower[k.index]));
    }
    files = std::move(sorted);
    lower = std::move(sorted_lower);
  }

  BookGroup g;
  g.group_type = files.size() == 1 ? types::GroupType::Single
                 : is_multipart(lower) ? types::GroupType::MultiPart
                                       : types::GroupType::Chapters;
  g.files.reserve(files.size());
  for (auto& f : files) {
    types::AudioFile a;
    a.id = platform::uuid::new_v4();
    a.path = std::move(f.path);
    a.filename = std::move(f.filename);
    a.status = "unchanged";
    g.files.push_back(std::move(a));
  }
  auto [metadata, status] = load_folder_metadata(folder, default_title(folder));
  g.id = platform::uuid::new_v4();
  g.group_name = metadata.title;
  g.metadata = std::move(metadata);
  g.scan_status = status;
  return g;
}

struct CoverName {
  std::string_view name;
  std::string_view mime;
};
constexpr std::array<CoverName, 5> kCoverNames = {{{"cover.jpg", "image/jpeg"},
                                                   {"cover.jpeg", "image/jpeg"},
                                                   {"cover.png", "image/png"},
                                                   {"folder.jpg", "image/jpeg"},
                                                   {"folder.png", "image/png"}}};

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

bool is_audio_name(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kExtensions = {"m4b", "m4a", "mp3", "flac",
                                                                   "ogg", "opus", "aac"};
  auto ext = extension_of(name);
  if (!ext || ext->size() > 4) return false;
  const std::string lower = platform::text::ascii_lower(*ext);
  return std::find(kExtensions.begin(), kExtensions.end(), lower) != kExtensions.end();
}

// ---- public ----

std::vector<RawFileData> collect_audio_files_from_path(const std::filesystem::path& path, const CancelHandle& cancel) {
  std::vector<RawFileData> out;
  Visited visited;
  walk(path.string(), visited, cancel, out);
  return out;
}

std::vector<BookGroup> collect_and_group_files(const std::vector<std::string>& paths, const CancelHandle& cancel) {
  std::vector<RawFileData> files;
  Visited visited;  // shared, so that a folder reached from two given paths is listed once
  for (const std::string& p : paths) {
    if (types::is_cancelled(cancel)) continue;
    walk(p, visited, cancel, files);
  }
  if (types::is_cancelled(cancel)) {
    platform::log::line("Collection cancelled");
    return {};
  }
  platform::log::line("📁 Collected " + std::to_string(files.size()) + " audio files");
  std::unordered_set<std::string_view> folders;
  for (const auto& f : files) folders.insert(f.parent);
  platform::log::line("📊 Grouping " + std::to_string(folders.size()) + " folders into books...");
  folders.clear();
  const auto start = std::chrono::steady_clock::now();
  std::vector<BookGroup> groups = group_files_by_book(std::move(files));
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", secs);
  platform::log::line("✅ Grouped into " + std::to_string(groups.size()) + " books in " + buf + "s");
  return groups;
}

std::vector<BookGroup> group_files_by_book(std::vector<RawFileData> files) {
  std::vector<std::string> folders;
  std::vector<std::vector<RawFileData>> buckets;
  std::unordered_map<std::string, std::size_t> index;
  for (auto& f : files) {
    auto [it, added] = index.try_emplace(f.parent, buckets.size());
    if (added) {
      folders.push_back(f.parent);
      buckets.emplace_back();
    }
    buckets[it->second].push_back(std::move(f));
  }
  files.clear();
  index.clear();

  std::vector<std::size_t> order(buckets.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::vector<BookGroup> groups;
  groups.reserve(buckets.size());
  // A few workers: more only contend for the allocator and the log.
  const std::size_t workers = std::min(8u, std::max(1u, std::thread::hardware_concurrency()));
  platform::fan_out(
      order, workers, [&](std::size_t i) { return build_group(folders[i], std::move(buckets[i])); },
      [&](std::size_t, platform::Result<BookGroup> g) {
        if (g.ok()) groups.push_back(std::move(g).value());
      });
  return groups;
}

bool is_chapter_folder(std::string_view name) {
  for (const Regex* r : patterns().chapter_folder) {
    if (r->is_match(name)) return true;
  }
  return false;
}

std::optional<std::uint32_t> extract_sort_key(std::string_view filename) {
  return sort_key_of_lower(platform::text::to_lower(filename));
}

std::vector<NaturalSortPart> natural_sort_key(std::string_view name) {
  std::vector<NaturalSortPart> parts;
  std::size_t i = 0;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  while (i < name.size()) {
    std::size_t j = i;
    const bool number = digit(name[i]);
    while (j < name.size() && digit(name[j]) == number) ++j;
    std::string_view run = name.substr(i, j - i);
    if (number) {
      std::uint64_t v = 0;
      bool overflow = false;
      for (char c : run) {
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) {
          overflow = true;
          break;
        }
        v = v * 10 + d;
      }
      parts.emplace_back(overflow ? std::uint64_t{0} : v);
    } else {
      parts.emplace_back(platform::text::to_lower(run));
    }
    i = j;
  }
  return parts;
}

int natural_cmp(std::string_view a, std::string_view b) {
  return compare_keys(extract_sort_key(a), natural_sort_key(a), extract_sort_key(b), natural_sort_key(b));
}

std::pair<BookMetadata, ScanStatus> load_folder_metadata(const std::string& folder, const std::string& title) {
  const std::string path = join(folder, "metadata.json");
  if (!exists(path)) return {default_metadata(title), ScanStatus::NotScanned};
  auto text = platform::fs::read_file(path);
  if (text.ok() && !platform::text::is_valid_utf8(text.value())) text = platform::Err{"stream did not contain valid UTF-8"};
  if (!text.ok()) {
    platform::log::line("   ⚠️ Failed to read metadata.json: " + text.error());
    return {default_metadata(title), ScanStatus::NotScanned};
  }
  auto parsed = platform::json::read_text<AbsMetadataJson>(text.value());
  if (!parsed.ok()) {
    platform::log::line("   ⚠️ Failed to parse metadata.json: " + parsed.error());
    return {default_metadata(title), ScanStatus::NotScanned};
  }
  AbsMetadataJson& j = parsed.value();
  BookMetadata m;
  m.title = j.title ? std::move(*j.title) : platform::text::to_valid_utf8(last_component(folder));
  m.author = j.authors.empty() ? "Unknown" : j.authors.front();
  m.authors = std::move(j.authors);
  if (!j.narrators.empty()) m.narrator = j.narrators.front();
  m.narrators = std::move(j.narrators);
  if (!j.series.empty()) {
    AbsSeriesJson& s = j.series.front();
    m.series = s.name;
    m.sequence = s.sequence;
    m.all_series.push_back(types::SeriesInfo{std::move(s.name), std::move(s.sequence), std::nullopt});
  }
  m.genres = std::move(j.genres);
  m.subtitle = std::move(j.subtitle);
  m.publisher = std::move(j.publisher);
  m.description = std::move(j.description);
  m.isbn = std::move(j.isbn);
  m.asin = std::move(j.asin);
  m.language = std::move(j.language);
  m.year = std::move(j.publishedYear);
  for (const CoverName& c : kCoverNames) {
    std::string cover = join(folder, c.name);
    if (exists(cover)) {
      m.cover_url = platform::text::to_valid_utf8(cover);
      m.cover_mime = std::string(c.mime);
      break;
    }
  }
  platform::log::line("   ✅ Loaded metadata.json for '" + m.title + "'" + (m.cover_url ? " (with cover)" : ""));
  return {std::move(m), ScanStatus::LoadedFromFile};
}

}  // namespace scanner::collector
