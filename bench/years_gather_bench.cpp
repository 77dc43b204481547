// The year resolver and the external-data gathering under load: 100 books against loopback
// fakes that answer every request after 200 ms.
// - fix_years_batch: each book looks up Open Library and Google Books at once (200 ms), then asks
//   the model (200 ms); at most 10 books in flight, so the floor is ceil(100 / 10) x 400 ms = 4 s.
// - gather_external_data: each book asks the server's providers, a custom provider, Open Library
//   and Google Books at once (200 ms); at most 25 books in flight, so the floor is
//   ceil(100 / 25) x 200 ms = 0.8 s.
// Targets: peak_in_flight (books, as the Open Library fake counts its requests) <= 10 and <= 25,
// x_floor <= 1.2. Wall time is the reported time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "cache/cache.h"
#include "commands/gather.h"
#include "commands/genres_years.h"
#include "config/config.h"
#include "fakes/abs.h"
#include "fakes/googlebooks.h"
#include "fakes/openai.h"
#include "fakes/openlibrary.h"
#include "fakes/provider.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kBooks = 100;
constexpr auto kLatency = 200ms;
constexpr const char* kKey = "sk-bench-0123456789abcdef";

double seconds(std::chrono::milliseconds d) { return std::chrono::duration<double>(d).count(); }

std::string title(int i) { return "The Long Road Home, Book " + std::to_string(i); }

// Open Library and Google Books fakes that know every book, pointed to by the environment.
struct Lookups {
  fakes::FakeOpenLibrary ol;
  fakes::FakeGoogleBooks gb;
  Lookups() {
    ol.set_default_docs({{{"title", "The Long Road Home"}, {"author_name", {"Margaret O'Connell"}},
                          {"first_publish_year", 1961}}});
    gb.set_default_volumes({{{"title", "The Long Road Home"}, {"authors", {"Margaret O'Connell"}},
                             {"publishedDate", "1961-05"}}});
    ol.api().set_latency(kLatency);
    gb.api().set_latency(kLatency);
    setenv("QUILLANE_OPENLIBRARY_URL", ol.base_url().c_str(), 1);
    setenv("QUILLANE_GOOGLEBOOKS_URL", gb.base_url().c_str(), 1);
  }
  ~Lookups() {
    unsetenv("QUILLANE_OPENLIBRARY_URL");
    unsetenv("QUILLANE_GOOGLEBOOKS_URL");
  }
};

void BM_FixYearsBatch(benchmark::State& state) {
  std::vector<commands::genres::YearFixRequest> books;
  for (int i = 0; i < kBooks; ++i) books.push_back({"id" + std::to_string(i), title(i), "Margaret O'Connell"});
  config::Config settings = config::Config::defaults();
  settings.openai_api_key = kKey;
  const double floor = std::ceil(kBooks / static_cast<double>(commands::genres::kYearFixInFlight)) * 2 * seconds(kLatency);
  double total = 0;
  std::size_t peak = 0, peak_model = 0;
  for (auto _ : state) {
    test_support::ScopedHome home;
    cache::testing::reopen();
    Lookups lookups;
    fakes::FakeOpenAi openai{kKey};
    openai.set_default({.text = R"({"date": "1961-05-01", "year": "1961", "confidence": 90})", .delay = kLatency});
    setenv("QUILLANE_OPENAI_URL", openai.base_url().c_str(), 1);
    const auto t0 = Clock::now();
    const auto r = commands::genres::fix_years_batch(books, settings, false);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    unsetenv("QUILLANE_OPENAI_URL");
    cache::testing::reopen();
    if (!r.ok() || r->total_fixed != static_cast<std::uint64_t>(kBooks)) {
      state.SkipWithError("books were not fixed");
      return;
    }
    state.SetIterationTime(secs);
    total += secs;
    peak = std::max({peak, lookups.ol.api().peak_in_flight(), lookups.gb.api().peak_in_flight()});
    peak_model = std::max(peak_model, openai.peak_in_flight());
  }
  state.counters["x_floor"] = total / static_cast<double>(state.iterations()) / floor;
  state.counters["peak_in_flight"] = static_cast<double>(peak);
  state.counters["peak_model_in_flight"] = static_cast<double>(peak_model);
}

void BM_GatherExternalData(benchmark::State& state) {
  std::vector<commands::gather::GatherRequest> books;
  for (int i = 0; i < kBooks; ++i) books.push_back({"id" + std::to_string(i), title(i), "Margaret O'Connell"});
  const double floor = std::ceil(kBooks / static_cast<double>(commands::gather::kGatherInFlight)) * seconds(kLatency);
  double total = 0;
  std::size_t peak = 0, peak_server = 0;
  for (auto _ : state) {
    Lookups lookups;
    fakes::FakeAbs abs;
    abs.set_book_search("audible", {{{"title", "The Long Road Home"}, {"author", "Margaret O'Connell"}}});
    abs.set_latency("GET /api/search/books", kLatency);
    fakes::FakeProvider provider;
    fakes::ProviderFixture fixture;
    fixture.matches = {{{"title", "The Long Road Home"}, {"isbn", "978-0"}}};
    fixture.delay = kLatency;
    provider.set("bench", fixture);
    config::Config settings = config::Config::defaults();
    settings.abs_base_url = abs.base_url();
    settings.abs_api_token = abs.token();
    settings.custom_providers = {{"Bench", "bench", provider.base_url(), std::nullopt, true, 1}};
    const auto t0 = Clock::now();
    const auto r = commands::gather::gather_external_data(books, settings, nullptr);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const bool complete = std::all_of(r.results.begin(), r.results.end(), [](const auto& d) {
      return d.abs_title && d.isbn && d.ol_year && d.gb_year;
    });
    if (r.results.size() != static_cast<std::size_t>(kBooks) || !complete) {
      state.SkipWithError("books were not gathered from every source");
      return;
    }
    state.SetIterationTime(secs);
    total += secs;
    peak = std::max({peak, lookups.ol.api().peak_in_flight(), lookups.gb.api().peak_in_flight()});
    peak_server = std::max(peak_server, abs.peak_in_flight());
  }
  state.counters["x_floor"] = total / static_cast<double>(state.iterations()) / floor;
  state.counters["peak_in_flight"] = static_cast<double>(peak);
  state.counters["peak_server_requests"] = static_cast<double>(peak_server);
}

BENCHMARK(BM_FixYearsBatch)->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GatherExternalData)->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
