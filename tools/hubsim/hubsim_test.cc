// The simulated hub against the service's own readers: its device list must
// give vardel things on both adapters, and its reports must land on them.
#include <gtest/gtest.h>

#include <set>

#include "framework/prime/client.h"
#include "src/internal/vardel/extractor.h"
#include "src/internal/vardel/model.h"
#include "tools/hubsim/simulator.h"

namespace hubsim {
namespace {

using namespace std::chrono_literals;
using Clock = Simulator::Clock;

// What a subscriber receives: the message after a trip through its JSON form.
tosk::ToskMessage OnTheWire(const tosk::ToskMessage& m) {
  // Serialises and decodes the message as a subscriber would. A failure at either step fails the
  // test without stopping it, and the result is then an empty record.
  auto text = m.SerializeToJson();
  EXPECT_TRUE(text);
  auto decoded = tosk::NewMessageFromBytes(*text);
  EXPECT_TRUE(decoded) << decoded.error().error.What();
  return tosk::DecodedRecord(std::move(decoded)).value_or(tosk::ToskMessage{});
}

// A device-list request as vardel sends it. It carries a response topic, because without one the
// simulator has nowhere to answer, as the first test checks.
tosk::ToskMessage Pd7Get() {
  auto m = tosk::NewObjectMessage(
      "cmd.pd7.request", "ostrel",
      tosk::RawJson{R"({"cmd":"get","component":null,"param":{"components":["device"]}})"}, {}, {},
      nullptr);
  m.response_to_topic = "pt:j1/mt:rsp/rt:app/rn:vardel/ad:1";
  m.source = "vardel";
  return OnTheWire(m);
}

std::pair<vardel::Adapters, vardel::Things> ExtractFromAnswer(const Outgoing& answer) {
  // Reads the answer the way vardel does: first the response, then its device list, then the
  // extractor's split into adapters and things.
  auto response = framework::prime::ResponseFromMessage(OnTheWire(answer.message));
  EXPECT_TRUE(response) << response.error().What();
  auto devices = response->GetDevices();
  EXPECT_TRUE(devices) << devices.error().What();
  return vardel::NewExtractor()->Extract(*devices);
}

TEST(SimulatorTest, DeviceListGivesThingsOnBothAdapters) {
  const auto t0 = Clock::now();
  Simulator sim({}, t0);
  const auto request = Pd7Get();
  // Commands to ostrel arrive on its app command topic; the answer must go to the request's
  // response topic.
  auto out = sim.Handle("pt:j1/mt:cmd/rt:app/rn:ostrel/ad:1", request, t0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].topic, "pt:j1/mt:rsp/rt:app/rn:vardel/ad:1");
  EXPECT_EQ(out[0].message.type, "evt.pd7.response");
  EXPECT_EQ(out[0].message.service, "ostrel");
  EXPECT_EQ(out[0].message.ValueType(), "object");
  // The answer is tied to the request through the request's uid.
  EXPECT_EQ(out[0].message.correlation_id, request.uid);

  auto [adapters, things] = ExtractFromAnswer(out[0]);
  ASSERT_EQ(adapters.size(), 2u);
  EXPECT_EQ(adapters[0]->ResourceName(), "zw");
  EXPECT_EQ(adapters[0]->ServiceName(), "zwave-ad");
  EXPECT_EQ(adapters[1]->ResourceName(), "zigbee");
  EXPECT_EQ(adapters[1]->ServiceName(), "zigbee");
  // Six things in all; two of them are checked to be made of two devices each.
  ASSERT_EQ(things.size(), 6u);
  ASSERT_TRUE(things.GetByID("1"));
  EXPECT_EQ(things.GetByID("1")->DeviceIDs(), (std::vector<std::string>{"1", "2"}));
  ASSERT_TRUE(things.GetByID("3"));
  EXPECT_EQ(things.GetByID("3")->DeviceIDs(), (std::vector<std::string>{"4", "5"}));
  // The ghost's node is not in the database.
  EXPECT_FALSE(things.GetByAddress("zw", kGhostAddress));

  // A set request changes nothing and says so.
  auto set = tosk::NewObjectMessage(
      "cmd.pd7.request", "ostrel", tosk::RawJson{R"({"cmd":"set","component":"mode","id":"away"})"},
      {}, {}, nullptr);
  set.response_to_topic = "pt:j1/mt:rsp/rt:app/rn:tester/ad:1";
  // The refusal is still one message to the request's response topic; below it must say success
  // false and list no devices.
  auto refused = sim.Handle("pt:j1/mt:cmd/rt:app/rn:ostrel/ad:1", OnTheWire(set), t0);
  ASSERT_EQ(refused.size(), 1u);
  auto response = framework::prime::ResponseFromMessage(OnTheWire(refused[0].message));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->success, std::optional<bool>(false));
  EXPECT_TRUE(response->GetDevices()->empty());

  // Without resp_to there is nowhere to answer.
  auto lost = Pd7Get();
  lost.response_to_topic.clear();
  EXPECT_TRUE(sim.Handle("pt:j1/mt:cmd/rt:app/rn:ostrel/ad:1", lost, t0).empty());
}

TEST(SimulatorTest, AllNodesReportsCoverEveryThingWithMixedStatuses) {
  const auto t0 = Clock::now();
  Simulator sim({}, t0);
  // The test knows things only from the device list, so it fetches the list before asking the
  // adapters.
  auto answer = sim.Handle("pt:j1/mt:cmd/rt:app/rn:ostrel/ad:1", Pd7Get(), t0);
  ASSERT_EQ(answer.size(), 1u);
  auto [adapters, things] = ExtractFromAnswer(answer[0]);

  std::set<std::string> statuses;
  std::size_t reported = 0;
  // Each adapter is asked on its own ad command topic and must answer on the evt topic of the same
  // adapter.
  for (const std::string adapter : {"zw", "zigbee"}) {
    auto cmd = OnTheWire(tosk::NewNullMessage("cmd.network.get_all_nodes", AdapterService(adapter),
                                              {}, {}, nullptr));
    auto out = sim.Handle("pt:j1/mt:cmd/rt:ad/rn:" + adapter + "/ad:1", cmd, t0);
    ASSERT_EQ(out.size(), 1u) << adapter;
    EXPECT_EQ(out[0].topic, "pt:j1/mt:evt/rt:ad/rn:" + adapter + "/ad:1");
    auto report = OnTheWire(out[0].message);
    EXPECT_EQ(report.type, "evt.network.all_nodes_report");
    EXPECT_EQ(report.service, AdapterService(adapter));
    // The report answers a command, so it carries the command's uid; the reports announced unasked
    // in the next test carry none.
    EXPECT_EQ(report.correlation_id, cmd.uid);
    auto nodes = vardel::ParseConnectivityReports(report.GetRawObjectValue());
    ASSERT_TRUE(nodes) << nodes.error().What();
    for (const auto& n : *nodes) {
      EXPECT_TRUE(things.GetByAddress(adapter, n.address)) << adapter << " " << n.address;
      statuses.insert(n.details.status);
      EXPECT_FALSE(n.power_source.empty());
      EXPECT_FALSE(n.details.conn_quality.empty());
    }
    reported += nodes->size();
  }
  // Every reported node was found as a thing above, and the two adapters' reports together hold as
  // many nodes as there are things.
  EXPECT_EQ(reported, things.size());
  // Across both adapters the statuses seen are exactly these three.
  EXPECT_EQ(statuses, (std::set<std::string>{"DOWN", "SLEEP", "UP"}));

  // An inclusion report request is only logged; other commands are not answered.
  auto inclusion = tosk::NewStringMessage("cmd.thing.get_inclusion_report", "zwave-ad",
                                          kGhostAddress, {}, {}, nullptr);
  EXPECT_TRUE(sim.Handle("pt:j1/mt:cmd/rt:ad/rn:zw/ad:1", inclusion, t0).empty());
  auto other = tosk::NewNullMessage("cmd.network.reset", "zwave-ad", {}, {}, nullptr);
  EXPECT_TRUE(sim.Handle("pt:j1/mt:cmd/rt:ad/rn:zw/ad:1", other, t0).empty());
}

TEST(SimulatorTest, AnnouncesReportsSendsOneGhostAndChangesOneNodeAtATime) {
  const auto t0 = Clock::now();
  SimulatorOptions opts;
  opts.node_change_period = 4s;
  opts.announce_delay = 1s;
  opts.ghost_delay = 3s;
  Simulator sim(opts, t0);
  // Before any device list is handed out, only the node change is pending: t0 + node_change_period
  // = t0 + 4s.
  EXPECT_EQ(sim.NextWakeup(), t0 + 4s);
  EXPECT_TRUE(sim.Tick(t0 + 1s).empty());

  // Handing out the list at t0+1s schedules the announcement at 1s + announce_delay = t0+2s and
  // the ghost at 1s + ghost_delay = t0+4s.
  ASSERT_EQ(sim.Handle("pt:j1/mt:cmd/rt:app/rn:ostrel/ad:1", Pd7Get(), t0 + 1s).size(), 1u);
  EXPECT_EQ(sim.NextWakeup(), t0 + 2s);
  auto announced = sim.Tick(t0 + 2s);
  // The announcement is one report per adapter, zw first, with no correlation id because nothing
  // asked for it.
  ASSERT_EQ(announced.size(), 2u);
  for (const auto& o : announced) {
    EXPECT_EQ(o.message.type, "evt.network.all_nodes_report");
    EXPECT_TRUE(o.message.correlation_id.empty());
  }
  EXPECT_EQ(announced[0].topic, "pt:j1/mt:evt/rt:ad/rn:zw/ad:1");
  EXPECT_EQ(announced[1].topic, "pt:j1/mt:evt/rt:ad/rn:zigbee/ad:1");

  const auto before = sim.Nodes();
  // At t0+4s the ghost and the first node change fall due together, and the ghost comes first.
  auto due = sim.Tick(t0 + 4s);
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due[0].topic, kGhostTopic);
  EXPECT_EQ(due[0].message.type, "evt.presence.report");
  EXPECT_EQ(Simulator::DevicesJson().find("/ad:23_"), std::string::npos);

  EXPECT_EQ(due[1].message.type, "evt.network.node_report");
  auto changed = vardel::ParseConnectivityReport(OnTheWire(due[1].message).GetRawObjectValue());
  ASSERT_TRUE(changed && *changed);
  std::size_t differing = 0;
  // Compares every node's status before and after the tick. Exactly one may differ, and it must be
  // the node named in the report, published on its adapter's topic.
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (before[i].status == sim.Nodes()[i].status) continue;
    ++differing;
    EXPECT_EQ(sim.Nodes()[i].address, (*changed)->address);
    EXPECT_EQ(sim.Nodes()[i].status, (*changed)->details.status);
    EXPECT_EQ(due[1].topic, "pt:j1/mt:evt/rt:ad/rn:" + sim.Nodes()[i].adapter + "/ad:1");
  }
  EXPECT_EQ(differing, 1u);

  // The ghost comes once, also when the device list is handed out again.
  ASSERT_EQ(sim.Handle("pt:j1/mt:cmd/rt:app/rn:ostrel/ad:1", Pd7Get(), t0 + 5s).size(), 1u);
  // Ticks every half second up to t0+20s. None of that output may be the ghost, even though the
  // list was handed out again at t0+5s.
  for (auto t = t0 + 5s; t <= t0 + 20s; t += 500ms) {
    for (const auto& o : sim.Tick(t)) EXPECT_NE(o.topic, kGhostTopic);
  }
  // A process that stood still for a minute changes one node, not fifteen.
  EXPECT_EQ(sim.Tick(t0 + 80s).size(), 1u);
  EXPECT_GT(sim.NextWakeup(), t0 + 80s);
}

}  // namespace
}  // namespace hubsim
