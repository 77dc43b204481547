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
