#include "scanner/collector.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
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

enum class NameRule { Pass, Backup, Hidden };

// What the name filter makes of an entry's name.
NameRule name_rule(std::string_view name, bool is_folder) {
  if (!platform::text::is_valid_utf8(name)) return NameRule::Pass;
  if (is_folder && (starts_with(name, "backup_") || name == "backups" || name == ".backups")) return NameRule::Backup;
  return name.size() >= 2 && starts_with(name, "._") ? NameRule::Hidden : NameRule::Pass;
}

// Whether an entry passes the name filter; a backup folder is logged.
bool passes_filter(std::string_view name, bool is_folder, const std::string& path) {
  const NameRule rule = name_rule(name, is_folder);
  if (rule == NameRule::Backup) platform::log::line("⏭️  Skipping backup directory: " + platform::text::to_valid_utf8(path));
  return rule == NameRule::Pass;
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

// Text of raw bytes, moved when they are valid UTF-8 already.
std::string text_of(std::string&& raw) {
  if (platform::text::is_valid_utf8(raw)) return std::move(raw);
  return platform::text::to_valid_utf8(raw);
}

// One folder's listing: names kept end to end in one buffer, read whole, so that the walk holds
// no open folder while it descends.
struct Listing {
  DevIno id{};
  std::string names;                                             // every name followed by '\0'
  std::vector<std::pair<std::uint32_t, unsigned char>> entries;  // offset in `names`, dirent type
  SideFiles side;                                                // what it showed of the side files
};

// True for a folder of the system's virtual file systems (processes, kernel objects, devices):
// they hold no books, and a link into one would make the walk cover the whole machine.
bool system_folder(int fd, const struct stat& st) {
  // The file system kinds as statfs names them (linux/magic.h).
  constexpr unsigned long kVirtual[] = {
      0x9fa0,      // proc
      0x62656572,  // sysfs
      0x1cd1,      // devpts
      0x27e0eb,    // cgroup
      0x63677270,  // cgroup2
      0x64626720,  // debugfs
      0x74726163,  // tracefs
      0x73636673,  // securityfs
      0xcafe4a11,  // bpf
      0x6165676c,  // pstore
      0x62656570,  // configfs
      0x65735543,  // fusectl
      0x42494e4d,  // binfmt_misc
      0xde5e81e4,  // efivarfs
      0x19800202,  // mqueue
  };
  struct statfs fs;
  if (::fstatfs(fd, &fs) == 0) {
    for (unsigned long magic : kVirtual)
      if (static_cast<unsigned long>(fs.f_type) == magic) return true;
  }
  // The device file system is an ordinary tmpfs by kind; it is told by its device, when it is
  // a file system of its own.
  static const std::optional<dev_t> dev_fs = []() -> std::optional<dev_t> {
    struct stat d, r;
    if (::stat("/dev", &d) != 0 || ::stat("/", &r) != 0 || d.st_dev == r.st_dev) return std::nullopt;
    return d.st_dev;
  }();
  return dev_fs && st.st_dev == *dev_fs;
}

// Lists a folder; none when it cannot be opened or read as one, or belongs to the system's
// virtual file systems.
std::optional<Listing> list_folder(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0 || system_folder(fd, st)) {
    ::close(fd);
    return std::nullopt;
  }
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return std::nullopt;
  }
  Listing l;
  l.id = DevIno{st.st_dev, st.st_ino};
  l.side.start();
  while (const dirent* d = ::readdir(dir)) {
    std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    l.entries.emplace_back(static_cast<std::uint32_t>(l.names.size()), d->d_type);
    l.names.append(name);
    l.names.push_back('\0');
    l.side.note(name, d->d_type);
  }
  ::closedir(dir);
  return l;
}

// One folder being walked.
struct Frame {
  std::string path;  // as the walk reached it
  Listing listing;
  std::size_t next = 0;
  std::size_t record = static_cast<std::size_t>(-1);  // the sink's index for this folder, once it has a file

  std::string_view name(std::size_t i) const {
    const char* p = listing.names.data() + listing.entries[i].first;
    return {p, std::char_traits<char>::length(p)};
  }
};

// Listings of the folders below a walked folder, read ahead of the walk by several threads,
// by path as the walk spells it.
using Listings = std::unordered_map<std::string, Listing>;

// The listings' room: past it the walk lists the rest itself, one folder after another.
constexpr std::size_t kReadAheadBytes = std::size_t{32} << 20;

// Lists root and the plain folders below it (links are left to the walk), level by level, each
// level on several threads; names the walk skips are skipped. Reading a folder at two paths
// (a mount inside the tree) lists what lies below it once.
Listings read_ahead(const std::string& root, const CancelHandle& cancel) {
  Listings out;
  Visited listed;
  std::size_t held = 0;
  std::vector<std::string> level{root};
  while (!level.empty() && held < kReadAheadBytes && !types::is_cancelled(cancel)) {
    std::vector<std::optional<Listing>> got(level.size());
    platform::for_each_index(level.size(), platform::cpu_workers(),
                             [&](std::size_t i) { got[i] = list_folder(level[i]); });
    std::vector<std::string> below;
    for (std::size_t i = 0; i < level.size(); ++i) {
      if (!got[i]) continue;
      Listing& l = *got[i];
      if (listed.insert(l.id).second) {
        for (const auto& [at, type] : l.entries) {
          const std::string_view name(l.names.data() + at);
          if (type == DT_DIR && name_rule(name, true) == NameRule::Pass) below.push_back(join(level[i], name));
        }
      }
      held += l.names.size() + l.entries.size() * sizeof(l.entries[0]) + level[i].size() + sizeof(Listing);
      out.emplace(std::move(level[i]), std::move(l));
    }
    level = std::move(below);
  }
  return out;
}

// Enters a folder not entered before; none when it cannot be read or was entered already. Its
// listing comes from `ahead` when that holds it.
std::optional<Frame> enter(std::string path, Visited& visited, Listings& ahead) {
  std::optional<Listing> l;
  if (auto it = ahead.find(path); it != ahead.end()) {
    l = std::move(it->second);
    ahead.erase(it);
  } else {
    l = list_folder(path);
  }
  if (!l || !visited.insert(l->id).second) return std::nullopt;
  Frame f;
  f.path = std::move(path);
  f.listing = std::move(*l);
  return f;
}

// Where the walk puts the files it collects: a flat list in walk order.
struct FlatSink {
  std::vector<RawFileData>& out;
  void root_file(const std::string& path, std::string_view name, std::string_view parent) {
    out.push_back(RawFileData{platform::text::to_valid_utf8(path), platform::text::to_valid_utf8(name),
                              platform::text::to_valid_utf8(parent)});
  }
  void file(Frame& folder, std::string&& path, std::string_view name) {
    out.push_back(RawFileData{text_of(std::move(path)), platform::text::to_valid_utf8(name),
                              platform::text::to_valid_utf8(folder.path)});
  }
};

// The files of one folder as text, with its listing's side files when the text is the folder's
// own bytes.
struct FolderFiles {
  std::string folder;
  std::vector<std::pair<std::string, std::string>> files;  // path, file name
  SideFiles side;
};

// Where the walk puts the files it collects: one record per folder, in the order of each
// folder's first file.
struct FolderSink {
  std::vector<FolderFiles>& out;
  void root_file(const std::string& path, std::string_view name, std::string_view parent) {
    FolderFiles f;
    f.folder = platform::text::to_valid_utf8(parent);
    f.files.emplace_back(platform::text::to_valid_utf8(path), platform::text::to_valid_utf8(name));
    out.push_back(std::move(f));
  }
  void file(Frame& folder, std::string&& path, std::string_view name) {
    if (folder.record == static_cast<std::size_t>(-1)) {
      folder.record = out.size();
      FolderFiles f;
      const bool own_text = platform::text::is_valid_utf8(folder.path);
      f.folder = own_text ? folder.path : platform::text::to_valid_utf8(folder.path);
      if (own_text) f.side = folder.listing.side;
      out.push_back(std::move(f));
    }
    out[folder.record].files.emplace_back(text_of(std::move(path)), platform::text::to_valid_utf8(name));
  }
};

// Depth-first walk in listing order, folders entered as they are met.
template <class Sink>
void walk(const std::string& given, Visited& visited, const CancelHandle& cancel, Sink& sink) {
  if (given.empty()) return;
  std::string root(trimmed_path(given));
  const Kind root_kind = classify(root, DT_UNKNOWN);
  const std::string_view root_name = last_component(given);
  if (root_kind == Kind::File) {
    if (passes_filter(root_name, false, given) && is_audio_name(root_name)) {
      sink.root_file(given, root_name, parent_path(given).value_or(""));
    }
    return;
  }
  if (root_kind != Kind::Folder || !passes_filter(root_name, true, given)) return;

  Listings ahead = read_ahead(root, cancel);
  std::vector<Frame> stack;
  if (auto f = enter(std::move(root), visited, ahead)) stack.push_back(std::move(*f));
  while (!stack.empty()) {
    if (types::is_cancelled(cancel)) return;
    Frame& top = stack.back();
    if (top.next == top.listing.entries.size()) {
      stack.pop_back();
      continue;
    }
    const std::size_t i = top.next++;
    const std::string_view name = top.name(i);
    const unsigned char type = top.listing.entries[i].second;
    // A plain file that is not audio needs neither its path nor a stat.
    if (type == DT_REG && !is_audio_name(name)) continue;
    std::string child = join(top.path, name);
    const Kind kind = classify(child, type);
    if (kind == Kind::Folder) {
      if (!passes_filter(name, true, child)) continue;
      if (auto f = enter(std::move(child), visited, ahead)) stack.push_back(std::move(*f));  // `top` is not used again
    } else if (kind == Kind::File) {
      if (passes_filter(name, false, child) && is_audio_name(name)) sink.file(top, std::move(child), name);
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

using FileNames = std::vector<std::pair<std::string, std::string>>;  // path, file name

BookGroup build_group(const std::string& folder, FileNames files, const SideFiles& side) {
  std::vector<std::string> lower;
  lower.reserve(files.size());
  for (const auto& f : files) lower.push_back(platform::text::to_lower(f.second));
  if (files.size() > 1) {
    struct Keyed {
      std::size_t index;
      std::optional<std::uint32_t> key;
      std::vector<NaturalSortPart> parts;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) keyed.push_back(Keyed{i, sort_key_of_lower(lower[i]), {}});
    // The natural key only decides between files whose track keys are both absent or equal, so
    // only those files need it.
    std::vector<std::uint32_t> keys;
    for (const Keyed& k : keyed) {
      if (k.key) keys.push_back(*k.key);
    }
    std::sort(keys.begin(), keys.end());
    for (Keyed& k : keyed) {
      const bool shared = !k.key || std::upper_bound(keys.begin(), keys.end(), *k.key) -
                                            std::lower_bound(keys.begin(), keys.end(), *k.key) > 1;
      if (shared) k.parts = natural_sort_key(files[k.index].second);
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
      return compare_keys(a.key, a.parts, b.key, b.parts) < 0;
    });
    FileNames sorted;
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
    a.path = std::move(f.first);
    a.filename = std::move(f.second);
    a.status = "unchanged";
    g.files.push_back(std::move(a));
  }
  auto [metadata, status] = load_folder_metadata(folder, default_title(folder), side);
  g.id = platform::uuid::new_v4();
  g.group_name = metadata.title;
  g.metadata = std::move(metadata);
  g.scan_status = status;
  return g;
}

// The side file at `index` as a path.
std::string side_path(std::string_view folder, std::size_t index) {
  return join(folder, index == SideFiles::kMetadata ? std::string_view("metadata.json")
                                                    : kCoverNames[index - 1].name);
}

struct Bucket {
  std::string folder;
  FileNames files;
  SideFiles side;
};

// Builds every folder's group on a few workers. A folder whose work fails (say, out of memory)
// is dropped; the others stay.
std::vector<BookGroup> build_groups(std::vector<Bucket> buckets) {
  const std::size_t workers = platform::cpu_workers();
  std::vector<std::optional<BookGroup>> built(buckets.size());
  platform::for_each_index(buckets.size(), workers, [&](std::size_t i) {
    Bucket& b = buckets[i];
    try {
      built[i] = build_group(b.folder, std::move(b.files), b.side);
    } catch (const std::exception&) {
    }
  });
  std::vector<BookGroup> groups;
  groups.reserve(built.size());
  for (auto& g : built) {
    if (g) groups.push_back(std::move(*g));
  }
  return groups;
}

}  // namespace

// ---- series entries ----

bool sequence_fits_text(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size();) {
    const char32_t c = platform::text::next_char(s, i);
    if (c == U'#' || platform::text::is_whitespace(c)) return false;
  }
  return true;
}

AbsSeriesJson series_from_text(std::string_view text) {
  const std::size_t mark = text.rfind(" #");
  if (mark != std::string_view::npos) {
    const std::string_view sequence = text.substr(mark + 2);
    if (sequence_fits_text(sequence)) {
      return {std::string(text.substr(0, mark)), std::string(sequence)};
    }
  }
  return {std::string(text), std::nullopt};
}

std::string series_text(std::string_view name, const std::optional<std::string>& sequence) {
  std::string out(name);
  if (sequence && sequence_fits_text(*sequence)) out += " #" + *sequence;
  return out;
}

bool json_read(platform::record::Tag<AbsSeriesJson>, nlohmann::json value, AbsSeriesJson& out, std::string& error) {
  if (value.is_string()) {
    out = series_from_text(value.get_ref<const std::string&>());
    return true;
  }
  if (!value.is_object()) {
    error = platform::json::invalid_type_text(value, "struct AbsSeriesJson");
    return false;
  }
  const auto name = value.find("name");
  if (name == value.end()) {
    error = "missing field `name`";
    return false;
  }
  if (!name->is_string()) {
    error = platform::json::invalid_type_text(*name, "a string");
    return false;
  }
  AbsSeriesJson s{name->get<std::string>(), std::nullopt};
  if (const auto seq = value.find("sequence"); seq != value.end() && !seq->is_null()) {
    if (!seq->is_string()) {
      error = platform::json::invalid_type_text(*seq, "a string");
      return false;
    }
    s.sequence = seq->get<std::string>();
  }
  out = std::move(s);
  return true;
}

// ---- side files ----

void SideFiles::start() {
  listed_ = true;
  types_.fill(kNotListed);
}

void SideFiles::note(std::string_view name, unsigned char d_type) {
  if (name.size() < 9 || name.size() > 13) return;  // the lengths of the names looked for
  for (std::size_t i = 0; i < kCount; ++i) {
    const std::string_view want = i == kMetadata ? std::string_view("metadata.json") : kCoverNames[i - 1].name;
    if (name == want) {
      types_[i] = d_type;
      return;
    }
  }
  for (std::size_t i = 0; i < kCount; ++i) {
    const std::string_view want = i == kMetadata ? std::string_view("metadata.json") : kCoverNames[i - 1].name;
    if (name.size() == want.size() && platform::text::ascii_lower(name) == want) listed_ = false;
  }
}

bool SideFiles::may_hold_cover() const {
  if (!listed_) return true;
  for (std::size_t i = 1; i < kCount; ++i) {
    const unsigned char t = types_[i];
    if (t == DT_REG || t == DT_LNK || t == DT_UNKNOWN) return true;
  }
  return false;
}

SideFiles::Kind SideFiles::kind(std::string_view folder, std::size_t index) const {
  if (listed_) {
    const unsigned char t = types_[index];
    if (t == kNotListed) return Kind::Absent;
    if (t == DT_REG) return Kind::Regular;
    if (t != DT_LNK && t != DT_UNKNOWN) return Kind::Other;
  }
  struct stat st;
  if (::stat(side_path(folder, index).c_str(), &st) != 0) return Kind::Absent;
  return S_ISREG(st.st_mode) ? Kind::Regular : Kind::Other;
}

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
  FlatSink sink{out};
  walk(path.string(), visited, cancel, sink);
  return out;
}

Collected collect_and_group(const std::vector<std::string>& paths, const CancelHandle& cancel) {
  std::vector<FolderFiles> found;
  Visited visited;  // shared, so that a folder reached from two given paths is listed once
  FolderSink sink{found};
  for (const std::string& p : paths) {
    if (types::is_cancelled(cancel)) continue;
    walk(p, visited, cancel, sink);
  }
  if (types::is_cancelled(cancel)) {
    platform::log::line("Collection cancelled");
    return {};
  }
  std::size_t files = 0;
  for (const auto& f : found) files += f.files.size();
  platform::log::line("📁 Collected " + std::to_string(files) + " audio files");

  // Folders whose text is the same (bytes that are not UTF-8 can make it so, and so can a file
  // given by itself next to a walked folder) make one book.
  Collected out;
  std::vector<std::size_t> bucket_of(found.size());
  std::size_t count = 0;
  {
    std::unordered_map<std::string_view, std::size_t> index;  // views the texts in `found`
    index.reserve(found.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
      auto [it, added] = index.try_emplace(found[i].folder, count);
      if (added) ++count;
      bucket_of[i] = it->second;
    }
  }
  std::vector<Bucket> buckets(count);
  std::vector<bool> started(count, false);
  for (std::size_t i = 0; i < found.size(); ++i) {
    Bucket& b = buckets[bucket_of[i]];
    if (!started[bucket_of[i]]) {
      started[bucket_of[i]] = true;
      b = Bucket{std::move(found[i].folder), std::move(found[i].files), found[i].side};
      continue;
    }
    for (auto& file : found[i].files) b.files.push_back(std::move(file));
    b.side = SideFiles{};  // two folders behind one text: ask the file system, as for any text
  }
  found.clear();
  platform::log::line("📊 Grouping " + std::to_string(buckets.size()) + " folders into books...");
  for (const Bucket& b : buckets) out.sides.emplace(b.folder, b.side);
  const auto start = std::chrono::steady_clock::now();
  out.groups = build_groups(std::move(buckets));
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", secs);
  platform::log::line("✅ Grouped into " + std::to_string(out.groups.size()) + " books in " + buf + "s");
  return out;
}

std::vector<BookGroup> collect_and_group_files(const std::vector<std::string>& paths, const CancelHandle& cancel) {
  return collect_and_group(paths, cancel).groups;
}

std::vector<BookGroup> group_files_by_book(std::vector<RawFileData> files) {
  std::vector<Bucket> buckets;
  std::unordered_map<std::string, std::size_t> index;
  for (auto& f : files) {
    auto [it, added] = index.try_emplace(f.parent, buckets.size());
    if (added) buckets.push_back(Bucket{f.parent, {}, {}});
    buckets[it->second].files.emplace_back(std::move(f.path), std::move(f.filename));
  }
  files.clear();
  index.clear();
  return build_groups(std::move(buckets));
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

std::pair<BookMetadata, ScanStatus> load_folder_metadata(const std::string& folder, const std::string& title,
                                                         const SideFiles& side) {
  const SideFiles::Kind kind = side.kind(folder, SideFiles::kMetadata);
  if (kind == SideFiles::Kind::Absent) return {default_metadata(title), ScanStatus::NotScanned};
  platform::Result<std::string> text = platform::Err{"not a regular file"};  // a pipe or device is never opened
  if (kind == SideFiles::Kind::Regular) {
    text = platform::fs::read_regular_file(side_path(folder, SideFiles::kMetadata), kMaxSidecarBytes);
  }
  if (text.ok() && !platform::text::is_valid_utf8(text.value())) text = platform::Err{"stream did not contain valid UTF-8"};
  if (!text.ok()) {
    platform::log::line("   ⚠️ Failed to read metadata.json: " + text.error());
    return {default_metadata(title), ScanStatus::NotScanned};
  }
  auto parsed = [&]() -> platform::Result<AbsMetadataJson> {
    auto tree = platform::json::parse(text.value());
    if (!tree.ok()) return platform::Err{tree.error()};
    nlohmann::json& doc = tree.value();
    // The older form keeps the keys inside "metadata"; its values win over those beside it.
    if (doc.is_object()) {
      if (auto inner = doc.find("metadata"); inner != doc.end()) {
        nlohmann::json nested = std::move(*inner);
        doc.erase("metadata");
        if (nested.is_object()) {
          for (auto& [key, value] : nested.items()) doc[key] = std::move(value);
        }
      }
    }
    return platform::json::read<AbsMetadataJson>(doc);
  }();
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
  for (std::size_t i = 0; i < kCoverNames.size(); ++i) {
    if (side.kind(folder, 1 + i) == SideFiles::Kind::Regular) {
      m.cover_url = platform::text::to_valid_utf8(side_path(folder, 1 + i));
      m.cover_mime = std::string(kCoverNames[i].mime);
      break;
    }
  }
  platform::log::line("   ✅ Loaded metadata.json for '" + m.title + "'" + (m.cover_url ? " (with cover)" : ""));
  return {std::move(m), ScanStatus::LoadedFromFile};
}

}  // namespace scanner::collector
