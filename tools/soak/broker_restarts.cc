// Broker restarts: mosquitto is stopped and started again on the same port
// while a peer keeps asking for the statuses and sending node reports. After
// each restart the service must be connected and subscribed again to every
// topic it had: its command topic answers a status query, the adapters'
// event topic carries a node report into the statuses, the database's
// notification topic brings in an added device, the device event topic
// starts a ghost detection (an inclusion report request to the adapter), and
// the discovery topic answers. No crash; the service stops cleanly at the
// end.
#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "tools/soak/scenario.h"

namespace soak {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kZwDevices = 20;
constexpr int kZigbeeDevices = 10;

// Ghost detections answer fast, so that one per restart fits the bound.
constexpr const char* kDefaults =
    R"(,"ghost_detection":{"ostrel_delay":"100ms","workers":2,"initial_backoff":"10s",)"
    R"("repeated_backoff":"15m0s","final_backoff":"24h0m0s"})";

// The peer's steady load: a status query and a node report every 50 ms.
class Load {
 public:
  Load(Peer& peer, Hub& hub)
      : peer_(peer), hub_(hub), thread_([this](std::stop_token st) { Run(st); }) {}
  ~Load() { Stop(); }
  void Stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  std::atomic<std::int64_t> sent{0};
  std::atomic<std::int64_t> answered{0};
  std::atomic<std::int64_t> reports{0};

 private:
  void Run(std::stop_token st) {
    std::size_t k = 0;
    while (!st.stop_requested()) {
      auto devices = hub_.Devices();
      if (!devices.empty()) {
        // A node of Zigbee: the checks below change Z-Wave nodes only.
        const auto& d = devices[kZwDevices + (k++ % kZigbeeDevices)];
        if (peer_.Publish(AdapterEventTopic(d.adapter), NodeReport(d))) ++reports;
      }
      ++sent;
      if (auto r = peer_.Ask(kServiceTopic, StatusQuery(), 1s); r) ++answered;
      std::this_thread::sleep_for(50ms);
    }
  }
  Peer& peer_;
  Hub& hub_;
  std::jthread thread_;
};

}  // namespace

Outcome RunBrokerRestarts(const Settings& settings) {
  Outcome out{"broker-restarts", "", std::nullopt, 0};
  Bench bench;
  if (auto st =
          SetUpBench(bench, "restarts", HubOptions{kZwDevices, kZigbeeDevices, 1s}, kDefaults);
      !st) {
    out.failure = "set-up: " + st.error().What();
    return out;
  }
  Peer& peer = *bench.peer;
  Hub& hub = *bench.hub;
  for (const auto& t : {AdapterCommandTopic("zw"), std::string("pt:j1/mt:evt/rt:discovery")}) {
    if (auto st = peer.Watch(t); !st) {
      out.failure = "set-up: " + st.error().What();
      return out;
    }
  }
  auto started = StartService(settings, bench, "service.log");
  if (!started) {
    out.failure = "start: " + started.error().What();
    return out;
  }
  ServiceProcess& svc = **started;
  const std::size_t things = kZwDevices + kZigbeeDevices;
  auto all = [&](std::size_t n) {
    return [n](const tosk::ToskMessage& r) { return CountThings(r) >= n; };
  };
  if (!AwaitStatus(peer, svc, kRecoverBound, all(things))) {
    out.failure = Failure("the service never reported all things", &svc);
    return out;
  }

  Load load(peer, hub);
  int done = 0;
  int checks = 0;
  std::size_t expected = things;
  double max_recover = 0;
  double sum_recover = 0;
  auto fail = [&](const std::string& why) {
    out.failure = Failure(fmt::format("restart {}: {}", done + 1, why), &svc);
  };
  for (int i = 0; i < settings.restarts && !out.failure; ++i) {
    const auto t0 = Clock::now();
    if (auto st = bench.broker->Restart(); !st) {
      fail("broker did not start again: " + st.error().What());
      break;
    }
    // 1. The command topic: a status query is answered, with every thing.
    if (!AwaitStatus(peer, svc, kRecoverBound, all(expected))) {
      fail("no status report after the restart");
      break;
    }
    const double recover = std::chrono::duration<double>(Clock::now() - t0).count();
    max_recover = std::max(max_recover, recover);
    sum_recover += recover;
    ++checks;

    // 2. The adapters' event topic: a node report changes a thing's status.
    auto devices = hub.Devices();
    HubDevice node = devices[static_cast<std::size_t>(i) % kZwDevices];
    node.status = node.status == "UP" ? "DOWN" : "UP";
    hub.SetStatus(node.adapter, node.address, node.status);
    (void)peer.Publish(AdapterEventTopic("zw"), NodeReport(node));
    if (!AwaitStatus(peer, svc, kCheckBound, [&](const tosk::ToskMessage& r) {
          return StatusOf(r, node.address) == node.status;
        })) {
      fail("a node report was not taken in (adapter event subscription)");
      break;
    }
    ++checks;

    // 3. The database's notifications: an added device becomes a thing,
    // whose status the adapter's next report of all nodes brings.
    HubDevice added{1000 + i, 1000 + i, "zw", std::to_string(1000 + i), "UP"};
    hub.AddDevice(added);
    (void)peer.Publish(kOstrelEvtTopic, DeviceAdded(added));
    ++expected;
    if (!AwaitStatus(peer, svc, kCheckBound, [&](const tosk::ToskMessage& r) {
          return StatusOf(r, added.address) == "UP";
        })) {
      fail("an added device did not show (database notification subscription)");
      break;
    }
    ++checks;

    // 4. Device events: an event of an unknown node is chased with an
    // inclusion report request to its adapter.
    const std::string ghost = std::to_string(5000 + i);
    peer.Drain();
    auto event =
        tosk::NewStringMessage("evt.sensor.report", "sensor_temp", "21.5", {}, {}, nullptr);
    (void)peer.Publish(DeviceEventTopic(ghost), event);
    auto chased = peer.Next(kCheckBound, [&](const Received& r) {
      auto v = r.message->GetStringValue();
      return r.message->type == "cmd.thing.get_inclusion_report" && v && *v == ghost;
    });
    if (!chased) {
      fail("a ghost's device event was not chased (device event subscription)");
      break;
    }
    ++checks;

    // 5. Discovery.
    auto discovery = peer.Ask(
        "pt:j1/mt:cmd/rt:discovery",
        tosk::NewNullMessage("cmd.discovery.request", "system", {}, {}, nullptr), kCheckBound);
    if (!discovery || (*discovery)->type != "evt.discovery.report") {
      fail("no discovery report (discovery subscription)");
      break;
    }
    ++checks;
    ++done;
    if (settings.verbose) {
      fmt::print("  restart {}: answering again after {:.2f}s\n", done, recover);
      std::fflush(stdout);
    }
  }
  load.Stop();
  const bool alive = svc.Alive();
  int crashes = alive ? 0 : 1;
  if (alive) {
    const auto st = svc.Terminate(10s);
    if (st != 0 && !out.failure) {
      out.failure =
          Failure(fmt::format("the service did not stop cleanly ({})", st.value_or(-1)), &svc);
    }
  } else if (!out.failure) {
    out.failure = Failure("the service ended by itself", &svc);
  }
  const auto peak = bench.watch.Peak();
  out.figures = fmt::format(
      "restarts={}/{} checks={} queries sent={} answered={} node-reports={} "
      "recovery mean={:.2f}s max={:.2f}s inclusion-requests={} crashes={} peak-rss={} "
      "threads={}",
      done, settings.restarts, checks, load.sent.load(), load.answered.load(), load.reports.load(),
      done > 0 ? sum_recover / done : 0.0, max_recover, hub.InclusionRequests(), crashes,
      FormatKiB(peak.hwm_ki_b), peak.threads);
  if (out.failure && settings.keep_dirs) bench.dir->Keep();
  return out;
}

}  // namespace soak
