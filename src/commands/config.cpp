#include "commands/config.h"

namespace commands::config {

::config::Config get_config() {
  auto loaded = ::config::Config::load();
  if (!loaded.ok()) return ::config::Config::defaults();
  return std::move(loaded).value();
}

platform::Status save_config(const ::config::Config& config) { return ::config::save_config(config); }

}  // namespace commands::config
