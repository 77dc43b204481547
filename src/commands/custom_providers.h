// The custom provider commands of the command surface. The list edits and get_custom_providers
// run one after another off the window's main thread; test_provider and
// search_all_custom_providers run as tasks and block until every provider asked has answered or
// timed out. None keeps the settings between calls: each loads the settings file, and an edit
// writes the whole record back with no other save in between. Load errors name the file ("Could
// not read the settings file {path}: {error}"); an edit refuses to save when the credential
// store did not answer its load.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "custom_providers/search.h"
#include "platform/record.h"
#include "platform/result.h"

namespace commands::custom_providers {

using ::config::CustomProvider;
using ::custom_providers::CustomProviderResult;

// A selectable aggregator provider as the page receives it.
struct AvailableProvider {
  std::string id;
  std::string name;
  std::string description;
};

// The ten selectable aggregator providers, in their fixed order.
std::vector<AvailableProvider> get_available_providers();

// The stored provider list; fails with the load error's text, or when the credential store did
// not answer (the tokens would read blank).
platform::Result<std::vector<CustomProvider>> get_custom_providers();
// Replaces the stored list, unchecked; fails with the load or save error's text.
platform::Status set_custom_providers(std::vector<CustomProvider> providers);
// Appends the provider; fails with "Provider '{id}' already exists" when its id is stored.
platform::Status add_custom_provider(CustomProvider provider);
// Removes every entry with this id (none is not an error) and saves.
platform::Status remove_custom_provider(const std::string& provider_id);
// Sets enabled on the first entry with this id; fails with "Provider '{id}' not found".
platform::Status toggle_provider(const std::string& provider_id, bool enabled);
// Adds the selectable aggregator provider with this id; fails with
// "Unknown abs-agg provider: {id}" for an id not offered, or as add_custom_provider.
platform::Status add_abs_agg_provider(const std::string& provider_id);
// Replaces the stored list by the built-in providers, keeping every other setting.
platform::Status reset_providers_to_defaults();
// Searches the providers with this id alone (enabled or not) without touching the settings
// file; their best answer, or absent. Fails with the load error's text, or with
// "Provider '{id}' could not be reached (...)" when nothing was found because no provider of
// that id answered (network failure, time-out or a 5xx status).
platform::Result<std::optional<CustomProviderResult>> test_provider(const std::string& provider_id,
                                                                    const std::string& title,
                                                                    const std::string& author);
// Searches every enabled stored provider; fails only with the load error's text.
platform::Result<std::vector<CustomProviderResult>> search_all_custom_providers(const std::string& title,
                                                                                const std::string& author);

constexpr auto describe(platform::record::Tag<AvailableProvider>) {
  using namespace platform::record;
  using T = AvailableProvider;
  return fields<T>("AvailableProvider", field("id", &T::id, required), field("name", &T::name, required),
                   field("description", &T::description, required));
}

}  // namespace commands::custom_providers
