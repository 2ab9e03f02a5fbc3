/*
 * Checks the Backoff factories through their public interface. Delay is tested against tables for
 * the three-step counts and for the threshold form, and Should against a tosk::ManualClock whose
 * monotonic time is set by hand. Each Should test first moves that clock well past its epoch,
 * because the zero time point means "no failure yet". It then steps the clock to one nanosecond
 * before and exactly to the end of each pause. The remaining tests cover extreme and negative
 * pauses and the default clock.
 */
#include "framework/backoff/backoff.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>

#include "testing/fake_clock.h"

namespace framework::backoff {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// With counts 3 and 3 the steps change after 3 and after 3 + 3 = 6 failures: 0 to 3 give 10 s, 4
// to 6 give 15 min, 7 onward give 24 h. The largest uint32_t count must still land in the final
// step.
TEST(BackoffTest, DelayStepsWithFailures) {
  auto b = NewBackoff(10s, 15min, 24h, 3, 3);
  struct Case {
    uint32_t failures;
    nanoseconds want;
  };
  const Case cases[] = {
      {0, 10s},   {1, 10s}, {3, 10s}, {4, 15min},
      {6, 15min}, {7, 24h}, {8, 24h}, {std::numeric_limits<uint32_t>::max(), 24h},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(b->Delay(c.failures), c.want) << "failures " << c.failures;
  }
}

TEST(BackoffTest, DelayWithOtherCounts) {
  // One initial failure, then two repeated ones, then the final pause.
  auto b = NewBackoff(1s, 2s, 3s, 1, 2);
  // With counts 1 and 2, failure 1 is within the initial step, failures 2 and 3 are within 1 + 2,
  // and failure 4 is past both.
  EXPECT_EQ(b->Delay(1), 1s);
  EXPECT_EQ(b->Delay(2), 2s);
  EXPECT_EQ(b->Delay(3), 2s);
  EXPECT_EQ(b->Delay(4), 3s);
  // Zero counts: only the first "no failure" step is initial.
  auto z = NewBackoff(1s, 2s, 3s, 0, 0);
  EXPECT_EQ(z->Delay(0), 1s);
  // Past 0 + 0, a single failure already falls in the final step.
  EXPECT_EQ(z->Delay(1), 3s);
}

TEST(BackoffTest, ShouldWhileThePauseLasts) {
  tosk::ManualClock clock;
  // Starts 1000 h after the epoch so that failed_at differs from the default time point.
  clock.SetSteady(Clock::time_point{} + 1000h);
  auto b = NewBackoff(10s, 15min, 24h, 3, 3, clock);
  const Clock::time_point failed_at = clock.Steady();

  EXPECT_FALSE(b->Should(Clock::time_point{}, 5)) << "no failure yet";
  EXPECT_TRUE(b->Should(failed_at, 1));
  // Still inside the 10 s pause by one nanosecond; at exactly failed_at + 10s Should turns false,
  // so the end of a pause is exclusive.
  clock.SetSteady(failed_at + 10s - 1ns);
  EXPECT_TRUE(b->Should(failed_at, 3));
  clock.SetSteady(failed_at + 10s);
  EXPECT_FALSE(b->Should(failed_at, 3)) << "the pause has ended exactly now";
  EXPECT_TRUE(b->Should(failed_at, 4)) << "repeated back-off";
  // At 15 min the repeated pause for 6 failures has just ended, while the final 24 h pause for 7
  // still holds.
  clock.SetSteady(failed_at + 15min);
  EXPECT_FALSE(b->Should(failed_at, 6));
  EXPECT_TRUE(b->Should(failed_at, 7)) << "final back-off";
  clock.SetSteady(failed_at + 24h);
  EXPECT_FALSE(b->Should(failed_at, 7));
}

TEST(BackoffTest, ExtremePauses) {
  tosk::ManualClock clock;
  // One hour after the epoch, so Steady() - 1min is still a real failure time and not the zero
  // time point.
  clock.SetSteady(Clock::time_point{} + 1h);
  auto huge = NewBackoff(nanoseconds::max(), nanoseconds::max(), nanoseconds::max(), 3, 3, clock);
  // last_err_at + nanoseconds::max() is beyond what the time point can hold, yet the pause must
  // still read as running.
  EXPECT_TRUE(huge->Should(clock.Steady() - 1min, 1)) << "no overflow of the end of the pause";

  // Negative and zero pauses in each step (failures 1, 4 and 7) give false even at the very moment
  // of the failure.
  auto negative = NewBackoff(-1s, 0s, -1h, 3, 3, clock);
  EXPECT_FALSE(negative->Should(clock.Steady(), 1));
  EXPECT_FALSE(negative->Should(clock.Steady(), 4));
  EXPECT_FALSE(negative->Should(clock.Steady(), 7));
}

TEST(BackoffTest, ThresholdStepsAtOnceAndTwiceTheThreshold) {
  constexpr uint32_t kMaxFailures = std::numeric_limits<uint32_t>::max();
  // kMaxThreshold and kMaxThreshold / 2 + 1 are thresholds whose double exceeds int64_t; both must
  // still give the initial pause for the largest failure count.
  constexpr int64_t kMaxThreshold = std::numeric_limits<int64_t>::max();
  struct Case {
    int64_t threshold;
    uint32_t failures;
    nanoseconds want;
  };
  const Case cases[] = {
      // The default rule: 5 min below 3 failures, 45 min below 6, then 24 h.
      {3, 1, 5min},
      {3, 2, 5min},
      {3, 3, 45min},
      {3, 5, 45min},
      {3, 6, 24h},
      {3, kMaxFailures, 24h},
      {1, 0, 5min},
      {1, 1, 45min},
      {1, 2, 24h},
      // Zero or less: the final pause from the first failure.
      {0, 1, 24h},
      {-4, 1, 24h},
      {-4, 100, 24h},
      // Thresholds beyond any count: always the initial pause, twice the
      // threshold not overflowing.
      {int64_t{kMaxFailures} + 1, kMaxFailures, 5min},
      {kMaxThreshold, kMaxFailures, 5min},
      {kMaxThreshold / 2 + 1, kMaxFailures, 5min},
  };
  for (const auto& c : cases) {
    // A new Backoff for each case, because the threshold is fixed when it is built.
    auto b = NewThresholdBackoff(5min, 45min, 24h, c.threshold);
    EXPECT_EQ(b->Delay(c.failures), c.want)
        << "threshold " << c.threshold << ", failures " << c.failures;
  }
}

TEST(BackoffTest, ThresholdBackoffPausesOnItsClock) {
  tosk::ManualClock clock;
  clock.SetSteady(Clock::time_point{} + 1000h);
  auto b = NewThresholdBackoff(5min, 45min, 24h, 3, clock);
  const Clock::time_point failed_at = clock.Steady();
  // With T = 3, two failures use the 5 min pause. Three failures already use the 45 min one, so at
  // failed_at + 5min only the count of 3 still pauses.
  EXPECT_FALSE(b->Should(Clock::time_point{}, 3)) << "no failure yet";
  clock.SetSteady(failed_at + 5min - 1ns);
  EXPECT_TRUE(b->Should(failed_at, 2));
  clock.SetSteady(failed_at + 5min);
  EXPECT_FALSE(b->Should(failed_at, 2));
  EXPECT_TRUE(b->Should(failed_at, 3));
  clock.SetSteady(failed_at + 45min);
  EXPECT_FALSE(b->Should(failed_at, 5));
  EXPECT_TRUE(b->Should(failed_at, 6));
  clock.SetSteady(failed_at + 24h);
  EXPECT_FALSE(b->Should(failed_at, 6));
}

// Uses the real steady clock. A failure now lies inside the 1 h pause and one 2 h ago lies outside
// it, as long as the test runs in well under an hour.
TEST(BackoffTest, DefaultClockIsMonotonicNow) {
  auto b = NewBackoff(1h, 1h, 1h, 3, 3);
  EXPECT_TRUE(b->Should(Clock::now(), 1));
  EXPECT_FALSE(b->Should(Clock::now() - 2h, 1));
}

}  // namespace
}  // namespace framework::backoff
