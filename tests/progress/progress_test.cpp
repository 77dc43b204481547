/*
 * Checks how a scan's progress is stored, timed and turned into JSON. Calls that start, update or
 * reset a scan write into a state object, and a snapshot copies it out with the elapsed time
 * worked out at that moment. Most tests give the state a clock that they move by hand, so rates
 * and remaining times come out as exact numbers. One test lets several threads write at once, and
 * the last one uses the state shared by the whole process, which it has to leave reset.
 */
#include "progress/progress.h"

#include <gtest/gtest.h>

#include "platform/json_record.h"

#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;
using progress::ProgressState;

// A state whose clock only moves when the test says so.
struct FakeClockState {
  ProgressState state;
  progress::Clock::time_point t{std::chrono::hours(1)};
  // The clock function holds a pointer to this object, so the object must stay where it was built:
  // the clock of a copy would go on reading the original's t.
  FakeClockState() {
    state.now = [this] { return t; };
  }
  void advance(std::chrono::nanoseconds d) { t += d; }
};

TEST(Progress, SnapshotBeforeAnyScanIsIdle) {
  FakeClockState f;
  // Comparing the whole text fixes the order of the keys and the number format (0.0, not 0) as
  // well as the values.
  EXPECT_EQ(platform::json::to_text(progress::snapshot(f.state)),
            R"({"current":0,"total":0,"current_file":"","covers_found":0,"phase":"idle","error_count":0,)"
            R"("recent_errors":[],"skipped_count":0,"rate":0.0,"elapsed_secs":0.0,"eta_secs":0.0})");
}

// The rate is current divided by the seconds since the start, and the time left is the remaining
// items divided by that rate. In the first row 4 items in 2 s give 2.0, and the 6 that remain need
// 3.0 s.
TEST(Progress, DerivedRateElapsedAndTimeLeft) {
  struct Case {
    const char* name;
    std::function<void(FakeClockState&)> run;
    double rate, eta, elapsed;
  };
  const Case cases[] = {
      {"total then an update two seconds later",
       [](FakeClockState& f) {
         progress::set_total(10, f.state);
         f.advance(2s);
         progress::update_progress(4, 10, "b4", f.state);
       },
       2.0, 3.0, 2.0},
      {"current 0 right after the start divides by nothing",
       [](FakeClockState& f) {
         progress::start_scan(10, f.state);
         f.advance(1s);
         progress::update_progress(0, 10, "b0", f.state);
       },
       0.0, 0.0, 1.0},
      {"current 0 keeps the previous rate and time left",
       [](FakeClockState& f) {
         progress::start_scan(10, f.state);
         f.advance(2s);
         progress::update_progress(4, 10, "b4", f.state);
         f.advance(2s);
         // Rate and time left stay as the update at 2 s computed them, while the elapsed time
         // moves on to 4 s.
         progress::update_progress(0, 10, "b0", f.state);
       },
       2.0, 3.0, 4.0},
      {"more done than the total leaves no negative time",
       [](FakeClockState& f) {
         progress::start_scan(10, f.state);
         f.advance(4s);
         // 12 items in 4 s give a rate of 3.0. The remainder would be -2, so the time left is held
         // at 0.
         progress::update_progress(12, 10, "b12", f.state);
       },
       3.0, 0.0, 4.0},
      {"no clock: nothing is derived",
       [](FakeClockState& f) {
         f.advance(5s);
         progress::update_progress(3, 10, "b3", f.state);
       },
       0.0, 0.0, 0.0},
      {"set_total does not restart a running clock",
       [](FakeClockState& f) {
         progress::start_scan(10, f.state);
         f.advance(5s);
         progress::set_total(20, f.state);
         f.advance(1s);
         // The clock still counts from start_scan, so 6 s have passed: 3 / 6 = 0.5, and the 17
         // items left need 34 s.
         progress::update_progress(3, 20, "b3", f.state);
       },
       0.5, 34.0, 6.0},
      {"start_scan restarts it",
       [](FakeClockState& f) {
         progress::set_total(10, f.state);
         f.advance(5s);
         progress::start_scan(10, f.state);
         f.advance(2s);
         // Only the 2 s since the restart count: 1 / 2 = 0.5, and 9 items left need 18 s.
         progress::update_progress(1, 10, "b1", f.state);
       },
       0.5, 18.0, 2.0},
      {"sub-second elapsed time counts its nanoseconds",
       [](FakeClockState& f) {
         progress::start_scan(4, f.state);
         f.advance(1500ms);
         // 3 / 1.5 = 2.0, and the one item left needs 0.5 s. With whole seconds the rate would
         // come out as 3.0.
         progress::update_progress(3, 4, "b3", f.state);
       },
       2.0, 0.5, 1.5},
  };
  for (const Case& tc : cases) {
    FakeClockState f;
    tc.run(f);
    progress::ScanProgress p = progress::snapshot(f.state);
    EXPECT_DOUBLE_EQ(p.rate, tc.rate) << tc.name;
    EXPECT_DOUBLE_EQ(p.eta_secs, tc.eta) << tc.name;
    EXPECT_DOUBLE_EQ(p.elapsed_secs, tc.elapsed) << tc.name;
    // An update sets this phase by itself, so it holds even in the row where no scan was started.
    EXPECT_EQ(p.phase, "processing") << tc.name;
  }
}

TEST(Progress, UpdatesCarryAbsoluteValuesAndCovers) {
  FakeClockState f;
  progress::update_progress_with_covers(5, 9, "Book Five", 3, f.state);
  progress::update_progress(2, 9, "Book Two", f.state);  // a late report wins, covers stay
  auto p = progress::snapshot(f.state);
  EXPECT_EQ(p.current, 2u);
  EXPECT_EQ(p.total, 9u);
  EXPECT_EQ(p.current_file, "Book Two");
  EXPECT_EQ(p.covers_found, 3u);
  EXPECT_EQ(p.phase, "processing");

  // A new total begins a new count: the current number, the file name and the covers go back to
  // their empty values.
  progress::set_total(7, f.state);
  p = progress::snapshot(f.state);
  EXPECT_EQ(p.current, 0u);
  EXPECT_EQ(p.total, 7u);
  EXPECT_EQ(p.current_file, "");
  EXPECT_EQ(p.covers_found, 0u);
}

TEST(Progress, SetTotalKeepsDerivedValuesAndResetClearsEverything) {
  FakeClockState f;
  progress::start_scan(10, f.state);
  f.advance(2s);
  progress::update_progress(4, 10, "b4", f.state);
  f.advance(1s);
  progress::set_total(30, f.state);
  // The new total of 30 does not lead to a new estimate: rate and time left are still those of 4
  // out of 10 after 2 s. The elapsed time is taken at the snapshot, hence 2 + 1 = 3 s.
  auto p = progress::snapshot(f.state);
  EXPECT_DOUBLE_EQ(p.rate, 2.0);
  EXPECT_DOUBLE_EQ(p.eta_secs, 3.0);
  EXPECT_DOUBLE_EQ(p.elapsed_secs, 3.0);

  progress::reset_progress(f.state);
  f.advance(10s);
  EXPECT_EQ(platform::json::to_text(progress::snapshot(f.state)), platform::json::to_text(progress::ScanProgress{}));
  progress::update_progress(1, 2, "x", f.state);  // no clock after a reset
  EXPECT_DOUBLE_EQ(progress::snapshot(f.state).elapsed_secs, 0.0);
}

// Elapsed time is measured when the snapshot is taken and not when the last update came in, so it
// grows by the second between the two, while the rate stays at 10 / 2 = 5.0.
TEST(Progress, ClockKeepsRunningAfterTheLastUpdate) {
  FakeClockState f;
  progress::start_scan(10, f.state);
  f.advance(2s);
  progress::update_progress_with_covers(10, 10, "last", 4, f.state);
  auto a = progress::snapshot(f.state);
  f.advance(1s);
  auto b = progress::snapshot(f.state);
  EXPECT_EQ(a.current, b.current);
  EXPECT_DOUBLE_EQ(a.rate, b.rate);
  EXPECT_DOUBLE_EQ(b.elapsed_secs - a.elapsed_secs, 1.0);
}

TEST(Progress, AFailureHalfWayBreaksTheStateForGood) {
  FakeClockState f;
  progress::start_scan(10, f.state);
  f.advance(1s);
  progress::update_progress(3, 10, "b3", f.state);
  // A clock that throws makes the next update fail from the inside. The exception must not reach
  // the caller, or this test would end there.
  f.state.now = []() -> progress::Clock::time_point { throw std::runtime_error("clock failed"); };
  progress::update_progress(4, 10, "b4", f.state);  // fails after writing current: half done
  // With a working clock again, whatever is refused from here on is due to the earlier failure.
  // Later updates, a reset and a new start all leave the snapshot at its default values.
  f.state.now = [&f] { return f.t; };
  progress::update_progress(5, 10, "b5", f.state);
  progress::reset_progress(f.state);
  progress::start_scan(10, f.state);
  EXPECT_EQ(platform::json::to_text(progress::snapshot(f.state)), platform::json::to_text(progress::ScanProgress{}));
}

TEST(Progress, SnapshotsNeverSeeHalfAnUpdate) {
  ProgressState state;
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&, w] {
      for (std::uint64_t i = 1; !stop; ++i) {
        // Each writer has numbers of its own (writer 0 uses 4, 8, 12 and writer 1 uses 5, 9, 13),
        // and total, covers and file name all follow from n. A snapshot that mixed two updates
        // would break one of these relations.
        std::uint64_t n = i * 4 + static_cast<std::uint64_t>(w);
        progress::update_progress_with_covers(n, n * 2, "file " + std::to_string(n), n * 3, state);
      }
    });
  // Mismatches are counted and checked after the join: a fatal check inside the loop would leave
  // the test with threads still running, and destroying a joinable std::thread ends the process.
  int mismatches = 0;
  for (int i = 0; i < 20000; ++i) {
    auto p = progress::snapshot(state);
    // The smallest number written is 4, so 0 means that no update has arrived yet.
    if (p.current == 0) continue;
    if (p.total != p.current * 2 || p.covers_found != p.current * 3 || p.current_file != "file " + std::to_string(p.current))
      ++mismatches;
  }
  // The writers loop until this flag is set, so it has to come before the joins.
  stop = true;
  for (auto& t : writers) t.join();
  EXPECT_EQ(mismatches, 0);
}

TEST(Progress, JsonFormOfAFullSnapshot) {
  progress::ScanProgress p;
  p.current = 1;
  p.total = 3;
  p.current_file = "Tom \"T\" \x01 Bad\xff";
  p.covers_found = 2;
  p.phase = "processing";
  p.error_count = 1;
  p.recent_errors = {{"a.mp3", "unreadable", "io"}};
  p.skipped_count = 4;
  p.rate = 1.0 / 3.0;
  p.elapsed_secs = 3.0;
  p.eta_secs = 1e21;
  EXPECT_EQ(platform::json::to_text(p),
            R"({"current":1,"total":3,"current_file":"Tom \"T\" \u0001 Bad)" "\xEF\xBF\xBD" R"(","covers_found":2,)"
            R"("phase":"processing","error_count":1,"recent_errors":[{"item":"a.mp3","error":"unreadable",)"
            R"("error_type":"io"}],"skipped_count":4,"rate":0.3333333333333333,"elapsed_secs":3.0,"eta_secs":1e21})");
}

TEST(Progress, ProcessWideStateStartsIdle) {
  // Reset first, because this state outlives single tests and may carry values from earlier use in
  // the same process.
  progress::reset_progress();
  auto p = progress::snapshot();
  EXPECT_EQ(p.phase, "idle");
  progress::set_total(5);
  EXPECT_EQ(progress::snapshot().total, 5u);
  progress::reset_progress();
}

}  // namespace
