/*
 * Prepares a model reply for the JSON reader and screens names against the approved vocabularies.
 * The reply is narrowed to the text inside a Markdown fence, or merely trimmed when it has none;
 * the filters look names up in constant tables by linear search. Nothing is kept between calls, so
 * they may come in any order.
 */
#include "gpt_consolidated/reply.h"

#include <algorithm>
#include <optional>

#include "genres.h"
#include "platform/text.h"

namespace gpt_consolidated {

namespace {

// Folds only A-Z; bytes outside that range must be identical, so an accented letter in another
// case does not match.
bool ascii_case_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The trimmed text after the first `fence`, cut before the next "```" when there is one;
// none when `fence` does not occur.
std::optional<std::string> after_fence(std::string_view text, std::string_view fence) {
  const std::size_t at = text.find(fence);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + fence.size());
  const std::size_t close = rest.find("```");
  // A fence that is never closed keeps everything to the end of the reply.
  if (close != std::string_view::npos) rest = rest.substr(0, close);
  return platform::text::trim(rest);
}

}  // namespace

std::string extract_json(std::string_view reply) {
  const std::string text = platform::text::trim(reply);
  // The longer fence goes first: "```" also matches the start of "```json" and would leave the
  // word "json" in front of the object.
  if (auto inner = after_fence(text, "```json")) return *inner;
  if (auto inner = after_fence(text, "```")) return *inner;
  return text;
}

std::vector<std::string> approved_genres_in(std::span<const std::string> names) {
  std::vector<std::string> out;
  for (const std::string& name : names) {
    const auto& list = ::genres::APPROVED_GENRES;
    const auto hit = std::find_if(list.begin(), list.end(),
                                  [&](std::string_view g) { return ascii_case_equal(g, name); });
    if (hit != list.end()) out.emplace_back(*hit);
  }
  return out;
}

std::vector<std::string> approved_tags_in(std::span<const std::string> tags) {
  std::vector<std::string> out;
  const auto& list = ::genres::APPROVED_TAGS;
  for (const std::string& tag : tags)
    if (std::find(list.begin(), list.end(), tag) != list.end()) out.push_back(tag);
  return out;
}

std::string genre_text(std::span<const std::string> genres, std::string_view none) {
  if (genres.empty()) return std::string(none);
  std::string out;
  for (std::size_t i = 0; i < genres.size(); ++i) {
    if (i) out += ", ";
    out += genres[i];
  }
  return out;
}

std::string strip_ends(std::string_view text, char c) {
  // The kept part is [b, e). The second loop stops at b, so a text made only of `c` gives an empty
  // result.
  std::size_t b = 0, e = text.size();
  while (b < e && text[b] == c) ++b;
  while (e > b && text[e - 1] == c) --e;
  return std::string(text.substr(b, e - b));
}

}  // namespace gpt_consolidated
