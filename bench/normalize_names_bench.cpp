// Cost of the title and author rules per call, over 100,000 generated inputs shaped like
// what folder names, file tags and servers deliver: real titles and authors with track
// numbers, credits, edition and series markers, odd letter case, and several scripts.
// Each benchmark iteration is one call, so the reported time is nanoseconds per call.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "normalize/names.h"
#include "normalize/titles.h"

namespace {

constexpr std::size_t kInputs = 100'000;

// The list mixes Latin, Greek, Cyrillic, Chinese, Japanese and Turkish text, so the rules are
// timed on multi-byte UTF-8 as well as on plain ASCII.
const std::vector<std::string> kTitles{
    "Pride and Prejudice", "The Count of Monte Cristo", "A Tale of Two Cities",
    "The Adventures of Sherlock Holmes", "Moby Dick", "War and Peace", "Great Expectations",
    "The Picture of Dorian Gray", "Wuthering Heights", "Jane Eyre", "Little Women",
    "The Wind in the Willows", "Treasure Island", "The Time Machine", "Dracula",
    "Frankenstein: Or, the Modern Prometheus", "The Hound of the Baskervilles",
    "Around the World in Eighty Days", "Twenty Thousand Leagues Under the Sea",
    "The Call of the Wild", "Heart of Darkness", "The Secret Garden", "Anne of Green Gables",
    "The Jungle Book", "Alice's Adventures in Wonderland", "Les Misérables",
    "Cien años de soledad", "Der Zauberberg", "Die Verwandlung", "Η Οδύσσεια",
    "Война и мир", "三体", "ノルウェイの森", "İnce Memed", "Straße der Ölsardinen",
    "The Fellowship of the Ring", "The Hobbit: There and Back Again", "Dune",
    "Foundation and Empire", "The Name of the Wind", "A Game of Thrones", "The Way of Kings",
    "Mistborn: The Final Empire", "The Eye of the World", "Leviathan Wakes"};

const std::vector<std::string> kAuthors{
    "Jane Austen", "Alexandre Dumas", "Charles Dickens", "Arthur Conan Doyle",
    "Herman Melville", "Leo Tolstoy", "Oscar Wilde", "Emily Brontë", "Charlotte Brontë",
    "Louisa May Alcott", "Kenneth Grahame", "Robert Louis Stevenson", "H.G. Wells",
    "Bram Stoker", "Mary Shelley", "Jules Verne", "Jack London", "Joseph Conrad",
    "Frances Hodgson Burnett", "L.M. Montgomery", "Rudyard Kipling", "Lewis Carroll",
    "Victor Hugo", "Gabriel García Márquez", "Thomas Mann", "Franz Kafka", "Homer",
    "Лев Толстой", "刘慈欣", "村上 春樹", "Yaşar Kemal", "John Steinbeck",
    "J.R.R. Tolkien", "Frank Herbert", "Isaac Asimov", "Patrick Rothfuss",
    "George R.R. Martin", "Brandon Sanderson", "Robert Jordan", "James S.A. Corey",
    "Ursula K. Le Guin", "Stephen King", "Agatha Christie", "Terry Pratchett"};

// The empty string is one of the eight, so the author rules also meet a missing name.
const std::vector<std::string> kPlaceholders{"Unknown", "Unknown Author", "N/A", "Various",
                                             "", "Audiobook", "Various Authors", "author"};

// The pool must not be empty: size() - 1 would wrap around to a huge upper bound. Repeating an
// entry in a pool makes it proportionally more likely, which the tail and credit lists below use.
std::string pick(std::mt19937& rng, const std::vector<std::string>& pool) {
  return pool[std::uniform_int_distribution<std::size_t>(0, pool.size() - 1)(rng)];
}

// Returns 0 to sides - 1, so comparing the result with 0 gives a one in `sides` chance.
int roll(std::mt19937& rng, int sides) { return std::uniform_int_distribution<int>(0, sides - 1)(rng); }

// Changes only the bytes a to z. The bytes of a multi-byte UTF-8 character fall outside that range
// and pass through intact, so "Emily Brontë" becomes "EMILY BRONTë".
std::string upper_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Re-cases the bare title first, then adds a prefix and a tail, which therefore keep their own
// letter case. For example "Dune" in upper case, with n = 7, the first prefix and the first
// non-empty tail, becomes "07 - DUNE (Unabridged)".
std::string messy_title(std::mt19937& rng) {
  std::string t = pick(rng, kTitles);
  // A quarter of the titles turn lower case, a quarter upper case, and half stay as listed.
  switch (roll(rng, 4)) {
    case 0: t = lower_ascii(t); break;
    case 1: t = upper_ascii(t); break;
    default: break;
  }
  // Gives 1 to 30. It is drawn even when no prefix follows; skipping it would shift every later
  // random draw and change the whole input set.
  const int n = roll(rng, 30) + 1;
  switch (roll(rng, 6)) {
    // Numbers below 10 get a leading zero here only, giving "07 - " against "Track 7 - ".
    case 0: t = (n < 10 ? "0" : "") + std::to_string(n) + " - " + t; break;
    case 1: t = "Track " + std::to_string(n) + " - " + t; break;
    case 2: t = "Chapter " + std::to_string(n) + ": " + t; break;
    default: break;
  }
  // Three of the 15 entries are empty, so one title in five gets no tail.
  static const std::vector<std::string> kTails{
      "", "", "", " (Unabridged)", " [MP3] 128kbps", ": Opening Credits", " - Part 2",
      " (Part 1 of 3)", ", Book 2", " (Saga #3)", " Vol. 4", " - Audiobook Edition",
      " [Full Cast]", " - Epilogue", " (Retail) [M4B]"};
  return t + pick(rng, kTails);
}

// One rendering of the author `a`: maybe surname first, re-cased, with a credit in front.
std::string messy_author(std::mt19937& rng, std::string a) {
  if (roll(rng, 4) == 0) {
    // Surname first, as library catalogues write it.
    const std::size_t space = a.rfind(' ');
    // Splits at the last space: "Arthur Conan Doyle" becomes "Doyle, Arthur Conan", and "Ursula K.
    // Le Guin" becomes "Guin, Ursula K. Le". A single word such as "Homer" has no space and stays
    // as it is.
    if (space != std::string::npos) a = a.substr(space + 1) + ", " + a.substr(0, space);
  }
  switch (roll(rng, 5)) {
    case 0: a = upper_ascii(a); break;
    case 1: a = lower_ascii(a); break;
    default: break;
  }
  // Three of the nine entries are empty, so a third of the names carry no credit. The lone
  // quotation mark has no closing partner, and the last entry only adds a leading space.
  static const std::vector<std::string> kCredits{"", "", "", "by ", "Written by: ",
                                                 "Narrated by ", "Read by: ", "\"", " "};
  // The credit goes on after the re-casing and keeps its own case, as in "by STEPHEN KING".
  return pick(rng, kCredits) + a;
}

std::string messy_author(std::mt19937& rng) {
  // One input in ten is a placeholder, returned as listed with no re-casing or credit.
  if (roll(rng, 10) == 0) return pick(rng, kPlaceholders);
  return messy_author(rng, pick(rng, kAuthors));
}

struct Inputs {
  std::vector<std::string> titles;
  std::vector<std::string> authors;
  std::vector<std::pair<std::string, std::string>> author_pairs;
};

// Generates the inputs on the first call and keeps them, so the benchmarks measure the same data
// and repeated runs of a function do not rebuild it. The callers fetch them before their timed
// loop starts, which keeps the generation out of the figures.
const Inputs& inputs() {
  static const Inputs all = [] {
    Inputs in;
    // The fixed seed makes runs of one build comparable. The distributions may draw differently
    // under another standard library, so the inputs can differ there. Adding or reordering a draw
    // also changes what follows it.
    std::mt19937 rng(20240611);
    in.titles.reserve(kInputs);
    in.authors.reserve(kInputs);
    in.author_pairs.reserve(kInputs);
    for (std::size_t i = 0; i < kInputs; ++i) {
      in.titles.push_back(messy_title(rng));
      in.authors.push_back(messy_author(rng));
      // Half the pairs are two renderings of one author, the rest mostly different people.
      const std::string base = pick(rng, kAuthors);
      // The two sides are rendered independently, so one author can appear as "Doyle, Arthur
      // Conan" on one side and "by arthur conan doyle" on the other.
      std::string current = roll(rng, 10) == 0 ? pick(rng, kPlaceholders) : messy_author(rng, base);
      std::string proposed = roll(rng, 2) == 0 ? messy_author(rng, base) : messy_author(rng);
      in.author_pairs.emplace_back(std::move(current), std::move(proposed));
    }
    return in;
  }();
  return all;
}

// Calls f on one pool entry per iteration, cycling through the pool. The pool must not be empty,
// because pool[0] is read before the index is checked. DoNotOptimize keeps the compiler from
// dropping calls whose result is unused.
template <class F>
void run_over(benchmark::State& state, const std::vector<std::string>& pool, F f) {
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f(pool[i]));
    // Wrapping with a comparison keeps the index in range at less cost than a remainder, which
    // matters because this line is inside the timed loop.
    if (++i == pool.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

// Same cycle as run_over, but f receives the current author first and the proposed one second.
template <class F>
void run_over_pairs(benchmark::State& state, F f) {
  const auto& pairs = inputs().author_pairs;
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f(pairs[i].first, pairs[i].second));
    if (++i == pairs.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_NormalizeTitle(benchmark::State& state) {
  run_over(state, inputs().titles, [](const std::string& s) { return normalize::normalize_title(s); });
}

void BM_ExtractSubtitle(benchmark::State& state) {
  run_over(state, inputs().titles, [](const std::string& s) { return normalize::extract_subtitle(s); });
}

void BM_CleanAuthorName(benchmark::State& state) {
  run_over(state, inputs().authors, [](const std::string& s) { return normalize::clean_author_name(s); });
}

// Runs on the author inputs, so its time can be set directly against that of BM_CleanAuthorName.
void BM_CleanNarratorName(benchmark::State& state) {
  run_over(state, inputs().authors, [](const std::string& s) { return normalize::clean_narrator_name(s); });
}

void BM_IsValidAuthor(benchmark::State& state) {
  run_over(state, inputs().authors, [](const std::string& s) { return normalize::is_valid_author(s); });
}

void BM_LooksLikePersonName(benchmark::State& state) {
  run_over(state, inputs().authors, [](const std::string& s) { return normalize::looks_like_person_name(s); });
}

void BM_AuthorsMatch(benchmark::State& state) {
  run_over_pairs(state, [](const std::string& a, const std::string& b) { return normalize::authors_match(a, b); });
}

void BM_AuthorIsAcceptable(benchmark::State& state) {
  run_over_pairs(state, [](const std::string& a, const std::string& b) {
    return normalize::author_is_acceptable(a, b);
  });
}

void BM_CalculateNameSimilarity(benchmark::State& state) {
  run_over_pairs(state, [](const std::string& a, const std::string& b) {
    return normalize::calculate_name_similarity(a, b);
  });
}

BENCHMARK(BM_NormalizeTitle);
BENCHMARK(BM_ExtractSubtitle);
BENCHMARK(BM_CleanAuthorName);
BENCHMARK(BM_CleanNarratorName);
BENCHMARK(BM_IsValidAuthor);
BENCHMARK(BM_LooksLikePersonName);
BENCHMARK(BM_AuthorsMatch);
BENCHMARK(BM_AuthorIsAcceptable);
BENCHMARK(BM_CalculateNameSimilarity);

}  // namespace

BENCHMARK_MAIN();
