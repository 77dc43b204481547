// The description batch of the classification commands: every book's description checked,
// cleaned or newly written by one language-model call, 25 books at a time, one "batch-progress"
// event per finished book. The call blocks its caller (it runs as a task) and keeps no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "main/events.h"
#include "platform/record.h"
#include "platform/result.h"

namespace commands::classify {

using BatchProgressEvent = events::BatchProgressEvent;

// One book; the array form holds exactly the five values.
struct DescriptionRequest {
  std::string id;
  std::string title;
  std::string author;
  std::vector<std::string> genres;
  std::optional<std::string> description{};
};

// The proposal for one book; `error` is null on success.
struct DescriptionResult {
  std::string id;
  std::string title;
  std::string description;
  bool was_valid = true;
  bool was_generated = false;
  bool changed = false;
  std::optional<std::string> error{};
};

struct DescriptionBatchResponse {
  std::vector<DescriptionResult> results;
  std::uint64_t total_processed = 0;
  std::uint64_t total_failed = 0;
};

constexpr auto describe(platform::record::Tag<DescriptionRequest>) {
  using namespace platform::record;
  using T = DescriptionRequest;
  return fields<T>("DescriptionRequest", field("id", &T::id, required), field("title", &T::title, required),
                   field("author", &T::author, required), field("genres", &T::genres, required),
                   field("description", &T::description));
}

constexpr auto describe(platform::record::Tag<DescriptionResult>) {
  using namespace platform::record;
  using T = DescriptionResult;
  return fields<T>("DescriptionResult", field("id", &T::id, required), field("title", &T::title, required),
                   field("description", &T::description, required),
                   field("was_valid", &T::was_valid, required),
                   field("was_generated", &T::was_generated, required),
                   field("changed", &T::changed, required), field("error", &T::error));
}

constexpr auto describe(platform::record::Tag<DescriptionBatchResponse>) {
  using namespace platform::record;
  using T = DescriptionBatchResponse;
  return fields<T>("DescriptionBatchResponse", field("results", &T::results, required),
                   field("total_processed", &T::total_processed, required),
                   field("total_failed", &T::total_failed, required));
}

// The descriptions of all books, in finishing order; fails only with the missing-key text.
platform::Result<DescriptionBatchResponse> process_descriptions_batch(std::vector<DescriptionRequest> books,
                                                                      const ::config::Config& config,
                                                                      const events::Window& window);

}  // namespace commands::classify
