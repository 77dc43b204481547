// Book DNA under load.
// Batch: generate_book_dna_batch over 100 books against the loopback fake of the OpenAI API
// answering every request after 200 ms, with the default settings (20 workers); the floor is
// ceil(100 / 20) x 200 ms = 1 s and the target is within 1.2x of it (x_floor <= 1.2).
// Migrate: migrate_dna_cache over a cache of 10,000 profiles, all of them requested, every other
// one holding a self-referential comparable. Wall time is the reported time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "book_dna/comparables.h"
#include "cache/cache.h"
#include "cache/keys.h"
#include "commands/book_dna.h"
#include "config/config.h"
#include "fakes/openai.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kBooks = 100;
constexpr auto kLatency = 200ms;
constexpr int kEntries = 10000;
// The same key goes into the settings and into the fake server's constructor; the two have to
// agree.
constexpr const char* kKey = "sk-bench-0123456789abcdef";

// A temporary home with settings that hold the key (no credential store involved).
struct Home {
  test_support::ScopedHome home;
  // The member home is constructed before this body runs, so the cache is reopened with the
  // temporary home already in place.
  Home() {
    cache::testing::reopen();
    const auto dir = home.data_home() / "Quillane";
    std::filesystem::create_directories(dir);
    // No concurrency is written here, which is why BM_Batch takes its worker count from
    // Config::defaults().
    const nlohmann::json c = {{"abs_base_url", ""},        {"abs_api_token", "t"},       {"abs_library_id", ""},
                              {"openai_api_key", kKey},     {"librarything_dev_key", ""}, {"backup_tags", true},
                              {"genre_enforcement", true}, {"custom_providers", nlohmann::json::array()}};
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a command can read it.
    std::ofstream(dir / "config.json") << c.dump();
  }
  // A destructor's body runs before its members are destroyed, so this reopen happens while the
  // temporary home still exists.
  ~Home() { cache::testing::reopen(); }
};

void BM_Batch(benchmark::State& state) {
  commands::book_dna::GenerateDnaBatchRequest request;
  for (int i = 0; i < kBooks; ++i)
    request.items.push_back({"id" + std::to_string(i), "The Long Road Home, Book " + std::to_string(i),
                             "Margaret O'Connell", std::string("A long walk."), {"Western"}, {"found-family"},
                             std::nullopt, 600u, std::nullopt, std::nullopt, std::nullopt});
  const std::size_t workers = config::Config::defaults().get_concurrency(config::ConcurrencyOperation::Metadata);
  // The 0.2 is kLatency in seconds and must be changed along with it. The cast keeps the division
  // fractional for ceil: with 30 workers, 100 / 30 has to round up to 4 rounds, where integer
  // division would give 3.
  const double floor = std::ceil(kBooks / static_cast<double>(workers)) * 0.2;
  double total = 0;
  std::size_t peak = 0;
  for (auto _ : state) {
    // A new home and a new fake for each iteration keep answers stored by an earlier run from
    // shortening this one.
    Home home;
    fakes::FakeOpenAi fake{kKey};
    fake.set_default({.text = R"({"pacing": "fast", "shelves": ["western"], "moods": [{"mood": "hope", "intensity": 5}]})",
                      .delay = kLatency});
    // Set once the fake exists, since the address comes from it, and removed again before the fake
    // is destroyed at the end of the iteration.
    setenv("QUILLANE_OPENAI_URL", fake.base_url().c_str(), 1);
    const auto t0 = Clock::now();
    auto results = commands::book_dna::generate_book_dna_batch(request, nullptr);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    unsetenv("QUILLANE_OPENAI_URL");
    // Manual timing leaves the setup of the home and the server out of the result.
    state.SetIterationTime(secs);
    total += secs;
    peak = std::max(peak, fake.peak_in_flight());
    std::size_t ok = 0;
    // A batch can succeed as a whole while single books fail, so successes are counted one by one.
    // A failed batch leaves the count at 0 and is caught by the same check.
    if (results.ok())
      for (const auto& r : results.value()) ok += r.success ? 1 : 0;
    if (ok != static_cast<std::size_t>(kBooks)) {
      state.SkipWithError("books failed");
      return;
    }
  }
  state.counters["x_floor"] = total / static_cast<double>(state.iterations()) / floor;
  state.counters["workers"] = static_cast<double>(workers);
  state.counters["peak_in_flight"] = static_cast<double>(peak);
}

void BM_Migrate(benchmark::State& state) {
  Home home;
  std::vector<book_dna::MigrateDnaCacheBook> books;
  for (int i = 0; i < kEntries; ++i)
    books.push_back({"Harbor Tale " + std::to_string(i), "Ilsa Varden", std::string("Tidal Cities")});
  // Writes the profiles under the keys of the requested books. Odd numbers get the book's own
  // author, "ilsa-varden", as a comparable, and "harbor-noir", which shares a word with the title;
  // even numbers get unrelated values.
  auto fill = [&] {
    for (int i = 0; i < kEntries; ++i) {
      book_dna::BookDNA d;
      d.pacing = book_dna::Pacing::Slow;
      d.shelves = {"cozy-mystery", "small-town-romance"};
      d.comp_authors = {i % 2 ? "ilsa-varden" : "tana-french", "louise-penny"};
      d.comp_vibes = {i % 2 ? "harbor-noir" : "quiet-village-noir", "cozy-meets-creepy", "found-family-on-the-road"};
      (void)cache::set(cache::key_dna(books[i].title, books[i].author), d);
    }
  };
  std::uint64_t cleaned = 0;
  for (auto _ : state) {
    // Refilled before each pass, outside the timed span, because the previous pass may have
    // rewritten the entries and would leave less to do.
    fill();
    const auto t0 = Clock::now();
    const auto r = commands::book_dna::migrate_dna_cache({books});
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    // Holds the count of the latest pass, not a sum, and is reported without being checked.
    cleaned = r.cleaned_entries;
    if (r.total_entries != static_cast<std::uint64_t>(kEntries) || r.errors != 0) {
      state.SkipWithError("unexpected counts");
      return;
    }
  }
  state.counters["cleaned"] = static_cast<double>(cleaned);
}

// Three repetitions of one iteration run the function three times, so x_floor and the peak are
// worked out separately for each.
BENCHMARK(BM_Batch)->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Migrate)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
