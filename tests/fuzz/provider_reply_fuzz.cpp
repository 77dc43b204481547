// Feeds arbitrary text to the custom provider reply parser as a provider's answer: nothing may
// crash, a chosen match must score at least the threshold against the search title, and the
// chosen match's JSON form must read back as the same record.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "custom_providers/search.h"
#include "fuzz_input.h"
#include "platform/json_record.h"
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
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = in.find('\0');
  const std::string_view title = cut == std::string_view::npos ? std::string_view() : in.substr(0, cut);
  const std::string_view reply = cut == std::string_view::npos ? in : in.substr(cut + 1);
  auto got = custom_providers::parse_provider_response(reply, "Fuzz", title);
  if (!got) return 0;
  check(got->provider_name.empty(), "the parser leaves the provider name to the search");
  const std::string search = platform::text::to_lower(title);
  int best = 0;
  if (got->title) best = custom_providers::calculate_match_score(search, platform::text::to_lower(*got->title));
  if (got->subtitle) {
    best = std::max(best, custom_providers::calculate_match_score(search, platform::text::to_lower(*got->subtitle)));
  }
  if (got->title) {
    std::string combined = platform::text::to_lower(*got->title);
    if (got->subtitle) combined += ": " + platform::text::to_lower(*got->subtitle);
    if (!combined.empty()) best = std::max(best, custom_providers::calculate_match_score(search, combined));
  }
  check(best >= 40, "a chosen match scores at least 40");
  if (platform::text::is_valid_utf8(reply)) {
    auto back = platform::json::read_text<custom_providers::CustomProviderResult>(platform::json::to_text(*got));
    check(back.ok() && back.value() == *got, "the JSON form reads back unchanged");
  }
  return 0;
}
