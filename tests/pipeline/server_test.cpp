// The pipeline's reads from the Audiobookshelf server (one item's details and the series context),
// against the fake server in the forms the real server sends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fakes/abs.h"
#include "pipeline/context.h"
#include "pipeline/gather.h"
#include "pipeline/types.h"

namespace {

using namespace pipeline;
using testing::ElementsAre;

class PipelineServer : public testing::Test {
 protected:
  void SetUp() override {
    config::Config c;
    c.abs_base_url = fake_.base_url();
    c.abs_api_token = fake_.token();
    c.abs_library_id = fakes::FakeAbs::kDefaultLibrary;
    auto made = MetadataPipeline::make(c);
    ASSERT_TRUE(made.ok()) << made.error();
    pipeline_.emplace(std::move(made).value());
  }
  std::string add(const std::string& title, std::vector<std::string> narrators,
                  std::vector<std::pair<std::string, std::optional<std::string>>> series) {
    fakes::AbsBook b;
    b.title = title;
    b.authors = {"Robert Jordan", "Brandon Sanderson"};
    b.narrators = std::move(narrators);
    b.series = std::move(series);
    return fake_.add_book(b);
  }

  fakes::FakeAbs fake_;
  std::optional<MetadataPipeline> pipeline_;
};

// Item details carry narrators as plain strings and sequences as strings or null.
TEST_F(PipelineServer, ItemDetailsInTheServersForm) {
  struct Case {
    std::vector<std::string> narrators;
    std::vector<std::pair<std::string, std::optional<std::string>>> series;
    std::vector<SeriesEntry> want_series;
  } cases[] = {
      {{"Kate Reading", "Michael Kramer"}, {{"The Wheel of Time", "12"}, {"Saga", "2.5"}},
       {{"The Wheel of Time", "12"}, {"Saga", "2.5"}}},
      {{"Kate Reading"}, {{"Saga", std::nullopt}}, {{"Saga", std::nullopt}}},
      {{}, {}, {}},
  };
  for (const Case& c : cases) {
    const std::string id = add("The Gathering Storm", c.narrators, c.series);
    auto got = gather::fetch_abs_metadata(*pipeline_, id);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->title, "The Gathering Storm");
    EXPECT_THAT(got->authors, ElementsAre("Robert Jordan", "Brandon Sanderson"));
    EXPECT_EQ(got->narrators, c.narrators);
    EXPECT_EQ(got->series, c.want_series);
  }
  // A bad token: the server's plain-text 401.
  auto c = pipeline_->config;
  c.abs_api_token = "wrong";
  auto other = MetadataPipeline::make(c);
  ASSERT_TRUE(other.ok());
  auto refused = gather::fetch_abs_metadata(*other, fake_.item_ids(fakes::FakeAbs::kDefaultLibrary).front());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "ABS returned status 401 Unauthorized");
}

// The series context pages through the series listing with a limit; a series the library does
// not hold finds nothing through the listing filter either (it filters by series id).
TEST_F(PipelineServer, SeriesContextFromTheServer) {
  add("Book Two", {"N"}, {{"Saga", "2"}});
  add("Book One", {"N"}, {{"Saga", "1"}, {"Other", "7"}});
  add("Loose Book", {"N"}, {});
  struct Case {
    std::vector<std::string> names;
    std::vector<SeriesContextBook> want;
  } cases[] = {
      {{"saga"},
       {{"Book One", "Robert Jordan, Brandon Sanderson", "Saga", "1"},
        {"Book Two", "Robert Jordan, Brandon Sanderson", "Saga", "2"}}},
      {{"Missing"}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(context::fetch_series_context(*pipeline_, c.names), c.want) << c.names.front();
  }
  for (const auto& r : fake_.requests()) {
    if (r.path.ends_with("/series")) {
      EXPECT_EQ(r.param("limit"), std::to_string(context::kSeriesPageSize));
    }
  }
}

// A book's position is in its listing "seriesName", which joins "Name #seq" entries with ", ":
// the searched series is found there whole, even when its name holds a comma or begins another
// series' name.
TEST_F(PipelineServer, SeriesPositionsFromTheJoinedListingText) {
  add("Harvest", {}, {{"Blood, Salt", "3"}});
  add("Sowing", {}, {{"Salt Roads", "4"}, {"Salt", std::nullopt}});
  add("Reaping", {}, {{"Salt", "1.5"}, {"Blood, Salt", "1"}});
  struct Case {
    std::string name;
    std::vector<SeriesContextBook> want;  // sorted by title
  } cases[] = {
      {"Salt", {{"Reaping", "Robert Jordan, Brandon Sanderson", "Salt", "1.5"},
                {"Sowing", "Robert Jordan, Brandon Sanderson", "Salt", std::nullopt}}},
      {"blood, salt", {{"Harvest", "Robert Jordan, Brandon Sanderson", "Blood, Salt", "3"},
                       {"Reaping", "Robert Jordan, Brandon Sanderson", "Blood, Salt", "1"}}},
      {"Salt Roads", {{"Sowing", "Robert Jordan, Brandon Sanderson", "Salt Roads", "4"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(context::fetch_series_context(*pipeline_, {c.name}), c.want) << c.name;
}

// When the series listing does not hold the series, the items listing is filtered by the
// series' id (from the filter data) in base64, percent-encoded; the position comes from the
// series object the filtered listing puts on each item.
TEST_F(PipelineServer, SeriesFallbackFiltersItemsBySeriesId) {
  const std::string one = add("Lantern", {}, {{"Tidewater Chronicles", "1"}});
  const std::string two = add("Salt Roads", {}, {{"Tidewater Chronicles", "2.5"}});
  add("Elsewhere", {}, {{"Other", "1"}});
  // An id whose base64 holds "+" and "=": sent unencoded, the server would read "+" as a blank.
  for (const std::string& id : {one, two}) {
    nlohmann::json item = *fake_.item(id);
    item["media"]["metadata"]["series"][0]["id"] = "ser~~~~";
    fake_.add_item(item);
  }
  fake_.script("GET /api/libraries/:id/series", {.body = R"({"results":[],"total":0})"});

  const std::vector<SeriesContextBook> want = {
      {"Lantern", "Robert Jordan, Brandon Sanderson", "Tidewater Chronicles", "1"},
      {"Salt Roads", "Robert Jordan, Brandon Sanderson", "Tidewater Chronicles", "2.5"}};
  EXPECT_EQ(context::fetch_series_context(*pipeline_, {"tidewater chronicles"}), want);
  std::vector<std::string> filters;
  for (const auto& r : fake_.requests())
    if (r.path.ends_with("/items")) filters.push_back(r.query);
  EXPECT_THAT(filters, ElementsAre("filter=series.c2Vyfn5%2Bfg%3D%3D"));

  // The filter data cannot be read: the name is skipped with the search's error text.
  fake_.script("GET /api/libraries/:id/filterdata", {.body = "not json"});
  auto failed = context::fetch_series_via_search(*pipeline_, "Tidewater Chronicles");
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error(), testing::StartsWith("Parse failed: "));
}

}  // namespace
