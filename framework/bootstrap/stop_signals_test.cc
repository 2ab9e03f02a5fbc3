#include "framework/bootstrap/stop_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "testing/threads.h"
#include "testing/wait.h"

namespace framework::bootstrap {
namespace {

using namespace std::chrono_literals;

// The threads `signals` started: those present now and not in `before`.
std::set<pid_t> NewThreads(const std::set<pid_t>& before) { return tosk::ThreadsSince(before); }

TEST(StopSignalsTest, WatcherSleepsUntilSomethingHappens) {
  const std::set<pid_t> before = tosk::ThreadIds();
  StopSignals signals;
  // The watcher among the new threads (a sanitizer may start one of its own),
  // once it has named itself.
  pid_t tid = 0;
  ASSERT_TRUE(tosk::WaitUntil([&] {
    for (pid_t t : NewThreads(before)) {
      if (tosk::ThreadName(t) == "stop-signals") tid = t;
    }
    return tid != 0;
  }));
  std::this_thread::sleep_for(20ms);  // the watcher settles in its wait
  const auto start = tosk::ContextSwitches(tid);
  ASSERT_TRUE(start.has_value());
  std::this_thread::sleep_for(450ms);
  const auto end = tosk::ContextSwitches(tid);
  ASSERT_TRUE(end.has_value());
  // A watcher polling every 100 ms would have woken four times.
  EXPECT_LE(*end - *start, 1u);
  EXPECT_FALSE(signals.Token().stop_requested());
}

TEST(StopSignalsTest, EndsPromptly) {
  // By the destructor alone, and by a stop requested before it. A watcher
  // that polled every 100 ms would take about 90 ms each time; a loaded
  // machine can delay any one run, so the fastest of five must be prompt.
  for (bool request_first : {false, true}) {
    auto fastest = std::chrono::steady_clock::duration::max();
    for (int i = 0; i < 5; ++i) {
      const std::set<pid_t> before = tosk::ThreadIds();
      auto signals = std::make_unique<StopSignals>();
      std::this_thread::sleep_for(10ms);
      const auto begin = std::chrono::steady_clock::now();
      if (request_first) {
        signals->RequestStop();
        EXPECT_TRUE(signals->Token().stop_requested());
        // The watcher ends without waiting for the destructor.
        tosk::WaitUntil([&] { return NewThreads(before).empty(); }, 1s);
      }
      signals.reset();
      const auto took = std::chrono::steady_clock::now() - begin;
      EXPECT_LT(took, tosk::Scaled(1s))
          << (request_first ? "after RequestStop" : "destructor alone");
      fastest = std::min(fastest, took);
      // A joined thread may stay listed a moment longer (under an emulator).
      EXPECT_TRUE(tosk::WaitUntil([&] { return NewThreads(before).empty(); }, 1s));
    }
    EXPECT_LT(fastest, 40ms) << (request_first ? "after RequestStop" : "destructor alone");
  }
}

// A signal of the process becomes a stop request; a second one stays pending
// and blocked rather than ending the process. Run in a child process of its
// own so that no other thread of the test program can take the signals.
TEST(StopSignalsDeathTest, SignalRequestsTheStopOnce) {
  // Under an emulator the test program cannot run itself again: fork only.
  GTEST_FLAG_SET(death_test_style, std::string(VARDEL_EMULATOR).empty() ? "threadsafe" : "fast");
  for (int sig : {SIGTERM, SIGINT}) {
    EXPECT_EXIT(
        {
          int code = 0;
          {
            StopSignals signals;
            std::stop_token token = signals.Token();
            kill(getpid(), sig);
            if (!tosk::WaitUntil([&] { return token.stop_requested(); }, 5s)) {
              code = 2;
            } else {
              kill(getpid(), sig);
              std::this_thread::sleep_for(20ms);
              sigset_t pending;
              sigpending(&pending);
              code = sigismember(&pending, sig) == 1 ? 0 : 3;
            }
          }  // the watcher is joined; the signals stay blocked
          _exit(code);
        },
        ::testing::ExitedWithCode(0), "")
        << "signal " << sig;
  }
}

}  // namespace
}  // namespace framework::bootstrap
