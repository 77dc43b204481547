#include "commands/book_dna.h"

#include <algorithm>

#include "book_dna/tags.h"

namespace commands::book_dna {

std::vector<std::string> get_dna_tags_from_tags(std::vector<std::string> tags) {
  std::erase_if(tags, [](const std::string& t) { return !::book_dna::is_dna_tag(t); });
  return tags;
}

std::vector<std::string> remove_dna_tags(std::vector<std::string> tags) {
  std::erase_if(tags, [](const std::string& t) { return ::book_dna::is_dna_tag(t); });
  return tags;
}

}  // namespace commands::book_dna
