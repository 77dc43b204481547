// Decodes arbitrary bytes as cached book records: nothing may crash or allocate by a stored
// count, and a successful decode must encode back to exactly the bytes it consumed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "platform/binary.h"
#include "scanner/types.h"

namespace bin = platform::bin;
using namespace scanner::types;

using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto m = bin::decode<BookMetadata>(bytes);
  if (m.ok()) {
    std::string again = bin::encode(m.value());
    check(again.size() <= bytes.size(), "a value is no longer than its input");
    check(again == bytes.substr(0, again.size()), "re-encoding gives the bytes read");
    auto twice = bin::decode<BookMetadata>(again);
    check(twice.ok() && twice.value() == m.value(), "re-encoded bytes decode to the same record");
  } else {
    check(!m.error().empty(), "a failed decode says why");
  }
  // Groups hold maps, where a repeated key keeps the last entry: compare values, not bytes.
  auto g = bin::decode<BookGroup>(bytes);
  if (g.ok()) {
    auto twice = bin::decode<BookGroup>(bin::encode(g.value()));
    check(twice.ok() && twice.value() == g.value(), "a group survives re-encoding");
  }
  return 0;
}
