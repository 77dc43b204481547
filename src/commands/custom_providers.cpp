#include "commands/custom_providers.h"

#include "custom_providers/available.h"

namespace commands::custom_providers {

std::vector<AvailableProvider> get_available_providers() {
  std::vector<AvailableProvider> out;
  for (const auto& p : ::custom_providers::get_available_abs_agg_providers()) {
    out.push_back({std::string(p.id), std::string(p.name), std::string(p.description)});
  }
  return out;
}

}  // namespace commands::custom_providers
