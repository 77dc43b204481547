// The diagnostic log: plain lines on standard output, one write per line so that lines from
// several threads never interleave. Helpers format values the way log lines show them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::log {

// Writes one line (a newline is added) to standard output.
void line(std::string_view text);

// `None`, or `Some("text")` with the text escaped as debug_quote does.
std::string opt(const std::optional<std::string>& v);
// `"text"` with \" \\ \n \r \t \0 escaped; other control, format, separator (but the plain
// space), private-use, unassigned and combining characters as \u{1b} (lower-case hex).
std::string debug_quote(std::string_view s);
// `["a", "b"]`; `[]` for an empty list.
std::string list(const std::vector<std::string>& items);

}  // namespace platform::log
