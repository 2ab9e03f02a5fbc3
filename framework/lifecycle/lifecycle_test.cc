/*
 * Checks the Lifecycle contract: per-type setters and getters, emitting only on change, parameters
 * on application events, snapshots and their JSON, and dropping per subscriber with a warning. It
 * also covers subscription reuse and WaitFor's immediate, waiting, timed-out, stopped and racing
 * cases.
 */
#include "framework/lifecycle/lifecycle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <stop_token>
#include <string>
#include <thread>

#include "tosk/log.h"

namespace framework::lifecycle {
namespace {

using namespace std::chrono_literals;
using tosk::log::Level;

// Pairs a state type with its setter and getter so one test body runs over all four types.
struct Accessor {
  std::string_view type;
  std::function<void(Lifecycle&, State)> set;
  std::function<State(const Lifecycle&)> get;
};

const Accessor kAccessors[] = {
    {kAppStateType, [](Lifecycle& l, State s) { l.SetAppState(std::move(s)); },
     [](const Lifecycle& l) { return l.AppState(); }},
    {kConnStateType, [](Lifecycle& l, State s) { l.SetConnectionState(std::move(s)); },
     [](const Lifecycle& l) { return l.ConnectionState(); }},
    {kConfigStateType, [](Lifecycle& l, State s) { l.SetConfigState(std::move(s)); },
     [](const Lifecycle& l) { return l.ConfigState(); }},
    {kAuthStateType, [](Lifecycle& l, State s) { l.SetAuthState(std::move(s)); },
     [](const Lifecycle& l) { return l.AuthState(); }},
};

TEST(LifecycleTest, EachWriterStoresAndEmitsOnlyOnChange) {
  for (const Accessor& a : kAccessors) {
    SCOPED_TRACE(a.type);
    Lifecycle lc;
    auto ch = lc.Subscribe("sub", 10);
    EXPECT_EQ(a.get(lc), "");
    a.set(lc, "STARTING");
    EXPECT_EQ(a.get(lc), "STARTING");
    EXPECT_EQ(lc.GetState(a.type), "STARTING");
    // The event carries the type text and no parameters, since only SetAppState passes them.
    EXPECT_EQ(ch->TryRecv(), (SystemEvent{StateType(a.type), "STARTING", std::nullopt}));
    a.set(lc, "STARTING");  // unchanged: nothing emitted
    // TryRecv returns at once, so an empty result shows the repeated value emitted nothing.
    EXPECT_FALSE(ch->TryRecv().has_value());
    a.set(lc, "RUNNING");
    EXPECT_EQ(ch->TryRecv(), (SystemEvent{StateType(a.type), "RUNNING", std::nullopt}));
    // The other states are untouched.
    for (const Accessor& other : kAccessors) {
      if (other.type != a.type) {
        EXPECT_EQ(lc.GetState(other.type), "");
      }
    }
  }
}

TEST(LifecycleTest, ApplicationStateCarriesParameters) {
  Lifecycle lc;
  auto ch = lc.Subscribe("sub", 2);
  lc.SetAppState("TERMINATING", Params{{"reason", "signal"}});
  EXPECT_EQ(ch->TryRecv(), (SystemEvent{"APP_STATE", "TERMINATING", Params{{"reason", "signal"}}}));
  // Same state with other parameters is no change.
  lc.SetAppState("TERMINATING", Params{{"reason", "reset"}});
  // The new parameter map comes with the same text, and only the text is compared.
  EXPECT_FALSE(ch->TryRecv().has_value());
}

TEST(LifecycleTest, SnapshotAndUnknownType) {
  Lifecycle lc;
  lc.SetAppState("RUNNING");
  lc.SetConnectionState("CONNECTED");
  lc.SetConfigState("CONFIGURED");
  lc.SetAuthState("AUTHENTICATED");
  // An unknown type and a wrong-case spelling of a known one both read as empty.
  EXPECT_EQ(lc.GetState("NET_STATE"), "");
  EXPECT_EQ(lc.GetState("app_state"), "");
  const AppStates all = lc.GetAllStates();
  EXPECT_EQ(all, (AppStates{"RUNNING", "CONNECTED", "CONFIGURED", "AUTHENTICATED", "", ""}));
  EXPECT_EQ(ToJson(all), R"({"app":"RUNNING","connection":"CONNECTED","config":"CONFIGURED",)"
                         R"("auth":"AUTHENTICATED","last_error_text":"","last_error_code":""})");
}

TEST(LifecycleTest, FullQueueDropsForThatSubscriberOnlyWithWarning) {
  tosk::log::ScopedCapture cap;
  Lifecycle lc;
  auto slow = lc.Subscribe("slow", 1);
  auto fast = lc.Subscribe("fast", 5);
  lc.SetAppState("STARTING");
  // Queue "slow" holds one event, so STARTING fills it and RUNNING is dropped for it alone.
  lc.SetAppState("RUNNING");
  EXPECT_TRUE(cap.Captured().Has(
      "lifecycle: state event listener for ID slow is busy, state change event APP_STATE for "
      "RUNNING was dropped",
      Level::kWarn));
  // Exactly one warning, because "fast" with capacity 5 took both events.
  EXPECT_EQ(cap.Captured().CountPrefix("lifecycle: "), 1u);
  EXPECT_EQ(slow->TryRecv()->state, "STARTING");
  EXPECT_FALSE(slow->TryRecv().has_value());
  EXPECT_EQ(fast->TryRecv()->state, "STARTING");
  EXPECT_EQ(fast->TryRecv()->state, "RUNNING");
}

TEST(LifecycleTest, SubscribeReusesIdAndUnsubscribeKeepsQueueOpen) {
  Lifecycle lc;
  auto a = lc.Subscribe("id", 3);
  auto again = lc.Subscribe("id", 9);
  EXPECT_EQ(a, again);
  // The capacity 9 of the second call is ignored, and the queue made with 3 comes back.
  EXPECT_EQ(again->Capacity(), 3u);
  lc.SetConfigState("LOADED");
  lc.Unsubscribe("id");
  // Sent after the unsubscribe, SAVED reaches no queue, so only LOADED is waiting.
  lc.SetConfigState("SAVED");
  EXPECT_FALSE(a->Closed());
  EXPECT_EQ(a->TryRecv()->state, "LOADED");
  EXPECT_FALSE(a->TryRecv().has_value());
  lc.Unsubscribe("never subscribed");
  EXPECT_EQ(lc.Subscribe("id", 4)->Capacity(), 4u);  // a fresh subscription
}

TEST(LifecycleTest, WaitForCurrentStateReturnsAtOnceWithoutSubscribing) {
  Lifecycle lc;
  lc.SetAuthState("AUTHENTICATED");
  EXPECT_TRUE(lc.WaitFor("w", kAuthStateType, "AUTHENTICATED", 0ns).has_value());
  // The unknown type reads as empty, which equals the awaited empty text.
  EXPECT_TRUE(lc.WaitFor("w", "UNKNOWN_STATE", "", 0ns).has_value());
  // Capacity 7 shows that neither immediate wait left a queue under "w".
  EXPECT_EQ(lc.Subscribe("w", 7)->Capacity(), 7u);
}

TEST(LifecycleTest, WaitForSkipsOtherEventsAndUnsubscribes) {
  Lifecycle lc;
  // Events the wait must pass over, queued before it starts: the wait takes
  // the queue already subscribed under its id.
  lc.Subscribe("w", 10);
  // These three events sit in the queue of "w" before the wait starts, and none is APP_STATE
  // RUNNING, so the wait must read and skip each.
  lc.SetConnectionState("CONNECTED");
  lc.SetAppState("STARTED");
  lc.SetAppState("STARTING");
  auto done = std::async(std::launch::async,
                         [&] { return lc.WaitFor("w", kAppStateType, "RUNNING", 10s); });
  // After 30 ms the wait is still blocked, since the application state is STARTING.
  EXPECT_EQ(done.wait_for(30ms), std::future_status::timeout);
  lc.SetAppState("RUNNING");
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  auto st = done.get();
  EXPECT_TRUE(st.has_value()) << st.error().What();
  EXPECT_EQ(lc.Subscribe("w", 8)->Capacity(), 8u);  // the wait's subscription is gone
}

TEST(LifecycleTest, WaitForIsBounded) {
  Lifecycle lc;
  auto start = std::chrono::steady_clock::now();
  auto st = lc.WaitFor("w", kConnStateType, "CONNECTED", 30ms);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(kErrWaitTimeout));
  EXPECT_EQ(st.error().What(), "lifecycle: waiting for CONN_STATE CONNECTED: timed out");
  // The wait spent at least its whole timeout before failing.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  // A fresh capacity shows the timed-out wait removed its subscription.
  EXPECT_EQ(lc.Subscribe("w", 2)->Capacity(), 2u);
  lc.Unsubscribe("w");

  std::stop_source stop;
  auto waiting = std::async(std::launch::async, [&] {
    return lc.WaitFor("w", kConnStateType, "CONNECTED", 60s, stop.get_token());
  });
  // Gives the waiter a moment to subscribe and block in RecvFor before the stop arrives.
  std::this_thread::sleep_for(10ms);
  stop.request_stop();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  auto stopped = waiting.get();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(stopped.error().Is(kErrWaitStopped));
}

// A change racing with the start of the wait is never missed, even when the
// waiter's queue is full at that moment.
TEST(LifecycleTest, WaitForNeverMissesARacingChange) {
  tosk::log::ScopedCapture cap(Level::kError);  // dropped-event warnings are expected
  for (int i = 0; i < 300; ++i) {
    Lifecycle lc;
    lc.SetAppState("STARTING");
    // Odd iterations make the wait reuse a full queue of capacity 1, so the RUNNING event may be
    // dropped for it.
    const bool prefill = i % 2 == 1;
    if (prefill) {
      lc.Subscribe("w", 1);
      // The wait then receives this CONNECTED event, which does not match, and its reread finds
      // RUNNING if the setter has run; if not, the queue now has room for RUNNING.
      lc.SetConnectionState("CONNECTED");  // fills the queue the wait will share
    }
    auto start = std::chrono::steady_clock::now();
    // The setter races the wait, so the change may land before the wait's check or after its
    // subscription.
    std::jthread setter([&] { lc.SetAppState("RUNNING"); });
    auto st = lc.WaitFor("w", kAppStateType, "RUNNING", 20s);
    setter.join();
    ASSERT_TRUE(st.has_value()) << "iteration " << i << ": " << st.error().What();
    // Well under the 20 s timeout, so success did not depend on the wait running out.
    ASSERT_LT(std::chrono::steady_clock::now() - start, 5s) << "iteration " << i;
  }
}

}  // namespace
}  // namespace framework::lifecycle
