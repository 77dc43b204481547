/*
 * Reads author, series, title and book number out of folder names with regular expressions tried
 * in a fixed order, the first acceptable match winning. A whole path is split, cut below the
 * library root and interpreted by how many parts remain; its parts go through the same series and
 * number readers that serve single names. Series candidates come from the external record when one
 * of its series survives the filters, and from the folder otherwise. No result is kept between
 * calls.
 */
#include "scanner/processor/folder_names.h"

#include <algorithm>
#include <array>

#include "platform/log.h"
#include "platform/regex.h"
#include "platform/text.h"
#include "scanner/processor/series_names.h"
#include "scanner/processor/text_util.h"

namespace scanner::processor {

using text_util::contains;

namespace {

// Compared with the end of a lower-cased component, so "MyAudiobooks" counts as a root just like
// "audiobooks".
constexpr std::array<std::string_view, 6> kLibraryRootSuffixes = {
    "audiobooks", "audiobook", "media", "library", "books", "audio"};

// Tested against the start of the lower-cased text. The trailing space in entries such as "the "
// keeps names like "Theodore" from being refused.
constexpr std::array<std::string_view, 19> kNonAuthorPrefixes = {
    "the ",    "a ",         "an ",       "book ",      "volume ", "vol ",     "part ",
    "chapter ", "audiobook", "audio ",    "unabridged", "abridged", "complete ", "series",
    "trilogy", "saga ",      "collection", "tales ",    "stories "};

constexpr std::array<std::string_view, 17> kNonAuthorFragments = {
    " series",   " book ",   " volume ",      " trilogy",       " saga",       " collection",
    "'s money",  "'s guide", "'s handbook",   "translator",     "translated by", "narrated by",
    "read by",   "performed by", "foreword by", "introduction by", "edited by"};

// Order matters: the explicit forms with brackets, "Book" or "#" come before the two bare-number
// forms. extract_series_from_folder applies an extra check from index 3 on, so inserting or
// reordering entries means adjusting that index.
constexpr std::array<std::string_view, 5> kSeriesFolderPatterns = {
    "^\\[(.+?)\\s*[#]?(\\d+)\\]",
    "(?i)^(.+?)\\s+Book\\s*[#]?(\\d+)",
    "^(.+?)\\s*#(\\d+)",
    "^(.+?)\\s+(\\d{1,2})\\s*[-–—]\\s*.+$",
    "^(.+?)\\s+(\\d{1,2})$",
};

// extract_sequence_from_folder_name treats entry 0 specially, so it must stay first. The last two
// are not anchored and find a number anywhere in the name.
constexpr std::array<std::string_view, 4> kSequenceFolderPatterns = {
    "^(\\d{1,3})\\s*[-–—\\.]\\s*",
    "^\\[(\\d+)\\]",
    "(?i)book\\s*[#]?(\\d+)",
    "#(\\d+)",
};

// Returns a view into s: "007" gives "7", while "000" and an empty text give an empty view.
std::string_view strip_leading_zeros(std::string_view s) {
  std::size_t i = s.find_first_not_of('0');
  return i == std::string_view::npos ? std::string_view() : s.substr(i);
}

// The first character of s, or U+FFFD for an empty text.
char32_t first_char(std::string_view s) {
  if (s.empty()) return U'\uFFFD';
  std::size_t i = 0;
  return platform::text::next_char(s, i);
}

bool starts_upper(std::string_view s) { return !s.empty() && platform::text::is_uppercase(first_char(s)); }

// True for an empty text as well; the caller has by then refused names under three bytes.
bool all_ascii_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// True when a two-part path's first part names an author rather than a series.
bool is_author_folder(std::string_view p0) {
  if (!p0.empty() && p0[0] >= '0' && p0[0] <= '9') return false;
  std::string lower = platform::text::to_lower(p0);
  if (contains(lower, " book ") || contains(lower, "#") || contains(lower, "volume")) return false;
  // One capitalised word is enough, so "Discworld" counts as an author here while "discworld" is
  // taken for a series.
  return contains(p0, " ") || starts_upper(p0);
}

}  // namespace

// "/mnt/Audiobooks/Brandon Sanderson/Mistborn/01 - The Final Empire" leaves three parts below the
// root: author, series and the title "01 - The Final Empire", which keeps its number, with
// sequence "1". When the root is the last component nothing is left and every field stays absent.
FolderHierarchy parse_folder_hierarchy(std::string_view path) {
  std::string unified(path);
  std::replace(unified.begin(), unified.end(), '\\', '/');
  // These are views into `unified`, which must stay alive and unchanged until the fields have been
  // copied out.
  std::vector<std::string_view> components;
  std::string_view rest = unified;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view piece = rest.substr(0, slash);
    if (!piece.empty()) components.push_back(piece);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }

  std::size_t first = 0;
  // The leftmost match wins, so in "Audiobooks/Matt Haig/The Midnight Library" the title is not
  // mistaken for a root. Without any match the path is interpreted from its first component.
  for (std::size_t i = 0; i < components.size(); ++i) {
    std::string lower = platform::text::to_lower(components[i]);
    bool root = std::any_of(kLibraryRootSuffixes.begin(), kLibraryRootSuffixes.end(),
                            [&](std::string_view s) { return lower.ends_with(s); });
    if (root) {
      first = i + 1;
      break;
    }
  }
  std::vector<std::string_view> parts(components.begin() + static_cast<std::ptrdiff_t>(first),
                                      components.end());

  FolderHierarchy h;
  if (parts.size() == 1) {
    h.title = std::string(parts[0]);
    h.sequence = extract_sequence_from_folder_name(parts[0]);
  } else if (parts.size() == 2) {
    h.title = std::string(parts[1]);
    if (is_author_folder(parts[0])) {
      h.author = std::string(parts[0]);
      if (auto s = extract_series_from_folder(parts[1])) {
        h.series = std::move(s->first);
        h.sequence = std::move(s->second);
      } else {
        h.sequence = extract_sequence_from_folder_name(parts[1]);
      }
    } else {
      h.series = std::string(parts[0]);
      h.sequence = extract_sequence_from_folder_name(parts[1]);
    }
  } else if (parts.size() >= 3) {
    // Components after the third, such as a disc folder, are ignored.
    h.author = std::string(parts[0]);
    h.series = std::string(parts[1]);
    h.title = std::string(parts[2]);
    h.sequence = extract_sequence_from_folder_name(parts[2]);
  }

  if (h.author) {
    std::size_t dash = h.author->find(" - ");
    if (dash != std::string::npos) {
      // Both halves are copied before h.author is overwritten. "Terry Pratchett - Discworld" above
      // "Mort" yields the series "Discworld"; a series already found is kept and the right half
      // dropped.
      std::string left = platform::text::trim(std::string_view(*h.author).substr(0, dash));
      std::string right = platform::text::trim(std::string_view(*h.author).substr(dash + 3));
      h.author = std::move(left);
      if (!h.series) h.series = std::move(right);
    }
  }
  return h;
}

// The pair is title first, the reverse of the pattern's groups: "Frank Herbert - Dune" gives
// ("Dune", "Frank Herbert").
std::pair<std::string, std::string> parse_folder_for_book_info(std::string_view folder_name) {
  auto m = AUTHOR_TITLE_PATTERN.get().find(folder_name);
  if (!m || !m->has(1) || !m->has(2)) return {std::string(folder_name), std::string()};
  std::string author = platform::text::trim(m->group(1));
  std::string title = platform::text::trim(m->group(2));
  if (!looks_like_author_name(author)) return {std::string(folder_name), std::string()};
  platform::log::line("   📁 Parsed folder: author='" + author + "', title='" + title + "'");
  return {std::move(title), std::move(author)};
}

bool looks_like_author_name(std::string_view raw) {
  std::string text = platform::text::trim(raw);
  if (text.size() < 5) return false;
  if (platform::text::is_numeric(first_char(text))) return false;
  if (text.find_first_of("[](),") != std::string::npos) return false;
  if (BOOK_NUM_REGEX.get().is_match(text)) return false;
  std::string lower = platform::text::to_lower(text);
  for (std::string_view p : kNonAuthorPrefixes)
    if (lower.starts_with(p)) return false;
  for (std::string_view f : kNonAuthorFragments)
    if (contains(lower, f)) return false;
  if (!contains(text, " ") && !contains(text, ".")) return false;
  if (!starts_upper(text)) return false;
  auto words = text_util::words(text);
  if (words.size() < 2 || words.size() > 5) return false;
  // Words of up to three bytes may be lower case, which admits "Ludwig van Beethoven".
  return std::all_of(words.begin(), words.end(),
                     [](std::string_view w) { return w.size() <= 3 || starts_upper(w); });
}

std::optional<std::pair<std::string, std::string>> extract_series_from_folder(
    std::string_view folder_name) {
  for (std::size_t i = 0; i < kSeriesFolderPatterns.size(); ++i) {
    auto m = platform::regex::cached(kSeriesFolderPatterns[i]).find(folder_name);
    if (!m || !m->has(1) || !m->has(2)) continue;
    std::string name = platform::text::trim(m->group(1));
    std::string_view number = strip_leading_zeros(m->group(2));
    // A refused match moves on to the next pattern instead of ending the search.
    if (name.size() < 3 || number.empty()) continue;
    // "It Book 3" fails the "Book" pattern because "It" is too short; without this test the last
    // pattern would then return the series "It Book". Names made only of digits, such as a year,
    // are refused too.
    if (i >= 3 && (all_ascii_digits(name) || platform::text::to_lower(name).ends_with(" book")))
      continue;
    return std::pair{normalize_series_name(name), std::string(number)};
  }
  return std::nullopt;
}

std::optional<std::string> extract_sequence_from_folder_name(std::string_view folder_name) {
  for (std::size_t i = 0; i < kSequenceFolderPatterns.size(); ++i) {
    auto m = platform::regex::cached(kSequenceFolderPatterns[i]).find(folder_name);
    if (!m || !m->has(1)) continue;
    std::string_view number = strip_leading_zeros(m->group(1));
    // "00 - Book 5" goes on to the later patterns and gives "5", whereas "[0]" returns an empty
    // string.
    if (i == 0 && number.empty()) continue;
    return std::string(number);
  }
  return std::nullopt;
}

std::vector<SeriesCandidate> collect_series_candidates(
    std::string_view folder_name, std::string_view title,
    const std::optional<audible::AudibleMetadata>& record) {
  std::string tl = platform::text::to_lower(title);
  std::vector<SeriesCandidate> out;
  if (record) {
    for (const audible::AudibleSeries& s : record->series) {
      if (platform::text::to_lower(s.name) == tl) {
        platform::log::line("   ⚠️ Rejecting Audible series '" + s.name + "' (exact match with title)");
        continue;
      }
      if (contains(s.name, " - ") && s.name.size() > 40) {
        platform::log::line("   ⚠️ Rejecting Audible series '" + s.name +
                            "' (looks like title with subtitle)");
        continue;
      }
      out.push_back({s.name, s.position, "audible"});
    }
    // One surviving series of the record is enough to leave the folder unread.
    if (!out.empty()) return out;
  }
  auto found = extract_series_from_folder(folder_name);
  if (!found) return out;
  auto& [name, number] = *found;
  std::string nl = platform::text::to_lower(name);
  // The title "Dune Messiah" rules out the folder series "Dune". The length is tested again
  // because normalize_series_name may have changed the name.
  if (nl == tl || tl.starts_with(nl) || name.size() < 3 || name.size() > 50 || contains(name, " - "))
    return out;
  std::optional<std::string> sequence = number;
  platform::log::line("   📁 Using folder-extracted series: '" + name + "' #" + platform::log::opt(sequence));
  out.push_back({std::move(name), std::move(sequence), "folder"});
  return out;
}

}  // namespace scanner::processor
