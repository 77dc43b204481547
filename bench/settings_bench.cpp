// config::save_config and Config::load of a settings record with many provider tokens, against
// the Secret Service of the session (run under tools/with-session.sh), in a fresh HOME. Every
// save changes one token, so the keyring's item is really rewritten each time.
#include <benchmark/benchmark.h>

#include <string>

#include "config/config.h"
#include "support/test_support.h"

namespace {

config::Config with_tokens(int providers) {
  config::Config c = config::Config::defaults();
  c.abs_api_token = "server-token";
  c.custom_providers.clear();
  for (int i = 0; i < providers; ++i) {
    c.custom_providers.push_back({"Provider " + std::to_string(i), "provider-" + std::to_string(i), "https://p.test",
                                  "token-" + std::to_string(i), true, i});
  }
  return c;
}

void BM_SaveThenLoad(benchmark::State& state) {
  if (!test_support::has_session_bus()) {
    state.SkipWithError("no session bus; run under tools/with-session.sh");
    return;
  }
  test_support::ScopedHome home;
  config::Config c = with_tokens(static_cast<int>(state.range(0)));
  int round = 0;
  for (auto _ : state) {
    c.abs_api_token = "server-token-" + std::to_string(++round);
    auto saved = config::save_config(c);
    auto loaded = config::Config::load();
    if (!saved.ok() || !loaded.ok() || loaded.value() != c) {
      state.SkipWithError("save or load failed");
      return;
    }
  }
}
BENCHMARK(BM_SaveThenLoad)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
