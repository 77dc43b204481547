/*
 * Cleans a record in place, one concern after another, and hands it back. The order matters, since
 * later steps read what earlier ones wrote: collection detection looks at the cleaned title,
 * description and series name, and the ratings are worked out last from title, description, genres
 * and tags. Detection collects evidence from title keywords, a book range and the runtime, and
 * only once the book counts as a collection does it look for the contained titles.
 */
#include "scanner/processor/normalize_metadata.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "genres.h"
#include "normalize/names.h"
#include "normalize/titles.h"
#include "normalize/values.h"
#include "platform/log.h"
#include "platform/regex.h"
#include "platform/text.h"
#include "scanner/processor/series_names.h"
#include "scanner/processor/text_checks.h"
#include "scanner/processor/text_util.h"

namespace scanner::processor {

using scanner::types::BookMetadata;
using scanner::types::MetadataSource;
using text_util::contains;

namespace {

// Keeps the single name and the list in step: when a list ends up non-empty, the single field
// equals its first entry. Entries that fail is_valid_author are dropped, and an empty list is
// rebuilt from the single field.
void normalize_people(BookMetadata& m) {
  if (normalize::is_valid_author(m.author)) m.author = normalize::clean_author_name(m.author);

  std::vector<std::string> authors;
  for (const std::string& a : m.authors)
    if (normalize::is_valid_author(a)) authors.push_back(normalize::clean_author_name(a));
  if (authors.empty() && normalize::is_valid_author(m.author)) {
    for (const std::string& piece : split_authors(m.author))
      authors.push_back(normalize::clean_author_name(piece));
  }
  if (!authors.empty()) {
    m.author = authors.front();
  } else if (normalize::is_valid_author(m.author)) {
    // Reached when splitting the author text gave no pieces; the whole text then becomes the only
    // entry.
    authors.push_back(m.author);
  }
  m.authors = std::move(authors);

  // Narrators go through the same validity test as authors, but an invalid single narrator is
  // removed, whereas an invalid author text stays as it is because that field is not optional.
  if (m.narrator) {
    if (normalize::is_valid_author(*m.narrator))
      m.narrator = normalize::clean_narrator_name(*m.narrator);
    else
      m.narrator.reset();
  }
  std::vector<std::string> narrators;
  for (const std::string& n : m.narrators)
    if (normalize::is_valid_author(n)) narrators.push_back(normalize::clean_narrator_name(n));
  // The name was cleaned above, so it is tested once more in its cleaned form before it enters the
  // list.
  if (narrators.empty() && m.narrator && normalize::is_valid_author(*m.narrator))
    narrators.push_back(*m.narrator);
  if (!narrators.empty()) m.narrator = narrators.front();
  m.narrators = std::move(narrators);
}

void normalize_publisher(BookMetadata& m) {
  if (!m.publisher) return;
  std::string p = platform::text::trim(*m.publisher);
  if (p.empty() || platform::text::to_lower(p) == "unknown")
    m.publisher.reset();
  else
    m.publisher = normalize::to_title_case(p);
}

// ---- collection detection ----

constexpr std::array<std::string_view, 28> kCollectionKeywords = {
    "collection", "complete",   "omnibus",   "box set",     "boxed set",       "anthology",
    "compendium", "books 1",    "books 2",   "books 3",     "books 1-",        "books 2-",
    "books one",  "books two",  "volumes 1", "volumes 2",   "vol 1-",          "vol. 1-",
    "trilogy",    "duology",    "complete series", "complete saga", "3-in-1",  "3 in 1",
    "2-in-1",     "2 in 1",     "4-in-1",    "4 in 1"};

// Looks for a book range in the lower-cased title. Returns whether one was found; fills
// `books` with "Book a" .. "Book b" when the range is ascending and not too long.
bool find_book_range(std::string_view tl, std::vector<std::string>& books) {
  static const platform::regex::Regex& range =
      platform::regex::cached("(?i)books?\\s*(\\d+)\\s*[-–to]+\\s*(\\d+)");
  auto m = range.find(tl);
  if (!m) return false;
  // "books 1-3" gives "Book 1" to "Book 3". The difference must stay below the limit, so 1-500 is
  // expanded while 1-501 lists nothing; both still report a range, as does a number that cannot be
  // parsed.
  auto a = platform::text::parse_u32(m->group(1));
  auto b = platform::text::parse_u32(m->group(2));
  if (a && b && *a <= *b && *b - *a < MAX_BOOK_RANGE) {
    // The counter is wider than the parsed numbers, so a range ending at the largest 32-bit value
    // still ends the loop instead of wrapping to 0.
    for (std::uint64_t n = *a; n <= *b; ++n) books.push_back("Book " + std::to_string(n));
  }
  return true;
}

void add_candidate(std::vector<std::string>& list, std::string_view raw) {
  std::string c = platform::text::trim(raw);
  // Counts bytes after trimming: "Dune" is kept and "It" is dropped.
  if (c.size() < 4) return;
  if (std::find(list.begin(), list.end(), c) != list.end()) return;
  list.push_back(std::move(c));
}

// Tries four patterns from the most to the least specific and stops at the first that yields a
// title, so results of different patterns are not mixed. "Book 1: Dawn. Book 2: Dusk" is settled
// by the first one, giving "Dawn" and "Dusk".
std::vector<std::string> titles_in_description(std::string_view d,
                                               const std::optional<std::string>& series) {
  std::vector<std::string> found;

  static const platform::regex::Regex& numbered =
      platform::regex::cached("(?i)book\\s*(\\d+)[:\\s]+([^,\\n.]+)");
  for (const auto& m : numbered.find_all(d)) add_candidate(found, m.group(2));
  if (!found.empty()) return found;

  static const platform::regex::Regex& lines =
      platform::regex::cached("(?m)^\\s*(\\d+)[.)\\s]+([^\\n]+)");
  for (const auto& m : lines.find_all(d)) {
    std::string lower = platform::text::to_lower(m.group(2));
    if (contains(lower, "chapter") || contains(lower, "narrator")) continue;
    add_candidate(found, m.group(2));
  }
  if (!found.empty()) return found;

  static const platform::regex::Regex& contains_clause =
      platform::regex::cached("(?i)contains:?\\s*([^.]+)");
  if (auto m = contains_clause.find(d)) {
    std::string_view group = m->group(1);
    std::size_t start = 0;
    // Runs one step past the end so that the last piece, which has no separator after it, is added
    // too; the size test comes first and keeps that step from reading a character.
    for (std::size_t i = 0; i <= group.size(); ++i) {
      if (i == group.size() || group[i] == ',' || group[i] == '&') {
        add_candidate(found, group.substr(start, i - start));
        start = i + 1;
      }
    }
  }
  if (!found.empty() || !series) return found;

  // The series name is escaped so that its punctuation is matched literally. The pattern depends
  // on the book, so it is compiled here rather than kept in a static like the others.
  std::string s = platform::regex::escape(platform::text::to_lower(*series));
  auto named = platform::regex::Regex::compile("(?i)" + s + "[:\\s]+([^,\\n.]+)|([^,\\n.]+)\\s*\\(" +
                                               s + "\\)");
  if (named) {
    // Group 1 holds a title that follows the series name, group 2 one that stands before the name
    // in brackets, as in "Dawn (Series)".
    for (const auto& m : named->find_all(d)) add_candidate(found, m.has(1) ? m.group(1) : m.group(2));
  }
  return found;
}

void detect_collection(BookMetadata& m) {
  std::string tl = platform::text::to_lower(m.title);
  bool flag = false;
  for (std::string_view k : kCollectionKeywords)
    if (contains(tl, k)) flag = true;

  std::vector<std::string> books;
  if (find_book_range(tl, books)) flag = true;

  // Both limits are exclusive: above 1800 minutes (30 hours) there is only a log line, above 3000
  // (50 hours) the runtime alone marks the book. 2000 minutes logs 33 hours and changes nothing.
  if (m.runtime_minutes) {
    std::uint32_t minutes = *m.runtime_minutes;
    std::string hours = std::to_string(minutes / 60);
    if (minutes > 1800 && !flag)
      platform::log::line("   ⚠️ Long runtime detected (" + hours + " hours) - potential collection");
    if (minutes > 3000) {
      platform::log::line("   📚 Very long runtime (" + hours + " hours) - marking as collection");
      flag = true;
    }
  }
  if (!flag) return;
  m.is_collection = true;
  platform::log::line("   📚 Detected collection: '" + m.title + "'");

  // A range from the title takes precedence; the description is searched only when that gave no
  // books. Finding none leaves the collection mark set and the old list untouched.
  if (books.empty() && m.description) books = titles_in_description(*m.description, m.series);
  if (books.empty()) return;
  platform::log::line("   📖 Found " + std::to_string(books.size()) +
                      " books in collection: " + platform::log::list(books));
  m.collection_books = std::move(books);
}

void fill_ratings(BookMetadata& m) {
  // With both ratings present nothing is computed, so no tags are added either.
  if (m.age_rating && m.content_rating) return;
  genres::Ratings r = genres::determine_ratings_with_tags(m.genres, m.tags, m.explicit_.value_or(false),
                                                         m.title, m.description);
  if (!m.age_rating) m.age_rating = std::move(r.age_category);
  if (!m.content_rating) m.content_rating = std::move(r.content_rating);
  for (std::string& tag : r.tags)
    if (std::find(m.tags.begin(), m.tags.end(), tag) == m.tags.end()) m.tags.push_back(std::move(tag));
  // Sources are filled only where the record already carries them and the entry is still absent.
  if (m.sources) {
    if (m.age_rating && !m.sources->age_rating) m.sources->age_rating = MetadataSource::Gpt;
    if (m.content_rating && !m.sources->content_rating) m.sources->content_rating = MetadataSource::Gpt;
  }
}

}  // namespace

BookMetadata normalize_metadata(BookMetadata m) {
  m.title = normalize::normalize_title(m.title);
  if (!m.subtitle) {
    auto [main, sub] = normalize::extract_subtitle(m.title);
    // The title is shortened only when a subtitle was split off, and a subtitle the record already
    // had is never replaced by one from the title.
    if (sub) {
      m.title = std::move(main);
      m.subtitle = std::move(sub);
    }
  } else {
    m.subtitle = normalize::to_title_case(*m.subtitle);
  }

  normalize_people(m);

  if (m.year) m.year = normalize::validate_year(*m.year);
  if (m.description) m.description = normalize::normalize_description(*m.description, true, 2000);
  if (m.series) m.series = normalize::to_title_case(normalize_series_name(*m.series));
  normalize_publisher(m);

  // A record already marked as a collection skips detection and keeps its list of books.
  if (!m.is_collection) detect_collection(m);
  fill_ratings(m);
  return m;
}

}  // namespace scanner::processor
