/*
 * Decides whether two series names mean the same series and which spelling to prefer. Matching
 * compares normalized keys, first for equality, then by containment, then by shared words. The
 * choice of spelling scores the names as written, so the result is one of the given names and not
 * a key.
 */
#include "gpt_consolidated/series_match.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "platform/text.h"

namespace gpt_consolidated {
namespace {

namespace text = platform::text;

// Tried once each, in this order, against what the earlier ones left.
constexpr std::array<std::string_view, 10> kTrailingWords = {
    " novels", " novel", " series", " books", " book", " collection", " saga", " chronicles", " trilogy", " duology"};

constexpr std::string_view kSpacedPunctuation = "!\"',-.:?";

// The set holds views, so the text behind `s` must outlive it. Repeated words count once.
std::set<std::string_view> word_set(std::string_view s) {
  const auto words = text::split_words(s);
  return {words.begin(), words.end()};
}

// Longer names win, helped by a leading "The" and hurt by a parenthesis: "The Salt Crown" scores
// 14 + 20 = 34, "Salt Crown Series" 17 + 10 = 27, "Salt Crown (Unabridged)" 23 - 50 = -27.
std::int32_t canonical_score(const std::string& name) {
  const std::string lower = text::to_lower(name);
  auto score = static_cast<std::int32_t>(name.size());
  if (lower.starts_with("the ")) score += 20;
  if (name.find('(') != std::string::npos) score -= 50;
  if (lower.ends_with(" novels") || lower.ends_with(" series")) score += 10;
  return score;
}

}  // namespace

std::string normalize_series_name(std::string_view name) {
  std::string s = text::to_lower(name);
  // Cut before trimming, so the space left in front of the parenthesis goes too.
  if (auto paren = s.find('('); paren != std::string::npos) s.resize(paren);
  s = text::trim(s);
  std::string_view v = s;
  if (v.starts_with("the ")) v.remove_prefix(4);
  if (v.starts_with("a ")) v.remove_prefix(2);
  if (v.starts_with("an ")) v.remove_prefix(3);
  // The order matters: "salt crown book series" loses both endings, but "salt crown series book"
  // keeps "series", which was tried before "book" came off.
  for (std::string_view suffix : kTrailingWords)
    if (v.ends_with(suffix)) v.remove_suffix(suffix.size());
  std::string spaced(v);
  for (char& c : spaced)
    if (kSpacedPunctuation.find(c) != std::string_view::npos) c = ' ';
  std::string out;
  for (std::string_view word : text::split_words(spaced)) {
    if (!out.empty()) out.push_back(' ');
    out.append(word);
  }
  return out;
}

bool series_names_match(std::string_view a, std::string_view b) {
  const std::string ka = normalize_series_name(a);
  const std::string kb = normalize_series_name(b);
  if (ka == kb) return true;
  // Containment settles the answer without the word test. "salt crown" within "salt crown rising"
  // is 10/17, about 0.59, so no match. The divisor is not 0, because two empty keys are already
  // equal.
  if (text::contains(ka, kb) || text::contains(kb, ka)) {
    const double shorter = static_cast<double>(std::min(ka.size(), kb.size()));
    const double longer = static_cast<double>(std::max(ka.size(), kb.size()));
    return shorter / longer >= 0.6;
  }
  if (ka.empty() || kb.empty()) return false;
  const auto wa = word_set(ka);
  const auto wb = word_set(kb);
  std::size_t shared = 0;
  for (std::string_view w : wa) shared += wb.count(w);
  // Shared words over all distinct words, regardless of order: three shared out of four give 0.75
  // and match, two out of four do not.
  const std::size_t either = wa.size() + wb.size() - shared;
  if (either == 0) return false;
  return static_cast<double>(shared) / static_cast<double>(either) >= 0.7;
}

std::optional<std::string> find_canonical_series_name(std::span<const std::string> names) {
  if (names.empty()) return std::nullopt;
  if (names.size() == 1) return names.front();
  std::vector<std::pair<std::int32_t, std::size_t>> scored;
  scored.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) scored.emplace_back(canonical_score(names[i]), i);
  // The stable sort leaves equal scores in input order, so on a tie the earliest name wins;
  // variants_of puts the proposed or folder name first.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
  return names[scored.front().second];
}

}  // namespace gpt_consolidated
