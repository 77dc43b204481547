/*
 * Passes each book to the age rating resolver and turns its result or error into one response.
 * Both commands load the settings once per call and then go through resolve_one, which moves the
 * strings out of the request. The batch works on the calling thread in request order, so a slow
 * book delays the ones behind it.
 */
#include "commands/age_rating.h"

#include <utility>

#include "age_rating_resolver/resolver.h"
#include "config/config.h"
#include "platform/log.h"

namespace commands::age_rating {
namespace {

namespace age = ::age_rating_resolver;

AgeRatingResponse failure(std::string error) {
  AgeRatingResponse r;
  r.error = std::move(error);
  return r;
}

AgeRatingResponse resolve_one(AgeRatingRequest request, const config::Config& settings, bool fresh = false) {
  // The values are matched by position, in an order unlike that of AgeRatingRequest: genres come
  // before series here. Swapping two strings would still compile.
  const age::AgeRatingInput input{std::move(request.title),       std::move(request.author),
                                  std::move(request.genres),      std::move(request.series),
                                  std::move(request.description), std::move(request.publisher)};
  auto result = age::resolve_age_rating(input, settings, fresh);
  if (!result) return failure(result.error());
  age::AgeRatingOutput out = std::move(result).value();
  AgeRatingResponse r;
  r.success = true;
  r.age_category = std::move(out.age_category);
  r.min_age = out.min_age;
  r.content_rating = std::move(out.content_rating);
  r.age_tags = std::move(out.age_tags);
  r.confidence = std::move(out.confidence);
  r.reasoning = std::move(out.reasoning);
  r.sources_used = std::move(out.sources_used);
  return r;
}

}  // namespace

AgeRatingResponse resolve_book_age_rating(AgeRatingRequest request, bool force) {
  platform::log::line("");
  platform::log::line("🎯 resolve_book_age_rating called");
  // Title and author are logged before the request is moved into resolve_one.
  platform::log::line("   Title: '" + request.title + "'");
  platform::log::line("   Author: '" + request.author + "'");
  auto settings = config::Config::load();
  if (!settings) return failure(config::load_failure_text(settings.error()));
  return resolve_one(std::move(request), settings.value(), force);
}

std::vector<AgeRatingResponse> resolve_age_ratings_batch(std::vector<AgeRatingRequest> requests) {
  platform::log::line("");
  platform::log::line("🎯 resolve_age_ratings_batch called for " + std::to_string(requests.size()) + " books");
  std::vector<AgeRatingResponse> out;
  out.reserve(requests.size());
  auto settings = config::Config::load();
  if (!settings) {
    // Every request still gets a response, so callers can pair the two lists by index.
    for (std::size_t i = 0; i < requests.size(); ++i)
      out.push_back(failure(config::load_failure_text(settings.error())));
    return out;
  }
  for (std::size_t i = 0; i < requests.size(); ++i) {
    platform::log::line("");
    platform::log::line("   [" + std::to_string(i + 1) + "/batch] Processing '" + requests[i].title + "'...");
    // The title was logged first because this empties the request. `fresh` stays false, so a batch
    // accepts cached ratings.
    out.push_back(resolve_one(std::move(requests[i]), settings.value()));
  }
  return out;
}

}  // namespace commands::age_rating
