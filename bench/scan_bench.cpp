// scan_library in normal mode over 1,000 book folders that no source knows, with the loopback
// fake of the OpenAI API answering every request after 200 ms. Each group makes two model calls
// (the search clean-up and the enrichment), so with the default worker limit of 20 groups the
// floor is 1,000 x 2 x 200 ms / 20 = 20 s. Reported: wall time, the floor, the peak number of
// model requests in flight (the worker limit when the fan-out is full) and the request count.
//
// BM_ScanLibraryCachedLookups/<ms>: scan_library over 50,000 files in 5,000 folders whose
// look-ups are cached (as a first scan leaves them), so that each book costs its cover search
// (three server providers asked at once, the fake server answering after <ms> with no cover) and
// the reading of its ten files. In the same round a plain client sends the very requests the
// scan sent, at the scan's concurrency (20 books x 3 providers), to the same fake. Reported: the
// scan's wall time, the plain client's, their ratio, the floor (requests x latency / 60) and the
// scan's ratio to it, and the pool threads started during the scan.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>
#include <vector>

#include "cache/cache.h"
#include "commands/scan.h"
#include "fakes/abs.h"
#include "fakes/audible.h"
#include "fakes/openai.h"
#include "platform/http.h"
#include "platform/tasks.h"
#include "scanner/collector.h"
#include "scanner/processor/book_group.h"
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

constexpr int kFolders = 5000;  // QP_BENCH_FOLDERS overrides, for a quick look
constexpr int kFilesPerFolder = 10;
constexpr std::size_t kSearchConcurrency = 20 * 3;  // books at once x providers asked at once
constexpr const char* kCoverSearch = "GET /api/search/covers";

// Sends each target (path and query) to base with the token, `concurrency` at once on one
// client; the wall seconds.
double plain_client(const std::string& base, const std::string& token, const std::vector<std::string>& targets,
                    std::size_t concurrency) {
  platform::http::Options options;
  options.max_idle_per_host = concurrency;
  auto client = platform::http::make_client(options);
  std::atomic<std::size_t> next{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < concurrency; ++t) {
    threads.emplace_back([&] {
      for (std::size_t i; (i = next++) < targets.size();) {
        platform::http::Request r;
        r.url = base + targets[i];
        r.headers.push_back({"Authorization", "Bearer " + token});
        (void)platform::http::send(client.value(), r);
      }
    });
  }
  for (auto& t : threads) t.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ScanLibraryCachedLookups(benchmark::State& state) {
  const auto latency = std::chrono::milliseconds(state.range(0));
  test_support::ScopedHome home;
  test_support::TempDir dir;
  cache::testing::reopen();
  fakes::FakeAbs abs;
  const fs::path settings = home.data_home() / "Quillane";
  fs::create_directories(settings);
  std::ofstream(settings / "config.json")
      << nlohmann::json{{"abs_base_url", abs.base_url()}, {"abs_api_token", abs.token()},
                        {"abs_library_id", fakes::FakeAbs::kDefaultLibrary}, {"openai_api_key", ""},
                        {"librarything_dev_key", ""}, {"backup_tags", true}, {"genre_enforcement", true},
                        {"custom_providers", nlohmann::json::array()}}
             .dump();
  const fs::path lib = dir.path() / "Library";
  const char* folders_env = std::getenv("QP_BENCH_FOLDERS");
  const int folders = folders_env ? std::atoi(folders_env) : kFolders;
  for (int f = 0; f < folders; ++f) {
    const fs::path book = lib / ("Author " + std::to_string(f / 50)) / ("The Title " + std::to_string(f));
    fs::create_directories(book);
    for (int t = 0; t < kFilesPerFolder; ++t)
      std::ofstream(book / ("0" + std::to_string(t) + " - Chapter " + std::to_string(t + 1) + ".mp3")) << "ID3";
  }
  auto scan = [&] { return commands::scan::scan_library({lib.string()}, false, std::string("normal"), std::nullopt, false); };
  // The look-ups of every book are in the cache, as a first scan leaves them.
  for (const auto& g : scanner::collector::collect_and_group_files({lib.string()})) {
    scanner::types::BookMetadata m;
    m.title = g.group_name;
    m.author = "Mara Quell";
    (void)cache::set("book_" + scanner::processor::folder_key(g), m);
  }
  abs.set_latency(kCoverSearch, latency);
  for (auto _ : state) {
    const std::size_t before = abs.request_count(kCoverSearch);
    const std::size_t threads_before = platform::tasks::threads_started();
    const auto start = std::chrono::steady_clock::now();
    auto result = scan();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::size_t threads = platform::tasks::threads_started() - threads_before;
    if (!result.ok()) {
      state.SkipWithError(result.error().c_str());
      break;
    }
    std::vector<std::string> targets;
    const auto sent = abs.requests();
    for (std::size_t i = 0; i < sent.size(); ++i)
      if (sent[i].path == "/api/search/covers") targets.push_back(sent[i].target);
    targets.erase(targets.begin(), targets.begin() + static_cast<std::ptrdiff_t>(before));
    const double plain = plain_client(abs.base_url(), abs.token(), targets, kSearchConcurrency);
    const double floor = static_cast<double>(targets.size()) * static_cast<double>(latency.count()) / 1000.0 /
                         static_cast<double>(kSearchConcurrency);
    state.counters["scan_s"] = wall;
    state.counters["plain_s"] = plain;
    state.counters["scan_over_plain"] = wall / plain;
    state.counters["floor_s"] = floor;
    state.counters["scan_over_floor"] = floor > 0 ? wall / floor : 0;
    state.counters["requests"] = static_cast<double>(targets.size());
    state.counters["thread_starts"] = static_cast<double>(threads);
  }
}

BENCHMARK(BM_ScanLibraryCachedLookups)->Arg(0)->Arg(20)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
