/*
 * Plays the device database and the zw and zigbee adapters on a peer's transport. Start routes the
 * database command topic and both adapter command topics to the hub's own channel and subscribes
 * to them. A thread then takes commands from that channel and, when a report period is set,
 * publishes reports on each period. The device list and the Zigbee listing flag are shared with
 * callers under a mutex, so tests can change statuses or add devices while the thread answers.
 */
#include "tools/soak/hub.h"

#include <fmt/format.h>

#include <algorithm>

#include "tosk/json_writer.h"
#include "tosk/log.h"

namespace soak {
namespace {

using namespace std::chrono_literals;

// In message service fields, "zw" becomes "zwave-ad"; any other adapter keeps its resource name.
std::string AdapterService(const std::string& adapter) {
  return adapter == "zw" ? "zwave-ad" : adapter;
}

}  // namespace

std::string AdapterEventTopic(const std::string& adapter) {
  return fmt::format("pt:j1/mt:evt/rt:ad/rn:{}/ad:1", adapter);
}

std::string AdapterCommandTopic(const std::string& adapter) {
  return fmt::format("pt:j1/mt:cmd/rt:ad/rn:{}/ad:1", adapter);
}

// One entry of the database's device list: its id, thing and name, a single sensor_temp service
// addressed by adapter and node address, and its adapter fields.
std::string DeviceJson(const HubDevice& d) {
  tosk::JsonWriter w;
  w.BeginObject();
  w.Key("id");
  w.Int(d.id);
  w.Key("thing");
  w.Int(d.thing);
  w.Key("client");
  w.BeginObject();
  w.Member("name", fmt::format("Device {}", d.id));
  w.EndObject();
  w.Key("services");
  w.BeginObject();
  w.Key("sensor_temp");
  w.BeginObject();
  w.Member("addr", fmt::format("/rt:dev/rn:{}/ad:1/sv:sensor_temp/ad:{}_0", d.adapter, d.address));
  w.Member("enabled", true);
  w.EndObject();
  w.EndObject();
  w.Key("tosk");
  w.BeginObject();
  w.Member("adapter", AdapterService(d.adapter));
  w.Member("address", d.address);
  w.Member("adapter_resource", d.adapter);
  w.Member("adapter_address", "1");
  w.EndObject();
  w.EndObject();
  return *w.Finish();
}

std::string NodeJson(const HubDevice& d) {
  tosk::JsonWriter w;
  w.BeginObject();
  w.Member("address", d.address);
  w.Member("status", d.status);
  w.Member("power_source", "mains");
  w.Member("conn_quality", "high");
  w.Member("conn_type", "direct");
  w.EndObject();
  return *w.Finish();
}

// If a subscription fails, the returned error destroys the hub, whose destructor unregisters the
// channel again; the thread has not started then.
tosk::Result<std::unique_ptr<Hub>> Hub::Start(Peer& peer, HubOptions options) {
  std::unique_ptr<Hub> h(new Hub(peer, options));
  const std::vector<std::string> topics = {kOstrelCmdTopic, AdapterCommandTopic("zw"),
                                           AdapterCommandTopic("zigbee")};
  peer.Transport().RegisterChannel(
      "soak-hub", h->ch_,
      [topics](const std::string& topic, const tosk::Address&, const tosk::ToskMessage*) {
        return std::find(topics.begin(), topics.end(), topic) != topics.end();
      });
  for (const auto& t : topics) {
    if (auto s = peer.Transport().Subscribe(t); !s) return tosk::Fail(s.error());
  }
  Hub* self = h.get();
  // The thread starts only once every topic is subscribed; self stays valid because the destructor
  // joins the thread first.
  h->thread_ = std::jthread([self](std::stop_token st) { self->Loop(st); });
  return h;
}

// Ids and things count from 1, Z-Wave nodes first, and each address is id + 1: 2 zw and 1 zigbee
// give zw addresses "2" and "3" and zigbee "4".
Hub::Hub(Peer& peer, HubOptions options)
    : peer_(peer), options_(options), ch_(tosk::NewMessageCh(1000)) {
  int id = 1;
  for (int i = 0; i < options.zw_nodes; ++i, ++id) {
    devices_.push_back(HubDevice{id, id, "zw", std::to_string(id + 1), "UP"});
  }
  for (int i = 0; i < options.zigbee_nodes; ++i, ++id) {
    devices_.push_back(HubDevice{id, id, "zigbee", std::to_string(id + 1), "UP"});
  }
}

// Joining before unregistering keeps Loop from receiving on a channel the transport no longer
// feeds.
Hub::~Hub() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  peer_.Transport().UnregisterChannel("soak-hub");
}

std::vector<HubDevice> Hub::Devices() const {
  std::lock_guard lk(mu_);
  return devices_;
}

void Hub::AddDevice(HubDevice d) {
  std::lock_guard lk(mu_);
  devices_.push_back(std::move(d));
}

void Hub::SetZigbeeListed(bool listed) {
  std::lock_guard lk(mu_);
  zigbee_listed_ = listed;
}

// Every device that matches both adapter and address is changed; if none matches, nothing changes.
void Hub::SetStatus(const std::string& adapter, const std::string& address,
                    const std::string& status) {
  std::lock_guard lk(mu_);
  for (auto& d : devices_) {
    if (d.adapter == adapter && d.address == address) d.status = status;
  }
}

// The adapter's nodes form a JSON array, which is "[]" when it has none.
tosk::ToskMessage Hub::AllNodesReport(const std::string& adapter) const {
  std::string text = "[";
  {
    std::lock_guard lk(mu_);
    bool first = true;
    for (const auto& d : devices_) {
      if (d.adapter != adapter) continue;
      if (!first) text += ',';
      first = false;
      text += NodeJson(d);
    }
  }
  text += ']';
  auto m = tosk::NewObjectMessage("evt.network.all_nodes_report", AdapterService(adapter),
                                  tosk::RawJson{std::move(text)}, {}, {}, nullptr);
  m.source = adapter;
  return m;
}

// With a positive period, each wait lasts until the next report, between 1 ms and 200 ms. For
// example, 300 ms left gives 200 ms, and 0.4 ms left rounds to 0 and becomes 1 ms. With a zero
// period, the loop only answers commands.
void Hub::Loop(std::stop_token st) {
  auto next_report = std::chrono::steady_clock::now() + options_.report_period;
  while (!st.stop_requested()) {
    auto wait = 200ms;
    if (options_.report_period.count() > 0) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= next_report) {
        ReportOnce();
        // The next report counts from now, so a late report pushes the later ones back.
        next_report = now + options_.report_period;
      }
      wait = std::min<std::chrono::milliseconds>(
          wait, std::chrono::duration_cast<std::chrono::milliseconds>(next_report - now));
      if (wait.count() < 1) wait = 1ms;
    }
    auto m = ch_->RecvFor(wait, st);
    if (m && m->payload) Handle(*m);
  }
}

// Each period sends the full Z-Wave report and one Zigbee node report, taken round robin: with
// three Zigbee nodes, the first, second, third, then the first again. The node is copied under the
// lock and published after it is released.
void Hub::ReportOnce() {
  (void)peer_.Publish(AdapterEventTopic("zw"), AllNodesReport("zw"));
  HubDevice node;
  {
    std::lock_guard lk(mu_);
    std::vector<const HubDevice*> zigbee;
    for (const auto& d : devices_) {
      if (d.adapter == "zigbee") zigbee.push_back(&d);
    }
    if (zigbee.empty()) return;
    node = *zigbee[next_async_++ % zigbee.size()];
  }
  auto m = tosk::NewObjectMessage("evt.network.node_report", "zigbee",
                                  tosk::RawJson{NodeJson(node)}, {}, {}, nullptr);
  m.source = "zigbee";
  (void)peer_.Publish(AdapterEventTopic("zigbee"), std::move(m));
}

// On the database topic, a pd7 request gets the device list on its reply topic, without Zigbee
// devices unless they are listed. On an adapter topic, the adapter is the address's resource name.
void Hub::Handle(const tosk::Message& m) {
  const tosk::ToskMessage& msg = *m.payload;
  if (m.topic == kOstrelCmdTopic) {
    if (msg.type != "cmd.pd7.request" || msg.response_to_topic.empty()) return;
    std::string devices = "[";
    {
      std::lock_guard lk(mu_);
      bool first = true;
      for (const auto& d : devices_) {
        if (d.adapter == "zigbee" && !zigbee_listed_) continue;
        if (!first) devices += ',';
        first = false;
        devices += DeviceJson(d);
      }
    }
    devices += ']';
    const std::string value = R"({"errors":null,"cmd":"get","param":{"device":)" + devices +
                              R"(},"requestId":null,"success":true})";
    auto reply =
        tosk::NewObjectMessage("evt.pd7.response", "ostrel", tosk::RawJson{value}, {}, {}, &msg);
    reply.source = "ostrel";
    // The counter counts only replies whose publish succeeded.
    if (peer_.Publish(msg.response_to_topic, std::move(reply))) ++pd7_answered_;
    return;
  }
  const std::string adapter = m.addr ? m.addr->resource_name : std::string();
  if (msg.type == "cmd.network.get_all_nodes") {
    auto report = AllNodesReport(adapter);
    // The request's uid goes back as the correlation id, so the requester can match the report to
    // its request.
    report.correlation_id = msg.uid;
    if (peer_.Publish(AdapterEventTopic(adapter), std::move(report))) ++all_nodes_answered_;
  } else if (msg.type == "cmd.thing.get_inclusion_report") {
    // Inclusion report requests get no answer; they are only counted.
    ++inclusion_requests_;
  }
}

}  // namespace soak
