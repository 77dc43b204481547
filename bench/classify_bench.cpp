// Consolidated classification under load: classify_books_batch over 200 books against the
// loopback fake of the OpenAI API answering every request after 200 ms. At most 25 books are in
// flight, so the floor is ceil(200 / 25) x 200 ms = 1.6 s; the target is within 1.2x of it
// (x_floor <= 1.2). The cached re-run of the same books must make no request (requests = 0).
// Wall time is the reported time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "cache/cache.h"
#include "commands/classify.h"
#include "config/config.h"
#include "fakes/openai.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kBooks = 200;
constexpr auto kLatency = 200ms;
constexpr const char* kKey = "sk-bench-0123456789abcdef";
// Every book gets this same answer, so the books differ in their requests and not in the work of
// reading the reply.
constexpr const char* kReply =
    R"({"genres": ["Western", "Adventure"], "tags": ["found-family", "5-10-hours", "standalone"],
        "age_category": "Adult", "content_rating": "PG", "intended_for_kids": false,
        "dna": {"pacing": "fast", "shelves": ["western"], "moods": [{"mood": "hope", "intensity": 5}],
                "spectrums": [{"dimension": "dark-light", "value": 2}]}, "themes": ["Home"], "tropes": ["Quest"]})";

// The number in the id and title makes the 200 requests distinct, while the same list built again
// is identical. The cached re-run depends on both.
std::vector<commands::classify::ClassifyRequest> books() {
  std::vector<commands::classify::ClassifyRequest> out;
  for (int i = 0; i < kBooks; ++i)
    out.push_back({"id" + std::to_string(i), "The Long Road Home, Book " + std::to_string(i), "Margaret O'Connell",
                   std::string("A long walk across the plains."), {"Western"}, {"found-family"}, 600u,
                   std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  return out;
}

// The settings are passed straight to the command, so this benchmark writes no config.json; the
// key matches the one given to the fake.
config::Config settings() {
  config::Config c = config::Config::defaults();
  c.openai_api_key = kKey;
  return c;
}

// One batch; false when a book failed.
bool run_batch(const std::vector<commands::classify::ClassifyRequest>& request, double& secs) {
  // The time is stored in secs even when the batch fails, so callers must look at the returned
  // flag before using it.
  const auto t0 = Clock::now();
  auto r = commands::classify::classify_books_batch(request, false, false, settings(), nullptr);
  secs = std::chrono::duration<double>(Clock::now() - t0).count();
  // The processed total is compared with the request as well, so a book that was dropped without
  // being counted as failed still fails the run.
  return r.ok() && r.value().total_failed == 0 && r.value().total_processed == request.size();
}

void BM_ClassifyBatch(benchmark::State& state) {
  const auto request = books();
  // kMaxInFlight comes from the command itself, so the floor follows a change of that limit. With
  // 25 it is ceil(200 / 25) = 8 rounds of 0.2 s, or 1.6 s.
  const double floor = std::ceil(kBooks / static_cast<double>(commands::classify::kMaxInFlight)) *
                       std::chrono::duration<double>(kLatency).count();
  double total = 0;
  std::size_t peak = 0;
  for (auto _ : state) {
    test_support::ScopedHome home;
    // Has to follow the creation of the temporary home, so that the cache is reopened with that
    // home in place.
    cache::testing::reopen();
    fakes::FakeOpenAi fake{kKey};
    fake.set_default({.text = kReply, .delay = kLatency});
    setenv("QUILLANE_OPENAI_URL", fake.base_url().c_str(), 1);
    double secs = 0;
    const bool ok = run_batch(request, secs);
    // The variable is removed and the cache reopened before the result is looked at, so the early
    // return below leaves neither pointing at this iteration's fake or home.
    unsetenv("QUILLANE_OPENAI_URL");
    cache::testing::reopen();
    if (!ok) {
      state.SkipWithError("books failed");
      return;
    }
    state.SetIterationTime(secs);
    total += secs;
    peak = std::max(peak, fake.peak_in_flight());
  }
  state.counters["x_floor"] = total / static_cast<double>(state.iterations()) / floor;
  state.counters["peak_in_flight"] = static_cast<double>(peak);
}

void BM_ClassifyCachedRerun(benchmark::State& state) {
  const auto request = books();
  test_support::ScopedHome home;
  cache::testing::reopen();
  fakes::FakeOpenAi fake{kKey};
  fake.set_default({.text = kReply, .delay = kLatency});
  setenv("QUILLANE_OPENAI_URL", fake.base_url().c_str(), 1);
  double secs = 0;
  // This untimed first pass fills the cache. The home and the fake then live on through the loop,
  // so the timed passes find those answers.
  if (!run_batch(request, secs)) {
    state.SkipWithError("books failed");
    return;
  }
  // Taken after the first pass, so its requests are left out of the counter.
  const std::size_t before = fake.request_count();
  for (auto _ : state) {
    if (!run_batch(request, secs)) {
      state.SkipWithError("books failed");
      // Leaves the loop instead of returning, so that the variable is still removed and the cache
      // reopened below.
      break;
    }
    state.SetIterationTime(secs);
  }
  unsetenv("QUILLANE_OPENAI_URL");
  // A total over all the re-runs, not an average: a single request in one of the five passes
  // already shows as 1.
  state.counters["requests"] = static_cast<double>(fake.request_count() - before);
  cache::testing::reopen();
}

BENCHMARK(BM_ClassifyBatch)->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClassifyCachedRerun)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
