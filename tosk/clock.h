// Clock: the one source of the current time for code that reads it, so that
// tests can drive time without sleeping (testing/fake_clock.h).
//
// Now is the wall-clock time in the local zone (tosk::Now for the real
// clock): for time stamps and for intervals measured against stored times.
// Steady is the monotonic time (std::chrono::steady_clock for the real
// clock): for durations, time-outs and pauses, which setting the wall clock
// must neither end nor prolong.
//
// Ownership: a component keeps a reference to the clock it is given; the
// clock must outlive it. RealClock lives as long as the process.
//
// Thread safety: both reads may be called from any thread at once, on the
// real clock and on every implementation.
#pragma once

#include <chrono>

#include "tosk/utils/time.h"

namespace tosk {

class Clock {
 public:
  virtual ~Clock() = default;
  // The wall-clock time, in the local zone.
  virtual Time Now() const = 0;
  // The monotonic time.
  virtual std::chrono::steady_clock::time_point Steady() const = 0;
};

// The system's clocks: tosk::Now and std::chrono::steady_clock::now. One
// instance for the whole process, never destroyed.
inline const Clock& RealClock() {
  class SystemClock final : public Clock {
   public:
    Time Now() const override { return tosk::Now(); }
    std::chrono::steady_clock::time_point Steady() const override {
      return std::chrono::steady_clock::now();
    }
  };
  static const SystemClock* clock = new SystemClock();  // never destroyed: read until exit
  return *clock;
}

}  // namespace tosk
