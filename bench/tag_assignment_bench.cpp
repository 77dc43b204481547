// The tag assignment batch under load: 200 books through assign_tags_with_gpt against the
// loopback fake of the OpenAI API answering every request after 200 ms. At most 25 calls run at
// once, so the floor is 200 / 25 x 200 ms = 1.6 s. Each iteration starts from an empty cache.
// Counters: x_floor (wall time over the floor) and peak_in_flight (seen by the fake).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "cache/cache.h"
#include "commands/genres_gpt.h"
#include "fakes/openai.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kBooks = 200;
constexpr double kFloorSeconds = kBooks / 25.0 * 0.200;
constexpr const char* kKey = "sk-bench-tags-0123456789";

std::vector<commands::genres::GptTagRequest> make_books() {
  std::vector<commands::genres::GptTagRequest> out;
  for (int i = 0; i < kBooks; ++i)
    out.push_back({.id = "li_" + std::to_string(i),
                   .title = "The Salt Archive, Book " + std::to_string(i),
                   .author = "Margaret O'Connell",
                   .genres = {"Fantasy", "Mystery"},
                   .description = "A cartographer follows a map that redraws itself every night.",
                   .duration_minutes = static_cast<std::uint32_t>(300 + i)});
  return out;
}

void BM_AssignTags(benchmark::State& state) {
  const auto books = make_books();
  config::Config settings = config::Config::defaults();
  settings.openai_api_key = kKey;
  double total = 0;
  std::size_t peak = 0;
  for (auto _ : state) {
    test_support::ScopedHome home;
    cache::testing::reopen();
    fakes::FakeOpenAi fake(kKey);
    fake.set_default({.text = R"(["cozy-fantasy", "atmospheric", "5-10-hours", "standalone"])", .delay = 200ms});
    setenv("QUILLANE_OPENAI_URL", fake.base_url().c_str(), 1);
    const auto t0 = Clock::now();
    auto r = commands::genres::assign_tags_with_gpt(books, settings);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(secs);
    total += secs;
    peak = std::max(peak, fake.peak_in_flight());
    unsetenv("QUILLANE_OPENAI_URL");
    if (!r.ok() || r->total_success != static_cast<std::uint64_t>(kBooks) ||
        fake.request_count() != static_cast<std::size_t>(kBooks)) {
      state.SkipWithError("books failed or requests missing");
      return;
    }
  }
  cache::testing::reopen();
  state.counters["x_floor"] = total / static_cast<double>(state.iterations()) / kFloorSeconds;
  state.counters["peak_in_flight"] = static_cast<double>(peak);
}

BENCHMARK(BM_AssignTags)->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
