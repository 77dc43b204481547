// A fake of the Open Library search API on 127.0.0.1: GET /search.json?q=...&fields=...&limit=...
// answers {"numFound", "start", "numFoundExact", "docs", "num_found", "q", "offset"} like the real
// service, with each document cut to the requested fields and the list to `limit`. Documents
// are set per exact query text (the decoded "q"), with a default for every other query (none
// unless set). Other paths get the site's 404 page. Scripted replies, latency, the request
// record and the peak in flight come from SearchApiFake.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "fakes/search_api.h"

namespace fakes {

class FakeOpenLibrary {
 public:
  FakeOpenLibrary();

  std::string base_url() const { return api_.base_url(); }
  // The documents a query finds, each an object such as {"title", "author_name": [...],
  // "first_publish_year", "publish_date": [...]}.
  void set_docs(const std::string& q, nlohmann::json docs);
  void set_default_docs(nlohmann::json docs);

  // A 429 as the service sends it when a client asks too fast.
  static SearchApiReply rate_limited();
  // A 200 whose body is not JSON (a maintenance page).
  static SearchApiReply invalid_json();

  SearchApiFake& api() { return api_; }
  const SearchApiFake& api() const { return api_; }

 private:
  SearchApiReply answer(const SearchApiRequest& request);

  std::mutex mu_;
  std::map<std::string, nlohmann::json> docs_;
  nlohmann::json default_docs_ = nlohmann::json::array();
  SearchApiFake api_;
};

}  // namespace fakes
