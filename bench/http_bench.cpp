// Round trips through the HTTP client against a loopback server: one caller reusing its
// connection, and 25 callers at once sharing one client.
#include <benchmark/benchmark.h>

#include "fakes/loopback.h"
#include "platform/fanout.h"
#include "platform/http.h"

namespace {

// Builds and starts the echo server on the first call and returns the same one afterwards. The
// pointer is never deleted, so no destructor stops the server at exit.
fakes::LoopbackServer& server() {
  static fakes::LoopbackServer* s = [] {
    auto* srv = new fakes::LoopbackServer;
    // The route is registered before start(), so no request can arrive ahead of it.
    srv->server().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.body, "application/json");
    });
    srv->start();
    return srv;
  }();
  return *s;
}

void BM_SequentialKeepAlive(benchmark::State& state) {
  // Made once outside the timed loop, so its set-up is not measured and later sends can reuse the
  // connection.
  auto client = platform::http::make_client({}).value();
  auto req = platform::http::json_request("POST", server().url("/echo"), R"({"prompt":"hello"})");
  for (auto _ : state) {
    auto res = platform::http::send(client, req);
    if (!res.ok() || res->status != 200) state.SkipWithError("request failed");
  }
}
BENCHMARK(BM_SequentialKeepAlive)->UseRealTime();

void BM_FanOut25(benchmark::State& state) {
  auto client = platform::http::make_client({}).value();
  auto req = platform::http::json_request("POST", server().url("/echo"), R"({"prompt":"hello"})");
  std::vector<int> items(1000);
  for (auto _ : state) {
    std::size_t failed = 0;
    platform::fan_out(items, 25, [&](int) { return platform::http::send(client, req); },
                      [&](std::size_t, platform::Result<platform::http::Response> r) { failed += !r.ok(); });
    if (failed) state.SkipWithError("requests failed");
  }
  // One iteration is a batch of 1,000 requests: the reported time is per batch, the item rate per
  // request.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(items.size()));
}
BENCHMARK(BM_FanOut25)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
