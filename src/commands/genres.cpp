/*
 * Exposes the genre and tag vocabulary as plain lists and maps, and applies its policies to one
 * book or to a list of books. The rules themselves live in the ::genres namespace; the code here
 * prepares the input, runs the policies and, in cleanup_genres, compares before with after to
 * count and log changes. Tags pass through the policy first and get their length tag last.
 */
#include "commands/genres.h"

#include <string_view>

#include "../genres.h"  // the vocabulary itself; "genres.h" here would be this folder's header
#include "platform/log.h"
#include "platform/text.h"

namespace commands::genres {

namespace {

// Drops entries that trim to nothing but keeps the others as they are, so " Fantasy " passes with
// its blanks.
std::vector<std::string> without_blank_entries(const std::vector<std::string>& genres) {
  std::vector<std::string> out;
  out.reserve(genres.size());
  for (const std::string& g : genres)
    if (!platform::text::trim(g).empty()) out.push_back(g);
  return out;
}

}  // namespace

std::vector<std::string> get_approved_genres() {
  return {::genres::APPROVED_GENRES.begin(), ::genres::APPROVED_GENRES.end()};
}

std::optional<std::string> map_single_tag(const std::string& tag) { return ::genres::map_tag(tag); }

std::vector<std::string> get_approved_tags() {
  return {::genres::APPROVED_TAGS.begin(), ::genres::APPROVED_TAGS.end()};
}

std::unordered_map<std::string, std::vector<std::string>> get_tags_by_category() {
  std::unordered_map<std::string, std::vector<std::string>> out;
  // emplace keeps the first entry should two categories share a name.
  for (const ::genres::TagCategory& c : ::genres::tag_categories())
    out.emplace(std::string(c.name), std::vector<std::string>(c.tags.begin(), c.tags.end()));
  return out;
}

std::vector<std::string> normalize_tags_local(const std::vector<std::string>& tags,
                                              std::optional<double> duration_seconds) {
  std::vector<std::string> out = ::genres::enforce_tag_policy(tags);
  ::genres::append_length_tag(out, duration_seconds);
  return out;
}

std::vector<std::string> normalize_genres_local(const std::vector<std::string>& genres,
                                                const std::optional<std::string>& /*title*/,
                                                const std::optional<std::string>& /*series*/,
                                                const std::optional<std::string>& /*author*/) {
  return ::genres::enforce_genre_policy_with_split(without_blank_entries(genres));
}

GenreCleanupResponse cleanup_genres(const GenreCleanupRequest& request) {
  platform::log::line("🧹 Genre/Tag cleanup for " + std::to_string(request.groups.size()) +
                      " books");
  GenreCleanupResponse response;
  response.results.reserve(request.groups.size());
  for (const GenreCleanupGroup& group : request.groups) {
    // Comparing against the list without blanks means that dropping a blank entry alone is no
    // change: ["Fantasy", ""] is compared as ["Fantasy"]. original_genres still reports the list
    // as received.
    const std::vector<std::string> compared = without_blank_entries(group.genres);
    std::vector<std::string> cleaned_genres = ::genres::enforce_genre_policy_with_split(compared);
    // Absent tags are treated as an empty list, so a length tag added to it counts as a change.
    const std::vector<std::string> received_tags = group.tags.value_or(std::vector<std::string>{});
    std::vector<std::string> cleaned_tags = ::genres::enforce_tag_policy(received_tags);
    ::genres::append_length_tag(cleaned_tags, group.duration_seconds);

    // Vector comparison depends on order, so a mere reordering by a policy counts as a change too.
    const bool genres_differ = compared != cleaned_genres;
    const bool tags_differ = received_tags != cleaned_tags;
    const bool changed = genres_differ || tags_differ;
    if (changed) {
      // A book counts once even if both lists differ, so the two totals add up to the number of
      // groups.
      ++response.total_cleaned;
      if (genres_differ)
        platform::log::line("   📚 " + group.title + " : genres " +
                            platform::log::list(group.genres) + " → " +
                            platform::log::list(cleaned_genres));
      if (tags_differ)
        platform::log::line("   🏷️  " + group.title + " : tags " +
                            platform::log::list(received_tags) + " → " +
                            platform::log::list(cleaned_tags));
    } else {
      ++response.total_unchanged;
    }
    // The cleaned lists are moved only here, after the comparison and the log lines have read
    // them.
    response.results.push_back(GenreCleanupResult{
        .id = group.id,
        .original_genres = group.genres,
        .cleaned_genres = std::move(cleaned_genres),
        .original_tags = received_tags,
        .cleaned_tags = std::move(cleaned_tags),
        .changed = changed,
    });
  }
  platform::log::line("🧹 Cleanup complete: " + std::to_string(response.total_cleaned) +
                      " cleaned, " + std::to_string(response.total_unchanged) + " unchanged");
  return response;
}

}  // namespace commands::genres
