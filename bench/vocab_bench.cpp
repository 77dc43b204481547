// The genre and tag policies over a library of 100,000 books with 10 genre texts and 30 tag
// texts each, drawn from a fixed mix of approved, aliased, combined, differently-cased,
// unmappable and "dna:" texts. Reports books per second (items_per_second).
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "genres.h"

namespace {

// One book's input to the policies: the genre texts go to the genre policy and the tag texts to
// both tag benchmarks. Texts are drawn independently, so a list may hold duplicates.
struct Book {
  std::vector<std::string> genres;
  std::vector<std::string> tags;
};

constexpr std::size_t kBooks = 100'000;

// Changes only an ASCII a to z in first place, since 32 is the distance between the two cases;
// "80s" and an empty string come back as they are.
std::string upper_first(std::string_view s) {
  std::string out(s);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 32);
  return out;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// Turns a hyphenated tag into a readable variant, so "slow-burn" becomes "Slow burn": only the
// first word gets a capital.
std::string spaced(std::string_view tag) {
  std::string out(tag);
  for (char& c : out)
    if (c == '-') c = ' ';
  return upper_first(out);
}

// Builds the books on the first call and hands the same vector to both benchmarks, so they measure
// equal input and pay for the strings once.
const std::vector<Book>& library() {
  static const std::vector<Book> books = [] {
    // The constant seed makes repeated runs of one build draw the same texts, which keeps their
    // figures comparable.
    std::mt19937 rng(20240611);
    // The distribution includes both ends, hence n - 1: pick(3) gives 0, 1 or 2. n must be above
    // 0, or the bound wraps around.
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    const std::vector<std::string> odd_genres = {
        "Sci-Fi", "Fiction", "Mystery, Thriller & Suspense", "Science Fiction & Fantasy",
        "Audiobook", "Poetry", "Thrillers", "Young Adult Fantasy", "  FANTASY  ", "Teen",
        "Romance / Fantasy", "Literature & Fiction", "Biographies & Memoirs", "Unabridged"};
    const std::vector<std::string> odd_tags = {
        "spicy", "PG-13", "Heart Warming", "long", "80s", "dna:mood:dark:7",
        "Enemies to Lovers", "audiobook", "kindle unlimited", "book club pick"};
    std::vector<Book> out(kBooks);
    for (Book& b : out) {
      for (int i = 0; i < 10; ++i) {
        switch (pick(3)) {
          // pick(60) yields 0 to 59, so APPROVED_GENRES must hold at least 60 entries; a shorter
          // table would be read past its end.
          case 0: b.genres.emplace_back(genres::APPROVED_GENRES[pick(60)]); break;
          case 1: b.genres.push_back(lower_ascii(genres::APPROVED_GENRES[pick(60)])); break;
          default: b.genres.push_back(odd_genres[pick(odd_genres.size())]);
        }
      }
      for (int i = 0; i < 30; ++i) {
        switch (pick(4)) {
          // The same rule holds here: index 310 must exist in APPROVED_TAGS.
          case 0: b.tags.emplace_back(genres::APPROVED_TAGS[pick(311)]); break;
          case 1: b.tags.push_back(spaced(genres::APPROVED_TAGS[pick(311)])); break;
          case 2: b.tags.push_back("dna:trope:" + std::string(genres::APPROVED_TAGS[pick(311)])); break;
          default: b.tags.push_back(odd_tags[pick(odd_tags.size())]);
        }
      }
    }
    return out;
  }();
  return books;
}

void BM_GenreAndTagPolicies(benchmark::State& state) {
  // Fetched before the timed loop, so building the library is not counted.
  const std::vector<Book>& books = library();
  for (auto _ : state) {
    std::size_t kept = 0;
    for (const Book& b : books) {
      kept += genres::enforce_genre_policy_with_split(b.genres).size();
      kept += genres::enforce_tag_policy_with_dna(b.tags).size();
    }
    // Uses the sum of the result sizes, so the compiler cannot drop the policy calls as dead work.
    benchmark::DoNotOptimize(kept);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * books.size()));
}
BENCHMARK(BM_GenreAndTagPolicies)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Runs enforce_tag_policy alone over the same tags, for comparison with the combined run above,
// which also covers genres.
void BM_PlainTagPolicy(benchmark::State& state) {
  const std::vector<Book>& books = library();
  for (auto _ : state) {
    std::size_t kept = 0;
    for (const Book& b : books) kept += genres::enforce_tag_policy(b.tags).size();
    benchmark::DoNotOptimize(kept);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * books.size()));
}
BENCHMARK(BM_PlainTagPolicy)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
