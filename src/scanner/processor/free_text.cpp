/*
 * Pulls narrator credits and theme or trope lists out of text with no fixed form. Narrators are
 * found by trying credit patterns in order and checking the size of the captured name. Replies are
 * read as JSON first and line by line only when that yields neither list, with the same item size
 * limit on both routes.
 */
#include "scanner/processor/free_text.h"

#include <array>

#include <nlohmann/json.hpp>

#include "platform/log.h"
#include "platform/regex.h"
#include "platform/text.h"
#include "scanner/processor/text_util.h"

namespace scanner::processor {

namespace {

// A macro rather than a constant, so that it joins the neighbouring string literals at compile
// time. The inner groups do not capture, which leaves the whole list of names in group 1.
#define QP_NAMES                                                                      \
  "([A-Z][a-zA-Z''-]+(?:\\s+[A-Z][a-zA-Z''-]+)*(?:\\s+(?:and|&)\\s+[A-Z][a-zA-Z''-]+" \
  "(?:\\s+[A-Z][a-zA-Z''-]+)*)*)"

// The order of the patterns decides, not the order in the text: "Narrator: Ann Lee. Read by Bob
// Ray." gives "Bob Ray".
constexpr std::array<std::string_view, 4> kNarratorPatterns = {
    "(?i)\\b(?:read|voiced|performed)\\s+by\\s+" QP_NAMES,
    "(?i)\\bnarrated\\s+by\\s+" QP_NAMES,
    "(?i)\\bnarrator[:\\s-]+\\s*" QP_NAMES,
    "(?i)\\(\\s*(?:read|narrated|voiced|performed)\\s+by\\s+" QP_NAMES "\\s*\\)",
};

#undef QP_NAMES

// Counted in bytes, so accented text reaches it with fewer characters. Longer items are dropped,
// not cut.
constexpr std::size_t kMaxItemBytes = 40;

using List = std::vector<std::string>;

// Keeps the string elements of a JSON array that are not empty and short enough.
List items_of(const nlohmann::json& value) {
  // A value that is not an array counts as an empty list, which can send the caller on to the line
  // form.
  List out;
  if (!value.is_array()) return out;
  for (const auto& e : value) {
    if (!e.is_string()) continue;
    const auto& s = e.get_ref<const std::string&>();
    if (!s.empty() && s.size() <= kMaxItemBytes) out.push_back(s);
  }
  return out;
}

// The list of the member `upper`, else of `lower`; empty when neither is there.
List member_list(const nlohmann::json& doc, const char* upper, const char* lower) {
  if (!doc.is_object()) return {};
  // A member found under `upper` settles the matter, even when its list turns out empty.
  if (auto it = doc.find(upper); it != doc.end()) return items_of(*it);
  if (auto it = doc.find(lower); it != doc.end()) return items_of(*it);
  return {};
}

std::string_view strip_quote_brackets(std::string_view s) {
  auto strip = [](char c) { return c == '"' || c == '[' || c == ']'; };
  while (!s.empty() && strip(s.front())) s.remove_prefix(1);
  while (!s.empty() && strip(s.back())) s.remove_suffix(1);
  return s;
}

// The items of "name: a, b, c" after its first colon.
List line_items(std::string_view line) {
  List out;
  // Without a colon, npos + 1 wraps to 0 and the whole line is split.
  std::string_view rest = line.substr(line.find(':') + 1);
  while (true) {
    std::size_t comma = rest.find(',');
    // The inner trim exposes quotes and brackets at the ends and the outer one removes spaces they
    // enclosed, so `Themes: ["love", "loss"]` gives love and loss.
    std::string item = platform::text::trim(
        strip_quote_brackets(platform::text::trim(rest.substr(0, comma))));
    if (!item.empty() && item.size() <= kMaxItemBytes) out.push_back(std::move(item));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::string join(const List& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(items[i]);
  }
  return out;
}

}  // namespace

// Only the first match of each pattern is examined; if its name is out of range, the next pattern
// is tried.
std::optional<std::string> extract_narrator_from_description(std::string_view description) {
  for (std::string_view pattern : kNarratorPatterns) {
    auto m = platform::regex::cached(pattern).find(description);
    if (!m || !m->has(1)) continue;
    std::string name = platform::text::trim(m->group(1));
    while (!name.empty() && std::string_view(".,;)").find(name.back()) != std::string_view::npos)
      name.pop_back();
    name = platform::text::trim(name);
    std::size_t words = text_util::words(name).size();
    // The count is taken before names are separated, so "and" or "&" counts where words() yields
    // it as a word.
    if (words < 2 || words > 8 || name.size() < 5 || name.size() > 100) continue;
    // "Ann Lee and Bob Ray" becomes "Ann Lee; Bob Ray".
    if (text_util::contains(name, " and ") || text_util::contains(name, " & "))
      return text_util::replace_all(text_util::replace_all(name, " and ", "; "), " & ", "; ");
    return name;
  }
  return std::nullopt;
}

std::optional<std::pair<std::vector<std::string>, std::vector<std::string>>> parse_themes_and_tropes(
    std::string_view reply) {
  List themes, tropes;
  // With exceptions off, text that is not JSON gives a discarded value instead of a throw.
  nlohmann::json doc = nlohmann::json::parse(reply, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_discarded()) {
    themes = member_list(doc, "Themes", "themes");
    tropes = member_list(doc, "Tropes", "tropes");
  }
  // One filled list is enough to skip the line form, so the other may stay empty.
  if (themes.empty() && tropes.empty()) {
    std::string_view rest = reply;
    while (true) {
      std::size_t lf = rest.find('\n');
      std::string line = platform::text::trim(rest.substr(0, lf));
      std::string lower = platform::text::to_lower(line);
      // A later line with the same label replaces the earlier list.
      if (lower.starts_with("themes:")) themes = line_items(line);
      else if (lower.starts_with("tropes:")) tropes = line_items(line);
      if (lf == std::string_view::npos) break;
      rest.remove_prefix(lf + 1);
    }
  }
  if (themes.empty() && tropes.empty()) {
    platform::log::line("   ⚠️ Could not parse themes/tropes from GPT response");
    platform::log::line("      Response: " + platform::log::debug_quote(reply));
    return std::nullopt;
  }
  platform::log::line("   ✅ Extracted " + std::to_string(themes.size()) + " themes, " +
                      std::to_string(tropes.size()) + " tropes");
  if (!themes.empty()) platform::log::line("      Themes: " + join(themes, " · "));
  if (!tropes.empty()) platform::log::line("      Tropes: " + join(tropes, " · "));
  // The lists are moved out only here, after the log lines have used them.
  return std::pair{std::move(themes), std::move(tropes)};
}

}  // namespace scanner::processor
