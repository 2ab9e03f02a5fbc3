/*
 * Drives one benchmark: Start sets up a test broker with two status queriers (QoS 0 and 1), a load
 * publisher, a broker statistics reader and a scratch directory, and each Run builds a simulated
 * home, starts the service and bare clients beside it, and measures both. Run's steps go in a
 * fixed order: start time, memory, idle CPU and wake-ups, status round trips, the highest lossless
 * node-report rate, CPU per report, then change-event delay. Each figure is set in a Figures, or
 * set to none when it could not be measured, and failures add notes. slow_start_ and marks_ carry
 * over from one Run to the next.
 */
#include "tools/loadbench/bench_run.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "tools/loadbench/change_watch.h"
#include "tools/loadbench/proc_stats.h"
#include "tools/loadbench/stats.h"
#include "tools/soak/hub.h"
#include "tools/soak/peer.h"
#include "tools/soak/service_process.h"
#include "tosk/message.h"

namespace loadbench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kHost = "127.0.0.1";
// Queries the service must have answered in a full run before svc.uss.q1000 is read; the warm-ups
// and the first ten count towards it.
constexpr int kQueriesInAll = 1000;
// A start that takes longer than this makes later runs skip the start measurement.
constexpr double kSlowStartMs = 10000;

double MsSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::optional<double> ToDouble(std::optional<std::int64_t> v) {
  if (!v) return std::nullopt;
  return static_cast<double>(*v);
}

// How often the transport's overload warning appears in a service log.
std::size_t QueueFullWarnings(const std::string& log) {
  // Counts every match, searching on from one past each; comparing the count before and after a
  // trial shows whether new warnings came.
  std::size_t n = 0;
  for (auto at = log.find("queue is full"); at != std::string::npos;
       at = log.find("queue is full", at + 1)) {
    ++n;
  }
  return n;
}

// The mark goes into conn_quality so that the service's status answer can later be searched for
// reports of one trial; adapter "zw" is given the service "zwave-ad". A serialization failure
// gives an empty payload.
std::string NodeReportPayload(const soak::HubDevice& d, const std::string& mark,
                              const std::string& status = "UP") {
  const std::string value = fmt::format(
      R"({{"address":"{}","status":"{}","power_source":"mains","conn_quality":"{}","conn_type":"direct"}})",
      d.address, status, mark);
  auto m =
      tosk::NewObjectMessage("evt.network.node_report", d.adapter == "zw" ? "zwave-ad" : d.adapter,
                             tosk::RawJson{value}, {}, {}, nullptr);
  m.source = d.adapter;
  auto text = m.SerializeToJson();
  return text ? *text : std::string();
}

// `n` node reports in rounds over `devices`, marked `mark`; on `topic`, or
// on each device's adapter event topic when `topic` is empty.
std::vector<Publication> NodeReports(const std::vector<soak::HubDevice>& devices, std::int64_t n,
                                     const std::string& mark, const std::string& topic) {
  std::vector<Publication> out;
  // No devices gives no reports, which also keeps the modulo below from dividing by zero.
  if (devices.empty()) return out;
  out.reserve(static_cast<std::size_t>(n));
  // Start where the last round ends on the last device, so that the last
  // reports cover as many devices as they can.
  const auto size = static_cast<std::int64_t>(devices.size());
  // Example: 3 devices and 5 reports give first = (3 - 2) % 3 = 1, so devices 1, 2, 0, 1, 2; the
  // last three reports cover all three devices. When n is a multiple of the size, first is 0.
  const std::int64_t first = ((size - n % size) % size);
  for (std::int64_t i = 0; i < n; ++i) {
    const auto& d = devices[static_cast<std::size_t>((first + i) % size)];
    out.push_back(Publication{topic.empty() ? soak::AdapterEventTopic(d.adapter) : topic,
                              NodeReportPayload(d, mark)});
  }
  return out;
}

// A change report of `d` as the service sends it (one entry, the thing
// going "DOWN"), with a correlation id for the bare client's reply template.
std::string ChangeReportLike(const soak::HubDevice& d) {
  // The thing, address, device id and adapter come from `d`, so the message is the size of a real
  // change report of that device.
  const std::string value = fmt::format(
      R"({{"changes":[{{"thing_id":"{}","thing_address":"{}","device_ids":["{}"],)"
      R"("adapter_name":"{}","adapter_service":"{}","power_source":"mains","wakeup_interval":"",)"
      R"("comm_tech":"","conn_status":"DOWN","conn_quality":"high","conn_type":"direct",)"
      R"("operationability":[],"previous_conn_status":"UP",)"
      R"("changed_at":"2026-12-17T23:59:01.123Z","cause":"node_report"}}]}})",
      d.thing, d.address, d.id, d.adapter, d.adapter == "zw" ? "zwave-ad" : d.adapter);
  auto m = tosk::NewObjectMessage("evt.device_status.change_report", "vardel", tosk::RawJson{value},
                                  {}, {}, nullptr);
  m.source = "vardel";
  // Gives the message a correlation id field, as the service's change reports carry one.
  m.correlation_id = "00000000-0000-0000-0000-000000000000";
  auto text = m.SerializeToJson();
  return text ? *text : std::string();
}

}  // namespace

// The simulated home of a run; adapters counts the adapters with at least one node, so 0, 1 or 2.
struct BenchRun::Home {
  std::unique_ptr<soak::Peer> peer;
  std::unique_ptr<soak::Hub> hub;
  std::vector<soak::HubDevice> devices;
  int adapters = 0;
  // Releases the hub before the peer it was started on.
  ~Home() {
    hub.reset();
    peer.reset();
  }
};

// A started service with its own directory; started is taken just before the process starts, so
// start figures include process start-up.
struct BenchRun::Service {
  std::optional<soak::ServiceDir> dir;
  std::unique_ptr<soak::ServiceProcess> process;
  Clock::time_point started;
  ~Service() {
    if (process) process->Terminate(3s);
  }
  // False when no process was started.
  bool Alive() { return process && process->Alive(); }
};

// Any client that fails to connect ends Start with that error, and the partly built object is
// destroyed.
tosk::Result<std::unique_ptr<BenchRun>> BenchRun::Start(BenchSettings settings) {
  std::unique_ptr<BenchRun> b(new BenchRun());
  b->s_ = std::move(settings);
  // mosquitto's own queue limits, as on a hub; Nagle's algorithm off on its
  // client sockets, as the hub's other services have it (otherwise the
  // broker's small writes wait for its clients' delayed acknowledgements and
  // every round trip, the bare client's too, takes some 40 ms); statistics
  // ($SYS) every second, read for messages the broker dropped.
  auto broker = tosk::TestBroker::Start(
      {.extra_config = "sys_interval 1\nset_tcp_nodelay true\nlog_type error\nlog_type warning\n",
       .default_queue_limits = true});
  if (!broker) return tosk::Fail(broker.error());
  b->broker_ = std::move(*broker);
  const int port = b->broker_->Port();
  auto q0 = Querier::Connect(kHost, port, "loadbench-q0", 0);
  if (!q0) return tosk::Fail(q0.error());
  b->q0_ = std::move(*q0);
  auto q1 = Querier::Connect(kHost, port, "loadbench-q1", 1);
  if (!q1) return tosk::Fail(q1.error());
  b->q1_ = std::move(*q1);
  auto pub = Publisher::Connect(kHost, port, "loadbench-load");
  if (!pub) return tosk::Fail(pub.error());
  b->publisher_ = std::move(*pub);
  auto stats = BrokerStats::Connect(kHost, port);
  if (!stats) return tosk::Fail(stats.error());
  b->stats_ = std::move(*stats);
  auto dir = soak::ServiceDir::Make("vardel-loadbench");
  if (!dir) return tosk::Fail(dir.error());
  b->scratch_ = dir->Root();
  // Stops the ServiceDir from removing the directory when `dir` goes out of scope here; scratch_
  // keeps its path.
  dir->Keep();  // removed by the destructor (unless kept)
  return b;
}

BenchRun::~BenchRun() {
  // An empty scratch_ means Start failed before making the directory; the error_code form of
  // remove_all reports failure without throwing.
  if (!scratch_.empty() && !s_.keep_dirs) {
    std::error_code ec;
    std::filesystem::remove_all(scratch_, ec);
  }
}

namespace {

// Why a process is gone, for a note; empty while it runs.
std::string Ended(soak::ServiceProcess& p) {
  // The status is -1 when none is known; the tail of the log shows why it ended.
  if (p.Alive()) return "";
  return fmt::format(" (it ended with status {}: {})", p.ExitStatus().value_or(-1), p.LogTail(300));
}

}  // namespace

void BenchRun::Log(const std::string& line) const {
  if (!s_.verbose) return;
  // Flushed at once so lines show while long waits run.
  std::fprintf(stderr, "  %s\n", line.c_str());
  std::fflush(stderr);
}

// Returns null after adding a note when the peer or the hub cannot start.
std::unique_ptr<BenchRun::Home> BenchRun::MakeHome(int devices, const std::string& name,
                                                   Figures& f) {
  auto home = std::make_unique<Home>();
  auto peer = soak::Peer::Connect(broker_->Uri(), name);
  if (!peer) {
    f.notes.push_back("hub: " + peer.error().What());
    return nullptr;
  }
  home->peer = std::move(*peer);
  soak::HubOptions o;
  // Odd counts give the extra node to zigbee: 5 devices make 2 zw and 3 zigbee nodes.
  o.zw_nodes = devices / 2;
  o.zigbee_nodes = devices - devices / 2;
  home->adapters = (o.zw_nodes > 0) + (o.zigbee_nodes > 0);
  auto hub = soak::Hub::Start(*home->peer, o);
  if (!hub) {
    f.notes.push_back("hub: " + hub.error().What());
    return nullptr;
  }
  home->hub = std::move(*hub);
  home->devices = home->hub->Devices();
  return home;
}

// Each start gets a fresh directory with default settings pointing at the test broker; on any
// failure a note is added and null returned.
std::unique_ptr<BenchRun::Service> BenchRun::StartService(Figures& f, const std::string& what) {
  auto svc = std::make_unique<Service>();
  auto dir = soak::ServiceDir::Make("vardel-loadbench-" + what);
  if (!dir) {
    f.notes.push_back(what + ": " + dir.error().What());
    return nullptr;
  }
  svc->dir.emplace(std::move(*dir));
  if (s_.keep_dirs) svc->dir->Keep();
  if (auto st = svc->dir->WriteDefaults(broker_->Uri()); !st) {
    f.notes.push_back(what + ": " + st.error().What());
    return nullptr;
  }
  svc->started = Clock::now();
  auto p = soak::ServiceProcess::Start(s_.vardel, *svc->dir, svc->dir->Root() + "/vardel.log");
  if (!p) {
    f.notes.push_back(what + ": " + p.error().What());
    return nullptr;
  }
  svc->process = std::move(*p);
  Log(fmt::format("{}: service pid {} in {}", what, svc->process->Pid(), svc->dir->Root()));
  return svc;
}

std::unique_ptr<BareProcess> BenchRun::StartBare(const std::string& name,
                                                 const std::string& reply_file, Figures& f) {
  // The bare client's log goes to the scratch directory under its client name.
  auto b = BareProcess::Start(s_.bare, broker_->Port(), name, reply_file,
                              scratch_ + "/" + name + ".log");
  if (!b) {
    f.notes.push_back(name + ": " + b.error().What());
    return nullptr;
  }
  return std::move(*b);
}

// Memory of a service whose home has no devices: it is read after the hub has answered the service
// at least once, as counted by Pd7Answered, and a settling pause.
void BenchRun::MeasureEmptyHome(Figures& f, int run) {
  auto home = MakeHome(0, fmt::format("loadbench-empty-{}", run), f);
  if (!home) return f.Set("svc.uss.empty", std::nullopt);
  auto svc = StartService(f, "empty");
  if (!svc) return f.Set("svc.uss.empty", std::nullopt);
  const auto until = Clock::now() + s_.start_bound;
  // Polls every 5 ms and gives up at the start bound or when the service exits.
  while (home->hub->Pd7Answered() < 1 && Clock::now() < until && svc->Alive()) {
    std::this_thread::sleep_for(5ms);
  }
  if (home->hub->Pd7Answered() < 1) {
    f.notes.push_back("empty home: the service never asked for its devices" + Ended(*svc->process));
    return f.Set("svc.uss.empty", std::nullopt);
  }
  std::this_thread::sleep_for(s_.settle);
  f.Set("svc.uss.empty", ToDouble(ReadUssKiB(svc->process->Pid())));
}

// Reads the idle bare client's memory, then, for a positive window, CPU time and voluntary
// switches of the service and the bare client over the same window.
void BenchRun::MeasureIdle(Figures& f, Service& svc, const std::string& bare_name,
                           std::chrono::seconds window) {
  auto bare = StartBare(bare_name, "", f);
  if (!bare || !bare->WaitReady(10s)) {
    f.notes.push_back("idle bare client not ready");
    f.Set("bare.uss.idle", std::nullopt);
    return;
  }
  std::this_thread::sleep_for(s_.settle);
  f.Set("bare.uss.idle", ToDouble(ReadUssKiB(bare->Pid())));
  // A zero window measures only the bare client's memory.
  if (window.count() <= 0) return;
  // Index 0 is the service and index 1 the bare client, for pids, names and the readings.
  const pid_t pids[2] = {svc.process->Pid(), bare->Pid()};
  const char* names[2] = {"svc", "bare"};
  std::optional<std::int64_t> cpu0[2];
  std::optional<ThreadSwitches> vcs0[2];
  for (int i = 0; i < 2; ++i) {
    cpu0[i] = ReadCpuMs(pids[i]);
    vcs0[i] = ReadThreadSwitches(pids[i]);
  }
  Log(fmt::format("idle window of {} s", window.count()));
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(window);
  // The measured time is used rather than the window, so a longer sleep does not inflate the
  // rates. Example: 120 ms of CPU over 30 s gives 120 / 0.5 = 240 ms a minute.
  const double minutes = std::chrono::duration<double>(Clock::now() - t0).count() / 60.0;
  for (int i = 0; i < 2; ++i) {
    const auto cpu1 = ReadCpuMs(pids[i]);
    const auto vcs1 = ReadThreadSwitches(pids[i]);
    const std::string k = names[i];
    f.Set(k + ".idle.cpu",
          cpu0[i] && cpu1 ? std::optional<double>(static_cast<double>(*cpu1 - *cpu0[i]) / minutes)
                          : std::nullopt);
    f.Set(k + ".idle.wakeups",
          vcs0[i] && vcs1 ? std::optional<double>(
                                static_cast<double>(SwitchesBetween(*vcs0[i], *vcs1)) / minutes)
                          : std::nullopt);
    f.Set(k + ".idle.threads", ToDouble(ReadThreads(pids[i])));
  }
}

// Four cases, QoS 1 before QoS 0, each asking the service and then the bare client; keys look like
// svc.q1.median.50 for 50 devices.
void BenchRun::MeasureRoundTrips(Figures& f, int devices, const std::string& bare_topic) {
  struct Case {
    Querier* q;
    const char* who;
    std::string topic;
  };
  const std::vector<Case> cases = {{q1_.get(), "svc", soak::kServiceTopic},
                                   {q1_.get(), "bare", bare_topic},
                                   {q0_.get(), "svc", soak::kServiceTopic},
                                   {q0_.get(), "bare", bare_topic}};
  for (const auto& c : cases) {
    const auto r =
        c.q->Measure(c.topic, s_.warmup_queries, s_.queries, s_.query_budget, s_.answer_timeout);
    // Only the service's queries count, warm-ups included, towards the top-up to kQueriesInAll.
    if (std::string(c.who) == "svc") service_queries_ += s_.warmup_queries + r.asked;
    const std::string k = fmt::format("{}.q{}.", c.who, c.q->Qos());
    const std::string h = fmt::format(".{}", devices);
    f.Set(k + "median" + h, Median(r.ms));
    f.Set(k + "p99" + h, Quantile(r.ms, 0.99));
    Log(fmt::format("{} QoS {}: {} of {} answered, median {:.3f} ms, p99 {:.3f} ms", c.who,
                    c.q->Qos(), r.ms.size(), r.asked, Median(r.ms).value_or(-1),
                    Quantile(r.ms, 0.99).value_or(-1)));
  }
}

// Finds, for the service and for the bare client, the highest report rate at which none is lost,
// then CPU per 10,000 reports at s_.cpu_rate.
void BenchRun::MeasureNodeReports(Figures& f, Home& home, Service& svc, BareProcess& bare) {
  const auto size = static_cast<std::int64_t>(home.devices.size());
  const auto alive = [&svc] { return svc.Alive(); };
  // The broker's dropped count before a service trial; read again after the
  // bare client's trials (its losses count there too).
  std::optional<std::int64_t> dropped;
  bool dropped_stale = true;

  // One trial of `n` reports at `rate` to the service; whether none was lost.
  auto service_trial = [&](double rate, std::int64_t n, PublishResult* out) {
    // A fresh mark for each trial keeps reports of earlier trials from counting.
    const std::string mark = fmt::format("lb{}", ++marks_);
    const auto reports = NodeReports(home.devices, n, mark, "");
    // The service's answer shows each device once, so it can hold at most `size` marked entries;
    // 2000 reports over 50 devices expect 50.
    const std::int64_t expected = std::min(n, size);
    const std::size_t warnings = QueueFullWarnings(svc.process->Log());
    // After a bare trial the baseline is read afresh; after a service trial the previous trial's
    // closing reading serves.
    if (dropped_stale) dropped = stats_->DroppedNow();
    dropped_stale = false;
    *out = publisher_->Run(reports, rate, 10s);
    std::this_thread::sleep_for(100ms);
    // Polls the service's status topic for up to 5 s until every expected device shows the mark,
    // stopping if the service exits.
    auto answer = q0_->AskUntil(
        soak::kServiceTopic,
        [&](const std::string& p) {
          return static_cast<std::int64_t>(CountMember(p, "conn_quality", mark)) >= expected;
        },
        5s, alive, 100ms, 100ms);
    const bool no_warning = QueueFullWarnings(svc.process->Log()) == warnings;
    const auto dropped_now = stats_->DroppedNow();
    // An unreadable drop count counts as broker loss.
    const bool broker_kept = dropped && dropped_now && *dropped_now == *dropped;
    dropped = dropped_now;
    // A trial is lossless only when the publisher completed, the answer showed every report, no
    // new queue-full warning appeared and the broker dropped nothing.
    const bool lossless = out->complete && answer && no_warning && broker_kept;
    Log(
        fmt::format("service: {} reports at {:.0f}/s reached {:.0f}/s: {} (acked {}, all shown "
                    "{}, no queue warning {}, broker kept all {})",
                    n, rate, out->achieved_rate, lossless ? "none lost" : "LOST", out->acknowledged,
                    answer.has_value(), no_warning, broker_kept));
    return lossless;
  };
  auto bare_trial = [&](double rate, std::int64_t n, PublishResult* out) {
    const auto reports =
        NodeReports(home.devices, n, fmt::format("lb{}", ++marks_), bare.EventTopic());
    // Marks the broker's drop baseline stale, so the next service trial reads it again.
    dropped_stale = true;
    const auto before = bare.Events();
    *out = publisher_->Run(reports, rate, 10s);
    std::optional<std::int64_t> after;
    const auto until = Clock::now() + 5s;
    // Polls the count every 50 ms for up to 5 s until it has grown by n, or a count request gets
    // no answer.
    while (Clock::now() < until) {
      after = bare.Events();
      if (!after || (before && *after - *before >= n)) break;
      std::this_thread::sleep_for(50ms);
    }
    // Lossless needs both counts and a growth of exactly n.
    const bool lossless = out->complete && before && after && *after - *before == n;
    Log(fmt::format("bare: {} reports at {:.0f}/s reached {:.0f}/s: {} (acked {}, counted {})", n,
                    rate, out->achieved_rate, lossless ? "none lost" : "LOST", out->acknowledged,
                    before && after ? *after - *before : -1));
    return lossless;
  };
  // Reports at `rate` for s_.trial_seconds, but at least min(devices, 500): at 100/s for 2 s with
  // 1000 devices that is max(200, 500) = 500.
  auto trial_length = [&](double rate) {
    return std::max<std::int64_t>(static_cast<std::int64_t>(std::llround(rate * s_.trial_seconds)),
                                  std::min<std::int64_t>(size, 500));
  };

  // Warm-up: a short series to each.
  PublishResult ignored;
  (void)service_trial(2000, 2000, &ignored);
  (void)bare_trial(2000, 2000, &ignored);

  struct Side {
    const char* key;
    std::function<bool(double, std::int64_t, PublishResult*)> trial;
  };
  // Each side gets its own RateSearch, which proposes rates until it is done; the service side
  // stops early once the service has exited.
  for (const Side& side : {Side{"svc", service_trial}, Side{"bare", bare_trial}}) {
    RateSearch search(s_.search);
    while (auto rate = search.Next()) {
      if (std::string(side.key) == "svc" && !svc.Alive()) break;
      PublishResult r;
      const bool lossless = side.trial(*rate, trial_length(*rate), &r);
      search.Record(TrialOutcome{*rate, r.achieved_rate, lossless});
    }
    const auto result = search.Result();
    f.Set(fmt::format("{}.rate", side.key), result.rate);
    // The publisher_limited flag is recorded only when a rate was found.
    if (result.rate) {
      f.Set(fmt::format("{}.rate.limited", side.key), result.publisher_limited ? 1.0 : 0.0);
    }
  }

  // CPU time per 10,000 reports at a rate both take.
  const auto cpu_per10k = [&](const char* key, pid_t pid, const char* who, auto&& trial) {
    const auto cpu0 = ReadCpuMs(pid);
    PublishResult r;
    const bool lossless = trial(s_.cpu_rate, s_.cpu_reports, &r);
    const auto cpu1 = ReadCpuMs(pid);
    if (!lossless)
      f.notes.push_back(fmt::format("CPU per report: {} lost reports at that rate", who));
    f.Set(key,
          cpu0 && cpu1 && r.complete
              ? std::optional<double>(static_cast<double>(*cpu1 - *cpu0) * 10000.0 / s_.cpu_reports)
              : std::nullopt);
  };
  cpu_per10k("svc.cpu10k", svc.process->Pid(), "the service", service_trial);
  cpu_per10k("bare.cpu10k", bare.Pid(), "the bare client", bare_trial);
}

// Times the delay from a node report that changes a thing's status to the service's change event,
// for the steps of PlanChanges. Each timed service step is preceded by an echo asked of a bare
// client, so both see the same pauses.
void BenchRun::MeasureChangeEvents(Figures& f, Home& home, Service& svc, ChangeWatcher& watcher,
                                   const std::string& tag) {
  const auto plan = PlanChanges(home.devices.size(), s_.change_samples);
  // An empty plan measures nothing and sets no figure.
  if (plan.empty()) return;
  // The bare client's counterpart: an echo of a message of a change
  // report's size, asked with the same pause before each.
  const std::string reply_file = fmt::format("{}/change-reply-{}.json", scratch_, tag);
  {
    std::ofstream out(reply_file, std::ios::binary | std::ios::trunc);
    out << ChangeReportLike(home.devices[plan.front().device]);
  }
  auto bare = StartBare("loadbench-bare-echo-" + tag, reply_file, f);
  // A bare client that is not ready in 10 s is dropped, and only the service is measured.
  if (bare && !bare->WaitReady(10s)) bare.reset();
  if (!bare) f.notes.push_back("change events: the echoing bare client is not ready");

  std::vector<double> svc_ms;
  std::vector<double> bare_ms;
  // The slowest events: their delay, and when they came in the series.
  std::vector<std::pair<double, double>> slowest;
  const auto t0 = Clock::now();
  int asked = 0;
  int unanswered = 0;
  bool service_sends = true;  // until its first reports go unanswered
  for (const auto& step : plan) {
    // The loop ends when the service exits, or when the service sends no events and no bare client
    // is left to pace.
    if (!svc.Alive()) break;
    if (!service_sends && !bare) break;
    const auto& d = home.devices[step.device];
    const Publication report{soak::AdapterEventTopic(d.adapter),
                             NodeReportPayload(d, "high", step.status)};
    if (!service_sends) {
      // The bare client's pace stays the same.
      if (!step.timed) continue;
      watcher.Idle(s_.change_quiet / 2);
      if (auto a = q1_->Ask(bare->RequestTopic(), s_.answer_timeout)) bare_ms.push_back(a->ms);
      watcher.Idle(s_.change_quiet / 2);
      continue;
    }
    if (step.timed && bare) {
      (void)watcher.Quiet(s_.change_quiet / 2, s_.change_quiet + 5s);
      if (auto a = q1_->Ask(bare->RequestTopic(), s_.answer_timeout)) bare_ms.push_back(a->ms);
    }
    (void)watcher.Quiet(s_.change_quiet, s_.change_quiet + 5s);
    const auto ms = watcher.Time(report, std::to_string(d.thing), step.status, s_.answer_timeout);
    // Untimed steps are still published, but their delays are not kept.
    if (!step.timed) continue;
    ++asked;
    if (ms) {
      svc_ms.push_back(*ms);
      slowest.emplace_back(*ms, MsSince(t0) / 1000);
      // Sorted by delay, largest first; dropping the last keeps the five slowest.
      std::sort(slowest.begin(), slowest.end(), std::greater<>());
      if (slowest.size() > 5) slowest.pop_back();
      continue;
    }
    ++unanswered;
    // Only a service that has sent no event at all is given up on, after three unanswered reports;
    // one that answers some reports keeps being measured.
    if (watcher.Events() == 0 && unanswered >= 3) {
      f.notes.push_back(fmt::format(
          "change events: none came for {} node reports that changed a status; not measured",
          unanswered));
      service_sends = false;
    }
  }
  // The note is added only when some reports were answered and some were not.
  if (!svc_ms.empty() && unanswered > 0) {
    f.notes.push_back(fmt::format("change events: {} of {} reports had no event within {} ms",
                                  unanswered, asked, s_.answer_timeout.count()));
  }
  std::string slow;
  for (const auto& [ms, at] : slowest) slow += fmt::format(" {:.2f} ms at {:.1f} s;", ms, at);
  if (!slow.empty()) Log("change events: the slowest:" + slow);
  f.Set("svc.change.median", Median(svc_ms));
  f.Set("svc.change.p99", Quantile(svc_ms, 0.99));
  // Echo figures are set only when an echoing bare client ran.
  if (bare) {
    f.Set("bare.echo.median", Median(bare_ms));
    f.Set("bare.echo.p99", Quantile(bare_ms, 0.99));
  }
  Log(fmt::format(
      "change events: {} of {} answered, median {:.3f} ms, p99 {:.3f} ms; bare echo median "
      "{:.3f} ms, p99 {:.3f} ms",
      svc_ms.size(), asked, Median(svc_ms).value_or(-1), Quantile(svc_ms, 0.99).value_or(-1),
      Median(bare_ms).value_or(-1), Quantile(bare_ms, 0.99).value_or(-1)));
}

// `full` adds the empty-home, memory, query top-up, node-report and change-event measurements;
// `idle` adds the idle window; tag devices-run names this run's clients and files.
Figures BenchRun::Run(int devices, int run, bool full, bool idle) {
  Figures f;
  const std::string tag = fmt::format("{}-{}", devices, run);
  if (full) MeasureEmptyHome(f, run);

  auto home = MakeHome(devices, "loadbench-hub-" + tag, f);
  if (!home) return f;
  // True when the answer lists at least `devices` things.
  const auto every_device = [devices](const std::string& p) {
    return static_cast<int>(CountThings(p)) >= devices;
  };

  // 1. Start to the first answer listing every device, the hub answering
  // the service's requests only. Left out after a run in which it took over
  // 10 s: the service then waits for a timer, which sets the figure.
  if (!slow_start_) {
    const std::string key = fmt::format("svc.start.{}", devices);
    // This service ends with the block, its destructor terminating it, before the main one starts.
    auto svc = StartService(f, "start");
    if (!svc) return f;
    // Its first answer of any kind (the device list may still be on its way).
    if (q1_->AskUntil(
            soak::kServiceTopic, [](const std::string&) { return true; }, s_.start_bound,
            [&] { return svc->Alive(); })) {
      f.Set(fmt::format("svc.answer.{}", devices), MsSince(svc->started));
    }
    if (q1_->AskUntil(soak::kServiceTopic, every_device, s_.start_bound,
                      [&] { return svc->Alive(); })) {
      f.Set(key, MsSince(svc->started));
      // More than 10 s to list every device makes later runs skip this step.
      slow_start_ = *f.Get(key) > kSlowStartMs;
    } else {
      f.Set(key, std::nullopt);
      // A service that never listed every device is also treated as a slow start.
      slow_start_ = true;
      f.notes.push_back(
          fmt::format("{} devices: the service did not answer with every device "
                      "within {} s of its start{}",
                      devices, s_.start_bound.count() / 1000, Ended(*svc->process)));
    }
  }

  // 2. The service with its devices and their statuses: once it has asked
  // for its devices, the adapters report all their nodes (as they do when
  // asked), and after a settling pause its memory is read.
  auto svc = StartService(f, "main");
  if (!svc) return f;
  // The count before this service's request, so the wait is for a new answer and not for one given
  // to an earlier service.
  const auto pd7 = home->hub->Pd7Answered();
  const auto until = Clock::now() + s_.start_bound;
  // Polls every 5 ms until the hub answers again, the start bound passes or the service exits.
  while (home->hub->Pd7Answered() <= pd7 && Clock::now() < until && svc->Alive()) {
    std::this_thread::sleep_for(5ms);
  }
  auto report_all_nodes = [&] {
    std::this_thread::sleep_for(300ms);  // the service reads the device list first
    // Both adapters publish, even one without nodes; publish failures are ignored.
    for (const char* adapter : {"zw", "zigbee"}) {
      (void)home->peer->Publish(soak::AdapterEventTopic(adapter),
                                home->hub->AllNodesReport(adapter));
    }
  };
  report_all_nodes();
  std::this_thread::sleep_for(s_.settle);
  const pid_t pid = svc->process->Pid();
  if (full) {
    f.Set("svc.uss.mirrored", ToDouble(ReadUssKiB(pid)));
    f.Set("svc.rss.mirrored", ToDouble(ReadRssKiB(pid)));
  }

  // 3. Idle, beside an idle bare client.
  if (full || idle) {
    // Without `idle` the window is zero, so only the bare client's idle memory is read.
    MeasureIdle(f, *svc, "loadbench-bare-idle-" + tag, idle ? s_.idle : std::chrono::seconds(0));
  }

  // 4. Status queries: the first ten (the first one's answer is the bare
  // client's reply), then the round trips.
  service_queries_ = 0;
  std::string reply;
  // Each of the ten counts towards service_queries_; reply ends as the last of their answers that
  // lists every device.
  for (int i = 0; i < 10; ++i, ++service_queries_) {
    auto a = q0_->Ask(soak::kServiceTopic, s_.answer_timeout, reply.empty());
    if (a && every_device(a->payload)) reply = std::move(a->payload);
  }
  if (full) {
    std::this_thread::sleep_for(s_.settle);
    f.Set("svc.uss.q10", ToDouble(ReadUssKiB(pid)));
  }
  // When none listed every device, the nodes are reported again and the service gets 10 s more;
  // without such an answer the run ends here.
  if (reply.empty()) {
    f.notes.push_back("the statuses of every device were not in after the settling pause");
    report_all_nodes();
    if (auto a = q0_->AskUntil(
            soak::kServiceTopic, every_device, 10s, [&] { return svc->Alive(); }, 100ms, 100ms)) {
      reply = std::move(a->payload);
    } else {
      f.notes.push_back(fmt::format("{} devices: the service never listed every device{}", devices,
                                    Ended(*svc->process)));
      return f;
    }
  }
  // The answer's size in KiB: 51200 bytes give 50.
  f.Set(fmt::format("reply.kb.{}", devices), static_cast<double>(reply.size()) / 1024.0);
  const std::string reply_file = fmt::format("{}/reply-{}.json", scratch_, tag);
  {
    std::ofstream out(reply_file, std::ios::binary | std::ios::trunc);
    out << reply;
  }
  // The bare start figure runs from just before the process starts to its first answer on its
  // request topic.
  const auto bare_started = Clock::now();
  auto bare = StartBare("loadbench-bare-" + tag, reply_file, f);
  if (!bare) return f;
  f.Set(fmt::format("bare.start.{}", devices),
        q1_->AskUntil(
            bare->RequestTopic(), [](const std::string&) { return true; }, s_.start_bound,
            [&] { return bare->Alive(); })
            ? std::optional<double>(MsSince(bare_started))
            : std::nullopt);

  MeasureRoundTrips(f, devices, bare->RequestTopic());
  if (full) {
    int unanswered = 0;
    const auto top_up_until = Clock::now() + 60s;
    // Tops up to kQueriesInAll service queries, stopping after three answers missed in a row or 60
    // s.
    while (service_queries_ < kQueriesInAll && unanswered < 3 && Clock::now() < top_up_until) {
      ++service_queries_;
      unanswered = q0_->Ask(soak::kServiceTopic, s_.answer_timeout) ? 0 : unanswered + 1;
    }
    std::this_thread::sleep_for(s_.settle);
    // Set only when every query was asked; svc.uss.growth is then the memory gained since the
    // devices were mirrored.
    f.Set("svc.uss.q1000",
          service_queries_ >= kQueriesInAll ? ToDouble(ReadUssKiB(pid)) : std::nullopt);
    if (auto a = f.Get("svc.uss.mirrored"), b = f.Get("svc.uss.q1000"); a && b) {
      f.Set("svc.uss.growth", *b - *a);
    }
  }

  // 5. Node reports.
  // Subscribed to the change events from here on: the gathering of the
  // service's change feed keeps them to a few messages a second whatever
  // the load, so the broker's queue for the watcher never fills meanwhile.
  std::unique_ptr<ChangeWatcher> watcher;
  if (full) {
    if (auto w = ChangeWatcher::Connect(kHost, broker_->Port(), "loadbench-change-" + tag)) {
      watcher = std::move(*w);
    } else {
      f.notes.push_back("change events: " + w.error().What());
      // Without a watcher no change events are measured, and the figure is set to none.
      f.Set("svc.change.median", std::nullopt);
    }
  }
  if (full) MeasureNodeReports(f, *home, *svc, *bare);

  // 6. Change events: those of the node reports (which repeat each thing's
  // status and so change none), then the timed ones.
  if (watcher) {
    (void)watcher->Quiet(s_.change_quiet, s_.change_quiet + 5s);
    const auto during_load = watcher->Entries();
    MeasureChangeEvents(f, *home, *svc, *watcher, tag);
    // Only a service that sends change events tells anything by sending
    // none during the load.
    if (watcher->Events() > 0) {
      f.Set("svc.change.load_entries", static_cast<double>(during_load));
    }
  }
  // The tail of the log shows why a service that exited during the run ended.
  if (!svc->Alive()) {
    f.notes.push_back(
        fmt::format("the service ended during the run:\n{}", svc->process->LogTail(1500)));
  }
  return f;
}

}  // namespace loadbench
