#include "config/config.h"

#include <sys/stat.h>

#include <cmath>
#include <map>
#include <system_error>

#include "build_settings.h"
#include "platform/app_dir.h"
#include "platform/fs.h"
#include "platform/json_record.h"
#include "platform/secret_store.h"
#include "platform/text.h"

namespace config {
namespace {

using platform::Err;
using platform::Result;
using platform::Status;

// Names of the secrets in the credential store. Their scope is the settings file's path, so
// two settings files never share secrets.
constexpr const char* kAbsToken = "abs_api_token";
constexpr const char* kOpenAiKey = "openai_api_key";
constexpr const char* kLibraryThingKey = "librarything_dev_key";

// One name per provider entry: its provider_id, with "#2", "#3", ... for later entries that
// repeat an id, so each entry keeps its own token.
std::vector<std::string> provider_secret_names(const std::vector<CustomProvider>& providers) {
  std::map<std::string, int> seen;
  std::vector<std::string> names;
  for (const auto& p : providers) {
    int n = ++seen[p.provider_id];
    std::string name = "custom_provider:" + p.provider_id;
    if (n > 1) name += "#" + std::to_string(n);
    names.push_back(std::move(name));
  }
  return names;
}

// The secret values the record carries, by name; empty texts are no secrets.
std::map<std::string, std::string> secrets_of(const Config& c) {
  std::map<std::string, std::string> out;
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

// The record as the file holds it: every non-empty secret left out.
Config without_secrets(Config c) {
  c.abs_api_token.clear();
  auto blank = [](std::optional<std::string>& v) {
    if (v && !v->empty()) v.reset();
  };
  blank(c.openai_api_key);
  blank(c.librarything_dev_key);
  for (auto& p : c.custom_providers) blank(p.auth_token);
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
void fill_secrets(Config& c, const std::map<std::string, std::string>& stored) {
  auto take = [&](const char* name) -> std::optional<std::string> {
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
    if (!token) token = take(names[i].c_str());
  }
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

std::vector<CustomProvider> default_custom_providers() {
  return {
      aggregator_entry("Goodreads", "goodreads", 100, true),
      aggregator_entry("Hardcover", "hardcover", 90, true),
      aggregator_entry("Storytel", "storytel/language:en", 80, true),
      aggregator_entry("Graphic Audio", "graphicaudio", 70, true),
      aggregator_entry("Big Finish", "bigfinish", 60, true),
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

Result<Config> Config::load() {
  auto path = get_config_path();
  if (!path) return Err{path.error()};
  struct stat st;
  if (::stat(path.value().c_str(), &st) != 0) return defaults();
  auto text = platform::fs::read_file(path.value());
  if (!text) return Err{text.error()};
  if (!platform::text::is_valid_utf8(text.value())) {
    return Err{"stream did not contain valid UTF-8"};
  }
  auto record = platform::json::read_text<Config>(text.value());
  if (!record) return Err{record.error()};
  Config c = std::move(record.value());
  if (lacks_secrets(c)) {
    // Without a credential store the record loads as the file holds it.
    auto stored = platform::secrets::read_all(path.value().string());
    if (stored) fill_secrets(c, stored.value());
  }
  return c;
}

Status save_config(const Config& config) {
  auto path = Config::get_config_path();
  if (!path) return Err{path.error()};
  std::error_code ec;
  std::filesystem::create_directories(path.value().parent_path(), ec);
  if (ec) return Err{ec.message()};

  // The secrets go to the credential store first; the file is touched only when they are safe.
  const std::string scope = path.value().string();
  auto stored = platform::secrets::read_all(scope);
  if (!stored) return Err{"Could not keep the secrets in the credential store: " + stored.error()};
  auto wanted = secrets_of(config);
  for (const auto& [name, value] : wanted) {
    auto it = stored.value().find(name);
    if (it != stored.value().end() && it->second == value) continue;
    if (auto st = platform::secrets::store(scope, name, value); !st) {
      return Err{"Could not keep the secrets in the credential store: " + st.error()};
    }
  }
  for (const auto& [name, value] : stored.value()) {
    if (wanted.count(name)) continue;
    if (auto st = platform::secrets::remove(scope, name); !st) {
      return Err{"Could not delete a cleared secret from the credential store: " + st.error()};
    }
  }

  std::string text = platform::json::to_pretty_text(without_secrets(config));
  return platform::fs::write_file_atomic(path.value(), text, 0600);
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
