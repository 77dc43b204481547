// The counting limit: holds never exceed the capacity, multi-unit holds are taken whole and in
// arrival order, and units come back when a hold dies.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/limiter.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

using test_support::eventually;

TEST(Limiter, ManyThreadsNeverHoldMoreThanTheCapacity) {
  struct Case {
    std::size_t capacity, units, threads;
  };
  const Case cases[] = {{30, 3, 64}, {30, 1, 64}, {4, 3, 16}, {5, 7, 8}};
  for (const Case& c : cases) {
    platform::Limiter limiter(c.capacity);
    std::atomic<std::size_t> held{0}, peak{0};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < c.threads; ++t)
      threads.emplace_back([&] {
        for (int round = 0; round < 10; ++round) {
          auto hold = limiter.hold(c.units);
          const std::size_t now = held += std::min(c.units, c.capacity);
          std::size_t seen = peak.load();
          while (now > seen && !peak.compare_exchange_weak(seen, now)) {
          }
          std::this_thread::sleep_for(1ms);
          held -= std::min(c.units, c.capacity);
        }
      });
    for (auto& t : threads) t.join();
    EXPECT_LE(peak.load(), c.capacity) << c.capacity << "/" << c.units;
    // Where two holds fit at once, they do run together.
    if (2 * c.units <= c.capacity) {
      EXPECT_GT(peak.load(), c.units) << c.capacity << "/" << c.units;
    }
    EXPECT_EQ(limiter.in_use(), 0u);
  }
}

TEST(Limiter, AWholeHoldIsNotOvertakenBySmallerOnes) {
  platform::Limiter limiter(3);
  std::optional<platform::Limiter::Hold> first(limiter.hold(2));  // one unit left
  std::atomic<bool> big_done{false}, small_done{false};
  std::thread big([&] {
    auto h = limiter.hold(3);
    big_done = true;
  });
  EXPECT_TRUE(eventually([&] { return limiter.waiting() == 1; }));
  std::thread small([&] {
    auto h = limiter.hold(1);
    small_done = true;
  });
  EXPECT_TRUE(eventually([&] { return small_done || limiter.waiting() == 2; }));
  std::this_thread::sleep_for(20ms);
  // The free unit would fit the small taker, but the big one is ahead in line.
  EXPECT_FALSE(small_done.load());
  EXPECT_FALSE(big_done.load());
  first.reset();
  big.join();
  small.join();
  EXPECT_TRUE(big_done.load());
  EXPECT_TRUE(small_done.load());
  EXPECT_EQ(limiter.in_use(), 0u);
}

TEST(Limiter, ZeroCapacityAndOversizedHoldsAreClamped) {
  platform::Limiter zero(0);
  EXPECT_EQ(zero.capacity(), 1u);
  {
    auto h = zero.hold(5);
    EXPECT_EQ(zero.in_use(), 1u);
  }
  EXPECT_EQ(zero.in_use(), 0u);
}

}  // namespace
