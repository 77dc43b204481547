// The harness's `serve` (one process, called over HTTP like the page in a browser) and the cover
// thumbnails through it, against the fake Audiobookshelf server on 127.0.0.1. Means over kCalls
// calls each, all in the same run.
//
// The clients set TCP_NODELAY as browsers do (otherwise the client's own small writes wait for
// acknowledgements and every kept-alive call pays ~40 ms whatever the server does).
//
// BM_ServeKeptAlive: a call that does nothing (cancel_scan) on a fresh connection each time,
// and the same call on one kept-alive connection; the kept-alive call should cost no more.
// BM_CoverThumbnails: get_cover_for_group with thumbnail for kCalls server books never shown
// (cold: the server's small picture is fetched and cached), then again (warm: from the cache),
// against the bridge alone (the do-nothing call on the same kept-alive connection) and a direct
// fetch of the same small pictures from the fake with a plain client.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "commands/covers.h"
#include "fakes/abs.h"
#include "platform/http.h"
#include "support/served_harness.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kCalls = 200;

double since_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Mean milliseconds of one POST /invoke/<name> per argument on `client`; false in *ok when a call
// did not answer 200.
double mean_call_ms(httplib::Client& client, const std::string& token, const std::string& name,
                    const std::vector<json>& args, bool* ok) {
  const auto start = std::chrono::steady_clock::now();
  for (const json& a : args) {
    auto res = client.Post(("/invoke/" + name).c_str(), {{"Authorization", "Bearer " + token}}, a.dump(),
                           "application/json");
    if (!res || res->status != 200) *ok = false;
  }
  return since_ms(start) / static_cast<double>(args.size());
}

void write_settings(const test_support::ScopedHome& home, const fakes::FakeAbs& abs) {
  const fs::path dir = home.data_home() / "Quillane";
  fs::create_directories(dir);
  std::ofstream(dir / "config.json") << json{{"abs_base_url", abs.base_url()}, {"abs_api_token", abs.token()},
                                             {"abs_library_id", fakes::FakeAbs::kDefaultLibrary},
                                             {"openai_api_key", ""}, {"librarything_dev_key", ""},
                                             {"backup_tags", true}, {"genre_enforcement", true},
                                             {"custom_providers", json::array()}}
                                            .dump();
}

void BM_ServeKeptAlive(benchmark::State& state) {
  test_support::ScopedHome home;
  test_support::ServedHarness served;
  if (!served.start(QP_HARNESS_BIN)) {
    state.SkipWithError("serve did not start");
    return;
  }
  const std::vector<json> args(kCalls, json::object());
  for (auto _ : state) {
    bool ok = true;
    const auto start = std::chrono::steady_clock::now();
    for (const json& a : args) {
      httplib::Client fresh("127.0.0.1", served.port());
      fresh.set_tcp_nodelay(true);
      auto res = fresh.Post("/invoke/cancel_scan", {{"Authorization", "Bearer " + served.token()}}, a.dump(),
                            "application/json");
      if (!res || res->status != 200) ok = false;
    }
    const double fresh_ms = since_ms(start) / kCalls;
    httplib::Client kept("127.0.0.1", served.port());
    kept.set_keep_alive(true);
    kept.set_tcp_nodelay(true);
    const double kept_ms = mean_call_ms(kept, served.token(), "cancel_scan", args, &ok);
    if (!ok) state.SkipWithError("a call failed");
    state.counters["fresh_ms"] = fresh_ms;
    state.counters["kept_alive_ms"] = kept_ms;
    state.counters["kept_minus_fresh_ms"] = kept_ms - fresh_ms;
  }
}
BENCHMARK(BM_ServeKeptAlive)->Iterations(1)->UseRealTime();

void BM_CoverThumbnails(benchmark::State& state) {
  test_support::ScopedHome home;
  fakes::FakeAbs abs;
  std::vector<std::string> ids;
  for (int i = 0; i < kCalls; ++i) {
    fakes::AbsBook b;
    b.title = "Book " + std::to_string(i);
    b.authors = {"Mara Quell"};
    b.has_cover = true;
    ids.push_back(abs.add_book(b));
  }
  write_settings(home, abs);
  test_support::ServedHarness served;
  if (!served.start(QP_HARNESS_BIN)) {
    state.SkipWithError("serve did not start");
    return;
  }
  if (served.call("import_from_abs", {{"request", nullptr}}).first != 200) {  // the books become server books
    state.SkipWithError("import failed");
    return;
  }
  std::vector<json> covers, nothing(kCalls, json::object());
  for (const auto& id : ids) covers.push_back({{"groupId", id}, {"thumbnail", true}});
  auto direct_client = platform::http::make_client({});
  for (auto _ : state) {
    bool ok = true;
    httplib::Client kept("127.0.0.1", served.port());
    kept.set_keep_alive(true);
    kept.set_tcp_nodelay(true);
    const double bridge_ms = mean_call_ms(kept, served.token(), "cancel_scan", nothing, &ok);
    auto start = std::chrono::steady_clock::now();
    for (const auto& id : ids) {
      platform::http::Request r;
      r.url = abs.base_url() + "/api/items/" + id + "/cover?width=" + std::to_string(commands::covers::kThumbnailWidth) +
              "&format=webp";
      auto res = platform::http::send(direct_client.value(), r);
      if (!res || res->status != 200) ok = false;
    }
    const double direct_ms = since_ms(start) / kCalls;
    const double cold_ms = mean_call_ms(kept, served.token(), "get_cover_for_group", covers, &ok);
    const double warm_ms = mean_call_ms(kept, served.token(), "get_cover_for_group", covers, &ok);
    if (!ok) state.SkipWithError("a call failed");
    state.counters["bridge_ms"] = bridge_ms;
    state.counters["direct_ms"] = direct_ms;
    state.counters["cold_ms"] = cold_ms;
    state.counters["warm_ms"] = warm_ms;
    state.counters["cold_over_bridge_plus_direct"] = cold_ms / (bridge_ms + direct_ms);
    state.counters["warm_over_bridge"] = warm_ms / bridge_ms;
  }
}
BENCHMARK(BM_CoverThumbnails)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
