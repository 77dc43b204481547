// The language-model clean-up of a book's series list: the rule-based series processor first,
// then, only when the list is still ambiguous and an OpenAI key is set, one model call that
// merges spellings and drops foreign, fragment and marketing names. Every failure of the model
// path falls back to the processor's list, so the clean-up never fails. Blocks its caller on the
// network; any number of threads may call it at once.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "platform/record.h"
#include "platform/result.h"
#include "scanner/types.h"

namespace series {

using scanner::types::SeriesInfo;

// The caller's time-out of the model call.
inline constexpr std::chrono::milliseconds kGptCleanupTimeout{15000};

// One entry of the model's answer; is_primary is read and not kept.
struct GptCleanedSeries {
  std::string name;
  std::optional<std::string> sequence;  // a text or null; a number does not read
  bool is_primary = false;
};

// The model's answer.
struct GptSeriesResponse {
  std::vector<GptCleanedSeries> series;
};

// The prompt that asks the model to clean `series` (the processor's list) of the book.
std::string build_cleanup_prompt(const std::vector<SeriesInfo>& series, const std::string& title,
                                 const std::string& author, const std::optional<std::string>& language);

// The model's list for the processor's list `processed` (source gpt, the answer's order), or
// `processed` itself when the model times out, fails, answers unreadably or answers an empty
// list; each fallback is logged.
std::vector<SeriesInfo> cleanup_series_with_gpt(const std::vector<SeriesInfo>& processed, const std::string& title,
                                                const std::string& author, const std::optional<std::string>& language,
                                                const std::string& api_key,
                                                std::chrono::milliseconds timeout = kGptCleanupTimeout);

// The book's final series list: the processor's list, cleaned by the model when it is still
// ambiguous and the settings hold a non-empty OpenAI key.
std::vector<SeriesInfo> process_with_gpt_fallback(const std::vector<SeriesInfo>& series, const std::string& title,
                                                  const std::string& author, const config::Config& settings,
                                                  const std::optional<std::string>& language,
                                                  std::chrono::milliseconds timeout = kGptCleanupTimeout);

constexpr auto describe(platform::record::Tag<GptCleanedSeries>) {
  using namespace platform::record;
  using T = GptCleanedSeries;
  return fields<T>("GptCleanedSeries", field("name", &T::name, required), field("sequence", &T::sequence),
                   field("is_primary", &T::is_primary));
}

constexpr auto describe(platform::record::Tag<GptSeriesResponse>) {
  using namespace platform::record;
  using T = GptSeriesResponse;
  return fields<T>("GptSeriesResponse", field("series", &T::series, required));
}

}  // namespace series
