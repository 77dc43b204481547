// The members that a book match from the server's own search and one from a custom metadata
// provider share: both answer in the server's metadata-provider form. Read leniently: a member
// of another JSON type is absent.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/json_lookup.h"

namespace book_match {

// Reads into `match` (optional text members title, subtitle, author, narrator, publisher,
// published_year, description, cover, isbn, asin, language and optional whole-number duration)
// from an object. The year comes from "publishedYear" when the object has that key, whatever
// its value, and from `year_fallback_key` otherwise.
template <class Match>
void read_shared_fields(const nlohmann::json& object, Match& match, std::string_view year_fallback_key) {
  using platform::json::text_member;
  match.title = text_member(object, "title");
  match.subtitle = text_member(object, "subtitle");
  match.author = text_member(object, "author");
  match.narrator = text_member(object, "narrator");
  match.publisher = text_member(object, "publisher");
  match.published_year =
      text_member(object, object.contains("publishedYear") ? std::string_view("publishedYear") : year_fallback_key);
  match.description = text_member(object, "description");
  match.cover = text_member(object, "cover");
  match.isbn = text_member(object, "isbn");
  match.asin = text_member(object, "asin");
  match.language = text_member(object, "language");
  match.duration = platform::json::unsigned_member(object, "duration");
}

}  // namespace book_match
