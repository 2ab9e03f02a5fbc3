// Waiting in tests for what other threads or processes bring about: polls a
// condition until it holds or a time-out passes.
//
//   ASSERT_TRUE(tosk::WaitUntil([&] { return store->IsReady(); }));
//   EXPECT_TRUE(tosk::WaitUntil([&] { return seen() == 2; }, 2s, 10ms)) << Dump();
//
// Header only, so that every test library can use it.
//
// Time limits of tests that hold natively are scaled for a build whose tests
// run under an emulator (qemu-arm in the armhf tree), here and only here:
// kTimeScale is VARDEL_TEST_TIME_SCALE (CMakeLists.txt: 1 natively, more
// under an emulator), and Scaled(bound) is a bound of the test's own times
// that many times as long. The default bounds below are scaled; a test scales
// its explicit bounds with Scaled where they limit how fast the code under
// test or a started program runs, not where they check one of its time-outs.
//
// Thread safety: WaitUntil runs the condition on the calling thread only; the
// condition must itself be safe to run while other threads change what it
// reads (atomics, locks).
#pragma once

#include <chrono>
#include <thread>

#ifndef VARDEL_TEST_TIME_SCALE
#define VARDEL_TEST_TIME_SCALE 1
#endif

namespace tosk {

// How many times slower than natively the tests run: 1 natively.
inline constexpr int kTimeScale = VARDEL_TEST_TIME_SCALE;
static_assert(kTimeScale >= 1, "VARDEL_TEST_TIME_SCALE is a whole factor of at least 1");

// `bound` as long as it must be in this build: kTimeScale times `bound`.
template <class Rep, class Period>
constexpr std::chrono::duration<Rep, Period> Scaled(std::chrono::duration<Rep, Period> bound) {
  return bound * kTimeScale;
}

// The time-out most waits use: long enough for a loaded machine, short
// enough that a test that fails does not stall the run.
// Scaled under an emulator.
inline constexpr std::chrono::milliseconds kWaitTimeout = Scaled(std::chrono::milliseconds(5000));
// The pause between two checks of a condition.
inline constexpr std::chrono::milliseconds kWaitPoll{1};

// Calls `condition` until it returns true or `timeout` has passed (on the
// steady clock), sleeping `poll` between calls. Returns whether the condition
// held. The condition is called at least once, also with a zero time-out, and
// once more when the time-out has passed during a sleep.
template <class Condition>
bool WaitUntil(Condition&& condition, std::chrono::milliseconds timeout = kWaitTimeout,
               std::chrono::milliseconds poll = kWaitPoll) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace tosk
