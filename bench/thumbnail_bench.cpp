// The page's batch of list thumbnails for large covers: `thumbnail_bench setup PICTURE N` sets
// PICTURE as the cover of books t0 .. t(N-1) (in the application folder HOME points at);
// `thumbnail_bench run N` asks for the N thumbnails at once, on N threads, as the page's batch
// does, and prints the wall time, the answers' sizes and the process's peak resident memory.
// Run it through bench/thumbnail_bench.sh, which makes the pictures and measures with
// /usr/bin/time -v as well.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "commands/covers.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s setup PICTURE N | run N\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  if (mode == "setup" && argc == 4) {
    const int n = std::atoi(argv[3]);
    for (int i = 0; i < n; ++i) {
      auto st = commands::covers::set_cover_from_file("t" + std::to_string(i), argv[2]);
      if (!st.ok()) {
        std::fprintf(stderr, "setup: %s\n", st.error().c_str());
        return 1;
      }
    }
    return 0;
  }
  if (mode != "run") return 2;
  const int n = std::atoi(argv[2]);
  std::vector<std::size_t> sizes(static_cast<std::size_t>(n), 0);
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([i, &sizes] {
      auto answer = commands::covers::get_cover_for_group("t" + std::to_string(i), std::nullopt, true);
      sizes[static_cast<std::size_t>(i)] = answer.ok() ? answer->size() : 0;
    });
  }
  for (auto& t : threads) t.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  std::size_t largest = 0;
  for (std::size_t s : sizes) largest = s > largest ? s : largest;
  std::printf("%d thumbnails in %.2f s; largest answer %zu bytes; peak RSS %.1f MB\n", n, secs, largest,
              static_cast<double>(usage.ru_maxrss) / 1024.0);
  for (std::size_t s : sizes) {
    if (s < 100) return 1;  // "null": a thumbnail is missing
  }
  return 0;
}
