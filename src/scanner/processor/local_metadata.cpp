/*
 * Builds a book record by fixed rules, merges and cross-checks such records, and turns the
 * recorded origin of their values into scores. The link between the parts is the per-field source:
 * assembly and merging write it beside the value, and scoring looks up a base score for it. The
 * cross-check does not look at those sources; it compares texts, and its result goes to scoring as
 * an optional second input. Nothing is kept between calls, so the caller carries the record and
 * the validation from one step to the next.
 */
#include "scanner/processor/local_metadata.h"

#include <algorithm>
#include <array>
#include <utility>

#include "genres.h"
#include "platform/log.h"
#include "platform/text.h"
#include "scanner/processor/series_names.h"
#include "scanner/processor/text_checks.h"
#include "scanner/processor/text_util.h"

namespace scanner::processor {
namespace {

using scanner::types::BookMetadata;
using scanner::types::MetadataConfidence;
using scanner::types::MetadataSource;
using scanner::types::MetadataSources;
using scanner::types::SelectiveRefreshFields;

std::string lower(std::string_view s) { return platform::text::to_lower(s); }

// Two author texts (trimmed, lower-cased) name the same person: equal, one empty, one holding
// the other, or the same last word.
bool author_matches(const std::string& a, const std::string& b) {
  // An empty text counts as a match, so a book without an author raises no conflict against a
  // record that lists authors.
  if (a == b || a.empty() || b.empty()) return true;
  if (text_util::contains(a, b) || text_util::contains(b, a)) return true;
  const auto wa = text_util::words(a), wb = text_util::words(b);
  // The last word stands in for the surname: "j. r. tolkien" and "john tolkien" match through
  // "tolkien" although neither text holds the other.
  return !wa.empty() && !wb.empty() && wa.back() == wb.back();
}

// The starting score for a value's origin, from 30 to 100 in the table below, and the name shown
// in `sources_used`; a null label keeps the origin out of that list.
struct Provenance {
  int base;
  const char* label;
};

// An absent source scores 30 just as Unknown does, but Unknown has a label and is listed.
// calculate_confidence_scores compares "AI", "AudiobookShelf" and "Audible" as text, so renaming
// one of these labels here means changing it there too.
Provenance provenance(const std::optional<MetadataSource>& s) {
  if (!s) return {30, nullptr};
  switch (*s) {
    case MetadataSource::FileTag: return {40, "File Tags"};
    case MetadataSource::Folder: return {60, "Folder"};
    case MetadataSource::Audible: return {95, "Audible"};
    case MetadataSource::ITunes: return {80, "iTunes"};
    case MetadataSource::Gpt: return {85, "AI"};
    case MetadataSource::Manual: return {100, "Manual"};
    case MetadataSource::Unknown: return {30, "Unknown"};
    case MetadataSource::Abs: return {95, "AudiobookShelf"};
    case MetadataSource::CustomProvider: return {95, "Goodreads/Hardcover"};
  }
  return {30, nullptr};
}

}  // namespace

// The title is the one passed in, while for authors the record wins and the given author is split
// up only when the record has none. Several values are moved out of `record`, which is possible
// because the function owns its copy.
BookMetadata fallback_metadata(std::string title, std::string author,
                               std::optional<audible::AudibleMetadata> record,
                               std::optional<std::string> year) {
  BookMetadata m;
  MetadataSources src;
  const bool unknown_author = lower(author) == "unknown";
  // Only the record's first series is considered: if is_valid_series rejects it, the book gets no
  // series and later entries are not tried.
  if (record && !record->series.empty()) {
    const audible::AudibleSeries& first = record->series.front();
    if (is_valid_series(first.name, title)) {
      m.series = normalize_series_name(first.name);
      m.sequence = first.position;
      m.all_series.push_back({*m.series, m.sequence, MetadataSource::Audible});
      src.series = MetadataSource::Audible;
      src.sequence = MetadataSource::Audible;
    }
  }
  if (record) m.narrators = record->narrators;
  if (!m.narrators.empty()) {
    m.narrator = m.narrators.front();
    src.narrator = MetadataSource::Audible;
  }
  if (record && !record->authors.empty()) {
    m.authors = record->authors;
    src.author = MetadataSource::Audible;
  } else if (!author.empty() && !unknown_author) {
    m.authors = split_authors(author);
    src.author = MetadataSource::Folder;
  }
  if (record && !record->genres.empty()) {
    // Combined entries are split before mapping, parts without a mapping are dropped, and the
    // policy then works on mapped names rather than on the record's raw ones.
    std::vector<std::string> mapped;
    for (const std::string& part : genres::split_combined_genres(record->genres))
      if (auto g = genres::map_genre_basic(part)) mapped.push_back(*g);
    m.genres = genres::enforce_genre_policy_basic(mapped);
    src.genres = MetadataSource::Audible;
  }
  if (record) {
    // Notes Audible as the source only when a value really arrived, so an absent field also keeps
    // an absent source.
    auto take = [](std::optional<std::string>& to, std::optional<std::string>& from,
                   std::optional<MetadataSource>& source) {
      to = std::move(from);
      if (to) source = MetadataSource::Audible;
    };
    take(m.description, record->description, src.description);
    take(m.publisher, record->publisher, src.publisher);
    take(m.asin, record->asin, src.asin);
    take(m.language, record->language, src.language);
    m.publish_date = std::move(record->release_date);
    m.runtime_minutes = record->runtime_minutes;
    if (m.runtime_minutes) src.runtime = MetadataSource::Audible;
    m.abridged = record->abridged;
  }
  m.year = std::move(year);
  if (m.year) src.year = MetadataSource::Audible;
  // The single author is the head of the list. With an empty list, any spelling of "unknown"
  // becomes "Unknown", and other text, possibly empty, is kept as given.
  if (!m.authors.empty()) m.author = m.authors.front();
  else if (unknown_author) m.author = "Unknown";
  else m.author = author;
  // The title is moved only at this point because the series check above still has to read it.
  m.title = std::move(title);
  src.title = MetadataSource::Folder;
  m.sources = src;
  return m;
}

// A selected group is replaced, not filled in: an empty value in the fresh record clears the
// existing one. Fields outside the selected groups keep their existing values.
BookMetadata merge_selective_fields(BookMetadata existing, BookMetadata fresh,
                                    const std::optional<SelectiveRefreshFields>& fields) {
  if (!fields) return existing;
  const SelectiveRefreshFields& f = *fields;
  if (!(f.authors || f.narrators || f.description || f.series || f.genres || f.publisher || f.cover || f.all))
    return existing;
  if (f.all) return fresh;
  BookMetadata out = std::move(existing);
  MetadataSources src = out.sources.value_or(MetadataSources{});
  const std::optional<MetadataSources>& fresh_src = fresh.sources;
  // Copies one source entry, named by a member pointer, from fresh to merged. If the fresh record
  // has no sources at all, the existing entry stays; if it has them but this one is absent, the
  // entry becomes absent.
  auto provenance_from_fresh = [&](auto member) {
    if (fresh_src) src.*member = (*fresh_src).*member;
  };
  if (f.authors) {
    out.author = fresh.author;
    out.authors = fresh.authors;
    platform::log::line("   📝 Updated authors from API");
    provenance_from_fresh(&MetadataSources::author);
  }
  if (f.narrators) {
    out.narrator = fresh.narrator;
    out.narrators = fresh.narrators;
    platform::log::line("   📝 Updated narrators from API");
    provenance_from_fresh(&MetadataSources::narrator);
  }
  if (f.description) {
    out.description = fresh.description;
    platform::log::line("   📝 Updated description from API");
    provenance_from_fresh(&MetadataSources::description);
  }
  if (f.series) {
    out.series = fresh.series;
    out.sequence = fresh.sequence;
    platform::log::line("   📝 Updated series from API");
    provenance_from_fresh(&MetadataSources::series);
    provenance_from_fresh(&MetadataSources::sequence);
  }
  if (f.genres) {
    out.genres = fresh.genres;
    platform::log::line("   📝 Updated genres from API");
    provenance_from_fresh(&MetadataSources::genres);
  }
  if (f.publisher) {
    out.publisher = fresh.publisher;
    platform::log::line("   📝 Updated publisher from API");
    provenance_from_fresh(&MetadataSources::publisher);
  }
  if (f.cover) {
    out.cover_url = fresh.cover_url;
    out.cover_mime = fresh.cover_mime;
    platform::log::line("   📝 Updated cover from API");
    provenance_from_fresh(&MetadataSources::cover);
  }
  // After a partial merge `sources` is present even if the existing record had none, which makes
  // calculate_confidence_scores take its provenance branch for the result.
  out.sources = src;
  return out;
}

// With no record there is nothing to disagree with: title and author score 100, the narrator 0,
// and the series 85 or 0 depending on whether the book names one.
SourceValidation cross_validate_sources(const BookMetadata& metadata,
                                        const std::optional<audible::AudibleMetadata>& record) {
  SourceValidation v;
  if (!record) {
    v.title_score = 100;
  } else if (!record->title) {
    v.title_score = 50;
  } else if (titles_similar(lower(metadata.title), *record->title)) {
    v.title_score = 100;
  } else {
    v.conflicts.push_back("Title mismatch: Folder='" + metadata.title + "' vs Audible='" + *record->title + "'");
    v.title_score = 50;
  }

  if (!record) {
    v.author_score = 100;
  } else {
    const std::string mine = platform::text::trim(lower(metadata.author));
    // A record without authors matches nothing and gives 50, but the check below adds no conflict
    // for it, so the overall score loses no points.
    const bool found = std::any_of(record->authors.begin(), record->authors.end(), [&](const std::string& a) {
      return author_matches(mine, platform::text::trim(lower(a)));
    });
    v.author_score = found ? 100 : 50;
    if (!found && !record->authors.empty())
      v.conflicts.push_back("Author mismatch: Folder='" + metadata.author + "' vs Audible='" +
                            platform::log::list(record->authors) + "'");
  }

  // Narrators are not compared; the score only says whether the record names one.
  v.narrator_score = record && !record->narrators.empty() ? 90 : 0;

  // Names from both sides are pooled, lower-cased, sorted and made unique. One name left gives 85,
  // whether both sides agree on it or just one side has it; several names all similar to the
  // alphabetically first give 95; otherwise it is a conflict.
  std::vector<std::string> names;
  if (record)
    for (const auto& s : record->series) names.push_back(lower(s.name));
  if (metadata.series) names.push_back(lower(*metadata.series));
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  if (names.empty()) {
    v.series_score = 0;
  } else if (names.size() == 1) {
    v.series_score = 85;
  } else if (std::all_of(names.begin(), names.end(),
                         [&](const std::string& n) { return titles_similar(n, names.front()); })) {
    v.series_score = 95;
  } else {
    v.conflicts.push_back("Series conflict: " + platform::log::list(names));
    v.series_score = 50;
  }
  return v;
}

MetadataConfidence calculate_confidence_scores(const BookMetadata& record,
                                               const std::optional<SourceValidation>& validation) {
  MetadataConfidence c;
  int title = 30, author = 30, narrator = 30, series = 30, genres_score = 30;
  // The validation uses 0 for a missing narrator or series, and this lifts such scores to the same
  // 30 that an absent source gets.
  auto floor30 = [](std::uint8_t v) { return std::max<int>(v, 30); };
  if (!record.sources) {
    if (validation) {
      title = floor30(validation->title_score);
      author = floor30(validation->author_score);
      narrator = floor30(validation->narrator_score);
      series = floor30(validation->series_score);
    } else {
      // Belonging to no series is a normal state, not missing data, so it scores full marks when
      // no validation was given.
      series = record.series ? 30 : 100;
    }
  } else {
    const MetadataSources& s = *record.sources;
    title = provenance(s.title).base;
    author = provenance(s.author).base;
    narrator = provenance(s.narrator).base;
    genres_score = provenance(s.genres).base;
    if (validation) {
      title = std::max<int>(validation->title_score, title);
      author = std::max<int>(validation->author_score, author);
      narrator = std::max<int>(validation->narrator_score, narrator);
      series = std::max<int>(validation->series_score, provenance(s.series).base);
    } else {
      series = record.series ? provenance(s.series).base : 100;
    }
    // Labels are gathered in field order without repeats, so three fields from Audible add one
    // entry.
    for (const auto& field : {s.title, s.author, s.narrator, s.series, s.genres}) {
      const char* label = provenance(field).label;
      if (label && std::find(c.sources_used.begin(), c.sources_used.end(), label) == c.sources_used.end())
        c.sources_used.emplace_back(label);
    }
  }
  // The weights add up to 100. Title from Folder (60) and the other four fields from Audible (95)
  // give (1800 + 2375 + 3 * 1425) / 100 = 84 after integer division.
  int overall = (30 * title + 25 * author + 15 * narrator + 15 * series + 15 * genres_score) / 100;
  const auto bonus_labels = std::count_if(c.sources_used.begin(), c.sources_used.end(), [](const std::string& l) {
    return l == "AI" || l == "AudiobookShelf" || l == "Audible";
  });
  // Labels are unique, so the bonus needs two different ones of the three. It is capped at 100
  // before conflicts are deducted: 98 with the bonus and one conflict ends at 90, not 93.
  if (bonus_labels >= 2) overall = std::min(overall + 5, 100);
  if (validation && !validation->conflicts.empty())
    overall = std::max(overall - 10 * static_cast<int>(validation->conflicts.size()), 0);
  c.title = static_cast<std::uint8_t>(title);
  c.author = static_cast<std::uint8_t>(author);
  c.narrator = static_cast<std::uint8_t>(narrator);
  c.series = static_cast<std::uint8_t>(series);
  c.overall = static_cast<std::uint8_t>(overall);
  return c;
}

}  // namespace scanner::processor
