/*
 * Drops comparables that name the book itself: title, author and series are cut into lower-case
 * words, and each comparable containing one of them is removed. strip_self_referential_comps does
 * this to one profile in memory. migrate_cached_dna runs it over the stored profiles, pairing
 * entries with the given books by cache key and writing back those that lost something. The only
 * state that outlives a call is in the cache store.
 */
#include "book_dna/comparables.h"

#include <algorithm>
#include <unordered_map>

#include "cache/cache.h"
#include "cache/keys.h"
#include "platform/binary.h"
#include "platform/text.h"

namespace book_dna {

const std::array<std::string_view, 28> COMP_STOP_WORDS = {
    "the", "a",  "an", "of", "and", "in", "on", "at", "to",  "for",  "is",   "it",   "my",   "no",
    "or",  "be", "by", "as", "do",  "if", "so", "up", "but", "not", "with", "from", "that", "this"};

namespace {

constexpr std::string_view kMeets = "-meets-";

// Lower case with every character that is not alphanumeric or U+0020 replaced (by a blank when
// `blank`, else removed).
std::string keep_words(std::string_view text, bool blank) {
  // Lowering comes first because it can change byte lengths; `start` and `i` are offsets into
  // `lower`, not into `text`.
  const std::string lower = platform::text::to_lower(text);
  std::string out;
  out.reserve(lower.size());
  for (std::size_t i = 0; i < lower.size();) {
    const std::size_t start = i;
    const char32_t c = platform::text::next_char(lower, i);
    // The character's bytes are copied as a unit, so multi-byte letters stay whole. "Q.R.
    // Holloway-Penn" gives "q r  holloway penn" with `blank` and "qr hollowaypenn" without it.
    if (c == U' ' || platform::text::is_alphanumeric(c)) out.append(lower, start, i - start);
    else if (blank) out.push_back(' ');
  }
  return out;
}

std::vector<std::string> split_blanks(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    const char32_t c = platform::text::next_char(s, i);
    if (platform::text::is_whitespace(c)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.append(s.substr(start, i - start));
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// Initials and inner hyphens close up before the pieces are joined: "Q.R. Holloway-Penn" becomes
// "qr-hollowaypenn". A spelling such as "q-r-holloway-penn" is therefore not equal to the slug and
// is caught by the word test instead.
std::string author_slug(std::string_view author) {
  std::string slug;
  for (const auto& piece : split_blanks(keep_words(author, false))) {
    if (!slug.empty()) slug.push_back('-');
    slug += piece;
  }
  return slug;
}

bool refers_to_any(std::string_view part, const std::vector<std::string>& a, const std::vector<std::string>& b,
                   const std::vector<std::string>& c) {
  return slug_contains_reference(part, a) || slug_contains_reference(part, b) || slug_contains_reference(part, c);
}

// The parts of a comparison phrase: split at every "-meets-", or the whole phrase.
std::vector<std::string_view> vibe_parts(std::string_view item) {
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  // The parts are views into `item` and must not outlive it. "heist-meets-haunted-house" gives
  // "heist" and "haunted-house"; a phrase that begins with "-meets-" gives an empty first part,
  // which matches no word.
  for (std::size_t at; (at = item.find(kMeets, from)) != std::string_view::npos; from = at + kMeets.size())
    parts.push_back(item.substr(from, at - from));
  parts.push_back(item.substr(from));
  return parts;
}

}  // namespace

std::vector<std::string> normalize_to_words(std::string_view text) { return split_blanks(keep_words(text, true)); }

bool slug_contains_reference(std::string_view slug, const std::vector<std::string>& words) {
  const std::string lower = platform::text::to_lower(slug);
  for (const auto& w : words) {
    // Size is in bytes, so "li" is skipped while a single three-byte character is still tested.
    if (w.size() <= 2) continue;
    if (std::find(COMP_STOP_WORDS.begin(), COMP_STOP_WORDS.end(), w) != COMP_STOP_WORDS.end()) continue;
    if (lower.find(w) != std::string::npos) return true;
  }
  return false;
}

void strip_self_referential_comps(BookDNA& dna, std::string_view title, std::string_view author,
                                  const std::optional<std::string>& series_name) {
  const auto title_words = normalize_to_words(title);
  const auto author_words = normalize_to_words(author);
  const std::string slug = author_slug(author);
  const auto series_words = series_name ? normalize_to_words(*series_name) : std::vector<std::string>{};

  // One matching part removes the whole phrase. For the title "The Lighthouse", "the" is a stop
  // word, but "lighthouse" removes "lighthouse-keeper-meets-sea-monster".
  std::erase_if(dna.comp_vibes, [&](const std::string& item) {
    const auto parts = vibe_parts(item);
    return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) {
      return refers_to_any(p, title_words, author_words, series_words);
    });
  });
  std::erase_if(dna.comp_authors, [&](const std::string& item) {
    // The slug comparison covers names made only of short words: for "Bo Li" both words are too
    // short for the word test, yet "bo-li" equals the slug.
    return platform::text::to_lower(item) == slug || slug_contains_reference(item, author_words);
  });
}

DnaMigrationResult migrate_cached_dna(const std::vector<MigrateDnaCacheBook>& books) {
  // The map points into `books`, which stays unchanged during the call. When two books share a
  // key, the later one supplies the names.
  std::unordered_map<std::string, const MigrateDnaCacheBook*> by_key;
  for (const auto& b : books) by_key.insert_or_assign(cache::key_dna(b.title, b.author), &b);

  DnaMigrationResult r;
  const auto entries = cache::scan_prefix("dna_v3_");
  r.total_entries = entries.size();
  for (const auto& [key, bytes] : entries) {
    auto found = by_key.find(key);
    if (found == by_key.end()) continue;
    auto decoded = platform::bin::decode<BookDNA>(bytes);
    if (!decoded) {
      ++r.errors;
      continue;
    }
    BookDNA& dna = decoded.value();
    // The clean-up only removes items, so equal sizes before and after prove the profile unchanged
    // and the write can be skipped.
    const std::size_t vibes = dna.comp_vibes.size(), authors = dna.comp_authors.size();
    const MigrateDnaCacheBook& book = *found->second;
    strip_self_referential_comps(dna, book.title, book.author, book.series_name);
    if (dna.comp_vibes.size() == vibes && dna.comp_authors.size() == authors) continue;
    ++r.cleaned_entries;
    r.comp_vibes_removed += vibes - dna.comp_vibes.size();
    r.comp_authors_removed += authors - dna.comp_authors.size();
    // The counters above are already raised, so a failed write leaves the entry counted both as
    // cleaned and as an error.
    if (!cache::set(key, dna).ok()) ++r.errors;
  }
  return r;
}

}  // namespace book_dna
