/*
 * Builds the metadata record of one local book with a language model's help, by two routes. The
 * enrichment route sends folder name, tags and path in a prompt, reads the reply field by field
 * and then looks for themes and tropes. The merge route also puts the book's source record in the
 * prompt, reads the reply straight into a record and then lays the source's own values over it.
 * Both note beside the values where they came from, and both turn to a rule-based record when
 * there is no key or no usable reply. The checks run in a fixed order, because the series check
 * needs the final title and normalization must see the finished fields.
 */
#include "scanner/processor/gpt_metadata.h"

#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "genres.h"
#include "normalize/names.h"
#include "platform/json_record.h"
#include "platform/log.h"
#include "platform/text.h"
#include "scanner/processor.h"
#include "scanner/processor/folder_names.h"
#include "scanner/processor/local_metadata.h"
#include "scanner/processor/normalize_metadata.h"
#include "scanner/processor/series_names.h"
#include "scanner/processor/text_checks.h"

namespace scanner::processor {

using audible::AudibleMetadata;
using scanner::types::BookMetadata;
using scanner::types::MetadataSource;
using scanner::types::MetadataSources;
using scanner::types::SeriesInfo;
namespace log = platform::log;

// Both prompts embed this text, so a change to the approved list reaches the model without
// touching either prompt.
std::string approved_genre_list() {
  std::string out;
  for (std::string_view g : genres::APPROVED_GENRES) {
    if (!out.empty()) out += ", ";
    out += g;
  }
  return out;
}

// Never throws on a reply of the wrong shape: a non-object, a missing key and a non-array all give
// an empty list. Items that aren't strings are dropped one by one, so ["Fantasy", 3, null] gives
// just "Fantasy".
std::vector<std::string> reply_strings(const nlohmann::json& reply, const char* key) {
  std::vector<std::string> out;
  if (!reply.is_object()) return out;
  auto it = reply.find(key);
  if (it == reply.end() || !it->is_array()) return out;
  for (const auto& e : *it) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

namespace {

constexpr const char* kModel = "gpt-5-nano";
constexpr std::uint32_t kMaxTokens = 4000;
// Compared with size(), so it counts bytes, not characters: an accented letter in UTF-8 takes two
// or more.
constexpr std::size_t kMinThemesDescription = 50;

// A scalar of the model's reply: a non-empty string as it is, a number as JSON writes it;
// anything else (missing, null, boolean, array, object, "") is absent.
std::optional<std::string> reply_value(const nlohmann::json& reply, const char* key) {
  if (!reply.is_object()) return std::nullopt;
  auto it = reply.find(key);
  if (it == reply.end()) return std::nullopt;
  if (it->is_string()) {
    std::string s = it->get<std::string>();
    // An empty string counts as absent, so the field stays unset and gpt_if credits the model with
    // nothing.
    if (s.empty()) return std::nullopt;
    return s;
  }
  // The model may send a sequence or year unquoted. Here 3 becomes "3" and 1.5 becomes "1.5"
  // instead of being lost.
  if (it->is_number()) return it->dump();
  return std::nullopt;
}


// Creates the source marks on first use and returns a reference into m. Finish writing through it
// before m is moved or its sources are replaced.
MetadataSources& sources_of(BookMetadata& m) {
  if (!m.sources) m.sources = MetadataSources{};
  return *m.sources;
}

// Ties a mark to its field: a present value is credited to the model, an absent one gets an empty
// mark, so no source is named for a missing value.
std::optional<MetadataSource> gpt_if(bool present) {
  return present ? std::optional<MetadataSource>(MetadataSource::Gpt) : std::nullopt;
}

}  // namespace

BookMetadata folder_metadata(const std::string& folder_name, const std::string& title, const std::string& author) {
  BookMetadata m;
  m.title = title;
  m.author = author;
  m.authors = split_authors(author);
  MetadataSources& src = sources_of(m);
  src.title = MetadataSource::Folder;
  src.author = MetadataSource::Folder;
  if (auto found = extract_series_from_folder(folder_name)) {
    std::optional<std::string> number;
    // An empty number means the folder name showed a series without a position. It becomes an
    // absent sequence, so no blank string is stored and no sequence source is set.
    if (!found->second.empty()) number = found->second;
    m.series = normalize_series_name(found->first);
    m.sequence = number;
    // Takes the normalized name from m.series, so that assignment has to come first for the list
    // entry and the main field to agree.
    m.all_series.push_back(SeriesInfo{*m.series, number, MetadataSource::Folder});
    src.series = MetadataSource::Folder;
    if (number) src.sequence = MetadataSource::Folder;
  }
  return m;
}

// Lists the known facts first, then the rules, then the JSON skeleton. The skeleton's keys are the
// ones enrich_with_gpt looks up by name, so rename a key in both places or its value is silently
// treated as absent.
std::string build_enrichment_prompt(const std::optional<std::string>& file_path, const std::string& folder_name,
                                    const std::string& title, const std::string& author, const FileTags& tags) {
  std::string p =
      "You are enriching audiobook metadata using your knowledge. This book was NOT found on Audible, so please "
      "provide as much metadata as you know.\n\nFOLDER NAME: ";
  p += folder_name;
  p += "\nTITLE: " + title;
  p += "\nAUTHOR: " + author;
  p += "\nCOMMENT TAG: " + log::opt(tags.comment);
  if (file_path) {
    p += "\nFILE PATH: " + *file_path +
         "\n(Use path to extract real book title if folder name looks like a chapter marker like '1_ Part I')";
  }
  p +=
      "\n\nIMPORTANT: If the folder name looks like a chapter/part marker (e.g., \"1_ Part I\", \"Chapter 1\", "
      "\"Disc 1\"),\nlook at the FILE PATH to extract the real book title from parent directories.\n"
      "Example: /audiobooks/Stephen King/The Shining/1_ Part I/01.mp3 -> the title is \"The Shining\" and the "
      "author is \"Stephen King\" (from the parent folders).\n\n"
      "Based on your knowledge, provide COMPLETE metadata for this audiobook:\n"
      "1. Corrected title: if the extracted title looks like a chapter marker, take the real title from the FILE "
      "PATH\n"
      "2. Narrator: from the comment field, or from your knowledge of the narrators who commonly read this book\n"
      "3. Series: the series this book belongs to, if any. Examples:\n"
      "   - \"Magic Tree House: Dinosaurs Before Dark\" -> series \"Magic Tree House\"\n"
      "   - \"The Lion, the Witch and the Wardrobe\" -> series \"The Chronicles of Narnia\"\n"
      "   - \"The Two Towers\" -> series \"The Lord of the Rings\"\n"
      "   - \"To Kill a Mockingbird\" -> series null (standalone)\n"
      "   The series name must be SHORT, not the full title.\n"
      "4. Sequence: the book's position in the series, in publication order\n"
      "5. Genres: Provide 1-3 appropriate genres from this list: ";
  p += approved_genre_list();
  p +=
      "\n   For children's books use the age-specific genres: \"Children's 0-2\", \"Children's 3-5\", "
      "\"Children's 6-8\", \"Children's 9-12\", \"Teen 13-17\"\n"
      "6. Publisher: the book's original publisher (not the audiobook's)\n"
      "7. Year: the original publication year AS A STRING (YYYY format)\n"
      "8. Description: a 2-3 sentence description of the book\n"
      "9. Subtitle: the book's subtitle, if it has one\n"
      "10. ISBN: the ISBN-13 in the format \"978-X-XXXX-XXXX-X\"\n\n"
      "Return ONLY valid JSON:\n"
      "{\n"
      "  \"corrected_title\": \"correct title or null if current is correct\",\n"
      "  \"corrected_author\": \"correct author or null if current is correct\",\n"
      "  \"narrator\": \"narrator or null\",\n"
      "  \"series\": \"SHORT series name or null\",\n"
      "  \"sequence\": \"correct position number or null\",\n"
      "  \"genres\": [\"Fantasy\", \"Adventure\"],\n"
      "  \"publisher\": \"publisher or null\",\n"
      "  \"year\": \"YYYY or null\",\n"
      "  \"description\": \"description or null\",\n"
      "  \"subtitle\": \"subtitle or null\",\n"
      "  \"isbn\": \"ISBN-13 or null\"\n"
      "}\n\n"
      "JSON:";
  return p;
}

BookMetadata enrich_with_gpt(const std::optional<std::string>& api_key, const std::optional<std::string>& file_path,
                             const std::string& folder_name, const std::string& title, const std::string& author,
                             const FileTags& tags, const AbsCleaningLimits& limits) {
  // This check also guards every later *api_key, including the one in the themes step. Unlike the
  // failure paths below, it returns the folder record without normalizing it.
  if (!api_key || api_key->empty()) return folder_metadata(folder_name, title, author);
  auto reply = call_gpt_api(build_enrichment_prompt(file_path, folder_name, title, author, tags), *api_key, kModel,
                            kMaxTokens);
  if (!reply.ok()) return normalize_metadata(folder_metadata(folder_name, title, author));
  auto parsed = platform::json::parse(reply.value());
  if (!parsed.ok()) {
    log::line("   ❌ GPT parse error: " + parsed.error());
    return normalize_metadata(folder_metadata(folder_name, title, author));
  }
  // A reference into parsed, which must therefore stay alive and unchanged while fields are being
  // read.
  const nlohmann::json& r = parsed.value();

  BookMetadata m;
  MetadataSources& src = sources_of(m);
  // Settles title and author alike: a usable correction wins and is logged, otherwise the given
  // value stays with the folder as its source. The prompt invites null, and some replies may quote
  // it, so the text "null" in any letter case also means no correction. A reply of "NULL" for the
  // title keeps the given title, while an unquoted 1984 is accepted as "1984".
  auto corrected = [&](const char* key, const std::string& given, const char* what, std::string& out,
                       std::optional<MetadataSource>& source) {
    auto v = reply_value(r, key);
    if (v && platform::text::to_lower(*v) != "null") {
      log::line(std::string("   🔄 GPT corrected ") + what + ": '" + given + "' → '" + *v + "'");
      out = *v;
      source = MetadataSource::Gpt;
    } else {
      out = given;
      source = MetadataSource::Folder;
    }
  };
  // Title and author come before everything else: the series check below uses m.title, and the
  // authors list is split from m.author, so a correction carries through to both.
  corrected("corrected_title", title, "title", m.title, src.title);
  corrected("corrected_author", author, "author", m.author, src.author);

  if (auto series = reply_value(r, "series")) {
    if (is_valid_series(*series, m.title)) {
      m.series = normalize_series_name(*series);
      // The sequence is read only once the series has passed, so a rejected series can't leave a
      // position number behind.
      m.sequence = reply_value(r, "sequence");
    } else {
      log::line("   ⚠️ Rejecting GPT series '" + *series + "' (failed validation)");
    }
  }
  m.genres = genres::split_combined_genres(reply_strings(r, "genres"));
  m.authors = split_authors(m.author);
  m.subtitle = reply_value(r, "subtitle");
  m.narrator = reply_value(r, "narrator");
  m.publisher = reply_value(r, "publisher");
  m.year = reply_value(r, "year");
  m.description = reply_value(r, "description");
  m.isbn = reply_value(r, "isbn");
  // The narrator text goes in as a single list item and isn't split, unlike the author text above.
  if (m.narrator) m.narrators = {*m.narrator};
  if (m.series) m.all_series.push_back(SeriesInfo{*m.series, m.sequence, MetadataSource::Gpt});
  src.subtitle = gpt_if(m.subtitle.has_value());
  src.narrator = gpt_if(m.narrator.has_value());
  src.series = gpt_if(m.series.has_value());
  src.sequence = gpt_if(m.sequence.has_value());
  src.description = gpt_if(m.description.has_value());
  src.publisher = gpt_if(m.publisher.has_value());
  src.year = gpt_if(m.year.has_value());
  src.genres = gpt_if(!m.genres.empty());

  // Normalizing comes before the themes step, so that step works from the normalized title,
  // author, genres and description. Themes and tropes are added afterwards and don't pass through
  // this call. From here on, src must not be used, since m is replaced.
  m = normalize_metadata(std::move(m));
  // The length test is on the normalized description: 49 bytes skips the step, 50 runs it. If the
  // step yields nothing, the record is returned without its results.
  if (m.description && m.description->size() >= kMinThemesDescription) {
    if (auto pair = extract_themes_and_tropes(m.title, m.author, m.genres, m.description, *api_key, limits)) {
      m.themes = std::move(pair->first);
      m.tropes = std::move(pair->second);
      m.themes_source = "gpt";
      m.tropes_source = "gpt";
    }
  }
  return m;
}

// The year part of a release date ("2019-05-01" gives "2019").
std::optional<std::string> year_of(const std::optional<std::string>& release_date) {
  if (!release_date) return std::nullopt;
  // Without a "-", find returns npos and substr then takes the whole string, so "2019" stays
  // "2019".
  return release_date->substr(0, release_date->find('-'));
}

// The last `n` bytes of s, starting at a character boundary.
std::string tail_bytes(std::string_view s, std::size_t n) {
  if (s.size() <= n) return std::string(s);
  // The cut may land inside a UTF-8 character, so the loop below moves forward past continuation
  // bytes (10xxxxxx). The result can thus be shorter than n: the last 2 bytes of "€b" start inside
  // the three-byte "€", which leaves just "b".
  std::size_t start = s.size() - n;
  while (start < s.size() && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) ++start;
  return std::string(s.substr(start));
}

// Two passes make an "audible" candidate win even when a "folder" one stands earlier in the list;
// candidates with another source are passed over. The result points into the vector passed in, so
// that vector must outlive it and not be changed meanwhile.
const SeriesCandidate* choose_candidate(const std::vector<SeriesCandidate>& candidates) {
  for (const auto& c : candidates) {
    if (c.source == "audible") return &c;
  }
  for (const auto& c : candidates) {
    if (c.source == "folder") return &c;
  }
  return nullptr;
}

std::string series_hint(const SeriesCandidate* chosen) {
  if (!chosen) {
    return "NO SERIES DETECTED from Audible/Google. Use your knowledge! If you KNOW this book is part of a "
           "well-known series (like 'Magic Tree House', 'Chronicles of Narnia', 'Hardy Boys', etc.), provide the "
           "SHORT series name. Return null only if truly standalone.";
  }
  std::string h = "SERIES INFO (from ";
  // Two labels are enough because choose_candidate returns no candidate from another source.
  h += chosen->source == "audible" ? "Audible" : "folder";
  h += "): This book is part of the '" + chosen->name + "' series";
  if (chosen->sequence) h += ", position " + *chosen->sequence;
  h += ". Use this series name. If you believe this is incorrect, return null for series instead.";
  return h;
}


std::string build_merge_prompt(const std::string& folder_name, const std::string& title, const std::string& author,
                               const FileTags& tags, const AudibleMetadata& record,
                               const std::optional<std::string>& source_year) {
  // Collects the candidates afresh instead of taking them as a parameter. The caller must pass the
  // same folder name, title and record that it uses itself, or the series named in the prompt may
  // differ from the one the merge applies afterwards.
  const auto candidates = collect_series_candidates(folder_name, title, record);
  const std::string summary = "Title: " + log::opt(record.title) + ", Authors: " + log::list(record.authors) +
                              ", Narrators: " + log::list(record.narrators) +
                              ", Publisher: " + log::opt(record.publisher) +
                              ", Release Date: " + log::opt(record.release_date);
  // The order to keep the year is only a request; the merge writes source_year over the reply's
  // year in any case.
  const std::string year_rule = source_year
                                    ? "CRITICAL: Use EXACTLY this year: " + *source_year + " (from Audible - DO NOT CHANGE)"
                                    : std::string("year: If not found in sources, return null");
  std::string p = "Audiobook metadata specialist. Combine sources for accurate metadata.\n\n";
  p += "SOURCES: Folder: " + folder_name + " | Tags: title='" + title + "', author='" + author +
       "' | Audible: " + summary + " | Comment: " + log::opt(tags.comment) + "\n";
  p += series_hint(choose_candidate(candidates)) + "\n\n";
  p += "GENRES (max 3): " + approved_genre_list() + "\n\n";
  p += "AUTHOR RULE: Prefer '" + author + "' unless \"Unknown\". Don't replace valid authors with different ones.\n\n";
  p += "OUTPUT:\n";
  p += "- title: Book title only, no junk\n";
  p += "- subtitle: From Audible if any\n";
  p += "- author: Use '" + author + "'\n";
  p += "- narrator: From Audible/comments\n";
  p += "- series: SHORT umbrella name only (e.g. \"Discworld\" not \"Discworld and the...\")\n";
  p += "- sequence: Book number\n";
  p += "- genres: 1-3 from list. For kids: \"Children's 0-2/3-5/6-8/9-12\" or \"Teen 13-17\" (age-specific!)\n";
  p += "- publisher, " + year_rule + ", description (200+ chars)\n\n";
  // The merge accepts only a reply whose last visible character is "}", so a closing remark or
  // code fence after the object sends the book to the fallback record.
  p += "JSON only:\n";
  p += R"({"title":"","subtitle":null,"author":"","narrator":null,"series":null,"sequence":null,"genres":[],"publisher":null,"year":null,"description":null})";
  return p;
}

BookMetadata merge_all_with_gpt_improved(const std::string& folder_name, const std::string& title,
                                         const std::string& author, const FileTags& tags,
                                         const std::optional<std::string>& api_key, AudibleMetadata record) {
  // Moving the record is fine only because this path returns at once; everything below still reads
  // it.
  if (!api_key || api_key->empty()) return fallback_metadata(title, author, std::move(record), std::nullopt);

  const auto candidates = collect_series_candidates(folder_name, title, record);
  std::vector<std::string> names;
  for (const auto& c : candidates) names.push_back(c.name);
  log::line("   📚 Series candidates: " + log::list(names));
  // Points into candidates, which is const and lives to the end of the function, so the pointer
  // stays valid for the override further down.
  const SeriesCandidate* chosen = choose_candidate(candidates);
  const std::optional<std::string> source_year = year_of(record.release_date);

  // Shared by the failure paths below. It reads record through a reference when called, so record
  // must not be moved from before the last of them.
  auto fallback = [&] { return normalize_metadata(fallback_metadata(title, author, record, source_year)); };
  auto reply = call_gpt_api(build_merge_prompt(folder_name, title, author, tags, record, source_year), *api_key,
                            kModel, kMaxTokens);
  if (!reply.ok()) {
    log::line("   ❌ GPT API error: " + reply.error());
    return fallback();
  }
  const std::string& text = reply.value();
  const std::string trimmed = platform::text::trim(text);
  // Catches a cut-off reply before parsing, so the log can show how it ended. The empty test must
  // come first, since back() on an empty string is undefined.
  if (trimmed.empty() || trimmed.back() != '}') {
    log::line("   ⚠️ GPT response appears truncated (doesn't end with '}')");
    log::line("   ⚠️ Response length: " + std::to_string(trimmed.size()) + " chars, last 50 chars: " +
              log::debug_quote(tail_bytes(trimmed, 50)));
    return fallback();
  }
  auto read = platform::json::read_text<BookMetadata>(text);
  if (!read.ok()) {
    const std::string& e = read.error();
    // The wording of the error only decides which log lines are written; either way the fallback
    // record is returned.
    if (e.find("EOF") != std::string::npos || e.find("unexpected end") != std::string::npos) {
      log::line("   ❌ GPT response truncated: " + e);
      log::line("   ⚠️ Response length: " + std::to_string(text.size()) + " chars");
    } else {
      log::line("   ❌ GPT parse error: " + e);
    }
    return fallback();
  }
  BookMetadata m = std::move(read).value();
  // Marks are gathered in this separate object and stored at the end, replacing any sources that
  // came with the parsed reply.
  MetadataSources src;
  src.title = MetadataSource::Gpt;
  src.subtitle = gpt_if(m.subtitle.has_value());
  src.narrator = gpt_if(m.narrator.has_value());
  if (!m.genres.empty()) {
    m.genres = genres::split_combined_genres(m.genres);
    src.genres = MetadataSource::Gpt;
  }
  if (m.publisher) src.publisher = MetadataSource::Audible;
  src.description = gpt_if(m.description.has_value());
  // The source's year beats the model's, whatever the reply says.
  if (source_year) {
    m.year = source_year;
    src.year = MetadataSource::Audible;
  }
  // The author in the reply is kept only if it is acceptable next to the given one; otherwise the
  // given author is restored and credited to the folder.
  if (normalize::author_is_acceptable(author, m.author)) {
    src.author = MetadataSource::Gpt;
  } else {
    log::line("   ⚠️ Rejecting GPT author '" + m.author + "' (expected '" + author + "' - keeping original)");
    m.author = author;
    src.author = MetadataSource::Folder;
  }
  if (m.series) {
    if (is_valid_series(*m.series, m.title)) {
      m.series = normalize_series_name(*m.series);
      src.series = MetadataSource::Gpt;
      src.sequence = gpt_if(m.sequence.has_value());
    } else {
      log::line("   ⚠️ Rejecting GPT series '" + *m.series + "' (failed validation)");
      // Series and sequence are dropped together, because a position means nothing without its
      // series.
      m.series.reset();
      m.sequence.reset();
    }
  }
  // The chosen candidate overrides the model's series, and also fills in when that was missing or
  // just rejected. It must pass the same check against the title now in the record.
  if (chosen && is_valid_series(chosen->name, m.title)) {
    m.series = normalize_series_name(chosen->name);
    src.series = MetadataSource::Audible;
    // A candidate without a number leaves the sequence as it stands. If the model gave an accepted
    // series with position "8", then "8" stays and is still credited to the model.
    if (chosen->sequence) {
      log::line("   ✅ Using Audible sequence: " + chosen->name + " #" + *chosen->sequence);
      m.sequence = chosen->sequence;
      src.sequence = MetadataSource::Audible;
    }
  }
  m.asin = record.asin;
  if (m.asin) src.asin = MetadataSource::Audible;
  if (!record.authors.empty()) {
    m.authors = record.authors;
    src.author = MetadataSource::Audible;
  } else {
    // With no authors in the source record, the list is split from the given author, not from the
    // model's version.
    m.authors = split_authors(author);
  }
  if (!record.narrators.empty()) {
    m.narrators.clear();
    for (const auto& n : record.narrators) m.narrators.push_back(normalize::clean_narrator_name(n));
    // The model's narrator text is kept if there is one; otherwise the first cleaned name is used.
    // front() is valid because the record's list was just found not to be empty.
    if (!m.narrator) m.narrator = m.narrators.front();
    src.narrator = MetadataSource::Audible;
  }
  // These fields are copied even when the record has no value, so anything the reply supplied for
  // them is cleared. The marks below are set only for values that are present.
  m.language = record.language;
  m.runtime_minutes = record.runtime_minutes;
  m.abridged = record.abridged;
  m.publish_date = record.release_date;
  if (m.language) src.language = MetadataSource::Audible;
  if (m.runtime_minutes) src.runtime = MetadataSource::Audible;
  // Lengths are in bytes, and the record's text needn't be longer than the model's to win. A
  // 90-byte model description gives way to a 60-byte source one but stays if the source has only
  // 49; at 100 bytes the model's is kept regardless.
  if ((!m.description || m.description->size() <= 99) && record.description &&
      record.description->size() >= 50) {
    m.description = record.description;
    src.description = MetadataSource::Audible;
  }
  m.sources = src;
  // Normalizing comes last so that it covers the overriding source values as well as the model's.
  return normalize_metadata(std::move(m));
}

}  // namespace scanner::processor
