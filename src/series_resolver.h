// The series resolver: decides one audiobook's canonical series name and its position in it. It
// takes the series of the first hit of the server's provider search (called the "Audible" values
// in the prompt and the log), has the language model validate or correct it, and falls back on a
// regular-expression reading of the reply and on the provider's values. The prompt builder and
// the reply reader are pure apart from log lines; the resolution blocks its caller on the network.
// Any thread may call any function.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "platform/record.h"
#include "platform/result.h"

namespace series_resolver {

// The caller's time-out of the model call (the server search is not part of it).
inline constexpr std::chrono::milliseconds kGptTimeout{20000};

struct SeriesResolverInput {
  std::string title;
  std::string author;
  std::optional<std::string> current_series;
  std::optional<std::string> current_sequence;
};

// The model's answer. `sequence` is a text taken unchanged (the empty text is none), or a number
// written in decimal ("3", "2.5"; 3.0 gives "3"), or null.
struct GptSeriesResponse {
  std::optional<std::string> series;
  std::optional<std::string> sequence;
  std::optional<std::uint8_t> confidence;
  std::optional<std::string> notes;
};

struct SeriesResolverOutput {
  std::optional<std::string> series;
  std::optional<std::string> sequence;
  std::optional<std::string> audible_series;    // the provider's series name
  std::optional<std::string> audible_sequence;  // the provider's position
  std::uint8_t confidence = 0;
  std::optional<std::string> notes;
  bool operator==(const SeriesResolverOutput&) const = default;
};

// The prompt for the book and the provider's values (each line left out when its value is absent).
std::string build_series_prompt(const SeriesResolverInput& input, const std::optional<std::string>& audible_series,
                                const std::optional<std::string>& audible_sequence);

// The result read from the model's reply, with a regular-expression reading (confidence 50) and
// the provider's values (confidence 60) as fallbacks; fails with "Failed to parse series
// response: " and the reader's message when neither gives a series.
platform::Result<SeriesResolverOutput> parse_series_response(const std::string& reply,
                                                             const std::optional<std::string>& audible_series,
                                                             const std::optional<std::string>& audible_sequence);

// Server search, then one model call of at most `timeout`. Fails with "Series resolution timed
// out", "Series resolution failed: ..." or the reader's failure when the provider gave no series
// name to fall back on.
platform::Result<SeriesResolverOutput> resolve_series_with_abs_and_gpt(const SeriesResolverInput& input,
                                                                       const config::Config& settings,
                                                                       const std::string& api_key,
                                                                       std::chrono::milliseconds timeout = kGptTimeout);

constexpr auto describe(platform::record::Tag<GptSeriesResponse>) {
  using namespace platform::record;
  using T = GptSeriesResponse;
  return fields<T>("GptSeriesResponse", field("series", &T::series),
                   field("sequence", &T::sequence, string_or_int), field("confidence", &T::confidence),
                   field("notes", &T::notes));
}

constexpr auto describe(platform::record::Tag<SeriesResolverOutput>) {
  using namespace platform::record;
  using T = SeriesResolverOutput;
  return fields<T>("SeriesResolverOutput", field("series", &T::series), field("sequence", &T::sequence),
                   field("audible_series", &T::audible_series),
                   field("audible_sequence", &T::audible_sequence),
                   field("confidence", &T::confidence, required), field("notes", &T::notes));
}

}  // namespace series_resolver
