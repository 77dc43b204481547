#include "platform/app_dir.h"

#include <cstdlib>
#include <string_view>

namespace platform {

Result<std::filesystem::path> app_data_dir() {
  // A relative XDG_DATA_HOME is invalid and ignored, as the XDG base-directory rules say.
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) {
    return std::filesystem::path(xdg) / "Quillane";
  }
  const char* home = std::getenv("HOME");
  if (!home || !*home) return Err{"Could not find home directory"};
  return std::filesystem::path(home) / ".local" / "share" / "Quillane";
}

}  // namespace platform
