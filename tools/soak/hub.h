// Hub: the hub's other services as the soak suite needs them, on a Peer's
// transport: the database service `ostrel` with a generated device database
// of any size, and the radio adapters "zw" (service "zwave-ad") and "zigbee"
// with one node per device.
//
// - `ostrel` answers every "cmd.pd7.request" on
//   pt:j1/mt:cmd/rt:app/rn:ostrel/ad:1 with "evt.pd7.response" on its
//   "resp_to", carrying the database's devices.
// - Each adapter answers "cmd.network.get_all_nodes" on
//   pt:j1/mt:cmd/rt:ad/rn:<adapter>/ad:1 with "evt.network.all_nodes_report"
//   on pt:j1/mt:evt/rt:ad/rn:<adapter>/ad:1, and counts the
//   "cmd.thing.get_inclusion_report" requests it gets.
// - Every report period (when set), "zw" reports all its nodes and "zigbee"
//   sends a node report of one of its nodes, so the service learns statuses
//   and both report kinds soon after it has its devices.
//
// Devices: device i (1-based) is thing i with one service; the first
// `zw_nodes` are Z-Wave nodes with addresses "<i+1>", the next `zigbee_nodes`
// Zigbee nodes. AddDevice appends more (as an "add" notification would).
//
// Thread safety: every method may be called from any thread; one thread of
// the hub answers the requests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/soak/peer.h"
#include "tosk/error.h"

namespace soak {

inline constexpr const char* kOstrelCmdTopic = "pt:j1/mt:cmd/rt:app/rn:ostrel/ad:1";
inline constexpr const char* kOstrelEvtTopic = "pt:j1/mt:evt/rt:app/rn:ostrel/ad:1";

struct HubDevice {
  int id = 0;
  int thing = 0;
  std::string adapter;  // "zw" or "zigbee"
  std::string address;
  std::string status = "UP";
};

struct HubOptions {
  int zw_nodes = 20;
  int zigbee_nodes = 10;
  // How often the adapters report on their own; zero for never.
  std::chrono::milliseconds report_period{0};
};

// The topic of an adapter's events, pt:j1/mt:evt/rt:ad/rn:<adapter>/ad:1.
std::string AdapterEventTopic(const std::string& adapter);
// The topic of an adapter's commands, pt:j1/mt:cmd/rt:ad/rn:<adapter>/ad:1.
std::string AdapterCommandTopic(const std::string& adapter);
// One device record of the database as JSON.
std::string DeviceJson(const HubDevice& d);
// A connectivity report object of a node.
std::string NodeJson(const HubDevice& d);

class Hub {
 public:
  // Subscribes to the hub's command topics on `peer` (which must outlive the
  // hub) and starts answering.
  static tosk::Result<std::unique_ptr<Hub>> Start(Peer& peer, HubOptions options);
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;
  ~Hub();

  // The devices now.
  std::vector<HubDevice> Devices() const;
  // Appends a device (the caller announces it).
  void AddDevice(HubDevice d);
  // Whether the database hands out the Zigbee devices (on by default).
  void SetZigbeeListed(bool listed);
  // Sets a node's status as the adapter will report it next.
  void SetStatus(const std::string& adapter, const std::string& address, const std::string& status);

  // The all-nodes report of `adapter` (not a reply).
  tosk::ToskMessage AllNodesReport(const std::string& adapter) const;

  std::int64_t Pd7Answered() const { return pd7_answered_.load(); }
  std::int64_t InclusionRequests() const { return inclusion_requests_.load(); }
  // "cmd.network.get_all_nodes" requests answered, over all adapters.
  std::int64_t AllNodesAnswered() const { return all_nodes_answered_.load(); }

 private:
  Hub(Peer& peer, HubOptions options);
  void Loop(std::stop_token st);
  void Handle(const tosk::Message& m);
  void ReportOnce();

  Peer& peer_;
  const HubOptions options_;
  tosk::MessageCh ch_;
  mutable std::mutex mu_;
  std::vector<HubDevice> devices_;
  bool zigbee_listed_ = true;
  std::size_t next_async_ = 0;
  std::atomic<std::int64_t> pd7_answered_{0};
  std::atomic<std::int64_t> inclusion_requests_{0};
  std::atomic<std::int64_t> all_nodes_answered_{0};
  std::jthread thread_;
};

}  // namespace soak
