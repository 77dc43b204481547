// A counting limit on work in flight, for bounding the requests sent to one peer across many
// fanned-out tasks (independently of how many tasks run). Waiters are served in arrival order
// and take all the units they ask for at once, so a holder of several units is never starved
// by single-unit takers and two multi-unit takers never deadlock on halves.
// Any thread may call any member at any time; a Limiter must outlive its holds.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace platform {

class Limiter {
 public:
  // At most `capacity` units held at once (0 counts as 1).
  explicit Limiter(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // Units held for the lifetime of the object; moving passes them on.
  class Hold {
   public:
    Hold(Hold&& other) noexcept : owner_(other.owner_), units_(other.units_) { other.owner_ = nullptr; }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    Hold& operator=(Hold&&) = delete;
    ~Hold() {
      if (owner_) owner_->release(units_);
    }

   private:
    friend class Limiter;
    Hold(Limiter* owner, std::size_t units) : owner_(owner), units_(units) {}
    Limiter* owner_;
    std::size_t units_;
  };

  // Waits until it is first in line and `units` (capped at the capacity, at least 1) are free,
  // then takes them until the returned Hold dies.
  [[nodiscard]] Hold hold(std::size_t units = 1) {
    units = units == 0 ? 1 : (units > capacity_ ? capacity_ : units);
    std::unique_lock lock(mu_);
    const std::uint64_t ticket = next_ticket_++;
    cv_.wait(lock, [&] { return serving_ == ticket && in_use_ + units <= capacity_; });
    ++serving_;
    in_use_ += units;
    cv_.notify_all();  // the next in line may fit as well
    return Hold(this, units);
  }

  std::size_t capacity() const { return capacity_; }

  // Units held right now.
  std::size_t in_use() const {
    std::lock_guard lock(mu_);
    return in_use_;
  }

  // Takers waiting in line right now.
  std::size_t waiting() const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(next_ticket_ - serving_);
  }

 private:
  void release(std::size_t units) {
    {
      std::lock_guard lock(mu_);
      in_use_ -= units;
    }
    cv_.notify_all();
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::size_t in_use_ = 0;
  std::uint64_t next_ticket_ = 0, serving_ = 0;
};

}  // namespace platform
