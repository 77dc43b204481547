#include "pipeline/context.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <string_view>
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

// Standard base64 with padding: the form the server's item filters take their values in.
std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(v >> shift) & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The position of series `name` (ASCII letters in any case) in a listing's joined
// "Name #2.5, Other #1" text: absent when the series is not there, else its sequence, which is
// absent for an entry without " #". Entries are told apart by ", " only where the name ends,
// so a name that holds a comma is still found.
std::optional<std::optional<std::string>> position_in_joined(std::string_view joined, std::string_view name) {
  for (std::size_t at = 0; at + name.size() <= joined.size(); ++at) {
    if (at == 1 || (at >= 2 && joined.substr(at - 2, 2) != ", ")) continue;
    if (!platform::text::equals_ascii_ci(joined.substr(at, name.size()), name)) continue;
    const std::string_view rest = joined.substr(at + name.size());
    if (rest.empty() || rest.starts_with(", ")) return std::optional<std::string>();
    if (!rest.starts_with(" #")) continue;
    const std::size_t end = rest.find(", ");
    const std::string_view seq = rest.substr(2, end == std::string_view::npos ? end : end - 2);
    if (seq.empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::string(seq));
  }
  return std::nullopt;
}

// A series entry's sequence when the entry names the series (by id, or by name in any ASCII
// case).
std::optional<std::optional<std::string>> entry_position(const json& entry, const std::string& name,
                                                         const std::string& id) {
  const auto entry_id = string_member(entry, "id");
  const auto entry_name = string_member(entry, "name");
  const bool same = (!id.empty() && entry_id == id) || (entry_name && platform::text::equals_ascii_ci(*entry_name, name));
  if (!same) return std::nullopt;
  const json* seq = member(entry, "sequence");
  return seq ? gather::sequence_text(*seq) : std::nullopt;
}

// A library book's position in the series, from whichever form the reply carries: the book's
// own "sequence", its metadata's "series" (the object a listing filtered by series gives, or a
// list), else the listing's joined "seriesName".
std::optional<std::string> position_of(const json& book, const json& meta, const std::string& name,
                                       const std::string& id) {
  if (const json* own = member(book, "sequence"))
    if (auto seq = gather::sequence_text(*own)) return seq;
  if (const json* series = member(meta, "series")) {
    if (series->is_object()) {
      if (auto found = entry_position(*series, name, id)) return *found;
    } else if (series->is_array()) {
      for (const json& e : *series)
        if (auto found = entry_position(e, name, id)) return *found;
    }
  }
  if (auto joined = string_member(meta, "seriesName"))
    if (auto found = position_in_joined(*joined, name)) return *found;
  return std::nullopt;
}

// One context book from a series' book or a listed item.
SeriesContextBook book_of(const json& book, const std::string& series_name, const std::string& series_id) {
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
  b.sequence = position_of(book, meta, series_name, series_id);
  b.series_name = series_name;
  return b;
}

}  // namespace

std::vector<std::string> extract_series_names(const std::vector<SourceData>& sources) {
  AggregatedBookData all;
  all.sources = sources;
  return all.all_series_names();
}

platform::Result<std::vector<SeriesContextBook>> fetch_series_books(const MetadataPipeline& p,
                                                                    const std::string& name) {
  // The server answers nothing without a page size and ignores a name filter: the list is
  // read page by page and matched here.
  std::vector<SeriesContextBook> books;
  for (int page = 0; page < kMaxSeriesPages; ++page) {
    auto reply = get(p,
                     library_path(p) + "/series?limit=" + std::to_string(kSeriesPageSize) +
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
      const std::string id = string_member(series, "id").value_or("");
      for (const json& book : *list) books.push_back(book_of(book, *series_name, id));
    }
    if (results->size() < static_cast<std::size_t>(kSeriesPageSize)) break;
  }
  return books;
}

platform::Result<std::vector<SeriesContextBook>> fetch_series_via_search(const MetadataPipeline& p,
                                                                         const std::string& name) {
  // The items listing filters series by id: the library's filter data names the ids.
  auto data = get(p, library_path(p) + "/filterdata", "Search request failed: ");
  if (!data) return platform::Err{data.error()};
  std::vector<SeriesContextBook> books;
  if (data->status < 200 || data->status > 299) return books;
  const json* series = member(data->body, "series");
  if (!series || !series->is_array()) return books;
  for (const json& s : *series) {
    const auto id = string_member(s, "id");
    const auto series_name = string_member(s, "name");
    if (!id || !series_name || !platform::text::equals_ascii_ci(*series_name, name)) continue;
    auto reply = get(p, library_path(p) + "/items?filter=" + http::encode_query_value("series." + base64(*id)),
                     "Search request failed: ");
    if (!reply) return platform::Err{reply.error()};
    if (reply->status < 200 || reply->status > 299) continue;
    const json* results = member(reply->body, "results");
    if (!results || !results->is_array()) continue;
    for (const json& item : *results) books.push_back(book_of(item, *series_name, *id));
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
