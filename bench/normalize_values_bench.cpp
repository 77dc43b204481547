// Cost of the position and year rules per call, over 100,000 generated inputs shaped like
// what servers, tags and language models deliver: bare numbers, "Book 3", "#4", half
// positions, placeholders, dates and free text around years, in several scripts.
// Each benchmark iteration is one call, so the reported time is nanoseconds per call.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "normalize/values.h"
#include "validation/lookups.h"

namespace {

constexpr std::size_t kInputs = 100'000;

int roll(std::mt19937& rng, int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

std::string sequence_input(std::mt19937& rng) {
  const std::string n = std::to_string(roll(rng, 0, 60));
  switch (roll(rng, 0, 15)) {
    case 0: case 1: case 2: case 3: return n;
    case 4: return n + ".5";
    case 5: return n + ".0";
    case 6: return "Book " + n;
    case 7: return "#" + n;
    case 8: return "Book " + n + " of " + std::to_string(roll(rng, 3, 14));
    case 9: return " " + n + " ";
    case 10: return "Volume " + n;
    case 11: return "Tome " + n + " – édition";
    case 12: return "第" + n + "巻";
    case 13: return n + "-" + std::to_string(roll(rng, 1, 9));
    case 14: {
      static const char* kPlaceholders[] = {"", "?", "N/A", "null", "None", "unknown", "TBD", "or null"};
      return kPlaceholders[roll(rng, 0, 7)];
    }
    default: return "0" + n;
  }
}

std::string year_input(std::mt19937& rng) {
  const std::string y = std::to_string(roll(rng, 1850, 2030));
  const std::string mm = std::to_string(roll(rng, 10, 12));
  switch (roll(rng, 0, 9)) {
    case 0: case 1: case 2: return y;
    case 3: return y + "-" + mm + "-01";
    case 4: return y + "-" + mm + "-15T00:00:00Z";
    case 5: return "May " + y;
    case 6: return "c. " + y;
    case 7: return "Publié en " + y + " chez Gallimard";
    case 8: return y + "年" + mm + "月";
    default: return roll(rng, 0, 1) ? "Unknown" : "";
  }
}

std::vector<std::string> make_inputs(std::string (*gen)(std::mt19937&)) {
  std::mt19937 rng(20240611);
  std::vector<std::string> out;
  out.reserve(kInputs);
  for (std::size_t i = 0; i < kInputs; ++i) out.push_back(gen(rng));
  return out;
}

void BM_CleanSequence(benchmark::State& state) {
  const auto inputs = make_inputs(&sequence_input);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(normalize::clean_sequence(inputs[i]));
    if (++i == inputs.size()) i = 0;
  }
}
BENCHMARK(BM_CleanSequence);

void BM_ValidateYear(benchmark::State& state) {
  const auto inputs = make_inputs(&year_input);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(normalize::validate_year(inputs[i]));
    if (++i == inputs.size()) i = 0;
  }
}
BENCHMARK(BM_ValidateYear);

// One canonical-series probe as the readers make it, on a mix of hits and misses.
void BM_SeriesCanonicalLookup(benchmark::State& state) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : validation::lookups::SERIES_CANONICAL.rows()) keys.emplace_back(k);
  for (const auto& [k, v] : validation::lookups::AUTHOR_CANONICAL.rows()) keys.emplace_back(k);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(validation::lookups::SERIES_CANONICAL.get(keys[i]));
    if (++i == keys.size()) i = 0;
  }
}
BENCHMARK(BM_SeriesCanonicalLookup);

}  // namespace

BENCHMARK_MAIN();
