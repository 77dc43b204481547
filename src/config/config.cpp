#include "config/config.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <system_error>

#include "build_settings.h"
#include "platform/app_dir.h"
#include "platform/fs.h"
#include "platform/json_record.h"
#include "platform/secret_store.h"
#include "platform/siphash.h"
#include "platform/text.h"
#include "platform/uuid.h"

namespace config {
namespace {

using platform::Err;
using platform::Result;
using platform::Status;

// Names of the secrets in the credential store's document. The document's scope is the
// settings file's path, so two settings files never share secrets.
constexpr const char* kAbsToken = "abs_api_token";
constexpr const char* kOpenAiKey = "openai_api_key";
constexpr const char* kLibraryThingKey = "librarything_dev_key";

// The settings file is read only up to this size.
constexpr std::size_t kMaxFileBytes = 16u << 20;

// One name per provider entry: its provider_id, with "#2", "#3", ... for later entries that
// repeat an id, so each entry keeps its own token.
std::vector<std::string> provider_secret_names(const std::vector<CustomProvider>& providers) {
  std::map<std::string, int> seen;
  std::vector<std::string> names;
  names.reserve(providers.size());
  for (const auto& p : providers) {
    int n = ++seen[p.provider_id];
    std::string name = "custom_provider:" + p.provider_id;
    if (n > 1) name += "#" + std::to_string(n);
    names.push_back(std::move(name));
  }
  return names;
}

using Secrets = std::map<std::string, std::string>;

// The secret values the record carries, by name; empty texts are no secrets.
Secrets secrets_of(const Config& c) {
  Secrets out;
  if (!c.abs_api_token.empty()) out[kAbsToken] = c.abs_api_token;
  if (c.openai_api_key && !c.openai_api_key->empty()) out[kOpenAiKey] = *c.openai_api_key;
  if (c.librarything_dev_key && !c.librarything_dev_key->empty()) {
    out[kLibraryThingKey] = *c.librarything_dev_key;
  }
  auto names = provider_secret_names(c.custom_providers);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto& token = c.custom_providers[i].auth_token;
    if (token && !token->empty()) out[names[i]] = *token;
  }
  return out;
}

// Names of the secrets the record holds no value for.
std::vector<std::string> blank_secrets(const Config& c) {
  std::vector<std::string> out;
  auto blank = [](const std::optional<std::string>& v) { return !v || v->empty(); };
  if (c.abs_api_token.empty()) out.push_back(kAbsToken);
  if (blank(c.openai_api_key)) out.push_back(kOpenAiKey);
  if (blank(c.librarything_dev_key)) out.push_back(kLibraryThingKey);
  auto names = provider_secret_names(c.custom_providers);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (blank(c.custom_providers[i].auth_token)) out.push_back(std::move(names[i]));
  }
  return out;
}

// The record as the file holds it: the server token as "", every other secret as null.
Config without_secrets(Config c) {
  c.abs_api_token.clear();
  c.openai_api_key.reset();
  c.librarything_dev_key.reset();
  for (auto& p : c.custom_providers) p.auth_token.reset();
  return c;
}

bool lacks_secrets(const Config& c) {
  if (c.abs_api_token.empty() || !c.openai_api_key || !c.librarything_dev_key) return true;
  for (const auto& p : c.custom_providers) {
    if (!p.auth_token) return true;
  }
  return false;
}

// Puts stored secrets where the file holds none (null, or the empty server token).
void fill_secrets(Config& c, const Secrets& stored) {
  auto take = [&](const std::string& name) -> std::optional<std::string> {
    auto it = stored.find(name);
    return it == stored.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  if (c.abs_api_token.empty()) {
    if (auto v = take(kAbsToken)) c.abs_api_token = *v;
  }
  if (!c.openai_api_key) c.openai_api_key = take(kOpenAiKey);
  if (!c.librarything_dev_key) c.librarything_dev_key = take(kLibraryThingKey);
  auto names = provider_secret_names(c.custom_providers);
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto& token = c.custom_providers[i].auth_token;
    if (!token) token = take(names[i]);
  }
}

// The secrets of one save, stamped with the settings text that save wrote (see settings_stamp),
// and the names of secrets that could not be read when it was written (in the private file only:
// they may still sit in a keyring that this session cannot reach, and are taken from there when
// it can). Older versions wrote no stamp.
struct Generation {
  std::optional<std::string> settings;
  Secrets secrets;
  std::vector<std::string> keep;
  std::optional<std::string> id = std::nullopt;  // private file: new with every write, so that two writes never read alike
};

// What the credential store's document and the private file hold: the secrets of the latest
// save, and, until that save has replaced the settings file, those of the settings file it
// replaces. Replacing the settings file is the save's one commit point: a load takes the
// generation whose stamp is the settings file's, so a save cut off at any moment leaves the file
// and the secrets of one save.
struct SecretsDocument {
  Generation latest;
  std::optional<Generation> previous;
  // Keyring only: the stamp of the private file whose secrets a save moved into the keyring.
  std::optional<std::string> replaced_file = std::nullopt;
};

constexpr auto describe(platform::record::Tag<Generation>) {
  using namespace platform::record;
  using T = Generation;
  return fields<T>("Generation", field("settings", &T::settings), field("secrets", &T::secrets, required),
                   field("keep", &T::keep), field("id", &T::id));
}

constexpr auto describe(platform::record::Tag<SecretsDocument>) {
  using namespace platform::record;
  using T = SecretsDocument;
  return fields<T>("SecretsDocument", field("latest", &T::latest, required), field("previous", &T::previous),
                   field("replaced_file", &T::replaced_file));
}

// The stamp of a text (a settings file's, or the private secrets file's): its SipHash in hexadecimal.
std::string settings_stamp(std::string_view text) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(platform::siphash13(text)));
  return buf;
}

// Reads a stored document; the forms of older versions (the private file as one unstamped
// generation, the keyring document as a plain map of secrets) read as an unstamped latest one.
platform::Result<SecretsDocument> read_document_text(std::string_view text, bool private_file) {
  auto doc = platform::json::read_text<SecretsDocument>(text);
  if (doc) return doc;
  if (private_file) {
    auto older = platform::json::read_text<Generation>(text);
    if (older && !older.value().settings) return SecretsDocument{std::move(older).value(), std::nullopt};
  } else if (auto older = platform::json::read_text<Secrets>(text)) {
    return SecretsDocument{Generation{std::nullopt, std::move(older).value(), {}}, std::nullopt};
  }
  return Err{doc.error()};
}

// The generation of the document that belongs to the settings file with this stamp: the one
// stamped with it, else the latest (a settings file edited by hand, or saved when the secrets
// did not change).
const Generation& generation_for(const SecretsDocument& doc, const std::optional<std::string>& stamp) {
  if (stamp && doc.previous && doc.previous->settings == stamp && doc.latest.settings != stamp) {
    return *doc.previous;
  }
  return doc.latest;
}

bool stamped_for(const SecretsDocument& doc, const std::optional<std::string>& stamp) {
  return stamp && (doc.latest.settings == stamp || (doc.previous && doc.previous->settings == stamp));
}

std::filesystem::path secrets_path(const std::filesystem::path& config_path) {
  return config_path.parent_path() / "secrets.json";
}
std::filesystem::path lock_path(const std::filesystem::path& config_path) {
  return config_path.parent_path() / "config.json.lock";
}
std::filesystem::path damaged_path(const std::filesystem::path& config_path) {
  return config_path.string() + ".damaged";
}

// An advisory lock on config.json.lock (flock: it also keeps apart two holders in one process).
// Not held when the lock file cannot be opened (a read-only folder): then nobody can save there.
class FileLock {
 public:
  FileLock(const std::filesystem::path& config_path, bool exclusive) {
    fd_ = ::open(lock_path(config_path).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return;
    while (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

// The private secrets file as stored (its text), or absent when there is none.
Result<std::optional<std::string>> read_secrets_file(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return std::optional<std::string>();
  auto text = platform::fs::read_regular_file(path, kMaxFileBytes);
  if (!text) return Err{"Could not read " + path.string() + ": " + text.error()};
  return std::optional<std::string>(std::move(text).value());
}

// The stored secrets of one settings file, wherever they are.
struct StoreView {
  enum Kind { Keyring, NoService, Failed } kind = Keyring;
  std::string error;                    // NoService, Failed: the reason
  std::optional<std::string> document;  // Keyring: the document as stored, if any
  Secrets secrets;                      // every value known for the settings file
  std::optional<std::vector<std::string>> file_keep;  // when the private file gave the secrets
  bool file = false;                    // a private file is there
  std::optional<std::string> file_text;
};

// The stored secrets that belong to the settings file with this stamp (absent: none is there).
StoreView read_store(const std::filesystem::path& config_path, const std::optional<std::string>& stamp) {
  StoreView v;
  const std::string scope = config_path.string();
  auto failed = [&](const std::string& error) {
    v.kind = platform::secrets::is_unavailable(error) ? StoreView::NoService : StoreView::Failed;
    v.error = error;
  };
  const auto file_path = secrets_path(config_path);
  auto file_text = read_secrets_file(file_path);
  if (!file_text) {
    v.kind = StoreView::Failed;
    v.error = file_text.error();
    return v;
  }
  v.file_text = std::move(file_text).value();
  std::optional<SecretsDocument> file;
  if (v.file_text) {
    auto parsed = read_document_text(*v.file_text, /*private_file=*/true);
    if (!parsed) {
      v.kind = StoreView::Failed;
      v.error = "Could not read " + file_path.string() + ": " + parsed.error();
      return v;
    }
    file = std::move(parsed).value();
    v.file = true;
  }

  std::optional<SecretsDocument> ring;
  auto doc = platform::secrets::read_document(scope);
  if (!doc) {
    failed(doc.error());
  } else if (doc.value()) {
    v.document = *doc.value();
    auto parsed = read_document_text(*v.document, /*private_file=*/false);
    if (!parsed) {
      v.kind = StoreView::Failed;
      v.error = "the stored secrets cannot be read: " + parsed.error();
    } else {
      ring = std::move(parsed).value();
    }
  } else {
    // Older versions kept each secret as an item of its own; they move into the document at
    // the next save.
    auto single = platform::secrets::read_all(scope);
    if (!single) failed(single.error());
    else ring = SecretsDocument{Generation{std::nullopt, std::move(single).value(), {}}, std::nullopt};
  }
  if (ring) v.secrets = generation_for(*ring, stamp).secrets;
  // A private file that a save moved into the keyring but could not delete carries the stamp
  // the keyring's document recorded for it: it is older than the document and never wins.
  const bool stale_file = file && ring && ring->replaced_file && *ring->replaced_file == settings_stamp(*v.file_text);
  // The private file is newer than anything in the keyring (every save that reaches the
  // keyring deletes it) unless the keyring holds the secrets of this settings file and the
  // file does not: then a save moved them into the keyring and could not delete the file. Of
  // the keyring's values the file keeps only those it names as unread.
  if (file && !stale_file && (stamped_for(*file, stamp) || !(ring && stamped_for(*ring, stamp)))) {
    const Generation& g = generation_for(*file, stamp);
    Secrets merged = g.secrets;
    for (const auto& name : g.keep) {
      auto it = v.secrets.find(name);
      if (it != v.secrets.end()) merged.emplace(name, it->second);
    }
    v.secrets = std::move(merged);
    v.file_keep = g.keep;
  }
  return v;
}

// Reads and parses the settings file without the secrets; absent when there is none. The
// stamp of its text goes to *stamp.
Result<std::optional<Config>> read_settings_file(const std::filesystem::path& path,
                                                 std::optional<std::string>* stamp = nullptr) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::optional<Config>();
  auto text = platform::fs::read_regular_file(path, kMaxFileBytes);
  if (!text) return Err{text.error()};
  if (!platform::text::is_valid_utf8(text.value())) {
    return Err{"stream did not contain valid UTF-8"};
  }
  auto record = platform::json::read_text<Config>(text.value());
  if (!record) return Err{record.error()};
  if (stamp) *stamp = settings_stamp(text.value());
  return std::optional<Config>(std::move(record).value());
}

Result<Loaded> load_unlocked(const std::filesystem::path& path) {
  std::optional<std::string> stamp;
  auto read = read_settings_file(path, &stamp);
  if (!read) return Err{read.error()};
  if (!read.value()) return Loaded{Config::defaults(), {}};
  Loaded out{std::move(*read.value()), {}};
  Config& c = out.config;
  if (!lacks_secrets(c)) return out;
  StoreView store = read_store(path, stamp);
  fill_secrets(c, store.secrets);
  if (store.kind == StoreView::Keyring) return out;
  out.report.store_error = store.error;
  std::vector<std::string> blank = blank_secrets(c);
  if (store.kind == StoreView::NoService && store.file_keep) {
    // The private file says which secrets it does not know.
    std::set<std::string> unknown(store.file_keep->begin(), store.file_keep->end());
    std::erase_if(blank, [&](const std::string& n) { return !unknown.count(n); });
  }
  out.report.unread_secrets = std::move(blank);
  if (store.kind == StoreView::NoService) out.report.secrets_file = secrets_path(path);
  return out;
}

// Moves an unreadable settings file aside, writes text as the new one, and moves the old one
// back when that fails.
Status write_settings_file(const std::filesystem::path& path, const std::string& text, bool damaged,
                           SaveReport& report) {
  if (damaged) {
    // The kept copy may hold secrets in clear text: only the owner may read it, whatever mode
    // the damaged file had. Narrowed before the move, so that no moment shows it to others.
    if (int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); fd >= 0) {
      struct stat st;
      if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) (void)::fchmod(fd, 0600);
      ::close(fd);
    }
    if (::rename(path.c_str(), damaged_path(path).c_str()) != 0) {
      return Err{"Could not keep the unreadable " + path.string() + " as " + damaged_path(path).string() +
                 ": " + std::strerror(errno)};
    }
  }
  Status st = platform::fs::write_file_atomic(path, text, 0600);
  if (!st) {
    if (damaged) ::rename(damaged_path(path).c_str(), path.c_str());
    return st;
  }
  if (damaged) report.damaged_kept = damaged_path(path);
  return {};
}

// The save writes the secrets first, beside those of the settings file in place (the previous
// generation), then replaces the settings file (the commit point), then drops the previous
// generation when it holds other values. A save cut off before the commit point leaves the old
// file with its own secrets; after it, the new file with the new ones.
Result<SaveReport> save_unlocked(const std::filesystem::path& path, const Config& config,
                                 const std::vector<std::string>& keep) {
  platform::fs::remove_stale_temporaries(path);
  platform::fs::remove_stale_temporaries(secrets_path(path));
  struct stat st;
  std::optional<std::string> old_stamp;
  auto old = read_settings_file(path, &old_stamp);
  const bool damaged = ::lstat(path.c_str(), &st) == 0 && !old.ok();

  StoreView store = read_store(path, old_stamp);
  if (store.kind == StoreView::Failed) {
    return Err{"Could not keep the secrets in the credential store: " + store.error};
  }
  Secrets wanted = secrets_of(config);
  std::vector<std::string> still_unknown;
  const std::vector<std::string> blank = blank_secrets(config);
  const std::set<std::string> blank_set(blank.begin(), blank.end());
  for (const auto& name : keep) {
    if (!blank_set.count(name)) continue;
    auto it = store.secrets.find(name);
    if (it != store.secrets.end()) wanted.emplace(name, it->second);
    else still_unknown.push_back(name);
  }
  const std::string text = platform::json::to_pretty_text(without_secrets(config));
  const std::string scope = path.string();
  const bool to_file = store.kind == StoreView::NoService;
  SaveReport report;

  // What a load gives for the settings file in place, should the save stop before replacing it.
  // Without a keyring and without a private file every secret the file lacks is unread.
  SecretsDocument doc{Generation{settings_stamp(text), std::move(wanted), {}}, std::nullopt};
  if (to_file) doc.latest.keep = std::move(still_unknown);
  if (old_stamp && old.value()) {
    Generation previous{old_stamp, store.secrets, {}};
    if (to_file) previous.keep = store.file_keep ? *store.file_keep : blank_secrets(*old.value());
    if (previous.settings != doc.latest.settings || previous.secrets != doc.latest.secrets ||
        previous.keep != doc.latest.keep) {
      doc.previous = std::move(previous);
    }
  }
  // Once the settings file is replaced, the previous generation is needed no more; secrets that
  // were removed or changed must not stay stored with it.
  const bool drop_previous = doc.previous && (doc.previous->secrets != doc.latest.secrets ||
                                              doc.previous->keep != doc.latest.keep);
  if (to_file) {
    doc.latest.id = platform::uuid::new_v4();
  } else if (store.file_text) {
    doc.replaced_file = settings_stamp(*store.file_text);
  }
  const std::string document = platform::json::to_text(doc);
  std::string committed;
  if (drop_previous) {
    doc.previous.reset();
    committed = platform::json::to_text(doc);
  }

  if (to_file) {
    const auto file_path = secrets_path(path);
    Status written = platform::fs::write_file_atomic(file_path, document, 0600);
    if (!written) return Err{written.error()};
    if (Status saved = write_settings_file(path, text, damaged, report); !saved) {
      if (store.file_text) (void)platform::fs::write_file_atomic(file_path, *store.file_text, 0600);
      else ::unlink(file_path.c_str());
      return Err{saved.error()};
    }
    if (drop_previous) (void)platform::fs::write_file_atomic(file_path, committed, 0600);
    report.secrets_file = file_path;
    return report;
  }

  const bool changed = document != store.document;
  if (changed) {
    if (Status put = platform::secrets::store_document(scope, document); !put) {
      return Err{"Could not keep the secrets in the credential store: " + put.error()};
    }
  }
  if (Status saved = write_settings_file(path, text, damaged, report); !saved) {
    if (changed) {
      if (store.document) (void)platform::secrets::store_document(scope, *store.document);
      else (void)platform::secrets::remove_document(scope);
    }
    return Err{saved.error()};
  }
  if (drop_previous) (void)platform::secrets::store_document(scope, committed);
  // The secrets are all in the document now: the single items of older versions and the
  // private file of a session without a keyring go.
  if (!store.document) (void)platform::secrets::remove_all(scope);
  if (store.file) ::unlink(secrets_path(path).c_str());
  return report;
}

CustomProvider aggregator_entry(std::string name, std::string provider_id, std::int32_t priority,
                                bool enabled) {
  CustomProvider p;
  p.name = std::move(name);
  p.provider_id = std::move(provider_id);
  p.base_url = build_settings::kAggregatorUrl;
  p.auth_token = std::string(build_settings::kAggregatorToken);
  p.enabled = enabled;
  p.priority = priority;
  return p;
}

}  // namespace

CustomProvider CustomProvider::new_abs_agg(std::string name, std::string provider_id) {
  return aggregator_entry(std::move(name), std::move(provider_id), 0, true);
}

std::string default_preset() { return "balanced"; }

bool aggregator_configured(std::string_view url) {
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  if (url.starts_with('[')) return url.size() > 2;  // an IPv6 literal
  url = url.substr(0, url.find(':'));
  while (url.ends_with('.')) url.remove_suffix(1);
  if (url.empty()) return false;
  const std::string host = platform::text::to_lower(url);
  return host != "invalid" && !host.ends_with(".invalid");
}

std::vector<CustomProvider> default_custom_providers() {
  // Searches at an address that cannot resolve would only fail: off until the build names one.
  const bool on = aggregator_configured(build_settings::kAggregatorUrl);
  return {
      aggregator_entry("Goodreads", "goodreads", 100, on),
      aggregator_entry("Hardcover", "hardcover", 90, on),
      aggregator_entry("Storytel", "storytel/language:en", 80, on),
      aggregator_entry("Graphic Audio", "graphicaudio", 70, on),
      aggregator_entry("Big Finish", "bigfinish", 60, on),
      aggregator_entry("LibriVox", "librivox", 50, false),
  };
}

Config Config::defaults() {
  Config c;
  c.abs_base_url = "http://localhost:13378";
  return c;
}

Result<std::filesystem::path> Config::get_config_path() {
  auto dir = platform::app_data_dir();
  if (!dir) return Err{dir.error()};
  return dir.value() / "config.json";
}

Result<Loaded> load_config() {
  auto path = Config::get_config_path();
  if (!path) return Err{path.error()};
  struct stat st;
  if (::stat(path.value().c_str(), &st) != 0) return Loaded{Config::defaults(), {}};
  // A save in progress finishes first, so the file and the secrets come from the same save.
  FileLock lock(path.value(), /*exclusive=*/false);
  return load_unlocked(path.value());
}

Result<Config> Config::load() {
  auto loaded = load_config();
  if (!loaded) return Err{loaded.error()};
  return std::move(loaded).value().config;
}

std::string describe_load_error(const std::string& error) {
  auto path = Config::get_config_path();
  if (!path) return error;
  return "Could not read the settings file " + path.value().string() + ": " + error;
}

std::string load_failure_text(const std::string& error) {
  return "Failed to load config: " + describe_load_error(error);
}

namespace {

// Creates the settings folder; the path of the file inside it.
Result<std::filesystem::path> prepare_folder() {
  auto path = Config::get_config_path();
  if (!path) return Err{path.error()};
  std::error_code ec;
  std::filesystem::create_directories(path.value().parent_path(), ec);
  if (ec) return Err{ec.message()};
  return path;
}

}  // namespace

Result<SaveReport> save_config(const Config& config, const std::vector<std::string>& keep) {
  auto path = prepare_folder();
  if (!path) return Err{path.error()};
  FileLock lock(path.value(), /*exclusive=*/true);
  return save_unlocked(path.value(), config, keep);
}

Status update_config(const std::function<Status(Config&)>& edit) {
  auto path = prepare_folder();
  if (!path) return Err{path.error()};
  FileLock lock(path.value(), /*exclusive=*/true);
  auto loaded = load_unlocked(path.value());
  if (!loaded) return Err{describe_load_error(loaded.error())};
  const LoadReport& report = loaded.value().report;
  if (report.store_error && !platform::secrets::is_unavailable(*report.store_error)) {
    return Err{"The secrets of " + path.value().string() +
               " could not be read, so nothing was saved: " + *report.store_error};
  }
  Config settings = std::move(loaded.value().config);
  if (Status st = edit(settings); !st) return st;
  auto saved = save_unlocked(path.value(), settings, report.unread_secrets);
  if (!saved) return Err{saved.error()};
  return {};
}

std::size_t Config::get_concurrency(ConcurrencyOperation op) const {
  struct Kind {
    double base;
    const std::optional<std::uint64_t>* override_value;
  };
  const Kind kinds[] = {
      {20.0, &concurrency_metadata},  {8.0, &concurrency_super_scanner},
      {100.0, &concurrency_json_writes}, {5.0, &concurrency_abs_push},
      {16.0, &concurrency_file_scan},
  };
  const Kind& k = kinds[static_cast<std::size_t>(op)];
  if (*k.override_value) {
    auto v = static_cast<std::size_t>(**k.override_value);
    return v == 0 ? 1 : v;
  }
  double factor = 1.0;
  if (performance_preset == "conservative") factor = 0.5;
  else if (performance_preset == "performance") factor = 2.0;
  else if (performance_preset == "extreme") factor = 6.0;
  auto n = static_cast<std::size_t>(std::round(k.base * factor));
  return n == 0 ? 1 : n;
}

}  // namespace config
