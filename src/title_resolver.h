// The title resolver: decides one audiobook's title, author and subtitle from where its files lie
// and from its (often corrupted) metadata, by asking the language model, with a rule-based reading
// of the folder path, folder name and file name as fallback and as suggestions. Series and
// position are left to the series resolver. The text rules are pure; the resolutions block their
// caller on the model call. Any thread may call any function.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/record.h"
#include "platform/result.h"

namespace title_resolver {

// The caller's time-out of one model call.
inline constexpr std::chrono::milliseconds kGptTimeout{20000};
// Model calls in flight at once in a batch.
inline constexpr std::size_t kBatchLimit = 5;

// What is known about one book; an empty text still counts as given.
struct TitleResolverInput {
  std::optional<std::string> filename{};
  std::optional<std::string> folder_name{};
  std::optional<std::string> folder_path{};  // components separated by "/"
  std::optional<std::string> current_title{};
  std::optional<std::string> current_author{};
  std::optional<std::string> current_series{};
  std::optional<std::string> current_sequence{};
  std::optional<std::string> additional_context{};
};

// The rule-based reading: source is "folder_path", "folder_name" or "filename" when a title was
// found, else empty.
struct FolderExtraction {
  std::optional<std::string> title;
  std::optional<std::string> author;
  std::string source;
  bool operator==(const FolderExtraction&) const = default;
};

// The model's answer.
struct GptTitleResponse {
  std::string title;
  std::optional<std::string> author;
  std::optional<std::string> subtitle;
  std::optional<std::uint8_t> confidence;
  std::optional<std::string> notes;
};

// The resolver's result; the suggestions are the folder reading attached to a weak answer.
struct TitleResolverOutput {
  std::string title;
  std::optional<std::string> author;
  std::optional<std::string> subtitle;
  std::uint8_t confidence = 0;
  std::optional<std::string> notes;
  std::optional<std::string> suggested_title;
  std::optional<std::string> suggested_author;
  std::optional<std::string> suggestion_source;
  bool operator==(const TitleResolverOutput&) const = default;
};

// The text without a leading track, book, volume or part number and without an edition marker
// ("(Unabridged)", "[Audio]", "- Abridged", ...) and everything after it; trimmed.
std::string clean_folder_title(std::string_view text);

// True for one to five words, none holding a word such as "book", "series" or "part", not
// starting with an ASCII digit.
bool looks_like_author_name(std::string_view text);

// Title and author read from the folder path, folder name and file name.
FolderExtraction extract_from_folder_and_filename(const TitleResolverInput& input);

// The value of the first `"title": "..."` in a reply, taken as written; none without one.
std::optional<std::string> extract_title_from_response(std::string_view reply);

// The prompt for the input's given fields, or nothing when no field is given.
std::optional<std::string> build_title_prompt(const TitleResolverInput& input);

// The resolution of one book (one model call of at most `timeout`); fails with "No input data
// provided", "GPT request timed out", "GPT API error: ..." or "Failed to parse GPT response: ..."
// when the folder reading found no title to fall back on.
// With `fresh` no stored model reply answers.
platform::Result<TitleResolverOutput> resolve_title_with_gpt(const TitleResolverInput& input,
                                                             const std::string& api_key,
                                                             std::chrono::milliseconds timeout = kGptTimeout,
                                                             bool fresh = false);

// One result per input, in the order of the inputs, with at most kBatchLimit resolutions running
// at once; a failing input becomes an error entry.
std::vector<platform::Result<TitleResolverOutput>> resolve_titles_batch(
    const std::vector<TitleResolverInput>& inputs, const std::string& api_key,
    std::chrono::milliseconds timeout = kGptTimeout);

constexpr auto describe(platform::record::Tag<GptTitleResponse>) {
  using namespace platform::record;
  using T = GptTitleResponse;
  return fields<T>("GptTitleResponse", field("title", &T::title, required), field("author", &T::author),
                   field("subtitle", &T::subtitle), field("confidence", &T::confidence),
                   field("notes", &T::notes));
}

constexpr auto describe(platform::record::Tag<TitleResolverOutput>) {
  using namespace platform::record;
  using T = TitleResolverOutput;
  return fields<T>("TitleResolverOutput", field("title", &T::title, required), field("author", &T::author),
                   field("subtitle", &T::subtitle), field("confidence", &T::confidence, required),
                   field("notes", &T::notes), field("suggested_title", &T::suggested_title, omit_absent),
                   field("suggested_author", &T::suggested_author, omit_absent),
                   field("suggestion_source", &T::suggestion_source, omit_absent));
}

}  // namespace title_resolver
