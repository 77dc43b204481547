/*
 * Turns the HTML of a product page into a book record and such a record into the metadata of a
 * book folder. Each field is read by its own pattern, often with fallbacks tried from the most
 * structured source to the loosest, and a field that is not found stays absent or gets a default.
 * read_audible_product_page collects the fields and rejects a page by the wrong author.
 * create_metadata_from_audible then fills gaps from the folder's title and author, notes where the
 * values came from and ends in normalize_metadata.
 */
#include "audible/page.h"

#include <array>
#include <charconv>
#include <utility>
#include <vector>

#include "genres.h"
#include "normalize/names.h"
#include "platform/log.h"
#include "platform/regex.h"
#include "platform/text.h"
#include "scanner/processor/normalize_metadata.h"
#include "scanner/processor/series_names.h"
#include "scanner/processor/text_checks.h"
#include "scanner/processor/text_util.h"

namespace scanner::processor {
namespace {

namespace log = platform::log;
namespace text = platform::text;
using platform::regex::cached;
using text_util::replace_all;
using types::MetadataSource;

// Each pattern is compiled once, on first use.
constexpr std::string_view kTitle = R"re(<meta[^>]*property="og:title"[^>]*content="([^"]+)")re";
// In order of preference: an author list in the page's JSON data, a single author object there,
// links to author pages, and a link after a "By:" label. extract_authors uses these by index, so
// the order matters.
constexpr std::array<std::string_view, 4> kAuthors = {
    R"re("author"\s*:\s*\[\s*\{[^}]*"name"\s*:\s*"([^"]+)")re",
    R"re("author"\s*:\s*\{[^}]*"name"\s*:\s*"([^"]+)")re",
    R"re(/author/[^"]*"[^>]*>([^<]+)</a>)re",
    R"re((?i)>\s*By:?\s*</[^>]+>\s*<[^>]+>([^<]+)</a>)re",
};
constexpr std::string_view kNarrator = R"re(/narrator/[^"]*"[^>]*>([^<]+)</a>)re";
// Tried before kSeries, which matches the same link without asking for a number. No tag may stand
// between the link and the word "Book".
constexpr std::string_view kSeriesWithBook = R"re(/series/[^"]*"[^>]*>([^<]+)</a>[^<]*,?\s*Book\s*(\d+))re";
constexpr std::string_view kSeries = R"re(/series/[^"]*"[^>]*>([^<]+)</a>)re";
constexpr std::string_view kPublisher = R"re(/publisher/[^"]*"[^>]*>([^<]+)</a>)re";
constexpr std::string_view kDatePublished = R"re("datePublished"\s*:\s*"([^"]+)")re";
// The first part is greedy, so the group holds what follows the last colon of the name: "Dune:
// Part One: The Desert" gives "The Desert".
constexpr std::string_view kNameSubtitle = R"re("name"\s*:\s*"[^"]+:\s*([^"]+)")re";
constexpr std::string_view kHeadingSubtitle =
    R"re(<h1[^>]*class="[^"]*bc-heading[^"]*"[^>]*>([^<]+)</h1>\s*<[^>]*class="[^"]*bc-text[^"]*subtitle[^"]*"[^>]*>([^<]+)<)re";
constexpr std::string_view kOgDescription = R"re(<meta[^>]*property="og:description"[^>]*content="([^"]+)")re";
constexpr std::string_view kDescription = R"re("description"\s*:\s*"([^"]+)")re";
constexpr std::string_view kPublisherSummary =
    R"re((?s)<div[^>]*class="[^"]*productPublisherSummary[^"]*"[^>]*>.*?<p[^>]*>(.*?)</p>)re";
constexpr std::string_view kAnyTag = R"re(<[^>]+>)re";
constexpr std::string_view kInLanguage = R"re("inLanguage"\s*:\s*"([a-z]{2})")re";
constexpr std::string_view kLanguageLabel = R"re((?i)Language:\s*([A-Za-z]+))re";
constexpr std::string_view kHoursMinutes =
    R"re((?i)(\d+)\s*(?:hrs?|hours?)\s*(?:and\s*)?(\d+)?\s*(?:mins?|minutes?)?)re";
constexpr std::string_view kMinutes = R"re((?i)(\d+)\s*(?:mins?|minutes?))re";

// Lower-case sub-series pattern -> canonical name; first match wins.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kSubSeries = {{
    {"magic tree house: merlin missions", "Magic Tree House: Merlin Missions"},
    {"magic tree house merlin missions", "Magic Tree House: Merlin Missions"},
    {"magic tree house super edition", "Magic Tree House Super Edition"},
    {"fact tracker", "Magic Tree House Fact Tracker"},
}};

// Group 1 of the first match unless another group is asked for; absent when the pattern does not
// match or the group took no part in the match. The text is copied, so it does not depend on the
// page staying alive.
std::optional<std::string> first_group(std::string_view pattern, std::string_view page, std::size_t group = 1) {
  auto m = cached(pattern).find(page);
  if (!m || !m->has(group)) return std::nullopt;
  return std::string(m->group(group));
}

// Compares exact bytes, so two spellings that differ in letter case both stay.
void push_unique(std::vector<std::string>& list, std::string value) {
  for (const std::string& have : list) {
    if (have == value) return;
  }
  list.push_back(std::move(value));
}

// Every match's group 1, trimmed, without repeats, in first-seen order.
std::vector<std::string> all_unique(std::string_view pattern, std::string_view page) {
  std::vector<std::string> out;
  for (const auto& m : cached(pattern).find_all(page)) push_unique(out, text::trim(m.group(1)));
  return out;
}

// The first source that yields a name is used alone; results of different sources are never mixed.
// The first and third patterns may give several names, the second and fourth give one.
std::vector<std::string> extract_authors(std::string_view page) {
  std::vector<std::string> found = all_unique(kAuthors[0], page);
  if (!found.empty()) return found;
  if (auto one = first_group(kAuthors[1], page)) return {text::trim(*one)};
  found = all_unique(kAuthors[2], page);
  if (!found.empty()) return found;
  if (auto one = first_group(kAuthors[3], page)) return {text::trim(*one)};
  return {};
}

// Replaces just the six entities in the table; others, such as "&nbsp;", stay as written.
std::string decode_entities(std::string s) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kEntities = {{
      {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&apos;", "'"},
  }};
  for (const auto& [from, to] : kEntities) s = replace_all(s, from, to);
  return s;
}

// The first source that matches decides. If its text is then refused for its length, the later
// sources are not tried.
std::optional<std::string> extract_subtitle(std::string_view page) {
  std::optional<std::string> found;
  if (auto s = first_group(kNameSubtitle, page)) {
    found = text::trim(*s);
  } else if (auto h = first_group(kHeadingSubtitle, page, 2)) {
    // Group 2 is the subtitle; group 1 of this pattern is the main heading.
    found = decode_entities(text::trim(*h));
  } else if (auto d = first_group(kOgDescription, page)) {
    // The page's general description can stand in for a subtitle only when it is under 100 bytes
    // and holds neither of the two word fragments.
    if (d->size() < 100 && !text_util::contains(*d, "narrat") && !text_util::contains(*d, "writ")) {
      found = text::trim(*d);
    }
  }
  // Keeps subtitles of 3 to 199 bytes, which also drops one that became empty when trimmed.
  if (found && (found->size() < 3 || found->size() > 199)) return std::nullopt;
  return found;
}

// A decimal number of ASCII digits that fits 32 bits; absent otherwise.
std::optional<std::uint32_t> parse_u32(std::string_view digits) {
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return value;
}

// The table is asked first, so a listed sub-series keeps its own fixed name whatever stands around
// it: "Magic Tree House Fact Tracker #3" becomes "Magic Tree House Fact Tracker". Other names go
// through normalize_series_name.
std::string canonical_series_name(std::string_view name) {
  const std::string trimmed = text::trim(name);
  const std::string lower = text::to_lower(trimmed);
  for (const auto& [pattern, canonical] : kSubSeries) {
    if (text_util::contains(lower, pattern)) return std::string(canonical);
  }
  return normalize_series_name(trimmed);
}

}  // namespace

std::optional<std::string> extract_audible_description(std::string_view page) {
  if (auto raw = first_group(kDescription, page)) {
    std::string s = *raw;
    // The value is raw JSON text, in which a line break is written as a backslash and the letter
    // n; these two characters are what is replaced here.
    s = replace_all(s, "\\n", " ");
    s = replace_all(s, "\\r", "");
    s = replace_all(s, "\\\"", "\"");
    s = replace_all(s, "&amp;", "&");
    s = replace_all(s, "&lt;", "<");
    s = replace_all(s, "&gt;", ">");
    s = replace_all(s, "&#39;", "'");
    s = text::trim(s);
    // Measured after the replacements and the trim. A text that is too short or begins like an
    // address does not end the search; the publisher summary is tried next.
    if (s.size() > 50 && !s.starts_with("http")) return s;
  }
  if (auto raw = first_group(kPublisherSummary, page)) {
    // Line-break tags become spaces before the other tags are deleted; otherwise "one<br>two"
    // would end as "onetwo".
    std::string s = replace_all(replace_all(replace_all(*raw, "<br>", " "), "<br/>", " "), "<br />", " ");
    s = text::trim(cached(kAnyTag).replace_all(s, ""));
    if (s.size() > 50) return s;
  }
  return std::nullopt;
}

std::string extract_audible_language(std::string_view page) {
  // The pattern accepts exactly two lower-case letters between the quotes, so a value like "en-US"
  // is passed over and the visible label is tried.
  if (auto code = first_group(kInLanguage, page)) return *code;
  if (auto word = first_group(kLanguageLabel, page)) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kCodes = {{
        {"english", "en"}, {"spanish", "es"}, {"french", "fr"}, {"german", "de"}, {"deutsch", "de"},
        {"italian", "it"}, {"italiano", "it"}, {"japanese", "ja"}, {"chinese", "zh"}, {"portuguese", "pt"},
    }};
    const std::string lower = text::to_lower(*word);
    for (const auto& [name, code] : kCodes) {
      if (lower == name) return std::string(code);
    }
    // A language outside the table is kept as its lower-case word, so "Polish" gives "polish".
    return lower;
  }
  return "en";
}

// Hours are looked for first on the whole page, so an hours figure wins even over a minutes figure
// that stands before it. "10 hrs and 23 mins" gives 10 * 60 + 23 = 623, "10 hrs" gives 600, and
// "45 mins" gives 45 through the second pattern.
std::optional<std::uint32_t> extract_audible_runtime(std::string_view page) {
  if (auto m = cached(kHoursMinutes).find(page)) {
    const auto hours = parse_u32(m->group(1));
    if (!hours) return std::nullopt;
    // A missing minutes part, or one too large for 32 bits, counts as zero, while unreadable hours
    // make the whole time absent.
    const std::uint64_t minutes = m->has(2) ? parse_u32(m->group(2)).value_or(0) : 0;
    // A total beyond 32 bits is no running time rather than a wrapped one.
    const std::uint64_t total = std::uint64_t{*hours} * 60 + minutes;
    if (total > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(total);
  }
  if (auto m = cached(kMinutes).find(page)) return parse_u32(m->group(1));
  return std::nullopt;
}

bool detect_abridged(std::string_view s) {
  const std::string lower = text::to_lower(s);
  // "unabridged" contains "abridged", so it must be ruled out first.
  if (text_util::contains(lower, "unabridged")) return false;
  return text_util::contains(lower, "abridged");
}

std::optional<audible::AudibleMetadata> read_audible_product_page(std::string_view page,
                                                                  std::string_view asin,
                                                                  std::string_view expected_title,
                                                                  std::string_view expected_author) {
  audible::AudibleMetadata r;
  r.asin = std::string(asin);
  if (auto t = first_group(kTitle, page)) r.title = replace_all(replace_all(*t, " (Audiobook)", ""), " Audiobook", "");
  r.authors = extract_authors(page);
  r.narrators = all_unique(kNarrator, page);

  // Held back from the record until the title is known and the author check has passed, since its
  // validity is judged against the title.
  std::optional<audible::AudibleSeries> series;
  if (auto m = cached(kSeriesWithBook).find(page)) {
    series = audible::AudibleSeries{text::trim(m->group(1)), std::string(m->group(2))};
  } else if (auto name = first_group(kSeries, page)) {
    series = audible::AudibleSeries{text::trim(*name), std::nullopt};
  }
  if (auto p = first_group(kPublisher, page)) r.publisher = text::trim(*p);
  r.release_date = first_group(kDatePublished, page);
  r.description = extract_audible_description(page);
  r.language = extract_audible_language(page);
  r.runtime_minutes = extract_audible_runtime(page);
  r.abridged = detect_abridged(page);

  const std::string expected_lower = text::to_lower(expected_author);
  // The check needs names on both sides: a page without authors is accepted as it is. One matching
  // author among several is enough.
  if (!expected_author.empty() && expected_lower != "unknown" && !r.authors.empty()) {
    bool matched = false;
    for (const std::string& found : r.authors) {
      if (normalize::authors_match(expected_author, found)) {
        matched = true;
        break;
      }
    }
    if (!matched) {
      log::line("   ⚠️ Audible result rejected: expected author '" + std::string(expected_author) +
                "', got " + log::list(r.authors));
      return std::nullopt;
    }
  }

  // A series name that fails the check is dropped, but the rest of the record is kept.
  if (series && is_valid_series(series->name, r.title ? std::string_view(*r.title) : expected_title)) {
    r.series.push_back(std::move(*series));
  }
  r.subtitle = extract_subtitle(page);
  return r;
}

// The record is taken by value, so its fields can be moved out without touching the caller's copy.
types::BookMetadata create_metadata_from_audible(std::string_view folder_title, std::string_view folder_author,
                                                 audible::AudibleMetadata record) {
  types::BookMetadata m;
  types::MetadataSources src;
  // Gives a source only for a value that is present, so that a missing field does not claim to
  // come from the online record.
  const auto audible_if = [](bool present) {
    return present ? std::optional<MetadataSource>(MetadataSource::Audible) : std::nullopt;
  };

  const bool has_title = record.title && !record.title->empty();
  // An empty title counts as missing. The title must be settled before the series loop below,
  // which judges each name against it.
  m.title = has_title ? *record.title : clean_chapter_prefix(folder_title);
  src.title = has_title ? MetadataSource::Audible : MetadataSource::Folder;

  if (!record.authors.empty()) {
    m.authors = std::move(record.authors);
    src.author = MetadataSource::Audible;
  } else if (text::to_lower(folder_author) != "unknown") {
    m.authors = split_authors(folder_author);
    src.author = MetadataSource::Folder;
  }
  // The single author is the first of the list. With no author from either side the name is
  // "Unknown" and no author source is set.
  m.author = m.authors.empty() ? std::string("Unknown") : m.authors.front();

  m.subtitle = std::move(record.subtitle);
  src.subtitle = audible_if(m.subtitle.has_value());
  m.narrators = std::move(record.narrators);
  if (!m.narrators.empty()) m.narrator = m.narrators.front();
  src.narrator = audible_if(m.narrator.has_value());

  // Names are made canonical before they are compared, ignoring letter case, so two spellings of
  // one sub-series give a single entry. The first one stays, together with its position.
  for (audible::AudibleSeries& entry : record.series) {
    if (!is_valid_series(entry.name, m.title)) continue;
    std::string name = canonical_series_name(entry.name);
    const std::string lower = text::to_lower(name);
    bool seen = false;
    for (const types::SeriesInfo& have : m.all_series) seen = seen || text::to_lower(have.name) == lower;
    if (seen) continue;
    m.all_series.push_back({std::move(name), std::move(entry.position), MetadataSource::Audible});
  }
  if (!m.all_series.empty()) {
    // The last accepted series becomes the book's main one, and its position becomes the sequence.
    m.series = m.all_series.back().name;
    m.sequence = m.all_series.back().sequence;
    src.series = MetadataSource::Audible;
    src.sequence = MetadataSource::Audible;
  }

  if (record.release_date) {
    const std::string& date = *record.release_date;
    // The year is the part before the first hyphen: "2019-05-07" gives "2019". A date without a
    // hyphen is taken whole.
    m.year = date.substr(0, date.find('-'));
    m.publish_date = date;
    src.year = MetadataSource::Audible;
  }
  m.description = std::move(record.description);
  src.description = audible_if(m.description.has_value());
  m.publisher = std::move(record.publisher);
  src.publisher = audible_if(m.publisher.has_value());
  m.asin = std::move(record.asin);
  src.asin = audible_if(m.asin.has_value());
  m.language = std::move(record.language);
  src.language = audible_if(m.language.has_value());
  m.runtime_minutes = record.runtime_minutes;
  src.runtime = audible_if(m.runtime_minutes.has_value());
  m.abridged = record.abridged;

  if (!record.genres.empty()) {
    std::vector<std::string> mapped;
    // Combined genre names are split first so that each part is mapped by itself. Parts without an
    // approved genre are dropped before the genre policy sees the list.
    for (const std::string& g : genres::split_combined_genres(record.genres)) {
      if (auto approved = genres::map_genre_basic(g)) mapped.push_back(std::move(*approved));
    }
    m.genres = genres::enforce_genre_policy_basic(mapped);
    src.genres = MetadataSource::Audible;
  }
  // Set before the last call, so that normalize_metadata receives the sources along with the
  // values.
  m.sources = src;
  return normalize_metadata(std::move(m));
}

}  // namespace scanner::processor
