// cache::get and cache::set from 25 threads at once on a store of 100,000 entries (book
// records of about 400 bytes, in a fresh HOME). Reports throughput (items_per_second, wall
// clock, all threads together) and the 99th-percentile latency of one call (p99_us).
// BM_CacheGet runs first, while nothing is buffered, so its gets all read the database.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "cache/cache.h"
#include "scanner/types.h"
#include "support/test_support.h"

namespace {

constexpr int kEntries = 100000;
constexpr int kThreads = 25;

std::string key_of(int i) { return "book_/library/Author " + std::to_string(i % 997) + "/Title " + std::to_string(i); }

scanner::types::BookMetadata book_of(int i) {
  scanner::types::BookMetadata b;
  b.title = "Title " + std::to_string(i);
  b.author = "Author " + std::to_string(i % 997);
  b.genres = {"Fantasy", "Adventure"};
  b.tags = {"epic", "dragons", "long"};
  b.description = std::string(240, 'd');
  b.runtime_minutes = 600 + i % 300;
  b.year = "2001";
  return b;
}

// One fresh store with kEntries entries, made before the first benchmark runs.
void populate() {
  static test_support::ScopedHome* home = [] {
    auto* h = new test_support::ScopedHome();
    for (int i = 0; i < kEntries; ++i) (void)cache::set(key_of(i), book_of(i));
    (void)cache::entry_count();  // commits the write-back buffer
    return h;
  }();
  (void)home;
}

// Latencies of all threads of one run; thread 0 reports the percentile once all are in.
struct Latencies {
  std::mutex mu;
  std::vector<double> all;
  std::atomic<int> arrived{0};
};

void report(benchmark::State& state, Latencies& lat, std::vector<double>& mine) {
  {
    std::lock_guard<std::mutex> lock(lat.mu);
    lat.all.insert(lat.all.end(), mine.begin(), mine.end());
  }
  lat.arrived.fetch_add(1);
  if (state.thread_index() != 0) return;
  while (lat.arrived.load() < state.threads()) std::this_thread::yield();
  std::lock_guard<std::mutex> lock(lat.mu);
  if (!lat.all.empty()) {
    auto p99 = lat.all.begin() + static_cast<std::ptrdiff_t>(lat.all.size() * 99 / 100);
    std::nth_element(lat.all.begin(), p99, lat.all.end());
    state.counters["p99_us"] = *p99;
  }
  lat.all.clear();
  lat.arrived.store(0);
}

// Runs op(i) in the timed loop with a random entry index; write_every > 0 makes every n-th
// call a set instead of a get.
template <class Op>
void run(benchmark::State& state, Latencies& lat, Op op) {
  populate();
  std::mt19937 rng(static_cast<unsigned>(state.thread_index()) * 7919u + 1u);
  std::uniform_int_distribution<int> pick(0, kEntries - 1);
  std::vector<double> mine;
  mine.reserve(1 << 16);
  std::int64_t n = 0;
  for (auto _ : state) {
    int i = pick(rng);
    auto t0 = std::chrono::steady_clock::now();
    op(i, n);
    auto t1 = std::chrono::steady_clock::now();
    mine.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    ++n;
  }
  state.SetItemsProcessed(n);
  report(state, lat, mine);
}

void BM_CacheGet(benchmark::State& state) {
  static Latencies lat;
  std::int64_t misses = 0;
  run(state, lat, [&](int i, std::int64_t) {
    auto v = cache::get<scanner::types::BookMetadata>(key_of(i));
    if (!v) ++misses;
    benchmark::DoNotOptimize(v);
  });
  if (misses) state.SkipWithError("a stored entry was missing");
}

void BM_CacheSet(benchmark::State& state) {
  static Latencies lat;
  run(state, lat, [&](int i, std::int64_t) {
    if (!cache::set(key_of(i), book_of(i)).ok()) state.SkipWithError("set failed");
  });
}

// Nine gets of stored entries to one set of a new entry, the mix of a batch that finds most
// answers cached and stores the rest; the gets read the database while commits land.
void BM_CacheMixed(benchmark::State& state) {
  static Latencies lat;
  const std::string fresh = "new_" + std::to_string(state.thread_index()) + "_";
  run(state, lat, [&](int i, std::int64_t n) {
    if (n % 10 == 9) {
      (void)cache::set(fresh + std::to_string(n), book_of(i));
    } else {
      benchmark::DoNotOptimize(cache::get<scanner::types::BookMetadata>(key_of(i)));
    }
  });
}

BENCHMARK(BM_CacheGet)->Threads(kThreads)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_CacheSet)->Threads(kThreads)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_CacheMixed)->Threads(kThreads)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_CacheGet)->Threads(1)->UseRealTime()->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
