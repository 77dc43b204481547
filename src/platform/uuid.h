// Random version-4 UUIDs as identifiers of scanned groups and files. Each thread draws from its
// own generator, seeded from the system's random source; any thread may call new_v4().
#pragma once

#include <string>

namespace platform::uuid {

// A fresh random version-4 UUID in hyphenated lower-case text ("xxxxxxxx-xxxx-4xxx-Nxxx-...",
// N one of 8, 9, a, b).
std::string new_v4();

}  // namespace platform::uuid
