// The "dna:" tag form: the test that tells a Book DNA tag from an ordinary tag. Pure; any thread.
#pragma once

#include <string_view>

namespace book_dna {

// True when the first four bytes are exactly "dna:" (byte-exact: no trimming, no case folding).
inline bool is_dna_tag(std::string_view tag) { return tag.substr(0, 4) == "dna:"; }

}  // namespace book_dna
