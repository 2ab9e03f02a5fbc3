/*
 * Tests the listener against a real manager, using log capture and polling to see what the handler
 * threads did. Processors either record event classes through Recorder or block on promises and
 * counters. This lets the tests check ordering, filtering, restart, exception handling, the
 * blocking of Stop, and handlers running at the same time.
 */
#include "framework/event/listener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing/wait.h"
#include "tosk/log.h"

namespace framework::event {
namespace {

using namespace std::chrono_literals;
using tosk::log::Level;
using tosk::log::ScopedCapture;

using tosk::WaitUntil;

// Records the classes of the events it is given.
class Recorder {
 public:
  // The returned processor captures this, so the Recorder must outlive every listener that uses
  // it. The mutex is needed because the processor runs on the listener's thread while the test
  // reads Classes().
  ProcessorPtr Processor() {
    return ProcessorFn([this](const EventPtr& e) {
      std::lock_guard lock(mu_);
      classes_.push_back(e->Class());
    });
  }
  std::vector<std::string> Classes() const {
    std::lock_guard lock(mu_);
    // Returns a copy taken under the lock, so callers can compare it without racing the processor.
    return classes_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> classes_;
};

TEST(EventListenerTest, ProcessesEventsInOrderAndRefusesWrongState) {
  ScopedCapture cap;
  auto m = NewManager();
  Recorder rec;
  auto l =
      NewListener(m, {NewHandler(rec.Processor(), "device_store", 10, {WaitForDomain("prime")})});

  // Stop before the first Start must fail and leave the listener stopped.
  auto stopped = l->Stop();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(stopped.error().Is(kErrAlreadyStopped));

  ASSERT_TRUE(l->Start().has_value());
  EXPECT_TRUE(cap.Captured().Has(
      "event listener: started listening for events with subscriber ID device_store",
      Level::kInfo));
  auto again = l->Start();
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(kErrAlreadyStarted));

  // The domain filter passes the four prime events and refuses the vardel one, so exactly four
  // classes arrive, in publish order.
  for (const char* cls : {"1", "2", "3"}) m->Publish(New("prime", cls));
  m->Publish(New("vardel", "skipped"));
  m->Publish(New("prime", "4"));
  ASSERT_TRUE(WaitUntil([&] { return rec.Classes().size() == 4; }));
  EXPECT_EQ(rec.Classes(), (std::vector<std::string>{"1", "2", "3", "4"}));

  ASSERT_TRUE(l->Stop().has_value());
  auto twice = l->Stop();
  ASSERT_FALSE(twice.has_value());
  EXPECT_TRUE(twice.error().Is(kErrAlreadyStopped));

  // Stopped: unsubscribed, so later events are not queued for it.
  auto probe = m->Subscribe("device_store", 1, {});
  EXPECT_EQ(probe->Capacity(), 1u);
  m->Unsubscribe("device_store");
}

TEST(EventListenerTest, RestartSubscribesAnew) {
  auto m = NewManager();
  Recorder rec;
  auto l = NewListener(m, {NewHandler(rec.Processor(), "h", 10)});
  ASSERT_TRUE(l->Start().has_value());
  m->Publish(New("d", "first"));
  ASSERT_TRUE(WaitUntil([&] { return rec.Classes().size() == 1; }));
  ASSERT_TRUE(l->Stop().has_value());
  // Published between Stop and Start, when no subscription exists under "h": this event is lost
  // and never reaches the recorder.
  m->Publish(New("d", "while stopped"));
  ASSERT_TRUE(l->Start().has_value());
  m->Publish(New("d", "second"));
  ASSERT_TRUE(WaitUntil([&] { return rec.Classes().size() == 2; }));
  EXPECT_EQ(rec.Classes(), (std::vector<std::string>{"first", "second"}));
  ASSERT_TRUE(l->Stop().has_value());
}

TEST(EventListenerTest, PanicIsLoggedAndNextEventProcessed) {
  ScopedCapture cap;
  auto m = NewManager();
  Recorder rec;
  ProcessorPtr inner = rec.Processor();
  // Throws only for the class "bad"; the inner recorder therefore sees just "good", showing the
  // thread survived the exception.
  auto l = NewListener(m, {NewHandler(ProcessorFn([&](const EventPtr& e) {
                                        if (e->Class() == "bad") {
                                          throw std::runtime_error("nil map");
                                        }
                                        inner->Process(e);
                                      }),
                                      "h", 10)});
  ASSERT_TRUE(l->Start().has_value());
  m->Publish(New("prime", "bad"));
  m->Publish(New("prime", "good"));
  ASSERT_TRUE(WaitUntil([&] { return rec.Classes().size() == 1; }));
  ASSERT_TRUE(l->Stop().has_value());

  const std::string msg = "event listener: panic occurred while processing the event: nil map";
  ASSERT_TRUE(cap.Captured().Has(msg, Level::kError));
  for (const auto& r : cap.Captured().Records()) {
    if (r.message != msg) continue;
    // The log fields come in the order stack, domain, class; the stack must be non-empty and the
    // other two name the failing event.
    ASSERT_EQ(r.fields.size(), 3u);
    EXPECT_EQ(r.fields[0].key, "stack");
    EXPECT_FALSE(r.fields[0].value.empty());
    EXPECT_EQ(r.fields[1].key, "domain");
    EXPECT_EQ(r.fields[1].value, "prime");
    EXPECT_EQ(r.fields[2].key, "class");
    EXPECT_EQ(r.fields[2].value, "bad");
  }
  EXPECT_EQ(rec.Classes(), std::vector<std::string>{"good"});
}

TEST(EventListenerTest, StopWaitsForEventInProgress) {
  auto m = NewManager();
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished{false};
  auto l = NewListener(m, {NewHandler(ProcessorFn([&](const EventPtr&) {
                                        entered.set_value();
                                        released.wait();
                                        finished = true;
                                      }),
                                      "slow", 10)});
  ASSERT_TRUE(l->Start().has_value());
  m->Publish(New("d", "c"));
  // Blocks until the processor is inside its call, so Stop is issued while an event is in
  // progress.
  entered.get_future().wait();

  std::atomic<bool> stop_returned{false};
  std::jthread stopper([&] {
    EXPECT_TRUE(l->Stop().has_value());
    stop_returned = true;
  });
  // After 30 ms Stop must still be blocked, waiting for the processor that is held on released.
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(stop_returned);
  release.set_value();
  stopper.join();
  // Stop returned only after the processor set finished, so the join covered the whole call.
  EXPECT_TRUE(finished);
}

TEST(EventListenerTest, HandlersRunConcurrently) {
  auto m = NewManager();
  // Each handler blocks until the other one has started: only concurrent
  // handlers get through.
  std::atomic<int> inside{0};
  // If the handlers ran one after another, the first would wait the full 2 s for the second, and
  // the elapsed-time check below would fail.
  auto both_inside = [&](const EventPtr&) {
    ++inside;
    WaitUntil([&] { return inside.load() >= 2; }, 2s);
  };
  Recorder rec;
  ProcessorPtr after = rec.Processor();
  auto l = NewListener(m, {NewHandler(ProcessorFn([&](const EventPtr& e) {
                                        both_inside(e);
                                        after->Process(e);
                                      }),
                                      "a", 10, {WaitForDomain("a")}),
                           NewHandler(ProcessorFn([&](const EventPtr& e) {
                                        both_inside(e);
                                        after->Process(e);
                                      }),
                                      "b", 10, {WaitForDomain("b")})});
  ASSERT_TRUE(l->Start().has_value());
  auto started = std::chrono::steady_clock::now();
  m->Publish(New("a", "from a"));
  m->Publish(New("b", "from b"));
  ASSERT_TRUE(WaitUntil([&] { return rec.Classes().size() == 2; }));
  // Under 2 s means neither handler hit the WaitUntil limit, so both were inside at once.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  ASSERT_TRUE(l->Stop().has_value());
}

TEST(EventListenerTest, DestroyingStartedListenerStopsIt) {
  auto m = NewManager();
  Recorder rec;
  {
    // The listener goes out of scope while started; its destructor must unsubscribe and join.
    auto l = NewListener(m, {NewHandler(rec.Processor(), "h", 10)});
    ASSERT_TRUE(l->Start().has_value());
  }
  // Unsubscribed on destruction: a new subscription under the id is fresh.
  auto q = m->Subscribe("h", 1, {});
  EXPECT_EQ(q->Capacity(), 1u);
  m->Publish(New("d", "c"));
  // The fresh queue receives the event while the recorder stays empty, because no listener thread
  // is left to take it.
  EXPECT_TRUE(q->TryRecv().has_value());
  EXPECT_TRUE(rec.Classes().empty());
}

}  // namespace
}  // namespace framework::event
