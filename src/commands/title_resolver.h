// The title and series resolution commands: one book's title, several books' titles (at most five
// at a time), a bare title clean-up, and one book's series. Each loads the settings itself for the
// OpenAI key and fails as a command only when the settings cannot be read or no key is set; a
// failed resolution is answered inside the envelope {success, result, error}. Each blocks its
// caller (they run as tasks) and keeps no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/record.h"
#include "platform/result.h"
#include "series_resolver.h"
#include "../title_resolver.h"  // the resolver module, not this header

namespace commands::title_resolver {

namespace tr = ::title_resolver;

// One book as the page describes it; the array form must hold all eight values.
struct ResolveTitleRequest {
  std::optional<std::string> filename;
  std::optional<std::string> folder_name;
  std::optional<std::string> folder_path;
  std::optional<std::string> current_title;
  std::optional<std::string> current_author;
  std::optional<std::string> current_series;
  std::optional<std::string> current_sequence;
  std::optional<std::string> additional_context;
  // The book's authors one entry per person; empty: the people current_author names.
  std::vector<std::string> current_authors{};
};

struct ResolveTitlesBatchRequest {
  std::vector<ResolveTitleRequest> items;
};

struct ResolveTitleResponse {
  bool success = false;
  std::optional<tr::TitleResolverOutput> result;
  std::optional<std::string> error;
  // The book's authors after the answer (normalize::authors_after_answer over the author it
  // gives: the suggestion when unsure, else its author); none when it names no author.
  std::optional<std::vector<std::string>> authors{};
  bool operator==(const ResolveTitleResponse&) const = default;
};

// `results` holds one response per item, in the order of the items.
struct ResolveTitlesBatchResponse {
  std::vector<ResolveTitleResponse> results;
  std::uint64_t success_count = 0;
  std::uint64_t failed_count = 0;
};

struct ResolveSeriesRequest {
  std::string title;
  std::string author;
  std::optional<std::string> current_series;
  std::optional<std::string> current_sequence;
};

struct ResolveSeriesResponse {
  bool success = false;
  std::optional<series_resolver::SeriesResolverOutput> result;
  std::optional<std::string> error;
};

// The commands. Fail with "Failed to load config: ..." or the missing/empty key texts.
platform::Result<ResolveTitleResponse> resolve_title(const ResolveTitleRequest& request, bool force = false);
platform::Result<ResolveTitlesBatchResponse> resolve_titles_batch_cmd(const ResolveTitlesBatchRequest& request);
// Checks only that a key is configured: an empty key goes on to the model call.
platform::Result<ResolveTitleResponse> quick_title_cleanup(const std::string& title,
                                                           const std::optional<std::string>& author);
platform::Result<ResolveSeriesResponse> resolve_series(const ResolveSeriesRequest& request);

constexpr auto describe(platform::record::Tag<ResolveTitleRequest>) {
  using namespace platform::record;
  using T = ResolveTitleRequest;
  return fields<T>("ResolveTitleRequest", field("filename", &T::filename), field("folder_name", &T::folder_name),
                   field("folder_path", &T::folder_path), field("current_title", &T::current_title),
                   field("current_author", &T::current_author), field("current_series", &T::current_series),
                   field("current_sequence", &T::current_sequence),
                   field("additional_context", &T::additional_context),
                   field("current_authors", &T::current_authors)).array_at_least(8);
}

constexpr auto describe(platform::record::Tag<ResolveTitlesBatchRequest>) {
  using namespace platform::record;
  using T = ResolveTitlesBatchRequest;
  return fields<T>("ResolveTitlesBatchRequest", field("items", &T::items, required));
}

constexpr auto describe(platform::record::Tag<ResolveTitleResponse>) {
  using namespace platform::record;
  using T = ResolveTitleResponse;
  return fields<T>("ResolveTitleResponse", field("success", &T::success, required), field("result", &T::result),
                   field("error", &T::error), field("authors", &T::authors, omit_absent));
}

constexpr auto describe(platform::record::Tag<ResolveTitlesBatchResponse>) {
  using namespace platform::record;
  using T = ResolveTitlesBatchResponse;
  return fields<T>("ResolveTitlesBatchResponse", field("results", &T::results, required),
                   field("success_count", &T::success_count, required),
                   field("failed_count", &T::failed_count, required));
}

constexpr auto describe(platform::record::Tag<ResolveSeriesRequest>) {
  using namespace platform::record;
  using T = ResolveSeriesRequest;
  return fields<T>("ResolveSeriesRequest", field("title", &T::title, required),
                   field("author", &T::author, required), field("current_series", &T::current_series),
                   field("current_sequence", &T::current_sequence));
}

constexpr auto describe(platform::record::Tag<ResolveSeriesResponse>) {
  using namespace platform::record;
  using T = ResolveSeriesResponse;
  return fields<T>("ResolveSeriesResponse", field("success", &T::success, required), field("result", &T::result),
                   field("error", &T::error));
}

}  // namespace commands::title_resolver
