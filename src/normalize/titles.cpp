#include "normalize/titles.h"

#include <array>
#include <unordered_set>

#include "normalize/text_scan.h"
#include "platform/regex.h"
#include "platform/text.h"

namespace normalize {

namespace {

using platform::text::trim;
namespace scan = text_scan;

// Words that stay lower case inside a title (compared with the lower-cased word).
const std::unordered_set<std::string_view>& small_words() {
  static const std::unordered_set<std::string_view> words{
      "a",  "an", "the", "and", "but", "or", "nor", "for", "yet", "so",
      "at", "by", "in",  "of",  "on",  "to", "up",  "as",  "is",  "it",
      "if", "be", "vs",  "via", "de",  "la", "le",  "el",  "en",  "et"};
  return words;
}

// Spellings kept exactly as written; compared case-sensitively.
const std::unordered_set<std::string_view>& keep_acronyms() {
  static const std::unordered_set<std::string_view> words{
      "NASA", "FBI",  "CIA",  "MIT",  "BBC",  "CNN",  "HBO",   "NBA", "NFL", "MLB",
      "NCAA", "NATO", "UN",   "EU",   "UK",   "USA",  "IBM",   "AT&T", "NYPD", "LAPD",
      "AI",   "API",  "CEO",  "CFO",  "CTO",  "PhD",  "MD",    "DNA", "RNA", "HIV",
      "AIDS", "PTSD", "ADHD", "IQ",   "EQ",   "GPS",  "TV",    "DVD", "CD",  "PC",
      "VR",   "AR",   "IoT",  "SaaS", "PDF",  "USB",  "HTML",  "CSS", "SQL", "WWII",
      "WWI",  "WWIII", "NYC", "LA",   "DC",   "SF"};
  return words;
}

// Endings of chapter and credits files, in ASCII lower case, tested in this order; at most
// one is cut.
constexpr std::array<std::string_view, 20> kTitleTrailers{
    ": opening credits",  ": opening",   ": closing credits",  ": credits",
    " - opening credits", " - opening",  " - closing credits", " - credits",
    ": track 1",          ": chapter 1", ": part 1",           ": intro",
    " - track 1",         " - chapter 1", " - part 1",         " - intro",
    ": prologue",         ": epilogue",  " - prologue",        " - epilogue"};

// Edition, format and quality markers in ASCII lower case, removed in this order: a longer
// marker comes before the shorter one it starts with.
constexpr std::array<std::string_view, 28> kEditionMarkers{
    "(unabridged)",         "[unabridged]", "(abridged)",          "[abridged]",
    "(audiobook)",          "[audiobook]",  "- audiobook edition", "- audiobook",
    "- unabridged edition", "- unabridged", "audiobook edition",   "unabridged edition",
    "(retail)",             "[retail]",     "(mp3)",               "[mp3]",
    "(m4b)",                "[m4b]",        "320kbps",             "256kbps",
    "128kbps",              "64kbps",       "(hq)",                "[hq]",
    "(complete)",           "[complete]",   "(full cast)",         "[full cast]"};

// Removes every occurrence of every edition marker, ignoring ASCII case: the last occurrence
// first, the text before it trimmed and the text after it joined on directly. The search
// runs on an ASCII-folded copy, whose byte offsets are those of the text itself.
std::string remove_edition_markers(std::string text) {
  std::string folded = platform::text::ascii_lower(text);
  for (std::string_view marker : kEditionMarkers) {
    if (folded.find(marker) == std::string::npos) continue;  // the usual case, and quicker
    for (std::size_t at = folded.rfind(marker); at != std::string::npos;
         at = folded.rfind(marker)) {
      const std::string_view view(text);
      std::string rebuilt = trim(view.substr(0, at));
      rebuilt.append(view.substr(at + marker.size()));
      text = trim(rebuilt);
      folded = platform::text::ascii_lower(text);
    }
  }
  return text;
}

// The compiled patterns of normalize_title, built once.
struct TitlePatterns {
  const platform::regex::Regex& number_prefix;
  const platform::regex::Regex& label_prefix;
  const platform::regex::Regex& part_count;
  const platform::regex::Regex& part_word;
  // Series positions; these patterns are case-sensitive.
  std::array<const platform::regex::Regex*, 6> series;
};

const TitlePatterns& title_patterns() {
  using platform::regex::cached;
  static const TitlePatterns patterns{
      cached(R"(^(?:\d{1,3})\s*[-–.]\s*(.+)$)"),
      cached(R"((?i)^(?:track|chapter|part|ch\.?|disc|cd)\s*\d+\s*[-–:]\s*(.+)$)"),
      cached(R"((?i)\s*\(\s*(?:part|track|disc|cd)\s*\d+\s*(?:of\s*\d+)?\s*\)\s*$)"),
      cached(R"((?i)[:\s-]+(?:track|chapter|part|opening|closing|credits|intro|prologue|epilogue)\s*\d*\s*$)"),
      {&cached(R"(\s*\([^)]+(?:#\d+|Book\s*\d+|Vol\.?\s*\d+)\s*\)\s*$)"),
       &cached(R"(\s*\[[^\]]+(?:#\d+|Book\s*\d+|Vol\.?\s*\d+)\s*\]\s*$)"),
       &cached(R"(,?\s*Book\s*\d+\s*$)"),
       &cached(R"(,?\s*Vol\.?\s*\d+\s*$)"),
       &cached(R"(,?\s*Volume\s*\d+\s*$)"),
       &cached(R"(\s*#\d+\s*$)")}};
  return patterns;
}

// Mixed case such as "eBook" or "e-Reader": a lower-case letter somewhere and an upper-case
// letter after the first character.
bool is_mixed_case(std::string_view word) {
  if (word.size() < 2) return false;
  bool has_lower = false;
  bool upper_after_first = false;
  for (std::size_t i = 0; i < word.size();) {
    char32_t cp = 0;
    const std::size_t len = scan::decode(word, i, cp);
    if (scan::is_lower(cp)) has_lower = true;
    if (i > 0 && scan::is_upper(cp)) upper_after_first = true;
    i += len;
  }
  return has_lower && upper_after_first;
}

// Two to four bytes of upper-case letters and digits that are a known acronym.
bool is_kept_acronym(std::string_view word) {
  if (word.size() < 2 || word.size() > 4) return false;
  for (std::size_t i = 0; i < word.size();) {
    char32_t cp = 0;
    const std::size_t len = scan::decode(word, i, cp);
    if (!scan::is_upper(cp) && !scan::is_numeric(cp)) return false;
    i += len;
  }
  return keep_acronyms().contains(word);
}

}  // namespace

std::string capitalize_first(std::string_view s) {
  if (s.empty()) return {};
  char32_t cp = 0;
  const std::size_t len = scan::decode(s, 0, cp);
  std::string out;
  out.reserve(s.size() + 4);
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    out.push_back((b0 >= 'a' && b0 <= 'z') ? static_cast<char>(b0 - 'a' + 'A')
                                           : static_cast<char>(b0));
  } else if (len == 1) {
    out.push_back(s[0]);  // not a character: kept as it is
  } else {
    out = platform::text::to_upper(s.substr(0, len));
  }
  out.append(s.substr(len));
  return out;
}

std::string to_title_case(std::string_view text) {
  const auto words = scan::split_words(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view word = words[i];
    if (i > 0) out.push_back(' ');
    if (is_mixed_case(word) || is_kept_acronym(word)) {
      out.append(word);
      continue;
    }
    const std::string lowered = scan::lower(word);
    const bool inner = i != 0 && i + 1 != words.size();
    if (inner && small_words().contains(lowered)) {
      out.append(lowered);
    } else {
      out.append(capitalize_first(lowered));
    }
  }
  return out;
}

std::string normalize_title(std::string_view title) {
  const TitlePatterns& re = title_patterns();
  std::string text = trim(title);

  // A leading number of one to three digits: "01 - Title", "2. Title".
  if (auto m = re.number_prefix.find(text)) text = trim(m->group(1));
  // A leading track, chapter, part or disc label.
  if (auto m = re.label_prefix.find(text)) text = trim(m->group(1));
  // One credits or chapter trailer, ignoring ASCII case.
  const std::string folded = platform::text::ascii_lower(text);
  for (std::string_view trailer : kTitleTrailers) {
    if (std::string_view(folded).ends_with(trailer)) {
      text = trim(std::string_view(text).substr(0, text.size() - trailer.size()));
      break;
    }
  }
  text = re.part_count.replace_first(text, "");
  text = re.part_word.replace_first(text, "");
  text = remove_edition_markers(trim(text));

  // A run of hyphens at the very end.
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] == '-') --end;
  text = trim(std::string_view(text).substr(0, end));

  for (const platform::regex::Regex* pattern : re.series) text = pattern->replace_first(text, "");

  return trim(to_title_case(trim(text)));
}

std::pair<std::string, std::optional<std::string>> extract_subtitle(std::string_view title) {
  if (const std::size_t colon = title.find(':'); colon != std::string_view::npos) {
    std::string subtitle = trim(title.substr(colon + 1));
    if (subtitle.size() >= 3) return {trim(title.substr(0, colon)), std::move(subtitle)};
  }
  static constexpr std::array<std::string_view, 3> kSeparators{" - ", " – ", " — "};
  static constexpr std::array<std::string_view, 4> kCreditStarts{"read by", "narrated by",
                                                                 "performed by", "with"};
  for (std::string_view sep : kSeparators) {
    const std::size_t at = title.find(sep);
    if (at == std::string_view::npos) continue;
    std::string subtitle = trim(title.substr(at + sep.size()));
    if (subtitle.size() < 3) continue;
    bool credit = false;
    for (std::string_view start : kCreditStarts) {
      credit = credit || scan::starts_with_ascii_ci(subtitle, start);
    }
    if (credit) continue;
    return {trim(title.substr(0, at)), std::move(subtitle)};
  }
  return {std::string(title), std::nullopt};
}

}  // namespace normalize
