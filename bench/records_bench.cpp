// Encoding and decoding of the book records as the commands and the cache use them: 10,000
// realistic book groups written as JSON, their metadata through the binary form and back, and
// their metadata read from JSON text. Reports items (books) per second.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "platform/binary.h"
#include "platform/json_record.h"
#include "scanner/types.h"

namespace {

using namespace scanner::types;
constexpr int kBooks = 10000;

// Builds one group purely from i, so every run encodes the same data.
BookGroup make_group(int i) {
  const std::string n = std::to_string(i);
  BookGroup g;
  // Pads the number to 12 digits: i = 42 ends in "000000000042". The subtraction is unsigned, so a
  // number of more than 12 digits would wrap; kBooks keeps it to four.
  g.id = "3f2b8c1e-7a4d-4e9b-8c2f-" + std::string(12 - n.size(), '0') + n;
  g.group_name = "The Long Road Home, Book " + n;
  // Every third group is a single. The file count below repeats this test, so change both
  // together.
  g.group_type = i % 3 == 0 ? GroupType::Single : GroupType::Chapters;
  g.scan_status = ScanStatus::NewScan;
  BookMetadata& m = g.metadata;
  m.title = "The Long Road Home";
  m.subtitle = "A Novel of the Frontier";
  m.author = "Margaret O'Connell";
  m.authors = {"Margaret O'Connell"};
  m.narrator = "Jonathan Reyes, Amélie Dubois";
  m.narrators = {"Jonathan Reyes", "Amélie Dubois"};
  m.series = "Frontier Saga";
  // Runs from 1 to 12. It must be set before all_series, which reads it on the next line.
  m.sequence = std::to_string(i % 12 + 1);
  m.all_series = {{"Frontier Saga", m.sequence, MetadataSource::Audible}};
  m.genres = {"Historical Fiction", "Western"};
  m.tags = {"slow-burn", "found-family", "dna:pace:moderate", "dna:tone:hopeful"};
  // The escaped quotation marks and the long dash make the JSON writer and reader handle escapes
  // and multi-byte text, not just plain runs of characters.
  m.description = std::string(
      "In the spring of 1868, a widowed schoolteacher sets out across the plains with her two "
      "children and a map she does not trust. What follows is a story of courage, loss and the "
      "quiet strength of strangers who become family. \"Unforgettable\" — Book Review Weekly. ");
  m.publisher = "Meridian Audio";
  m.year = "2019";
  m.publish_date = "2019-04-02";
  m.isbn = "9781234567897";
  m.asin = "B07XYZ" + n;
  m.language = "English";
  m.runtime_minutes = 600 + i % 300;
  m.abridged = false;
  m.cover_url = "https://images.example.invalid/covers/" + n + ".jpg";
  m.age_rating = "Adult";
  // Only three of the sources are filled in; the others keep their defaults.
  MetadataSources s;
  s.title = MetadataSource::Abs;
  s.author = MetadataSource::Abs;
  s.description = MetadataSource::Gpt;
  m.sources = s;
  m.confidence = MetadataConfidence{95, 90, 80, 85, 88, {"Audible", "GPT"}};
  m.source_path = "/audiobooks/O'Connell/Frontier Saga/" + n;
  m.added_at = 1700000000000 + i;
  m.updated_at = 1700000500000 + i;
  // Singles get one file and the rest 1 to 8: i = 7 gives 8 files, while i = 8 gives a Chapters
  // group with just one.
  int files = i % 3 == 0 ? 1 : 1 + i % 8;
  for (int f = 0; f < files; ++f) {
    std::string fn = "Part " + std::to_string(f + 1) + ".m4b";
    // Reads source_path through a dereference, so that field must be set before this loop. File
    // ids count from 0 and names from 1: the first file has the suffix "-0" and is called "Part
    // 1.m4b".
    g.files.push_back({g.id + "-" + std::to_string(f), *m.source_path + "/" + fn, fn, {}, "unchanged"});
  }
  g.total_changes = 0;
  return g;
}

// Built on first use and then shared read-only, so the benchmarks work on the same 10,000 groups.
const std::vector<BookGroup>& groups() {
  static const std::vector<BookGroup> all = [] {
    std::vector<BookGroup> v;
    for (int i = 0; i < kBooks; ++i) v.push_back(make_group(i));
    return v;
  }();
  return all;
}

void BM_WriteGroupsJson(benchmark::State& st) {
  const auto& gs = groups();
  std::size_t bytes = 0;
  for (auto _ : st) {
    for (const auto& g : gs) {
      std::string t = platform::json::to_text(g);
      bytes += t.size();
      benchmark::DoNotOptimize(t);
    }
  }
  st.SetItemsProcessed(st.iterations() * kBooks);
  // bytes has been summed over all iterations already, so unlike the item count it is not
  // multiplied by them.
  st.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WriteGroupsJson)->Unit(benchmark::kMillisecond);

void BM_WriteScanResultJson(benchmark::State& st) {
  // Built before the loop, so only the writing is timed. All the books go into one JSON text here,
  // against one text per book in BM_WriteGroupsJson.
  ScanResult r{groups(), 0, kBooks};
  for (auto _ : st) benchmark::DoNotOptimize(platform::json::to_text(r));
  st.SetItemsProcessed(st.iterations() * kBooks);
}
BENCHMARK(BM_WriteScanResultJson)->Unit(benchmark::kMillisecond);

void BM_MetadataBinaryRoundTrip(benchmark::State& st) {
  const auto& gs = groups();
  for (auto _ : st) {
    for (const auto& g : gs) {
      std::string b = platform::bin::encode(g.metadata);
      auto back = platform::bin::decode<BookMetadata>(b);
      // SkipWithError marks the run as failed and stops further iterations, but the inner loop
      // still goes through the remaining books.
      if (!back.ok()) st.SkipWithError("decode failed");
      benchmark::DoNotOptimize(back);
    }
  }
  st.SetItemsProcessed(st.iterations() * kBooks);
}
BENCHMARK(BM_MetadataBinaryRoundTrip)->Unit(benchmark::kMillisecond);

void BM_ReadMetadataJson(benchmark::State& st) {
  // The texts are written before the loop, so only reading them back is timed.
  std::vector<std::string> texts;
  for (const auto& g : groups()) texts.push_back(platform::json::to_text(g.metadata));
  for (auto _ : st) {
    for (const auto& t : texts) {
      auto m = platform::json::read_text<BookMetadata>(t);
      if (!m.ok()) st.SkipWithError("read failed");
      benchmark::DoNotOptimize(m);
    }
  }
  st.SetItemsProcessed(st.iterations() * kBooks);
}
BENCHMARK(BM_ReadMetadataJson)->Unit(benchmark::kMillisecond);

// Reads the same metadata from JSON values that are already parsed. Set against
// BM_ReadMetadataJson, it shows how much of the time goes into handling the text.
void BM_ReadMetadataValueTree(benchmark::State& st) {
  std::vector<nlohmann::json> values;
  for (const auto& g : groups()) values.push_back(platform::json::to_value(g.metadata));
  for (auto _ : st) {
    for (const auto& v : values) {
      auto m = platform::json::read<BookMetadata>(v);
      if (!m.ok()) st.SkipWithError("read failed");
      benchmark::DoNotOptimize(m);
    }
  }
  st.SetItemsProcessed(st.iterations() * kBooks);
}
BENCHMARK(BM_ReadMetadataValueTree)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
