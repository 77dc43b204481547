// The external book record every online metadata source hands on (the Audible scraper, the
// server's provider search, the custom providers), with its series entries. Plain values; the
// binary cache form comes from the declaration below (platform/binary.h) and is stored as an
// optional record, a stored none meaning "looked up, nothing found". No state; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/record.h"

namespace audible {

// One series membership: the series name and the position as written ("3", "1.5").
struct AudibleSeries {
  std::string name;
  std::optional<std::string> position;
  bool operator==(const AudibleSeries&) const = default;
};

// What one source knows about a book; 14 fields in the order of the binary form.
struct AudibleMetadata {
  std::optional<std::string> asin;
  std::optional<std::string> title;
  std::optional<std::string> subtitle;
  std::vector<std::string> authors;
  std::vector<std::string> narrators;
  std::vector<AudibleSeries> series;
  std::optional<std::string> publisher;
  std::optional<std::string> release_date;
  std::optional<std::string> description;
  std::optional<std::string> language;
  std::optional<std::uint32_t> runtime_minutes;
  std::optional<bool> abridged;
  std::vector<std::string> genres;
  std::optional<std::string> cover_url;
  bool operator==(const AudibleMetadata&) const = default;
};

constexpr auto describe(platform::record::Tag<AudibleSeries>) {
  using namespace platform::record;
  using T = AudibleSeries;
  return fields<T>("AudibleSeries", field("name", &T::name, required),
                   field("position", &T::position, omit_absent));
}

constexpr auto describe(platform::record::Tag<AudibleMetadata>) {
  using namespace platform::record;
  using T = AudibleMetadata;
  return fields<T>("AudibleMetadata",
                   field("asin", &T::asin, omit_absent),
                   field("title", &T::title, omit_absent),
                   field("subtitle", &T::subtitle, omit_absent),
                   field("authors", &T::authors, omit_empty),
                   field("narrators", &T::narrators, omit_empty),
                   field("series", &T::series, omit_empty),
                   field("publisher", &T::publisher, omit_absent),
                   field("release_date", &T::release_date, omit_absent),
                   field("description", &T::description, omit_absent),
                   field("language", &T::language, omit_absent),
                   field("runtime_minutes", &T::runtime_minutes, omit_absent),
                   field("abridged", &T::abridged, omit_absent),
                   field("genres", &T::genres, omit_empty),
                   field("cover_url", &T::cover_url, omit_absent));
}

}  // namespace audible
