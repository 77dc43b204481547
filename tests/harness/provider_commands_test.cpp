// The custom provider commands end to end through the built quillane-harness binary, with HOME
// in a temporary folder and fake providers on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/provider.h"
#include "support/test_support.h"

namespace {

using nlohmann::json;

using test_support::HarnessRun;

// Runs `quillane-harness invoke name args` (no shell); the child inherits HOME from the test.
HarnessRun harness(const std::string& name, const json& args) {
  return test_support::run_harness(QP_HARNESS_BIN, name, args.dump());
}

TEST(ProviderCommandsThroughHarness, ErrorsListingAndRankedSearch) {
  REQUIRE_SESSION_BUS();
  // Each harness call is a separate process, so what one call saves can reach the next only
  // through storage outside the process, here under the temporary HOME.
  test_support::ScopedHome home;
  // The rows run in order and lean on the first: the reset puts goodreads in the list, which makes
  // adding it again fail. Ids are case-sensitive, so GoodReads is unknown rather than a duplicate.
  // Removing a missing provider succeeds, while toggling one fails.
  struct Case {
    std::string name;
    json args;
    int status;
    std::string result;
  } cases[] = {
      {"reset_providers_to_defaults", json::object(), 0, "null"},
      {"add_abs_agg_provider", {{"providerId", "goodreads"}}, 1, "Provider 'goodreads' already exists"},
      {"add_abs_agg_provider", {{"providerId", "GoodReads"}}, 1, "Unknown abs-agg provider: GoodReads"},
      {"toggle_provider", {{"providerId", "missing"}, {"enabled", true}}, 1, "Provider 'missing' not found"},
      {"remove_custom_provider", {{"providerId", "missing"}}, 0, "null"},
  };
  for (const auto& c : cases) {
    const HarnessRun r = harness(c.name, c.args);
    EXPECT_EQ(r.status, c.status) << c.name << " " << c.args;
    EXPECT_EQ(r.result, c.result) << c.name << " " << c.args;
  }

  const HarnessRun listed = harness("get_available_providers", json::object());
  ASSERT_EQ(listed.status, 0);
  std::vector<std::string> ids;
  for (const auto& p : json::parse(listed.result)) ids.push_back(p.at("id"));
  // ElementsAre fixes both order and number, so this also shows that the refused add and toggle
  // calls left no extra entry among the defaults.
  EXPECT_THAT(ids, testing::ElementsAre("goodreads", "hardcover", "storytel/language:en", "storytel/language:de",
                                        "librivox", "ardaudiothek", "audioteka/lang:pl", "bigfinish",
                                        "bookbeat/market:austria", "graphicaudio"));

  fakes::FakeProvider fake;
  const json matches = json::array({{{"title", "Tides of Amber"}}});
  // All three providers return the same title, so the ranking cannot come from a better match, and
  // provider_name tells the results apart.
  fake.set("low", {matches, fakes::ProviderMode::Matches, "tok-low", std::chrono::milliseconds(0)});
  fake.set("high/a", {matches, fakes::ProviderMode::BareArray, "tok-a", std::chrono::milliseconds(0)});
  fake.set("high/b", {matches, fakes::ProviderMode::Matches, std::nullopt, std::chrono::milliseconds(0)});
  // The token is a json value rather than a string so that nullptr can be passed and becomes a
  // JSON null.
  auto entry = [&](const char* name, const char* id, int priority, json token) {
    return json{{"name", name},       {"provider_id", id}, {"base_url", fake.base_url()},
                {"auth_token", token}, {"enabled", true},   {"priority", priority}};
  };
  // Low comes first in the saved list but last in the expected result: priority 90 goes before 50,
  // and the two entries at 90 keep their order from here.
  const json providers = json::array({entry("Low", "low", 50, "tok-low"), entry("High A", "high/a", 90, "tok-a"),
                                      entry("High B", "high/b", 90, nullptr)});
  const HarnessRun saved = harness("set_custom_providers", {{"providers", providers}});
  ASSERT_EQ(saved.status, 0) << saved.result;
  const HarnessRun found = harness("search_all_custom_providers", {{"title", "Tides of Amber"}, {"author", ""}});
  ASSERT_EQ(found.status, 0) << found.result;
  std::vector<std::string> names;
  for (const auto& r : json::parse(found.result)) names.push_back(r.at("provider_name"));
  EXPECT_THAT(names, testing::ElementsAre("High A", "High B", "Low"));
}

}  // namespace
