// Custom provider commands of the command surface. get_available_providers is pure and runs on
// the main thread.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace commands::custom_providers {

// A selectable aggregator provider as the page receives it.
struct AvailableProvider {
  std::string id;
  std::string name;
  std::string description;
};

// The ten selectable aggregator providers, in their fixed order.
std::vector<AvailableProvider> get_available_providers();

// {"id":...,"name":...,"description":...} in this key order.
nlohmann::ordered_json to_json(const AvailableProvider& p);

}  // namespace commands::custom_providers
