/*
 * Tests the monitoring model: reading connectivity reports from JSON, mapping a report to a thing
 * status, the report entries and their JSON text, the finders and equality of the lists, and the
 * adapter state recorders. Values are built directly in each test, with no store or adapter in
 * between. The status-report test checks that StatusReportJson, written straight from the things
 * and their shared states, gives the same bytes as ThingReportsToJson over their Report()s. The
 * concurrency test runs MarkAsked from several threads and counts the calls that return true.
 */
#include "src/internal/vardel/model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vardel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// ---- Connectivity report reading --------------------------------------------

TEST(ParseConnectivityReportTest, ReadsEveryKeyAtTheTopLevel) {
  // Every known key is set, and an unknown member with a nested value must be skipped without
  // disturbing the rest. "SLEEP" is kept as sent: turning it into "UP" is left to
  // ThingStatusFromConnectivityReport.
  auto r = ParseConnectivityReport(R"({
    "address": "12", "hash": "h1", "alias": "Kitchen", "power_source": "battery",
    "wakeup_interval": "3600", "comm_tech": "zw", "status": "SLEEP",
    "operationability": ["fw_upgradable"], "conn_quality": "good", "conn_type": "direct",
    "unknown_key": {"nested": [1, 2]}})");
  // The outer Result holds a read error. The inner optional is empty when the report carries no
  // detail key.
  ASSERT_TRUE(r.has_value()) << r.error().What();
  ASSERT_TRUE(r->has_value());
  // The first dereference opens the Result, the second the optional.
  EXPECT_EQ(**r, (ConnectivityReport{.address = "12",
                                     .hash = "h1",
                                     .alias = "Kitchen",
                                     .power_source = "battery",
                                     .wakeup_interval = "3600",
                                     .comm_tech = "zw",
                                     .details = {.status = "SLEEP",
                                                 .operationability = {"fw_upgradable"},
                                                 .conn_quality = "good",
                                                 .conn_type = "direct"}}));
}

TEST(ParseConnectivityReportTest, ReportsWithoutDetailsReadAsNone) {
  struct Case {
    const char* name;
    const char* json;
    bool details;
  };
  // An empty string status or an empty operationability array still counts as a detail, while a
  // detail key whose value is null counts as absent. "Status" in other letter case is found by the
  // case-insensitive match.
  const Case cases[] = {
      {"null", "null", false},
      {"empty object", "{}", false},
      {"address only", R"({"address":"12","power_source":"mains"})", false},
      {"null details", R"({"address":"12","status":null,"operationability":null})", false},
      {"status only", R"({"address":"12","status":"UP"})", true},
      {"empty status", R"({"address":"12","status":""})", true},
      {"empty operationability", R"({"address":"12","operationability":[]})", true},
      {"quality only", R"({"conn_quality":"bad"})", true},
      {"type only", R"({"conn_type":"mesh"})", true},
      {"key in other case", R"({"Status":"UP"})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseConnectivityReport(c.json);
    ASSERT_TRUE(r.has_value()) << r.error().What();
    // Every case must read without error; the cases differ only in whether a report comes back.
    EXPECT_EQ(r->has_value(), c.details);
  }
}

TEST(ParseConnectivityReportTest, MalformedValuesFail) {
  struct Case {
    const char* json;
    const char* error;
  };
  // Each case gives a substring of the error text. A wrong kind names the key. A top-level array
  // is not a report object. The unclosed object only has to fail, so its substring is empty and
  // matches any text.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {R"({"address":"12","status":5})", "ConnectivityReport.status: "},
      {R"({"address":12,"status":"UP"})", "ConnectivityReport.address: "},
      {R"({"status":"UP","operationability":"sleep"})", "ConnectivityReport.operationability: "},
      {R"([{"status":"UP"}])", "ConnectivityReport"},
      {R"({"status":"UP")", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = ParseConnectivityReport(c.json);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().What(), HasSubstr(c.error));
  }
}

// The member rule of the reports: the first exact member of a key wins and
// later ones are not read, an exact member wins over one in other letter case,
// unknown members are skipped unread, a wrong kind fails with the key named.
TEST(ParseConnectivityReportTest, MemberRule) {
  // Status and address are checked only when the read succeeds; error, when not empty, must equal
  // the whole text.
  struct Case {
    const char* json;
    std::string status;  // when the read succeeds
    std::string address;
    std::string error;  // the whole text when the read fails
  };
  // The second case shows that a later duplicate of a wrong kind is never read. A lower-case
  // "status" wins over other-case members before and after it. Among other-case members only, the
  // first ("Address") wins. An unknown member is skipped even when its value is "01". The failing
  // cases show that the first matching member decides, even when a good one follows. An array
  // element's error adds its index, "[0]: ".
  const Case cases[] = {
      {R"({"status":"UP","status":"DOWN"})", "UP", "", ""},
      {R"({"status":"UP","status":5,"address":"1","address":["x"]})", "UP", "1", ""},
      {R"({"STATUS":"DOWN","status":"UP","Status":"SLEEP"})", "UP", "", ""},
      {R"({"STATUS":5,"status":"UP"})", "UP", "", ""},
      {R"({"Address":"a","ADDRESS":"b","status":"UP"})", "UP", "a", ""},
      {R"({"status":"UP","unknown":{"status":"DOWN"},"stat":5,"address_":[1,{}]})", "UP", "", ""},
      {R"({"status":"UP","other":01})", "UP", "", ""},
      {R"({"status":5,"status":"UP"})", "", "",
       "ConnectivityReport.status: json: cannot unmarshal number into string"},
      {R"({"STATUS":5,"Status":"UP"})", "", "",
       "ConnectivityReport.status: json: cannot unmarshal number into string"},
      {R"({"status":"UP","conn_type":{}})", "", "",
       "ConnectivityReport.conn_type: json: cannot unmarshal object into string"},
      {R"({"status":"UP","operationability":[1]})", "", "",
       "ConnectivityReport.operationability: [0]: json: cannot unmarshal number into string"},
      {R"({"address":true,"status":"UP"})", "", "",
       "ConnectivityReport.address: json: cannot unmarshal bool into string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = ParseConnectivityReport(c.json);
    // For a failing case only the error is checked; the success checks below would dereference an
    // empty Result.
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().What(), c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().What();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->details.status, c.status);
    EXPECT_EQ((*r)->address, c.address);
  }
}

// Address "2" has no detail key and is dropped along with the null element; "1", "3" and "4" keep
// their input order.
TEST(ParseConnectivityReportsTest, SkipsNullAndDetaillessEntriesKeepingOrder) {
  auto r = ParseConnectivityReports(R"([
    {"address":"1","status":"UP"}, null, {"address":"2"},
    {"address":"3","status":"DOWN"}, {"address":"4","conn_type":"direct"}])");
  ASSERT_TRUE(r.has_value()) << r.error().What();
  std::vector<std::string> addresses;
  for (const auto& report : *r) addresses.push_back(report.address);
  EXPECT_THAT(addresses, ElementsAre("1", "3", "4"));

  // A JSON null and an empty array both read as an empty list, not as an error.
  auto none = ParseConnectivityReports("null");
  ASSERT_TRUE(none.has_value());
  EXPECT_THAT(*none, IsEmpty());
  auto empty = ParseConnectivityReports("[]");
  ASSERT_TRUE(empty.has_value());
  EXPECT_THAT(*empty, IsEmpty());
}

TEST(ParseConnectivityReportsTest, OneBadEntryFailsTheList) {
  // The second element is bad, so the prefix carries index 1, the element's position in the input
  // array.
  auto r = ParseConnectivityReports(R"([{"address":"1","status":"UP"},{"status":true}])");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().What(), HasSubstr("[1]: ConnectivityReport.status: "));

  // A single object where an array is expected fails the whole read.
  auto object = ParseConnectivityReports(R"({"address":"1","status":"UP"})");
  ASSERT_FALSE(object.has_value());
}

// ---- Status mapping ---------------------------------------------------------

TEST(ThingStatusTest, MapsReports) {
  struct Case {
    const char* name;
    ConnectivityDetails details;
    std::string want_status;
    std::vector<std::string> want_operationability;
    std::string want_quality;
    std::string want_type;
  };
  // Only the exact text "SLEEP" becomes "UP", with "sleep" appended after the report's own flags.
  // Other letter cases and other statuses pass through, and so does an empty status. Only empty
  // quality and type get the defaults "undefined" and "unknown".
  const Case cases[] = {
      {"sleep with own flags",
       {.status = "SLEEP",
        .operationability = {"fw_upgradable"},
        .conn_quality = "good",
        .conn_type = "direct"},
       "UP",
       {"fw_upgradable", "sleep"},
       "good",
       "direct"},
      {"sleep without flags", {.status = "SLEEP"}, "UP", {"sleep"}, "undefined", "unknown"},
      {"lower-case sleep is left alone", {.status = "sleep"}, "sleep", {}, "undefined", "unknown"},
      {"mixed-case sleep is left alone", {.status = "Sleep"}, "Sleep", {}, "undefined", "unknown"},
      {"up keeps everything",
       {.status = "UP", .operationability = {"a", "b"}, .conn_quality = "bad", .conn_type = "mesh"},
       "UP",
       {"a", "b"},
       "bad",
       "mesh"},
      {"other status passes through",
       {.status = "DOWN", .conn_quality = "x"},
       "DOWN",
       {},
       "x",
       "unknown"},
      {"empty status", {.conn_type = "direct"}, "", {}, "undefined", "direct"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fields outside the details are fixed, so only the detail mapping varies; the expected
    // status copies them unchanged.
    ConnectivityReport report{.address = "12",
                              .power_source = "battery",
                              .wakeup_interval = "3600",
                              .comm_tech = "zw",
                              .details = c.details};
    ThingStatus s = ThingStatusFromConnectivityReport(report);
    EXPECT_EQ(s, (ThingStatus{.power_source = "battery",
                              .wakeup_interval = "3600",
                              .communication_technology = "zw",
                              .connection_status = c.want_status,
                              .connection_quality = c.want_quality,
                              .connection_type = c.want_type,
                              .operationability = c.want_operationability}));
  }
}

// ---- Thing, its report and its JSON -----------------------------------------

TEST(ThingTest, ReportOnlyOnceAStatusIsRecorded) {
  // The thing and the test hold the same state, so a status recorded on the state is seen through
  // the thing.
  auto state = std::make_shared<ThingState>();
  Thing thing("7", "12", {"21", "22"}, "zw", "zwave-ad", state);
  EXPECT_FALSE(thing.Status().has_value());
  EXPECT_FALSE(thing.Report().has_value());
  // Before any status the time is the zero time and there is no report entry.
  EXPECT_TRUE(thing.StatusAt().IsZero());

  const tosk::Time at = tosk::Time::FromUnix(1714560000);
  ThingStatus status{.connection_status = "UP", .operationability = {"sleep"}};
  // This uses the shared-pointer overload of RecordStatus. The thing then copies the status out on
  // Status() and builds its entry on Report().
  state->RecordStatus(std::make_shared<const ThingStatus>(status), at);
  EXPECT_EQ(thing.Status(), status);
  EXPECT_EQ(thing.StatusAt(), at);
  EXPECT_EQ(thing.Report(), (ThingReport{.thing_id = "7",
                                         .thing_address = "12",
                                         .device_ids = {"21", "22"},
                                         .adapter_name = "zw",
                                         .adapter_service = "zwave-ad",
                                         .status = status}));

  // Without a state no status can exist, so no entry is made.
  Thing stateless("8", "13", {"30"}, "zw", "zwave-ad");
  EXPECT_FALSE(stateless.Report().has_value());
}

TEST(ThingReportTest, JsonKeysAndOrder) {
  ThingReport report{.thing_id = "7",
                     .thing_address = "12",
                     .device_ids = {"21", "22"},
                     .adapter_name = "zw",
                     .adapter_service = "zwave-ad",
                     .status = {.power_source = "battery",
                                .wakeup_interval = "3600",
                                .communication_technology = "zw",
                                .connection_status = "UP",
                                .connection_quality = "undefined",
                                .connection_type = "unknown",
                                .operationability = {}}};
  // The expected text is compact and follows the header's key order. The empty operationability
  // list is still written, as "[]".
  EXPECT_EQ(ThingReportsToJson({report}),
            R"([{"thing_id":"7","thing_address":"12","device_ids":["21","22"],)"
            R"("adapter_name":"zw","adapter_service":"zwave-ad","power_source":"battery",)"
            R"("wakeup_interval":"3600","comm_tech":"zw","conn_status":"UP",)"
            R"("conn_quality":"undefined","conn_type":"unknown","operationability":[]}])");
  EXPECT_EQ(ThingReportsToJson({}), "[]");
}

// The status query's answer is written straight from the things; it must
// be the text of their reports, byte for byte.
TEST(ThingReportTest, StatusReportJsonIsTheTextOfTheReports) {
  // Builds a thing whose own state already holds a status. The address contains a quote, angle
  // brackets and an ampersand, so both writers must escape it the same way.
  auto with_status = [](std::string id, std::vector<std::string> devices, ThingStatus status) {
    auto state = std::make_shared<ThingState>();
    state->RecordStatus(std::make_shared<const ThingStatus>(std::move(status)),
                        tosk::Time::FromUnix(1));
    return std::make_shared<const Thing>(std::move(id), "a\"<1>&", std::move(devices), "zw",
                                         "zwave-ad", std::move(state));
  };
  // The list mixes a null element, a thing without state, a thing with a state but no status, and
  // two things with statuses. Some values carry raw bytes, so skipping and escaping must agree
  // byte for byte between the two writers.
  const Things things{
      nullptr,
      with_status("7", {"21", "22"},
                  {.power_source = "battery",
                   .connection_status = "UP",
                   .operationability = {"sleep", "K\xc3\xb8kken\n"}}),
      std::make_shared<const Thing>("8", "13", std::vector<std::string>{"30"}, "zw", "zwave-ad"),
      std::make_shared<const Thing>("9", "14", std::vector<std::string>{}, "zw", "zwave-ad",
                                    std::make_shared<ThingState>()),
      with_status("10", {}, {.wakeup_interval = "\xff\xe2\x80\xa8", .connection_type = "direct"}),
  };
  // The expected entries come from Report(), skipping null elements as StatusReportJson does; only
  // the two things with statuses give one.
  std::vector<ThingReport> reports;
  for (const auto& t : things) {
    if (!t) continue;
    if (auto r = t->Report()) reports.push_back(std::move(*r));
  }
  ASSERT_EQ(reports.size(), 2u);
  // The reserve only presizes the buffer. Zero, a size below the result and one far above it must
  // all give the same text.
  for (size_t reserve : {size_t{0}, size_t{10}, size_t{100000}}) {
    EXPECT_EQ(StatusReportJson(things, reserve), ThingReportsToJson(reports)) << reserve;
  }
  EXPECT_EQ(StatusReportJson(Things{}), "[]");
  // Things without a status add nothing, so the answer is the empty array.
  EXPECT_EQ(StatusReportJson(Things{things[2], things[3]}), "[]");
}

// ---- Lists ------------------------------------------------------------------

std::shared_ptr<const Thing> T(std::string id, std::string address,
                               std::vector<std::string> devices, std::string adapter = "zw",
                               std::string service = "zwave-ad") {
  // Builds a stateless thing; adapter "zw" and service "zwave-ad" unless given.
  return std::make_shared<const Thing>(std::move(id), std::move(address), std::move(devices),
                                       std::move(adapter), std::move(service));
}

TEST(ThingsTest, Finders) {
  // The leading null checks that the finders skip it. Two things share id "7" and two share
  // address "12" on different adapters, so first match and adapter matching are both tested.
  Things things{nullptr, T("7", "12", {"1"}), T("8", "12", {"2"}, "zigbee", "zigbee"),
                T("7", "99", {"3"})};
  // Index 1 is the first thing with id "7"; the one at index 3 is never reached.
  EXPECT_EQ(things.GetByID("7"), things[1]);
  EXPECT_EQ(things.GetByID("9"), nullptr);
  EXPECT_EQ(things.GetByAddress("zigbee", "12"), things[2]);
  EXPECT_EQ(things.GetByAddress("zw", "12"), things[1]);
  EXPECT_EQ(things.GetByAddress("zw", "13"), nullptr);
  // Address "99" exists only on adapter "zw", so the adapter name must match as well.
  EXPECT_EQ(things.GetByAddress("zigbee", "99"), nullptr);
}

TEST(ThingsTest, AreEqual) {
  const Things base{T("7", "12", {"1", "2"}), T("8", "13", {"3"}, "zigbee", "zigbee")};
  struct Case {
    const char* name;
    Things other;
    bool equal;
  };
  // A different order of things or of device ids keeps the lists equal. Any changed identity
  // field, an added device or a different length makes them unequal.
  const Case cases[] = {
      {"same", {T("7", "12", {"1", "2"}), T("8", "13", {"3"}, "zigbee", "zigbee")}, true},
      {"other thing order",
       {T("8", "13", {"3"}, "zigbee", "zigbee"), T("7", "12", {"1", "2"})},
       true},
      {"other device order",
       {T("7", "12", {"2", "1"}), T("8", "13", {"3"}, "zigbee", "zigbee")},
       true},
      {"address changed",
       {T("7", "14", {"1", "2"}), T("8", "13", {"3"}, "zigbee", "zigbee")},
       false},
      {"adapter changed",
       {T("7", "12", {"1", "2"}, "zigbee"), T("8", "13", {"3"}, "zigbee", "zigbee")},
       false},
      {"service changed",
       {T("7", "12", {"1", "2"}, "zw", "zw-new"), T("8", "13", {"3"}, "zigbee", "zigbee")},
       false},
      {"device id changed",
       {T("7", "12", {"1", "5"}), T("8", "13", {"3"}, "zigbee", "zigbee")},
       false},
      {"device added",
       {T("7", "12", {"1", "2", "4"}), T("8", "13", {"3"}, "zigbee", "zigbee")},
       false},
      {"thing id changed",
       {T("7", "12", {"1", "2"}), T("9", "13", {"3"}, "zigbee", "zigbee")},
       false},
      {"shorter", {T("7", "12", {"1", "2"})}, false},
      {"longer",
       {T("7", "12", {"1", "2"}), T("8", "13", {"3"}, "zigbee", "zigbee"), T("9", "1", {"9"})},
       false},
      {"empty", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case list is the receiver, so it is the one whose things are looked up in base.
    EXPECT_EQ(c.other.AreEqual(base), c.equal);
  }
  // Two empty lists are equal: the sizes match and there is no thing to look up.
  EXPECT_TRUE(Things{}.AreEqual(Things{}));
}

TEST(AdapterStateTest, Recorders) {
  auto state = std::make_shared<AdapterState>();
  Adapter adapter("zw", "zwave-ad", state);
  EXPECT_FALSE(adapter.AggregatedReport());
  EXPECT_TRUE(adapter.AggregatedReportAt().IsZero());

  const tosk::Time t1 = tosk::Time::FromUnix(1000);
  const tosk::Time t3 = tosk::Time::FromUnix(3000);
  // The monotonic times are offsets from the clock's epoch, so the test does not depend on the
  // running clock.
  const auto m1 = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  const auto m2 = m1 + std::chrono::seconds(1);
  // Two time-outs recorded through the Adapter count to 2 and keep the later time, m2. The
  // aggregated-report flag stays unset.
  adapter.RecordAggregatedReportTimeout(m1);
  adapter.RecordAggregatedReportTimeout(m2);
  EXPECT_EQ(adapter.AggregatedReportTimeouts(), 2);
  EXPECT_EQ(adapter.AggregatedReportTimeoutAt(), m2);
  EXPECT_FALSE(adapter.AggregatedReport());

  // An aggregated report sets the flag and time, and resets the time-out count to 0 and its time
  // to the epoch.
  state->RecordAggregatedReport(t3);
  EXPECT_TRUE(adapter.AggregatedReport());
  EXPECT_EQ(adapter.AggregatedReportAt(), t3);
  EXPECT_EQ(adapter.AggregatedReportTimeouts(), 0);
  EXPECT_EQ(adapter.AggregatedReportTimeoutAt(), std::chrono::steady_clock::time_point());
  EXPECT_FALSE(adapter.AsyncReport());

  state->RecordAsyncReport(t1);
  EXPECT_TRUE(adapter.AsyncReport());
  EXPECT_EQ(adapter.AsyncReportAt(), t1);

  // A state seeded from stored capabilities has its flags set but all its times zero.
  Adapter seeded("zigbee", "zigbee", std::make_shared<AdapterState>(false, true));
  EXPECT_FALSE(seeded.AggregatedReport());
  EXPECT_TRUE(seeded.AsyncReport());
  EXPECT_TRUE(seeded.AsyncReportAt().IsZero());
}

TEST(AdapterStateTest, OnlyTheFirstOfConcurrentMarksFindsTheAdapterUnasked) {
  // A state with no history and one seeded from stored capabilities.
  std::vector<std::unique_ptr<AdapterState>> states;
  states.push_back(std::make_unique<AdapterState>());
  states.push_back(std::make_unique<AdapterState>(true, true));
  for (auto& state : states) {
    EXPECT_FALSE(state->Asked());
    // The counter is atomic because eight threads add to it at once.
    std::atomic<int> first{0};
    std::vector<std::thread> threads;
    // Eight threads each make 100 calls: of the 800 calls, exactly one may return true, whichever
    // state is marked.
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        for (int j = 0; j < 100; ++j) {
          if (state->MarkAsked()) ++first;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(first.load(), 1);
    EXPECT_TRUE(state->Asked());
    // A report does not make the adapter unasked again.
    state->RecordAggregatedReport(tosk::Time::FromUnix(1));
    // Recording a report leaves the asked note set, so a further MarkAsked still returns false.
    EXPECT_FALSE(state->MarkAsked());
  }
}

TEST(AdaptersTest, FindersAndCapabilities) {
  auto zw_state = std::make_shared<AdapterState>();
  zw_state->RecordAggregatedReport(tosk::Time::FromUnix(1));
  // The null element and the second stateless "zw" adapter check that GetByName skips nulls and
  // returns the first match.
  Adapters adapters{std::make_shared<const Adapter>("zw", "zwave-ad", zw_state), nullptr,
                    std::make_shared<const Adapter>("zigbee", "zigbee",
                                                    std::make_shared<AdapterState>(false, true)),
                    std::make_shared<const Adapter>("zw", "other")};
  EXPECT_EQ(adapters.GetByName("zw"), adapters[0]);
  EXPECT_EQ(adapters.GetByName("zigbee"), adapters[2]);
  EXPECT_EQ(adapters.GetByName("ble"), nullptr);

  // Only the two adapters with states are given. "zw" has had an aggregated report, so its flags
  // are true and false; "zigbee" keeps its seeded false and true.
  AdapterCapabilities caps = Adapters{adapters[0], adapters[2]}.Capabilities();
  ASSERT_EQ(caps.size(), 2u);
  EXPECT_EQ(*caps[0], (AdapterCapability{"zw", true, false}));
  EXPECT_EQ(*caps[1], (AdapterCapability{"zigbee", false, true}));
  EXPECT_EQ(caps.GetByName("zigbee"), caps[1]);
  EXPECT_EQ(caps.GetByName("ble"), nullptr);
  // A list holding only a null element finds nothing, even for an empty name.
  EXPECT_EQ(AdapterCapabilities{nullptr}.GetByName(""), nullptr);
}

}  // namespace
}  // namespace vardel
