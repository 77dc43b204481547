// The records that flow through the metadata pipeline (one record per source, the bundle the
// decision reads, the decision itself) and the pipeline object. Records are plain values; a
// MetadataPipeline is made once per command and then only read, so any number of threads may
// use one at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "platform/http.h"
#include "platform/result.h"
#include "scanner/types.h"

namespace pipeline {

// One series named by a source; sequence as the source wrote it ("3", "1.5").
struct SeriesEntry {
  std::string name;
  std::optional<std::string> sequence;
  bool operator==(const SeriesEntry&) const = default;
};

// Everything one source says about a book.
struct SourceData {
  std::string source_name;  // "abs_api", a custom provider's name, "initial", "current"
  std::uint8_t confidence = 0;  // 0-100, higher is trusted more
  std::optional<std::string> title;
  std::optional<std::string> subtitle;
  std::vector<std::string> authors;
  std::vector<std::string> narrators;
  std::vector<SeriesEntry> series;
  std::vector<std::string> genres;
  std::optional<std::string> description;
  std::optional<std::string> publisher;
  std::optional<std::string> year;
  std::optional<std::string> isbn;
  std::optional<std::string> asin;
  std::optional<std::string> language;
  std::optional<std::string> cover_url;
  std::vector<std::string> tags;  // the book's tags as the server holds them (server items only)
  bool operator==(const SourceData&) const = default;

  // A source with that name and confidence and nothing else.
  static SourceData make(std::string name, std::uint8_t confidence);
  // True when it has a title, or at least one author, series entry or genre.
  bool has_data() const;
};

// One book of the server library that belongs to a series named by the sources.
struct SeriesContextBook {
  std::string title;
  std::string author;
  std::string series_name;
  std::optional<std::string> sequence;
  bool operator==(const SeriesContextBook&) const = default;
};

// The input of the decision step.
struct AggregatedBookData {
  std::string book_id;
  std::vector<SourceData> sources;                // gathering order, series pre-filtered
  std::vector<SeriesContextBook> series_context;  // sorted by title

  // Every series entry's name of every source, byte-sorted, exact duplicates removed.
  std::vector<std::string> all_series_names() const;
};

// One decided series. `note` is always absent and `decided` always true; nothing reads them.
struct ResolvedSeries {
  std::string name;
  std::optional<std::string> sequence;
  std::optional<std::string> note;
  bool decided = true;
  bool operator==(const ResolvedSeries&) const = default;
};

// The decided metadata of one book.
struct ResolvedMetadata {
  std::string title;
  std::string author;
  std::vector<std::string> authors;
  std::vector<std::string> narrators;
  std::vector<ResolvedSeries> series;  // the first is the primary series
  std::vector<std::string> genres;
  std::vector<std::string> tags;
  std::vector<std::string> themes;
  std::vector<std::string> tropes;
  std::optional<std::string> subtitle;
  std::optional<std::string> narrator;
  std::optional<std::string> description;
  std::optional<std::string> publisher;
  std::optional<std::string> year;
  std::optional<std::string> language;
  std::optional<std::string> reasoning;  // never stored in the book
  bool operator==(const ResolvedMetadata&) const = default;
};

// The pipeline of one command: its copy of the settings and the client for server requests.
struct MetadataPipeline {
  config::Config config;
  platform::http::Client client;

  // A pipeline over these settings with a client of 60-second requests; fails with
  // "Failed to create HTTP client" when no client can be made.
  static platform::Result<MetadataPipeline> make(config::Config config);
};

// The shared book record of a decision: the first series only, provenance "gpt" for the fields
// the decision fills, the reasoning dropped.
scanner::types::BookMetadata to_book_metadata(ResolvedMetadata resolved);

}  // namespace pipeline
