/*
 * Tests the application made by the builder against a fake bus, recording each call of the
 * transport, services and resetters in one shared Journal so that a test can compare the exact
 * order of the steps. JournalBusCalls renames the bus's calls to step names, and Fixture wires the
 * journal to the bus and gives a builder that already has the transport and the discovery
 * resource, so each test adds only its own parts. The tests cover the start and stop orders,
 * failing steps, stop requests arriving during a start, factory reset, routing of factory-reset
 * and discovery messages, and the service-manager notifications with their watchdog pings and
 * stuck-worker probes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

#include "framework/bootstrap/notify.h"
#include "framework/discovery/route.h"
#include "framework/root/builder.h"
#include "framework/router/route.h"
#include "framework/task/task.h"
#include "testing/fake_bus.h"
#include "testing/notify_listener.h"
#include "testing/wait.h"
#include "tosk/log.h"
#include "tosk/message.h"

namespace framework::root {
namespace {

using namespace std::chrono_literals;

// Records every call of every part, in order.
struct Journal {
  // Guards events, since the bus observer, the services, the task and the reset thread may all add
  // entries from different threads.
  std::mutex mu;
  std::vector<std::string> events;
  void Add(std::string e) {
    std::lock_guard lk(mu);
    events.push_back(std::move(e));
  }
  // Returns a copy, so a test can inspect the journal without holding the lock while other threads
  // keep adding.
  std::vector<std::string> Get() {
    std::lock_guard lk(mu);
    return events;
  }
  int Count(const std::string& e) {
    std::lock_guard lk(mu);
    return static_cast<int>(std::count(events.begin(), events.end(), e));
  }
};

// Journals the bus's calls under the names the application's steps go by.
void JournalBusCalls(tosk::FakeBus& bus, Journal& j) {
  // The observer keeps `j` by reference, so the journal must outlive the bus's use of it; Fixture
  // declares the journal before the bus, so the journal is destroyed after it.
  bus.SetCallObserver([&j](const std::string& call) {
    // An entry ending in a space is a prefix whose remainder (a topic or a route name) is kept, so
    // "subscribe a/b" becomes "sub a/b". An entry without a trailing space must match the whole
    // call. Calls that match no entry are not journaled.
    static const std::pair<const char*, const char*> kNames[] = {
        {"start", "broker start"},
        {"stop", "broker stop"},
        {"subscribe ", "sub "},
        {"unsubscribe ", "unsub "},
        {"register ", "router register "},
        {"unregister ", "router unregister "},
    };
    for (const auto& [from, to] : kNames) {
      const std::string_view prefix(from);
      // With whole matching, "start" matches only the call "start" itself; it does not match a
      // longer call that merely begins with those letters.
      const bool whole = prefix.back() != ' ';
      if (whole ? call == prefix : call.starts_with(prefix)) {
        // The remainder after the prefix is appended: "register main_router" loses "register " and
        // becomes "router register main_router".
        j.Add(to + call.substr(prefix.size()));
        return;
      }
    }
  });
}

// Hands `m` to the application as received on `topic`.
bool Deliver(tosk::FakeBus& bus, const std::string& topic, const tosk::ToskMessage& m) {
  // True when the fake bus's Receive yields a value; the tests only assert that the delivery was
  // taken.
  return bus.Receive(topic, m).has_value();
}

// The first publication, waiting up to `d` for it: its topic and JSON text.
std::optional<std::pair<std::string, std::string>> WaitPublished(tosk::FakeBus& bus,
                                                                 std::chrono::milliseconds d) {
  // On timeout this gives nullopt, which the tests use to prove that nothing was published.
  if (!bus.WaitForPublications(1, d)) return std::nullopt;
  const tosk::FakeBus::Publication p = bus.Publications().front();
  // The JSON text is serialised with the bus's default source, and the result is dereferenced
  // without a check.
  return std::make_pair(p.topic, *p.message.SerializeToJson(bus.DefaultSource()));
}

// Journals each Start before it fails, so a failing service still appears in the order it was
// tried.
class FakeService : public Service {
 public:
  FakeService(Journal& j, std::string name, bool fail_start = false)
      : j_(j), name_(std::move(name)), fail_start_(fail_start) {}
  tosk::Status Start() override {
    j_.Add("start " + name_);
    if (fail_start_) return tosk::Fail("boom");
    return tosk::Ok();
  }
  tosk::Status Stop() override {
    j_.Add("stop " + name_);
    return tosk::Ok();
  }

 private:
  Journal& j_;
  std::string name_;
  bool fail_start_;
};

// Journals each Reset before failing with "disk full", so the journal shows which resetter ended
// the reset.
class FakeResetter : public Resetter {
 public:
  FakeResetter(Journal& j, std::string name, bool fail = false)
      : j_(j), name_(std::move(name)), fail_(fail) {}
  tosk::Status Reset() override {
    j_.Add("reset " + name_);
    if (fail_) return tosk::Fail("disk full");
    return tosk::Ok();
  }

 private:
  Journal& j_;
  std::string name_;
  bool fail_;
};

// The expected discovery report in DiscoveryRequestIsAnsweredWithTheResource spells out these
// values, so changing any field here also changes that string.
discovery::Resource TestResource() {
  discovery::Resource r;
  r.resource_name = "vardel";
  r.resource_type = "app";
  r.resource_full_name = "Vardel";
  r.author = "support@example.com";
  r.version = "1";
  r.instance_id = "1";
  return r;
}

// Each test declares its Fixture before its application, so the application is destroyed first
// while the bus and the journal it calls into still exist.
struct Fixture {
  Journal j;
  tosk::FakeBus bus;
  Builder b = NewCoreAppBuilder();
  Fixture() {
    JournalBusCalls(bus, j);
    b.WithMQTT(bus).WithServiceDiscovery(TestResource());
  }
};

// Keeps the entries that begin with `prefix`, in their journal order.
std::vector<std::string> Filter(const std::vector<std::string>& ev, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : ev) {
    if (e.starts_with(prefix)) out.push_back(e);
  }
  return out;
}

// The builder reports the transport as missing first, then the resource, and it refuses a
// lifecycle for a core app.
TEST(BuilderTest, ChecksRequiredParts) {
  tosk::FakeBus bus;
  EXPECT_EQ(NewCoreAppBuilder().Build().error().What(),
            "builder: it is required to provide MQTT broker instance");
  EXPECT_EQ(NewCoreAppBuilder().WithMQTT(bus).Build().error().What(),
            "builder: it is required to provide service discovery resource instance");
  EXPECT_EQ(NewCoreAppBuilder()
                .WithMQTT(bus)
                .WithServiceDiscovery(TestResource())
                .WithLifecycle(std::make_shared<lifecycle::Lifecycle>())
                .Build()
                .error()
                .What(),
            "builder: it is not allowed for a core app to provide a lifecycle service instance");
}

// "a/b" is listed twice but subscribed once, and the discovery topic comes after the app's own
// topics. The task's 1h interval means it runs once within the test.
TEST(AppTest, StartsAndStopsInOrderAndSubscribesEachTopicOnce) {
  Fixture f;
  std::atomic<int> runs{0};
  f.b.WithTopicSubscription({"a/b", "c/d", "a/b"})
      .WithServices(
          {std::make_shared<FakeService>(f.j, "s1"), std::make_shared<FakeService>(f.j, "s2")})
      .WithTask({task::New([&] { runs++; }, 1h)});
  auto app = *f.b.Build();
  ASSERT_TRUE(app->Start());
  ASSERT_TRUE(app->Start());  // already running: nothing happens
  auto ev = f.j.Get();
  std::vector<std::string> want_start = {"broker start", "start s1", "start s2",
                                         "router register main_router"};
  // Only the first four events are compared, because the subscriptions and the task's run follow
  // them.
  ASSERT_GE(ev.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(ev.begin(), ev.begin() + 4), want_start);
  // Without resetters: no factory-reset topic; discovery always.
  EXPECT_EQ(Filter(ev, "sub "),
            (std::vector<std::string>{"sub a/b", "sub c/d", "sub pt:j1/mt:cmd/rt:discovery"}));
  tosk::WaitUntil([&] { return runs != 0; }, 500ms, 5ms);
  EXPECT_EQ(runs, 1);

  ASSERT_TRUE(app->Stop());
  ASSERT_TRUE(app->Stop());  // not running: nothing happens
  ev = f.j.Get();
  // The stop part starts at the first unsubscribe. Topics are unsubscribed in the order they were
  // subscribed; services stop in their start order, not reversed; the transport goes last.
  auto from = std::find(ev.begin(), ev.end(), "unsub a/b");
  ASSERT_NE(from, ev.end());
  std::vector<std::string> tail(from, ev.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "unsub a/b", "unsub c/d", "unsub pt:j1/mt:cmd/rt:discovery",
                      "router unregister main_router", "stop s1", "stop s2", "broker stop"}));
}

// s2 fails, so s3 is never started and s1 is left running, as Start promises not to undo.
TEST(AppTest, FailedServiceStartLeavesEarlierStepsAndSkipsTheRest) {
  Fixture f;
  f.b.WithServices({std::make_shared<FakeService>(f.j, "s1"),
                    std::make_shared<FakeService>(f.j, "s2", true),
                    std::make_shared<FakeService>(f.j, "s3")});
  auto app = *f.b.Build();
  auto s = app->Start();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().What(), "application: failed to start a service: boom");
  EXPECT_EQ(f.j.Get(), (std::vector<std::string>{"broker start", "start s1", "start s2"}));
  // A failed start leaves the application not running, so Wait gives success at once.
  EXPECT_TRUE(app->Wait());  // not running: returns at once
}

// With no topics of the app's own, the discovery topic is the first subscription, so it is the one
// named in the error.
TEST(AppTest, SubscribeFailureIsWrappedWithTheTopic) {
  Fixture f;
  f.bus.FailSubscribe(tosk::Error("refused"));
  auto app = *f.b.Build();
  auto s = app->Start();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().What(),
            "application: failed to subscribe to a topic pt:j1/mt:cmd/rt:discovery: refused");
}

// With the transport connected, a failed unsubscribe ends the stop before the transport is
// stopped. With it disconnected, the failure is only logged and the stop carries on to the broker.
TEST(AppTest, UnsubscribeFailureStopsOnlyWhileConnected) {
  {
    Fixture f;
    auto app = *f.b.Build();
    ASSERT_TRUE(app->Start());
    f.bus.FailUnsubscribe(tosk::Error("not connected"));
    auto s = app->Stop();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().What(),
              "application: failed to unsubscribe to a topic pt:j1/mt:cmd/rt:discovery: not "
              "connected");
    EXPECT_EQ(f.j.Count("broker stop"), 0);  // the remaining steps were skipped
  }
  {
    Fixture f;
    auto app = *f.b.Build();
    ASSERT_TRUE(app->Start());
    f.bus.FailUnsubscribe(tosk::Error("not connected"));
    f.bus.SetConnected(false);
    EXPECT_TRUE(app->Stop());
    EXPECT_EQ(f.j.Count("broker stop"), 1);
  }
}

// The 20ms sleep lets Wait block first; it then returns the result of the other thread's Stop.
TEST(AppTest, WaitIsWokenByStopFromAnotherThread) {
  Fixture f;
  auto app = *f.b.Build();
  ASSERT_TRUE(app->Start());
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(app->Stop());
  });
  EXPECT_TRUE(app->Wait());
}

// A stop request ends the start within a second wherever the start waits on
// the broker, and stops what the start had done; Run then ends without
// error. After the start the request stops the application.
TEST(AppTest, StopRequestDuringTheStartEndsItAndStopsWhatWasStarted) {
  const std::vector<std::string> up_to_router = {"broker start", "start s1", "start s2",
                                                 "router register main_router"};
  auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Each case requests the stop at a different point. Before Run, nothing starts. During a held
  // connect, only the broker start happened. During a held subscription, the transport is stopped
  // on the requesting thread to end that wait, so "broker stop" comes before the router and
  // services are stopped; it has no unsubscribe and no second broker stop. After the discovery
  // subscription, an ordinary Stop follows the completed start.
  struct Case {
    const char* name;
    bool hold_start;
    bool hold_subscribe;
    const char* request_after;  // the journal entry after which the stop is requested
    std::vector<std::string> want;
  } cases[] = {
      {"before the start", false, false, nullptr, {}},
      {"while the broker connects", true, false, "broker start", {"broker start"}},
      {"while a subscription is awaited", false, true, "sub a/b",
       join(up_to_router,
            {"sub a/b", "broker stop", "router unregister main_router", "stop s1", "stop s2"})},
      {"after the start", false, false, "sub pt:j1/mt:cmd/rt:discovery",
       join(up_to_router, {"sub a/b", "sub pt:j1/mt:cmd/rt:discovery", "unsub a/b",
                           "unsub pt:j1/mt:cmd/rt:discovery", "router unregister main_router",
                           "stop s1", "stop s2", "broker stop"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.bus.HoldStart(c.hold_start);
    f.bus.HoldSubscribe(c.hold_subscribe);
    f.b.WithTopicSubscription({"a/b"}).WithServices(
        {std::make_shared<FakeService>(f.j, "s1"), std::make_shared<FakeService>(f.j, "s2")});
    auto app = *f.b.Build();
    std::stop_source stop;
    // For the "before the start" case this is set before Run begins, so `took` spans the whole
    // Run.
    std::chrono::steady_clock::time_point requested_at;
    auto request = [&] {
      requested_at = std::chrono::steady_clock::now();
      stop.request_stop();
    };
    std::jthread requester;
    if (c.request_after == nullptr) {
      request();
    } else {
      requester = std::jthread([&] {
        // Waits until the step named in the case has been journaled; the sleep that follows lets
        // the start reach its held wait.
        EXPECT_TRUE(tosk::WaitUntil([&] { return f.j.Count(c.request_after) > 0; }));
        std::this_thread::sleep_for(50ms);  // into the wait
        request();
      });
    }
    // A start cancelled by the request and a normal stop both count as success for Run.
    EXPECT_TRUE(app->Run(stop.get_token()));
    const auto returned_at = std::chrono::steady_clock::now();
    if (requester.joinable()) requester.join();
    const auto took = returned_at - requested_at;
    // Time from the request to Run's return, bounded by tosk::Scaled(1s).
    EXPECT_LT(took, tosk::Scaled(1s));
    EXPECT_EQ(f.j.Get(), c.want);
    EXPECT_TRUE(app->Wait());  // not running
  }
}

// "config" fails first, so "state" is never reset. The stop that precedes the reset stops the
// broker exactly once.
TEST(AppTest, ResetStopsThenResetsInOrderAndStopsAtTheFirstFailure) {
  Fixture f;
  f.b.WithResetter({std::make_shared<FakeResetter>(f.j, "config", true),
                    std::make_shared<FakeResetter>(f.j, "state")});
  auto app = *f.b.Build();
  ASSERT_TRUE(app->Start());
  auto s = app->Reset();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().What(), "application: failed to factory reset application data: disk full");
  auto ev = f.j.Get();
  // Only because resetters were given, the factory-reset topic is subscribed, and it is the last
  // subscription.
  EXPECT_EQ(Filter(ev, "sub ").back(), "sub pt:j1/mt:evt/rt:ad/rn:gateway/ad:1");
  EXPECT_EQ(ev.back(), "reset config");
  EXPECT_EQ(f.j.Count("broker stop"), 1);
  EXPECT_EQ(f.j.Count("reset state"), 0);
}

// A message of another type on the factory-reset topic is ignored. The factory_reset type starts
// Reset on its own thread, and the reset's result wakes Wait.
TEST(AppTest, FactoryResetEventResetsOnItsOwnThreadAndEndsTheRun) {
  Fixture f;
  f.b.WithResetter({std::make_shared<FakeResetter>(f.j, "config"),
                    std::make_shared<FakeResetter>(f.j, "state")});
  auto app = *f.b.Build();
  ASSERT_TRUE(app->Start());
  // Wrong type on the right topic: ignored.
  ASSERT_TRUE(Deliver(f.bus, kFactoryResetTopic,
                      tosk::NewNullMessage("evt.gateway.other", "x", {}, {}, nullptr)));
  ASSERT_TRUE(
      Deliver(f.bus, kFactoryResetTopic,
              tosk::NewNullMessage("evt.gateway.factory_reset", "gateway", {}, {}, nullptr)));
  // Both resetters succeed, so the woken Wait returns success.
  EXPECT_TRUE(app->Wait());
  auto ev = f.j.Get();
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(ev.end() - 2, ev.end()),
            (std::vector<std::string>{"reset config", "reset state"}));
  // A factory reset sends no reply on the bus.
  EXPECT_FALSE(WaitPublished(f.bus, 10ms).has_value());  // nothing published
}

// A discovery request is answered only on the discovery topic. The report carries service
// "system", has the request's uid as its correlation id, and holds the resource with unset fields
// as empty strings, objects or null.
TEST(AppTest, DiscoveryRequestIsAnsweredWithTheResource) {
  Fixture f;
  auto app = *f.b.Build();
  ASSERT_TRUE(app->Start());
  auto req = tosk::NewNullMessage("cmd.discovery.request", "system", {}, {}, nullptr);
  // The right type on another topic gets no answer.
  ASSERT_TRUE(Deliver(f.bus, "pt:j1/mt:cmd/rt:app/rn:vardel/ad:1", req));
  // 50ms is the window in which a reply to the wrong topic would have to appear.
  EXPECT_FALSE(WaitPublished(f.bus, 50ms).has_value());
  ASSERT_TRUE(Deliver(f.bus, discovery::kDiscoveryTopic, req));
  auto got = WaitPublished(f.bus, 2s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first, "pt:j1/mt:evt/rt:discovery");
  auto decoded = tosk::DecodedRecord(tosk::NewMessageFromBytes(got->second));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->type, "evt.discovery.report");
  EXPECT_EQ(decoded->service, "system");
  EXPECT_EQ(decoded->correlation_id, req.uid);
  EXPECT_EQ(decoded->GetRawObjectValue(),
            "{\"resource_name\":\"vardel\",\"resource_type\":\"app\",\"resource_full_name\":"
            "\"Vardel\",\"description\":\"\",\"author\":\"support@example.com\",\"version\":\"1\","
            "\"package_name\":\"\",\"state\":\"\",\"app_info\":{},\"adapter_info\":{\"fw_version\":"
            "\"\",\"technology\":\"\",\"hw_dependency\":null,\"network_management_type\":\"\"},"
            "\"config_required\":false,\"configs\":null,\"props\":null,\"doc_url\":\"\","
            "\"is_instance_configurable\":false,\"instance_id\":\"1\"}");
  ASSERT_TRUE(app->Stop());
}

// Opens a notifier on the listener's socket; if opening fails, it records a test failure and
// returns null.
std::shared_ptr<bootstrap::Notifier> NotifierOn(const tosk::NotifyListener& listener,
                                                std::chrono::microseconds watchdog) {
  bootstrap::NotifyOptions options;
  options.socket = listener.Address();
  options.watchdog = watchdog;
  auto n = bootstrap::Notifier::Open(options);
  EXPECT_TRUE(n);
  return n ? std::shared_ptr<bootstrap::Notifier>(std::move(*n)) : nullptr;
}

// Start sends "connecting", then "connected", then READY=1 after the start completes; Stop sends
// STOPPING with a status; READY is sent only once.
TEST(AppNotifyTest, StartAndStopAreToldToTheServiceManager) {
  Fixture f;
  tosk::NotifyListener listener;
  auto notifier = NotifierOn(listener, 0us);
  f.b.WithNotifier(notifier);
  auto app = *f.b.Build();
  ASSERT_TRUE(app->Start());
  listener.Collect(50ms);
  EXPECT_EQ(listener.Seen(),
            (std::vector<std::string>{"STATUS=connecting to the broker",
                                      "STATUS=connected to the broker; starting", "READY=1"}));
  ASSERT_TRUE(app->Stop());
  listener.Collect(50ms);
  EXPECT_EQ(listener.Seen().back(), "STOPPING=1\nSTATUS=stopping");
  EXPECT_EQ(listener.Count("READY=1"), 1u);
}

// A start that fails at the subscription never sends READY=1.
TEST(AppNotifyTest, FailedStartIsNotReady) {
  Fixture f;
  f.bus.FailSubscribe(tosk::Error("refused"));
  tosk::NotifyListener listener;
  f.b.WithNotifier(NotifierOn(listener, 0us));
  auto app = *f.b.Build();
  ASSERT_FALSE(app->Start());
  listener.Collect(50ms);
  EXPECT_EQ(listener.Count("READY=1"), 0u);
}

// A stop request during a held broker connection makes Start fail and sends STOPPING=1 without
// READY=1.
TEST(AppNotifyTest, StopRequestDuringTheStartSaysStopping) {
  Fixture f;
  f.bus.HoldStart(true);
  tosk::NotifyListener listener;
  f.b.WithNotifier(NotifierOn(listener, 0us));
  auto app = *f.b.Build();
  std::stop_source stop;
  std::jthread requester([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  ASSERT_FALSE(app->Start(stop.get_token()));
  EXPECT_TRUE(listener.WaitForLine("STOPPING=1", 1s));
  EXPECT_EQ(listener.Count("READY=1"), 0u);
}

// The route blocks its router worker for up to 10s on the condition variable. With a 200ms
// watchdog, the router's probe should stop the pings while the worker is stuck, and the pings
// resume once it is released. The notifier is started explicitly so that it sends pings.
TEST(AppNotifyTest, StuckRouterWorkerStopsTheWatchdogPings) {
  Fixture f;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> entered{false};
  f.b.WithRouting({router::Route{.type = "cmd.test.hang",
                                 .process = [&](const tosk::Message&) -> router::ProcessResult {
                                   entered = true;
                                   std::unique_lock lk(mu);
                                   cv.wait_for(lk, 10s, [&] { return release; });
                                   return std::optional<tosk::ToskMessage>();
                                 }}});
  tosk::NotifyListener listener;
  auto notifier = NotifierOn(listener, 200ms);
  f.b.WithNotifier(notifier);
  auto app = *f.b.Build();
  ASSERT_TRUE(notifier->Start());
  ASSERT_TRUE(app->Start());
  ASSERT_TRUE(listener.WaitForLine("WATCHDOG=1", 1s));

  auto hang = tosk::NewNullMessage("cmd.test.hang", "test", {}, {}, nullptr);
  ASSERT_TRUE(Deliver(f.bus, "pt:j1/mt:cmd/rt:app/rn:vardel/ad:1", hang));
  ASSERT_TRUE(tosk::WaitUntil([&] { return entered.load(); }, 1s, 5ms));
  // 300ms is longer than the 200ms watchdog interval, so the worker counts as stuck by the end of
  // this wait.
  listener.Collect(300ms);  // the worker passes the watchdog interval
  const std::size_t at_stuck = listener.Count("WATCHDOG=1");
  listener.Collect(500ms);
  // No new WATCHDOG=1 line arrived in the following 500ms.
  EXPECT_EQ(listener.Count("WATCHDOG=1"), at_stuck);

  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(listener.WaitForLine("WATCHDOG=1", 1s));
  ASSERT_TRUE(app->Stop());
}

// SetBusySince fakes the moment the bus's dispatch became busy. 300ms ago is past the 200ms
// watchdog, so it is reported as stuck; 100ms ago is not.
TEST(AppNotifyTest, StuckDispatchWorkerIsSeenUntilTheApplicationGoes) {
  Fixture f;
  tosk::NotifyListener listener;
  auto notifier = NotifierOn(listener, 200ms);
  f.b.WithNotifier(notifier);
  const auto now = bootstrap::Notifier::Clock::now();
  {
    auto app = *f.b.Build();
    ASSERT_TRUE(app->Start());
    f.bus.SetBusySince(now - 300ms);
    EXPECT_EQ(notifier->Stuck(now), "mqtt dispatch");
    f.bus.SetBusySince(now - 100ms);
    EXPECT_EQ(notifier->Stuck(now), std::nullopt);
    f.bus.SetBusySince(now - 300ms);
    // The busy time is set back to a stuck value before the application goes away. A probe left
    // behind would then report it, so a nullopt after destruction shows the probes were removed.
    ASSERT_TRUE(app->Stop());
  }
  // The destroyed application's probes are gone: the broker is not asked.
  const int asked = f.bus.BusySinceCalls();
  EXPECT_EQ(notifier->Stuck(now), std::nullopt);
  EXPECT_EQ(f.bus.BusySinceCalls(), asked);
}

}  // namespace
}  // namespace framework::root
