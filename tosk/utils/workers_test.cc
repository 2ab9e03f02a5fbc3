#include "tosk/utils/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "testing/wait.h"
#include "tosk/utils/chan.h"

namespace tosk {
namespace {

using namespace std::chrono_literals;
using IntWorkers = Workers<int>;

// Items from a channel; handlers block until released and count how many
// are inside at once.
struct Rig {
  explicit Rig(IntWorkers::Options opts)
      : pool(
            opts,
            [this](std::stop_token stop, IntWorkers::Bound bound) -> std::optional<int> {
              if (!bound) return items.Recv(stop);
              return items.RecvFor(*bound, stop);
            },
            [this](int&) {
              std::unique_lock lock(mu);
              ++inside;
              max_inside = std::max(max_inside, inside);
              cv.notify_all();
              cv.wait_for(lock, 5s, [&] { return open; });
              --inside;
              ++done;
              cv.notify_all();
            }) {}
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  bool WaitInside(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return inside >= n; });
  }
  bool WaitDone(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return done >= n; });
  }

  tosk::Chan<int> items{100};
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  int max_inside = 0;
  int done = 0;
  bool open = false;
  IntWorkers pool;  // last: stopped before the rest goes
};

// The pool grows with the work, never beyond its maximum, and shrinks back
// after the linger: to one waiting worker when resident, to none otherwise.
TEST(WorkersTest, GrowsWithTheWorkAndShrinksAfterIt) {
  for (bool resident : {true, false}) {
    Rig rig({.name = "test-pool", .max = 3, .keep = resident ? 1u : 0u, .linger = 30ms});
    rig.pool.Start();
    EXPECT_EQ(rig.pool.Threads(), resident ? 1u : 0u);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(rig.items.TrySend(i));
    rig.pool.Wake();
    ASSERT_TRUE(rig.WaitInside(3)) << resident;
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(rig.max_inside, 3);
    EXPECT_EQ(rig.pool.Threads(), 3u);
    rig.Open();
    ASSERT_TRUE(rig.WaitDone(5));
    const std::size_t quiet = resident ? 1u : 0u;
    EXPECT_TRUE(WaitUntil([&] { return rig.pool.Threads() == quiet; })) << resident;
    // The worker left (if any) still takes work, and more come when needed.
    ASSERT_TRUE(rig.items.TrySend(9));
    rig.pool.Wake();
    ASSERT_TRUE(rig.WaitDone(6)) << resident;
  }
}

// Each item is taken as soon as it comes while fewer than the maximum are
// busy: a long handler does not hold up the next item.
TEST(WorkersTest, ABusyWorkerDoesNotHoldUpTheNextItem) {
  Rig rig({.name = "test-pool", .max = 2, .keep = 1, .linger = 1s});
  rig.pool.Start();
  ASSERT_TRUE(rig.items.TrySend(1));
  ASSERT_TRUE(rig.WaitInside(1));
  ASSERT_TRUE(rig.items.TrySend(2));
  EXPECT_TRUE(rig.WaitInside(2));
  rig.Open();
}

// Stop waits for the handlers in progress and ends every worker; the pool
// can be started again.
TEST(WorkersTest, StopWaitsForHandlersAndRestarts) {
  Rig rig({.name = "test-pool", .max = 2, .keep = 1, .linger = 1s});
  rig.pool.Start();
  ASSERT_TRUE(rig.items.TrySend(1));
  ASSERT_TRUE(rig.WaitInside(1));
  std::atomic<bool> stopped{false};
  std::jthread stopper([&] {
    rig.pool.Stop();
    stopped = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(stopped);
  EXPECT_FALSE(rig.pool.OnWorker());
  rig.Open();
  stopper.join();
  EXPECT_EQ(rig.done, 1);
  EXPECT_EQ(rig.pool.Threads(), 0u);
  rig.pool.Start();
  ASSERT_TRUE(rig.items.TrySend(2));
  EXPECT_TRUE(rig.WaitDone(2));
}

// Work put while the only worker of a non-resident pool is about to end is
// still taken: Wake keeps it (or starts another).
TEST(WorkersTest, WakeIsNeverLost) {
  Rig rig({.name = "test-pool", .max = 1, .keep = 0, .linger = 1ms});
  rig.Open();
  rig.pool.Start();
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(rig.items.TrySend(i));
    rig.pool.Wake();
    ASSERT_TRUE(rig.WaitDone(i + 1)) << i;
    if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(500 + i * 3));
  }
}

}  // namespace
}  // namespace tosk
