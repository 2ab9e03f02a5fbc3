#include "tosk/utils/mutex.h"

#include <gtest/gtest.h>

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
