// Backoff: how long to leave alone something whose attempts keep failing.
//
// The pause after a failure grows in three steps with the number of failures
// in a row: the initial back-off for the first failures (up to the initial
// failure count), the repeated back-off for the next ones (up to the repeated
// failure count more), and the final back-off from then on. With both counts
// 3: 0 to 3 failures give the initial back-off, 4 to 6 the repeated one, 7 or
// more the final one.
//
// The same three steps can also be counted from one threshold T
// (NewThresholdBackoff): the initial back-off below T failures in a row, the
// repeated one below 2T, the final one from then on. With T = 3: 1 and 2
// failures give the initial back-off, 3 to 5 the repeated one, 6 or more the
// final one.
//
// Times are read from the monotonic time of a tosk::Clock (Steady), so a change of the wall clock
// (a board without a real-time clock that sets its time late) neither shortens nor lengthens a
// pause. The default-constructed time point (the clock's epoch) stands for "no failure yet".
//
// Thread safety: a Backoff holds only its fixed settings and a reference to
// its clock, which must outlive it; every method may be called from any
// thread at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "tosk/clock.h"

namespace framework::backoff {

// The monotonic clock whose time points Should takes (tosk::Clock::Steady).
using Clock = std::chrono::steady_clock;

class Backoff {
 public:
  virtual ~Backoff() = default;

  // The pause after `failures` failures in a row (see above).
  virtual std::chrono::nanoseconds Delay(uint32_t failures) const = 0;

  // True while the pause after `failures` failures, counted from the last
  // failure at `last_err_at`, has not passed yet: last_err_at + Delay(failures)
  // lies after now. False when `last_err_at` is the zero time point (no
  // failure yet) and for a delay of zero or less.
  virtual bool Should(Clock::time_point last_err_at, uint32_t failures) const = 0;
};

// A Backoff with these pauses and counts, reading the monotonic time of
// `clock`.
std::unique_ptr<Backoff> NewBackoff(std::chrono::nanoseconds initial_backoff,
                                    std::chrono::nanoseconds repeated_backoff,
                                    std::chrono::nanoseconds final_backoff,
                                    uint32_t initial_failure_count, uint32_t repeated_failure_count,
                                    const tosk::Clock& clock = tosk::RealClock());

// A Backoff with these pauses, stepping up at `threshold` and at twice
// `threshold` failures in a row (see above). A threshold of zero or less
// gives the final back-off for every count. Reads the monotonic time of
// `clock`.
std::unique_ptr<Backoff> NewThresholdBackoff(std::chrono::nanoseconds initial_backoff,
                                             std::chrono::nanoseconds repeated_backoff,
                                             std::chrono::nanoseconds final_backoff,
                                             int64_t threshold,
                                             const tosk::Clock& clock = tosk::RealClock());

}  // namespace framework::backoff
