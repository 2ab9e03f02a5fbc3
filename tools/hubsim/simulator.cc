/*
 * Plays a hub from a fixed device table and six nodes held in memory. The ostrel command topic
 * answers pd7 requests, and the two adapter command topics answer all-nodes requests. Handle turns
 * one received message into replies, Tick emits what timers have made due, and NextWakeup tells
 * the caller when to call Tick next. AnswerPd7 is the only place that arms the announce and ghost
 * timers, and Tick clears each one as it fires. nodes_ is shared by the node reports and by
 * ChangeNode, which walks the nodes round-robin and edits their statuses.
 */
#include "tools/hubsim/simulator.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "tosk/address.h"
#include "tosk/json_reader.h"
#include "tosk/json_writer.h"
#include "tosk/log.h"
#include "tosk/message_json.h"

namespace hubsim {
namespace {

namespace od = simdjson::ondemand;
namespace log = tosk::log;

// Handle compares incoming topics to this exact string, and Subscriptions lists it first.
constexpr const char* kOstrelCmdTopic = "pt:j1/mt:cmd/rt:app/rn:ostrel/ad:1";
// Both the adapter resource names Handle accepts and the order in which Tick sends their all-nodes
// reports; a name added here also needs nodes in InitialNodes.
const std::vector<std::string> kAdapters = {"zw", "zigbee"};

// One device of the database: a service of a node.
struct DeviceEntry {
  int id;
  int thing;
  int room;
  const char* adapter;  // resource name
  // Address and endpoint together form the last segment of the service address, as "2_0" for the
  // wall plug.
  const char* address;  // node address
  const char* endpoint;
  // Used both as the key of the services object and inside the service address.
  const char* service;
  const char* interface;
  const char* name;
  const char* model;
  const char* type;
};

// Eight devices on six things: a wall plug with its meter, a door sensor, a
// thermostat with its temperature sensor and a motion sensor on Z-Wave; a
// dimmable bulb and a climate sensor on Zigbee.
const DeviceEntry kDevices[] = {
    {1, 1, 1, "zw", "2", "0", "out_bin_switch", "cmd.binary.set", "Wall plug", "zw_0086_0003_0060",
     "appliance"},
    {2, 1, 1, "zw", "2", "1", "meter_elec", "evt.meter.report", "Wall plug meter",
     "zw_0086_0003_0060", "meter"},
    {3, 2, 2, "zw", "5", "0", "sensor_contact", "evt.open.report", "Front door",
     "zw_010f_0700_1000", "sensor"},
    {4, 3, 1, "zw", "12", "0", "thermostat", "cmd.setpoint.set", "Living room thermostat",
     "zw_0002_0005_0004", "heating"},
    {5, 3, 1, "zw", "12", "1", "sensor_temp", "evt.sensor.report", "Living room temperature",
     "zw_0002_0005_0004", "sensor"},
    {6, 4, 3, "zw", "17", "0", "sensor_presence", "evt.presence.report", "Hallway motion",
     "zw_010f_0800_1001", "sensor"},
    {7, 5, 1, "zigbee", "6", "1", "out_lvl_switch", "cmd.lvl.set", "Ceiling light",
     "zb_ikea_led1732g11", "light"},
    {8, 6, 2, "zigbee", "9", "1", "sensor_humid", "evt.sensor.report", "Bedroom climate",
     "zb_aqara_wsdcgq11lm", "sensor"},
};

// Fields follow the Node member order: adapter, address, alias, power source, wakeup interval,
// comm tech, status, quality, connection type, and an empty operationability list. The order fixes
// which node ChangeNode touches on each turn.
std::vector<Node> InitialNodes() {
  return {
      {"zw", "2", "Wall plug", "mains", "-1", "zw", "UP", "high", "direct", {}},
      {"zw", "5", "Front door", "battery", "3600", "zw", "SLEEP", "medium", "direct", {}},
      {"zw", "12", "Living room thermostat", "mains", "-1", "zw", "UP", "high", "direct", {}},
      {"zw", "17", "Hallway motion", "battery", "1800", "zw", "DOWN", "low", "indirect", {}},
      {"zigbee", "6", "Ceiling light", "mains", "-1", "zigbee", "UP", "high", "direct", {}},
      {"zigbee", "9", "Bedroom climate", "battery", "3600", "zigbee", "UP", "low", "indirect", {}},
  };
}

std::string AdapterEventTopic(const std::string& adapter) {
  return fmt::format("pt:j1/mt:evt/rt:ad/rn:{}/ad:1", adapter);
}

// The hash is adapter and address joined by a dash, e.g. "zw-12"; status comes from the live node,
// so every report shows ChangeNode's edits.
void WriteNode(tosk::JsonWriter& w, const Node& n) {
  w.BeginObject();
  w.Member("address", n.address);
  w.Member("hash", fmt::format("{}-{}", n.adapter, n.address));
  w.Member("alias", n.alias);
  w.Member("power_source", n.power_source);
  w.Member("wakeup_interval", n.wakeup_interval);
  w.Member("comm_tech", n.comm_tech);
  w.Member("status", n.status);
  w.Key("operationability");
  w.StringArray(n.operationability);
  w.Member("conn_quality", n.quality);
  w.Member("conn_type", n.conn_type);
  w.EndObject();
}

// The next status of a node: mains nodes go UP <-> DOWN; battery nodes
// SLEEP -> UP (awake) -> DOWN -> SLEEP.
std::string NextStatus(const Node& n) {
  // Any battery status other than SLEEP or UP also goes to SLEEP.
  if (n.power_source == "battery") {
    if (n.status == "SLEEP") return "UP";
    if (n.status == "UP") return "DOWN";
    return "SLEEP";
  }
  // For mains nodes any status but UP, SLEEP included, turns into UP.
  return n.status == "UP" ? "DOWN" : "UP";
}

// cmd stays empty when the request has none, which AnswerPd7 treats as a command other than get.
struct Pd7Request {
  std::string cmd;
  std::vector<std::string> components;
};

// The parse fails only for a payload that is not an object, an unreadable member or key, or a cmd
// that is not a string. A param that is not an object, a components value that is not an array,
// and names that are not strings are skipped, and unknown keys are ignored.
tosk::Result<Pd7Request> ReadPd7Request(const tosk::ToskMessage& message) {
  Pd7Request req;
  auto status = message.GetObjectValue([&](od::document& doc) -> tosk::Status {
    od::object obj;
    if (auto err = doc.get_object().get(obj); err) return tosk::Fail(tosk::JsonError(err));
    for (auto member : obj) {
      od::field field;
      if (auto err = std::move(member).get(field); err) return tosk::Fail(tosk::JsonError(err));
      std::string_view key;
      if (auto err = field.unescaped_key().get(key); err) return tosk::Fail(tosk::JsonError(err));
      if (key == "cmd") {
        std::string_view cmd;
        if (auto err = field.value().get_string().get(cmd); err) {
          return tosk::Fail(tosk::JsonError(err));
        }
        req.cmd = std::string(cmd);
      } else if (key == "param") {
        od::object param;
        if (field.value().get_object().get(param)) continue;  // null or another kind
        for (auto p : param) {
          od::field pf;
          if (auto err = std::move(p).get(pf); err) return tosk::Fail(tosk::JsonError(err));
          std::string_view pkey;
          if (auto err = pf.unescaped_key().get(pkey); err) {
            return tosk::Fail(tosk::JsonError(err));
          }
          if (pkey != "components") continue;
          od::array names;
          if (pf.value().get_array().get(names)) continue;
          for (auto n : names) {
            std::string_view name;
            // A zero error code means success, so only string entries are kept:
            // {"components":["device",3]} yields just "device".
            if (!n.get_string().get(name)) req.components.emplace_back(name);
          }
        }
      }
    }
    return tosk::Ok();
  });
  if (!status) return tosk::Fail(status.error());
  return req;
}

}  // namespace

// Only "zw" is renamed; "zigbee" maps to itself.
std::string AdapterService(const std::string& adapter) {
  return adapter == "zw" ? "zwave-ad" : adapter;
}

// next_change_ is set even when the period is zero or less; Tick and NextWakeup ignore it then.
Simulator::Simulator(SimulatorOptions options, Clock::time_point start)
    : options_(options), nodes_(InitialNodes()), next_change_(start + options.node_change_period) {}

std::vector<std::string> Simulator::Subscriptions() {
  std::vector<std::string> topics = {kOstrelCmdTopic};
  // Three topics in all, e.g. pt:j1/mt:cmd/rt:ad/rn:zigbee/ad:1 for the Zigbee adapter.
  for (const auto& a : kAdapters) topics.push_back(fmt::format("pt:j1/mt:cmd/rt:ad/rn:{}/ad:1", a));
  return topics;
}

// Each record has exactly one service. For the wall plug its address is
// /rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:2_0, and the tosk object names the adapter service, so
// "zwave-ad" for every zw device.
std::string Simulator::DevicesJson() {
  tosk::JsonWriter w;
  w.BeginArray();
  for (const auto& d : kDevices) {
    const std::string adapter = d.adapter;
    w.BeginObject();
    w.Key("client");
    w.BeginObject();
    w.Member("name", d.name);
    w.EndObject();
    w.Member("functionality", d.type);
    w.Key("id");
    w.Int(d.id);
    w.Member("model", d.model);
    w.Member("modelAlias", d.name);
    w.Key("room");
    w.Int(d.room);
    w.Key("services");
    w.BeginObject();
    w.Key(d.service);
    w.BeginObject();
    w.Member("addr", fmt::format("/rt:dev/rn:{}/ad:1/sv:{}/ad:{}_{}", adapter, d.service, d.address,
                                 d.endpoint));
    w.Member("enabled", true);
    w.Key("intf");
    w.StringArray({d.interface});
    w.EndObject();
    w.EndObject();
    w.Key("thing");
    w.Int(d.thing);
    w.Key("tosk");
    w.BeginObject();
    w.Member("adapter", AdapterService(adapter));
    w.Member("address", d.address);
    w.Member("adapter_resource", adapter);
    w.Member("adapter_address", "1");
    w.EndObject();
    w.Key("type");
    w.BeginObject();
    w.Member("type", d.type);
    w.EndObject();
    w.EndObject();
  }
  w.EndArray();
  return *w.Finish();
}

// The ostrel topic is checked before any parsing. Any other topic must parse as an address with
// resource type "ad" and a name in kAdapters, or it is only logged.
std::vector<Outgoing> Simulator::Handle(const std::string& topic, const tosk::ToskMessage& message,
                                        Clock::time_point now) {
  std::vector<Outgoing> out;
  if (topic == kOstrelCmdTopic) {
    if (message.type != "cmd.pd7.request") {
      log::Debug("simulated ostrel: message not handled",
                 {log::F("topic", topic), log::F("type", message.type)});
      return out;
    }
    // A nullopt from AnswerPd7 (unreadable request or no resp_to) yields no reply; AnswerPd7 logs
    // the warning itself.
    if (auto reply = AnswerPd7(message, now)) out.push_back(std::move(*reply));
    return out;
  }
  auto addr = tosk::NewAddressFromString(topic);
  if (!addr || addr->resource_type != "ad" ||
      std::find(kAdapters.begin(), kAdapters.end(), addr->resource_name) == kAdapters.end()) {
    log::Debug("simulator: message not handled", {log::F("topic", topic)});
    return out;
  }
  const std::string& adapter = addr->resource_name;
  if (message.type == "cmd.network.get_all_nodes") {
    log::Info("simulated adapter: all nodes report requested", {log::F("adapter", adapter)});
    // The request is passed along with the report, but the report goes to the adapter event topic,
    // not to a resp_to.
    out.push_back(AllNodesReport(adapter, &message));
  } else if (message.type == "cmd.thing.get_inclusion_report") {
    auto address = message.GetStringValue();
    // A request without a string value is logged with an empty address, which matches no node, so
    // known is false.
    const std::string a = address ? *address : std::string();
    const bool known = std::any_of(nodes_.begin(), nodes_.end(), [&](const Node& n) {
      return n.adapter == adapter && n.address == a;
    });
    // Inclusion requests only get logged; no reply is returned for them.
    log::Info("simulated adapter: inclusion report requested",
              {log::F("adapter", adapter), log::F("address", a), log::F("known", known)});
  } else {
    log::Debug("simulated adapter: message not handled",
               {log::F("adapter", adapter), log::F("type", message.type)});
  }
  return out;
}

// Writes errors, cmd, param, requestId and success, and success is true only for cmd "get".
// Example: a get naming ["room"] gets an empty param and arms no timer. A get with no components,
// or one naming "device", carries the device list and schedules the announcements.
std::optional<Outgoing> Simulator::AnswerPd7(const tosk::ToskMessage& request,
                                             Clock::time_point now) {
  auto req = ReadPd7Request(request);
  if (!req) {
    log::Warn("simulated ostrel: unreadable pd7 request", {log::Err(req.error())});
    return std::nullopt;
  }
  // Checked after parsing, so an unreadable request is reported as such even when it also lacks
  // resp_to.
  if (request.response_to_topic.empty()) {
    log::Warn("simulated ostrel: pd7 request without resp_to, not answered",
              {log::F("source", request.source)});
    return std::nullopt;
  }
  tosk::JsonWriter w;
  w.BeginObject();
  w.Key("errors");
  const bool get = req->cmd == "get";
  if (get) {
    w.Null();
  } else {
    w.String("the simulated hub changes nothing");
  }
  w.Member("cmd", req->cmd);
  w.Key("param");
  w.BeginObject();
  const bool devices =
      req->components.empty() ||
      std::find(req->components.begin(), req->components.end(), "device") != req->components.end();
  if (get && devices) {
    w.Key("device");
    w.Raw(DevicesJson());
  }
  w.EndObject();
  w.Key("requestId");
  w.Null();
  w.Member("success", get);
  w.EndObject();
  auto text = w.Finish();
  auto reply =
      tosk::NewObjectMessage("evt.pd7.response", "ostrel", tosk::RawJson{*text}, {}, {}, &request);
  reply.source = "ostrel";
  log::Info("simulated ostrel: pd7 request answered",
            {log::F("cmd", req->cmd), log::F("devices", get && devices)});
  if (get && devices) {
    // Overwritten by each device list, so several lists in a row give one round of reports, one
    // delay after the last.
    announce_at_ = now + options_.announce_delay;
    // ghost_scheduled_ is never reset, so the ghost event is sent at most once per simulator, even
    // after ghost_at_ has fired.
    if (options_.ghost && !ghost_scheduled_) {
      ghost_scheduled_ = true;
      ghost_at_ = now + options_.ghost_delay;
    }
  }
  // Goes to the request's resp_to, with the reply's source set to ostrel.
  return Outgoing{request.response_to_topic, std::move(reply)};
}

Outgoing Simulator::AllNodesReport(const std::string& adapter,
                                   const tosk::ToskMessage* request) const {
  tosk::JsonWriter w;
  w.BeginArray();
  // Only nodes of the given adapter: four for "zw", two for "zigbee"; an unknown adapter gets an
  // empty array.
  for (const auto& n : nodes_) {
    if (n.adapter == adapter) WriteNode(w, n);
  }
  w.EndArray();
  auto msg = tosk::NewObjectMessage("evt.network.all_nodes_report", AdapterService(adapter),
                                    tosk::RawJson{*w.Finish()}, {}, {}, request);
  msg.source = adapter;
  return Outgoing{AdapterEventTopic(adapter), std::move(msg)};
}

Outgoing Simulator::ChangeNode() {
  // Round-robin over nodes_. The first call moves "zw" node 2 from UP to DOWN, the second moves
  // "zw" node 5 from SLEEP to UP, and the seventh comes back to node 2. changes_ only grows.
  Node& n = nodes_[changes_++ % nodes_.size()];
  n.status = NextStatus(n);
  log::Info(
      "simulated adapter: node status changed",
      {log::F("adapter", n.adapter), log::F("address", n.address), log::F("status", n.status)});
  tosk::JsonWriter w;
  WriteNode(w, n);
  // No request is passed, so the node report answers no message.
  auto msg = tosk::NewObjectMessage("evt.network.node_report", AdapterService(n.adapter),
                                    tosk::RawJson{*w.Finish()}, {}, {}, nullptr);
  msg.source = n.adapter;
  return Outgoing{AdapterEventTopic(n.adapter), std::move(msg)};
}

// Due timers fire in the order adapter reports, ghost event, node change, and one call makes at
// most one node change.
std::vector<Outgoing> Simulator::Tick(Clock::time_point now) {
  std::vector<Outgoing> out;
  if (announce_at_ && now >= *announce_at_) {
    // Reset before sending, so a later Tick does not repeat the reports unless AnswerPd7 arms the
    // timer again.
    announce_at_.reset();
    for (const auto& a : kAdapters) out.push_back(AllNodesReport(a, nullptr));
  }
  if (ghost_at_ && now >= *ghost_at_) {
    ghost_at_.reset();
    // A zw presence event sent on kGhostTopic, whose address 23_0 matches no device in kDevices.
    auto event = tosk::NewMessage(
        {.type = "evt.presence.report", .service = "sensor_presence", .value = true});
    event.source = "zw";
    log::Info("simulator: device event from a node the database lacks",
              {log::F("topic", kGhostTopic)});
    out.push_back(Outgoing{kGhostTopic, std::move(event)});
  }
  // Example with a 4 s period: a change is due at t+4, and a Tick at t+20 makes one change and
  // moves the due time to t+8. That is already past, so it becomes t+24 instead of firing four
  // more changes on the next calls.
  if (options_.node_change_period.count() > 0 && now >= next_change_) {
    out.push_back(ChangeNode());
    next_change_ += options_.node_change_period;
    // After a long pause (a suspended process) go on from now, not in a burst.
    if (next_change_ <= now) next_change_ = now + options_.node_change_period;
  }
  return out;
}

Simulator::Clock::time_point Simulator::NextWakeup() const {
  // Staying at max means nothing is scheduled: no pending announcement or ghost, and node changes
  // turned off.
  auto next = Clock::time_point::max();
  if (announce_at_) next = std::min(next, *announce_at_);
  if (ghost_at_) next = std::min(next, *ghost_at_);
  if (options_.node_change_period.count() > 0) next = std::min(next, next_change_);
  return next;
}

}  // namespace hubsim
