// The pipeline batch under load: process_with_pipeline over 1,000 books at concurrency 150
// against the fake Audiobookshelf server and the fake OpenAI API, each answering after 50 ms.
// Every book makes one server request and one model request one after the other (100 ms), so the
// floor is 1,000 x 100 ms / 150 = 0.67 s; x_floor is the wall time over that floor. The fakes
// count the requests in flight: peak_abs and peak_openai must stay at most 150.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/pipeline.h"
#include "fakes/abs.h"
#include "fakes/openai.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kBooks = 1000;
constexpr std::uint64_t kConcurrency = 150;
constexpr auto kLatency = 50ms;

void BM_PipelineBatch(benchmark::State& state) {
  const double floor = kBooks * 2 * std::chrono::duration<double>(kLatency).count() / kConcurrency;
  test_support::ScopedHome home;
  fakes::FakeAbs abs;
  fakes::FakeOpenAi openai;
  abs.set_latency("GET /api/items/:id", kLatency);
  openai.set_default({.text = R"({"title":"Harbor Lights","author":"Ann Lee","genres":["Mystery"]})",
                      .delay = kLatency});
  commands::pipeline::PipelineRequest request;
  request.concurrency = kConcurrency;
  for (int i = 0; i < kBooks; ++i) {
    fakes::AbsBook b;
    b.id = "li_" + std::to_string(i);
    b.title = "Harbor Lights " + std::to_string(i);
    b.authors = {"Ann Lee"};
    abs.add_book(b);
    commands::pipeline::PipelineBookInput in;
    in.abs_id = b.id;
    in.title = b.title;
    in.author = "Ann Lee";
    request.books.push_back(in);
  }
  const nlohmann::json settings = {{"abs_base_url", abs.base_url()},
                                   {"abs_api_token", abs.token()},
                                   {"abs_library_id", fakes::FakeAbs::kDefaultLibrary},
                                   {"openai_api_key", openai.api_key()},
                                   {"librarything_dev_key", ""},
                                   {"backup_tags", true},
                                   {"genre_enforcement", true},
                                   {"custom_providers", nlohmann::json::array()}};
  std::filesystem::create_directories(home.data_home() / "Quillane");
  std::ofstream(home.data_home() / "Quillane" / "config.json") << settings.dump();
  setenv("QUILLANE_OPENAI_URL", openai.base_url().c_str(), 1);

  double total = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto r = commands::pipeline::process_with_pipeline(request, nullptr);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!r.ok() || r.value().processed != static_cast<std::uint64_t>(kBooks)) {
      state.SkipWithError("books failed");
      break;
    }
    state.SetIterationTime(secs);
    total += secs;
  }
  unsetenv("QUILLANE_OPENAI_URL");
  state.counters["x_floor"] = total / static_cast<double>(state.iterations()) / floor;
  state.counters["peak_abs"] = static_cast<double>(abs.peak_in_flight());
  state.counters["peak_openai"] = static_cast<double>(openai.peak_in_flight());
}

BENCHMARK(BM_PipelineBatch)->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
