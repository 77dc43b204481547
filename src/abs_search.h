// Book and cover search through the Audiobookshelf server's own metadata providers ("audible",
// "google", "itunes"): each search asks all three at once and keeps the first usable answer in
// that fixed order. Any thread may call any function; a search blocks its caller until all three
// requests have ended (15 s each at most). Nothing fails towards the caller and nothing is cached.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "audible/metadata.h"
#include "config/config.h"
#include "platform/record.h"

namespace abs_search {

// The server providers asked, in order of preference.
inline constexpr std::array<std::string_view, 3> kProviders = {"audible", "google", "itunes"};

// One series membership of a hit; sequence is the written form of a string or number.
struct AbsSeriesEntry {
  std::optional<std::string> series;
  std::optional<std::string> sequence;
  bool operator==(const AbsSeriesEntry&) const = default;
};

// One hit of the server's book search, read by parse_single_result.
struct AbsSearchResult {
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
  std::optional<std::uint64_t> duration;
  std::optional<bool> abridged;
  std::vector<std::string> genres;
  std::vector<std::string> tags;
  std::vector<AbsSeriesEntry> series;
  bool operator==(const AbsSearchResult&) const = default;
};

// The cover the cover search chose and the provider that gave it.
struct AbsCoverResult {
  std::string cover_url;
  std::string provider;
};

// The first titled hit of "audible", "google", "itunes" (in that order, asked at once); absent
// when the server address or token is empty (nothing is sent) or no provider gave one. When
// `answered` is given it is set to false if a provider could not be asked (see below).
std::optional<AbsSearchResult> search_metadata_waterfall(const config::Config& settings,
                                                         const std::string& title,
                                                         const std::string& author,
                                                         bool* answered = nullptr);

// One book search on one server provider; absent on any failure. When `answered` is given it
// is set to false on a failed or timed-out request or a 5xx status, and left alone otherwise.
std::optional<AbsSearchResult> search_abs_provider(const config::Config& settings,
                                                   const std::string& provider,
                                                   const std::string& title,
                                                   const std::string& author,
                                                   bool* answered = nullptr);

// The hit of one reply: an object as it is, or the best-scoring candidate of an array (score at
// least 50); absent for anything else.
std::optional<AbsSearchResult> parse_abs_response(std::string_view text, std::string_view provider,
                                                  std::string_view search_title);

// Reads one candidate; keys of the wrong JSON type leave their field absent.
AbsSearchResult parse_single_result(const nlohmann::json& value, std::string_view provider);

// Only the Unicode alphanumeric and white-space characters, white-space runs as single blanks,
// no blank at either end.
std::string normalize_for_comparison(std::string_view text);

// 0..100: how well candidate_title matches the search title, whose normalized lower-case form
// is normalized_search.
std::int32_t title_score(std::string_view normalized_search, std::string_view candidate_title);

// The first cover address found by "audible", "google", "itunes" (asked at once, in that order
// of preference); absent when the server address or token is empty or none found one. When
// `answered` is given it is set to false if a provider could not be asked (a failed or
// timed-out request or a 5xx status), and left alone otherwise.
std::optional<AbsCoverResult> search_cover_waterfall(const config::Config& settings,
                                                     const std::string& title,
                                                     const std::string& author,
                                                     bool* answered = nullptr);

// Every cover address of "audible", "google", "itunes" (asked at once, 15 s each), one list per
// provider in that order; empty lists when the server address or token is empty (nothing is
// sent), a provider failed or it found nothing.
std::vector<std::vector<std::string>> search_cover_lists(const config::Config& settings,
                                                         const std::string& title,
                                                         const std::string& author);

// The non-empty addresses of a cover-search reply ({"results": [...]} as the server sends it, or
// the forms parse_cover_response reads), in order; empty otherwise.
std::vector<std::string> parse_cover_list(std::string_view text);

// The cover address of a cover-search reply: an array's first non-empty "cover", a top-level
// "cover", or the first address of a "results" list; absent otherwise.
std::optional<std::string> parse_cover_response(std::string_view text);

// The hit as the common external book record (isbn and tags are not carried over).
audible::AudibleMetadata convert_to_audible_metadata(AbsSearchResult hit);

constexpr auto describe(platform::record::Tag<AbsSeriesEntry>) {
  using namespace platform::record;
  using T = AbsSeriesEntry;
  return fields<T>("AbsSeriesEntry", field("series", &T::series), field("sequence", &T::sequence));
}

}  // namespace abs_search
