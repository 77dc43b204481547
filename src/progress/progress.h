// Progress of the local folder scan and folder import: one process-wide state written by the
// scan's tasks and read as a snapshot by the page's polling. Every operation and every
// snapshot holds the state's one mutex for its whole run; any thread may call them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/record.h"

namespace progress {

struct ProcessingError {
  std::string item;
  std::string error;
  std::string error_type;
};

constexpr auto describe(platform::record::Tag<ProcessingError>) {
  using namespace platform::record;
  return fields<ProcessingError>("ProcessingError", field("item", &ProcessingError::item),
                                 field("error", &ProcessingError::error),
                                 field("error_type", &ProcessingError::error_type));
}

// The snapshot, fields in the order of its JSON form.
struct ScanProgress {
  std::uint64_t current = 0;
  std::uint64_t total = 0;
  std::string current_file;
  std::uint64_t covers_found = 0;
  std::string phase = "idle";
  std::uint64_t error_count = 0;
  std::vector<ProcessingError> recent_errors;
  std::uint64_t skipped_count = 0;
  double rate = 0.0;
  double elapsed_secs = 0.0;
  double eta_secs = 0.0;
};

// JSON form (platform/json_record.h): the eleven keys in this order, all always written.
constexpr auto describe(platform::record::Tag<ScanProgress>) {
  using namespace platform::record;
  return fields<ScanProgress>(
      "ScanProgress", field("current", &ScanProgress::current), field("total", &ScanProgress::total),
      field("current_file", &ScanProgress::current_file), field("covers_found", &ScanProgress::covers_found),
      field("phase", &ScanProgress::phase), field("error_count", &ScanProgress::error_count),
      field("recent_errors", &ScanProgress::recent_errors), field("skipped_count", &ScanProgress::skipped_count),
      field("rate", &ScanProgress::rate), field("elapsed_secs", &ScanProgress::elapsed_secs),
      field("eta_secs", &ScanProgress::eta_secs));
}

using Clock = std::chrono::steady_clock;

struct ProgressState {
  std::mutex mu;
  ScanProgress progress;                 // idle until the first write
  std::optional<Clock::time_point> start;
  bool broken = false;                   // an operation failed half-way: writes stop, snapshots read idle
  std::function<Clock::time_point()> now = [] { return Clock::now(); };  // replaced by tests
};

// The process-wide state.
extern ProgressState PROGRESS_STATE;

// Restarts the clock and begins a run of `total` items.
void start_scan(std::uint64_t total, ProgressState& state = PROGRESS_STATE);
// Begins counting `total` items; starts the clock only when it is not running.
void set_total(std::uint64_t total, ProgressState& state = PROGRESS_STATE);
// Reports the position and derives elapsed time, rate and time left.
void update_progress(std::uint64_t current, std::uint64_t total, std::string_view current_file,
                     ProgressState& state = PROGRESS_STATE);
void update_progress_with_covers(std::uint64_t current, std::uint64_t total, std::string_view current_file,
                                 std::uint64_t covers_found, ProgressState& state = PROGRESS_STATE);
// Back to the idle state, clock stopped.
void reset_progress(ProgressState& state = PROGRESS_STATE);
// A copy of the state with the elapsed time brought up to now.
ScanProgress snapshot(ProgressState& state = PROGRESS_STATE);

}  // namespace progress
