// The default provider list as the page receives it, through the built quillane-harness binary
// with HOME in a temporary folder: this build's aggregator address is a placeholder that never
// resolves, so no default provider is on.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "build_settings.h"
#include "config/config.h"
#include "support/test_support.h"

namespace {

using nlohmann::json;

TEST(DefaultProviders, OffWhileTheAggregatorAddressCannotResolve) {
  REQUIRE_SESSION_BUS();
  ASSERT_FALSE(config::aggregator_configured(build_settings::kAggregatorUrl))
      << "this test is for a build without an aggregator address";
  test_support::ScopedHome home;
  struct Case {
    const char* command;
    const char* list;  // the command giving the list afterwards
  } cases[] = {
      {"get_config", nullptr},
      {"reset_providers_to_defaults", "get_custom_providers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = test_support::run_harness(QP_HARNESS_BIN, c.command, "{}");
    ASSERT_EQ(r.status, 0) << r.result;
    if (c.list) {
      r = test_support::run_harness(QP_HARNESS_BIN, c.list, "{}");
      ASSERT_EQ(r.status, 0) << r.result;
    }
    const json got = json::parse(r.result);
    const json& list = got.is_array() ? got : got.at("custom_providers");
    ASSERT_EQ(list.size(), 6u) << got.dump();
    for (const json& p : list) {
      EXPECT_EQ(p.at("base_url"), build_settings::kAggregatorUrl);
      EXPECT_EQ(p.at("enabled"), false) << p.dump();
    }
  }
}

}  // namespace
