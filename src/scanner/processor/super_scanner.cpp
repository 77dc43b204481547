/*
 * Takes one book group through tag reading, an online look-up, a merge, confidence scores, a cover
 * and a change count. The title and author from the tags feed the prompt and the merge, while a
 * separate search pair serves the look-up. The merge has two forms with the same result type: one
 * reads the language model's JSON and lets Audible data override much of it, the other works by
 * rules when there is no key or no usable reply. Both end in normalize_metadata. The group's old
 * metadata is needed for the conflict check and is replaced only after it.
 */
#include "scanner/processor/super_scanner.h"

#include <algorithm>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cache/cache.h"
#include "cover_art.h"
#include "genres.h"
#include "normalize/names.h"
#include "platform/json_record.h"
#include "platform/text.h"
#include "scanner/processor.h"
#include "scanner/processor/book_group.h"
#include "scanner/processor/folder_names.h"
#include "scanner/processor/gpt_metadata.h"
#include "scanner/processor/normalize_metadata.h"
#include "scanner/processor/online_lookup.h"
#include "scanner/processor/search_clean.h"
#include "scanner/processor/series_names.h"
#include "scanner/processor/text_checks.h"

namespace scanner::processor {

using audible::AudibleMetadata;
using scanner::types::BookGroup;
using scanner::types::BookMetadata;
using scanner::types::MetadataSource;
using scanner::types::MetadataSources;
using scanner::types::ScanStatus;
using scanner::types::SeriesInfo;
namespace log = platform::log;

// Blocks the calling thread for the full time and does not look at a cancel handle.
void sleep_wait(std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); }

namespace {

constexpr const char* kModel = "gpt-5-nano";
constexpr std::uint32_t kMaxTokens = 4000;
// Counted in bytes, without the "..." that marks a shortened text.
constexpr std::size_t kPromptDescriptionBytes = 300;

// The first `n` bytes of s, shortened to end on a character boundary.
std::string head_bytes(const std::string& s, std::size_t n) {
  // This exit also keeps s[n] in range for the loop, which steps back from a continuation byte: if
  // a two-byte character covers offsets 299 and 300, n goes from 300 to 299 and the character is
  // left out whole.
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// Renders the record as labelled lines for the prompt. The description is shortened on a local
// copy, since the parser may still need the full text from the record.
std::string audible_block(const std::optional<AudibleMetadata>& record) {
  if (!record) return "Not found";
  std::optional<std::string> description = record->description;
  if (description && description->size() > kPromptDescriptionBytes) {
    description = head_bytes(*description, kPromptDescriptionBytes) + "...";
  }
  return "Title: " + log::opt(record->title) + "\nAuthors: " + log::list(record->authors) +
         "\nNarrators: " + log::list(record->narrators) + "\nSeries: " + platform::json::debug_text(record->series) +
         "\nDescription: " + log::opt(description) + "\nPublisher: " + log::opt(record->publisher) +
         "\nASIN: " + log::opt(record->asin) + "\nRelease Date: " + log::opt(record->release_date);
}

// v.key when it is a string (an empty one included).
std::optional<std::string> string_at(const nlohmann::json& v, const char* key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  // Other JSON types count as missing, null as well as a bare number: {"sequence": 3} gives
  // nothing, {"sequence": "3"} gives "3".
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Folds an empty string into "missing", so that a caller's value_or fallback covers both.
std::optional<std::string> nonempty_string_at(const nlohmann::json& v, const char* key) {
  auto s = string_at(v, key);
  if (s && s->empty()) return std::nullopt;
  return s;
}

bool is_array_at(const nlohmann::json& v, const char* key) {
  if (!v.is_object()) return false;
  auto it = v.find(key);
  return it != v.end() && it->is_array();
}

// Ties a field's source to its value: a field left absent gets no source.
std::optional<MetadataSource> source_if(bool present, MetadataSource source) {
  return present ? std::optional<MetadataSource>(source) : std::nullopt;
}

// Removes characters from the end while the last is a space, "-" or ":".
std::string trim_title_end(std::string t) {
  while (!t.empty() && (t.back() == ' ' || t.back() == '-' || t.back() == ':')) t.pop_back();
  return t;
}

}  // namespace

// The author rule is stated several times, but the prompt is only a request: the parser still
// checks the reply's author and overrides its year when one is known. The JSON shape at the end
// uses the key names that the parser looks up, so a key renamed on one side must be renamed on the
// other.
std::string build_super_scanner_prompt(const std::string& title, const std::string& author,
                                       const std::string& folder_name, const FileTags& tags,
                                       const SourceValidation& validation, const std::optional<AudibleMetadata>& record,
                                       const std::string& series_hint_text, const std::optional<std::string>& year) {
  std::string conflicts;
  for (const std::string& c : validation.conflicts) {
    if (!conflicts.empty()) conflicts += "\n";
    conflicts += c;
  }
  // Gives the model an explicit statement in place of an empty section.
  if (conflicts.empty()) conflicts = "None - sources agree";
  const std::string year_line = year ? "CRITICAL: Use EXACTLY this year: " + *year + " (from Audible - DO NOT CHANGE)"
                                     : std::string("year: If not found in sources, return null");
  std::string p =
      "You are an audiobook metadata specialist. This is SUPER SCANNER mode - maximum accuracy required.\n"
      "Combine information from all sources to produce the most accurate metadata.\n\nSOURCES:\n1. Folder: ";
  p += folder_name;
  p += "\n2. Extracted from tags: title='" + title;
  p += "', author='" + author;
  p += "'\n3. Sample comment: " + log::opt(tags.comment);
  p += "\n\nAUDIBLE DATA (authoritative for audiobooks):\n" + audible_block(record);
  p += "\n\nCONFLICTS DETECTED:\n" + conflicts;
  p += "\n\n" + series_hint_text;
  p += "\n\nAPPROVED GENRES (select maximum 3):\n" + approved_genre_list();
  p += "\n\nCRITICAL AUTHOR RULE:\nThe author '" + author;
  p += "' was extracted from file tags/folder name. This is likely the CORRECT author.\n"
       "If Audible returned a DIFFERENT author, they may have returned the WRONG book.\n"
       "ALWAYS prefer the extracted author '" +
       author;
  p += "' unless the folder name was clearly wrong or \"Unknown\".\n"
       "NEVER replace a valid author like \"Mary Pope Osborne\" with a completely different author like "
       "\"Stephen King\".\n\n"
       "OUTPUT FIELDS:\n"
       "* title: Book title only. Remove junk, series markers, \"Unabridged\", author/narrator names.\n"
       "* subtitle: Use only if genuinely a subtitle (not series info).\n"
       "* author: CRITICAL - Use '" +
       author;
  p += "' unless it was \"Unknown\" or clearly wrong.\n"
       "* authors: Array of all authors.\n"
       "* narrator: Primary narrator. MUST be a person's name, NOT \"Brilliance Audio\" or company names.\n"
       "* narrators: Array of all narrators from Audible.\n"
       "* series: SHORT series name only! Examples:\n"
       "  - \"Magic Tree House\" (NOT \"Magic Tree House Collection: Books 1-8\")\n"
       "  - \"Harry Potter\" (NOT \"Harry Potter and the Sorcerer's Stone\")\n"
       "  - \"Discworld\" (NOT the full book title)\n"
       "  - \"Wings of Fire\" for all books in that series\n"
       "  The series name should be the UMBRELLA name for all books, not this specific book's title.\n"
       "* sequence: Book number in series. Use Audible's position if provided.\n"
       "* genres: Select 1-3 from the approved list. CRITICAL AGE CLASSIFICATION:\n"
       "  For children's/youth books, you MUST use age-specific genres:\n"
       "  - \"Children's 0-2\": Baby/toddler books (Goodnight Moon, board books)\n"
       "  - \"Children's 3-5\": Preschool/kindergarten (The Gruffalo, Pete the Cat, Llama Llama Red Pajama)\n"
       "  - \"Children's 6-8\": Early chapter books (Magic Tree House, Junie B. Jones, Mercy Watson, Frog and "
       "Toad)\n"
       "  - \"Children's 9-12\": Middle grade (Percy Jackson, Wings of Fire, Diary of a Wimpy Kid, Harry Potter, "
       "Roald Dahl)\n"
       "  - \"Teen 13-17\": Young adult (The Hunger Games, Divergent, The Maze Runner, Twilight, John Green)\n"
       "  NEVER use generic \"Children's\", \"Young Adult\", \"Middle Grade\" - ALWAYS use the age range version!\n"
       "  NEVER use \"Children's\" for teen/YA books like The Hunger Games or Divergent.\n"
       "* publisher: Use Audible publisher if available.\n"
       "* " +
       year_line;
  p += "\n* description: From Audible or create a brief summary, minimum 200 characters.\n\n"
       "SERIES RULES (STRICT):\n"
       "1. Series name must be SHORT - just the series umbrella name\n"
       "2. NEVER use the full book title as the series name\n"
       "3. Series name must be SIGNIFICANTLY shorter than the book title\n"
       "4. If Audible provides series, clean it up (remove \"(Book\", trailing commas, etc.)\n\n"
       "CONFIDENCE SCORING (SuperScanner mode - be accurate):\n"
       "- 95+: Audible data matches folder name exactly\n"
       "- 85-94: Audible data available, minor discrepancies\n"
       "- 70-84: Single reliable source only\n"
       "- Below 70: Uncertain, multiple conflicts\n\n"
       "Return ONLY valid JSON (no markdown, no explanation):\n"
       "{\n"
       "  \"title\": \"cleaned book title\",\n"
       "  \"subtitle\": \"subtitle or null\",\n"
       "  \"author\": \"primary author name\",\n"
       "  \"authors\": [\"all\", \"author\", \"names\"],\n"
       "  \"narrator\": \"primary narrator\",\n"
       "  \"narrators\": [\"all\", \"narrator\", \"names\"],\n"
       "  \"series\": \"SHORT series name or null\",\n"
       "  \"sequence\": \"number or null\",\n"
       "  \"genres\": [\"Genre1\", \"Genre2\"],\n"
       "  \"publisher\": \"publisher or null\",\n"
       "  \"year\": \"YYYY or null\",\n"
       "  \"description\": \"description\",\n"
       "  \"isbn\": \"ISBN-13 or null\",\n"
       "  \"asin\": \"ASIN or null\",\n"
       "  \"language\": \"en\",\n"
       "  \"confidence\": {\n"
       "    \"title\": 95,\n"
       "    \"author\": 90,\n"
       "    \"narrator\": 85,\n"
       "    \"series\": 75,\n"
       "    \"overall\": 85\n"
       "  }\n"
       "}\n\nJSON:";
  return p;
}

// Picks one series candidate and uses it twice: as text in the prompt and as `hint` for the
// parser, where it can override the model's series. The year is shared in the same way. The result
// is absent when there is no key, the call fails or the reply cannot be read; the caller then
// turns to create_fallback_metadata_super.
std::optional<BookMetadata> merge_with_gpt_super_scanner(const std::string& title, const std::string& author,
                                                         const std::string& folder_name, const FileTags& tags,
                                                         const SourceValidation& validation,
                                                         const std::optional<AudibleMetadata>& record,
                                                         const std::optional<std::string>& api_key) {
  if (!api_key) return std::nullopt;
  const std::vector<SeriesCandidate> candidates = collect_series_candidates(folder_name, title, record);
  std::vector<std::string> names;
  for (const auto& c : candidates) names.push_back(c.name);
  log::line("   📚 SuperScanner series candidates: " + log::list(names));
  const SeriesCandidate* chosen = choose_candidate(candidates);
  std::optional<SeriesHint> hint;
  // With no candidate chosen the hint stays empty, and the model's own series is judged alone.
  if (chosen) hint = SeriesHint{chosen->name, chosen->sequence};
  const std::optional<std::string> year = record ? year_of(record->release_date) : std::nullopt;

  const std::string prompt =
      build_super_scanner_prompt(title, author, folder_name, tags, validation, record, series_hint(chosen), year);
  auto reply = call_gpt_api(prompt, *api_key, kModel, kMaxTokens);
  if (!reply.ok()) {
    log::line("   ⚠️ SuperScanner GPT API error: " + reply.error());
    return std::nullopt;
  }
  return parse_super_scanner_gpt_response_enhanced(reply.value(), title, author, record, hint, year);
}

// Fills the record field by field, each with its own order of precedence between the reply,
// `record`, `hint` and `year`, and notes sources in `src`. A missing or wrongly typed field does
// not fail the reply; text that is cut off or is not JSON does. The series checks use the title as
// it is before the clean-up near the end.
std::optional<BookMetadata> parse_super_scanner_gpt_response_enhanced(const std::string& reply,
                                                                      const std::string& title,
                                                                      const std::string& author,
                                                                      const std::optional<AudibleMetadata>& record,
                                                                      const std::optional<SeriesHint>& hint,
                                                                      const std::optional<std::string>& year) {
  const std::string trimmed = platform::text::trim(reply);
  // Text before the object is tolerated, but only white space may follow it: 'Here: {"title":
  // "Dune"}' goes on, '{"title": "Dune"} Done' is refused.
  if (trimmed.empty() || trimmed.back() != '}') {
    log::line("   ⚠️ SuperScanner GPT response appears truncated (doesn't end with '}')");
    log::line("   ⚠️ Response length: " + std::to_string(trimmed.size()) + " chars, last 50 chars: " +
              log::debug_quote(tail_bytes(trimmed, 50)));
    return std::nullopt;
  }
  std::string_view json_text = reply;
  // The trimmed reply ends in '}' at this point, so the last '}' lies behind every '{' and the
  // length cannot wrap around. Without a '{' the whole reply goes to the parser.
  if (const auto open = reply.find('{'); open != std::string::npos) {
    const auto close = reply.rfind('}');
    json_text = std::string_view(reply).substr(open, close - open + 1);
  }
  auto parsed = platform::json::parse(json_text);
  if (!parsed.ok()) {
    const std::string& e = parsed.error();
    // The distinction affects the log only; both cases return nothing.
    if (e.find("EOF") != std::string::npos || e.find("unexpected end") != std::string::npos) {
      log::line("   ❌ SuperScanner GPT response truncated: " + e);
    } else {
      log::line("   ❌ SuperScanner GPT parse error: " + e);
    }
    return std::nullopt;
  }
  const nlohmann::json& v = parsed.value();

  BookMetadata m;
  MetadataSources src;
  std::string t = nonempty_string_at(v, "title").value_or(title);
  src.title = MetadataSource::Gpt;

  const std::string proposed = nonempty_string_at(v, "author").value_or(author);
  // A reply about the wrong book may name another author; when the check refuses it, the working
  // author stays. If the reply has no author, the working author is compared with itself.
  if (normalize::author_is_acceptable(author, proposed)) {
    m.author = proposed;
    src.author = MetadataSource::Gpt;
  } else {
    log::line("   ⚠️ SuperScanner: Rejecting GPT author '" + proposed + "' (expected '" + author +
              "' - keeping original)");
    m.author = author;
    src.author = MetadataSource::Folder;
  }
  m.authors = is_array_at(v, "authors") ? reply_strings(v, "authors") : std::vector<std::string>{m.author};
  // Keeps the rule that a non-empty main author is in the list. The match is exact, so "J. K.
  // Rowling" with the list ["JK Rowling"] yields both names, the main author first.
  if (!m.author.empty() && std::find(m.authors.begin(), m.authors.end(), m.author) == m.authors.end()) {
    m.authors.insert(m.authors.begin(), m.author);
  }

  m.narrator = string_at(v, "narrator");
  m.narrators = reply_strings(v, "narrators");
  // Audible's narrators replace both the list and the single name, so the two cannot disagree. The
  // emptiness test is also what makes front() valid.
  if (record && !record->narrators.empty()) {
    m.narrators = record->narrators;
    m.narrator = m.narrators.front();
    log::line("   ✅ SuperScanner: Using Audible narrators: " + log::list(m.narrators));
    src.narrator = MetadataSource::Audible;
  } else {
    src.narrator = source_if(m.narrator.has_value(), MetadataSource::Gpt);
  }

  std::optional<std::string> s = nonempty_string_at(v, "series");
  if (s && platform::text::to_lower(*s) == platform::text::to_lower(t)) s.reset();
  // Read before the series is judged, so that it survives for a hint without a position: series
  // null, sequence "3" and the hint "Discworld" give Discworld with "3". A series that fails
  // validation takes its sequence with it.
  m.sequence = string_at(v, "sequence");
  if (s) {
    if (is_valid_series(*s, t)) {
      m.series = normalize_series_name(*s);
      src.series = MetadataSource::Gpt;
      src.sequence = source_if(m.sequence.has_value(), MetadataSource::Gpt);
    } else {
      log::line("   ⚠️ SuperScanner: Rejecting GPT series '" + *s + "' (failed validation)");
      m.sequence.reset();
    }
  }
  // Runs after the model's series so that a valid hint wins over it; a hint that fails validation
  // leaves the model's result as it is.
  if (hint && is_valid_series(hint->first, t)) {
    m.series = normalize_series_name(hint->first);
    src.series = MetadataSource::Audible;
    if (hint->second) {
      log::line("   ✅ SuperScanner: Using Audible sequence: " + hint->first + " #" + *hint->second);
      m.sequence = hint->second;
      src.sequence = MetadataSource::Audible;
    }
  }

  // A non-empty Audible subtitle wins. The else branch assigns and tests in one step, so a reply
  // without a subtitle leaves both the field and its source unset.
  if (record && record->subtitle && !record->subtitle->empty()) {
    m.subtitle = record->subtitle;
    src.subtitle = MetadataSource::Audible;
  } else if ((m.subtitle = nonempty_string_at(v, "subtitle"))) {
    src.subtitle = MetadataSource::Gpt;
  }

  m.description = string_at(v, "description");
  src.description = source_if(m.description.has_value(), MetadataSource::Gpt);
  // Audible's text steps in only if the model's is absent or under 100 bytes and Audible's has at
  // least 50: with 80 against 60 bytes Audible's is taken although it is shorter, with 80 against
  // 40 the model's stays.
  if (record && (!m.description || m.description->size() < 100) && record->description &&
      record->description->size() >= 50) {
    m.description = record->description;
    src.description = MetadataSource::Audible;
  }

  // With a record the publisher is Audible's or none, and the reply is not consulted. The ASIN
  // below differs: it falls back to the reply.
  if (record) {
    m.publisher = record->publisher;
    src.publisher = source_if(m.publisher.has_value(), MetadataSource::Audible);
  } else {
    m.publisher = string_at(v, "publisher");
    src.publisher = source_if(m.publisher.has_value(), MetadataSource::Gpt);
  }

  // The prompt demands this exact year, but the reply is not relied on for it: a known year is set
  // whatever the model wrote.
  if (year) {
    m.year = year;
    src.year = MetadataSource::Audible;
  } else {
    m.year = string_at(v, "year");
    src.year = source_if(m.year.has_value(), MetadataSource::Gpt);
  }

  const std::vector<std::string> genre_items = reply_strings(v, "genres");
  if (!genre_items.empty()) {
    // Splitting comes before the cut to three because one combined item may yield several genres;
    // cutting first could let more than three through.
    m.genres = genres::split_combined_genres(genre_items);
    if (m.genres.size() > 3) m.genres.resize(3);
    src.genres = MetadataSource::Gpt;
  }

  // The ISBN comes from the reply alone, and no source is noted for it.
  m.isbn = string_at(v, "isbn");

  if (record) {
    m.asin = record->asin ? record->asin : string_at(v, "asin");
    src.asin = source_if(m.asin.has_value(), MetadataSource::Audible);
  } else {
    m.asin = string_at(v, "asin");
    src.asin = source_if(m.asin.has_value(), MetadataSource::Gpt);
  }

  // Unlike the publisher, a record without a language lets the model's value through.
  if (record && record->language) {
    m.language = record->language;
    src.language = MetadataSource::Audible;
  } else {
    m.language = string_at(v, "language");
    src.language = source_if(m.language.has_value(), MetadataSource::Gpt);
  }

  // The reply format has no keys for these fields, so without a record they stay unset.
  if (record) {
    m.runtime_minutes = record->runtime_minutes;
    src.runtime = source_if(m.runtime_minutes.has_value(), MetadataSource::Audible);
    m.abridged = record->abridged;
    m.publish_date = record->release_date;
  }

  // Title clean-up: the author's name, an "Unabridged" marker, trailing separators.
  const std::string original = t;
  // Names under 4 bytes are left alone: "Lee" would also be found inside "Sleepers". "Dune - Frank
  // Herbert" becomes "Dune -" here, and the dash goes in the last step.
  if (m.author.size() >= 4 && platform::text::contains(platform::text::to_lower(t), platform::text::to_lower(m.author))) {
    log::line("   ⚠️ SuperScanner: Title contains author name, cleaning...");
    t = platform::text::trim(platform::text::replace_all(t, m.author, ""));
  }
  // Tested on the title as it was before the author's name was cut out. "Dune (Unabridged)"
  // becomes "Dune ()", then the empty brackets go, then the space left at the end.
  if (platform::text::contains(platform::text::to_lower(original), "unabridged")) {
    t = platform::text::replace_all(t, "Unabridged", "");
    t = platform::text::replace_all(t, "unabridged", "");
    t = platform::text::trim(platform::text::replace_all(t, "()", ""));
  }
  // Comes last because both steps above can leave a separator at the end.
  m.title = trim_title_end(std::move(t));

  // Dereferencing src.series is valid because both places that set m.series set it too; any new
  // place that sets m.series must do the same.
  if (m.series) m.all_series.push_back(SeriesInfo{*m.series, m.sequence, *src.series});
  m.sources = src;
  return normalize_metadata(std::move(m));
}

// Builds the metadata without the model: title and main author are the working ones, and the rest
// comes from `record`. Only the first Audible series is considered; if it is rejected, later ones
// are not tried and the book gets no series. Without a record only the title, the author and a
// one-name author list are filled before normalization.
BookMetadata create_fallback_metadata_super(const std::string& title, const std::string& author,
                                            const std::optional<AudibleMetadata>& record) {
  BookMetadata m;
  MetadataSources src;
  if (record && !record->series.empty()) {
    const audible::AudibleSeries& first = record->series.front();
    if (is_valid_series(first.name, title)) {
      m.series = normalize_series_name(first.name);
      m.sequence = first.position;
      m.all_series.push_back(SeriesInfo{*m.series, first.position, MetadataSource::Audible});
      src.series = MetadataSource::Audible;
      src.sequence = MetadataSource::Audible;
    } else {
      log::line("   ⚠️ SuperScanner fallback: Rejecting invalid series '" + first.name + "'");
    }
  }
  m.title = title;
  src.title = MetadataSource::Folder;
  // The main author stays the working one even when the record's author list, taken over below,
  // does not contain it.
  m.author = author;
  if (record && !record->authors.empty()) {
    m.authors = record->authors;
    src.author = MetadataSource::Audible;
  } else {
    m.authors = {author};
    src.author = MetadataSource::Folder;
  }
  if (record) {
    m.narrators = record->narrators;
    if (!m.narrators.empty()) {
      m.narrator = m.narrators.front();
      src.narrator = MetadataSource::Audible;
    }
    m.description = record->description;
    src.description = source_if(m.description.has_value(), MetadataSource::Audible);
    m.publisher = record->publisher;
    src.publisher = source_if(m.publisher.has_value(), MetadataSource::Audible);
    // The first four bytes of the date are the year, "2011-05-03" giving "2011". The fifth byte
    // must not continue a character, or the cut would split it. A date under four bytes gives no
    // year, and the bytes are not checked to be digits.
    if (const auto& date = record->release_date;
        date && date->size() >= 4 && (date->size() == 4 || (static_cast<unsigned char>((*date)[4]) & 0xC0) != 0x80)) {
      m.year = date->substr(0, 4);
      src.year = MetadataSource::Audible;
    }
    m.asin = record->asin;
    src.asin = source_if(m.asin.has_value(), MetadataSource::Audible);
    m.language = record->language;
    src.language = source_if(m.language.has_value(), MetadataSource::Audible);
    m.runtime_minutes = record->runtime_minutes;
    src.runtime = source_if(m.runtime_minutes.has_value(), MetadataSource::Audible);
    m.abridged = record->abridged;
    m.publish_date = record->release_date;
  }
  m.sources = src;
  return normalize_metadata(std::move(m));
}

// Cancellation is looked at between the main steps, not inside the look-up or the merge. A cancel
// seen before the merge returns the group with its old metadata; one seen right after it returns
// the new metadata with its confidence scores, but without the cover search, the "book_" entry or
// a new change count.
BookGroup process_group_super_scanner(BookGroup group, const config::Config& config,
                                      std::atomic<std::uint64_t>& covers, const scanner::types::CancelHandle& cancel,
                                      bool transcription, const RetryWait& wait) {
  auto cancelled = [&] { return scanner::types::is_cancelled(cancel); };
  log::line("🔬 Super Scanner: '" + group.group_name + "'");
  if (cancelled()) return group;
  // A group always holds a file; one without any has nothing to look up.
  if (group.files.empty()) return group;

  // Only the first file's tags are read here; they speak for the whole group.
  const FileTags tags = read_file_tags_sync(group.files.front().path);
  const auto extracted = extract_book_info_with_priority(tags, group.group_name);
  const std::string& title = extracted.first;
  const std::string& author = extracted.second;
  log::line("   📂 Extracted: '" + title + "' by '" + author + "'");
  if (cancelled()) return group;

  // The search pair may differ from the extracted one and is used for the look-up and its log
  // line; the prompt and both merges keep working with `title` and `author`.
  const auto search = choose_search_pair(group, config, transcription, title, author, "   🎤 Transcription: ");
  const std::string& search_title = search.first;
  const std::string& search_author = search.second;

  // This lambda and the two below capture by reference. What they use are locals and parameters of
  // this call, so they must not be kept beyond it.
  const std::function<std::optional<AudibleMetadata>()> lookup = [&] {
    return fetch_metadata_via_abs(search_title, search_author, config);
  };
  const std::optional<AudibleMetadata> record = with_retry<AudibleMetadata>("ABS/Audible", 3, 2000, lookup, wait);
  log::line("   📊 Sources for '" + title + "' (searched as: '" + search_title + "'):");
  log::line(std::string("      Audible: ") + (record ? "✅ Found" : "❌ None"));
  if (cancelled()) return group;

  // Has to run while group.metadata still holds the old values: they are checked against the
  // record here and overwritten by the merge result further down.
  const SourceValidation validation = cross_validate_sources(group.metadata, record);
  if (!validation.conflicts.empty()) {
    log::line("   ⚠️ Conflicts detected:");
    for (const std::string& c : validation.conflicts) log::line("      - " + c);
  }

  BookMetadata fresh;
  if (!config.openai_api_key) {
    log::line("   ⚠️ No OpenAI API key, using rule-based merge");
    fresh = create_fallback_metadata_super(title, author, record);
  } else {
    const std::function<std::optional<BookMetadata>()> validate = [&] {
      return merge_with_gpt_super_scanner(title, author, group.group_name, tags, validation, record,
                                          config.openai_api_key);
    };
    // A failed call and an unreadable reply both reach this point as an absent result. The
    // rule-based merge then takes over, so `fresh` is filled on every path.
    if (auto merged = with_retry<BookMetadata>("GPT validation", 3, 3000, validate, wait)) {
      log::line("   ✅ GPT validation complete");
      fresh = std::move(*merged);
    } else {
      log::line("   ⚠️ GPT failed, using fallback merge");
      fresh = create_fallback_metadata_super(title, author, record);
    }
  }

  group.metadata = std::move(fresh);
  group.scan_status = ScanStatus::NewScan;
  // Scored after the assignment because the scores are worked out from the new metadata and stored
  // inside it; assigning `fresh` any later would wipe them.
  group.metadata.confidence = calculate_confidence_scores(group.metadata, validation);
  if (cancelled()) return group;

  BookMetadata& m = group.metadata;
  const std::function<std::optional<cover_art::CoverArt>()> fetch_cover = [&]() -> std::optional<cover_art::CoverArt> {
    // Searches by the merged and cleaned title and author, which may differ from the pair
    // extracted from the tags.
    auto art = cover_art::search_and_download_cover(config, m.title, m.author);
    // A successful download with no bytes counts as no cover, so an empty image is not cached or
    // counted.
    if (!art.ok() || art->data.empty()) return std::nullopt;
    return std::move(art).value();
  };
  if (auto art = with_retry<cover_art::CoverArt>("Cover art", 3, 1500, fetch_cover, wait)) {
    // Falls back to JPEG when the source names no type. The cache entry and the metadata get the
    // same value, so they agree on how to read the image.
    const std::string mime = art->mime_type.empty() ? std::string("image/jpeg") : art->mime_type;
    (void)cache::set_cover("cover_" + group.id, art->data, mime);
    // Set before the metadata is stored under "book_", so that the stored copy carries the cover
    // fields as well.
    m.cover_url = art->url;
    m.cover_mime = mime;
    covers.fetch_add(1);
    log::line("   🖼️ Cover found");
  } else {
    log::line("   ⚠️ No cover found");
  }

  (void)cache::set("book_" + folder_key(group), group.metadata);
  // Comes last so that the changes are worked out from the final metadata, cover fields included.
  // The "book_" entry holds the metadata alone, so this count is not part of it. The reads allowed
  // for this one book are derived from both the file-scan and the super-scanner concurrency
  // settings.
  group.total_changes = calculate_changes_async(
      group, file_reads_per_book(config.get_concurrency(config::ConcurrencyOperation::FileScan),
                                 config.get_concurrency(config::ConcurrencyOperation::SuperScanner)),
      cancel);
  return group;
}

}  // namespace scanner::processor
