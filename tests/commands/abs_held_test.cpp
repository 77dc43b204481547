// What a push sends for a book compared with what the server holds: only the members that
// differ, names one entry per person, the server's other series kept.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/abs_held.h"

namespace {

namespace abs = commands::abs;
using nlohmann::json;
using scanner::types::BookMetadata;
using scanner::types::SeriesInfo;

TEST(SplitNames, SeparatorsAndKnownNames) {
  struct Case {
    std::string text;
    std::vector<std::string> known;
    std::vector<std::string> want;
  } cases[] = {
      {" , Ann Leckie &,Bob  ,, Cy & ", {}, {"Ann Leckie", "Bob", "Cy"}},
      {"Lukas Brenner, Jr.", {}, {"Lukas Brenner", "Jr."}},
      {"Lukas Brenner, Jr.", {"Lukas Brenner, Jr."}, {"Lukas Brenner, Jr."}},
      {"Kim Lo & Lukas Brenner, Jr., Ada Rusk", {"Lukas Brenner, Jr."}, {"Kim Lo", "Lukas Brenner, Jr.", "Ada Rusk"}},
      {"Salt, Sea and Sky, Other", {"Salt, Sea and Sky"}, {"Salt, Sea and Sky", "Other"}},
      {"  ", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(abs::split_names(c.text, c.known), c.want) << c.text;
}

// What the server holds for one book, with the values that the usual clean-up would change.
abs::ServerValues held() {
  abs::ServerValues v;
  v.title = "Salt Roads";
  v.description = "Themes: tides\n\nA harbour story.";
  v.published_year = "2004";
  v.authors = {"Lukas Brenner, Jr."};
  v.narrators = {"Jonah Pell", "Ada Rusk"};
  v.series = {{"Salt, Sea and Sky", "2", std::nullopt}, {"Tidewater Chronicles", "Book 2.5", std::nullopt}};
  v.genres = {"Steampunk", "Fantasy"};
  v.tags = {"🚀-fun", "noir-ish"};
  return v;
}

// The book as the import gives it to the page.
BookMetadata loaded() {
  BookMetadata m;
  m.title = "Salt Roads";
  m.description = "Themes: tides\n\nA harbour story.";
  m.year = "2004";
  m.author = "Lukas Brenner, Jr.";
  m.authors = {"Lukas Brenner, Jr."};
  m.narrator = "Jonah Pell, Ada Rusk";
  m.narrators = {"Jonah Pell", "Ada Rusk"};
  m.series = "Salt, Sea and Sky";
  m.sequence = "2";
  m.all_series = {{"Salt, Sea and Sky", "2", std::nullopt}, {"Tidewater Chronicles", "Book 2.5", std::nullopt}};
  m.genres = {"Steampunk", "Fantasy"};
  m.tags = {"🚀-fun", "noir-ish"};
  return m;
}

TEST(MediaChanges, OnlyWhatDiffersFromTheServer) {
  struct Case {
    const char* what;
    void (*edit)(BookMetadata&);
    json want;
  } cases[] = {
      {"untouched", [](BookMetadata&) {}, json::object()},
      {"a caller that leaves optional texts, genres and tags out",
       [](BookMetadata& m) {
         m.description.reset();
         m.year.reset();
         m.genres.clear();
         m.tags.clear();
       },
       json::object()},
      {"one subtitle", [](BookMetadata& m) { m.subtitle = "A Novella"; },
       {{"metadata", {{"subtitle", "A Novella"}}}}},
      {"a cleared description is sent empty", [](BookMetadata& m) { m.description = ""; },
       {{"metadata", {{"description", ""}}}}},
      {"an empty title is never sent", [](BookMetadata& m) { m.title = ""; }, json::object()},
      {"a typed author beside a known one",
       [](BookMetadata& m) { m.author = "Lukas Brenner, Jr. & Kim Lo"; },
       {{"metadata", {{"authors", {{{"id", "new-1"}, {"name", "Lukas Brenner, Jr."}}, {{"id", "new-2"}, {"name", "Kim Lo"}}}}}}}},
      {"a third narrator typed",
       [](BookMetadata& m) { m.narrator = "Jonah Pell, Ada Rusk, Kim Lo"; },
       {{"metadata", {{"narrators", {"Jonah Pell", "Ada Rusk", "Kim Lo"}}}}}},
      {"a run's narrator list", [](BookMetadata& m) {
         m.narrators = {"Rusk, Ada"};
         m.narrator = "Rusk, Ada";
       },
       {{"metadata", {{"narrators", {"Rusk, Ada"}}}}}},
      {"the series list edited the way the editor does",
       [](BookMetadata& m) {
         m.series = "Salt and Sky";
         m.sequence = "3";
         m.all_series = {{"Salt and Sky", "3", std::nullopt}, {"Tidewater Chronicles", "Book 2.5", std::nullopt}};
       },
       {{"metadata", {{"series", {{{"name", "Salt and Sky"}, {"sequence", "3"}}, {{"name", "Tidewater Chronicles"}, {"sequence", "Book 2.5"}}}}}}}},
      {"a series text without a list takes the first held one's place",
       [](BookMetadata& m) {
         m.all_series.clear();
         m.series = "Salt and Sky";
         m.sequence.reset();
       },
       {{"metadata", {{"series", {{{"name", "Salt and Sky"}}, {{"name", "Tidewater Chronicles"}, {"sequence", "Book 2.5"}}}}}}}},
      {"a run's list without the other series keeps them",
       [](BookMetadata& m) { m.all_series = {{"Salt, Sea and Sky", "2.0", std::nullopt}}; },
       {{"metadata", {{"series", {{{"name", "Salt, Sea and Sky"}, {"sequence", "2.0"}}, {{"name", "Tidewater Chronicles"}, {"sequence", "Book 2.5"}}}}}}}},
      {"no series at all: none kept",
       [](BookMetadata& m) {
         m.all_series.clear();
         m.series.reset();
       },
       {{"metadata", {{"series", json::array()}}}}},
      {"nameless entries only: nothing the server could take",
       [](BookMetadata& m) { m.all_series = {{" ", "1", std::nullopt}}; }, json::object()},
      {"genres and tags a run changed",
       [](BookMetadata& m) {
         m.genres = {"Fantasy"};
         m.tags = {"🚀-fun", "dna:pacing:slow"};
       },
       {{"metadata", {{"genres", {"Fantasy"}}}}, {"tags", {"🚀-fun", "dna:pacing:slow"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BookMetadata book = loaded();
    c.edit(book);
    const abs::MediaChanges changes = abs::media_changes(book, held());
    EXPECT_EQ(changes.body, c.want);
    EXPECT_EQ(changes.empty(), c.want.empty());
    // Once the server took the update, the same book has nothing left to send.
    EXPECT_TRUE(abs::media_changes(book, changes.after).empty()) << abs::media_changes(book, changes.after).body;
  }
}

TEST(MediaChanges, TheServerStoresAnEmptyTextAsNull) {
  BookMetadata book = loaded();
  abs::ServerValues server = held();
  book.subtitle = "";
  EXPECT_TRUE(abs::media_changes(book, server).empty());  // "" and null are the same to the server
  server.subtitle = "Old";
  const auto changes = abs::media_changes(book, server);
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
