// Link cuts: the service reaches the broker through a relay of the soak
// suite (relay.h), which drops the connection: while idle, in the middle of
// the service's large status report (thousands of things) on its way to the
// broker, and in the middle of a large report of all nodes on its way to the
// service; with a reset or an orderly close. After each cut the service must
// connect again and answer a status query with every thing, and take in a
// node report (its subscriptions are back). No crash; it stops cleanly.
#include <fmt/format.h>

#include <thread>

#include "tools/soak/relay.h"
#include "tools/soak/scenario.h"

namespace soak {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

enum class CutKind { kIdle, kMidReply, kMidReport };
constexpr const char* kCutNames[] = {"idle", "mid-reply", "mid-report"};

}  // namespace

Outcome RunLinkCuts(const Settings& settings) {
  Outcome out{"link-cuts", "", std::nullopt, 0};
  Bench bench;
  const int zw = std::max(1, settings.link_devices * 2 / 3);
  const int zigbee = std::max(1, settings.link_devices - zw);
  if (auto st = SetUpBench(bench, "linkcuts", HubOptions{zw, zigbee, 0ms}, ""); !st) {
    out.failure = "set-up: " + st.error().What();
    return out;
  }
  auto relay = Relay::Start(bench.broker->Port());
  if (!relay) {
    out.failure = "relay: " + relay.error().What();
    return out;
  }
  if (auto st = bench.dir->WriteDefaults(fmt::format("tcp://127.0.0.1:{}", (*relay)->Port()));
      !st) {
    out.failure = "set-up: " + st.error().What();
    return out;
  }
  Peer& peer = *bench.peer;
  Hub& hub = *bench.hub;
  auto started = StartService(settings, bench, "service.log");
  if (!started) {
    out.failure = "start: " + started.error().What();
    return out;
  }
  ServiceProcess& svc = **started;
  const std::size_t things = static_cast<std::size_t>(zw + zigbee);
  auto all = [&](const tosk::ToskMessage& r) { return CountThings(r) >= things; };

  // The adapters report until the service has every thing.
  std::size_t reply_bytes = 0;
  {
    const auto until = Clock::now() + kRecoverBound;
    std::optional<tosk::ToskMessage> report;
    while (!report && Clock::now() < until && svc.Alive()) {
      (void)peer.Publish(AdapterEventTopic("zw"), hub.AllNodesReport("zw"));
      (void)peer.Publish(AdapterEventTopic("zigbee"), hub.AllNodesReport("zigbee"));
      report = AwaitStatus(peer, svc, 2s, all, 500ms);
    }
    if (!report) {
      out.failure = Failure("the service never reported all things", &svc);
      return out;
    }
    reply_bytes = report->GetRawObjectValue().size();
  }
  const std::size_t report_bytes = hub.AllNodesReport("zw").GetRawObjectValue().size();

  std::mt19937_64 rng(settings.seed);
  int done = 0;
  int kinds[3] = {0, 0, 0};
  int late_replies = 0;  // replies of a cut query that arrived after all
  Latencies recovery;
  std::int64_t cut_at_min = -1;
  std::int64_t cut_at_max = -1;
  auto fail = [&](const std::string& why) {
    out.failure = Failure(fmt::format("cut {}: {}", done + 1, why), &svc);
  };
  for (int i = 0; i < settings.cuts && !out.failure; ++i) {
    const auto kind = static_cast<CutKind>(i % 3);
    const bool reset = (i / 3) % 2 == 0;
    Relay& r = **relay;
    const std::int64_t cuts_before = r.Cuts();
    const auto t0 = Clock::now();
    if (kind == CutKind::kIdle) {
      r.CutNow(reset);
    } else if (kind == CutKind::kMidReply) {
      // Cut somewhere in the first half of the status report's bytes.
      const std::size_t at = std::uniform_int_distribution<std::size_t>(
          4096, std::max<std::size_t>(8192, reply_bytes / 2))(rng);
      r.ArmCut(Relay::Direction::kToBroker, at, reset);
      auto reply = peer.Ask(kServiceTopic, StatusQuery(), 3s);
      if (reply) ++late_replies;
    } else {
      const std::size_t at = std::uniform_int_distribution<std::size_t>(
          2048, std::max<std::size_t>(4096, report_bytes / 2))(rng);
      r.ArmCut(Relay::Direction::kToService, at, reset);
      (void)peer.Publish(AdapterEventTopic("zw"), hub.AllNodesReport("zw"));
    }
    // The cut itself must have happened.
    const auto cut_until = Clock::now() + 5s;
    while (r.Cuts() == cuts_before && Clock::now() < cut_until) std::this_thread::sleep_for(5ms);
    if (r.Cuts() == cuts_before) {
      r.Disarm();
      fail(fmt::format("the relay saw no {} stream to cut", kCutNames[static_cast<int>(kind)]));
      break;
    }
    if (kind != CutKind::kIdle) {
      const std::int64_t at = r.LastCutAfter();
      cut_at_min = cut_at_min < 0 ? at : std::min(cut_at_min, at);
      cut_at_max = std::max(cut_at_max, at);
    }
    // The service comes back and answers with every thing.
    auto back = AwaitStatus(peer, svc, kRecoverBound, all);
    if (!back) {
      fail(fmt::format("no complete status report after a {} cut",
                       kCutNames[static_cast<int>(kind)]));
      break;
    }
    recovery.Add(Clock::now() - t0);
    // And takes in a node report: its subscriptions are back.
    auto devices = hub.Devices();
    HubDevice node = devices[static_cast<std::size_t>(i) % devices.size()];
    node.status = node.status == "UP" ? "DOWN" : "UP";
    hub.SetStatus(node.adapter, node.address, node.status);
    (void)peer.Publish(AdapterEventTopic(node.adapter), NodeReport(node));
    if (!AwaitStatus(peer, svc, kCheckBound, [&](const tosk::ToskMessage& m) {
          return StatusOf(m, node.address) == node.status;
        })) {
      fail("a node report after the cut was not taken in");
      break;
    }
    ++kinds[static_cast<int>(kind)];
    ++done;
    if (settings.verbose) {
      fmt::print("  cut {} ({}, {}): answering again after {:.2f}s\n", done,
                 kCutNames[static_cast<int>(kind)], reset ? "reset" : "close",
                 std::chrono::duration<double>(Clock::now() - t0).count());
      std::fflush(stdout);
    }
  }
  const bool alive = svc.Alive();
  if (!alive && !out.failure) out.failure = Failure("the service ended by itself", &svc);
  if (alive) {
    auto st = svc.Terminate(10s);
    if (st != 0 && !out.failure) {
      out.failure =
          Failure(fmt::format("the service did not stop cleanly ({})", st.value_or(-1)), &svc);
    }
  }
  const auto peak = bench.watch.Peak();
  out.figures = fmt::format(
      "cuts={}/{} (idle {}, mid-reply {}, mid-report {}) things={} reply={:.0f}KiB "
      "cut-at={}..{}B late-replies={} connections={} relayed to-broker={:.1f}MiB "
      "to-service={:.1f}MiB recovery median={:.2f}s max={:.2f}s crashes={} peak-rss={} threads={}",
      done, settings.cuts, kinds[0], kinds[1], kinds[2], things,
      static_cast<double>(reply_bytes) / 1024.0, cut_at_min, cut_at_max, late_replies,
      (*relay)->Accepted(), static_cast<double>((*relay)->BytesToBroker()) / (1024.0 * 1024.0),
      static_cast<double>((*relay)->BytesToService()) / (1024.0 * 1024.0),
      recovery.Count() ? recovery.Quantile(0.5) / 1000.0 : 0.0, recovery.Max() / 1000.0,
      alive ? 0 : 1, FormatKiB(peak.hwm_ki_b), peak.threads);
  if (out.failure && settings.keep_dirs) bench.dir->Keep();
  return out;
}

}  // namespace soak
