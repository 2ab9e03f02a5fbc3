// Waiting in tests for what other threads or processes bring about: polls a
// condition until it holds or a time-out passes.
//
//   ASSERT_TRUE(tosk::WaitUntil([&] { return store->IsReady(); }));
//   EXPECT_TRUE(tosk::WaitUntil([&] { return seen() == 2; }, 2s, 10ms)) << Dump();
//
// Header only, so that every test library can use it.
//
// Thread safety: WaitUntil runs the condition on the calling thread only; the
// condition must itself be safe to run while other threads change what it
// reads (atomics, locks).
#pragma once

#include <chrono>
#include <thread>

namespace tosk {

// The time-out most waits use: long enough for a loaded machine, short
// enough that a test that fails does not stall the run.
inline constexpr std::chrono::milliseconds kWaitTimeout{5000};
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
