#include "validation/lookups.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "normalize/names.h"
#include "platform/text.h"

namespace {

namespace lookups = validation::lookups;

// Every key of every table, by table name.
std::map<std::string, std::vector<std::string_view>> all_keys() {
  std::map<std::string, std::vector<std::string_view>> out;
  auto add_set = [&](const char* name, const lookups::TextSet& t) {
    out[name].assign(t.rows().begin(), t.rows().end());
  };
  auto add_map = [&](const char* name, const lookups::TextMap& t) {
    for (const auto& [k, v] : t.rows()) out[name].push_back(k);
  };
  add_set("INVALID_AUTHORS", lookups::INVALID_AUTHORS);
  add_set("INVALID_SERIES", lookups::INVALID_SERIES);
  add_set("AUTHOR_AS_SERIES", lookups::AUTHOR_AS_SERIES);
  add_set("LONG_SERIES_ORPHANS", lookups::LONG_SERIES_ORPHANS);
  add_set("VALID_CHARACTER_SERIES", lookups::VALID_CHARACTER_SERIES);
  add_map("LONG_SERIES_SEQUENCE", lookups::LONG_SERIES_SEQUENCE);
  add_map("AUTHOR_CANONICAL", lookups::AUTHOR_CANONICAL);
  add_map("SERIES_CANONICAL", lookups::SERIES_CANONICAL);
  for (const auto& [k, v] : lookups::SERIES_OWNERSHIP.rows()) out["SERIES_OWNERSHIP"].push_back(k);
  return out;
}

TEST(Lookups, SizesAndKeyForm) {
  const std::map<std::string, std::size_t> want = {
      {"INVALID_AUTHORS", 38},       {"INVALID_SERIES", 104},     {"AUTHOR_AS_SERIES", 89},
      {"SERIES_OWNERSHIP", 69},      {"LONG_SERIES_SEQUENCE", 41}, {"LONG_SERIES_ORPHANS", 11},
      {"VALID_CHARACTER_SERIES", 55}, {"AUTHOR_CANONICAL", 118},   {"SERIES_CANONICAL", 126},
  };
  const auto keys = all_keys();
  ASSERT_EQ(keys.size(), want.size());
  for (const auto& [table, rows] : keys) {
    SCOPED_TRACE(table);
    EXPECT_EQ(rows.size(), want.at(table));
    for (std::string_view k : rows) {
      SCOPED_TRACE(k);
      EXPECT_TRUE(platform::text::is_valid_utf8(k));
      EXPECT_EQ(platform::text::to_lower(k), k);
      EXPECT_EQ(platform::text::trim(k), k);
    }
  }
}

TEST(Lookups, ExactMembership) {
  struct Case {
    const lookups::TextSet* table;
    std::string key;
    bool want;
  };
  const Case cases[] = {
      {&lookups::INVALID_AUTHORS, "unknown", true},
      {&lookups::INVALID_AUTHORS, "Unknown", false},
      {&lookups::INVALID_AUTHORS, " unknown", false},
      {&lookups::INVALID_AUTHORS, "", true},
      {&lookups::INVALID_SERIES, "", false},
      {&lookups::INVALID_AUTHORS, "n/a", true},
      {&lookups::INVALID_AUTHORS, "na", true},
      {&lookups::INVALID_SERIES, "n/a", true},
      {&lookups::INVALID_SERIES, "na", true},
      {&lookups::INVALID_AUTHORS, "n.a.", false},
      {&lookups::INVALID_SERIES, "n.a.", false},
      {&lookups::INVALID_AUTHORS, "phd", true},
      {&lookups::INVALID_AUTHORS, "various authors", true},
      {&lookups::INVALID_SERIES, "beginner", true},
      {&lookups::INVALID_SERIES, "box set", true},
      {&lookups::INVALID_SERIES, "new york times bestseller", true},
      {&lookups::INVALID_SERIES, "histories", true},
      {&lookups::INVALID_SERIES, "test", true},
      {&lookups::INVALID_SERIES, std::string(lookups::LITERARY_PRIZE), true},
      {&lookups::INVALID_SERIES, std::string(lookups::PLAYWRIGHT_MANGA_LINE), true},
      {&lookups::INVALID_SERIES, std::string(lookups::FOREIGN_EDITION_SERIES), true},
      {&lookups::INVALID_SERIES, "série noire", true},
      {&lookups::INVALID_SERIES, "SÉRIE NOIRE", false},
      {&lookups::AUTHOR_AS_SERIES, "jo nesbø", true},
      {&lookups::AUTHOR_AS_SERIES, "jo nesbo", true},
      {&lookups::AUTHOR_AS_SERIES, "dr. seuss", true},
      {&lookups::AUTHOR_AS_SERIES, "dr seuss", true},
      {&lookups::VALID_CHARACTER_SERIES, "jack reacher", true},
      {&lookups::VALID_CHARACTER_SERIES, "Jack Reacher", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(c.table->contains(c.key), c.want);
  }
}

TEST(Lookups, LongSeriesReadingOrder) {
  std::set<int> numbers;
  for (const auto& [title, number] : lookups::LONG_SERIES_SEQUENCE.rows()) {
    SCOPED_TRACE(title);
    ASSERT_FALSE(number.empty());
    ASSERT_TRUE(std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }));
    ASSERT_NE(number.front(), '0');
    numbers.insert(std::stoi(std::string(number)));
  }
  EXPECT_EQ(numbers.size(), 41u);
  EXPECT_EQ(*numbers.begin(), 1);
  EXPECT_EQ(*numbers.rbegin(), 41);

  EXPECT_EQ(lookups::LONG_SERIES_SEQUENCE.get("the colour of magic"), "1");
  EXPECT_EQ(lookups::LONG_SERIES_SEQUENCE.get("guards! guards!"), "8");
  EXPECT_EQ(lookups::LONG_SERIES_SEQUENCE.get("the shepherd's crown"), "41");
  EXPECT_EQ(lookups::LONG_SERIES_SEQUENCE.get("The Colour of Magic"), std::nullopt);
  EXPECT_EQ(lookups::LONG_SERIES_SEQUENCE.get(" the colour of magic"), std::nullopt);
  EXPECT_EQ(lookups::LONG_SERIES_SEQUENCE.get("the long earth"), std::nullopt);

  EXPECT_EQ(platform::text::to_lower(lookups::LONG_SERIES_DISPLAY_NAME), lookups::LONG_SERIES_NAME);
  // The sub-series names: the first eight are orphans, the ninth is not.
  for (std::size_t i = 0; i < lookups::LONG_SERIES_SUBSERIES.size(); ++i) {
    SCOPED_TRACE(lookups::LONG_SERIES_SUBSERIES[i]);
    EXPECT_EQ(lookups::LONG_SERIES_ORPHANS.contains(lookups::LONG_SERIES_SUBSERIES[i]), i < 8);
  }
}

// The owner rule of the readers: the lower-cased author contains one listed variant.
bool owner_accepts(std::string_view series, std::string_view author) {
  const auto* owners = lookups::SERIES_OWNERSHIP.get(series);
  if (owners == nullptr || owners->empty()) return true;
  std::string a = platform::text::to_lower(author);
  return std::any_of(owners->begin(), owners->end(),
                     [&](std::string_view v) { return a.find(v) != std::string::npos; });
}

TEST(Lookups, SeriesOwnership) {
  std::map<std::size_t, int> by_length;
  std::size_t variants = 0;
  for (const auto& [series, owners] : lookups::SERIES_OWNERSHIP.rows()) {
    SCOPED_TRACE(series);
    ++by_length[owners.size()];
    variants += owners.size();
    for (std::string_view v : owners) {
      EXPECT_EQ(platform::text::to_lower(v), v);
      EXPECT_EQ(platform::text::trim(v), v);
    }
  }
  EXPECT_EQ(by_length, (std::map<std::size_t, int>{{1, 51}, {2, 17}, {3, 1}}));
  EXPECT_EQ(variants, 88u);
  EXPECT_NE(lookups::SERIES_OWNERSHIP.get(lookups::LONG_SERIES_NAME), nullptr);

  struct Case {
    std::string series, author;
    bool want;
  };
  const Case cases[] = {
      {"jack reacher", "Lee Child", true},
      {"jack reacher", "Lee Child and Andrew Child", true},
      {"jack reacher", "James Patterson", false},
      {"harry hole", "Jo Nesbø", true},
      {"harry hole", "JO NESBO", true},
      {"fjällbacka", "Camilla Läckberg", true},
      {"fjällbacka", "Camilla Lackberg", true},
      {"in death", "Nora Roberts writing as J. D. Robb", true},
      {"in death", "J.D. Robb", true},
      {"in death", "Nora Roberts", false},
      {std::string(lookups::LONG_SERIES_NAME), "Terry Pratchett", true},
      {std::string(lookups::LONG_SERIES_NAME), "Stephen Baxter", false},
      {"harbor lights", "Jane Doe", true},  // no row: nothing to check
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.series + " / " + c.author);
    EXPECT_EQ(owner_accepts(c.series, c.author), c.want);
  }
}

// The canonical forms of a map: all but one of them appear, lower-cased, as a key, and each
// key that equals a lower-cased form maps to that form.
void check_canonical(const lookups::TextMap& table, std::size_t want_forms) {
  std::set<std::string_view> forms;
  for (const auto& [k, v] : table.rows()) forms.insert(v);
  EXPECT_EQ(forms.size(), want_forms);
  int without_key = 0;
  for (std::string_view form : forms) {
    SCOPED_TRACE(form);
    std::string lower = platform::text::to_lower(form);
    auto hit = table.get(lower);
    if (!hit) ++without_key;
    else EXPECT_EQ(*hit, form);
  }
  EXPECT_EQ(without_key, 1);
}

TEST(Lookups, AuthorCanonical) {
  check_canonical(lookups::AUTHOR_CANONICAL, 52);
  struct Case {
    std::string key;
    std::optional<std::string_view> want;
  };
  const Case cases[] = {
      {"j.r.r. tolkien", "J. R. R. Tolkien"},
      {"j. r. r. tolkien", "J. R. R. Tolkien"},
      {"jrr tolkien", "J. R. R. Tolkien"},
      {"j.r.r . tolkien", "J. R. R. Tolkien"},
      {"tj klune", "TJ Klune"},
      {"t.j. klune", "TJ Klune"},
      {"ursula le guin", "Ursula K. Le Guin"},
      {"jo nesbo", "Jo Nesbø"},
      {"jo nesbö", "Jo Nesbø"},
      {"don de lillo", "Don DeLillo"},
      {"yrsa sigurdardottir", "Yrsa Sigurðardóttir"},
      {"J.R.R. Tolkien", std::nullopt},
      {"jane doe", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(lookups::AUTHOR_CANONICAL.get(c.key), c.want);
  }
  for (const auto& [k, v] : lookups::AUTHOR_CANONICAL.rows()) {
    SCOPED_TRACE(v);
    EXPECT_TRUE(normalize::is_valid_author(v));
  }
}

TEST(Lookups, SeriesCanonical) {
  check_canonical(lookups::SERIES_CANONICAL, 56);
  const std::string long_name(lookups::LONG_SERIES_NAME);
  struct Case {
    std::string key;
    std::optional<std::string_view> want;
  };
  const Case cases[] = {
      {long_name, lookups::LONG_SERIES_DISPLAY_NAME},
      {"rincewind", lookups::LONG_SERIES_DISPLAY_NAME},
      {"\"city watch\"", lookups::LONG_SERIES_DISPLAY_NAME},
      {long_name + " - death", lookups::LONG_SERIES_DISPLAY_NAME},
      {"wheel of time", "The Wheel of Time"},
      {"a song of ice & fire", "A Song of Ice and Fire"},
      {"game of thrones", "A Song of Ice and Fire"},
      {"d.i. rebus", "Inspector Rebus"},
      {"di rebus", "Inspector Rebus"},
      {"harry potter #2", "Harry Potter"},
      {"the chronicles of narnia (publication order)", "The Chronicles of Narnia"},
      {"war of the roses", "Wars of the Roses"},
      {"téméraire", "Temeraire"},
      {"harbor lights", std::nullopt},
      {"Rincewind", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(lookups::SERIES_CANONICAL.get(c.key), c.want);
  }
}

TEST(Lookups, SeriesNameFixesAreLowerCaseKeys) {
  std::set<std::string_view> keys, names;
  for (const auto& [k, v] : lookups::SERIES_NAME_FIXES) {
    EXPECT_EQ(platform::text::to_lower(k), k);
    keys.insert(k);
    names.insert(v);
  }
  EXPECT_EQ(keys.size(), lookups::SERIES_NAME_FIXES.size());
  EXPECT_EQ(names.size(), 2u);
}

}  // namespace
