#include "framework/task/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "testing/threads.h"
#include "testing/wait.h"
#include "tosk/log.h"

namespace framework::task {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tosk::log::Level;
using tosk::log::ScopedCapture;

using tosk::WaitUntil;

// Start and end times of a task's runs.
class RunLog {
 public:
  struct Run {
    Clock::time_point start;
    Clock::time_point end;
  };
  // Records a run around `body`.
  void Record(const std::function<void(int index)>& body = nullptr) {
    int index;
    {
      std::lock_guard lock(mu_);
      index = static_cast<int>(runs_.size());
      runs_.push_back({Clock::now(), {}});
    }
    if (body) body(index);
    std::lock_guard lock(mu_);
    runs_[index].end = Clock::now();
  }
  std::vector<Run> Runs() const {
    std::lock_guard lock(mu_);
    return runs_;
  }
  std::size_t Count() const {
    std::lock_guard lock(mu_);
    return runs_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Run> runs_;
};

TEST(TaskManagerTest, PeriodicTaskRunsAtOnceThenEveryPeriod) {
  constexpr auto kPeriod = 100ms;
  RunLog log;
  auto m = NewManager({New([&] { log.Record(); }, kPeriod)});
  auto t0 = Clock::now();
  ASSERT_TRUE(m->Start().has_value());
  ASSERT_TRUE(WaitUntil([&] { return log.Count() >= 4; }));
  ASSERT_TRUE(m->Stop().has_value());

  auto runs = log.Runs();
  EXPECT_LT(runs[0].start - t0, kPeriod / 2);
  for (int k = 1; k < 4; ++k) {
    EXPECT_GE(runs[k].start - t0, k * kPeriod) << "run " << k;
    EXPECT_LT(runs[k].start - t0, k * kPeriod + kPeriod * 3 / 4) << "run " << k;
  }
}

TEST(TaskManagerTest, LongRunIsFollowedByOneExtraRunThenTheTicks) {
  // Ticks at 60 and 120 ms fall due during the first run (130 ms): one of
  // them gives an extra run at once, the other is lost; the next run is at
  // the 180 ms tick, not a period after the extra run.
  constexpr auto kPeriod = 60ms;
  RunLog log;
  auto m = NewManager({New(
      [&] {
        log.Record([](int index) {
          if (index == 0) std::this_thread::sleep_for(130ms);
        });
      },
      kPeriod)});
  auto t0 = Clock::now();
  ASSERT_TRUE(m->Start().has_value());
  ASSERT_TRUE(WaitUntil([&] { return log.Count() >= 3; }));
  ASSERT_TRUE(m->Stop().has_value());

  auto runs = log.Runs();
  EXPECT_LT(runs[1].start - runs[0].end, tosk::Scaled(30ms));
  EXPECT_GE(runs[2].start - t0, 3 * kPeriod);
  // The third run comes at the first tick after the extra run. When the
  // extra run began early in a period (as planned, 10 ms after the 120 ms
  // tick; a loaded machine may shift it), that tick is less than a period
  // after it, which a schedule counted from the end of the runs would miss.
  auto phase = (runs[1].start - runs[0].start) % kPeriod;
  if (phase < kPeriod / 2) {
    EXPECT_LT(runs[2].start - runs[1].start, kPeriod - 5ms);
  }
}

TEST(TaskManagerTest, RefusingVoterSkipsOnlyThatRun) {
  std::atomic<int> first_votes{0};
  std::atomic<int> last_votes{0};
  std::atomic<int> runs{0};
  auto m = NewManager({New(
      [&] { ++runs; }, 10ms,
      {VoterFn([&] {
         ++first_votes;
         return true;
       }),
       // Refuses its second vote only.
       VoterFn([n = std::make_shared<std::atomic<int>>(0)] { return ++*n != 2; }), VoterFn([&] {
         ++last_votes;
         return true;
       })})});
  ASSERT_TRUE(m->Start().has_value());
  ASSERT_TRUE(WaitUntil([&] { return runs.load() >= 4; }));
  ASSERT_TRUE(m->Stop().has_value());
  EXPECT_EQ(runs.load(), first_votes.load() - 1);
  // Voters after a refusal are not asked.
  EXPECT_EQ(last_votes.load(), runs.load());
}

TEST(TaskManagerTest, RunOnceTaskRunsOnceAndDelaysStop) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> runs{0};
  std::atomic<bool> finished{false};
  auto m = NewManager({New(
      [&] {
        if (++runs == 1) {
          entered.set_value();
          released.wait();
        }
        finished = true;
      },
      0s)});
  ASSERT_TRUE(m->Start().has_value());
  entered.get_future().wait();

  std::atomic<bool> stop_returned{false};
  std::jthread stopper([&] {
    EXPECT_TRUE(m->Stop().has_value());
    stop_returned = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(stop_returned);
  release.set_value();
  stopper.join();
  EXPECT_TRUE(finished);
  EXPECT_EQ(runs.load(), 1);

  // Started again, it runs again.
  ASSERT_TRUE(m->Start().has_value());
  ASSERT_TRUE(m->Stop().has_value());
  EXPECT_EQ(runs.load(), 2);
}

TEST(TaskManagerTest, WrongStateIsRefusedAndChangesNothing) {
  std::atomic<int> once{0};
  std::atomic<int> periodic{0};
  auto m = NewManager(Combine(std::vector<Task>{New([&] { ++once; }, 0s)},
                              std::vector<Task>{New([&] { ++periodic; }, std::chrono::hours(1))}));

  auto stop = m->Stop();
  ASSERT_FALSE(stop.has_value());
  EXPECT_TRUE(stop.error().Is(kErrNotRunning));

  ASSERT_TRUE(m->Start().has_value());
  auto start = m->Start();
  ASSERT_FALSE(start.has_value());
  EXPECT_TRUE(start.error().Is(kErrAlreadyRunning));

  // A period of an hour: Stop must not wait for the next tick.
  auto before_stop = Clock::now();
  ASSERT_TRUE(WaitUntil([&] { return once.load() == 1 && periodic.load() == 1; }));
  ASSERT_TRUE(m->Stop().has_value());
  EXPECT_LT(Clock::now() - before_stop, 5s);
  EXPECT_EQ(once.load(), 1);
  EXPECT_EQ(periodic.load(), 1);

  auto again = m->Stop();
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(kErrNotRunning));
}

TEST(TaskManagerTest, PanicIsLoggedAndScheduleGoesOn) {
  ScopedCapture cap;
  std::atomic<int> handler_runs{0};
  std::atomic<int> voter_calls{0};
  std::atomic<int> guarded_runs{0};
  auto m = NewManager({
      New(
          [&] {
            ++handler_runs;
            throw std::runtime_error("handler boom");
          },
          5ms),
      New([&] { ++guarded_runs; }, 5ms, {VoterFn([&]() -> bool {
            ++voter_calls;
            throw std::runtime_error("voter boom");
          })}),
  });
  ASSERT_TRUE(m->Start().has_value());
  ASSERT_TRUE(WaitUntil([&] { return handler_runs.load() >= 3 && voter_calls.load() >= 3; }));
  ASSERT_TRUE(m->Stop().has_value());
  EXPECT_EQ(guarded_runs.load(), 0);

  for (const char* what : {"handler boom", "voter boom"}) {
    std::string msg = std::string("task manager: panic occurred while running a task: ") + what;
    EXPECT_TRUE(cap.Captured().Has(msg, Level::kError)) << msg;
    for (const auto& r : cap.Captured().Records()) {
      if (r.message != msg) continue;
      ASSERT_EQ(r.fields.size(), 1u);
      EXPECT_EQ(r.fields[0].key, "stack");
      EXPECT_FALSE(r.fields[0].value.empty());
    }
  }
}

TEST(TaskManagerTest, TasksRunConcurrently) {
  // Each task waits for the other to be running: only concurrent tasks pass.
  std::atomic<int> inside{0};
  std::atomic<int> done{0};
  auto both = [&] {
    ++inside;
    if (WaitUntil([&] { return inside.load() >= 2; }, 2s)) ++done;
  };
  auto m = NewManager({New(both, 0s), New(both, std::chrono::hours(1))});
  ASSERT_TRUE(m->Start().has_value());
  ASSERT_TRUE(WaitUntil([&] { return done.load() == 2; }));
  ASSERT_TRUE(m->Stop().has_value());
}

// Between runs the manager holds one thread, however many tasks it has: the
// workers that ran the first runs end a second after them.
TEST(TaskManagerTest, BetweenRunsOneThreadWaits) {
  std::atomic<int> runs{0};
  const std::set<pid_t> before = tosk::ThreadIds();
  auto m = NewManager({New([&] { ++runs; }, 1h), New([&] { ++runs; }, 1h), New([&] { ++runs; }, 1h),
                       New([&] { ++runs; }, 0s)});
  ASSERT_TRUE(m->Start().has_value());
  ASSERT_TRUE(WaitUntil([&] { return runs.load() == 4; }));
  EXPECT_TRUE(WaitUntil([&] { return tosk::ThreadsSince(before).size() == 1; }, 3s));
  ASSERT_TRUE(m->Stop().has_value());
  // A joined thread may stay listed a moment longer (under an emulator).
  EXPECT_TRUE(WaitUntil([&] { return tosk::ThreadsSince(before).empty(); }, 2s));
  EXPECT_EQ(runs.load(), 4);
}

TEST(TaskManagerTest, DestroyingRunningManagerStopsIt) {
  std::atomic<int> runs{0};
  {
    auto m = NewManager({New([&] { ++runs; }, 5ms)});
    ASSERT_TRUE(m->Start().has_value());
    ASSERT_TRUE(WaitUntil([&] { return runs.load() >= 2; }));
  }
  int after = runs.load();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(runs.load(), after);
}

}  // namespace
}  // namespace framework::task
