// Resolving one book's title, author, subtitle, series, sequence and narrator with the language
// model: the book record the metadata resolution batch completes, the prompt, one gpt-5-nano
// call under a time limit that really abandons the request, the reply record and its cleaning,
// and the series consistency step that brings a proposed series into line with the author's
// other books and the book's folder. Every function may be called from any thread at once;
// resolve_metadata blocks its caller for at most the time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/record.h"
#include "platform/result.h"

namespace gpt_consolidated {

// One book of the batch; the front end fills the first fields, the batch the folder fields,
// the server fields it lacks and the author's known and dominant series.
struct ResolveMetadataInput {
  std::string id;
  std::optional<std::string> filename;
  std::optional<std::string> folder_name;
  std::optional<std::string> folder_path;
  std::string current_title;
  std::string current_author;
  std::optional<std::string> current_subtitle;
  std::optional<std::string> current_series;
  std::optional<std::string> current_sequence;
  std::optional<std::string> audible_title;
  std::optional<std::string> audible_author;
  std::optional<std::string> audible_subtitle;
  std::optional<std::string> audible_series;
  std::optional<std::string> audible_sequence;
  std::optional<std::string> folder_author;
  std::optional<std::string> folder_series;
  std::optional<std::string> folder_sequence;
  std::vector<std::string> known_author_series;
  std::optional<std::string> dominant_author_series;
  // The book's authors one entry per person; empty: the people current_author names.
  std::vector<std::string> current_authors{};
};

// In the array form the first 14 values must be given; the last five may be left off.
inline constexpr std::size_t kResolveInputLeadingValues = 14;

// The cleaned proposal for one book.
struct ResolveMetadataOutput {
  std::string title;
  std::string author;
  std::optional<std::string> subtitle;
  std::optional<std::string> series;
  std::optional<std::string> sequence;
  std::optional<std::string> narrator;
  std::optional<std::string> notes;
  std::uint8_t confidence = 0;
  bool operator==(const ResolveMetadataOutput&) const = default;
};

// The model's reply as read, before cleaning.
struct GptMetadataResponse {
  std::optional<std::string> title;
  std::optional<std::string> author;
  std::optional<std::string> subtitle;
  std::optional<std::string> series;
  std::optional<std::string> sequence;
  std::optional<std::string> narrator;
  std::optional<std::uint8_t> confidence;
  std::optional<std::string> notes;
  bool operator==(const GptMetadataResponse&) const = default;
};

// The whole model call of one book may take at most this long.
inline constexpr std::chrono::milliseconds kResolveTimeLimit = std::chrono::seconds(25);

// A tolerant text: a string as it is (absent when empty), a number as its JSON text ("2",
// "2.5"); absent for null, a boolean, an array or an object.
std::optional<std::string> deserialize_opt_string(const nlohmann::json& value);

// The reply record of a JSON text; the reader's error for a wrong type, a duplicate key, a
// confidence that is not a whole number 0..255, or text that is not JSON.
platform::Result<GptMetadataResponse> parse_metadata_response(std::string_view json_text);

// The whole prompt for one book: the opening sentence, the book block and the rules.
std::string build_resolve_prompt(const ResolveMetadataInput& book);

// The proposal for one book, after the series consistency step. Fails with
// "Metadata resolution timed out" when `time_limit` passes first (the request is dropped and
// nothing is stored), "Metadata resolution GPT error: " + the client's text, or
// "Failed to parse metadata response: " + the reader's text + ". Raw: " + the reply's first
// 300 bytes. With `fresh` no stored model reply answers.
platform::Result<ResolveMetadataOutput> resolve_metadata(const ResolveMetadataInput& book, const std::string& api_key,
                                                         std::chrono::milliseconds time_limit = kResolveTimeLimit,
                                                         bool fresh = false);

// Brings proposal.series (and an absent sequence) into line with the book's known author
// series, dominant series and folder values; logs each change and notes the series changes.
void validate_series_consistency(ResolveMetadataOutput& proposal, const ResolveMetadataInput& book);

constexpr auto describe(platform::record::Tag<ResolveMetadataInput>) {
  using namespace platform::record;
  using T = ResolveMetadataInput;
  return fields<T>("ResolveMetadataInput", field("id", &T::id, required), field("filename", &T::filename),
                   field("folder_name", &T::folder_name), field("folder_path", &T::folder_path),
                   field("current_title", &T::current_title, required),
                   field("current_author", &T::current_author, required),
                   field("current_subtitle", &T::current_subtitle), field("current_series", &T::current_series),
                   field("current_sequence", &T::current_sequence), field("audible_title", &T::audible_title),
                   field("audible_author", &T::audible_author), field("audible_subtitle", &T::audible_subtitle),
                   field("audible_series", &T::audible_series), field("audible_sequence", &T::audible_sequence),
                   field("folder_author", &T::folder_author), field("folder_series", &T::folder_series),
                   field("folder_sequence", &T::folder_sequence),
                   field("known_author_series", &T::known_author_series),
                   field("dominant_author_series", &T::dominant_author_series),
                   field("current_authors", &T::current_authors))
      .array_at_least(kResolveInputLeadingValues);
}

constexpr auto describe(platform::record::Tag<ResolveMetadataOutput>) {
  using namespace platform::record;
  using T = ResolveMetadataOutput;
  return fields<T>("ResolveMetadataOutput", field("title", &T::title, required),
                   field("author", &T::author, required), field("subtitle", &T::subtitle),
                   field("series", &T::series), field("sequence", &T::sequence), field("narrator", &T::narrator),
                   field("notes", &T::notes), field("confidence", &T::confidence, required));
}

}  // namespace gpt_consolidated
