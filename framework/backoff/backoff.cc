#include "framework/backoff/backoff.h"

#include <limits>

namespace framework::backoff {
namespace {

// The failure counts at which the pause steps up: the initial back-off below
// the first, the repeated one below the second, the final one from there on.
struct Steps {
  int64_t first_repeated = 0;
  int64_t first_final = 0;
};

class BackoffImpl final : public Backoff {
 public:
  BackoffImpl(std::chrono::nanoseconds initial_backoff, std::chrono::nanoseconds repeated_backoff,
              std::chrono::nanoseconds final_backoff, Steps steps, const tosk::Clock& clock)
      : initial_backoff_(initial_backoff),
        repeated_backoff_(repeated_backoff),
        final_backoff_(final_backoff),
        steps_(steps),
        clock_(clock) {}

  std::chrono::nanoseconds Delay(uint32_t failures) const override {
    const int64_t n = failures;
    if (n < steps_.first_repeated) return initial_backoff_;
    if (n < steps_.first_final) return repeated_backoff_;
    return final_backoff_;
  }

  bool Should(Clock::time_point last_err_at, uint32_t failures) const override {
    if (last_err_at == Clock::time_point{}) return false;
    // now - last_err_at < delay, which is last_err_at + delay > now without the
    // overflow of adding a huge delay.
    return clock_.Steady() - last_err_at < Delay(failures);
  }

 private:
  const std::chrono::nanoseconds initial_backoff_;
  const std::chrono::nanoseconds repeated_backoff_;
  const std::chrono::nanoseconds final_backoff_;
  const Steps steps_;
  const tosk::Clock& clock_;
};

}  // namespace

std::unique_ptr<Backoff> NewBackoff(std::chrono::nanoseconds initial_backoff,
                                    std::chrono::nanoseconds repeated_backoff,
                                    std::chrono::nanoseconds final_backoff,
                                    uint32_t initial_failure_count, uint32_t repeated_failure_count,
                                    const tosk::Clock& clock) {
  // Up to initialFailureCount failures the initial back-off, up to
  // repeatedFailureCount more the repeated one (no overflow: both are 32-bit).
  const int64_t first_repeated = int64_t{initial_failure_count} + 1;
  const Steps steps{first_repeated, first_repeated + repeated_failure_count};
  return std::make_unique<BackoffImpl>(initial_backoff, repeated_backoff, final_backoff, steps,
                                       clock);
}

std::unique_ptr<Backoff> NewThresholdBackoff(std::chrono::nanoseconds initial_backoff,
                                             std::chrono::nanoseconds repeated_backoff,
                                             std::chrono::nanoseconds final_backoff,
                                             int64_t threshold, const tosk::Clock& clock) {
  Steps steps;  // a threshold of zero or less: the final back-off at once
  if (threshold > 0) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    steps = Steps{threshold, threshold > kMax / 2 ? kMax : 2 * threshold};
  }
  return std::make_unique<BackoffImpl>(initial_backoff, repeated_backoff, final_backoff, steps,
                                       clock);
}

}  // namespace framework::backoff
