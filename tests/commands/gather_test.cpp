// The external-data gathering in process, against the fake Audiobookshelf server, the fake custom
// provider, and the Open Library and Google Books fakes: the record filled from each source,
// the events, the completion order and the bound on books in flight.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/gather.h"
#include "fakes/abs.h"
#include "fakes/googlebooks.h"
#include "fakes/openlibrary.h"
#include "fakes/provider.h"
#include "platform/json_record.h"
#include "support/test_support.h"

namespace {

using commands::gather::GatheredBookData;
using commands::gather::GatherRequest;
using nlohmann::json;
using namespace std::chrono_literals;

// A provider fixture answering these matches.
fakes::ProviderFixture matches(json list) {
  fakes::ProviderFixture f;
  f.matches = std::move(list);
  return f;
}

// Collects the "gather-progress" payloads in emission order.
struct Events {
  std::mutex mu;
  std::vector<json> payloads;
  events::Window window() {
    // The sink holds a plain pointer to this object, so the object must outlive every window it
    // hands out. Events of other names are dropped.
    return std::make_shared<const events::Sink>(events::Sink{[this](std::string_view name, const std::string& p) {
      std::lock_guard lock(mu);
      if (name == events::kGatherProgress) payloads.push_back(json::parse(p));
    }});
  }
};

// The members are built before SetUp runs, so the addresses of the fakes are known when they are
// put into the environment and the settings.
class Gather : public testing::Test {
 protected:
  void SetUp() override {
    setenv("QUILLANE_OPENLIBRARY_URL", ol_.base_url().c_str(), 1);
    setenv("QUILLANE_GOOGLEBOOKS_URL", gb_.base_url().c_str(), 1);
    settings_.abs_base_url = abs_.base_url();
    settings_.abs_api_token = abs_.token();
    // Off has the highest priority but is disabled, so any value of its own in a record would show
    // that the flag was ignored.
    settings_.custom_providers = {{"High", "high", provider_.base_url(), std::nullopt, true, 90},
                                  {"Off", "off", provider_.base_url(), std::nullopt, false, 95},
                                  {"Low", "low", provider_.base_url(), std::nullopt, true, 10}};
    provider_.set("high", {});
    provider_.set("low", {});
    provider_.set("off", {});
  }
  void TearDown() override {
    unsetenv("QUILLANE_OPENLIBRARY_URL");
    unsetenv("QUILLANE_GOOGLEBOOKS_URL");
  }
  commands::gather::GatherBatchResponse run(const std::vector<GatherRequest>& books) {
    // The last argument receives a duration and returns at once, so pauses requested through it
    // cost the tests no time.
    return commands::gather::gather_external_data(books, settings_, events_.window(),
                                                  [](std::chrono::milliseconds) {});
  }

  fakes::FakeAbs abs_;
  fakes::FakeProvider provider_;
  fakes::FakeOpenLibrary ol_;
  fakes::FakeGoogleBooks gb_;
  config::Config settings_ = config::Config::defaults();
  Events events_;
};

// Every source states a different year (2019, 1961, 1962, 1958 and 1959), so each year in the
// record can be traced to where it came from.
TEST_F(Gather, EveryFieldFromItsSource) {
  // Two series are given, and only the first, "Ember" with sequence "2", reaches the record.
  abs_.set_book_search("audible",
                       {{{"title", "Ember Road"},
                         {"subtitle", "A Tale"},
                         {"author", "Ilsa Varden"},
                         {"narrator", "Sam Reed"},
                         {"publishedYear", "2019"},
                         {"description", "Server text."},
                         {"series", {{{"series", "Ember"}, {"sequence", "2"}}, {{"series", "Other"}, {"sequence", "9"}}}}}},
                       "Ember Road");
  provider_.set("high", matches({{{"title", "Ember Road"}, {"isbn", ""}, {"description", "High text."},
                                      {"publishedYear", "1961"}}}));
  provider_.set("off", matches({{{"title", "Ember Road"}, {"genres", {"Horror"}}, {"asin", "B0OFF"}}}));
  // Low fills only what High left out: asin, genres and narrator. Its isbn, description and 1962
  // lose to the values High has set.
  provider_.set("low", matches({{{"title", "Ember Road"}, {"isbn", "978-1"}, {"asin", "B0LOW"},
                                     {"description", "Low text."}, {"genres", {"Fantasy", "Drama"}},
                                     {"narrator", "Low Reader"}, {"publishedYear", "1962"}}}));
  // Open Library gives a bare year, so the date is filled up to 1958-01-01. Google Books gives a
  // full date, from which the year 1959 is taken.
  ol_.set_default_docs({{{"title", "Ember Road"}, {"author_name", {"Ilsa Varden"}}, {"first_publish_year", 1958}}});
  gb_.set_default_volumes({{{"title", "Ember Road"}, {"authors", {"Ilsa Varden"}}, {"publishedDate", "1959-04-02"}}});

  const auto r = run({{"b1", "Ember Road", "Ilsa Varden"}});
  // Compared as text: the 19 keys in their order.
  using ordered = nlohmann::ordered_json;
  // The ordered type keeps the keys as written here; plain json would sort them, and the text
  // comparison could not check their order.
  const ordered want = {{"id", "b1"},
                     {"abs_title", "Ember Road"},
                     {"abs_author", "Ilsa Varden"},
                     {"abs_subtitle", "A Tale"},
                     {"abs_series", "Ember"},
                     {"abs_sequence", "2"},
                     {"abs_narrator", "Sam Reed"},
                     {"abs_year", "2019"},
                     {"abs_description", "Server text."},
                     {"isbn", ""},  // set by the higher provider, even empty, never replaced
                     {"asin", "B0LOW"},
                     {"provider_year", "1961"},
                     {"provider_description", "High text."},
                     {"provider_genres", {"Fantasy", "Drama"}},
                     {"provider_narrator", "Low Reader"},
                     {"ol_year", "1958"},
                     {"ol_date", "1958-01-01"},
                     {"gb_year", "1959"},
                     {"gb_date", "1959-04-02"}};
  EXPECT_EQ(platform::json::to_text(r), (ordered{{"results", {want}}, {"total", 1}}).dump());
  EXPECT_EQ(events_.payloads, (std::vector<json>{{{"current", 1}, {"total", 1}, {"title", "Ember Road"}}}));
}

TEST_F(Gather, UnknownBookAndEmptySeries) {
  // The match has a title, an author and an empty series list, which must leave series and
  // sequence null and not as empty strings.
  abs_.set_book_search("audible", {{{"title", "Known Title"}, {"author", "A. Writer"}, {"series", json::array()}}},
                       "Known Title");
  const auto r = run({{"u1", "Nobody Knows This", "No One"}, {"k1", "Known Title", "A. Writer"}});
  ASSERT_EQ(r.total, 2u);
  ASSERT_EQ(r.results.size(), 2u);
  // Results come in finishing order, so the checks go by the book's id and not by its position.
  for (const GatheredBookData& d : r.results) {
    const json j = json::parse(platform::json::to_text(d));
    // A field without a value is still present, as null, or as an empty array for the genres.
    EXPECT_EQ(j.size(), 19u);
    for (const auto& [key, value] : j.items()) {
      if (key == "id") continue;
      if (key == "provider_genres") {
        EXPECT_EQ(value, json::array());
      } else if (d.id == "k1" && (key == "abs_title" || key == "abs_author")) {
        EXPECT_TRUE(value.is_string()) << key;
      } else {
        EXPECT_TRUE(value.is_null()) << d.id << " " << key;
      }
    }
  }
  // A book that no source knows is reported as progress too.
  EXPECT_EQ(events_.payloads.size(), 2u);
}

TEST_F(Gather, EventsCountInEmissionOrderAndResultsInFinishingOrder) {
  // The book whose Open Library request came first is answered last, the last one first: each
  // answer is let go only after the book answered before it has finished.
  fakes::FakeOpenLibrary slow;
  // Replaces the address set by SetUp before the run starts; TearDown removes the variable.
  setenv("QUILLANE_OPENLIBRARY_URL", slow.base_url().c_str(), 1);
  for (int i = 0; i < 3; ++i) slow.api().enqueue({.body = R"({"docs": []})", .content_type = "application/json", .hold = true});
  // Needs its own thread because run() returns only when all books are done, and none can finish
  // while its answer is held.
  std::jthread release([&] {
    slow.api().wait_for_requests(3);
    for (std::size_t finished = 0; finished < 3; ++finished) {
      slow.api().release_latest();
      // Waits for the event of the book just released before letting the next one go. With
      // finished at 0 it waits for the first event, with 1 for the second; otherwise two books
      // could finish in either order.
      test_support::eventually([&] {
        std::lock_guard lock(events_.mu);
        return events_.payloads.size() > finished;
      });
    }
  });
  // Requests reach the fake in an order the test cannot fix, so the answers are keyed by arrival;
  // what is checked is that events count 1, 2, 3 and name the books in result order.
  const auto r = run({{"a", "Alpha", ""}, {"b", "Beta", ""}, {"c", "Gamma", ""}});
  // Joined before the events are read, as the checks below take no lock.
  release.join();
  ASSERT_EQ(r.results.size(), 3u);
  ASSERT_EQ(events_.payloads.size(), 3u);
  const std::map<std::string, std::string> titles = {{"a", "Alpha"}, {"b", "Beta"}, {"c", "Gamma"}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(events_.payloads[i].at("current"), i + 1);
    EXPECT_EQ(events_.payloads[i].at("total"), 3);
    EXPECT_EQ(events_.payloads[i].at("title"), titles.at(r.results[i].id));
  }
  // The book whose request arrived first waited longest and finished last.
  const std::string first_q = slow.api().requests().at(0).param("q").value();
  // The query is the title, a blank and the author. The authors are empty here, so the blank is
  // left at the end, as in "Alpha ".
  EXPECT_EQ(first_q, titles.at(r.results[2].id) + " ");
}

TEST_F(Gather, AtMostTwentyFiveBooksInFlight) {
  // The delay makes requests overlap; with instant answers the peak could stay at one and the
  // bound would go untested.
  ol_.api().set_latency(40ms);
  std::vector<GatherRequest> books;
  // Sixty books are more than twice the bound, so a run without a limit could go well past it.
  for (int i = 0; i < 60; ++i) books.push_back({"id" + std::to_string(i), "Book " + std::to_string(i), "A. Writer"});
  const auto r = run(books);
  EXPECT_EQ(r.results.size(), 60u);
  EXPECT_EQ(ol_.api().request_count(), 60u);
  EXPECT_LE(ol_.api().peak_in_flight(), commands::gather::kGatherInFlight);
  // Shows only that books are gathered side by side. The full 25 is not demanded, because how many
  // overlap depends on the machine.
  EXPECT_GE(ol_.api().peak_in_flight(), 2u);
  EXPECT_EQ(events_.payloads.size(), 60u);
}

}  // namespace
