// Hot paths of the text kit as the per-book rules use them.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/regex.h"
#include "platform/siphash.h"
#include "platform/text.h"

namespace {

// The two spaces at each end give trimming something to remove.
const std::string kAsciiTitle = "  The Lord of the Rings: The Fellowship of the Ring (Book 1)  ";
const std::string kAccentedTitle = "  Les Misérables — Tome Premier: Fantine (Édition intégrale)  ";

// Each of the 20 copies holds one "Book 3", so the find_all benchmark collects 20 matches per
// call.
std::string description() {
  std::string d;
  for (int i = 0; i < 20; ++i)
    d += "A sweeping epic of love, war and redemption in nineteenth-century Paris. Book 3 of 7. ";
  return d;
}

void BM_ToLowerAscii(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(platform::text::to_lower(kAsciiTitle));
}
BENCHMARK(BM_ToLowerAscii);

void BM_ToLowerAccented(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(platform::text::to_lower(kAccentedTitle));
}
BENCHMARK(BM_ToLowerAccented);

void BM_TrimAccented(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(platform::text::trim(kAccentedTitle));
}
BENCHMARK(BM_TrimAccented);

// Times the whole path to a key: title and author are lower-cased and trimmed, then hashed
// together with a third, fixed part.
void BM_CacheKey(benchmark::State& st) {
  for (auto _ : st) {
    std::string t = platform::text::trim(platform::text::to_lower(kAsciiTitle));
    std::string a = platform::text::trim(platform::text::to_lower("J. R. R. Tolkien"));
    benchmark::DoNotOptimize(platform::cache_hash({t, a, "classify_v1"}));
  }
}
BENCHMARK(BM_CacheKey);

void BM_RegexFindAllDescription(benchmark::State& st) {
  const std::string d = description();
  // The reference is taken before the loop, so the pattern lookup stays out of the timing and only
  // matching is measured.
  const auto& re = platform::regex::cached(R"((?i)\bbook\s+(\d+)\b)");
  for (auto _ : st) benchmark::DoNotOptimize(re.find_all(d));
}
BENCHMARK(BM_RegexFindAllDescription);

// The text has only single spaces, so the result equals the input, yet every space is still
// matched and replaced.
void BM_RegexReplaceAllWhitespace(benchmark::State& st) {
  const std::string d = description();
  const auto& re = platform::regex::cached(R"(\s+)");
  for (auto _ : st) benchmark::DoNotOptimize(re.replace_all(d, " "));
}
BENCHMARK(BM_RegexReplaceAllWhitespace);

// Times the lookup by pattern text alone; nothing is matched.
void BM_RegexCachedLookup(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(&platform::regex::cached(R"(^\s*(\d{4})\s*$)"));
}
BENCHMARK(BM_RegexCachedLookup);

// The title contains neither "abridged" nor "book" with a number, so this measures the cost of a
// miss.
void BM_RegexIsMatchTitle(benchmark::State& st) {
  const auto& re = platform::regex::cached(R"((?i)\((?:un)?abridged\)|\bbook\s+\d+)");
  for (auto _ : st) benchmark::DoNotOptimize(re.is_match(kAccentedTitle));
}
BENCHMARK(BM_RegexIsMatchTitle);

}  // namespace

BENCHMARK_MAIN();
