#include "platform/binary.h"

#include "platform/text.h"

namespace platform::bin::detail {

bool utf8_valid(std::string_view s) { return platform::text::is_valid_utf8(s); }

}  // namespace platform::bin::detail
