// The tag inspection command: the raw tags of one audio file. Any thread may call it.
#pragma once

#include <string>

#include "platform/result.h"
#include "tag_inspector.h"

namespace commands::tags {

// tag_inspector::inspect_file_tags; a failure is passed on as its message text.
platform::Result<tag_inspector::RawTags> inspect_file_tags(const std::string& file_path);

}  // namespace commands::tags
