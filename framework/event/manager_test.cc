/*
 * Tests the manager's delivery, drop warnings, subscription identity and waits, mostly by
 * publishing from the test thread and reading the returned queues with TryRecv or RecvFor. Dropped
 * rebuilds the exact warning text so tests can assert on it, and CountDropped counts every such
 * warning by its prefix. The wait tests check each wait's single value and closed queue. They also
 * measure thread counts and elapsed time to show that all waits share one timer.
 */
#include "framework/event/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testing/threads.h"
#include "testing/wait.h"
#include "tosk/log.h"

namespace framework::event {
namespace {

using namespace std::chrono_literals;
using tosk::log::Level;
using tosk::log::ScopedCapture;

std::string Dropped(const std::string& id, const std::string& domain, const std::string& cls) {
  return "event manager: event subscriber ID " + id + " is busy, an event for domain " + domain +
         " and class " + cls + " was dropped";
}

std::size_t CountDropped(ScopedCapture& cap) {
  return cap.Captured().CountPrefix("event manager: event subscriber ID ");
}

TEST(EventManagerTest, PublishWithoutSubscriptionsDoesNothing) {
  ScopedCapture cap;
  auto m = NewManager();
  m->Publish(New("prime", "observer"));
  // A null event is ignored, and publishing with no subscribers logs nothing, not even a drop
  // warning.
  m->Publish(nullptr);
  EXPECT_TRUE(cap.Captured().Records().empty());
}

TEST(EventManagerTest, FullQueueDropsForThatSubscriberOnly) {
  ScopedCapture cap;
  auto m = NewManager();
  EventChPtr small = m->Subscribe("small", 1, {});
  EventChPtr large = m->Subscribe("large", 5, {});
  EventPtr first = New("prime", "observer");
  EventPtr second = New("vardel", "");
  m->Publish(first);
  // The second event finds small's single slot taken, so only small drops it and logs one warning;
  // large, with capacity 5, keeps both.
  m->Publish(second);

  EXPECT_EQ(small->TryRecv(), first);
  EXPECT_EQ(small->TryRecv(), std::nullopt);
  EXPECT_EQ(large->TryRecv(), first);
  EXPECT_EQ(large->TryRecv(), second);
  EXPECT_TRUE(cap.Captured().Has(Dropped("small", "vardel", ""), Level::kWarn));
  EXPECT_EQ(CountDropped(cap), 1u);
}

TEST(EventManagerTest, RendezvousQueueTakesOnlyWhileReceiving) {
  ScopedCapture cap;
  auto m = NewManager();
  EventChPtr q = m->Subscribe("sync", 0, {});
  // With buffer 0 and no receiver waiting, TrySend fails, so this first event is dropped with a
  // warning.
  m->Publish(New("a", "b"));
  EXPECT_TRUE(cap.Captured().Has(Dropped("sync", "a", "b"), Level::kWarn));

  std::atomic<bool> got{false};
  std::jthread receiver([&] { got = q->RecvFor(5s).has_value(); });
  // Publish until the receiver is waiting and takes the event.
  tosk::WaitUntil(
      [&] {
        if (got) return true;
        m->Publish(New("a", "b"));
        return false;
      },
      1s, 2ms);
  receiver.join();
  EXPECT_TRUE(got);
}

TEST(EventManagerTest, FiltersSelectEventsAndSameIDSharesQueue) {
  auto m = NewManager();
  EventChPtr q = m->Subscribe("store", 10, {WaitForDomain("prime")});
  // Same id: the existing queue comes back, still with capacity 10, and the prime filter stays in
  // force.
  EventChPtr again = m->Subscribe("store", 1, {WaitForDomain("vardel")});
  EXPECT_EQ(q, again);
  EXPECT_EQ(again->Capacity(), 10u);

  EventPtr prime = New("prime", "observer");
  m->Publish(New("vardel", ""));  // the second call's filter has no effect
  m->Publish(prime);
  EXPECT_EQ(q->TryRecv(), prime);
  EXPECT_EQ(q->TryRecv(), std::nullopt);
}

TEST(EventManagerTest, UnsubscribeKeepsQueuedEventsAndClosesNothing) {
  auto m = NewManager();
  EventChPtr q = m->Subscribe("s", 10, {});
  EventPtr before = New("a", "1");
  m->Publish(before);
  m->Unsubscribe("s");
  m->Unsubscribe("s");        // absent: nothing happens
  m->Unsubscribe("unknown");  // likewise
  // After Unsubscribe this event is not queued; the earlier one stays readable and the queue stays
  // open.
  m->Publish(New("a", "2"));

  EXPECT_FALSE(q->Closed());
  EXPECT_EQ(q->TryRecv(), before);
  EXPECT_EQ(q->TryRecv(), std::nullopt);

  // Subscribing again under the same id makes a new queue.
  EventChPtr fresh = m->Subscribe("s", 10, {});
  EXPECT_NE(fresh, q);
}

TEST(EventManagerTest, WaitForWithoutFiltersTakesNextEvent) {
  auto m = NewManager();
  m->Publish(New("early", ""));  // before the wait: not seen
  EventChPtr result = m->WaitFor(5s, {});
  EventPtr e = New("prime", "observer");
  m->Publish(e);
  EXPECT_EQ(result->RecvFor(5s), e);
  // Exactly one value: the queue is closed after it.
  EXPECT_EQ(result->RecvFor(1s), std::nullopt);
  EXPECT_TRUE(result->Closed());
}

TEST(EventManagerTest, WaitForSkipsRefusedEvents) {
  auto m = NewManager();
  EventChPtr result = m->WaitFor(5s, {WaitForPayload(std::string("zw"))});
  // A different payload string and an event with no payload are both refused, so only the third
  // event ends the wait.
  m->Publish(NewWithPayload("vardel", "", std::string("zigbee")));
  m->Publish(New("vardel", ""));
  EventPtr match = NewWithPayload("vardel", "", std::string("zw"));
  m->Publish(match);
  EXPECT_EQ(result->RecvFor(5s), match);
}

TEST(EventManagerTest, WaitForTimeOutYieldsOneNullAndUnsubscribes) {
  ScopedCapture cap;
  auto m = NewManager();
  auto started = std::chrono::steady_clock::now();
  EventChPtr result = m->WaitFor(30ms, {WaitForDomain("prime")});
  std::optional<EventPtr> got = result->RecvFor(5s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, nullptr);
  // The null value is put by the timer, no earlier than the 30 ms deadline.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 30ms);

  // Matching events afterwards are neither delivered nor queued for a
  // subscription left behind (11 events would overflow its buffer of 10).
  for (std::size_t i = 0; i <= kWaitBuffer; ++i) m->Publish(New("prime", "observer"));
  // Nothing follows the null value, since the queue was closed after it.
  EXPECT_EQ(result->TryRecv(), std::nullopt);
  EXPECT_EQ(CountDropped(cap), 0u);
}

TEST(EventManagerTest, WaitForMatchUnsubscribes) {
  ScopedCapture cap;
  auto m = NewManager();
  EventChPtr result = m->WaitFor(5s, {});
  m->Publish(New("a", ""));
  ASSERT_NE(result->RecvFor(5s).value_or(nullptr), nullptr);
  // Once the result is there, no subscription is left behind that would
  // overflow.
  for (std::size_t j = 0; j <= kWaitBuffer; ++j) m->Publish(New("a", ""));
  EXPECT_EQ(CountDropped(cap), 0u);
}

TEST(EventManagerTest, ZeroTimeOutEndsAtOnce) {
  auto m = NewManager();
  // A zero time-out sets the deadline to now, so the timer expires the wait on its first pass.
  EventChPtr result = m->WaitFor(0s, {});
  std::optional<EventPtr> got = result->RecvFor(5s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, nullptr);
}

TEST(EventManagerTest, DestroyingManagerEndsPendingWaits) {
  auto m = NewManager();
  std::vector<EventChPtr> results;
  for (int i = 0; i < 3; ++i) results.push_back(m->WaitFor(std::chrono::hours(1), {}));
  auto started = std::chrono::steady_clock::now();
  // m is the only owner, so reset destroys the manager, which stops the timer and completes each
  // hour-long wait with a null event.
  m.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  for (auto& r : results) {
    // TryRecv is enough here: the null value was put before the queue was closed.
    std::optional<EventPtr> got = r->TryRecv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, nullptr);
  }
}

// Waits take no thread each: the events complete them, and one timer ends
// those that time out, earliest deadline first whatever the order of the
// calls.
TEST(EventManagerTest, WaitsShareOneTimer) {
  auto m = NewManager();
  const std::size_t before = tosk::ThreadCount();
  constexpr int kWaits = 20;
  std::vector<EventChPtr> matched;
  // Each wait accepts only the event carrying its own int payload, 0 to 19.
  for (int i = 0; i < kWaits; ++i) matched.push_back(m->WaitFor(1h, {WaitForPayload(i)}));
  EventChPtr late = m->WaitFor(1h, {WaitForDomain("never")});
  const auto started = std::chrono::steady_clock::now();
  EventChPtr soon = m->WaitFor(20ms, {WaitForDomain("never")});
  // Twenty-two waits may add at most one thread, the timer's.
  EXPECT_LE(tosk::ThreadCount(), before + 1);

  std::optional<EventPtr> timed_out = soon->RecvFor(5s);
  ASSERT_TRUE(timed_out.has_value());
  EXPECT_EQ(*timed_out, nullptr);
  // Not held up by the hour-long waits registered before it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);

  // Published in reverse order, yet each event ends only the wait whose payload matches, and each
  // of those queues is then closed.
  for (int i = kWaits - 1; i >= 0; --i) m->Publish(NewWithPayload("d", "c", i));
  for (int i = 0; i < kWaits; ++i) {
    std::optional<EventPtr> got = matched[i]->TryRecv();
    ASSERT_TRUE(got.has_value()) << i;
    ASSERT_NE(*got, nullptr) << i;
    EXPECT_EQ(*PayloadOf<int>(**got), i);
    EXPECT_TRUE(matched[i]->Closed());
  }
  // The hour-long domain wait matched nothing and has not timed out, so its queue is still open.
  EXPECT_FALSE(late->Closed());
  EXPECT_LE(tosk::ThreadCount(), before + 1);
}

TEST(EventManagerTest, ConcurrentUse) {
  ScopedCapture cap(Level::kError);  // drops are expected here; keep them quiet
  auto m = NewManager();
  {
    // The jthreads join when this scope ends, before the manager is released.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) {
          m->Publish(NewWithPayload("d", "c", i % 7));
          // For i = 0, 50, 100 and 150, each publisher briefly subscribes under its own id, so
          // Subscribe and Unsubscribe contend with Publish for the registry lock.
          if (i % 50 == 0) {
            std::string id = "sub-" + std::to_string(t);
            m->Subscribe(id, 2, {WaitForDomain("d")});
            m->Unsubscribe(id);
          }
        }
      });
    }
    for (int w = 0; w < 3; ++w) {
      threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
          EventChPtr r = m->WaitFor(20ms, {WaitForPayload(3)});
          std::optional<EventPtr> got = r->RecvFor(5s);
          ASSERT_TRUE(got.has_value());
          // A wait may time out first and yield null; any event it does yield must carry payload
          // 3.
          if (*got != nullptr) {
            EXPECT_EQ(*PayloadOf<int>(**got), 3);
          }
        }
      });
    }
  }
}

}  // namespace
}  // namespace framework::event
