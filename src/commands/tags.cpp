#include "commands/tags.h"

namespace commands::tags {

platform::Result<tag_inspector::RawTags> inspect_file_tags(const std::string& file_path) {
  return tag_inspector::inspect_file_tags(file_path);
}

}  // namespace commands::tags
