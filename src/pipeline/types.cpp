/*
 * Fills in the behaviour of the pipeline's records: making a source and asking what it holds,
 * listing a bundle's series names, building the pipeline object, and turning a decision into the
 * shared book record. The conversion consumes its argument, so it notes which fields are present
 * before it moves them out.
 */
#include "pipeline/types.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace pipeline {

using scanner::types::BookMetadata;
using scanner::types::MetadataSource;
using scanner::types::MetadataSources;
using scanner::types::SeriesInfo;

SourceData SourceData::make(std::string name, std::uint8_t confidence) {
  SourceData s;
  s.source_name = std::move(name);
  s.confidence = confidence;
  return s;
}

bool SourceData::has_data() const { return title || !authors.empty() || !series.empty() || !genres.empty(); }

std::vector<std::string> AggregatedBookData::all_series_names() const {
  std::vector<std::string> names;
  for (const SourceData& s : sources)
    for (const SeriesEntry& e : s.series) names.push_back(e.name);
  // unique() drops only neighbouring equals, so the sort must come first. The comparison is exact,
  // so "Dune" and "dune" both stay.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

platform::Result<MetadataPipeline> MetadataPipeline::make(config::Config config) {
  platform::http::Options options;
  options.total_timeout = std::chrono::seconds(60);
  auto client = platform::http::make_client(options);
  if (!client) return platform::Err{"Failed to create HTTP client"};
  return MetadataPipeline{std::move(config), std::move(client).value()};
}

BookMetadata to_book_metadata(ResolvedMetadata r) {
  BookMetadata b;
  // The provenance is settled before the moves below, because a moved-from optional still counts
  // as present and a moved-from list can no longer be asked. Title and author are marked even when
  // empty.
  MetadataSources sources;
  sources.title = MetadataSource::Gpt;
  sources.author = MetadataSource::Gpt;
  if (r.narrator) sources.narrator = MetadataSource::Gpt;
  if (!r.series.empty()) sources.series = MetadataSource::Gpt;
  if (!r.genres.empty()) sources.genres = MetadataSource::Gpt;
  if (r.description) sources.description = MetadataSource::Gpt;

  b.title = std::move(r.title);
  b.author = std::move(r.author);
  b.authors = std::move(r.authors);
  b.narrators = std::move(r.narrators);
  b.subtitle = std::move(r.subtitle);
  b.narrator = std::move(r.narrator);
  b.description = std::move(r.description);
  b.publisher = std::move(r.publisher);
  b.year = std::move(r.year);
  b.language = std::move(r.language);
  b.genres = std::move(r.genres);
  b.tags = std::move(r.tags);
  if (!r.themes.empty()) b.themes_source = "gpt";
  if (!r.tropes.empty()) b.tropes_source = "gpt";
  b.themes = std::move(r.themes);
  b.tropes = std::move(r.tropes);
  if (!r.series.empty()) {
    ResolvedSeries& first = r.series.front();
    // Name and sequence are copied here because the list entry below moves them out of `first`;
    // swapping the two steps would lose them.
    b.series = first.name;
    b.sequence = first.sequence;
    b.all_series.push_back(SeriesInfo{std::move(first.name), std::move(first.sequence), MetadataSource::Gpt});
  }
  b.sources = sources;
  return b;
}

}  // namespace pipeline
