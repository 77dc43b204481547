// Feeds arbitrary text to the server search reply parsers: nothing may crash; a hit chosen from
// a candidate list must score at least 50 against the search title; a cover address is never
// empty.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "abs_search.h"
#include "fuzz_input.h"
#include "platform/text.h"

using fuzz::check;

// The parser logs every step; the log goes nowhere here.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const int null = ::open("/dev/null", O_WRONLY);
  if (null >= 0) ::dup2(null, STDOUT_FILENO);
  return 0;
}

// Input: the search title, a NUL byte, then the reply text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [title, reply] = fuzz::split_at_nul(std::string_view(reinterpret_cast<const char*>(data), size));
  auto hit = abs_search::parse_abs_response(reply, "audible", title);
  const bool array = reply.find_first_not_of(" \t\r\n") != std::string_view::npos &&
                     reply[reply.find_first_not_of(" \t\r\n")] == '[';
  if (hit && array) {
    check(hit->title.has_value(), "a chosen candidate has a title");
    const std::string s = abs_search::normalize_for_comparison(platform::text::to_lower(title));
    check(abs_search::title_score(s, *hit->title) >= 50, "a chosen candidate scores at least 50", reply);
  }
  if (hit) (void)abs_search::convert_to_audible_metadata(*hit);
  auto cover = abs_search::parse_cover_response(reply);
  check(!cover || !cover->empty(), "a cover address is never empty");
  return 0;
}
