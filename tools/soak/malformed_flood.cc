// Malformed flood: a stream of broken and hostile messages (see malformed.h)
// over every topic the service subscribes to, at a steady rate, while a
// peer asks for the statuses every 20 ms. The service must answer every
// status query within 100 ms throughout, with every thing, grow its memory
// by less than 2 MiB after a warm-up, and survive.
#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <thread>

#include "testing/mqtt_probe.h"
#include "tools/soak/malformed.h"
#include "tools/soak/scenario.h"

namespace soak {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Six Z-Wave and two Zigbee devices: every status report during the flood must count at least 8
// things.
constexpr int kFloodZwDevices = 6;
constexpr int kFloodZigbeeDevices = 2;
constexpr double kLatencyLimitMs = 100;
constexpr std::int64_t kGrowthLimitKiB = 2 * 1024;
constexpr auto kQueryPeriod = 20ms;

// Publishes `count` malformed messages at `rate` a second from a thread of
// its own. The probe numbers its packets with 16 bits and does not wrap, so
// a new probe connection takes over every kPerProbe messages.
constexpr std::int64_t kPerProbe = 50000;

class Flood {
 public:
  Flood(const std::string& uri, Malformed& source, std::int64_t count, int rate)
      : thread_([this, uri, &source, count, rate](std::stop_token st) {
          const auto t0 = Clock::now();
          std::unique_ptr<tosk::MqttProbe> probe;
          for (std::int64_t i = 0; i < count && !st.stop_requested(); ++i) {
            // The first probe connects at i = 0, then a new one every 50000 messages, at 50000,
            // 100000 and so on.
            if (i % kPerProbe == 0) {
              probe.reset();
              auto p = tosk::MqttProbe::Connect(uri, "soak-flood-probe");
              if (!p) {
                // All messages not yet sent count as refused, so a failed connection fails the
                // run.
                refused += count - i;
                break;
              }
              probe = std::move(*p);
            }
            // Each send time is computed from t0, not from the previous send, so delays do not add
            // up: at rate 2000, message 3 is due 1500 µs after t0.
            const auto due = t0 + std::chrono::microseconds(i * 1'000'000 / rate);
            if (auto now = Clock::now(); due > now) std::this_thread::sleep_for(due - now);
            auto m = source.Next();
            if (probe->Publish(m.topic, m.payload)) {
              ++sent;
              ++kinds[m.kind];
              bytes += static_cast<std::int64_t>(m.payload.size() + m.topic.size());
            } else {
              ++refused;
            }
          }
          // Set also when the loop stops early, which ends measure's loop.
          done = true;
        }) {}
  ~Flood() { Stop(); }
  // request_stop ends the loop at its next check. join runs only while the thread is joinable, so
  // a later call, for example from the destructor, does nothing.
  void Stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  std::atomic<std::int64_t> sent{0};
  std::atomic<std::int64_t> refused{0};
  std::atomic<std::int64_t> bytes{0};
  // One counter per malformed kind, indexed by the message's kind.
  std::atomic<std::int64_t> kinds[Malformed::kKindCount] = {};
  std::atomic<bool> done{false};

 private:
  // Declared last, so the counters above are initialized before the thread that updates them
  // starts.
  std::jthread thread_;
};

}  // namespace

Outcome RunMalformedFlood(const Settings& settings) {
  Outcome out{"malformed-flood", "", std::nullopt, 0};
  Bench bench;
  if (auto st =
          SetUpBench(bench, "flood", HubOptions{kFloodZwDevices, kFloodZigbeeDevices, 1s}, "");
      !st) {
    out.failure = "set-up: " + st.error().What();
    return out;
  }
  Peer& peer = *bench.peer;
  auto started = StartService(settings, bench, "service.log");
  if (!started) {
    out.failure = "start: " + started.error().What();
    return out;
  }
  ServiceProcess& svc = **started;
  const std::size_t things = kFloodZwDevices + kFloodZigbeeDevices;
  // A report is complete when it counts at least all 8 things.
  auto all = [&](const tosk::ToskMessage& r) { return CountThings(r) >= things; };
  if (!AwaitStatus(peer, svc, 30s, all)) {
    out.failure = Failure("the service never reported all things", &svc);
    return out;
  }

  Malformed source(settings.seed, "pt:j1/mt:rsp/rt:app/rn:soak-flood/ad:1",
                   settings.huge_reply_topic, settings.flood_kind);
  const std::int64_t total = settings.flood_messages;
  // About a tenth of the messages, at least 4000 but never more than half. For example, 100000
  // gives 10000, 20000 gives 4000, and 6000 gives 3000.
  const std::int64_t warm_up =
      std::min<std::int64_t>(total / 2, std::max<std::int64_t>(4000, total / 10));
  Latencies latency;
  std::int64_t queries = 0;
  std::int64_t unanswered = 0;
  std::int64_t incomplete = 0;

  // Status queries while a flood runs, until it is done.
  auto measure = [&](Flood& flood, bool record) {
    // The loop also ends when the service dies, so a crash does not keep it querying until the
    // flood is done.
    while (!flood.done.load() && svc.Alive()) {
      const auto t0 = Clock::now();
      auto r = peer.Ask(kServiceTopic, StatusQuery(), 2s);
      const auto took = Clock::now() - t0;
      if (record) {
        ++queries;
        if (!r) {
          ++unanswered;
        } else {
          latency.Add(took);
          // Answered queries add to the latency figures even when the report is incomplete.
          if (!all(**r)) ++incomplete;
        }
      }
      // Queries start 20 ms apart while answers are faster than that; a slower answer makes the
      // next query go out at once.
      if (took < kQueryPeriod) std::this_thread::sleep_for(kQueryPeriod - took);
    }
  };

  // Warm-up: the same flood, not measured; then the memory baseline.
  Flood warm(bench.broker->Uri(), source, warm_up, settings.flood_rate);
  measure(warm, false);
  warm.Stop();
  std::this_thread::sleep_for(1s);
  (void)AwaitStatus(peer, svc, 10s, all);
  // Taken after a pause and a complete status, so the baseline follows the warm-up's processing.
  // The window peak read next is discarded.
  const std::int64_t baseline = bench.watch.Last().rss_ki_b;
  (void)bench.watch.TakeWindowPeakRssKiB();

  const auto t0 = Clock::now();
  // The measured flood sends the rest of the total, so both floods together send
  // settings.flood_messages messages.
  Flood flood(bench.broker->Uri(), source, total - warm_up, settings.flood_rate);
  measure(flood, true);
  flood.Stop();
  const double flood_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const std::int64_t window_peak = bench.watch.TakeWindowPeakRssKiB();
  std::this_thread::sleep_for(1s);
  const bool answers_after = AwaitStatus(peer, svc, 10s, all).has_value();
  std::this_thread::sleep_for(200ms);
  const std::int64_t final = bench.watch.Last().rss_ki_b;
  // Compared with 2048 KiB; a growth of exactly 2048 KiB already fails.
  const std::int64_t growth = final - baseline;

  const bool alive = svc.Alive();
  // Checks run in this order and only the first failure is reported: death, no complete status,
  // refused publishes, missed or incomplete queries, latency, then memory.
  if (!alive) {
    out.failure = Failure("the service ended during the flood", &svc);
  } else if (!answers_after) {
    out.failure = Failure("no complete status report after the flood", &svc);
  } else if (flood.refused.load() + warm.refused.load() > 0) {
    out.failure = Failure(fmt::format("{} flood messages were not published",
                                      flood.refused.load() + warm.refused.load()),
                          &svc);
  } else if (unanswered > 0 || incomplete > 0) {
    out.failure =
        Failure(fmt::format("{} status queries unanswered, {} incomplete during the flood",
                            unanswered, incomplete),
                &svc);
  } else if (latency.Max() > kLatencyLimitMs) {
    out.failure = Failure(fmt::format("a status query took {:.1f} ms (limit {:.0f} ms)",
                                      latency.Max(), kLatencyLimitMs),
                          &svc);
  } else if (growth >= kGrowthLimitKiB) {
    out.failure = Failure(fmt::format("memory grew by {} after the warm-up (limit {})",
                                      FormatKiB(growth), FormatKiB(kGrowthLimitKiB)),
                          &svc);
  }
  // Only a live service that passed every check is terminated; any exit status other than 0,
  // including none, is a failure.
  if (alive && !out.failure) {
    auto st = svc.Terminate(10s);
    if (st != 0) {
      out.failure =
          Failure(fmt::format("the service did not stop cleanly ({})", st.value_or(-1)), &svc);
    }
  }
  const auto peak = bench.watch.Peak();
  std::string kinds;
  // Gives for example "a=3,b=5", adding the warm-up and measured counts of each kind.
  for (int k = 0; k < Malformed::kKindCount; ++k) {
    kinds += fmt::format("{}{}={}", k ? "," : "", Malformed::kKinds[k],
                         flood.kinds[k].load() + warm.kinds[k].load());
  }
  // The rate counts only the measured flood's messages over its own duration; the sent, byte and
  // refused totals include the warm-up.
  out.figures = fmt::format(
      "sent={} ({:.1f}MiB; warm-up {}; {}) refused={} rate={:.0f}/s queries sent={} answered={} "
      "incomplete={} latency median={:.1f}ms p99={:.1f}ms max={:.1f}ms rss warm-up={} end={} "
      "growth={:+.2f}MiB "
      "window-peak={} crashes={} peak-rss={} threads={}",
      flood.sent.load() + warm.sent.load(),
      static_cast<double>(flood.bytes.load() + warm.bytes.load()) / (1024.0 * 1024.0), warm_up,
      kinds, flood.refused.load() + warm.refused.load(),
      flood_seconds > 0 ? static_cast<double>(flood.sent.load()) / flood_seconds : 0.0, queries,
      queries - unanswered, incomplete, latency.Quantile(0.5), latency.Quantile(0.99),
      latency.Max(), FormatKiB(baseline), FormatKiB(final), static_cast<double>(growth) / 1024.0,
      FormatKiB(window_peak), alive ? 0 : 1, FormatKiB(peak.hwm_ki_b), peak.threads);
  // Keeps the bench directory only for failed runs, and only when the settings ask for it.
  if (out.failure && settings.keep_dirs) bench.dir->Keep();
  return out;
}

}  // namespace soak
