/*
 * Checks RunState against its transition table in both modes and checks that it can restart after
 * a stop. Under concurrency it checks that a burst of identical calls runs one work, that random
 * mixed calls run strictly alternating works, and that a Running read does not block on a Start in
 * progress.
 */
#include "framework/lifecycle/run_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace framework::lifecycle {
namespace {

using namespace std::chrono_literals;

constexpr tosk::ErrorKind kErrAlreadyRunning{"widget: cannot be started as it is already running"};
constexpr tosk::ErrorKind kErrNotRunning{"widget: cannot be stopped as it is already not running"};
// Pointers to the kinds' texts; the table compares them by identity to choose which kind to check
// with Is.
constexpr const char* kAlreadyRunning = kErrAlreadyRunning.Text().data();
constexpr const char* kNotRunning = kErrNotRunning.Text().data();

// Strict errors: Start while running gets the first kind, Stop while stopped the second.
RunStateErrors WidgetErrors() { return RunStateErrors{&kErrAlreadyRunning, &kErrNotRunning}; }

enum class Op { kStart, kStop };

// What the work given to the call under test returns.
enum class Work { kVoid, kOk, kFails };

// Runs Start or Stop with one of three works, each of which increments `calls`, so the caller can
// tell whether the work ran.
tosk::Status Call(RunState& state, Op op, Work work, int& calls) {
  auto ok = [&]() -> tosk::Status {
    ++calls;
    return tosk::Ok();
  };
  auto fails = [&]() -> tosk::Status {
    ++calls;
    return tosk::Fail("widget: refused");
  };
  auto void_work = [&] { ++calls; };
  switch (work) {
    case Work::kVoid:
      return op == Op::kStart ? state.Start(void_work) : state.Stop(void_work);
    case Work::kOk:
      return op == Op::kStart ? state.Start(ok) : state.Stop(ok);
    case Work::kFails:
      return op == Op::kStart ? state.Start(fails) : state.Stop(fails);
  }
  // Reached only for a value outside the Work enumerators.
  return tosk::Ok();
}

TEST(RunStateTest, TransitionsFollowTheTable) {
  // One row per call: the mode and starting state, the call, and what must follow from it.
  struct Case {
    const char* name;
    bool strict;        // made with RunStateErrors
    bool running;       // the state before the call
    Op op;              // the call
    Work work;          // what the call's work does
    bool work_called;   // whether the call ran its work
    const char* error;  // the call's error, or null for Ok
    bool running_after;
  } cases[] = {
      {"start when stopped", true, false, Op::kStart, Work::kOk, true, nullptr, true},
      {"start when stopped, void work", true, false, Op::kStart, Work::kVoid, true, nullptr, true},
      {"start when stopped, work fails", true, false, Op::kStart, Work::kFails, true,
       "widget: refused", false},
      {"start when running", true, true, Op::kStart, Work::kOk, false, kAlreadyRunning, true},
      {"stop when running", true, true, Op::kStop, Work::kOk, true, nullptr, false},
      {"stop when running, void work", true, true, Op::kStop, Work::kVoid, true, nullptr, false},
      {"stop when running, work fails", true, true, Op::kStop, Work::kFails, true,
       "widget: refused", true},
      {"stop when stopped", true, false, Op::kStop, Work::kOk, false, kNotRunning, false},
      {"idempotent start when stopped", false, false, Op::kStart, Work::kOk, true, nullptr, true},
      {"idempotent start, work fails", false, false, Op::kStart, Work::kFails, true,
       "widget: refused", false},
      {"idempotent start when running", false, true, Op::kStart, Work::kFails, false, nullptr,
       true},
      {"idempotent stop when running", false, true, Op::kStop, Work::kVoid, true, nullptr, false},
      {"idempotent stop, work fails", false, true, Op::kStop, Work::kFails, true, "widget: refused",
       true},
      {"idempotent stop when stopped", false, false, Op::kStop, Work::kFails, false, nullptr,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // RunState cannot be copied or moved, so each case builds it in place inside an optional.
    std::optional<RunState> state;
    if (c.strict) {
      state.emplace(WidgetErrors());
    } else {
      state.emplace();
    }
    if (c.running) {
      // Reaches the running state with a void work, which cannot fail.
      ASSERT_TRUE(state->Start([] {}).has_value());
    }
    ASSERT_EQ(state->Running(), c.running);

    int calls = 0;
    tosk::Status got = Call(*state, c.op, c.work, calls);
    EXPECT_EQ(calls, c.work_called ? 1 : 0);
    if (c.error == nullptr) {
      EXPECT_TRUE(got.has_value()) << got.error().What();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().What(), c.error);
      // Comparing pointers with the table's constants picks the rows whose error comes from a
      // wrong-state kind rather than from the work.
      if (c.error == kAlreadyRunning) {
        EXPECT_TRUE(got.error().Is(kErrAlreadyRunning));
      }
      if (c.error == kNotRunning) {
        EXPECT_TRUE(got.error().Is(kErrNotRunning));
      }
    }
    EXPECT_EQ(state->Running(), c.running_after);
  }
}

TEST(RunStateTest, AStoppedStateStartsAgain) {
  RunState state(WidgetErrors());
  int starts = 0;
  int stops = 0;
  // Three full cycles on one strict RunState all succeed, so a stop leaves it ready to start
  // again.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(state.Start([&] { ++starts; }).has_value());
    ASSERT_TRUE(state.Stop([&] { ++stops; }).has_value());
  }
  EXPECT_EQ(starts, 3);
  EXPECT_EQ(stops, 3);
  EXPECT_FALSE(state.Running());
}

// Of several threads starting (then stopping) at once, exactly one runs its
// work; the others get the wrong-state answer.
TEST(RunStateTest, ConcurrentCallsRunTheWorkOnce) {
  constexpr int kThreads = 8;
  // The same RunState goes through a burst of starts, then a burst of stops, in each mode.
  for (bool strict : {true, false}) {
    SCOPED_TRACE(strict ? "strict" : "idempotent");
    std::optional<RunState> state;
    if (strict) {
      state.emplace(WidgetErrors());
    } else {
      state.emplace();
    }
    for (Op op : {Op::kStart, Op::kStop}) {
      std::atomic<int> calls{0};
      std::atomic<int> refused{0};
      // The latch releases all threads together so that their calls contend for the lock.
      std::latch go(kThreads);
      std::vector<std::thread> threads;
      for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
          auto work = [&] {
            // While the first thread to get the lock sleeps holding it, the others queue on it and
            // then find the state already changed.
            std::this_thread::sleep_for(5ms);  // the others arrive meanwhile
            ++calls;
          };
          go.arrive_and_wait();
          tosk::Status got = op == Op::kStart ? state->Start(work) : state->Stop(work);
          if (!got.has_value()) {
            EXPECT_EQ(got.error().What(), op == Op::kStart ? kAlreadyRunning : kNotRunning);
            EXPECT_TRUE(got.error().Is(op == Op::kStart ? kErrAlreadyRunning : kErrNotRunning));
            ++refused;
          }
        });
      }
      for (std::thread& t : threads) t.join();
      EXPECT_EQ(calls.load(), 1);
      // Idempotent mode gives the losing calls Ok, so none counts as refused.
      EXPECT_EQ(refused.load(), strict ? kThreads - 1 : 0);
      EXPECT_EQ(state->Running(), op == Op::kStart);
    }
  }
}

// Starts and stops from several threads in any order never overlap, and
// the works alternate: a start work only on a stopped component, a stop
// work only on a running one.
TEST(RunStateTest, ConcurrentStartsAndStopsAlternate) {
  constexpr int kThreads = 6;
  constexpr int kCallsPerThread = 400;
  RunState state(WidgetErrors());
  // A plain bool is enough only because RunState runs the works one at a time under its lock.
  bool component_running = false;  // touched only by the works
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> misordered{0};
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};

  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // Each thread's fixed seed makes its sequence of starts and stops repeatable.
    threads.emplace_back([&, seed = i] {
      std::mt19937 rng(static_cast<unsigned>(seed));
      for (int n = 0; n < kCallsPerThread; ++n) {
        auto work = [&](bool starting) {
          // A non-zero previous count means another work was inside at the same moment.
          if (inside.fetch_add(1) != 0) ++overlaps;
          // A start work on a running component, or a stop work on a stopped one, counts as out of
          // order.
          if (component_running == starting) ++misordered;
          component_running = starting;
          ++(starting ? starts : stops);
          inside.fetch_sub(1);
        };
        // Wrong-state errors are expected here and discarded.
        if (rng() % 2 == 0) {
          (void)state.Start([&] { work(true); });
        } else {
          (void)state.Stop([&] { work(false); });
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(misordered.load(), 0);
  EXPECT_EQ(state.Running(), component_running);
  // Works alternate from stopped, so starts exceed stops by one exactly when the component ends
  // running.
  EXPECT_EQ(starts.load() - stops.load(), component_running ? 1 : 0);
  EXPECT_GT(starts.load(), 0);
}

TEST(RunStateTest, RunningDoesNotWaitForAStartInProgress) {
  RunState state;
  std::promise<void> entered;
  std::promise<void> release;
  auto starting = std::async(std::launch::async, [&] {
    return state.Start([&] {
      entered.set_value();
      // The work blocks while holding the RunState's lock until the main thread releases it.
      release.get_future().wait();
    });
  });
  entered.get_future().wait();
  auto running = std::async(std::launch::async, [&] { return state.Running(); });
  ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
  // Running reads the atomic without the lock, and the start has not yet stored true.
  EXPECT_FALSE(running.get());  // the start has not been reached yet
  release.set_value();
  EXPECT_TRUE(starting.get().has_value());
  EXPECT_TRUE(state.Running());
}

}  // namespace
}  // namespace framework::lifecycle
