// Book DNA commands of the command surface. The two tag filters are pure and never fail; they run
// on the main thread as synchronous commands.
#pragma once

#include <string>
#include <vector>

namespace commands::book_dna {

// The DNA tags of the list, in their order (the list is filtered in place).
std::vector<std::string> get_dna_tags_from_tags(std::vector<std::string> tags);
// The tags that are not DNA tags, in their order (the list is filtered in place).
std::vector<std::string> remove_dna_tags(std::vector<std::string> tags);

}  // namespace commands::book_dna
