// Custom provider commands of the command surface. get_available_providers is pure and runs on
// the main thread.
#pragma once

#include <string>
#include <vector>

#include "platform/record.h"

namespace commands::custom_providers {

// A selectable aggregator provider as the page receives it.
struct AvailableProvider {
  std::string id;
  std::string name;
  std::string description;
};

// The ten selectable aggregator providers, in their fixed order.
std::vector<AvailableProvider> get_available_providers();

constexpr auto describe(platform::record::Tag<AvailableProvider>) {
  using namespace platform::record;
  using T = AvailableProvider;
  return fields<T>("AvailableProvider", field("id", &T::id, required), field("name", &T::name, required),
                   field("description", &T::description, required));
}

}  // namespace commands::custom_providers
