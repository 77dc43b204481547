// scan_library in normal mode over 1,000 book folders that no source knows, with the loopback
// fake of the OpenAI API answering every request after 200 ms. Each group makes two model calls
// (the search clean-up and the enrichment), so with the default worker limit of 20 groups the
// floor is 1,000 x 2 x 200 ms / 20 = 20 s. Reported: wall time, the floor, the peak number of
// model requests in flight (the worker limit when the fan-out is full) and the request count.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "cache/cache.h"
#include "commands/scan.h"
#include "fakes/audible.h"
#include "fakes/openai.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kGroups = 1000;
constexpr std::size_t kWorkers = 20;  // the metadata kind's base under the "balanced" preset
constexpr int kCallsPerGroup = 2;
constexpr auto kLatency = 200ms;
constexpr double kFloorSeconds = kGroups * kCallsPerGroup * 0.200 / kWorkers;
constexpr const char* kKey = "sk-bench-0123456789abcdef";

void BM_ScanLibraryNormal(benchmark::State& state) {
  test_support::ScopedHome home;
  test_support::TempDir dir;
  cache::testing::reopen();
  fakes::FakeOpenAi openai{kKey};
  fakes::FakeAudible site;
  openai.set_default({.text = "{}", .delay = kLatency});
  setenv("QUILLANE_OPENAI_URL", openai.base_url().c_str(), 1);
  setenv("QUILLANE_AUDIBLE_URL", site.base_url().c_str(), 1);
  const fs::path settings = home.data_home() / "Quillane";
  fs::create_directories(settings);
  std::ofstream(settings / "config.json")
      << nlohmann::json{{"abs_base_url", ""},        {"abs_api_token", ""},     {"abs_library_id", ""},
                        {"openai_api_key", kKey},    {"librarything_dev_key", ""}, {"backup_tags", true},
                        {"genre_enforcement", true}, {"custom_providers", nlohmann::json::array()}}
             .dump();
  const fs::path lib = dir.path() / "Library";
  for (int i = 0; i < kGroups; ++i) {
    const fs::path book = lib / ("Writer " + std::to_string(i) + " - Unknown Book " + std::to_string(i));
    fs::create_directories(book);
    std::ofstream(book / "01.mp3") << "ID3";
  }
  std::size_t groups = 0;
  for (auto _ : state) {
    state.PauseTiming();
    (void)cache::clear();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    auto result = commands::scan::scan_library({lib.string()}, false, std::string("normal"), std::nullopt, false);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!result.ok()) {
      state.SkipWithError(result.error().c_str());
      break;
    }
    groups = nlohmann::json::parse(result.value()).at("total_groups").get<std::size_t>();
    state.counters["wall_s"] = wall;
  }
  state.counters["floor_s"] = kFloorSeconds;
  state.counters["groups"] = static_cast<double>(groups);
  state.counters["peak_in_flight"] = static_cast<double>(openai.peak_in_flight());
  state.counters["model_requests"] = static_cast<double>(openai.request_count());
  unsetenv("QUILLANE_OPENAI_URL");
  unsetenv("QUILLANE_AUDIBLE_URL");
}

BENCHMARK(BM_ScanLibraryNormal)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
