#include "tosk/utils/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stop_token>
#include <thread>

namespace tosk {
namespace {

using namespace std::chrono_literals;

// A flag behind a Mutex, as the annotated classes keep their state.
class Flag {
 public:
  void Set() {
    {
      MutexLock lock(mu);
      set_ = true;
    }
    changed_.SignalAll();
  }
  // Each wait form of CondVar: what it returns and that it holds the mutex
  // again when it returns (TryLock from another thread fails).
  bool WaitFor(std::chrono::milliseconds timeout) {
    MutexLock lock(mu);
    const bool seen = changed_.WaitFor(mu, timeout, [&]() VARDEL_REQUIRES(mu) { return set_; });
    held_after_wait_ = HeldElsewhere();
    return seen;
  }
  bool WaitStoppable(std::stop_token stop) {
    MutexLock lock(mu);
    const bool seen = changed_.Wait(mu, stop, [&]() VARDEL_REQUIRES(mu) { return set_; });
    held_after_wait_ = HeldElsewhere();
    return seen;
  }
  bool WaitUntil(std::stop_token stop, std::chrono::steady_clock::time_point until) {
    MutexLock lock(mu);
    const bool seen =
        changed_.WaitUntil(mu, stop, until, [&]() VARDEL_REQUIRES(mu) { return set_; });
    held_after_wait_ = HeldElsewhere();
    return seen;
  }
  bool HeldAfterWait() {
    MutexLock lock(mu);
    return held_after_wait_;
  }
  // Whether another thread finds the mutex taken.
  bool HeldElsewhere() {
    bool taken = false;
    std::thread([&] {
      if (mu.TryLock()) {
        mu.Unlock();
      } else {
        taken = true;
      }
    }).join();
    return taken;
  }

  Mutex mu;

 private:
  CondVar changed_;
  bool set_ VARDEL_GUARDED_BY(mu) = false;
  bool held_after_wait_ VARDEL_GUARDED_BY(mu) = false;
};

TEST(CondVarTest, WaitsEndWithTheConditionTheStopOrTheTimeOutHoldingTheMutex) {
  enum class End { kSet, kStop, kTimeOut };
  enum class Form { kWaitFor, kWaitStoppable, kWaitUntil };
  struct Case {
    Form form;
    End end;
    bool want;
  } cases[] = {
      {Form::kWaitFor, End::kSet, true},        {Form::kWaitFor, End::kTimeOut, false},
      {Form::kWaitStoppable, End::kSet, true},  {Form::kWaitStoppable, End::kStop, false},
      {Form::kWaitUntil, End::kSet, true},      {Form::kWaitUntil, End::kStop, false},
      {Form::kWaitUntil, End::kTimeOut, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.form) * 10 + static_cast<int>(c.end));
    Flag flag;
    std::stop_source stop;
    // A time-out case waits 50 ms; the others would wait a minute, so they
    // can end only by the set or the stop, which come before or during the
    // wait (either way the wait ends with the same value).
    const auto timeout = c.end == End::kTimeOut ? 50ms : 60000ms;
    std::jthread ender([&] {
      if (c.end == End::kSet) flag.Set();
      if (c.end == End::kStop) stop.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    bool got = false;
    switch (c.form) {
      case Form::kWaitFor:
        got = flag.WaitFor(timeout);
        break;
      case Form::kWaitStoppable:
        got = flag.WaitStoppable(stop.get_token());
        break;
      case Form::kWaitUntil:
        got = flag.WaitUntil(stop.get_token(), start + timeout);
        break;
    }
    EXPECT_EQ(got, c.want);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_TRUE(flag.HeldAfterWait());
  }
}

// Two threads hand a turn back and forth many times, each signalling after
// letting go of the mutex, one of them with a stoppable wait: a signal lost
// between a waiter's look at the turn and its sleep would stall the game
// until the long bound, which the waits report.
struct PingPong {
  Mutex mu;
  CondVar turned;
  int turn VARDEL_GUARDED_BY(mu) = 0;
};

TEST(CondVarTest, NoSignalIsLostInAPingPong) {
  PingPong game;
  constexpr int kRounds = 20000;
  std::atomic<int> stalls{0};
  std::stop_source never;
  auto play = [&](int me, bool stoppable) {
    for (int i = 0; i < kRounds; ++i) {
      {
        MutexLock lock(game.mu);
        auto mine = [&]() VARDEL_REQUIRES(game.mu) { return game.turn % 2 == me; };
        const bool got = stoppable
                             ? game.turned.WaitUntil(game.mu, never.get_token(),
                                                     std::chrono::steady_clock::now() + 10s, mine)
                             : game.turned.WaitFor(game.mu, 10s, mine);
        if (!got) ++stalls;
        ++game.turn;
      }
      game.turned.Signal();
    }
  };
  std::jthread other([&] { play(1, true); });
  play(0, false);
  other.join();
  EXPECT_EQ(stalls.load(), 0);
  MutexLock lock(game.mu);
  EXPECT_EQ(game.turn, 2 * kRounds);
}

TEST(MutexLockTest, UnlockLetsOthersInAndLockTakesItBack) {
  Flag flag;
  MutexLock lock(flag.mu);
  EXPECT_TRUE(flag.HeldElsewhere());
  lock.Unlock();
  EXPECT_FALSE(flag.HeldElsewhere());
  lock.Lock();
  EXPECT_TRUE(flag.HeldElsewhere());
}

}  // namespace
}  // namespace tosk
