#include "pipeline/context.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "pipeline/gather.h"
#include "pipeline/validate.h"
#include "platform/http.h"
#include "platform/json_record.h"
#include "platform/log.h"
#include "platform/text.h"

namespace pipeline::context {

namespace {

using nlohmann::json;
namespace http = platform::http;

// Guards against a server whose paging never ends.
constexpr int kMaxSeriesPages = 1000;
constexpr double kNoPosition = 999;

using gather::member;
using gather::string_member;

// "media"."metadata" when both exist, else the value itself.
const json& metadata_of(const json& value) {
  if (const json* media = member(value, "media"))
    if (const json* meta = member(*media, "metadata")) return *meta;
  return value;
}

struct Reply {
  int status = 0;
  json body;
};

// GET on the server with the token. `transport` and `parse` prefix the two kinds of failure;
// the status is left to the caller.
platform::Result<Reply> get(const MetadataPipeline& p, const std::string& path, const std::string& transport) {
  http::Request request;
  request.url = p.config.abs_base_url + path;
  request.headers.push_back({"Authorization", "Bearer " + p.config.abs_api_token});
  request.max_body_bytes = http::kMaxJsonBody;
  auto sent = http::send(p.client, request);
  if (!sent) return platform::Err{transport + sent.error()};
  Reply r;
  r.status = sent.value().status;
  if (r.status < 200 || r.status > 299) return r;
  auto parsed = platform::json::parse(sent.value().body);
  if (!parsed) return platform::Err{"Parse failed: " + parsed.error()};
  r.body = std::move(parsed).value();
  return r;
}

std::string library_path(const MetadataPipeline& p) {
  return "/api/libraries/" + http::encode_path_segment(p.config.abs_library_id);
}

// The position a sequence sorts by; NaN sorts as no position so that the order stays strict.
double position(const std::optional<std::string>& sequence) {
  if (!sequence) return kNoPosition;
  auto v = validate::read_number(*sequence);
  if (!v || std::isnan(*v)) return kNoPosition;
  return *v;
}

}  // namespace

std::vector<std::string> extract_series_names(const std::vector<SourceData>& sources) {
  AggregatedBookData all;
  all.sources = sources;
  return all.all_series_names();
}

platform::Result<std::vector<SeriesContextBook>> fetch_series_books(const MetadataPipeline& p,
                                                                    const std::string& name) {
  const std::string filter = http::encode_path_segment("name:" + name);
  std::vector<SeriesContextBook> books;
  for (int page = 0; page < kMaxSeriesPages; ++page) {
    auto reply = get(p,
                     library_path(p) + "/series?filter=" + filter + "&limit=" + std::to_string(kSeriesPageSize) +
                         "&page=" + std::to_string(page),
                     "Request failed: ");
    if (!reply) return platform::Err{reply.error()};
    if (reply->status < 200 || reply->status > 299) return platform::Err{"Status " + http::status_line(reply->status)};
    const json* results = member(reply->body, "results");
    if (!results || !results->is_array()) break;
    for (const json& series : *results) {
      auto series_name = string_member(series, "name");
      if (!series_name || !platform::text::equals_ascii_ci(*series_name, name)) continue;
      const json* list = member(series, "books");
      if (!list || !list->is_array()) continue;
      for (const json& book : *list) {
        const json& meta = metadata_of(book);
        SeriesContextBook b;
        b.title = string_member(meta, "title").value_or("Unknown");
        if (auto author = string_member(meta, "authorName")) {
          b.author = std::move(*author);
        } else if (const json* authors = member(meta, "authors"); authors && authors->is_array() && !authors->empty()) {
          b.author = string_member(authors->front(), "name").value_or("Unknown");
        } else {
          b.author = "Unknown";
        }
        if (const json* seq = member(book, "sequence")) b.sequence = gather::sequence_text(*seq);
        b.series_name = *series_name;
        books.push_back(std::move(b));
      }
    }
    if (results->size() < static_cast<std::size_t>(kSeriesPageSize)) break;
  }
  return books;
}

platform::Result<std::vector<SeriesContextBook>> fetch_series_via_search(const MetadataPipeline& p,
                                                                         const std::string& name) {
  auto reply = get(p, library_path(p) + "/items?filter=series." + http::encode_path_segment(name),
                   "Search request failed: ");
  if (!reply) return platform::Err{reply.error()};
  std::vector<SeriesContextBook> books;
  if (reply->status < 200 || reply->status > 299) return books;
  const json* results = member(reply->body, "results");
  if (!results || !results->is_array()) return books;
  for (const json& item : *results) {
    const json& meta = metadata_of(item);
    SeriesContextBook b;
    b.title = string_member(meta, "title").value_or("Unknown");
    b.author = string_member(meta, "authorName").value_or("Unknown");
    if (const json* list = member(meta, "series"); list && list->is_array()) {
      for (const json& s : *list) {
        auto n = string_member(s, "name");
        if (!n || !platform::text::equals_ascii_ci(*n, name)) continue;
        if (const json* seq = member(s, "sequence")) b.sequence = gather::sequence_text(*seq);
        break;
      }
    }
    b.series_name = name;
    books.push_back(std::move(b));
  }
  return books;
}

std::vector<SeriesContextBook> fetch_series_context(const MetadataPipeline& p, const std::vector<std::string>& names) {
  const config::Config& c = p.config;
  std::vector<SeriesContextBook> all;
  if (c.abs_base_url.empty() || c.abs_api_token.empty() || c.abs_library_id.empty()) return all;
  for (const std::string& name : names) {
    auto books = fetch_series_books(p, name);
    if (books && books->empty()) books = fetch_series_via_search(p, name);
    if (!books) {
      platform::log::line("   ⚠ Failed to fetch series '" + name + "': " + books.error());
      continue;
    }
    for (auto& b : books.value()) all.push_back(std::move(b));
  }
  std::stable_sort(all.begin(), all.end(),
                   [](const SeriesContextBook& a, const SeriesContextBook& b) { return a.title < b.title; });
  all.erase(std::unique(all.begin(), all.end(),
                        [](const SeriesContextBook& a, const SeriesContextBook& b) { return a.title == b.title; }),
            all.end());
  return all;
}

std::string format_series_context(const std::vector<SeriesContextBook>& books) {
  if (books.empty()) return "";
  std::string out = "Other books in the series (from your library):\n";
  std::map<std::string, std::vector<const SeriesContextBook*>> groups;
  for (const SeriesContextBook& b : books) groups[b.series_name].push_back(&b);
  for (auto& [series, members] : groups) {
    std::stable_sort(members.begin(), members.end(), [](const SeriesContextBook* a, const SeriesContextBook* b) {
      return position(a->sequence) < position(b->sequence);
    });
    out += "\n" + series + " series:\n";
    for (const SeriesContextBook* b : members)
      out += "  #" + b->sequence.value_or("?") + " - " + b->title + " by " + b->author + "\n";
  }
  return out;
}

}  // namespace pipeline::context
