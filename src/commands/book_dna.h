// Book DNA commands of the command surface. generate_book_dna and generate_book_dna_batch run as
// tasks and fail only when the settings cannot be loaded; a failing book becomes a result with
// success false. migrate_dna_cache and the two tag filters are synchronous commands; the
// migration does its work off the window's main loop and answers when it is done.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "book_dna/comparables.h"
#include "main/events.h"
#include "platform/record.h"
#include "platform/result.h"

namespace commands::book_dna {

// One book to profile; the book values are used as received.
struct GenerateDnaRequest {
  std::string id;
  std::string title;
  std::string author;
  std::optional<std::string> description;
  std::vector<std::string> genres;
  std::vector<std::string> tags;
  std::optional<std::string> narrator;
  std::optional<std::uint32_t> duration_minutes;
  std::optional<std::string> series_name;
  std::optional<std::string> series_sequence;
  std::optional<std::string> year;
};

struct GenerateDnaBatchRequest {
  std::vector<GenerateDnaRequest> items;
  bool force = false;  // no stored profile answers: every book is asked for again
};

// One book's outcome: its DNA tags and its tags merged with them, or its tags unchanged and
// the error text.
struct GenerateDnaResult {
  std::string id;
  bool success = false;
  std::vector<std::string> dna_tags;
  std::vector<std::string> merged_tags;
  std::optional<std::string> error;
};

using MigrateDnaCacheBook = ::book_dna::MigrateDnaCacheBook;
struct MigrateDnaCacheRequest {
  std::vector<MigrateDnaCacheBook> books;
};

// One book: its result, or "Failed to load config: " + the cause.
platform::Result<GenerateDnaResult> generate_book_dna(const GenerateDnaRequest& request);

// Every item, at most the Metadata worker count at once; one "dna-progress" per item as it
// finishes, then one "dna-complete". The results come in finishing order. Fails, before any
// event, with "Failed to load config: " + the cause.
platform::Result<std::vector<GenerateDnaResult>> generate_book_dna_batch(const GenerateDnaBatchRequest& request,
                                                                         const events::Window& window);

// Cleans the cached profiles of the requested books of self-references; always answers the
// counters.
::book_dna::DnaMigrationResult migrate_dna_cache(const MigrateDnaCacheRequest& request);

// The DNA tags of the list, in their order (the list is filtered in place).
std::vector<std::string> get_dna_tags_from_tags(std::vector<std::string> tags);
// The tags that are not DNA tags, in their order (the list is filtered in place).
std::vector<std::string> remove_dna_tags(std::vector<std::string> tags);

constexpr auto describe(platform::record::Tag<GenerateDnaRequest>) {
  using namespace platform::record;
  using T = GenerateDnaRequest;
  return fields<T>("GenerateDnaRequest", field("id", &T::id, required), field("title", &T::title, required),
                   field("author", &T::author, required), field("description", &T::description),
                   field("genres", &T::genres, required), field("tags", &T::tags, required),
                   field("narrator", &T::narrator), field("duration_minutes", &T::duration_minutes),
                   field("series_name", &T::series_name), field("series_sequence", &T::series_sequence),
                   field("year", &T::year))
      .whole_array();
}

constexpr auto describe(platform::record::Tag<GenerateDnaBatchRequest>) {
  using namespace platform::record;
  using T = GenerateDnaBatchRequest;
  return fields<T>("GenerateDnaBatchRequest", field("items", &T::items, required), field("force", &T::force));
}

constexpr auto describe(platform::record::Tag<GenerateDnaResult>) {
  using namespace platform::record;
  using T = GenerateDnaResult;
  return fields<T>("GenerateDnaResult", field("id", &T::id, required), field("success", &T::success, required),
                   field("dna_tags", &T::dna_tags, required), field("merged_tags", &T::merged_tags, required),
                   field("error", &T::error));
}

constexpr auto describe(platform::record::Tag<MigrateDnaCacheRequest>) {
  using namespace platform::record;
  using T = MigrateDnaCacheRequest;
  return fields<T>("MigrateDnaCacheRequest", field("books", &T::books, required));
}

}  // namespace commands::book_dna
