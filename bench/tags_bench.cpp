// write_tags and undo_last_write over 5,000 book folders (one audio file each, half of them with
// an earlier metadata.json of about 1 KB) on the real file system, every sidecar written whole
// and synced. Reports folders_per_second (wall clock). Standard output, where the commands log,
// is sent to /dev/null while they run.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "commands/tags.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace tags = commands::tags;

constexpr int kFolders = 5000;

struct Library {
  test_support::ScopedHome home;
  test_support::TempDir root;
  tags::WriteRequest request;
};

// The folders and the request, made once.
Library& library() {
  static Library* lib = [] {
    auto* l = new Library();
    for (int i = 0; i < kFolders; ++i) {
      const fs::path folder = l->root.path() / ("Author " + std::to_string(i % 50)) / ("Book " + std::to_string(i));
      fs::create_directories(folder);
      const fs::path file = folder / "01 - Chapter.mp3";
      std::ofstream(file).put('\0');
      if (i % 2 == 0) std::ofstream(folder / "metadata.json") << "{\"title\": \"old\", \"pad\": \"" << std::string(1000, 'p') << "\"}";
      const std::string id = "file-" + std::to_string(i);
      tags::ChangeMap changes;
      changes["title"] = {"", "Book " + std::to_string(i)};
      changes["author"] = {"", "Author " + std::to_string(i % 50) + " & Co Writer"};
      changes["narrator"] = {"", "Narrated by Some Reader"};
      changes["genre"] = {"", "Fantasy, Adventure"};
      changes["series"] = {"", "Saga"};
      changes["sequence"] = {"", std::to_string(i % 12)};
      changes["description"] = {"", std::string(600, 'd')};
      changes["year"] = {"", "2001"};
      l->request.file_ids.push_back(id);
      l->request.files[id] = {file.string(), std::move(changes)};
    }
    return l;
  }();
  return *lib;
}

// Standard output to /dev/null for the object's lifetime.
struct QuietStdout {
  int saved = ::dup(1);
  QuietStdout() {
    std::fflush(stdout);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(null);
  }
  ~QuietStdout() {
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
  }
};

void BM_WriteTags(benchmark::State& state) {
  Library& lib = library();
  QuietStdout quiet;
  for (auto _ : state) {
    const auto r = tags::write_tags(lib.request, nullptr);
    if (!r.ok() || r->success != kFolders) state.SkipWithError("not every folder was written");
  }
  state.counters["folders_per_second"] =
      benchmark::Counter(kFolders, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_UndoLastWrite(benchmark::State& state) {
  Library& lib = library();
  QuietStdout quiet;
  for (auto _ : state) {
    state.PauseTiming();
    (void)tags::write_tags(lib.request, nullptr);
    state.ResumeTiming();
    auto r = tags::undo_last_write(nullptr);
    if (!r.ok() || r->success != kFolders) state.SkipWithError("the undo did not handle every folder");
  }
  state.counters["folders_per_second"] =
      benchmark::Counter(kFolders, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_WriteTags)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_UndoLastWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
