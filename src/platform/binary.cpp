/*
 * Forwards a UTF-8 validity check to the JSON record code's validator.
 */
#include "platform/binary.h"

#include "platform/json_record.h"

namespace platform::bin::detail {

bool utf8_valid(std::string_view s) { return platform::json::detail::utf8_valid(s); }

}  // namespace platform::bin::detail
