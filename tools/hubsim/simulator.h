// A simulated hub for running vardel on a machine without one: the core
// service `ostrel` with a small, fixed device database, and the radio
// adapters "zw" (service "zwave-ad") and "zigbee" (service "zigbee") with the
// nodes of those devices.
//
// - `ostrel` answers "cmd.pd7.request" get requests on
//   pt:j1/mt:cmd/rt:app/rn:ostrel/ad:1 with "evt.pd7.response" on the
//   request's "resp_to", carrying the devices when "device" is asked for (or
//   nothing is named). Set requests are answered with "success": false.
// - Each adapter answers "cmd.network.get_all_nodes" on
//   pt:j1/mt:cmd/rt:ad/rn:<adapter>/ad:1 with "evt.network.all_nodes_report"
//   on pt:j1/mt:evt/rt:ad/rn:<adapter>/ad:1, and logs the
//   "cmd.thing.get_inclusion_report" requests it gets.
// - On its own, it makes the adapters report all their nodes shortly after
//   each device list it hands out (as adapters do when they come up, so a
//   fresh service learns the statuses at once); it changes one node's status
//   every node-change period and announces it with "evt.network.node_report";
//   and, once, shortly after the first device list, it sends a device event
//   from a node that no device of the database has (a "ghost").
//
// The simulator does no I/O: Handle and Tick return the messages to publish,
// and the caller publishes them. Time is passed in.
//
// Thread safety: none; one thread drives a simulator.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tosk/message.h"

namespace hubsim {

// A message to publish on `topic`.
struct Outgoing {
  std::string topic;
  tosk::ToskMessage message;
};

// One node of a simulated radio network, as its adapter reports it.
struct Node {
  std::string adapter;  // resource name of the adapter, "zw" or "zigbee"
  std::string address;  // node address within the adapter
  std::string alias;
  std::string power_source;  // "mains" or "battery"
  std::string wakeup_interval;
  std::string comm_tech;
  std::string status;  // "UP", "DOWN" or "SLEEP"
  std::string quality;
  std::string conn_type;
  std::vector<std::string> operationability;
};

struct SimulatorOptions {
  // How often one node changes its status; zero or less for never.
  std::chrono::milliseconds node_change_period = std::chrono::seconds(4);
  // Delay between handing out the device list and the adapters' reports.
  std::chrono::milliseconds announce_delay = std::chrono::seconds(1);
  // Delay between the first device list and the ghost's device event.
  std::chrono::milliseconds ghost_delay = std::chrono::seconds(3);
  bool ghost = true;
};

// The ghost's device event topic and thing address (node 23 of "zw", which no
// device of the database has).
inline constexpr const char* kGhostTopic =
    "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:sensor_presence/ad:23_0";
inline constexpr const char* kGhostAddress = "23";

class Simulator {
 public:
  using Clock = std::chrono::steady_clock;

  // A simulator whose first node change is due one period after `start`.
  Simulator(SimulatorOptions options, Clock::time_point start);

  // The topics to subscribe to.
  static std::vector<std::string> Subscriptions();

  // Handles one received message (topic without global prefix). Returns the
  // replies; nothing for messages the simulator does not answer (they are
  // logged at debug level).
  std::vector<Outgoing> Handle(const std::string& topic, const tosk::ToskMessage& message,
                               Clock::time_point now);

  // The messages due at `now`: the adapters' reports after a device list,
  // the ghost's event, a node change.
  std::vector<Outgoing> Tick(Clock::time_point now);

  // When Tick has something to do next.
  Clock::time_point NextWakeup() const;

  // The current nodes of both adapters.
  const std::vector<Node>& Nodes() const { return nodes_; }

  // The device database as the JSON array of device records.
  static std::string DevicesJson();

 private:
  std::optional<Outgoing> AnswerPd7(const tosk::ToskMessage& request, Clock::time_point now);
  Outgoing AllNodesReport(const std::string& adapter, const tosk::ToskMessage* request) const;
  Outgoing ChangeNode();

  SimulatorOptions options_;
  std::vector<Node> nodes_;
  std::optional<Clock::time_point> announce_at_;
  std::optional<Clock::time_point> ghost_at_;
  bool ghost_scheduled_ = false;
  Clock::time_point next_change_;
  std::size_t changes_ = 0;
};

// The service name of an adapter: "zwave-ad" for "zw", otherwise the name.
std::string AdapterService(const std::string& adapter);

}  // namespace hubsim
