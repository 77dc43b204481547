/*
 * Runs fan_out, fan_out_collect and for_each_index with counting callbacks to check the
 * concurrency limit, the order of results, nesting, exceptions and empty input. Overlapping work
 * shares its counters through atomics, while consumers write to plain variables and so depend on
 * being called one at a time. Where a test needs a certain overlap or order, its items wait for
 * it, with a time bound so that a broken run fails instead of hanging.
 */
#include "platform/fanout.h"

#include "platform/tasks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <numeric>
#include <stdexcept>

namespace {

using namespace std::chrono_literals;

TEST(FanOut, NeverRunsMoreThanTheLimitAtOnce) {
  struct Case {
    std::size_t items, limit, want_peak;
  };
  // The expected peak is the smaller of items and limit, with a limit of 0 counting as 1: 3 items
  // under a limit of 10 peak at 3, and 6 items under 0 run one by one.
  const Case cases[] = {{40, 5, 5}, {3, 10, 3}, {12, 1, 1}, {6, 0, 1}};
  for (const Case& tc : cases) {
    std::vector<int> items(tc.items);
    std::atomic<std::size_t> running{0}, peak{0};
    std::size_t results = 0;
    platform::fan_out(
        items, tc.limit,
        [&](int) {
          std::size_t now = ++running;
          std::size_t p = peak.load();
          // On failure compare_exchange_weak loads the current peak into p, so the loop ends as
          // soon as another thread has recorded a value at least as high.
          while (now > p && !peak.compare_exchange_weak(p, now)) {
          }
          // Hold the slot until the expected number run side by side (the bound only ends a
          // broken run), so that a loaded machine cannot hide concurrency by finishing items early.
          const auto until = std::chrono::steady_clock::now() + 2min;
          while (peak.load() < tc.want_peak && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
          // Staying a little longer after the peak is reached gives a surplus worker time to start
          // and push the peak over the expected value.
          std::this_thread::sleep_for(2ms);
          --running;
        },
        [&](std::size_t, platform::Status s) {
          EXPECT_TRUE(s.ok());
          ++results;
        });
    EXPECT_EQ(results, tc.items) << tc.items << "/" << tc.limit;
    EXPECT_EQ(peak.load(), tc.want_peak) << tc.items << "/" << tc.limit;
  }
}

TEST(FanOut, ResultsArriveInCompletionOrder) {
  // Item i may finish only after rank[i] results have been handed back, so the hand-back
  // order is fixed by the ranks, not by the input order.
  const std::vector<std::size_t> rank = {3, 0, 4, 1, 2};
  std::atomic<std::size_t> delivered{0};
  std::vector<std::size_t> order;
  std::vector<std::string> values;
  platform::fan_out(
      rank, rank.size(),
      [&](std::size_t r) {
        auto until = std::chrono::steady_clock::now() + 2min;  // the bound only ends a broken run
        while (delivered.load() < r && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
        return "rank " + std::to_string(r);
      },
      [&](std::size_t i, platform::Result<std::string> v) {
        order.push_back(i);
        values.push_back(v.value());
        // Counted last, because this releases the item with the next rank.
        ++delivered;
      });
  // The numbers are input positions: rank 0 stands at position 1, rank 1 at 3, rank 2 at 4, rank 3
  // at 0 and rank 4 at 2.
  EXPECT_EQ(order, (std::vector<std::size_t>{1, 3, 4, 0, 2}));
  EXPECT_EQ(values, (std::vector<std::string>{"rank 0", "rank 1", "rank 2", "rank 3", "rank 4"}));
}

// Sums 1..n at each of `depth` levels of nested fan-out, each level with a small limit.
int nested_sum(int depth) {
  // A leaf gives 1 and each level adds up three calls, so depth 3 gives 27.
  if (depth == 0) return 1;
  std::vector<int> items = {1, 2, 3};
  int total = 0;
  // The -1000 makes a failed item show at the top, as a correct total is never negative.
  platform::fan_out(items, 2, [&](int) { return nested_sum(depth - 1); },
                    [&](std::size_t, platform::Result<int> r) { total += r.ok() ? r.value() : -1000; });
  return total;
}

TEST(FanOut, NestedThreeLevelsDeepFromPoolTasksCompletes) {
  // Eight commands at once on the command pool, each fanning out three levels deep with a
  // limit of 2 at every level.
  std::vector<std::promise<int>> done(8);
  for (auto& p : done) ASSERT_TRUE(platform::tasks::spawn([&p] { p.set_value(nested_sum(3)); }).ok());
  for (auto& p : done) {
    auto f = p.get_future();
    // Nested calls that blocked each other would hang here; the bound turns that into a failure.
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(f.get(), 27);
  }
}

TEST(FanOut, ExceptionsBecomeErrorValues) {
  std::vector<int> items = {0, 1, 2, 3};
  std::vector<std::string> got(items.size());
  platform::fan_out(
      items, 2,
      [](int i) -> platform::Result<int> {
        if (i == 1) throw std::runtime_error("boom");
        if (i == 2) throw 42;
        if (i == 3) return platform::Err{"own error"};
        return i + 10;
      },
      [&](std::size_t i, platform::Result<int> r) { got[i] = r.ok() ? std::to_string(r.value()) : r.error(); });
  EXPECT_EQ(got, (std::vector<std::string>{"10", "Task failed: boom", "Task failed: unknown exception", "own error"}));
}

TEST(FanOut, CollectGathersEveryValueAndReplacesThrownItems) {
  const std::vector<int> items = {0, 1, 2, 3, 4, 5};
  std::vector<std::string> got = platform::fan_out_collect(
      items, 2,
      [](int i) {
        if (i % 3 == 2) throw std::runtime_error("item " + std::to_string(i));
        return "value " + std::to_string(i);
      },
      [](int i, const std::string& error) { return std::to_string(i) + ": " + error; });
  // Sorting frees the check from the order of gathering; digits sort before v, which puts the
  // replacements for 2 and 5 first.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"2: Task failed: item 2", "5: Task failed: item 5", "value 0", "value 1",
                                           "value 3", "value 4"}));
}

TEST(FanOut, EmptyInputCallsNothing) {
  std::vector<int> items;
  int calls = 0;
  platform::fan_out(items, 4, [&](int) { ++calls; }, [&](std::size_t, platform::Status) { ++calls; });
  EXPECT_EQ(calls, 0);
}

TEST(FanOut, AThrowingConsumerStopsNewWorkAndWaitsForTheRunningOnes) {
  std::vector<int> items(100);
  std::atomic<int> started{0}, finished{0};
  EXPECT_THROW(platform::fan_out(
                   items, 2,
                   [&](int) {
                     ++started;
                     // The pause gives the first result time to reach the consumer, whose
                     // exception must then keep the remaining items from starting.
                     std::this_thread::sleep_for(2ms);
                     ++finished;
                   },
                   [&](std::size_t, platform::Status) { throw std::runtime_error("consumer gave up"); }),
               std::runtime_error);
  EXPECT_EQ(started.load(), finished.load());  // nothing still running after the call returned
  EXPECT_LT(started.load(), 100);
}

}  // namespace

TEST(ForEachIndex, EveryIndexOnceWithinTheThreadLimit) {
  struct Case {
    std::size_t n, limit;
  } cases[] = {{0, 4}, {1, 4}, {3, 8}, {1000, 0}, {1000, 1}, {1000, 3}, {4097, 16}};
  for (const Case& c : cases) {
    // Atomics can be neither copied nor moved, so the vector is built at its full size, with each
    // counter at 0.
    std::vector<std::atomic<int>> seen(c.n);
    std::atomic<int> running{0}, most{0};
    platform::for_each_index(c.n, c.limit, [&](std::size_t i) {
      const int now = ++running;
      for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
      }
      ++seen[i];
      --running;
    });
    for (std::size_t i = 0; i < c.n; ++i) ASSERT_EQ(seen[i].load(), 1) << "n=" << c.n << " index " << i;
    // Only the upper bound is checked, because such short calls may not overlap at all.
    EXPECT_LE(most.load(), static_cast<int>(std::max<std::size_t>(1, c.limit))) << "n=" << c.n;
  }
}
