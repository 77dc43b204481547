// The "dna:" tag form: the test that tells a Book DNA tag from an ordinary tag, the tags of a
// profile and the merge of new DNA tags into a book's tags. Pure; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "book_dna/types.h"

namespace book_dna {

// True when the first four bytes are exactly "dna:" (byte-exact: no trimming, no case folding).
inline bool is_dna_tag(std::string_view tag) { return tag.substr(0, 4) == "dna:"; }

// The tags of a profile ("dna:" key ":" value), family by family in the record's field order;
// items as stored, nothing removed as a duplicate. An empty profile gives no tags.
std::vector<std::string> dna_to_tags(const BookDNA& dna);

// The existing tags that are not DNA tags, in their order, followed by every new tag as given.
std::vector<std::string> merge_dna_tags(const std::vector<std::string>& existing,
                                        const std::vector<std::string>& dna_tags);

}  // namespace book_dna
