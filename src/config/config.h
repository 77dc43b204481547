// The settings record and its file, <app folder>/config.json. Settings are never held in
// memory: each caller loads the file itself. The secrets (server token, OpenAI key,
// LibraryThing key, provider tokens) live in the credential store, never in the file.
// Loads may run on any thread at once; saves are written whole, so a load never sees half a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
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
// The six built-in providers on the default aggregator; a fresh list on every call.
std::vector<CustomProvider> default_custom_providers();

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
  // from the credential store. Fails with the I/O or JSON reader's error text.
  static platform::Result<Config> load();
  // Tasks of this kind to run at once: the override when set (0 counts as 1), else the
  // kind's base scaled by the preset, rounded half away from zero, at least 1.
  std::size_t get_concurrency(ConcurrencyOperation op) const;

  bool operator==(const Config&) const = default;
};

// Moves the secrets into the credential store (deleting cleared ones) and writes the record
// without them, pretty-printed, whole, with mode 0600. When the credential store does not
// answer, fails naming it and leaves the file as it was.
platform::Status save_config(const Config& config);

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
