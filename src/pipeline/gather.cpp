/*
 * Reduces a server item's JSON and a provider's search match to the same SourceData form, so that
 * later stages can weigh them alike. The server path runs from the HTTP request through the JSON
 * parser into parse_abs_item, which reads keys through member and string_member, so that a value
 * of the wrong type ends as a missing one. Whatever stops that path earlier comes back as an error
 * text. The provider path has no error result and simply yields fewer sources. No function keeps
 * state between calls.
 */
#include "pipeline/gather.h"

#include <cmath>
#include <cstdint>
#include <utility>

#include "platform/http.h"
#include "platform/json_record.h"
#include "platform/text.h"

namespace pipeline::gather {

namespace {

using nlohmann::json;
namespace http = platform::http;

constexpr std::uint8_t kAbsConfidence = 85;
constexpr std::uint8_t kProviderConfidence = 75;

// An empty text counts as absent, so a value from here is either missing or has at least one
// character. The title is read with string_member instead and may be an empty text.
std::optional<std::string> non_empty_string(const json& object, const char* key) {
  auto s = string_member(object, key);
  if (s && s->empty()) return std::nullopt;
  return s;
}

// "authors" as a list of named objects, else the one-name fallback key. With `plain_names`, a
// list element may also be the name itself: the server sends narrators as plain strings.
std::vector<std::string> people(const json& meta, const char* list_key, const char* name_key,
                                bool plain_names = false) {
  std::vector<std::string> out;
  // An array under list_key settles the answer even when it is empty: "authors": [] next to
  // "authorName": "X" gives no author. The name key is read only when the list is missing or of
  // another type.
  if (const json* list = member(meta, list_key); list && list->is_array()) {
    for (const json& e : *list) {
      // Without plain_names a string element falls through to string_member, which finds no "name"
      // in a value that is no object, so the element is skipped.
      if (plain_names && e.is_string()) {
        out.push_back(e.get<std::string>());
      } else if (auto name = string_member(e, "name")) {
        out.push_back(std::move(*name));
      }
    }
    return out;
  }
  if (auto name = string_member(meta, name_key)) out.push_back(std::move(*name));
  return out;
}

// A whole decimal year from a JSON number; numbers with a fraction part give none.
std::optional<std::string> year_text(const json& meta) {
  const json* v = member(meta, "publishedYear");
  if (!v) return std::nullopt;
  if (v->is_string()) return v->get<std::string>();
  // The unsigned test must come first, because the library's is_number_integer is true for
  // unsigned values too. 1999 gives "1999", while 1999.0 is stored as floating point and gives
  // none.
  if (v->is_number_unsigned()) return std::to_string(v->get<std::uint64_t>());
  if (v->is_number_integer()) return std::to_string(v->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

// The pointer leads into the caller's JSON, so it must not outlive or be used after a change to
// that value. A key holding JSON null gives a pointer to that null, not a null pointer.
const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const json& object, const char* key) {
  const json* v = member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::string> sequence_text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  // Whole numbers take the same path through double, which holds them exactly up to 2^53.
  if (value.is_number()) return platform::text::shortest_decimal(value.get<double>());
  return std::nullopt;
}

SourceData parse_abs_item(const json& item) {
  const json* meta = nullptr;
  std::vector<std::string> tags;
  // Tags are read beside "metadata" under "media", so the short form brings none.
  if (const json* media = member(item, "media")) {
    meta = member(*media, "metadata");
    if (const json* list = member(*media, "tags"); list && list->is_array())
      for (const json& t : *list)
        if (t.is_string()) tags.push_back(t.get<std::string>());
  } else {
    meta = member(item, "metadata");
  }
  // The item itself serves as the metadata when neither place has any. With "media" present but no
  // "metadata" in it, a top-level "metadata" is not tried.
  if (!meta) meta = &item;

  SourceData s = SourceData::make("abs_api", kAbsConfidence);
  s.title = string_member(*meta, "title");
  s.subtitle = non_empty_string(*meta, "subtitle");
  s.authors = people(*meta, "authors", "authorName");
  s.narrators = people(*meta, "narrators", "narratorName", /*plain_names=*/true);
  if (const json* list = member(*meta, "series"); list && list->is_array()) {
    for (const json& e : *list) {
      auto name = string_member(e, "name");
      // A position without a name cannot be placed in any series, so the whole entry is dropped.
      if (!name) continue;
      const json* seq = member(e, "sequence");
      s.series.push_back({std::move(*name), seq ? sequence_text(*seq) : std::nullopt});
    }
  } else if (auto name = string_member(*meta, "seriesName")) {
    const json* seq = member(*meta, "seriesSequence");
    s.series.push_back({std::move(*name), seq ? sequence_text(*seq) : std::nullopt});
  }
  if (const json* genres = member(*meta, "genres"); genres && genres->is_array()) {
    for (const json& g : *genres)
      if (g.is_string()) s.genres.push_back(g.get<std::string>());
  }
  s.description = non_empty_string(*meta, "description");
  s.publisher = non_empty_string(*meta, "publisher");
  s.year = year_text(*meta);
  s.isbn = non_empty_string(*meta, "isbn");
  s.asin = non_empty_string(*meta, "asin");
  s.language = non_empty_string(*meta, "language");
  s.tags = std::move(tags);
  // The id belongs to the item, not to its metadata. The result is a path without the server's
  // base URL: id "ab1" gives "/api/items/ab1/cover".
  if (auto id = string_member(item, "id")) s.cover_url = "/api/items/" + http::encode_path_segment(*id) + "/cover";
  return s;
}

platform::Result<SourceData> fetch_abs_metadata(const MetadataPipeline& pipeline, const std::string& item_id) {
  const config::Config& c = pipeline.config;
  if (c.abs_base_url.empty()) return platform::Err{"No ABS base URL configured"};
  if (c.abs_api_token.empty()) return platform::Err{"No ABS API token configured"};
  http::Request request;
  request.url = c.abs_base_url + "/api/items/" + http::encode_path_segment(item_id);
  request.headers.push_back({"Authorization", "Bearer " + c.abs_api_token});
  request.max_body_bytes = http::kMaxJsonBody;
  auto sent = http::send(pipeline.client, request);
  if (!sent) return platform::Err{"ABS request failed: " + sent.error()};
  const int status = sent.value().status;
  // The status is checked before parsing, so the body of an error answer is never read as an item.
  if (status < 200 || status > 299) return platform::Err{"ABS returned status " + http::status_line(status)};
  auto parsed = platform::json::parse(sent.value().body);
  if (!parsed) return platform::Err{"Failed to parse ABS response: " + parsed.error()};
  return parse_abs_item(parsed.value());
}

SourceData custom_provider_result_to_source_data(const custom_providers::CustomProviderResult& r) {
  SourceData s = SourceData::make(r.provider_name, kProviderConfidence);
  s.title = r.title;
  s.subtitle = r.subtitle;
  s.description = r.description;
  s.publisher = r.publisher;
  s.isbn = r.isbn;
  s.asin = r.asin;
  s.language = r.language;
  s.year = r.published_year;
  s.cover_url = r.cover;
  // A provider gives one author text, which becomes one list entry even if it names several
  // people.
  if (r.author) s.authors.push_back(*r.author);
  if (r.narrator) s.narrators.push_back(*r.narrator);
  s.genres = r.genres;
  for (const auto& e : r.series)
    if (e.series) s.series.push_back({*e.series, e.sequence});
  return s;
}

std::vector<SourceData> fetch_custom_providers(const config::Config& settings, const std::string& title,
                                               const std::string& author) {
  std::vector<SourceData> out;
  for (const auto& result : custom_providers::search_custom_providers(settings, title, author)) {
    SourceData s = custom_provider_result_to_source_data(result);
    if (s.has_data()) out.push_back(std::move(s));
  }
  return out;
}

}  // namespace pipeline::gather
