// The maintenance commands: get_cache_stats over a store of 100,000 entries, and
// clear_all_genres over a 50,000-item library on the fake server on 127.0.0.1 (100 listing
// pages of 500 plus the empty 101st, the filter data twice and the purge; the command's 500 ms
// pause before the second look at the genre list is left out, so the figure is the work alone).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "cache/cache.h"
#include "commands/maintenance.h"
#include "fakes/abs.h"
#include "support/test_support.h"

namespace {

test_support::ScopedHome& home() {
  static test_support::ScopedHome h;
  return h;
}

void write_settings(const fakes::FakeAbs& fake) {
  test_support::write_server_settings(home(), fake.base_url(), fake.token(), fakes::FakeAbs::kDefaultLibrary);
}

void BM_GetCacheStats(benchmark::State& state) {
  home();
  const auto n = static_cast<int>(state.range(0));
  static const bool filled = [n] {
    for (int i = 0; i < n; ++i) {
      if (!cache::set_bytes("classify_book " + std::to_string(i), std::string(200, 'v')).ok()) return false;
    }
    return cache::CACHE_DB.get().value()->flush().ok();
  }();
  if (!filled) state.SkipWithError("could not fill the cache");
  const std::string want = std::to_string(n) + " cached entries";
  for (auto _ : state) {
    auto r = commands::maintenance::get_cache_stats();
    if (!r.ok() || *r != want) state.SkipWithError("wrong count");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_GetCacheStats)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_ClearAllGenres(benchmark::State& state) {
  fakes::FakeAbs fake;
  write_settings(fake);
  const auto n = static_cast<int>(state.range(0));
  const char* const kGenres[] = {"Fantasy", "Mystery", "Horror", "Romance", "Science Fiction", "History"};
  for (int i = 0; i < n; ++i) {
    fakes::AbsBook b;
    b.title = "Book " + std::to_string(i);
    b.authors = {"Author " + std::to_string(i % 997)};
    b.genres = {kGenres[i % 6], kGenres[(i / 6) % 6]};
    b.audio_files = 1;
    fake.add_book(b);
  }
  for (auto _ : state) {
    fake.enqueue("GET /api/libraries/:id/filterdata",
                 {.body = R"({"genres":["Fantasy","Mystery","Horror","Romance","Science Fiction","History","Old"]})"});
    auto r = commands::maintenance::clear_all_genres(std::chrono::milliseconds(0));
    if (!r.ok() || !r->starts_with("Successfully cleared 1 unused genres!")) state.SkipWithError("clear failed");
  }
  state.counters["requests"] = static_cast<double>(fake.request_count()) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ClearAllGenres)->Arg(50000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
