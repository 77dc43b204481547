// The series consistency step of resolve_metadata (declared in resolve_metadata.h).
#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "gpt_consolidated/resolve_metadata.h"
#include "gpt_consolidated/series_match.h"
#include "platform/log.h"
#include "platform/text.h"

namespace gpt_consolidated {
namespace {

namespace text = platform::text;
using platform::log::debug_quote;

// Words are split at every non-alphanumeric character, so "vol." arrives as "vol".
constexpr std::array<std::string_view, 22> kStopWords = {
    "the",   "a",          "an",   "and",        "of",      "in",      "on",     "at",
    "to",    "for",        "novels", "novel",    "series",  "books",   "book",   "collection",
    "saga",  "chronicles", "trilogy", "duology", "volume",  "vol"};

// The lower-cased words of at least 3 bytes between non-alphanumeric characters, without the
// stop words.
std::set<std::string> significant_words(std::string_view name) {
  const std::string lower = text::to_lower(name);
  std::set<std::string> out;
  std::string piece;
  auto flush = [&] {
    // The length is counted in bytes, not characters. "The Salt Crown Series" gives {"crown",
    // "salt"}: the other two words are stop words.
    if (piece.size() >= 3 && std::find(kStopWords.begin(), kStopWords.end(), piece) == kStopWords.end())
      out.insert(piece);
    piece.clear();
  };
  std::size_t i = 0;
  while (i < lower.size()) {
    // next_char moves i past one whole character, so a multi-byte letter is appended complete.
    const std::size_t at = i;
    if (text::is_alphanumeric(text::next_char(lower, i))) piece.append(lower, at, i - at);
    else flush();
  }
  // The last word has no separator after it; without this call "Salt Crown" would lose "crown".
  flush();
  return out;
}

// `first`, then each known series that matches it and is not already listed.
std::vector<std::string> variants_of(const std::string& first, const std::vector<std::string>& known) {
  // Known names are compared with `first` only, not with each other. The list is never empty,
  // which lets callers dereference the canonical name found in it.
  std::vector<std::string> list{first};
  for (const std::string& k : known)
    if (series_names_match(first, k) && std::find(list.begin(), list.end(), k) == list.end()) list.push_back(k);
  return list;
}

void add_note(std::optional<std::string>& notes, const std::string& note) {
  notes = notes ? *notes + ". " + note : note;
}

}  // namespace

void validate_series_consistency(ResolveMetadataOutput& proposal, const ResolveMetadataInput& book) {
  if (proposal.series) {
    const std::string s = *proposal.series;
    const auto list = variants_of(s, book.known_author_series);
    // Two entries mean a known series matches under another spelling. Proposed "Salt Crown" with
    // known "The Salt Crown" scores 10 against 34, so the known form wins. If the proposed name
    // wins, nothing changes and the dominant series is not tried.
    if (list.size() >= 2) {
      const std::string c = *find_canonical_series_name(list);
      if (c != s) {
        const std::string n = std::to_string(list.size());
        platform::log::line("   🔧 Series normalized: " + debug_quote(s) + " → " + debug_quote(c) + " (from " + n +
                            " variants)");
        proposal.series = c;
        add_note(proposal.notes, "Series normalized from " + n + " variants to: " + c);
      }
    } else if ((!book.audible_series || book.audible_series->empty()) && book.dominant_author_series) {
      // Reached when no differently spelled known name matched and the server gave no series.
      // "Harrowgate: Early Cases" is too long to match "Harrowgate" by name, yet the shared word
      // "harrowgate" is enough to replace it with that dominant series.
      const std::string& d = *book.dominant_author_series;
      const auto ws = significant_words(s);
      const auto wd = significant_words(d);
      // A name made only of stop words has an empty set and so is never related.
      const bool related = std::any_of(ws.begin(), ws.end(), [&](const std::string& w) { return wd.count(w) > 0; });
      if (related) {
        platform::log::line("   🔧 Series override: " + debug_quote(s) + " → " + debug_quote(d) +
                            " (related to dominant, Audible had no data)");
        proposal.series = d;
        add_note(proposal.notes,
                 "Series overridden to author's dominant series: " + d + " (related variant, Audible had no series data)");
      }
    }
  }
  // The folder only fills a gap; a sequence from the model stays, even if the series was changed
  // above.
  if (!proposal.sequence && book.folder_sequence) {
    proposal.sequence = book.folder_sequence;
    platform::log::line("   🔧 Sequence from folder: " + *proposal.sequence);
  }
  // Runs after the override step, so a series taken from the folder is aligned with the known
  // spellings but not replaced by the dominant series.
  if (!proposal.series && book.folder_series) {
    const auto list = variants_of(*book.folder_series, book.known_author_series);
    proposal.series = *find_canonical_series_name(list);
    platform::log::line("   🔧 Series from folder: " + *proposal.series);
  }
}

}  // namespace gpt_consolidated
