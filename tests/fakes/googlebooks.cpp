/*
 * Answers volume searches from canned results that tests store per query text. A request reaches
 * answer() through the callback held by api_; it checks the parameters, copies the matching
 * volumes under mu_ and wraps them in the API's JSON envelope. Failure replies share one shape,
 * built by error().
 */
#include "fakes/googlebooks.h"

#include <cstdlib>
#include <string>
#include <utility>

namespace fakes {
namespace {

using nlohmann::json;

SearchApiReply error(int status, const std::string& message, const std::string& reason, const std::string& state) {
  const json body = {{"error",
                      {{"code", status},
                       {"message", message},
                       {"errors", {{{"message", message}, {"domain", "global"}, {"reason", reason}}}},
                       {"status", state}}}};
  return {status, body.dump(), "application/json; charset=UTF-8"};
}

}  // namespace

// The callback reads mu_ and the volume tables. api_ is declared after them, so they are built
// before it and outlive it.
FakeGoogleBooks::FakeGoogleBooks()
    : api_("/books/v1/volumes", [this](const SearchApiRequest& r) { return answer(r); },
           error(404, "Not Found", "notFound", "NOT_FOUND")) {}

// volume_infos must be a JSON array, since answer() indexes it by position.
void FakeGoogleBooks::set_volumes(const std::string& q, json volume_infos) {
  std::lock_guard lock(mu_);
  volumes_[q] = std::move(volume_infos);
}

void FakeGoogleBooks::set_default_volumes(json volume_infos) {
  std::lock_guard lock(mu_);
  default_volumes_ = std::move(volume_infos);
}

SearchApiReply FakeGoogleBooks::rate_limited() {
  return error(429,
               "Quota exceeded for quota metric 'Queries' and limit 'Queries per minute' of service "
               "'books.googleapis.com'.",
               "rateLimitExceeded", "RESOURCE_EXHAUSTED");
}

SearchApiReply FakeGoogleBooks::invalid_json() { return {200, "<html><body>Temporary error</body></html>", "text/html"}; }

SearchApiReply FakeGoogleBooks::answer(const SearchApiRequest& request) {
  const auto q = request.param("q");
  if (!q || q->empty()) return error(400, "Missing query.", "queryRequired", "INVALID_ARGUMENT");
  // Absent means 10. Text without a leading number reads as 0, and "-1" wraps to a huge value that
  // the next check refuses.
  const std::size_t max = request.param("maxResults") ? std::strtoul(request.param("maxResults")->c_str(), nullptr, 10) : 10;
  if (max > 40)
    return error(400, "Invalid value at 'max_results' (TYPE_INT32), " + std::to_string(max), "invalid",
                 "INVALID_ARGUMENT");
  json found;
  {
    std::lock_guard lock(mu_);
    const auto it = volumes_.find(*q);
    found = it != volumes_.end() ? it->second : default_volumes_;
  }
  // totalItems counts what was found, not what is sent: 50 volumes with maxResults 10 give
  // totalItems 50 and 10 items. With maxResults 0 a hit still carries an empty items array.
  json body = {{"kind", "books#volumes"}, {"totalItems", found.size()}};
  if (!found.empty()) {
    json items = json::array();
    for (std::size_t i = 0; i < found.size() && i < max; ++i) {
      const std::string id = "vol" + std::to_string(i);
      items.push_back({{"kind", "books#volume"},
                       {"id", id},
                       {"etag", "etag" + std::to_string(i)},
                       {"selfLink", "https://www.googleapis.com/books/v1/volumes/" + id},
                       {"volumeInfo", found[i]}});
    }
    body["items"] = items;
  }
  return {200, body.dump(), "application/json; charset=UTF-8"};
}

}  // namespace fakes
