// Book search on the user's Audiobookshelf-compatible custom metadata providers: one GET per
// enabled provider, as many at once as the metadata worker count allows, each answer reduced
// to its best-matching entry. Titles and authors longer than 1,000 characters are cut. Every function
// may be called from any thread; a search blocks its caller until every provider has answered
// or reached its 15-second limit. Nothing here fails towards the caller and nothing is cached.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "platform/record.h"

namespace custom_providers {

// One series membership of a provider's match.
struct CustomSeriesEntry {
  std::optional<std::string> series;
  std::optional<std::string> sequence;  // only when the provider sent a string
  bool operator==(const CustomSeriesEntry&) const = default;
};

// The best match of one provider; provider_name is the configured display name.
struct CustomProviderResult {
  std::string provider_name;
  std::optional<std::string> title;
  std::optional<std::string> subtitle;
  std::optional<std::string> author;
  std::optional<std::string> narrator;
  std::optional<std::string> publisher;
  std::optional<std::string> published_year;
  std::optional<std::string> description;
  std::optional<std::string> cover;
  std::optional<std::string> isbn;
  std::optional<std::string> asin;
  std::optional<std::string> language;
  std::vector<std::string> genres;
  std::vector<CustomSeriesEntry> series;
  std::optional<std::uint64_t> duration;
  bool operator==(const CustomProviderResult&) const = default;
};

// Asks every enabled provider of the settings at once and returns each one's best match,
// highest priority first (settings order among equal priorities). Empty when nothing was found.
// When `answered` is given it is set to false if a provider could not be asked (see below).
std::vector<CustomProviderResult> search_custom_providers(const config::Config& settings,
                                                          const std::string& title,
                                                          const std::string& author,
                                                          bool* answered = nullptr);

// One request to one provider; absent on any failure (logged). provider_name is left empty.
// When `answered` is given it is set to false on a failed or timed-out request or a 5xx
// status, and left alone otherwise.
std::optional<CustomProviderResult> search_single_provider(const config::CustomProvider& provider,
                                                           const std::string& title,
                                                           const std::string& author,
                                                           bool* answered = nullptr);

// The address searched on a provider: its base without trailing "/", "/", the provider id as a
// path, then "/search?title=...&author=..." with both values percent-encoded. Base and id are
// read as a URL parser reads them: outer blanks dropped, tabs and line breaks removed, an
// inner space sent as %20.
std::string search_url(const config::CustomProvider& provider, std::string_view title,
                       std::string_view author);

// The best match of a reply ({"matches": [...]} or a bare array) scoring at least 40 against
// the search title; absent otherwise (logged). provider_name is left empty.
std::optional<CustomProviderResult> parse_provider_response(std::string_view text,
                                                            std::string_view provider_name,
                                                            std::string_view search_title);

// 100 for equal texts, 80 when one contains the other, else the share of distinct words in
// common (0..100, truncated). Both texts are expected in lower case.
std::int32_t calculate_match_score(std::string_view a, std::string_view b);

constexpr auto describe(platform::record::Tag<CustomSeriesEntry>) {
  using namespace platform::record;
  using T = CustomSeriesEntry;
  return fields<T>("CustomSeriesEntry", field("series", &T::series), field("sequence", &T::sequence));
}

constexpr auto describe(platform::record::Tag<CustomProviderResult>) {
  using namespace platform::record;
  using T = CustomProviderResult;
  return fields<T>("CustomProviderResult", field("provider_name", &T::provider_name, required),
                   field("title", &T::title), field("subtitle", &T::subtitle),
                   field("author", &T::author), field("narrator", &T::narrator),
                   field("publisher", &T::publisher), field("published_year", &T::published_year),
                   field("description", &T::description), field("cover", &T::cover),
                   field("isbn", &T::isbn), field("asin", &T::asin), field("language", &T::language),
                   field("genres", &T::genres), field("series", &T::series),
                   field("duration", &T::duration));
}

}  // namespace custom_providers
