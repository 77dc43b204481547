// The program's own folder for settings and cache: $XDG_DATA_HOME/Quillane, by default
// ~/.local/share/Quillane. Reads the environment on every call; thread-safe as getenv is.
#pragma once

#include <filesystem>

#include "platform/result.h"

namespace platform {

// The folder's path (not created here), or "Could not find home directory" when neither an
// absolute XDG_DATA_HOME nor a HOME is set.
Result<std::filesystem::path> app_data_dir();

}  // namespace platform
