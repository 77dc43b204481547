// What a push sends for a book compared with what the server holds: only the members that
// differ, names one entry per person, series as the whole list the book states.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/abs_held.h"
#include "platform/json_record.h"
#include "support/test_support.h"

namespace {

namespace abs = commands::abs;
using nlohmann::json;
using scanner::types::BookMetadata;
using scanner::types::SeriesInfo;

// The push rule's table, shared with the page's test of its push dialog.
nlohmann::json rule_table() {
  auto parsed = platform::json::parse(test_support::read_file(QP_TEST_DATA_DIR "/push_rule_cases.json"));
  EXPECT_TRUE(parsed.ok()) << parsed.error();
  return parsed.ok() ? *parsed : json::object();
}

// `base` with the keys of `set` laid over it; a null removes the key.
json laid_over(json base, const json& set) {
  for (const auto& [k, v] : set.items()) {
    if (v.is_null())
      base.erase(k);
    else
      base[k] = v;
  }
  return base;
}

abs::KnownNames names_of(const json& list) {
  abs::KnownNames out;
  for (const auto& n : list) out.insert(n.get<std::string>());
  return out;
}

TEST(SplitNames, TheSharedTable) {
  const json table = rule_table();
  ASSERT_FALSE(table.value("names", json::array()).empty());
  for (const auto& c : table.at("names")) {
    const std::string text = c.at("text").get<std::string>();
    EXPECT_EQ(abs::split_names(text, names_of(c.at("known"))), c.at("want").get<std::vector<std::string>>()) << text;
  }
}

TEST(MediaChanges, TheSharedTableOfBookKindsAndEdits) {
  const json table = rule_table();
  ASSERT_FALSE(table.value("cases", json::array()).empty());
  for (const auto& c : table.at("cases")) {
    const std::string kind = c.at("kind").get<std::string>();
    SCOPED_TRACE(kind + ": " + c.at("what").get<std::string>());
    auto book = platform::json::read<BookMetadata>(laid_over(table.at("books").at(kind), c.at("set")));
    auto held = platform::json::read<abs::ServerValues>(laid_over(table.at("held"), c.value("held_set", json::object())));
    ASSERT_TRUE(book.ok()) << book.error();
    ASSERT_TRUE(held.ok()) << held.error();
    const auto k = kind == "server" ? abs::BookKind::Server : abs::BookKind::Local;
    const abs::KnownNames known = names_of(c.value("known", json::array()));
    const abs::MediaChanges changes = abs::media_changes(*book, *held, k, known);
    EXPECT_EQ(changes.body, c.at("want"));
    EXPECT_EQ(changes.empty(), c.at("want").empty());
    // Once the server took the update, the same book has nothing left to send.
    const abs::MediaChanges again = abs::media_changes(*book, changes.after, k, known);
    EXPECT_TRUE(again.empty()) << again.body;
  }
}

// What the server holds for one book, with the values that the usual clean-up would change.
abs::ServerValues held() {
  abs::ServerValues v;
  v.title = "Salt Roads";
  v.description = "Themes: tides\n\nA harbour story.";
  v.authors = {"Lukas Brenner, Jr."};
  v.narrators = {"Jonah Pell", "Ada Rusk"};
  return v;
}

// The book as the import gives it to the page.
BookMetadata loaded() {
  BookMetadata m;
  m.title = "Salt Roads";
  m.description = "Themes: tides\n\nA harbour story.";
  m.author = "Lukas Brenner, Jr.";
  m.authors = {"Lukas Brenner, Jr."};
  m.narrator = "Jonah Pell, Ada Rusk";
  m.narrators = {"Jonah Pell", "Ada Rusk"};
  return m;
}

TEST(MediaChanges, TheServerStoresAnEmptyTextAsNull) {
  BookMetadata book = loaded();
  abs::ServerValues server = held();
  book.subtitle = "";
  EXPECT_TRUE(abs::media_changes(book, server, abs::BookKind::Server).empty());  // "" and null are the same to the server
  server.subtitle = "Old";
  const auto changes = abs::media_changes(book, server, abs::BookKind::Server);
  EXPECT_EQ(changes.body, (json{{"metadata", {{"subtitle", ""}}}}));
  EXPECT_FALSE(changes.after.subtitle);
}

TEST(ServerValues, RememberedPerServerAndItem) {
  abs::forget_server_values();
  abs::remember_server_values("http://a", "li_1", held());
  EXPECT_TRUE(abs::remembered_server_values("http://a", "li_1"));
  EXPECT_FALSE(abs::remembered_server_values("http://b", "li_1"));
  EXPECT_FALSE(abs::remembered_server_values("http://a", "li_2"));
  abs::ServerValues later = held();
  later.title = "Salt Roads (2nd ed.)";
  abs::remember_server_values("http://a", "li_1", later);
  EXPECT_EQ(abs::remembered_server_values("http://a", "li_1")->title, "Salt Roads (2nd ed.)");
  abs::forget_server_values();
  EXPECT_FALSE(abs::remembered_server_values("http://a", "li_1"));
}

}  // namespace

namespace {

// The members the bulk reader keeps, worked out on the value tree: what kept_of_batch_answer
// must give without decoding the text.
json kept_members(const json& answer) {
  if (!answer.is_object()) return answer;
  json out = json::object();
  if (!answer.contains("libraryItems")) return out;
  const json& items = answer["libraryItems"];
  if (!items.is_array()) {
    out["libraryItems"] = items;
    return out;
  }
  out["libraryItems"] = json::array();
  for (const json& item : items) {
    if (!item.is_object()) {
      out["libraryItems"].push_back(item);
      continue;
    }
    json kept = json::object();
    for (const char* key : {"id", "tags"})
      if (item.contains(key)) kept[key] = item[key];
    if (item.contains("media")) {
      const json& media = item["media"];
      if (!media.is_object()) {
        kept["media"] = media;
      } else {
        kept["media"] = json::object();
        for (const char* key : {"metadata", "tags"})
          if (media.contains(key)) kept["media"][key] = media[key];
      }
    }
    out["libraryItems"].push_back(kept);
  }
  return out;
}

}  // namespace

// A bulk answer is mostly audio files, chapters and library files that the reader never looks
// at: they are passed over without being decoded, and what is kept reads as it did in the whole.
TEST(BulkAnswer, OnlyTheReadMembersAreKept) {
  const std::string expanded = R"({"libraryItems":[
    {"id":"li_1","ino":"9","libraryFiles":[{"metadata":{"path":"/a/b \"c\" {d} [e].mp3","ext":".mp3","note":"a quote, then brackets \"]}\" inside"}}],
     "media":{"id":"m1","metadata":{"title":"Tides \\ of \"Amber\"","authors":[{"id":"a1","name":"Ada Quill"}],
       "series":[{"id":"s1","name":"Harbor","sequence":"2.5"}],"explicit":false,"subtitle":"\\\"}{"},
       "coverPath":null,"tags":["own","{tag}"],
       "audioFiles":[{"index":1,"duration":12.5e2,"chapters":[],"metaTags":{"tagTitle":"]}],"}}],
       "chapters":[{"id":0,"start":0,"end":-1.5E-3,"title":"Chapter \u00e9 \ud83d\ude00"}]},
     "tags":["item tag"],"size":1024},
    {"id":"li_2","media":{"metadata":{"title":"Plain"}}},
    {"media":null,"id":"li_3"},
    "not an item",
    {"id":"li_4","media":["odd"],"isMissing":true}
  ],"total":5})";
  struct Case {
    std::string name;
    std::string text;
  };
  const Case cases[] = {
      {"expanded items with brackets and quotes inside skipped texts", expanded},
      {"no items", R"({"libraryItems":[]})"},
      {"no list at all", R"({"error":"none"})"},
      {"a list given as null", R"({"libraryItems":null})"},
      {"blanks everywhere", " {\n\t\"libraryItems\" : [ { \"id\" : \"x\" , \"media\" : { } } ] } \n"},
      {"an empty object", "{}"},
      {"a key written with escapes is kept", R"({"libraryItems":[{"\u0069d":"li_9","other":1}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto kept = abs::kept_of_batch_answer(c.text);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(json::parse(*kept), kept_members(json::parse(c.text)));
  }
  // The skipped members are gone from the text itself, not only from its reading.
  const std::string kept = abs::kept_of_batch_answer(expanded).value();
  for (const char* gone : {"audioFiles", "chapters", "libraryFiles", "coverPath", "\"total\""})
    EXPECT_EQ(kept.find(gone), std::string::npos) << gone;
}

// A text whose structure is broken is not kept in part: the caller reads it whole and reports
// the fault, as it did before anything was passed over.
TEST(BulkAnswer, BrokenTextIsLeftToTheReader) {
  const char* broken[] = {
      "",
      "[]",
      R"({"libraryItems":[{"id":"li_1"})",
      R"({"libraryItems":[{"id":"li_1","audioFiles":[{"a":1}}]}]})",
      R"({"libraryItems":[{"id":"li_1","chapters":"never ends}]})",
      R"({"libraryItems":[{"id":"li_1","size":tru}]})",
      R"({"libraryItems":[{"id":"li_1","size":}]})",
      R"({"libraryItems":[{"id":"li_1"}]} trailing)",
      "{\"libraryItems\":[{\"id\":\"li_1\",\"path\":\"a\tb\"}]}",
      R"({"libraryItems":[{"id" "li_1"}]})",
  };
  for (const char* text : broken) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(abs::kept_of_batch_answer(text).has_value());
  }
}
