// The item cache: the search_cached_items command over 50,000 cached items (latency of one call
// of its body, reply text included; p50_ms and p99_ms counters), and refresh_cache of a
// 10,000-item library from the fake server on 127.0.0.1 (listing pages of 100, then one detail
// request per item, 10 at a time, as the real server's short listing needs).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "abs_cache/cache.h"
#include "commands/abs_cache.h"
#include "fakes/abs.h"
#include "main/invoke.h"

namespace {

constexpr int kCached = 50000;

// The index expressions below take i % 16, so this list has to keep at least 16 words; a shorter
// one would be read past its end.
const char* const kWords[] = {"Ember", "Tide", "Glass", "Crown", "Shadow", "River", "Stone", "Winter",
                              "Lantern", "Harbor", "Ashen", "Velvet", "Iron", "Hollow", "Silver", "Thorn"};

// Builds item i from its number alone, so the data is the same on each run. For i = 42 the path is
// "/audiobooks/Author 42/Book 42", the title "The Ashen of Glass 42" (words 10 and 2), and the
// series "Stone Cycle" (42 / 7 = 6), present because 42 divides by 3.
abs_cache::CachedAbsItem cached(int i) {
  abs_cache::CachedAbsItem it;
  it.id = "li_" + std::to_string(i);
  it.path = "/audiobooks/Author " + std::to_string(i % 997) + "/Book " + std::to_string(i);
  it.metadata.title = std::string("The ") + kWords[i % 16] + " of " + kWords[(i / 16) % 16] + " " + std::to_string(i);
  // The name has no space before its number, unlike the folder in the path. The text of the
  // "AUTHOR NAME42" query therefore occurs, in another case, in author names but not in paths; it
  // is also the start of Author Name420 to Author Name429.
  it.metadata.authors = {{"au_" + std::to_string(i % 997), "Author Name" + std::to_string(i % 997)}};
  if (i % 3 == 0) it.metadata.series = {{std::nullopt, std::string(kWords[(i / 7) % 16]) + " Cycle", "2"}};
  it.metadata.narrators = {"Narrator " + std::to_string(i % 211)};
  it.metadata.genres = {"Fantasy", "Adventure"};
  it.metadata.tags = {"epic", "dna:length:long"};
  it.metadata.description = std::string(300, 'd');
  it.audio_files.resize(1 + i % 3);
  it.chapters.resize(10);
  it.duration = 36000.0 + i;
  it.size = 400000000ull + static_cast<unsigned>(i);
  return it;
}

// The initializer of a function-local static runs once per process, so the search benchmarks share
// one filled store and later calls return at once.
void fill_cache() {
  static const bool done = [] {
    abs_cache::ItemMap map;
    for (int i = 0; i < kCached; ++i) {
      auto it = cached(i);
      // The key is copied out first because the next line moves the item, id included, into
      // make_entry.
      std::string id = it.id;
      map[id] = abs_cache::make_entry(std::move(it));
    }
    return abs_cache::store_items(std::move(map), {}).ok();
  }();
  (void)done;
}

// The command's body as the page calls it: argument decoding, the search and the reply text.
void BM_SearchCachedItems(benchmark::State& state, std::string query) {
  fill_cache();
  const app::Command* row = app::find_command("search_cached_items");
  if (!row || !row->run) {
    state.SkipWithError("search_cached_items is not wired");
    return;
  }
  const platform::json::Written args(nlohmann::json{{"query", query}});
  const events::Window window{};
  std::vector<double> ms;
  std::string reply;
  for (auto _ : state) {
    // Calls are timed one by one since the library reports a mean, which can't give percentiles.
    const auto t0 = std::chrono::steady_clock::now();
    auto r = row->run(app::Args{"search_cached_items", args, window});
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!r.ok()) {
      state.SkipWithError("search_cached_items failed");
      // Leaving here also skips the counters below, which need at least one sample and a reply
      // that parses as JSON.
      return;
    }
    benchmark::DoNotOptimize(r);
    reply = std::move(*r);
  }
  std::sort(ms.begin(), ms.end());
  // With 300 samples these are the sorted entries 150 and 297; with 100 they are 50 and 99, the
  // latter being the slowest call.
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  // Parsed from the last reply after the loop, so the parsing adds nothing to the measured time.
  state.counters["hits"] = static_cast<double>(nlohmann::json::parse(reply).size());
  state.counters["reply_bytes"] = static_cast<double>(reply.size());
}
BENCHMARK_CAPTURE(BM_SearchCachedItems, word, std::string("ember"))->Unit(benchmark::kMillisecond)->Iterations(300);
BENCHMARK_CAPTURE(BM_SearchCachedItems, author, std::string("AUTHOR NAME42"))->Unit(benchmark::kMillisecond)->Iterations(300);
BENCHMARK_CAPTURE(BM_SearchCachedItems, nothing, std::string("zzz"))->Unit(benchmark::kMillisecond)->Iterations(300);
BENCHMARK_CAPTURE(BM_SearchCachedItems, everything, std::string(""))->Unit(benchmark::kMillisecond)->Iterations(100);

void BM_RefreshFromFake(benchmark::State& state) {
  fakes::FakeAbs fake;
  const int n = static_cast<int>(state.range(0));
  for (int i = 0; i < n; ++i) {
    fakes::AbsBook b;
    b.title = std::string(kWords[i % 16]) + " " + std::to_string(i);
    b.authors = {"Author " + std::to_string(i % 997)};
    b.chapters = 12;
    b.audio_files = 2;
    fake.add_book(b);
  }
  config::Config settings;
  settings.abs_base_url = fake.base_url();
  settings.abs_api_token = fake.token();
  settings.abs_library_id = fakes::FakeAbs::kDefaultLibrary;
  for (auto _ : state) {
    auto r = abs_cache::refresh_cache(settings, nullptr);
    if (!r.ok() || *r != static_cast<std::uint64_t>(n)) state.SkipWithError("refresh failed");
  }
  // One fake serves all iterations and its count keeps growing, hence the division to get requests
  // per refresh.
  state.counters["requests"] = static_cast<double>(fake.request_count()) / static_cast<double>(state.iterations());
}
// Wall time is used because a refresh mostly waits for replies, which the CPU time of this thread
// would not show.
BENCHMARK(BM_RefreshFromFake)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
