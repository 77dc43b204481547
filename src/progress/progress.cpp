/*
 * Keeps the counters, timing and estimates of a scan in a ProgressState that writers and readers
 * share under its mutex. Every change goes through write, which turns an exception into the broken
 * flag instead of passing it on; after that, writes do nothing and snapshot returns a default
 * ScanProgress. start_scan or set_total must set the clock before updates can derive times.
 */
#include "progress/progress.h"

namespace progress {

ProgressState PROGRESS_STATE;

namespace {

// Seconds since `start` as whole seconds plus nanoseconds / 10^9; 0 if the clock went back.
double seconds_since(const ProgressState& s) {
  // Reads start unchecked and takes no lock: callers hold the mutex and have made sure start is
  // set.
  auto d = s.now() - *s.start;
  if (d.count() < 0) return 0.0;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9;
}

// Runs one write under the mutex; a failure half-way marks the state broken for good.
template <class F>
void write(ProgressState& s, F&& f) {
  std::lock_guard lock(s.mu);
  if (s.broken) return;
  try {
    f();
  } catch (...) {
    s.broken = true;
  }
}

void update(ProgressState& s, std::uint64_t current, std::uint64_t total, std::string_view file,
            const std::optional<std::uint64_t>& covers) {
  write(s, [&] {
    ScanProgress& p = s.progress;
    p.current = current;
    p.total = total;
    p.current_file.assign(file);
    if (covers) p.covers_found = *covers;
    p.phase = "processing";
    if (!s.start) return;
    double elapsed = seconds_since(s);
    p.elapsed_secs = elapsed;
    // No rate can be derived yet, so the earlier rate and eta_secs stay as they were.
    if (current == 0 || elapsed <= 0.0) return;
    p.rate = static_cast<double>(current) / elapsed;
    // With 20 of 100 items done in 10 seconds the rate is 2 and 40 seconds remain. The counts are
    // unsigned, so a current beyond total is taken as nothing left rather than wrapping around.
    if (p.rate > 0.0) p.eta_secs = static_cast<double>(current > total ? 0 : total - current) / p.rate;
  });
}

}  // namespace

void start_scan(std::uint64_t total, ProgressState& s) {
  write(s, [&] {
    s.start = s.now();
    s.progress = ScanProgress{};
    s.progress.total = total;
    s.progress.phase = "processing";
  });
}

void set_total(std::uint64_t total, ProgressState& s) {
  write(s, [&] {
    if (!s.start) s.start = s.now();
    ScanProgress& p = s.progress;
    // Unlike start_scan, this leaves the error fields, rate and times from before in place.
    p.current = 0;
    p.total = total;
    p.current_file.clear();
    p.covers_found = 0;
    p.phase = "processing";
  });
}

void update_progress(std::uint64_t current, std::uint64_t total, std::string_view current_file, ProgressState& s) {
  update(s, current, total, current_file, std::nullopt);
}

void update_progress_with_covers(std::uint64_t current, std::uint64_t total, std::string_view current_file,
                                 std::uint64_t covers_found, ProgressState& s) {
  update(s, current, total, current_file, covers_found);
}

void reset_progress(ProgressState& s) {
  write(s, [&] {
    s.progress = ScanProgress{};
    s.start.reset();
  });
}

ScanProgress snapshot(ProgressState& s) {
  std::lock_guard lock(s.mu);
  if (s.broken) return ScanProgress{};
  try {
    // Stored in the shared state, not just in the returned copy.
    if (s.start) s.progress.elapsed_secs = seconds_since(s);
    return s.progress;
  } catch (...) {
    s.broken = true;
    return ScanProgress{};
  }
}

}  // namespace progress
