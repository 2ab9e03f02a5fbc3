/*
 * Unit tests of the observer that use FakeClient, whose GetComponents answers from a queue and
 * counts its calls, and a ManualClock, so fetch timing can be stepped exactly. Each test builds
 * observers with Make, which shares the fixture's client, event manager and clock. Events drains
 * the fixture's subscription and renders each event as short text, so tests compare published
 * events as lists of strings. The cases cover staleness and forced fetches, failed fetches, update
 * strategies and their errors, null records, concurrency, the event filters, the notify route and
 * the refresh task.
 */
#include "framework/prime/observer/observer.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/prime/client.h"
#include "framework/prime/decode.h"
#include "framework/prime/observer/event.h"
#include "framework/prime/observer/routing.h"
#include "framework/prime/observer/task.h"
#include "testing/fake_clock.h"
#include "tosk/log.h"

namespace framework::prime::observer {
namespace {

using namespace std::chrono_literals;

// Every client method except GetComponents fails with this error, so any call the observer made to
// one of them would show up as an error.
tosk::Error NotUsed() { return tosk::Error("not used by the observer"); }

// Answers GetComponents from a queue of results, then with `current`.
class FakeClient final : public Client {
 public:
  // Records each requested component list before answering, so tests can check both how often and
  // what was fetched; a queued answer, including a failure, is used once, and after the queue is
  // empty `current` is returned.
  tosk::Result<ComponentSet> GetComponents(const std::vector<std::string>& components) override {
    std::lock_guard lock(mu);
    calls.push_back(components);
    if (!answers.empty()) {
      auto answer = std::move(answers.front());
      answers.pop_front();
      return answer;
    }
    return current;
  }
  std::size_t Calls() {
    std::lock_guard lock(mu);
    return calls.size();
  }

  tosk::Result<Devices> GetDevices() override { return tosk::Fail(NotUsed()); }
  tosk::Result<Things> GetThings() override { return tosk::Fail(NotUsed()); }
  tosk::Result<Rooms> GetRooms() override { return tosk::Fail(NotUsed()); }
  tosk::Result<Areas> GetAreas() override { return tosk::Fail(NotUsed()); }
  tosk::Result<std::optional<House>> GetHouse() override { return tosk::Fail(NotUsed()); }
  tosk::Result<std::optional<Hub>> GetHub() override { return tosk::Fail(NotUsed()); }
  tosk::Result<Shortcuts> GetShortcuts() override { return tosk::Fail(NotUsed()); }
  tosk::Result<Modes> GetModes() override { return tosk::Fail(NotUsed()); }
  tosk::Result<Timers> GetTimers() override { return tosk::Fail(NotUsed()); }
  tosk::Result<std::optional<OstrelServices>> GetOstrelServices() override {
    return tosk::Fail(NotUsed());
  }
  tosk::Result<std::optional<State>> GetState() override { return tosk::Fail(NotUsed()); }
  tosk::Result<ComponentSet> GetAll() override { return tosk::Fail(NotUsed()); }
  tosk::Result<Response> RunShortcut(int32_t) override { return tosk::Fail(NotUsed()); }
  tosk::Result<Response> ChangeMode(const std::string&) override { return tosk::Fail(NotUsed()); }

  // The fields are public so tests can set answers and current directly; tests read and clear
  // calls without the lock only while no observer call is running.
  std::mutex mu;
  std::vector<std::vector<std::string>> calls;
  std::deque<tosk::Result<ComponentSet>> answers;
  ComponentSet current;
};

// Parses a JSON list into a record list; a parse failure is reported as a test failure, and the
// list is returned as ReadJson left it.
template <class L>
L Read(std::string_view json) {
  L list;
  auto s = ReadJson(json, list);
  EXPECT_TRUE(s.has_value()) << s.error().What();
  return list;
}

// Builds a fetch answer that holds only devices and areas; every other component stays empty, and
// areas default to none.
ComponentSet Set(std::string_view devices, std::string_view areas = "[]") {
  ComponentSet set;
  set.devices = Read<Devices>(devices);
  set.areas = Read<Areas>(areas);
  return set;
}

// Maps records to their ids and writes -1 for a null record, so tests see where nulls sit; for
// example, [null, id 1] becomes {-1, 1}.
template <class L>
std::vector<int32_t> IDs(const L& list) {
  std::vector<int32_t> out;
  for (const auto& r : list) out.push_back(r ? r->id : -1);
  return out;
}

Notify ReadNotify(const std::string& json) {
  Notify n;
  auto s = ReadJson(json, n);
  EXPECT_TRUE(s.has_value()) << s.error().What();
  return n;
}

// One event as text: "refresh device,thing" or "device add 4".
std::string Describe(const event::Event& e) {
  if (const auto* r = dynamic_cast<const RefreshEvent*>(&e)) {
    std::string out = "refresh ";
    for (size_t i = 0; i < r->components.size(); ++i) {
      // Joins names with commas and no spaces; for example, {device, area} gives "refresh
      // device,area".
      out += (i ? "," : "") + r->components[i];
    }
    return out;
  }
  if (const auto* c = dynamic_cast<const ComponentEvent*>(&e)) {
    return c->component + " " + c->command + " " + std::to_string(c->id);
  }
  return "other";
}

class ObserverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    events_ = event::NewManager();
    // Subscribed before any observer exists, so Events sees every event from the first fetch on.
    seen_ = events_->Subscribe("test", 100, {});
    client_ = std::make_shared<FakeClient>();
    // By default every fetch answers with devices 1, 2 and 3, whose models are a, b and c.
    client_->current = Set(R"([{"id":1,"model":"a"},{"id":2,"model":"b"},{"id":3,"model":"c"}])");
  }

  // The one-hour default keeps the copy fresh unless a test advances the clock past it.
  std::shared_ptr<Observer> Make(std::vector<std::string> components = {"device"},
                                 std::chrono::nanoseconds interval = 1h) {
    auto o = New(client_, events_, interval, std::move(components), clock_);
    EXPECT_TRUE(o.has_value()) << o.error().What();
    return o.value_or(nullptr);
  }

  // The events published since the last call.
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    // Drains without blocking; the loop ends as soon as TryRecv finds the channel empty.
    while (auto e = seen_->TryRecv()) {
      // Every event of the observer has the domain "prime" and class "observer".
      EXPECT_EQ((*e)->Domain(), "prime");
      EXPECT_EQ((*e)->Class(), "observer");
      out.push_back(Describe(**e));
    }
    return out;
  }

  std::shared_ptr<event::Manager> events_;
  event::EventChPtr seen_;
  std::shared_ptr<FakeClient> client_;
  tosk::ManualClock clock_;
};

using Strings = std::vector<std::string>;

TEST_F(ObserverTest, NewRefusesUnsupportedComponents) {
  // Validation stops at the first unsupported name, so "house" is reported and "hub" is not.
  auto bad = New(client_, events_, 1h, {"device", "house", "hub"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().What(), "prime observer: unsupported component house");
  EXPECT_TRUE(New(client_, events_, 1h, {"device", "thing", "room", "area"}).has_value());
  EXPECT_EQ(client_->Calls(), 0u);  // nothing fetched at construction
}

TEST_F(ObserverTest, FetchesWhenMissingOrStale) {
  auto o = Make({"device", "area"}, 10min);
  auto devices = o->GetDevices();
  ASSERT_TRUE(devices.has_value()) << devices.error().What();
  EXPECT_EQ(IDs(*devices), (std::vector<int32_t>{1, 2, 3}));
  ASSERT_EQ(client_->Calls(), 1u);
  // The observed components are requested in one call, in the order given to New, and the refresh
  // event lists them in the same order.
  EXPECT_EQ(client_->calls[0], (Strings{"device", "area"}));
  EXPECT_EQ(Events(), (Strings{"refresh device,area"}));

  // Within the interval (its end included) nothing is fetched.
  clock_.Advance(10min);
  ASSERT_TRUE(o->GetDevices().has_value());
  ASSERT_TRUE(o->Refresh(false).has_value());
  ASSERT_TRUE(o->GetAreas().has_value());
  EXPECT_EQ(client_->Calls(), 1u);
  EXPECT_TRUE(Events().empty());

  // A forced refresh always fetches; the interval counts from it.
  client_->current = Set(R"([{"id":5}])");
  clock_.Advance(1ns);
  ASSERT_TRUE(o->Refresh(true).has_value());
  EXPECT_EQ(client_->Calls(), 2u);
  EXPECT_EQ(IDs(o->GetDevices().value()), (std::vector<int32_t>{5}));
  EXPECT_EQ(client_->Calls(), 2u);

  // The read comes 10 min + 1 ns after the forced refresh, just past the interval, so it fetches.
  clock_.Advance(10min + 1ns);
  ASSERT_TRUE(o->GetDevices().has_value());
  EXPECT_EQ(client_->Calls(), 3u);
  EXPECT_EQ(Events(), (Strings{"refresh device,area", "refresh device,area"}));
}

TEST_F(ObserverTest, IntervalZeroFetchesOnEveryRead) {
  // The clock never moves here, so the elapsed time is zero, and still every read and every
  // unforced refresh fetches.
  auto o = Make({"device"}, 0ns);
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(o->GetDevices().has_value());
    EXPECT_EQ(client_->Calls(), static_cast<size_t>(i));
  }
  ASSERT_TRUE(o->Refresh(false).has_value());
  EXPECT_EQ(client_->Calls(), 4u);
}

TEST_F(ObserverTest, FailedFetchKeepsTheCopyAndTriesAgain) {
  auto o = Make({"device"}, 10min);
  ASSERT_TRUE(o->GetDevices().has_value());
  Events();
  // 11 minutes is past the 10-minute interval, so the next read must fetch and receives the queued
  // failure.
  clock_.Advance(11min);
  client_->answers.push_back(tosk::Fail(tosk::Error("prime client: boom")));
  auto failed = o->GetDevices();
  ASSERT_FALSE(failed.has_value());
  // The failing read returns the error instead of the stale copy and publishes nothing.
  EXPECT_EQ(failed.error().What(),
            "observer: error while refreshing components: prime client: boom");
  EXPECT_TRUE(Events().empty());
  // The copy is still stale, so the next read fetches again.
  client_->answers.push_back(tosk::Fail(tosk::Error("prime client: boom")));
  auto refresh = o->Refresh(false);
  ASSERT_FALSE(refresh.has_value());
  EXPECT_EQ(refresh.error().What(),
            "observer: error while refreshing components: prime client: boom");
  // Four fetches in all: the first read, the two failures, and this successful read, which returns
  // the new copy.
  client_->current = Set(R"([{"id":9}])");
  EXPECT_EQ(IDs(o->GetDevices().value()), (std::vector<int32_t>{9}));
  EXPECT_EQ(client_->Calls(), 4u);
}

TEST_F(ObserverTest, GetThingsOfADeviceObserverFetchesAndIsEmpty) {
  auto o = Make();
  // The first read of things on a device-only observer still fetches; things and rooms stay empty
  // because only devices are requested.
  auto things = o->GetThings();
  ASSERT_TRUE(things.has_value());
  EXPECT_TRUE(things->empty());
  EXPECT_EQ(client_->Calls(), 1u);
  EXPECT_TRUE(o->GetRooms().value().empty());
}

TEST_F(ObserverTest, ListsHandedOutAreTheCallersOwn) {
  auto o = Make();
  Devices mine = o->GetDevices().value();
  mine.clear();
  EXPECT_EQ(o->GetDevices().value().size(), 3u);
  Devices before = o->GetDevices().value();
  // The edit's param holds only id 2, so the whole record is replaced and its model becomes empty,
  // while the list taken earlier still holds the old record.
  ASSERT_TRUE(o->Update(ReadNotify(R"({"cmd":"edit","component":"device","param":{"id":2}})")));
  EXPECT_EQ(before[1]->model, "b");  // the old record is untouched
  EXPECT_EQ(o->GetDevices().value()[1]->model, "");
}

TEST_F(ObserverTest, UpdatesApplyTheirStrategy) {
  struct Case {
    const char* name;
    std::string notify;
    std::vector<int32_t> devices;  // device ids afterwards
    std::vector<std::string> models;
    Strings events;
  };
  // Each case starts from devices 1, 2, 3 with models a, b, c. Deleting id 1 moves record 3 into
  // slot 0, which gives 3, 2. The delete id may be a number, a numeric string or a float: "3"
  // deletes 3, and 7.5 is reported as id 7.
  const std::vector<Case> cases = {
      {"add of a new id appends",
       R"({"cmd":"add","component":"device","param":{"id":4,"model":"d"}})",
       {1, 2, 3, 4},
       {"a", "b", "c", "d"},
       {"device add 4"}},
      {"add of a present id changes nothing",
       R"({"cmd":"add","component":"device","param":{"id":2,"model":"x"}})",
       {1, 2, 3},
       {"a", "b", "c"},
       {"device add 2"}},
      {"edit replaces in place",
       R"({"cmd":"edit","component":"device","param":{"id":2,"model":"x"}})",
       {1, 2, 3},
       {"a", "x", "c"},
       {"device edit 2"}},
      {"edit of an absent id appends",
       R"({"cmd":"edit","component":"device","param":{"id":9,"model":"x"}})",
       {1, 2, 3, 9},
       {"a", "b", "c", "x"},
       {"device edit 9"}},
      {"delete moves the last record into the gap",
       R"({"cmd":"delete","component":"device","id":1})",
       {3, 2},
       {"c", "b"},
       {"device delete 1"}},
      {"delete of the last record",
       R"({"cmd":"delete","component":"device","id":"3"})",
       {1, 2},
       {"a", "b"},
       {"device delete 3"}},
      {"delete of an absent id",
       R"({"cmd":"delete","component":"device","id":7.5})",
       {1, 2, 3},
       {"a", "b", "c"},
       {"device delete 7"}},
      {"other command",
       R"({"cmd":"refresh","component":"device","param":{"id":1}})",
       {1, 2, 3},
       {"a", "b", "c"},
       {}},
      {"unobserved component",
       R"({"cmd":"delete","component":"room","id":1})",
       {1, 2, 3},
       {"a", "b", "c"},
       {}},
      {"component names are exact",
       R"({"cmd":"delete","component":"Device","id":1})",
       {1, 2, 3},
       {"a", "b", "c"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh observer for each case, fetched once, so every case starts from the same copy and
    // the fetch's refresh event is drained before the update.
    auto o = Make();
    ASSERT_TRUE(o->GetDevices().has_value());
    Events();
    auto s = o->Update(ReadNotify(c.notify));
    ASSERT_TRUE(s.has_value()) << s.error().What();
    EXPECT_EQ(Events(), c.events);
    Devices devices = o->GetDevices().value();
    EXPECT_EQ(IDs(devices), c.devices);
    std::vector<std::string> models;
    for (const auto& d : devices) models.push_back(d->model);
    EXPECT_EQ(models, c.models);
    EXPECT_EQ(client_->Calls(), 1u);  // no fetch after a successful update
    // Reset so that the next case's call count starts from zero.
    client_->calls.clear();
  }
}

TEST_F(ObserverTest, FailedUpdatesAreNotAppliedAndMarkTheCopyForFetching) {
  struct Case {
    std::string notify;
    std::string error;
  };
  const std::string prefix = "prime observer: failed to process update for component ";
  // Each case makes a different step fail: decoding the record for add, a missing param for edit,
  // parsing the id for delete (not numeric, missing, bool), and an area param that is not an
  // object; the article follows the component name ("a device", "an area").
  const std::vector<Case> cases = {
      {R"({"cmd":"add","component":"device","param":{"id":"4"}})",
       prefix + "device: prime observer: failed to add device: notify: failed to unmarshal "
                "component device: Device.id: json: cannot unmarshal string into int32"},
      {R"({"cmd":"edit","component":"device"})",
       prefix + "device: prime observer: failed to update device: notify: failed to unmarshal "
                "component device: unexpected end of JSON input"},
      {R"({"cmd":"delete","component":"device","id":"abc"})",
       prefix + "device: prime observer: failed to parse ID of a device: parsing \"abc\": "
                "invalid syntax"},
      {R"({"cmd":"delete","component":"device"})",
       prefix + "device: prime observer: failed to parse ID of a device: notify: id is nil"},
      {R"({"cmd":"delete","component":"area","id":true})",
       prefix + "area: prime observer: failed to parse ID of an area: notify: id is of "
                "unsupported type bool"},
      {R"({"cmd":"add","component":"area","param":[]})",
       prefix + "area: prime observer: failed to add area: notify: failed to unmarshal component "
                "area: json: cannot unmarshal array into Area"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.notify);
    client_->calls.clear();
    // The first fetch gets two devices and one area, and later fetches get different ids, so the
    // refetch after a failed update is visible.
    client_->current = Set(R"([{"id":1},{"id":2}])", R"([{"id":1}])");
    auto o = Make({"device", "area"});
    ASSERT_TRUE(o->GetDevices().has_value());
    Events();
    client_->current = Set(R"([{"id":5}])", R"([{"id":6}])");
    auto s = o->Update(ReadNotify(c.notify));
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().What(), c.error);
    EXPECT_TRUE(Events().empty());
    // The next read fetches afresh although the interval has not passed.
    EXPECT_EQ(IDs(o->GetDevices().value()), (std::vector<int32_t>{5}));
    EXPECT_EQ(IDs(o->GetAreas().value()), (std::vector<int32_t>{6}));
    // Exactly one more fetch serves both reads: the failed update marked the copy, and that fetch
    // makes it fresh again.
    EXPECT_EQ(client_->Calls(), 2u);
  }
}

TEST_F(ObserverTest, UpdatesFindPastNullElements) {
  // Null records keep their slots, and lookups by id step past them.
  client_->current = Set(R"([null,{"id":1,"model":"a"},null,{"id":2,"model":"b"}])");
  auto o = Make();
  ASSERT_TRUE(o->GetDevices().has_value());
  ASSERT_TRUE(
      o->Update(ReadNotify(R"({"cmd":"edit","component":"device","param":{"id":2,"model":"x"}})")));
  EXPECT_EQ(IDs(o->GetDevices().value()), (std::vector<int32_t>{-1, 1, -1, 2}));
  EXPECT_EQ(o->GetDevices().value()[3]->model, "x");
  // Adding id 1 changes nothing because id 1 is present; deleting id 1 then moves the last record,
  // id 2, into its slot, which gives -1, 2, -1.
  ASSERT_TRUE(o->Update(ReadNotify(R"({"cmd":"add","component":"device","param":{"id":1}})")));
  ASSERT_TRUE(o->Update(ReadNotify(R"({"cmd":"delete","component":"device","id":1})")));
  EXPECT_EQ(IDs(o->GetDevices().value()), (std::vector<int32_t>{-1, 2, -1}));
  // Id 0 matches no record, and it does not match the null slots either.
  ASSERT_TRUE(o->Update(ReadNotify(R"({"cmd":"delete","component":"device","id":0})")));
  EXPECT_EQ(IDs(o->GetDevices().value()), (std::vector<int32_t>{-1, 2, -1}));
}

TEST_F(ObserverTest, UpdateBeforeTheFirstFetchIsIgnored) {
  auto o = Make();
  // Before the first fetch there is no copy: the add is dropped, and even a delete with an
  // unparsable id reports no error.
  auto s = o->Update(ReadNotify(R"({"cmd":"add","component":"device","param":{"id":4}})"));
  ASSERT_TRUE(s.has_value()) << s.error().What();
  ASSERT_TRUE(o->Update(ReadNotify(R"({"cmd":"delete","component":"device","id":"x"})")));
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(client_->Calls(), 0u);
  // The first read fetches the three devices, and the dropped id 4 is not among them.
  EXPECT_EQ(IDs(o->GetDevices().value()), (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(client_->Calls(), 1u);
}

TEST_F(ObserverTest, ConcurrentReadsAndUpdates) {
  // The 200 fetches below each publish an event that no one here reads.
  events_->Unsubscribe("test");  // every fetch publishes
  // With a zero interval every read fetches, so the four threads' 200 reads must give exactly 200
  // fetches even with updates interleaved.
  auto o = Make({"device"}, 0ns);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const int id = 100 + t * 50 + i;
        (void)o->Update(ReadNotify(R"({"cmd":"edit","component":"device","param":{"id":)" +
                                   std::to_string(id) + "}}"));
        EXPECT_TRUE(o->GetDevices().has_value());
      }
    });
  }
  // Clearing the jthreads joins them all before the count is checked.
  threads.clear();
  EXPECT_EQ(client_->Calls(), 200u);
}

TEST(ObserverEventTest, WaitForDeviceChange) {
  // Accepts a refresh whose list includes device, and device events with add, edit or delete;
  // other commands, other components and events of other domains are refused.
  auto filter = WaitForDeviceChange();
  struct Case {
    const char* name;
    event::EventPtr e;
    bool accepted;
  };
  auto component = [](std::string c, std::string cmd) {
    return std::make_shared<const ComponentEvent>(std::move(c), std::move(cmd), 1);
  };
  const std::vector<Case> cases = {
      {"refresh of devices", std::make_shared<const RefreshEvent>(Strings{"thing", "device"}),
       true},
      {"refresh of others", std::make_shared<const RefreshEvent>(Strings{"thing", "room"}), false},
      {"device add", component("device", "add"), true},
      {"device edit", component("device", "edit"), true},
      {"device delete", component("device", "delete"), true},
      {"device other command", component("device", "refresh"), false},
      {"thing add", component("thing", "add"), false},
      {"another domain", event::New("vardel", "observer"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(filter->Accept(*c.e), c.accepted);
  }
  // WaitForComponent accepts any command of its component, unlike WaitForDeviceChange.
  EXPECT_TRUE(WaitForComponent("thing")->Accept(*component("thing", "anything")));
}

// A received "evt.pd7.notify" message.
tosk::Message NotifyMessage(std::string topic, std::string service, std::string value) {
  // The address is parsed from the topic; a topic that does not parse gives an empty address
  // instead of failing.
  tosk::Message m;
  m.topic = std::move(topic);
  auto addr = tosk::NewAddressFromString(m.topic);
  m.addr = std::make_shared<const tosk::Address>(addr.value_or(tosk::Address{}));
  tosk::ToskMessage p =
      tosk::NewObjectMessage("evt.pd7.notify", std::move(service), tosk::RawJson{value},
                             std::nullopt, std::nullopt, nullptr);
  m.payload = std::make_shared<const tosk::ToskMessage>(std::move(p));
  return m;
}

TEST_F(ObserverTest, RouteAppliesNotificationsSilently) {
  auto o = Make();
  ASSERT_TRUE(o->GetDevices().has_value());
  Events();
  // The route matches only ostrel notify messages on ostrel's event topic; each check below
  // changes one of topic, service or type.
  router::Route route = RouteEvtPD7Notify(o);
  const std::string topic = "pt:j1/mt:evt/rt:app/rn:ostrel/ad:1";
  const std::string edit = R"({"cmd":"edit","component":"device","param":{"id":2,"model":"x"}})";

  EXPECT_FALSE(
      router::Matches(route, NotifyMessage("pt:j1/mt:evt/rt:app/rn:other/ad:1", "ostrel", edit)));
  EXPECT_FALSE(router::Matches(route, NotifyMessage(topic, "other", edit)));
  tosk::Message wrong_type = NotifyMessage(topic, "ostrel", edit);
  auto p = *wrong_type.payload;
  p.type = "evt.pd7.response";
  wrong_type.payload = std::make_shared<const tosk::ToskMessage>(p);
  EXPECT_FALSE(router::Matches(route, wrong_type));

  tosk::Message m = NotifyMessage(topic, "ostrel", edit);
  ASSERT_TRUE(router::Matches(route, m));
  EXPECT_FALSE(router::Answer(route, m).has_value());  // no reply
  EXPECT_EQ(o->GetDevices().value()[1]->model, "x");
  EXPECT_EQ(Events(), (Strings{"device edit 2"}));

  struct Case {
    std::string value;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {R"(["not a notification"])",
            "observer: failed to read a prime notification: notify: failed to unmarshal message "
            "value: json: cannot unmarshal array into Notify"},
           {R"({"cmd":"delete","component":"device","id":"x"})",
            "observer: failed to process a prime notification: prime observer: failed to process "
            "update for component device: prime observer: failed to parse ID of a device: "
            "parsing \"x\": invalid syntax"},
       }) {
    SCOPED_TRACE(c.value);
    // Captures the log for this case only; the failure gives no answer and shows up as the
    // router's handler-failed record whose error field holds the whole chain.
    tosk::log::ScopedCapture cap;
    // Silent errors: logged, nothing published.
    EXPECT_FALSE(router::Answer(route, NotifyMessage(topic, "ostrel", c.value)).has_value());
    bool logged = false;
    for (const auto& r : cap.Captured().Records()) {
      if (r.message != router::kHandlerFailedLog) continue;
      for (const auto& f : r.fields) logged = logged || (f.key == "error" && f.value == c.error);
    }
    EXPECT_TRUE(logged);
  }
}

TEST_F(ObserverTest, RefreshTaskRefreshesWithoutForceAndLogsFailures) {
  auto o = Make({"device"}, 1h);
  std::vector<task::Task> tasks = TaskObserver(o);
  ASSERT_EQ(tasks.size(), 1u);
  // TaskObserver yields a single refresh task with a five-minute period.
  EXPECT_EQ(tasks[0].duration, std::chrono::minutes(5));
  // The task refreshes without force: the first run fetches, and the second finds the copy fresh.
  tasks[0].handler();
  tasks[0].handler();  // not stale: no second fetch
  EXPECT_EQ(client_->Calls(), 1u);

  // Two hours is past the one-hour interval, so the next run fetches, gets the queued failure, and
  // logs it once at error level with the error as its only field.
  clock_.Advance(2h);
  client_->answers.push_back(tosk::Fail(tosk::Error("prime client: down")));
  tosk::log::ScopedCapture cap;
  tasks[0].handler();
  auto records = cap.Captured().Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "observer: failed to refresh");
  EXPECT_EQ(records[0].level, tosk::log::Level::kError);
  ASSERT_EQ(records[0].fields.size(), 1u);
  EXPECT_EQ(records[0].fields[0].key, "error");
  EXPECT_EQ(records[0].fields[0].value,
            "observer: error while refreshing components: prime client: down");

  // A forced handler fetches whatever the copy's age; TaskRefreshing keeps the period it is given.
  HandleRefreshing(o, true)();  // forced
  EXPECT_EQ(client_->Calls(), 3u);
  EXPECT_EQ(TaskRefreshing(o, 1s).duration, std::chrono::seconds(1));
}

}  // namespace
}  // namespace framework::prime::observer
