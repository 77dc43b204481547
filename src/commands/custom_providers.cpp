#include "commands/custom_providers.h"

#include <algorithm>
#include <utility>

#include "custom_providers/available.h"
#include "platform/secret_store.h"
#include "platform/text.h"

namespace commands::custom_providers {
namespace {

using ::config::Config;
using platform::Err;
using platform::Result;
using platform::Status;

// Loads the settings, lets edit change them and writes them back whole, with no other save in
// between. A failing load or edit, or secrets that could not be read, write nothing.
template <class Edit>
Status edit_settings(Edit&& edit) {
  return ::config::update_config(std::forward<Edit>(edit));
}

// The settings for a search; a load error names the file.
Result<Config> load_for_search() {
  auto loaded = Config::load();
  if (!loaded.ok()) return Err{::config::describe_load_error(loaded.error())};
  return std::move(loaded).value();
}

Status append_unique(Config& settings, CustomProvider provider) {
  for (const auto& p : settings.custom_providers) {
    if (p.provider_id == provider.provider_id) {
      return Err{"Provider '" + platform::text::echo(provider.provider_id) + "' already exists"};
    }
  }
  settings.custom_providers.push_back(std::move(provider));
  return {};
}

}  // namespace

std::vector<AvailableProvider> get_available_providers() {
  std::vector<AvailableProvider> out;
  for (const auto& p : ::custom_providers::get_available_abs_agg_providers()) {
    out.push_back({std::string(p.id), std::string(p.name), std::string(p.description)});
  }
  return out;
}

Result<std::vector<CustomProvider>> get_custom_providers() {
  auto loaded = ::config::load_config();
  if (!loaded.ok()) return Err{::config::describe_load_error(loaded.error())};
  // A list with tokens blanked by a keyring that did not answer would be saved back blank by
  // the page; the page keeps the list it holds instead.
  const auto& report = loaded.value().report;
  if (report.store_error && !platform::secrets::is_unavailable(*report.store_error)) {
    return Err{"The provider tokens could not be read from the credential store: " + *report.store_error};
  }
  return std::move(loaded).value().config.custom_providers;
}

Status set_custom_providers(std::vector<CustomProvider> providers) {
  return edit_settings([&](Config& settings) {
    settings.custom_providers = std::move(providers);
    return Status{};
  });
}

Status add_custom_provider(CustomProvider provider) {
  return edit_settings([&](Config& settings) { return append_unique(settings, std::move(provider)); });
}

Status remove_custom_provider(const std::string& provider_id) {
  return edit_settings([&](Config& settings) {
    std::erase_if(settings.custom_providers,
                  [&](const CustomProvider& p) { return p.provider_id == provider_id; });
    return Status{};
  });
}

Status toggle_provider(const std::string& provider_id, bool enabled) {
  return edit_settings([&](Config& settings) -> Status {
    auto it = std::find_if(settings.custom_providers.begin(), settings.custom_providers.end(),
                           [&](const CustomProvider& p) { return p.provider_id == provider_id; });
    if (it == settings.custom_providers.end()) return Err{"Provider '" + platform::text::echo(provider_id) + "' not found"};
    it->enabled = enabled;
    return {};
  });
}

Status add_abs_agg_provider(const std::string& provider_id) {
  const auto offered = ::custom_providers::get_available_abs_agg_providers();
  auto it = std::find_if(offered.begin(), offered.end(),
                         [&](const auto& p) { return p.id == provider_id; });
  if (it == offered.end()) return Err{"Unknown abs-agg provider: " + platform::text::echo(provider_id)};
  return add_custom_provider(CustomProvider::new_abs_agg(std::string(it->name), provider_id));
}

Status reset_providers_to_defaults() {
  return edit_settings([](Config& settings) {
    settings.custom_providers = ::config::default_custom_providers();
    return Status{};
  });
}

Result<std::optional<CustomProviderResult>> test_provider(const std::string& provider_id,
                                                          const std::string& title,
                                                          const std::string& author) {
  auto loaded = load_for_search();
  if (!loaded.ok()) return Err{loaded.error()};
  // A copy in which only the tested provider is switched on; it is never saved.
  Config trial = std::move(loaded).value();
  for (auto& p : trial.custom_providers) p.enabled = p.provider_id == provider_id;
  bool answered = true;
  auto found = ::custom_providers::search_custom_providers(trial, title, author, &answered);
  // "Nothing found" is only an answer when the provider answered; a dead address or a server
  // error is a failed test, not a missing book.
  if (found.empty() && !answered) {
    return Err{"Provider '" + platform::text::echo(provider_id) + "' could not be reached (no answer or a server error)"};
  }
  if (found.empty()) return std::optional<CustomProviderResult>();
  return std::optional<CustomProviderResult>(std::move(found.front()));
}

Result<std::vector<CustomProviderResult>> search_all_custom_providers(const std::string& title,
                                                                      const std::string& author) {
  auto loaded = load_for_search();
  if (!loaded.ok()) return Err{loaded.error()};
  return ::custom_providers::search_custom_providers(loaded.value(), title, author);
}

}  // namespace commands::custom_providers
