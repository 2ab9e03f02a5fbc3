// ManualClock: a tosk::Clock whose wall and monotonic times only move when
// the test sets or advances them.
//
// It starts at the wall time 2026-01-02T03:04:05Z and at a monotonic time
// 10000 hours past the steady clock's epoch (the epoch stands for "never"
// in some components). Advance moves both by the same amount; SetNow and
// SetSteady set one of them.
//
// Thread safety: every method may be called from any thread at once.
#pragma once

#include <chrono>
#include <mutex>

#include "tosk/clock.h"

namespace tosk {

class ManualClock final : public Clock {
 public:
  ManualClock() = default;
  explicit ManualClock(Time now) : now_(now) {}

  Time Now() const override {
    std::lock_guard lk(mu_);
    return now_;
  }
  std::chrono::steady_clock::time_point Steady() const override {
    std::lock_guard lk(mu_);
    return steady_;
  }

  void SetNow(Time now) {
    std::lock_guard lk(mu_);
    now_ = now;
  }
  void SetSteady(std::chrono::steady_clock::time_point t) {
    std::lock_guard lk(mu_);
    steady_ = t;
  }
  // Moves the wall and the monotonic time forward by `d` (back when
  // negative).
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lk(mu_);
    now_ = Time::FromUnix(now_.UnixSeconds(), now_.Nanoseconds() + d.count(), now_.OffsetSeconds());
    steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  }

 private:
  mutable std::mutex mu_;
  Time now_ = Time::FromCivil(2026, 1, 2, 3, 4, 5, 0, 0);
  std::chrono::steady_clock::time_point steady_ =
      std::chrono::steady_clock::time_point() + std::chrono::hours(10000);
};

}  // namespace tosk
