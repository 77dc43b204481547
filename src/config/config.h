// The settings record and its file, <app folder>/config.json. Settings are never held in
// memory: each caller loads the file itself. The secrets (server token, OpenAI key,
// LibraryThing key, provider tokens) live in the credential store as one document, or, where no
// Secret Service is there, in the private file <app folder>/secrets.json; never in config.json.
// Any thread may load or save at any time: a lock file (config.json.lock) lets one save at a time
// run, in this or any other process, and loads see the file and the secrets of the same save.
// That holds for a save killed at any moment too: the secrets are stored stamped with the text
// of the settings file they belong to, beside those of the file in place, and a load takes the
// ones stamped for the file it reads; replacing config.json is the save's one commit point.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/record.h"
#include "platform/result.h"

namespace config {

// One custom metadata provider; provider_id is its identity in the provider commands.
struct CustomProvider {
  std::string name;
  std::string provider_id;
  std::string base_url;
  std::optional<std::string> auth_token;  // secret
  bool enabled = false;
  std::int32_t priority = 0;

  // An enabled entry on the default aggregator with its token, priority 0.
  static CustomProvider new_abs_agg(std::string name, std::string provider_id);
  bool operator==(const CustomProvider&) const = default;
};

// The operation kinds whose worker counts the settings govern, in index order.
enum class ConcurrencyOperation { Metadata, SuperScanner, JsonWrites, AbsPush, FileScan };

// "balanced".
std::string default_preset();
// The six built-in providers on the default aggregator; a fresh list on every call. Five of
// them are on, but only when the build names an aggregator address (aggregator_configured).
std::vector<CustomProvider> default_custom_providers();

// True when `url` names a host that can be reached: not empty and not under the reserved
// ".invalid" domain, which never resolves (the build's placeholder address).
bool aggregator_configured(std::string_view url);

struct Config {
  std::string abs_base_url;
  std::string abs_api_token;  // secret
  std::string abs_library_id;
  std::optional<std::string> openai_api_key;        // secret
  std::optional<std::string> librarything_dev_key;  // secret
  bool backup_tags = true;
  bool genre_enforcement = true;
  std::string performance_preset = default_preset();
  std::optional<std::uint64_t> concurrency_metadata;
  std::optional<std::uint64_t> concurrency_super_scanner;
  std::optional<std::uint64_t> concurrency_json_writes;
  std::optional<std::uint64_t> concurrency_abs_push;
  std::optional<std::uint64_t> concurrency_file_scan;
  bool enable_age_rating_lookup = false;
  std::vector<CustomProvider> custom_providers = default_custom_providers();

  // The built-in defaults (the record a missing file stands for).
  static Config defaults();
  // <app folder>/config.json, or "Could not find home directory".
  static platform::Result<std::filesystem::path> get_config_path();
  // Reads the file, or the defaults when there is none; secrets the file does not hold come
  // from the credential store. Fails with the I/O or JSON reader's error text; only a regular
  // file of at most 16 MiB is read.
  static platform::Result<Config> load();
  // Tasks of this kind to run at once: the override when set (0 counts as 1), else the
  // kind's base scaled by the preset, rounded half away from zero, at least 1.
  std::size_t get_concurrency(ConcurrencyOperation op) const;

  bool operator==(const Config&) const = default;
};

// What a load found out besides the record.
struct LoadReport {
  // Secrets the record holds blank because they could not be read (by name: "abs_api_token",
  // "openai_api_key", "librarything_dev_key", "custom_provider:<id>" with "#2"... for repeats).
  std::vector<std::string> unread_secrets;
  // Why the credential store could not be read: locked, slow, failing, or not there at all.
  std::optional<std::string> store_error;
  // The private file that holds the secrets because no Secret Service is there.
  std::optional<std::filesystem::path> secrets_file;
};

struct Loaded {
  Config config;
  LoadReport report;
};

// Config::load with its report.
platform::Result<Loaded> load_config();

// What a save did besides writing the file.
struct SaveReport {
  std::optional<std::filesystem::path> secrets_file;  // no Secret Service: secrets went here
  std::optional<std::filesystem::path> damaged_kept;  // the unreadable old file was moved here
};

// Puts the secrets into the credential store as one document (or, where no Secret Service is
// there, into the private file, mode 0600) and writes the record without them, pretty-printed,
// whole, mode 0600; undoes the secret change when the file cannot be written. Secrets named in
// keep that the record holds blank keep their stored values. An existing file that cannot be
// read is moved aside as config.json.damaged first. When a Secret Service is there but does not
// answer, fails naming it and changes nothing.
platform::Result<SaveReport> save_config(const Config& config, const std::vector<std::string>& keep = {});

// Loads, lets edit change the record and saves it, with no other save in between. Refuses,
// changing nothing, when the credential store did not answer the load. A failed load, edit or
// save changes nothing; load errors are "Could not read the settings file {path}: {error}".
platform::Status update_config(const std::function<platform::Status(Config&)>& edit);

// "Could not read the settings file {path}: {error}" for a load error (the bare error when
// there is no path).
std::string describe_load_error(const std::string& error);
// "Failed to load config: " and describe_load_error's text, for commands that fail on a load.
std::string load_failure_text(const std::string& error);

constexpr auto describe(platform::record::Tag<CustomProvider>) {
  using namespace platform::record;
  using T = CustomProvider;
  return fields<T>("CustomProvider",
                   field("name", &T::name, required),
                   field("provider_id", &T::provider_id, required),
                   field("base_url", &T::base_url, required),
                   field("auth_token", &T::auth_token),
                   field("enabled", &T::enabled, required),
                   field("priority", &T::priority));
}

constexpr auto describe(platform::record::Tag<Config>) {
  using namespace platform::record;
  using T = Config;
  return fields<T>("Config",
                   field("abs_base_url", &T::abs_base_url, required),
                   field("abs_api_token", &T::abs_api_token, required),
                   field("abs_library_id", &T::abs_library_id, required),
                   field("openai_api_key", &T::openai_api_key),
                   field("librarything_dev_key", &T::librarything_dev_key),
                   field("backup_tags", &T::backup_tags, required),
                   field("genre_enforcement", &T::genre_enforcement, required),
                   field("performance_preset", &T::performance_preset),
                   field("concurrency_metadata", &T::concurrency_metadata),
                   field("concurrency_super_scanner", &T::concurrency_super_scanner),
                   field("concurrency_json_writes", &T::concurrency_json_writes),
                   field("concurrency_abs_push", &T::concurrency_abs_push),
                   field("concurrency_file_scan", &T::concurrency_file_scan),
                   field("enable_age_rating_lookup", &T::enable_age_rating_lookup),
                   field("custom_providers", &T::custom_providers));
}

}  // namespace config
