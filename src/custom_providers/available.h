// The aggregator providers the user can add to the custom provider list. Pure; any thread.
#pragma once

#include <span>
#include <string_view>

namespace custom_providers {

// One selectable aggregator provider. id is the path after the aggregator's base address.
struct AggregatorProvider {
  std::string_view id;
  std::string_view name;
  std::string_view description;
};

// The selectable aggregator providers, always the same ten in the same order.
std::span<const AggregatorProvider> get_available_abs_agg_providers();

}  // namespace custom_providers
