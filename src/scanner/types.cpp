/*
 * Looks enumerators up in the tables declared by the describe overloads in types.h, so a new
 * enumerator needs a row there and no change here.
 */
#include "scanner/types.h"

namespace scanner::types {

std::string_view display_name(MetadataSource s) {
  std::size_t i = platform::record::index_of(s);
  const auto& d = platform::record::desc<MetadataSource>;
  // An index outside the table yields an empty view instead of reading past its end.
  return i < d.size ? d.list[i].debug : std::string_view{};
}

std::optional<ScanMode> scan_mode_from_text(std::string_view text) {
  // Compares the text form, not the debug name: "normal" gives Normal, while "Normal" matches
  // nothing.
  for (const auto& v : platform::record::desc<ScanMode>.list)
    if (v.text == text) return v.value;
  return std::nullopt;
}

std::string_view text_form(ScanMode m) {
  std::size_t i = platform::record::index_of(m);
  const auto& d = platform::record::desc<ScanMode>;
  return i < d.size ? d.list[i].text : std::string_view{};
}

std::string_view log_name(ScanMode m) {
  std::size_t i = platform::record::index_of(m);
  const auto& d = platform::record::desc<ScanMode>;
  return i < d.size ? d.list[i].debug : std::string_view{};
}

}  // namespace scanner::types
