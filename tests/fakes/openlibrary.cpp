/*
 * Answers book searches from documents stored per query text. The constructor hands answer() to
 * the SearchApiFake core, which calls it for GET /search.json when no queued reply is waiting.
 * set_docs() and set_default_docs() fill the store that answer() reads on the core's side, so mu_
 * guards it. rate_limited() and invalid_json() only build replies, which take effect once queued
 * through api().
 */
#include "fakes/openlibrary.h"

#include <cstdlib>
#include <sstream>
#include <utility>
#include <vector>

namespace fakes {
namespace {

using nlohmann::json;

SearchApiReply html(int status, std::string title) {
  return {status, "<!DOCTYPE html><html><head><title>" + title + "</title></head><body><h1>" + title +
                      "</h1></body></html>",
          "text/html; charset=utf-8"};
}

std::vector<std::string> split_fields(const std::string& fields) {
  std::vector<std::string> out;
  std::stringstream in(fields);
  // Empty names are dropped: "title,,key" gives title and key, and "" gives no names, which
  // answer() takes as whole documents.
  for (std::string f; std::getline(in, f, ',');)
    if (!f.empty()) out.push_back(f);
  return out;
}

}  // namespace

FakeOpenLibrary::FakeOpenLibrary()
    : api_("/search.json", [this](const SearchApiRequest& r) { return answer(r); }, html(404, "404 Not Found")) {}

void FakeOpenLibrary::set_docs(const std::string& q, json docs) {
  std::lock_guard lock(mu_);
  docs_[q] = std::move(docs);
}

void FakeOpenLibrary::set_default_docs(json docs) {
  std::lock_guard lock(mu_);
  default_docs_ = std::move(docs);
}

SearchApiReply FakeOpenLibrary::rate_limited() { return html(429, "429 Too Many Requests"); }

SearchApiReply FakeOpenLibrary::invalid_json() { return html(200, "Open Library is down for maintenance"); }

SearchApiReply FakeOpenLibrary::answer(const SearchApiRequest& request) {
  const std::string q = request.param("q").value_or("");
  json found;
  {
    std::lock_guard lock(mu_);
    const auto it = docs_.find(q);
    // Copied under the lock, so the cutting below works on a stable value while a setter replaces
    // the stored one.
    found = it != docs_.end() ? it->second : default_docs_;
  }
  const auto fields = split_fields(request.param("fields").value_or(""));
  const std::size_t limit = request.param("limit") ? std::strtoul(request.param("limit")->c_str(), nullptr, 10) : 100;
  json docs = json::array();
  for (const json& doc : found) {
    if (docs.size() >= limit) break;
    if (fields.empty()) {
      docs.push_back(doc);
      continue;
    }
    json kept = json::object();
    for (const auto& f : fields)
      if (doc.contains(f)) kept[f] = doc[f];
    docs.push_back(kept);
  }
  // The counts are taken before the limit: five documents with limit=2 report 5 found and list
  // two.
  const json body = {{"numFound", found.size()}, {"start", 0},   {"numFoundExact", true}, {"docs", docs},
                     {"num_found", found.size()}, {"q", q},     {"offset", nullptr}};
  return {200, body.dump(), "application/json"};
}

}  // namespace fakes
