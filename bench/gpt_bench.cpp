// The language-model client under a batch command's load: 1,000 distinct prompts, 25 calls at
// a time, against the loopback fake of the OpenAI API answering every request after 50 ms.
// The floor is 1,000 / 25 x 50 ms = 2 s. FirstPass starts each iteration from an empty cache;
// FromCache answers the same 1,000 prompts from a filled one. Wall time is the reported time.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "cache/cache.h"
#include "fakes/openai.h"
#include "platform/fanout.h"
#include "scanner/processor.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kPrompts = 1000;
constexpr std::size_t kInFlight = 25;
constexpr auto kLatency = 50ms;
constexpr double kFloorSeconds = kPrompts / static_cast<double>(kInFlight) * 0.050;
constexpr const char* kKey = "sk-bench-0123456789abcdef";

std::vector<std::string> make_prompts() {
  std::vector<std::string> out;
  out.reserve(kPrompts);
  for (int i = 0; i < kPrompts; ++i)
    out.push_back("Classify the audiobook \"The Long Road Home, Book " + std::to_string(i) +
                  "\" by Margaret O'Connell. Return JSON with genres, tags and age rating.");
  return out;
}

// Every prompt through the client, kInFlight at a time; the number of failed calls.
int run_all(const std::vector<std::string>& prompts, const std::string& model) {
  int failed = 0;
  platform::fan_out(
      prompts, kInFlight,
      [&](const std::string& p) { return scanner::processor::call_gpt_api(p, kKey, model, 3000); },
      [&](std::size_t, platform::Result<std::string> r) { failed += r.ok() ? 0 : 1; });
  return failed;
}

// An isolated cache and a fake API with a fixed latency, the client pointed at it.
struct Setup {
  test_support::ScopedHome home;
  fakes::FakeOpenAi fake{kKey};
  Setup() {
    cache::testing::reopen();
    fake.set_default({.text = R"({"genres":["Western"],"tags":["found-family"],"age":"Adult"})",
                      .delay = kLatency});
    setenv("QUILLANE_OPENAI_URL", fake.base_url().c_str(), 1);
  }
  ~Setup() {
    unsetenv("QUILLANE_OPENAI_URL");
    cache::testing::reopen();
  }
};


void BM_FirstPass(benchmark::State& state, const std::string& model) {
  const auto prompts = make_prompts();
  double total = 0;
  std::size_t peak = 0;
  for (auto _ : state) {
    Setup s;
    auto t0 = Clock::now();
    int failed = run_all(prompts, model);
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(secs);
    total += secs;
    peak = std::max(peak, s.fake.peak_in_flight());
    if (failed != 0 || s.fake.request_count() != static_cast<std::size_t>(kPrompts)) {
      state.SkipWithError("calls failed or requests missing");
      return;
    }
  }
  const double mean = total / static_cast<double>(state.iterations());
  state.counters["x_floor"] = mean / kFloorSeconds;
  state.counters["peak_in_flight"] = static_cast<double>(peak);
}

void BM_FromCache(benchmark::State& state, const std::string& model) {
  const auto prompts = make_prompts();
  Setup s;
  if (run_all(prompts, model) != 0) {
    state.SkipWithError("filling the cache failed");
    return;
  }
  const std::size_t sent = s.fake.request_count();
  double total = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    int failed = run_all(prompts, model);
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(secs);
    total += secs;
    if (failed != 0 || s.fake.request_count() != sent) {
      state.SkipWithError("a cached prompt went to the network");
      return;
    }
  }
  state.counters["calls_per_s"] = kPrompts / (total / static_cast<double>(state.iterations()));
}

BENCHMARK_CAPTURE(BM_FirstPass, responses, std::string("gpt-5-nano"))
    ->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FirstPass, chat, std::string("gpt-4o-mini"))
    ->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FromCache, responses, std::string("gpt-5-nano"))
    ->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
