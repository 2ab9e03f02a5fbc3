/*
 * Drives the store routes end to end. Each test builds a real store over a temp directory, with a
 * counting filesystem, a fake device observer and an event manager, and fills it through Refresh.
 * It then feeds decoded transport messages through every matching route, the way the router does.
 * Outcomes are read back from the store's things and adapters, from errors captured in the log,
 * and from replies serialized to JSON. The table tests rebuild the store and routes for each case,
 * so every case starts without recorded reports.
 */
#include "src/internal/vardel/routing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "framework/event/manager.h"
#include "framework/router/testing/answer.h"
#include "src/internal/vardel/event.h"
#include "src/internal/vardel/testing/counting_fs.h"
#include "src/internal/vardel/testing/fakes.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"
#include "tosk/log.h"

namespace vardel {
namespace {

using testing::CountingFs;
using ::testing::ElementsAre;
using testing::FakeObserver;
using ::testing::IsEmpty;
using testing::ZigbeeDevice;
using testing::ZwDevice;
using tosk::log::Level;

// An event topic whose resource name "zw" is an adapter the store lists after Refresh, so reports
// on it concern that adapter.
constexpr const char* kZwEvents = "pt:j1/mt:evt/rt:ad/rn:zw/ad:1";
// The service's own command topic; the status query test checks that the reply goes to the
// matching evt topic.
constexpr const char* kOwnTopic = "pt:j1/mt:cmd/rt:app/rn:vardel/ad:1";
// Carries a UTC offset, so tests compare against tosk::ParseTime(kCtime) rather than a literal.
constexpr const char* kCtime = "2024-05-01T12:00:00+02:00";

// The clock of the routes: 2024-06-01 08:00:00 UTC.
const tosk::Time kNow = tosk::Time::FromUnix(1717228800);

// The routes' clock, standing at kNow.
const tosk::Clock& StoreRouteClock() {
  // Allocated once and never freed, so the reference outlives every route built over it, as
  // RouteStore requires of its clock.
  static const tosk::ManualClock* clock = new tosk::ManualClock(kNow);
  return *clock;
}

// A received message as the transport hands it over: `json` decoded.
tosk::Message Received(const std::string& topic, const std::string& json) {
  // JSON that fails to decode is flagged, but the test still gets a message, with an empty
  // payload.
  auto decoded = tosk::DecodedRecord(tosk::NewMessageFromBytes(json));
  EXPECT_TRUE(decoded.has_value()) << json;
  tosk::Message m;
  m.topic = topic;
  // The topic's parsed address is where AdapterNameOf reads the adapter name from.
  m.addr = std::make_shared<const tosk::Address>(*tosk::NewAddressFromString(topic));
  m.payload = std::make_shared<const tosk::ToskMessage>(decoded.value_or(tosk::ToskMessage{}));
  return m;
}

// A report message of `type` whose "val" is `val`; `ctime` left out when
// empty.
tosk::Message Report(const std::string& type, const std::string& val,
                     const std::string& ctime = kCtime, const std::string& topic = kZwEvents,
                     const std::string& value_type = "object") {
  // `val` is inserted without quotes as raw JSON; for example, val "null" yields "val":null.
  std::string json = R"({"type":")" + type + R"(","serv":"zwave-ad","val_t":")" + value_type +
                     R"(","val":)" + val + R"(,"props":null,"tags":null,"ver":"1","uid":"u-1")";
  // An empty ctime leaves the key out, which the handlers treat like an unreadable one.
  if (!ctime.empty()) json += R"(,"ctime":")" + ctime + R"(")";
  json += "}";
  return Received(topic, json);
}

std::string ErrorField(const tosk::log::Record& r) {
  for (const auto& f : r.fields) {
    if (f.key == "error") return f.value;
  }
  return "<none>";
}

class RouteStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counting filesystem lets FailedRecordingRecordsNoStatus make saves fail.
    auto state = NewState(dir_.Path(), {.fs = fs_});
    ASSERT_TRUE(state.has_value());
    store_ = NewStore(NewExtractor(), *state, observer_, manager_);
    // No sink is passed, so these routes never call one.
    routes_ = RouteStore(store_, StoreRouteClock());
    ASSERT_EQ(routes_.size(), 3u);
  }

  void Refresh() {
    // Devices 21 and 22 share thing 7 at zw address 12, thing 8 is at zw 14, and Zigbee thing 9 is
    // also at 12, so address 12 resolves per adapter.
    observer_->SetDevices({ZwDevice(21, 7, "12"), ZwDevice(22, 7, "12"), ZwDevice(40, 8, "14"),
                           ZigbeeDevice(30, 9, "12")});
    ASSERT_TRUE(store_->Refresh(true).has_value());
  }

  // Offers the message to the routes like the router: every route that
  // matches it handles it. Returns what they reply and the errors
  // they logged.
  std::vector<tosk::Message> Route(const tosk::Message& message) {
    std::vector<tosk::Message> replies;
    for (const auto& route : routes_) {
      // Every matching route is tried, not just the first, so a message matched twice would show
      // handled_ as 2.
      if (!framework::router::Matches(route, message)) continue;
      ++handled_;
      // Silent routes publish nothing on failure, so failed reports add no reply, only a log
      // record.
      if (auto reply = framework::router::PublishedAnswer(route, message))
        replies.push_back(std::move(*reply));
    }
    return replies;
  }

  std::vector<std::string> LoggedErrors() {
    std::vector<std::string> out;
    for (const auto& r : capture_.Captured().Records()) {
      if (r.level == Level::kError) {
        // Every error record must be the router's handler-failure message; only its "error" field
        // differs between cases.
        EXPECT_EQ(r.message, "handler failed to process incoming message");
        out.push_back(ErrorField(r));
      }
    }
    // Clearing the capture lets each call see only the errors logged since the previous call.
    capture_.Captured().Clear();
    return out;
  }

  std::shared_ptr<const Thing> GetThing(const std::string& id) {
    return store_->Things().GetByID(id);
  }
  std::shared_ptr<const Adapter> GetAdapter(const std::string& name) {
    return store_->Adapters().GetByName(name);
  }

  tosk::log::ScopedCapture capture_;
  tosk::TempDir dir_;
  std::shared_ptr<CountingFs> fs_ = std::make_shared<CountingFs>();
  std::shared_ptr<FakeObserver> observer_ = std::make_shared<FakeObserver>();
  std::shared_ptr<framework::event::Manager> manager_ = framework::event::NewManager();
  std::shared_ptr<Store> store_;
  std::vector<framework::router::Route> routes_;
  int handled_ = 0;
};

// ---- Node reports -----------------------------------------------------------

TEST_F(RouteStoreTest, NodeReportRecordsTheStatusAtItsCreationTime) {
  // Status "SLEEP" is expected to become connection status "UP" with "sleep" appended to
  // operationability, and missing quality and type default to "undefined" and "unknown".
  Refresh();
  auto replies = Route(Report(
      "evt.network.node_report",
      R"({"address":"12","power_source":"battery","wakeup_interval":"3600","comm_tech":"zw",)"
      R"("status":"SLEEP","operationability":["fw_upgradable"],"hash":"x","alias":"y"})"));
  EXPECT_THAT(replies, IsEmpty());
  EXPECT_EQ(handled_, 1);
  EXPECT_THAT(LoggedErrors(), IsEmpty());
  EXPECT_EQ(GetThing("7")->Status(), (ThingStatus{.power_source = "battery",
                                                  .wakeup_interval = "3600",
                                                  .communication_technology = "zw",
                                                  .connection_status = "UP",
                                                  .connection_quality = "undefined",
                                                  .connection_type = "unknown",
                                                  .operationability = {"fw_upgradable", "sleep"}}));
  // The status time comes from the report's ctime, not from the clock.
  EXPECT_EQ(GetThing("7")->StatusAt(), tosk::ParseTime(kCtime));
  EXPECT_TRUE(GetAdapter("zw")->AsyncReport());
  EXPECT_EQ(GetAdapter("zw")->AsyncReportAt(), tosk::ParseTime(kCtime));
  EXPECT_FALSE(GetAdapter("zw")->AggregatedReport());
  // The Zigbee thing at the same address is another adapter's.
  EXPECT_FALSE(GetThing("9")->Status().has_value());
  EXPECT_FALSE(GetAdapter("zigbee")->AsyncReport());
}

TEST_F(RouteStoreTest, ReportTimeFallsBackToTheClock) {
  Refresh();
  // An empty ctime drops the key and "yesterday" cannot be read; both must fall back to kNow, for
  // node and all-nodes reports alike.
  for (const char* ctime : {"", "yesterday"}) {
    SCOPED_TRACE(ctime);
    Route(Report("evt.network.node_report", R"({"address":"14","status":"UP"})", ctime));
    EXPECT_EQ(GetThing("8")->StatusAt(), kNow);
    Route(Report("evt.network.all_nodes_report", R"([{"address":"14","status":"UP"}])", ctime));
    EXPECT_EQ(GetAdapter("zw")->AggregatedReportAt(), kNow);
  }
  EXPECT_THAT(LoggedErrors(), IsEmpty());
}

TEST_F(RouteStoreTest, NodeReportOutcomes) {
  struct Case {
    const char* name;
    tosk::Message message;
    std::vector<std::string> errors;
    bool adapter_marked;
    bool status_recorded;
  };
  const std::string type = "evt.network.node_report";
  // The adapter is marked in every case that gets past decoding and the adapter lookup, even when
  // no status follows.
  const Case cases[] = {
      {"unknown address",
       Report(type, R"({"address":"99","status":"UP"})"),
       {"store: thing with address 99 not found for adapter zw"},
       true,
       false},
      {"adapter not in the store",
       Report(type, R"({"address":"12","status":"UP"})", kCtime, "pt:j1/mt:evt/rt:ad/rn:ble/ad:1"),
       {},
       false,
       false},
      {"value of the wrong kind",
       Report(type, R"({"address":"12","status":5})"),
       {"store: failed to parse connectivity report: ConnectivityReport.status: json: cannot "
        "unmarshal number into string"},
       false,
       false},
      {"array value",
       Report(type, R"([{"address":"12","status":"UP"}])"),
       {"store: failed to parse connectivity report: json: cannot unmarshal array into "
        "ConnectivityReport"},
       false,
       false},
      {"value type not object",
       Report(type, R"("UP")", kCtime, kZwEvents, "string"),
       {"store: failed to parse connectivity report: unexpected end of JSON input"},
       false,
       false},
      {"null report", Report(type, "null"), {}, true, false},
      {"report without details", Report(type, R"({"address":"12"})"), {}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh store for each case.
    store_ = NewStore(NewExtractor(), *NewState(dir_.Path() + "/" + c.name), observer_, manager_);
    routes_ = RouteStore(store_, StoreRouteClock());
    Refresh();
    EXPECT_THAT(Route(c.message), IsEmpty());  // silent: no error report
    EXPECT_EQ(LoggedErrors(), c.errors);
    EXPECT_EQ(GetAdapter("zw")->AsyncReport(), c.adapter_marked);
    EXPECT_EQ(GetThing("7")->Status().has_value(), c.status_recorded);
  }
}

// The second report has no detail key, so only the adapter's AsyncReportAt moves; the thing keeps
// its first status and time.
TEST_F(RouteStoreTest, DetaillessNodeReportKeepsTheKnownStatus) {
  Refresh();
  Route(Report("evt.network.node_report", R"({"address":"12","status":"UP"})"));
  Route(Report("evt.network.node_report", R"({"address":"12","alias":"new"})",
               "2024-05-02T00:00:00Z"));
  EXPECT_EQ(GetThing("7")->Status()->connection_status, "UP");
  EXPECT_EQ(GetThing("7")->StatusAt(), tosk::ParseTime(kCtime));
  EXPECT_EQ(GetAdapter("zw")->AsyncReportAt(), tosk::ParseTime("2024-05-02T00:00:00Z"));
  EXPECT_THAT(LoggedErrors(), IsEmpty());
}

TEST_F(RouteStoreTest, FailedRecordingRecordsNoStatus) {
  Refresh();
  // With saves failing, recording the adapter report fails and each handler stops before writing
  // any status.
  fs_->FailSaves(true);
  Route(Report("evt.network.node_report", R"({"address":"12","status":"UP"})"));
  Route(Report("evt.network.all_nodes_report", R"([{"address":"14","status":"UP"}])"));
  auto errors = LoggedErrors();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_TRUE(errors[0].starts_with(
      "store: failed to record async report: store: failed to update adapter capabilities: "
      "storage: cannot save a configuration file"))
      << errors[0];
  EXPECT_TRUE(errors[1].starts_with(
      "store: failed to record aggregated report: store: failed to update adapter "
      "capabilities: storage: cannot save a configuration file"))
      << errors[1];
  EXPECT_FALSE(GetThing("7")->Status().has_value());
  EXPECT_FALSE(GetThing("8")->Status().has_value());
  // The reports themselves are recorded.
  EXPECT_TRUE(GetAdapter("zw")->AsyncReport());
  EXPECT_TRUE(GetAdapter("zw")->AggregatedReport());
}

// Reports find their thing in the list as it is now, whatever changed since
// the routes were made.
TEST_F(RouteStoreTest, ReportsFindThingsOfTheCurrentList) {
  const std::string node = "evt.network.node_report";
  const std::string all = "evt.network.all_nodes_report";
  Refresh();
  Route(Report(node, R"({"address":"14","status":"UP"})"));
  EXPECT_THAT(LoggedErrors(), IsEmpty());
  EXPECT_EQ(GetThing("8")->Status()->connection_status, "UP");

  // Thing 8 moves from 14 to 15, thing 10 comes at 16, thing 7 leaves.
  observer_->SetDevices({ZwDevice(40, 8, "15"), ZigbeeDevice(30, 9, "12"), ZwDevice(50, 10, "16")});
  ASSERT_TRUE(store_->Refresh(true).has_value());
  // Address 14 no longer resolves, and 12 has no zw thing, although Zigbee thing 9 still sits at
  // 12.
  Route(Report(node, R"({"address":"14","status":"DOWN"})"));
  Route(Report(node, R"({"address":"12","status":"DOWN"})"));
  EXPECT_THAT(LoggedErrors(), ElementsAre("store: thing with address 14 not found for adapter zw",
                                          "store: thing with address 12 not found for adapter zw"));
  // "SLEEP" reaches thing 8 at its new address 15 and is stored as "UP" with "sleep"; the next
  // report does not name 15, so this status remains.
  Route(Report(node, R"({"address":"15","status":"SLEEP"})"));
  // 16 is recorded for thing 10, and the missing 14 and 12 are named in list order.
  Route(Report(all, R"([{"address":"16","status":"UP"},{"address":"14","status":"UP"},)"
                    R"({"address":"12","status":"UP"}])"));
  EXPECT_THAT(LoggedErrors(),
              ElementsAre("store: things with addresses 14, 12 not found for adapter zw"));
  EXPECT_EQ(GetThing("8")->Status()->connection_status, "UP");
  EXPECT_EQ(GetThing("8")->Status()->operationability, std::vector<std::string>{"sleep"});
  EXPECT_EQ(GetThing("10")->Status()->connection_status, "UP");
  EXPECT_FALSE(GetThing("9")->Status().has_value());
}

// ---- All-nodes reports ------------------------------------------------------

TEST_F(RouteStoreTest, AllNodesReportRecordsFoundThingsAndNamesTheOthers) {
  Refresh();
  // Subscribing before the report lets the aggregated-report event published during recording be
  // received.
  auto events = manager_->Subscribe("test", 10, {WaitForAdapterEvent("zw", "aggregated")});
  // The null entry and the detailless entry 77 are skipped and not named; only 98 and 99 count as
  // missing.
  Route(Report("evt.network.all_nodes_report",
               R"([{"address":"14","status":"UP","conn_quality":"good","conn_type":"direct"},)"
               R"(null,{"address":"77"},)"
               R"({"address":"98","status":"DOWN"},{"address":"99","status":"UP"}])"));
  EXPECT_THAT(LoggedErrors(),
              ElementsAre("store: things with addresses 98, 99 not found for adapter zw"));
  EXPECT_EQ(GetThing("8")->Status(), (ThingStatus{.connection_status = "UP",
                                                  .connection_quality = "good",
                                                  .connection_type = "direct",
                                                  .operationability = {}}));
  EXPECT_EQ(GetThing("8")->StatusAt(), tosk::ParseTime(kCtime));
  EXPECT_TRUE(GetAdapter("zw")->AggregatedReport());
  EXPECT_EQ(GetAdapter("zw")->AggregatedReportAt(), tosk::ParseTime(kCtime));
  EXPECT_FALSE(GetAdapter("zw")->AsyncReport());
  EXPECT_NE(events->TryRecv(), std::nullopt);
  // The aggregated flag is also saved to the state file.
  EXPECT_TRUE(dir_.ReadFile("monitor.json")->find(R"("aggregated_report": true)") !=
              std::string::npos);
}

TEST_F(RouteStoreTest, AllNodesReportOutcomes) {
  struct Case {
    const char* name;
    std::string val;
    std::string topic;
    std::string value_type;
    std::vector<std::string> errors;
    bool adapter_marked;
  };
  // An empty array and null still mark the adapter; decode failures and unknown adapters do not.
  const Case cases[] = {
      {"empty array", "[]", kZwEvents, "object", {}, true},
      {"null", "null", kZwEvents, "object", {}, true},
      {"adapter not in the store",
       R"([{"address":"12","status":"UP"}])",
       "pt:j1/mt:evt/rt:ad/rn:ble/ad:1",
       "object",
       {},
       false},
      {"object value",
       R"({"address":"12","status":"UP"})",
       kZwEvents,
       "object",
       {"store: failed to parse connectivity reports: json: cannot unmarshal object into list"},
       false},
      {"bad entry",
       R"([{"address":"12","status":"UP"},{"address":"14","status":[1]}])",
       kZwEvents,
       "object",
       {"store: failed to parse connectivity reports: [1]: ConnectivityReport.status: json: "
        "cannot unmarshal array into string"},
       false},
      {"value type not object",
       R"(["UP"])",
       kZwEvents,
       "str_array",
       {"store: failed to parse connectivity reports: unexpected end of JSON input"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_ = NewStore(NewExtractor(), *NewState(dir_.Path() + "/" + c.name), observer_, manager_);
    routes_ = RouteStore(store_, StoreRouteClock());
    Refresh();
    EXPECT_THAT(Route(Report("evt.network.all_nodes_report", c.val, kCtime, c.topic, c.value_type)),
                IsEmpty());
    EXPECT_EQ(LoggedErrors(), c.errors);
    EXPECT_EQ(GetAdapter("zw")->AggregatedReport(), c.adapter_marked);
    // No thing gets a status in any case. The bad entry case shows that one invalid element fails
    // the whole decode, so its valid first element is not recorded either.
    for (const auto& t : store_->Things()) EXPECT_FALSE(t->Status().has_value());
  }
}

TEST_F(RouteStoreTest, ReportsOnAnyTopicConcernTheTopicsResourceName) {
  Refresh();
  // A node report of the Zigbee adapter on its own event topic.
  Route(Report("evt.network.node_report", R"({"address":"12","status":"UP"})", kCtime,
               "pt:j1/mt:evt/rt:ad/rn:zigbee/ad:1"));
  EXPECT_TRUE(GetThing("9")->Status().has_value());
  EXPECT_FALSE(GetThing("7")->Status().has_value());
  // Only the node report route matches, and the adapter comes from the topic's resource name, not
  // from the fixed "serv" field.
  EXPECT_EQ(handled_, 1);
}

// ---- Status query -----------------------------------------------------------

tosk::Message Query(const std::string& service = "vardel") {
  return Received(kOwnTopic, R"({"type":"cmd.device_status.get_report","serv":")" + service +
                                 R"(","val_t":"null","val":null,"ver":"1","uid":"q-42"})");
}

// The reply's JSON up to its creation time, and its value.
struct Reply {
  std::string head;
  std::string val;
  std::string topic;
};

Reply Decode(const tosk::Message& reply) {
  Reply out;
  auto json = reply.payload->SerializeToJson();
  EXPECT_TRUE(json.has_value());
  // Cutting at ctime makes the comparison independent of the reply's creation time.
  out.head = json->substr(0, json->find(R"(,"ctime")"));
  // The reply's value must still be raw JSON as shared from the answer, not a decoded value.
  const auto* raw = std::get_if<tosk::RawJson>(&reply.payload->value);
  EXPECT_NE(raw, nullptr);
  if (raw) out.val = std::string(raw->Text());
  out.topic = reply.addr ? reply.addr->ToString() : "";
  return out;
}

TEST_F(RouteStoreTest, StatusQueryWithoutStatusesAnswersAnEmptyArray) {
  // Before Refresh the store has no things; after it, none has a status. Both must give "[]".
  for (bool refreshed : {false, true}) {
    SCOPED_TRACE(refreshed);
    if (refreshed) Refresh();
    auto replies = Route(Query());
    ASSERT_EQ(replies.size(), 1u);
    Reply r = Decode(replies[0]);
    EXPECT_EQ(r.head,
              R"({"type":"evt.device_status.report","serv":"vardel","val_t":"object","val":[],)"
              R"("tags":null,"props":null,"ver":"1","corid":"q-42")");
    EXPECT_EQ(r.topic, "pt:j1/mt:evt/rt:app/rn:vardel/ad:1");
  }
}

TEST_F(RouteStoreTest, StatusQueryListsThingsWithAStatusInListOrder) {
  Refresh();
  // The Zigbee report comes first, yet the reply lists thing 7 before 9, so the order follows the
  // thing list, not the order of reports.
  Route(Report("evt.network.node_report", R"({"address":"12","status":"UP"})", kCtime,
               "pt:j1/mt:evt/rt:ad/rn:zigbee/ad:1"));
  Route(Report("evt.network.node_report",
               R"({"address":"12","status":"SLEEP","power_source":"battery","comm_tech":"zw",)"
               R"("wakeup_interval":"600","conn_quality":"good","conn_type":"direct"})"));
  auto replies = Route(Query());
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(Decode(replies[0]).val,
            R"([{"thing_id":"7","thing_address":"12","device_ids":["21","22"],"adapter_name":"zw",)"
            R"("adapter_service":"zwave-ad","power_source":"battery","wakeup_interval":"600",)"
            R"("comm_tech":"zw","conn_status":"UP","conn_quality":"good","conn_type":"direct",)"
            R"("operationability":["sleep"]},)"
            R"({"thing_id":"9","thing_address":"12","device_ids":["30"],"adapter_name":"zigbee",)"
            R"("adapter_service":"zigbee","power_source":"","wakeup_interval":"","comm_tech":"",)"
            R"("conn_status":"UP","conn_quality":"undefined","conn_type":"unknown",)"
            R"("operationability":[]}])");
}

TEST_F(RouteStoreTest, MatchesPickOneRoutePerMessage) {
  struct Case {
    const char* name;
    tosk::Message message;
    std::vector<bool> votes;
  };
  // Votes follow RouteStore's order. The report routes name no service and match by type alone, so
  // an all-nodes report on the service's own topic still matches.
  const Case cases[] = {
      {"status query", Query(), {true, false, false}},
      {"status query for another service", Query("ostrel"), {false, false, false}},
      {"node report", Report("evt.network.node_report", "{}"), {false, true, false}},
      {"all-nodes report", Report("evt.network.all_nodes_report", "[]"), {false, false, true}},
      {"all-nodes report on the own topic",
       Report("evt.network.all_nodes_report", "[]", kCtime, kOwnTopic),
       {false, false, true}},
      {"other type", Report("evt.network.other", "[]"), {false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<bool> votes;
    for (const auto& route : routes_) votes.push_back(framework::router::Matches(route, c.message));
    EXPECT_EQ(votes, c.votes);
  }
}

}  // namespace
}  // namespace vardel
