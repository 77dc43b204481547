// A fake of the Google Books volumes search on 127.0.0.1: GET /books/v1/volumes?q=...&maxResults=
// answers {"kind": "books#volumes", "totalItems", "items": [{"kind", "id", "etag", "selfLink",
// "volumeInfo"}]} like the real API, with "items" left out when nothing is found, at most
// maxResults items, and a 400 error body for a maxResults above 40. Volumes are set per exact
// query text (the decoded "q"), with a default for every other query. Scripted replies, latency,
// the request record and the peak in flight come from SearchApiFake.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "fakes/search_api.h"

namespace fakes {

class FakeGoogleBooks {
 public:
  FakeGoogleBooks();

  std::string base_url() const { return api_.base_url(); }
  // The volumes a query finds, each given as its "volumeInfo" object ({"title", "authors": [...],
  // "publishedDate", ...}); the fake wraps each in an item.
  void set_volumes(const std::string& q, nlohmann::json volume_infos);
  void set_default_volumes(nlohmann::json volume_infos);

  // The API's 429 (quota) error, its JSON error body included.
  static SearchApiReply rate_limited();
  // A 200 whose body is not JSON.
  static SearchApiReply invalid_json();

  SearchApiFake& api() { return api_; }
  const SearchApiFake& api() const { return api_; }

 private:
  SearchApiReply answer(const SearchApiRequest& request);

  std::mutex mu_;
  std::map<std::string, nlohmann::json> volumes_;
  nlohmann::json default_volumes_ = nlohmann::json::array();
  SearchApiFake api_;
};

}  // namespace fakes
