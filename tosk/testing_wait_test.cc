// The tests' wait helper (testing/wait.h).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "testing/wait.h"

namespace tosk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(WaitUntilTest, AConditionThatHoldsIsCheckedOnce) {
  for (auto timeout : {0ms, 5000ms}) {
    int calls = 0;
    const auto start = Clock::now();
    EXPECT_TRUE(WaitUntil(
        [&] {
          ++calls;
          return true;
        },
        timeout, 1000ms));
    EXPECT_EQ(calls, 1);
    EXPECT_LT(Clock::now() - start, 500ms);
  }
}

TEST(WaitUntilTest, GivesUpAfterTheTimeoutPollingAtTheInterval) {
  int calls = 0;
  const auto start = Clock::now();
  EXPECT_FALSE(WaitUntil(
      [&] {
        ++calls;
        return false;
      },
      100ms, 20ms));
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 2s);
  // Once at the start and once after each pause: at most 100 / 20 + 1 pauses.
  EXPECT_GE(calls, 2);
  EXPECT_LE(calls, 7);
}

TEST(WaitUntilTest, AZeroTimeoutChecksOnce) {
  int calls = 0;
  EXPECT_FALSE(WaitUntil(
      [&] {
        ++calls;
        return false;
      },
      0ms));
  EXPECT_EQ(calls, 1);
}

TEST(WaitUntilTest, SeesWhatAnotherThreadDoes) {
  std::atomic<bool> done{false};
  // Before the thread starts: its pause may begin before this thread runs again.
  const auto start = Clock::now();
  std::jthread setter([&] {
    std::this_thread::sleep_for(30ms);
    done = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return done.load(); }));
  EXPECT_GE(Clock::now() - start, 30ms);
}

}  // namespace
}  // namespace tosk
