/*
 * Unit tests of the router against FakeBus, which records channel registrations and publications
 * and lets a test push messages into the router's channel or make publishing fail or throw.
 * Request builds a command message as the transport hands it over; Replying and ReplyRoute give
 * routes that answer with a string message. Because the router calls the stats callback after
 * publishing, StatsCounter doubles as a sign that a route is finished. Gate keeps processing
 * functions inside until opened, so the tests can observe concurrency, thread count, Stop waiting
 * for workers and BusySince. The fixture logs every bus call name, to count registrations and
 * unregistrations.
 */
#include "framework/router/router.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_bus.h"
#include "testing/log_field.h"
#include "testing/threads.h"
#include "testing/wait.h"
#include "tosk/log.h"

namespace framework::router {
namespace {

using namespace std::chrono_literals;
using tosk::log::Level;
using tosk::log::ScopedCapture;

// The one channel id used by Make and by the Channel lookups, so both name the same registration.
constexpr const char* kChannel = "main_router";
constexpr const char* kCmdTopic = "pt:j1/mt:cmd/rt:app/rn:vardel/ad:1";
constexpr const char* kEvtTopic = "pt:j1/mt:evt/rt:app/rn:vardel/ad:1";

using tosk::WaitUntil;

using tosk::FakeBus;
using Published = FakeBus::Publication;

// Waits (bounded) until `n` publications were made; returns them all, each
// as it goes on the wire: the bus fills "src" when the message has none.
std::vector<Published> PublishedOn(const FakeBus& bus, std::size_t n) {
  // With n of zero the wait is already satisfied, which is how PublishedMessages reads the current
  // list.
  bus.WaitForPublications(n);
  std::vector<Published> out = bus.Publications();
  for (Published& p : out) {
    // Only the local copy gets the default source, so the messages the bus recorded keep whatever
    // source the router gave them.
    if (p.message.source.empty()) p.message.source = bus.DefaultSource();
  }
  return out;
}

// Hands `m` to the router's channel as the transport does.
bool DeliverOn(FakeBus& bus, tosk::Message m) { return bus.Receive(std::move(m)).has_value(); }

// The address is parsed from the full topic, including any global prefix, while Message::topic has
// it stripped. The payload is a null-valued message of service "vardel", and its uid is what
// replies are expected to carry as correlation id. An empty resp_to means the request names none.
tosk::Message Request(const std::string& topic, const std::string& type = "cmd.test.do",
                      const std::string& resp_to = "") {
  tosk::Message m;
  tosk::Result<tosk::Address> addr = tosk::NewAddressFromString(topic);
  m.addr = std::make_shared<const tosk::Address>(*addr);
  // The transport hands over the topic without its global prefix.
  m.topic = tosk::DetachGlobalPrefixFromTopic(topic).second;
  tosk::ToskMessage p = tosk::NewNullMessage(type, "vardel", std::nullopt, std::nullopt, nullptr);
  p.response_to_topic = resp_to;
  m.payload = std::make_shared<const tosk::ToskMessage>(std::move(p));
  return m;
}

// A processing function replying with a "evt.test.<name>" message.
ProcessFn Replying(std::string name, std::string corid = "") {
  // Name and correlation id are captured by value because the function outlives this call. The
  // service is copied from the request. An empty corid leaves the correlation id for the router to
  // fill.
  return [name, corid](const tosk::Message& m) -> ProcessResult {
    tosk::ToskMessage r = tosk::NewStringMessage("evt.test." + name, m.payload->service, name,
                                                 std::nullopt, std::nullopt, nullptr);
    r.correlation_id = corid;
    return r;
  };
}

// Keeps whatever match fields the caller set and only supplies the processing function.
Route ReplyRoute(std::string name, Route match = {}) {
  match.process = Replying(std::move(name));
  return match;
}

// Counts the stats callbacks (one per route that matched).
struct StatsCounter {
  // Atomic because the callback runs on worker threads while the test thread waits on it.
  std::atomic<int> count{0};
  StatsCallback Callback() {
    return [this](const Stats&) { ++count; };
  }
  bool WaitFor(int n) {
    return WaitUntil([&] { return count.load() >= n; });
  }
};

class RouterTest : public ::testing::Test {
 protected:
  std::unique_ptr<Router> Make(std::vector<Route> routes, Config config = {}) {
    return NewRouter(bus_, kChannel, std::move(routes), std::move(config));
  }
  void SetUp() override {
    // The observer may run on the router's worker threads as well as the test thread, hence the
    // lock around calls_.
    bus_.SetCallObserver([this](const std::string& call) {
      std::lock_guard lock(mu_);
      calls_.push_back(call);
    });
  }
  bool Deliver(tosk::Message m) { return DeliverOn(bus_, std::move(m)); }
  tosk::MessageCh Channel() const { return bus_.Channel(kChannel); }
  std::vector<Published> WaitPublished(std::size_t n) const { return PublishedOn(bus_, n); }
  std::vector<Published> PublishedMessages() const { return WaitPublished(0); }
  // How often the router registered a channel / the names it unregistered.
  int Registrations() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(calls_.begin(), calls_.end(), [](const std::string& c) {
      // Calls are recorded as "register <name>" or "unregister <name>"; only the prefix is checked
      // here.
      return c.starts_with("register ");
    }));
  }
  std::vector<std::string> Unregistered() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> names;
    for (const std::string& c : calls_) {
      if (c.starts_with("unregister "))
        names.push_back(c.substr(std::string("unregister ").size()));
    }
    return names;
  }

  FakeBus bus_;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;  // the bus's calls (FakeBus::SetCallObserver)
};

// Route order and matching are exercised together. The first route matches by type, the second
// names another type and so never runs, and the third has no fields and matches everything. One
// message is handled by one worker route after route, so "first" is published before "second".
TEST_F(RouterTest, EveryMatchingRouteHandlesInRouteOrderAndPublishes) {
  std::atomic<int> refused_calls{0};
  Route refused{.type = "cmd.other", .process = [&](const tosk::Message&) -> ProcessResult {
                  ++refused_calls;
                  return std::optional<tosk::ToskMessage>();
                }};
  auto r = Make({ReplyRoute("first", {.type = "cmd.test.do"}), refused, ReplyRoute("second")});
  ASSERT_TRUE(r->Start().has_value());

  tosk::Message req = Request(kCmdTopic);
  ASSERT_TRUE(Deliver(req));
  std::vector<Published> out = WaitPublished(2);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].message.type, "evt.test.first");
  EXPECT_EQ(out[1].message.type, "evt.test.second");
  for (const Published& p : out) {
    EXPECT_EQ(p.topic, kEvtTopic);
    EXPECT_EQ(p.message.correlation_id, req.payload->uid);
    // No route set a source; it is the bus's default, which PublishedOn fills in.
    EXPECT_EQ(p.message.source, "vardel");
  }
  EXPECT_EQ(refused_calls, 0);
  ASSERT_TRUE(r->Stop().has_value());
}

// The filter runs when the bus hands a message over, so the event-topic request is never queued.
// With one worker the messages are taken in order. A single stats call, after the later message
// was published, therefore shows that the filtered message never reached the route.
TEST_F(RouterTest, FilteredMessagesNeverReachTheRoutes) {
  StatsCounter stats;
  auto r = Make({ReplyRoute("any")},
                {.concurrency = 1,
                 .stats_callback = stats.Callback(),
                 .filter = [](const std::string& topic, const tosk::Address&,
                              const tosk::ToskMessage*) { return topic != kEvtTopic; }});
  ASSERT_TRUE(r->Start().has_value());
  ASSERT_TRUE(Deliver(Request(kEvtTopic, "evt.test.echo")));
  ASSERT_TRUE(Deliver(Request(kCmdTopic)));
  ASSERT_TRUE(stats.WaitFor(1));
  std::vector<Published> out = WaitPublished(1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(stats.count.load(), 1);  // the filtered one came first and was never handled
  ASSERT_TRUE(r->Stop().has_value());
}

// The first route's own correlation id is kept; the second's empty one is replaced with the
// request uid.
TEST_F(RouterTest, ReplyKeepsItsCorrelationIdOrGetsTheRequestUid) {
  auto r = Make({Route{.process = Replying("kept", "corid-of-its-own")},
                 Route{.process = Replying("filled", "")}},
                {.concurrency = 1});
  ASSERT_TRUE(r->Start().has_value());
  tosk::Message req = Request(kCmdTopic);
  ASSERT_TRUE(Deliver(req));
  std::vector<Published> out = WaitPublished(2);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].message.correlation_id, "corid-of-its-own");
  EXPECT_EQ(out[1].message.correlation_id, req.payload->uid);
}

// A reply that answers its request already is published as the route's
// record itself (no copy of a large report per answer) and stays unchanged.
TEST_F(RouterTest, ReplyIsPublishedWithoutACopy) {
  std::mutex mu;
  std::vector<std::shared_ptr<const tosk::ToskMessage>> handed;
  // The report is padded to about a thousand bytes, so a copy would be worth avoiding.
  auto r = Make({Route{.process = [](const tosk::Message& m) -> ProcessResult {
                  return tosk::NewObjectMessage("evt.test.report", "vardel",
                                                tosk::RawJson{std::string(1000, ' ') + "[]"},
                                                std::nullopt, std::nullopt, m.payload.get());
                }}},
                {.stats_callback = [&](const Stats& s) {
                  std::lock_guard lock(mu);
                  if (s.output_message) handed.push_back(s.output_message->payload);
                }});
  ASSERT_TRUE(r->Start().has_value());
  tosk::Message req = Request(kCmdTopic);
  ASSERT_TRUE(Deliver(req));
  std::vector<Published> out = WaitPublished(1);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    return !handed.empty();
  }));
  ASSERT_EQ(out.size(), 1u);
  std::lock_guard lock(mu);
  // The pointer the bus was handed is the same object the stats callback received as the route's
  // record.
  EXPECT_EQ(out[0].given, handed[0].get());
  EXPECT_EQ(handed[0]->source, "") << "the default source is the bus's, on the wire only";
  EXPECT_EQ(out[0].message.source, "vardel");
  EXPECT_EQ(out[0].message.correlation_id, req.payload->uid);
  ASSERT_TRUE(r->Stop().has_value());
}

// Reply, success report and error report alike go to the request's resp_to with the request uid as
// correlation id. The three routes publish in list order, so output i belongs to case i.
TEST_F(RouterTest, ResultsGoToRespToWhenTheRequestHasOne) {
  ScopedCapture quiet;
  const std::string resp_to = "pt:j1/mt:rsp/rt:app/rn:tester/ad:7";
  struct Case {
    const char* name;
    Route route;
    const char* want_type;
  };
  const Case cases[] = {
      {"reply", Route{.process = Replying("reply")}, "evt.test.reply"},
      {"success report", Route{.handler = {.confirm_success = true}}, "evt.success.report"},
      {"error report",
       Route{.process = [](const tosk::Message&) -> ProcessResult { return tosk::Fail("nope"); }},
       "evt.error.report"},
  };
  std::vector<Route> routes;
  for (const Case& c : cases) routes.push_back(c.route);
  auto r = Make(routes, {.concurrency = 1});
  ASSERT_TRUE(r->Start().has_value());
  tosk::Message req = Request(kCmdTopic, "cmd.test.do", resp_to);
  ASSERT_TRUE(Deliver(req));
  std::vector<Published> out = WaitPublished(3);
  ASSERT_EQ(out.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(out[i].message.type, cases[i].want_type) << cases[i].name;
    EXPECT_EQ(out[i].topic, resp_to) << cases[i].name;
    EXPECT_EQ(out[i].message.correlation_id, req.payload->uid) << cases[i].name;
  }
}

// A resp_to ending in "+" cannot be parsed as an address, so the route's result is logged and
// dropped. The stats callback still runs, which is what the test waits on before checking that
// nothing was published.
TEST_F(RouterTest, UnparsableRespToIsLoggedAndNothingIsPublished) {
  ScopedCapture cap;
  StatsCounter stats;
  auto r = Make({ReplyRoute("reply")}, {.stats_callback = stats.Callback()});
  ASSERT_TRUE(r->Start().has_value());
  tosk::Message req = Request(kCmdTopic, "cmd.test.do", "pt:j1/mt:rsp/rt:app/rn:x/ad:1/+");
  ASSERT_TRUE(Deliver(req));
  ASSERT_TRUE(stats.WaitFor(1));
  EXPECT_TRUE(PublishedMessages().empty());

  std::optional<tosk::log::Record> line;
  for (const auto& rec : cap.Captured().Records()) {
    if (rec.message == "failed to parse respond to topic address") line = rec;
  }
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->level, Level::kError);
  EXPECT_EQ(tosk::LogField(*line, "error"), "Incorrectly formatted address");
  // The log's topic is the request topic, and its message field is the request serialized as JSON.
  EXPECT_EQ(tosk::LogField(*line, "topic"), kCmdTopic);
  EXPECT_EQ(tosk::LogField(*line, "message"), *req.payload->SerializeToJson());
}

// Both routers use the same bus, so the first router's publication stays first in the list the
// second part waits for. The first router is stopped before the second registers the same channel
// name. Without preservation the prefix is dropped; with it, both the event topic and resp_to get
// "site7/" back.
TEST_F(RouterTest, GlobalPrefixIsDroppedUnlessPreserved) {
  const std::string prefixed = "site7/pt:j1/mt:cmd/rt:app/rn:vardel/ad:1";
  const std::string resp_to = "pt:j1/mt:rsp/rt:app/rn:tester/ad:1";
  auto r = Make({ReplyRoute("reply")}, {.concurrency = 1});
  ASSERT_TRUE(r->Start().has_value());
  ASSERT_TRUE(Deliver(Request(prefixed)));
  ASSERT_EQ(WaitPublished(1).size(), 1u);
  ASSERT_TRUE(r->Stop().has_value());

  auto preserving = Make({ReplyRoute("reply")}, {.concurrency = 1, .preserve_global_prefix = true});
  ASSERT_TRUE(preserving->Start().has_value());
  ASSERT_TRUE(Deliver(Request(prefixed)));
  ASSERT_TRUE(Deliver(Request(prefixed, "cmd.x", resp_to)));
  std::vector<Published> out = WaitPublished(3);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].topic, kEvtTopic);
  EXPECT_EQ(out[1].topic, std::string("site7/") + kEvtTopic);
  EXPECT_EQ(out[2].topic, "site7/" + resp_to);
}

TEST_F(RouterTest, BufferSetsTheChannelCapacity) {
  struct Case {
    int buffer;
    std::size_t want;
  };
  // The default and negative values give 10; 0 gives a rendezvous channel; 3 is used as given.
  const Case cases[] = {{kDefaultBuffer, 10}, {-1, 10}, {-5, 10}, {0, 0}, {3, 3}};
  for (const Case& c : cases) {
    // A fresh bus per case keeps channels and publications from earlier cases out of the count.
    FakeBus bus;
    auto r = NewRouter(bus, kChannel, {ReplyRoute("reply")}, {.buffer = c.buffer});
    ASSERT_TRUE(r->Start().has_value());
    ASSERT_NE(bus.Channel(kChannel), nullptr);
    EXPECT_EQ(bus.Channel(kChannel)->Capacity(), c.want) << c.buffer;
    // Messages get through whatever the capacity (0: handed to a waiting worker).
    ASSERT_TRUE(DeliverOn(bus, Request(kCmdTopic)));
    EXPECT_EQ(PublishedOn(bus, 1).size(), 1u);
    ASSERT_TRUE(r->Stop().has_value());
  }
}

TEST_F(RouterTest, MessageWithoutPayloadReachesNoRoute) {
  std::atomic<int> seen{0};
  Route counting{.process = [&](const tosk::Message&) -> ProcessResult {
    ++seen;
    return std::optional<tosk::ToskMessage>();
  }};
  auto r = Make({counting, ReplyRoute("reply")}, {.concurrency = 1});
  ASSERT_TRUE(r->Start().has_value());

  // The message carries raw bytes but no decoded payload, so the router drops it before any route.
  tosk::Message bare = Request(kCmdTopic);
  bare.payload = nullptr;
  bare.raw_payload = "\x01\x02";
  tosk::Message good = Request(kCmdTopic);
  ASSERT_TRUE(Deliver(bare));
  ASSERT_TRUE(Deliver(good));
  // With one worker the bare message is taken first. Once the good one's reply is published, a
  // count of one shows the bare message never reached the counting route.
  std::vector<Published> out = WaitPublished(1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].message.correlation_id, good.payload->uid);
  EXPECT_EQ(seen, 1);
}

// A locker whose Lock throws.
class ExplodingLocker : public Locker {
 public:
  // Throws from Lock, so Answer fails before the processing function would run; Unlock is never
  // reached.
  bool Lock() override { throw std::runtime_error("locker exploded"); }
  void Unlock() override {}
};

// For each message the locker route and the throwing route each panic, and the third route still
// publishes. That gives two publications and four panic callbacks, in message and route order,
// since one worker handles everything.
TEST_F(RouterTest, PanicsAreLoggedReportedAndTheWorkerGoesOn) {
  ScopedCapture cap;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> panics;  // (type, what)
  Route bad_locker{.process = Replying("never"),
                   .handler = {.locker = std::make_shared<ExplodingLocker>()}};
  Route bad_handler{.process = [](const tosk::Message&) -> ProcessResult {
    throw std::logic_error("handler exploded");
  }};
  // One worker: the same thread must survive both panics, twice.
  auto r = Make(
      {bad_locker, bad_handler, ReplyRoute("after")},
      {.concurrency = 1, .panic_callback = [&](const tosk::Message& m, const std::string& what) {
         std::lock_guard lock(mu);
         panics.emplace_back(m.payload->type, what);
       }});
  ASSERT_TRUE(r->Start().has_value());
  ASSERT_TRUE(Deliver(Request(kCmdTopic, "cmd.one")));
  ASSERT_TRUE(Deliver(Request(kCmdTopic, "cmd.two")));
  std::vector<Published> out = WaitPublished(2);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].message.type, "evt.test.after");
  EXPECT_EQ(out[1].message.type, "evt.test.after");

  {
    std::lock_guard lock(mu);
    // The callback's text is the exception's what() string, with no log prefix.
    EXPECT_EQ(panics,
              (std::vector<std::pair<std::string, std::string>>{{"cmd.one", "locker exploded"},
                                                                {"cmd.one", "handler exploded"},
                                                                {"cmd.two", "locker exploded"},
                                                                {"cmd.two", "handler exploded"}}));
  }
  int lines = 0;
  for (const auto& rec : cap.Captured().Records()) {
    // Only the panic lines count; each must carry the request's topic, service and type and a
    // non-empty stack.
    if (rec.message.rfind("message router: panic occurred while processing message: ", 0) != 0)
      continue;
    ++lines;
    EXPECT_EQ(rec.level, Level::kError);
    EXPECT_EQ(tosk::LogField(rec, "topic"), kCmdTopic);
    EXPECT_EQ(tosk::LogField(rec, "service"), "vardel");
    EXPECT_TRUE(tosk::LogField(rec, "type") == "cmd.one" ||
                tosk::LogField(rec, "type") == "cmd.two");
    EXPECT_NE(tosk::LogField(rec, "stack"), "<absent>");
    EXPECT_FALSE(tosk::LogField(rec, "stack").empty());
  }
  EXPECT_EQ(lines, 4);
  EXPECT_TRUE(cap.Captured().Has(
      "message router: panic occurred while processing message: handler exploded", Level::kError));
}

// Publishing throws "client gone", which is a panic. The panic callback then throws too, and that
// second panic is logged but not reported again: two lines. The stats callback is not reached for
// that message. Once publishing works, the stats callback's own exception is logged as a panic as
// well.
TEST_F(RouterTest, PanicsInPublishingAndCallbacksAreCaughtToo) {
  ScopedCapture cap;
  std::atomic<int> stats_calls{0};
  auto r = Make({ReplyRoute("reply")}, {.concurrency = 1,
                                        .panic_callback =
                                            [](const tosk::Message&, const std::string&) {
                                              throw std::runtime_error("callback exploded");
                                            },
                                        .stats_callback =
                                            [&](const Stats&) {
                                              ++stats_calls;
                                              throw std::runtime_error("stats exploded");
                                            }});
  ASSERT_TRUE(r->Start().has_value());
  // Makes the fake bus's Publish throw with this text until it is cleared with nullopt.
  bus_.ThrowOnPublish("client gone");
  ASSERT_TRUE(Deliver(Request(kCmdTopic)));
  ASSERT_TRUE(WaitUntil([&] {
    return cap.Captured().CountPrefix(
               "message router: panic occurred while processing message: ") >= 2;
  }));
  EXPECT_TRUE(cap.Captured().Has(
      "message router: panic occurred while processing message: client gone", Level::kError));
  EXPECT_TRUE(cap.Captured().Has(
      "message router: panic occurred while processing message: callback exploded", Level::kError));
  EXPECT_EQ(stats_calls, 0) << "the panic in publishing ends the route's processing";

  bus_.ThrowOnPublish(std::nullopt);
  ASSERT_TRUE(Deliver(Request(kCmdTopic)));
  ASSERT_EQ(WaitPublished(1).size(), 1u);
  ASSERT_TRUE(WaitUntil([&] {
    return cap.Captured().Has(
        "message router: panic occurred while processing message: stats exploded");
  }));
  EXPECT_EQ(stats_calls, 1);
}

TEST_F(RouterTest, FailedPublishIsLoggedWithTheReplyAddress) {
  ScopedCapture cap;
  StatsCounter stats;
  auto r = Make({ReplyRoute("reply")}, {.stats_callback = stats.Callback()});
  ASSERT_TRUE(r->Start().has_value());
  // Publish returns this error while the fake still records the attempt, so the message as sent
  // can be compared with the log field.
  bus_.FailPublish(tosk::Error("not connected"));
  tosk::Message req = Request(kCmdTopic, "cmd.x", "pt:j1/mt:rsp/rt:app/rn:tester/ad:1");
  ASSERT_TRUE(Deliver(req));
  ASSERT_TRUE(stats.WaitFor(1));

  std::vector<Published> out = PublishedMessages();
  ASSERT_EQ(out.size(), 1u);
  std::optional<tosk::log::Record> line;
  for (const auto& rec : cap.Captured().Records()) {
    if (rec.message == "failed to publish response") line = rec;
  }
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->level, Level::kError);
  EXPECT_EQ(tosk::LogField(*line, "error"), "not connected");
  // The request names a resp_to, yet the log's topic is the event topic the reply would have used
  // without it.
  EXPECT_EQ(tosk::LogField(*line, "topic"), kEvtTopic) << "the reply address before resp_to";
  EXPECT_EQ(tosk::LogField(*line, "message"), *out[0].message.SerializeToJson());
}

// The first route replies, the slow one returns nothing, and the third does not match. The stats
// callback checks how many publications exist when it is called, which shows it runs after
// publishing. The extra sleep gives a wrongly reported third route time to show up.
TEST_F(RouterTest, StatsReportEachHandledRouteAfterPublishing) {
  std::mutex mu;
  std::vector<Stats> seen;
  std::vector<std::size_t> published_at_call;
  Route slow{.process = [](const tosk::Message&) -> ProcessResult {
    std::this_thread::sleep_for(20ms);
    return std::optional<tosk::ToskMessage>();
  }};
  auto r = Make({ReplyRoute("reply"), slow, ReplyRoute("refused", {.type = "cmd.other"})},
                {.concurrency = 1, .stats_callback = [&](const Stats& s) {
                   std::lock_guard lock(mu);
                   seen.push_back(s);
                   published_at_call.push_back(PublishedMessages().size());
                 }});
  ASSERT_TRUE(r->Start().has_value());
  tosk::Message req = Request(kCmdTopic);
  ASSERT_TRUE(Deliver(req));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    return seen.size() >= 2;
  }));
  std::this_thread::sleep_for(20ms);
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 2u) << "a route that does not match reports nothing";
  EXPECT_EQ(seen[0].input_message.payload, req.payload);
  ASSERT_TRUE(seen[0].output_message.has_value());
  EXPECT_EQ(seen[0].output_message->payload->type, "evt.test.reply");
  // Stats carry the route's record as returned, before the router fills in the correlation id on
  // what it publishes.
  EXPECT_EQ(seen[0].output_message->payload->correlation_id, "")
      << "the route's record as returned";
  EXPECT_EQ(published_at_call[0], 1u);
  EXPECT_FALSE(seen[1].output_message.has_value());
  // The duration spans Answer, which includes the slow route's 20 ms sleep.
  EXPECT_GE(seen[1].processing_duration, 20ms);
}

// Stop before Start and a second Start both fail without changing anything: still one
// registration. Stop unregisters and closes the first channel, and a restart registers a different
// channel object. The router is left running at the end; destroying it stops it.
TEST_F(RouterTest, StartAndStopRefuseTheWrongStateAndRestartUsesANewChannel) {
  auto r = Make({ReplyRoute("reply")});
  auto stopped = r->Stop();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(stopped.error().Is(kErrNotRunning)) << stopped.error().What();

  ASSERT_TRUE(r->Start().has_value());
  tosk::MessageCh first = Channel();
  auto again = r->Start();
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(kErrAlreadyRunning)) << again.error().What();
  EXPECT_EQ(Registrations(), 1);

  ASSERT_TRUE(r->Stop().has_value());
  EXPECT_EQ(Channel(), nullptr);
  EXPECT_EQ(Unregistered(), std::vector<std::string>{kChannel});
  EXPECT_TRUE(first->Closed());
  auto stopped_again = r->Stop();
  ASSERT_FALSE(stopped_again.has_value());
  EXPECT_TRUE(stopped_again.error().Is(kErrNotRunning)) << stopped_again.error().What();

  ASSERT_TRUE(r->Start().has_value());
  ASSERT_NE(Channel(), nullptr);
  EXPECT_NE(Channel(), first);
  ASSERT_TRUE(Deliver(Request(kCmdTopic)));
  EXPECT_EQ(WaitPublished(1).size(), 1u);
}

TEST_F(RouterTest, StopFromARouteIsRefused) {
  std::promise<tosk::Status> result;
  Router* self = nullptr;
  // Calls Stop from inside a worker. Only one message is delivered, so set_value runs once; self
  // is read only when the function runs, after it was set.
  Route stopping{.process = [&](const tosk::Message&) -> ProcessResult {
    result.set_value(self->Stop());
    return std::optional<tosk::ToskMessage>();
  }};
  auto r = Make({stopping});
  self = r.get();
  ASSERT_TRUE(r->Start().has_value());
  ASSERT_TRUE(Deliver(Request(kCmdTopic)));
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  tosk::Status st = f.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(kErrStopFromWorker)) << st.error().What();
  // The refused Stop left the router running, so a Stop from the test thread succeeds.
  EXPECT_TRUE(r->Stop().has_value());
}

// Blocks processing functions until released, tracking how many are inside
// at once.
class Gate {
 public:
  Route AsRoute() {
    // Each call counts itself in, records the peak, wakes WaitInside and then waits for Open. The
    // wait is bounded at five seconds so a failed test cannot hang. The function captures the
    // gate, so the gate must outlive the router's workers.
    return Route{.process = [this](const tosk::Message&) -> ProcessResult {
      std::unique_lock lock(mu_);
      ++inside_;
      max_inside_ = std::max(max_inside_, inside_);
      cv_.notify_all();
      cv_.wait_for(lock, 5s, [&] { return open_; });
      --inside_;
      ++done_;
      return std::optional<tosk::ToskMessage>();
    }};
  }
  bool WaitInside(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return inside_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int MaxInside() {
    std::lock_guard lock(mu_);
    return max_inside_;
  }
  int Done() {
    std::lock_guard lock(mu_);
    return done_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;
  int max_inside_ = 0;
  int done_ = 0;
  bool open_ = false;
};

// Seven messages go to the default five workers: five enter the gate and two stay queued. The
// short sleep gives a sixth worker time to appear if there were one. After opening, the queued two
// run on freed workers, so the peak stays five.
TEST_F(RouterTest, FiveWorkersProcessAtOnce) {
  Gate gate;
  StatsCounter stats;
  auto r = Make({gate.AsRoute()}, {.stats_callback = stats.Callback()});
  ASSERT_TRUE(r->Start().has_value());
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(Deliver(Request(kCmdTopic)));
  ASSERT_TRUE(gate.WaitInside(5));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(gate.MaxInside(), 5);
  gate.Open();
  ASSERT_TRUE(stats.WaitFor(7));
  EXPECT_EQ(gate.MaxInside(), 5);
}

TEST_F(RouterTest, ConcurrencyBelowOneMeansOneWorker) {
  // Both zero and a negative concurrency give exactly one worker. Each value gets its own bus and
  // gate.
  for (int concurrency : {0, -3}) {
    Gate gate;
    StatsCounter stats;
    FakeBus bus;
    auto r = NewRouter(bus, kChannel, {gate.AsRoute()},
                       {.concurrency = concurrency, .stats_callback = stats.Callback()});
    ASSERT_TRUE(r->Start().has_value());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(DeliverOn(bus, Request(kCmdTopic)));
    ASSERT_TRUE(gate.WaitInside(1));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(gate.MaxInside(), 1) << concurrency;
    gate.Open();
    ASSERT_TRUE(stats.WaitFor(3));
    EXPECT_EQ(gate.MaxInside(), 1) << concurrency;
  }
}

// A quiet router holds one worker thread; messages raise the count to the
// concurrency, not beyond.
TEST_F(RouterTest, QuietRouterHoldsOneWorkerThread) {
  Gate gate;
  StatsCounter stats;
  auto r = Make({gate.AsRoute()}, {.stats_callback = stats.Callback()});
  // Thread ids are taken before Start, so ThreadsSince counts only the router's threads: one while
  // quiet, five once five messages are inside the gate.
  const std::set<pid_t> before = tosk::ThreadIds();
  ASSERT_TRUE(r->Start().has_value());
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(tosk::ThreadsSince(before).size(), 1u);
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(Deliver(Request(kCmdTopic)));
  ASSERT_TRUE(gate.WaitInside(5));
  EXPECT_EQ(tosk::ThreadsSince(before).size(), 5u);
  gate.Open();
  ASSERT_TRUE(stats.WaitFor(7));
  EXPECT_TRUE(r->Stop().has_value());
  // A joined thread may stay listed a moment longer (under an emulator).
  EXPECT_TRUE(WaitUntil([&] { return tosk::ThreadsSince(before).empty(); }, 2s));
}

// Two messages are held in the gate by two workers, so Stop cannot finish. After opening, each
// worker finishes every route of its message, including the reply route, before Stop returns.
TEST_F(RouterTest, StopWaitsForTheMessagesInProgress) {
  Gate gate;
  auto r = Make({gate.AsRoute(), ReplyRoute("reply")});
  ASSERT_TRUE(r->Start().has_value());
  ASSERT_TRUE(Deliver(Request(kCmdTopic)));
  ASSERT_TRUE(Deliver(Request(kCmdTopic)));
  ASSERT_TRUE(gate.WaitInside(2));

  auto stopping = std::async(std::launch::async, [&] { return r->Stop(); });
  EXPECT_EQ(stopping.wait_for(50ms), std::future_status::timeout);
  gate.Open();
  ASSERT_EQ(stopping.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(stopping.get().has_value());
  EXPECT_EQ(gate.Done(), 2);
  // Both messages were offered to every route before Stop returned.
  EXPECT_EQ(PublishedMessages().size(), 2u);
}

// The oldest message a worker holds is seen by a liveness check, also while
// Stop waits for that worker, and no longer once it is done.
TEST_F(RouterTest, BusySinceGivesTheOldestMessageInProgress) {
  Gate gate;
  StatsCounter stats;
  auto r = Make({gate.AsRoute()}, {.stats_callback = stats.Callback()});
  EXPECT_EQ(r->BusySince(), std::nullopt);  // never started
  ASSERT_TRUE(r->Start().has_value());
  EXPECT_EQ(r->BusySince(), std::nullopt);  // waiting for work

  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(Deliver(Request(kCmdTopic)));
  ASSERT_TRUE(gate.WaitInside(1));
  const auto first = r->BusySince();
  ASSERT_TRUE(first.has_value());
  EXPECT_GE(*first, before);
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(Deliver(Request(kCmdTopic)));
  ASSERT_TRUE(gate.WaitInside(2));
  EXPECT_EQ(r->BusySince(), first);  // the older of the two

  auto stopping = std::async(std::launch::async, [&] { return r->Stop(); });
  EXPECT_EQ(stopping.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(r->BusySince(), first);  // answered while Stop waits for the workers
  gate.Open();
  ASSERT_EQ(stopping.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(stopping.get().has_value());
  EXPECT_EQ(r->BusySince(), std::nullopt);
}

// Reset runs the destructor without an explicit Stop; the channel is still unregistered and gone
// from the bus.
TEST_F(RouterTest, DestroyingARunningRouterStopsIt) {
  auto r = Make({ReplyRoute("reply")});
  ASSERT_TRUE(r->Start().has_value());
  r.reset();
  EXPECT_EQ(Channel(), nullptr);
  EXPECT_EQ(Unregistered(), std::vector<std::string>{kChannel});
}

}  // namespace
}  // namespace framework::router
