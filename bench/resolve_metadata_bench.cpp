// Metadata resolution under load: resolve_metadata_batch over 100 books of 10 authors, none with
// server data, against the loopback fakes: the server's book search answers after 100 ms and
// the model after 300 ms. Phase 1 runs 10 books (30 server requests) at once, phase 2 25 books,
// so the floor is ceil(100 / 10) x 100 ms + ceil(100 / 25) x 300 ms = 2.2 s (x_floor is the
// ratio). Reported: wall time, and the peak number of requests in flight at each fake.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cache/cache.h"
#include "commands/resolve_metadata.h"
#include "config/config.h"
#include "fakes/abs.h"
#include "fakes/openai.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace cc = commands::classify;

constexpr int kBooks = 100;
constexpr auto kSearchLatency = 100ms;
constexpr auto kModelLatency = 300ms;
constexpr const char* kKey = "sk-bench-0123456789abcdef";

// Each title is distinct, while the 100 books share 10 authors, 10 books each.
std::vector<gpt_consolidated::ResolveMetadataInput> books() {
  std::vector<gpt_consolidated::ResolveMetadataInput> out;
  for (int i = 0; i < kBooks; ++i) {
    gpt_consolidated::ResolveMetadataInput b;
    b.id = "id" + std::to_string(i);
    b.current_title = "Ember Vale Book " + std::to_string(i);
    b.current_author = "Author " + std::to_string(i % 10);
    // The spelling follows the parity of i, and so does the author number, so one author's books
    // all agree: Author 3 has books 3, 13 and so on up to 93, all with "Ember Vale".
    b.current_series = i % 2 ? "Ember Vale" : "The Ember Vale Series";
    out.push_back(std::move(b));
  }
  return out;
}

void BM_ResolveMetadataBatch(benchmark::State& state) {
  const auto request = books();
  // The limits come from the command's own constants, so the floor follows if they change. The
  // cast to double matters: integer division would drop a partly filled last round before ceil
  // could count it.
  const double floor = std::ceil(kBooks / static_cast<double>(cc::kLookupBooksInFlight)) *
                           std::chrono::duration<double>(kSearchLatency).count() +
                       std::ceil(kBooks / static_cast<double>(cc::kResolveBooksInFlight)) *
                           std::chrono::duration<double>(kModelLatency).count();
  double total = 0;
  std::size_t abs_peak = 0, model_peak = 0;
  for (auto _ : state) {
    test_support::ScopedHome home;
    // Reopened once the new home is in place, so answers stored by an earlier repetition cannot
    // shorten this one.
    cache::testing::reopen();
    fakes::FakeOpenAi openai{kKey};
    openai.set_default({.text = R"({"series": "Ember Vale", "sequence": "1", "confidence": 80})",
                        .delay = kModelLatency});
    fakes::FakeAbs abs;
    abs.set_latency("GET /api/search/books", kSearchLatency);
    abs.set_book_search("audible", nlohmann::json::array({{{"title", "Ember Vale"}, {"author", "Someone"},
                                                           {"series", {{{"series", "Ember Vale"}}}}}}));
    // Must be set before the batch starts, so that the model calls go to the fake.
    setenv("QUILLANE_OPENAI_URL", openai.base_url().c_str(), 1);
    config::Config settings = config::Config::defaults();
    settings.openai_api_key = kKey;
    settings.abs_base_url = abs.base_url();
    settings.abs_api_token = abs.token();

    const auto t0 = Clock::now();
    auto r = cc::resolve_metadata_batch(request, settings, nullptr);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    // Cleaned up before the result is checked, so the early return below does not leave the
    // variable set.
    unsetenv("QUILLANE_OPENAI_URL");
    cache::testing::reopen();
    // Exactly three server requests per book, 300 in all, are required. A run that skipped or
    // repeated lookups would give a time that does not compare with the floor.
    if (!r.ok() || r.value().total_failed != 0 || abs.request_count() != 3 * kBooks) {
      state.SkipWithError("books failed");
      return;
    }
    // UseManualTime reports this value, which leaves the set-up of the fakes out.
    state.SetIterationTime(secs);
    total += secs;
    abs_peak = std::max(abs_peak, abs.peak_in_flight());
    model_peak = std::max(model_peak, openai.peak_in_flight());
  }
  // Mean time over the floor: 2.42 s against 2.2 s gives 1.1.
  state.counters["x_floor"] = total / static_cast<double>(state.iterations()) / floor;
  state.counters["abs_peak_in_flight"] = static_cast<double>(abs_peak);
  state.counters["openai_peak_in_flight"] = static_cast<double>(model_peak);
}

BENCHMARK(BM_ResolveMetadataBatch)->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
