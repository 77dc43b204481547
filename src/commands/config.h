// The settings commands of the command surface. Both run on the main thread; neither keeps the
// settings between calls.
#pragma once

#include "config/config.h"
#include "platform/result.h"

namespace commands::config {

// The settings from the file, or the defaults when they cannot be loaded for any reason (no
// home folder, unreadable file, invalid JSON, a required key missing). Never fails.
::config::Config get_config();

// Writes the whole record as the settings file (secrets to the credential store); fails with the
// save's error text.
platform::Status save_config(const ::config::Config& config);

}  // namespace commands::config
