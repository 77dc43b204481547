// Throughput of the whole-record normalization and of the series processor over 100,000
// generated records shaped like what tags, folders, servers and language models deliver:
// track prefixes, edition markers, surname-first and joined authors, placeholders, dates,
// HTML and long descriptions, book ranges, series with book markers, sub-series and foreign
// names. Each benchmark runs every record once; items per second is records per second.
// The log lines the rules write go to /dev/null while the benchmarks run; the report goes to
// the original standard output.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "scanner/processor/normalize_metadata.h"
#include "series/processor.h"

namespace {

using scanner::types::BookMetadata;
using scanner::types::MetadataSource;
using scanner::types::SeriesInfo;

// Sizes both data sets and fixes the iteration count of both benchmarks. The two uses must agree,
// or a run would leave records out or time some of them twice.
constexpr std::size_t kRecords = 100'000;

// Both bounds are inclusive and lo must not exceed hi, so roll(rng, 0, 7) has eight outcomes. All
// random state lives in rng.
int roll(std::mt19937& rng, int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

// N is deduced from the array itself, so a plain pointer will not compile. The upper bound is N -
// 1 because roll includes it: 15 words give indexes 0 to 14.
template <std::size_t N>
const char* pick(std::mt19937& rng, const char* const (&pool)[N]) {
  return pool[roll(rng, 0, static_cast<int>(N) - 1)];
}

const char* const kWords[] = {"quiet", "ember", "harbor", "glass", "salt", "winter", "iron", "silver",
                              "orchard", "storm", "lantern", "river", "shadow", "crown", "tide"};
const char* const kFirst[] = {"jane", "John", "ANNA", "Mary", "peter", "Zoë", "Émile", "R."};
const char* const kLast[] = {"Doe", "harper", "ROE", "van der Berg", "O'Brien", "Field", "Lee"};
const char* const kGenres[] = {"Fantasy", "Mystery", "Romance", "Children's 3-5", "Thriller", "Horror",
                               "Science Fiction", "Young Adult", "Biography", "Cozy Mystery"};

// Joins n random words with single spaces; the same word can come up more than once, and n = 0
// gives an empty string.
std::string words(std::mt19937& rng, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += std::string(i ? " " : "") + pick(rng, kWords);
  return out;
}

std::string person(std::mt19937& rng) { return std::string(pick(rng, kFirst)) + " " + pick(rng, kLast); }

// Each switch rolls on its own, so odd titles, authors, dates and series combine freely within one
// record. A default branch gives the plain form or leaves the field as BookMetadata starts it.
BookMetadata record(std::mt19937& rng) {
  BookMetadata m;
  const std::string t = words(rng, roll(rng, 1, 4));
  // Drawn once and shared by title and series, so a title ending in "Part 7" can meet a series
  // marked "(Book 7)".
  const std::string k = std::to_string(roll(rng, 1, 12));
  switch (roll(rng, 0, 7)) {
    // The zero is put before any number: 7 gives "07 - " and 12 gives "012 - ".
    case 0: m.title = "0" + k + " - " + t + " (Unabridged)"; break;
    case 1: m.title = t + ": " + words(rng, 3); break;
    case 2: m.title = t + " Books 1-" + k; break;
    case 3: m.title = t + " - Part " + k; break;
    case 4: m.title = "Chapter " + k + ": " + t; break;
    case 5: m.title = t + " (" + words(rng, 2) + " #" + k + ")"; break;
    case 6: m.title = t + " Box Set [MP3]"; break;
    default: m.title = t; break;
  }
  switch (roll(rng, 0, 5)) {
    case 0: m.author = std::string(pick(rng, kLast)) + ", " + pick(rng, kFirst); break;
    case 1: m.author = "by " + person(rng); break;
    case 2: m.author = person(rng) + " & " + person(rng); break;
    // The placeholder stands in the single field and first in the list, so the real name is found
    // only as the second list entry.
    case 3: m.author = "Unknown"; m.authors = {"Unknown", person(rng)}; break;
    default: m.author = person(rng); break;
  }
  switch (roll(rng, 0, 3)) {
    case 0: m.narrator = "Read by " + person(rng); break;
    case 1: m.narrator = "Narrator"; m.narrators = {"narrated by: " + person(rng)}; break;
    default: break;
  }
  switch (roll(rng, 0, 4)) {
    case 0: m.year = std::to_string(roll(rng, 1990, 2024)) + "-03-01"; break;
    case 1: m.year = "circa " + std::to_string(roll(rng, 1850, 2024)); break;
    case 2: m.year = std::to_string(roll(rng, 1990, 2024)); break;
    default: break;
  }
  switch (roll(rng, 0, 5)) {
    case 0: m.description = "<p>A " + words(rng, 6) + " &amp; " + words(rng, 8) + ".</p>"; break;
    case 1: m.description = "Book 1: " + words(rng, 2) + ", Book 2: " + words(rng, 3) + ". " + words(rng, 10); break;
    // The braces are required: without them the later labels would jump past the initialization of
    // d, which does not compile. Whole sentences are added until d holds at least 2600 bytes; one
    // is at most 61 bytes, so the text stays below 2661.
    case 2: {
      std::string d;
      while (d.size() < 2600) d += "The " + words(rng, 5) + " came in at dusk. ";
      m.description = d;
      break;
    }
    case 3: m.description = "This set contains: " + words(rng, 2) + ", " + words(rng, 2) + " & " + words(rng, 2) + "."; break;
    default: break;
  }
  switch (roll(rng, 0, 3)) {
    // The number appears both inside the name and in sequence, while the next case has a name with
    // no sequence.
    case 0: m.series = words(rng, 2) + " Chronicles (Book " + k + ")"; m.sequence = k; break;
    case 1: m.series = words(rng, 2) + " - " + words(rng, 2) + " Saga"; break;
    default: break;
  }
  if (roll(rng, 0, 2) == 0) m.publisher = roll(rng, 0, 1) ? "  harbor press " : "unknown";
  // The count of 0 to 2 is rolled once, in the initializer. Both draws may pick the same genre, so
  // duplicates occur.
  for (int i = roll(rng, 0, 2); i > 0; --i) m.genres.push_back(pick(rng, kGenres));
  if (roll(rng, 0, 1)) m.runtime_minutes = static_cast<std::uint32_t>(roll(rng, 60, 4000));
  if (roll(rng, 0, 4) == 0) m.age_rating = "Adult";
  if (roll(rng, 0, 3) == 0) m.sources = scanner::types::MetadataSources{};
  return m;
}

// Owns its strings, because the benchmark passes string views into them.
struct SeriesCase {
  std::vector<SeriesInfo> list;
  std::string title;
  std::optional<std::string> author;
  std::optional<std::string> language;
};

SeriesCase series_case(std::mt19937& rng) {
  static const MetadataSource kSources[] = {MetadataSource::Audible, MetadataSource::Folder,
                                            MetadataSource::Abs, MetadataSource::Gpt};
  SeriesCase c;
  c.title = roll(rng, 0, 9) == 0 ? "Mort" : words(rng, roll(rng, 1, 4));
  // Shared by the whole list, so one case can hold "salt Series", "salt" and "salt - iron" side by
  // side, as well as exact repeats.
  const std::string base = words(rng, roll(rng, 1, 2));
  for (int i = roll(rng, 1, 4); i > 0; --i) {
    SeriesInfo e;
    switch (roll(rng, 0, 9)) {
      case 0: e.name = base + " Series"; break;
      case 1: e.name = base; break;
      case 2: e.name = base + " - " + words(rng, 1); break;
      case 3: e.name = "Discworld"; break;
      case 4: e.name = "Les " + words(rng, 1); break;
      case 5: e.name = person(rng); break;
      case 6: e.name = "Standalone"; break;
      case 7: e.name = c.title; break;
      case 8: e.name = "The " + words(rng, 1) + " Novels"; break;
      default: e.name = words(rng, 3); break;
    }
    if (roll(rng, 0, 1)) e.sequence = std::to_string(roll(rng, 1, 20));
    // Rolls 1 and 2 set a source, so about a third of the entries keep the default one.
    if (roll(rng, 0, 2)) e.source = kSources[roll(rng, 0, 3)];
    c.list.push_back(std::move(e));
  }
  if (roll(rng, 0, 1)) c.author = person(rng);
  if (roll(rng, 0, 3) == 0) c.language = roll(rng, 0, 1) ? "English" : "Deutsch";
  return c;
}

const std::vector<BookMetadata>& records() {
  static const std::vector<BookMetadata> all = [] {
    // The fixed seed repeats the same records on every run of one build. Another standard library
    // may produce others, since the distribution's algorithm is not standardized.
    std::mt19937 rng(20240611);
    std::vector<BookMetadata> v;
    v.reserve(kRecords);
    for (std::size_t i = 0; i < kRecords; ++i) v.push_back(record(rng));
    return v;
  }();
  return all;
}

const std::vector<SeriesCase>& series_cases() {
  static const std::vector<SeriesCase> all = [] {
    // A generator of its own keeps these cases unchanged when record() draws more or fewer
    // numbers.
    std::mt19937 rng(7);
    std::vector<SeriesCase> v;
    v.reserve(kRecords);
    for (std::size_t i = 0; i < kRecords; ++i) v.push_back(series_case(rng));
    return v;
  }();
  return all;
}

void BM_NormalizeMetadata(benchmark::State& state) {
  const auto& all = records();
  std::size_t i = 0;
  for (auto _ : state) {
    // The input is const and shared by all repetitions, so each call starts from the untouched
    // record.
    BookMetadata out = scanner::processor::normalize_metadata(all[i]);
    benchmark::DoNotOptimize(out);
    i = (i + 1) % all.size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_NormalizeMetadata)->Iterations(kRecords)->Repetitions(3)->Unit(benchmark::kMicrosecond);

void BM_SeriesProcessor(benchmark::State& state) {
  const auto& all = series_cases();
  std::size_t i = 0;
  for (auto _ : state) {
    const SeriesCase& c = all[i];
    // The views point into the static data set, which outlives the call; an absent author or
    // language stays nullopt.
    std::optional<std::string_view> author, language;
    if (c.author) author = *c.author;
    if (c.language) language = *c.language;
    auto out = series::processor().process_with_author(c.list, c.title, author, language);
    // Timed together with the processing, so the reported figure covers both calls.
    bool cleanup = series::needs_gpt_cleanup(out);
    benchmark::DoNotOptimize(out);
    benchmark::DoNotOptimize(cleanup);
    i = (i + 1) % all.size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_SeriesProcessor)->Iterations(kRecords)->Repetitions(3)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Builds both data sets before any timing; otherwise the first use inside a benchmark would
  // generate them.
  records();
  series_cases();
  // The report keeps the original standard output; the rules' log lines go to /dev/null.
  std::fflush(stdout);
  // The duplicate must be taken before dup2 replaces descriptor 1, or the way back to the original
  // output is lost.
  int report_fd = ::dup(STDOUT_FILENO);
  int null_fd = ::open("/dev/null", O_WRONLY);
  // dup2 runs only when both descriptors are valid; any failure ends the program before a
  // benchmark starts.
  if (report_fd < 0 || null_fd < 0 || ::dup2(null_fd, STDOUT_FILENO) < 0) return 1;
  // A standard file stream cannot adopt a descriptor, so the saved one is opened by its path. The
  // stream is declared before the reporter and so outlives it.
  std::ofstream report("/dev/fd/" + std::to_string(report_fd));
  benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
  reporter.SetOutputStream(&report);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
