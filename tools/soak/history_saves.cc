// History saves: the service saves its history file (history.json, or
// history.json.gz, see kHistoryFileNames) only while something changed, at
// most once a save period, and at stop. Every save renames a new file over
// it, so a save shows as a new file (another inode or change time), which a
// thread looks for every 100 ms.
//
// The service runs with its save period shortened to 1 s
// (VARDEL_HISTORY_SAVE_PERIOD): an idle minute at the default period would
// add minutes to the test command. The idle span is 12 periods instead.
//
// 1. Settle: the adapters report every node UP (again every 2 periods until
//    it shows); the history file names every thing as UP, and no save follows
//    for 3 periods.
// 2. Idle: 12 periods with the hub silent (no adapter reports, no status
//    changes; the adapters are polled once an hour): no save at all.
// 3. Changes: for 5 periods a node changes its status every half period
//    (round robin over the Z-Wave nodes, so none flaps): at least one save,
//    at most one per period (one more for a period begun before the span),
//    and every change in an "evt.device_status.change_report" event (one
//    each, unless the service gathered some that came close together).
// 4. Stop: one more change, the service stops (SIGTERM) cleanly, saving
//    once more; the history file holds the last status.
//
// The figures: the saves and the changes reported (in change events) while
// settling, idle, changing and stopping.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/soak/scenario.h"

namespace soak {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kZwNodes = 6;
constexpr int kZigbeeNodes = 2;
constexpr std::size_t kThings = kZwNodes + kZigbeeNodes;
constexpr std::chrono::milliseconds kSavePeriod{1000};
constexpr const char* kSavePeriodText = "1s";
constexpr auto kQuietSpan = 3 * kSavePeriod;
constexpr auto kIdleSpan = 12 * kSavePeriod;
constexpr auto kChangeSpan = 5 * kSavePeriod;
constexpr auto kChangeEvery = kSavePeriod / 2;
constexpr auto kSettleBound = 30s;
constexpr const char* kServiceEventTopic = "pt:j1/mt:evt/rt:app/rn:vardel/ad:1";
constexpr const char* kChangeReportType = "evt.device_status.change_report";
// The adapters are polled once an hour: the idle span hears nothing of them.
constexpr const char* kSavesDefaults = R"(,"adapter_polling_interval":"1h")";

// Counts the saves of the history file in a directory: every 100 ms, whether
// another file than the last one seen is at one of its names (inode and
// change time).
class SaveWatch {
 public:
  explicit SaveWatch(const std::string& dir)
      : paths_(Paths(dir)),
        last_(paths_.size()),
        thread_([this](std::stop_token st) { Loop(st); }) {}
  SaveWatch(const SaveWatch&) = delete;
  SaveWatch& operator=(const SaveWatch&) = delete;
  ~SaveWatch() { Stop(); }

  // Looks once more and stops looking.
  void Stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    Look();
  }
  int Saves() const { return saves_.load(); }
  // When the last save was seen.
  Clock::time_point LastSave() const {
    std::lock_guard lk(mu_);
    return last_save_;
  }

 private:
  struct Identity {
    ino_t ino = 0;
    std::int64_t ctime_ns = 0;
    bool operator==(const Identity&) const = default;
  };

  void Loop(std::stop_token st) {
    while (!st.stop_requested()) {
      Look();
      std::this_thread::sleep_for(100ms);
    }
  }
  static std::vector<std::string> Paths(const std::string& dir) {
    std::vector<std::string> paths;
    for (const char* name : kHistoryFileNames) paths.push_back(dir + "/" + name);
    return paths;
  }
  void Look() {
    for (std::size_t i = 0; i < paths_.size(); ++i) {
      struct stat sb {};
      if (::stat(paths_[i].c_str(), &sb) != 0) continue;
      const Identity now{sb.st_ino, std::int64_t{sb.st_ctim.tv_sec} * 1'000'000'000 +
                                        std::int64_t{sb.st_ctim.tv_nsec}};
      std::lock_guard lk(mu_);
      if (last_[i] && now == *last_[i]) continue;
      last_[i] = now;
      last_save_ = Clock::now();
      ++saves_;
    }
  }

  const std::vector<std::string> paths_;
  mutable std::mutex mu_;
  std::vector<std::optional<Identity>> last_;  // by path
  Clock::time_point last_save_;
  std::atomic<int> saves_{0};
  std::jthread thread_;
};

bool IsChangeReport(const Received& r) { return r.message && r.message->type == kChangeReportType; }

// The changes in the change events kept by the peer so far.
std::size_t TakeChanges(Peer& peer) {
  std::size_t n = 0;
  while (auto r = peer.Next(0ms, IsChangeReport)) n += CountThings(*r->message);
  return n;
}

// Plays the scenario on `bench`; sets out's failure or figures.
void PlayHistorySaves(const Settings& settings, Bench& bench, Outcome& out) {
  Peer& peer = *bench.peer;
  Hub& hub = *bench.hub;
  if (auto st = peer.Watch(kServiceEventTopic); !st) {
    out.failure = "set-up: " + st.error().What();
    return;
  }
  const std::string work = bench.dir->WorkDir();
  SaveWatch saves(work);
  auto started = StartService(settings, bench, "service.log",
                              {fmt::format("{}={}", kHistorySavePeriodVariable, kSavePeriodText)});
  if (!started) {
    out.failure = "start: " + started.error().What();
    return;
  }
  ServiceProcess& svc = **started;
  auto fail = [&](const std::string& why) { out.failure = Failure(why, &svc); };
  auto history = [&]() -> std::optional<HistoryFile> {
    const std::string name = FindHistory(work);
    if (name.empty()) return std::nullopt;
    auto h = ReadHistory(work + "/" + name, name);
    if (!h) {
      fail(h.error().What());
      return std::nullopt;
    }
    return *h;
  };
  auto report_all = [&]() {
    for (const char* adapter : {"zw", "zigbee"}) {
      (void)peer.Publish(AdapterEventTopic(adapter), hub.AllNodesReport(adapter));
    }
  };

  // 1. Settle: the adapters report every node UP (again until it shows: the
  // service may not have its device list yet), the history file names every
  // thing as UP, then no save for a while.
  const auto settle_until = Clock::now() + kSettleBound;
  bool recorded = false;
  while (!recorded && Clock::now() < settle_until && svc.Alive()) {
    report_all();
    const auto look_until = std::min(settle_until, Clock::now() + 2 * kSavePeriod);
    while (!recorded && Clock::now() < look_until) {
      std::this_thread::sleep_for(100ms);
      auto h = history();
      if (out.failure) return;
      recorded = h && h->things == kThings &&
                 std::all_of(h->status.begin(), h->status.end(),
                             [](const auto& kv) { return kv.second == "UP"; });
    }
  }
  if (!recorded) {
    fail(fmt::format("the history file never named all {} things as UP", kThings));
    return;
  }
  const auto recorded_at = Clock::now();
  const auto quiet_until = recorded_at + kSettleBound;
  while (Clock::now() - std::max(recorded_at, saves.LastSave()) < kQuietSpan) {
    if (Clock::now() >= quiet_until) {
      fail("the history file was still being saved after the reports had ended");
      return;
    }
    std::this_thread::sleep_for(100ms);
  }
  const int settle_saves = saves.Saves();
  const std::size_t settle_changes = TakeChanges(peer);

  // 2. Idle: nothing reported, nothing saved.
  const auto polls_before = hub.AllNodesAnswered();
  const int saves_before_idle = saves.Saves();
  std::this_thread::sleep_for(kIdleSpan);
  const int idle_saves = saves.Saves() - saves_before_idle;
  if (hub.AllNodesAnswered() != polls_before) {
    fail("the service polled the adapters during the idle span; it was not idle");
    return;
  }
  if (!svc.Alive()) {
    fail("the service ended during the idle span");
    return;
  }
  if (idle_saves != 0) {
    fail(fmt::format("{} saves of the history file in an idle span of {} s", idle_saves,
                     std::chrono::duration_cast<std::chrono::seconds>(kIdleSpan).count()));
    return;
  }
  if (std::size_t stray = TakeChanges(peer); stray != 0) {
    fail(fmt::format("{} changes reported in the idle span", stray));
    return;
  }

  // 3. Changes: a node of Z-Wave changes every half period, the adapter
  // reporting it.
  auto devices = hub.Devices();
  int changes = 0;
  HubDevice last;
  Clock::time_point last_change_at;
  auto change = [&]() {
    last = devices[static_cast<std::size_t>(changes % kZwNodes)];
    last.status = last.status == "UP" ? "DOWN" : "UP";
    devices[static_cast<std::size_t>(changes % kZwNodes)] = last;
    hub.SetStatus(last.adapter, last.address, last.status);
    (void)peer.Publish(AdapterEventTopic(last.adapter), NodeReport(last));
    ++changes;
    last_change_at = Clock::now();
  };
  const int saves_before_changes = saves.Saves();
  const auto changes_start = Clock::now();
  const auto changes_end = changes_start + kChangeSpan;
  while (Clock::now() < changes_end) {
    change();
    std::this_thread::sleep_for(kChangeEvery);
  }
  // The last change's save comes within a period.
  const auto saved_until = last_change_at + 3 * kSavePeriod;
  while (saves.LastSave() < last_change_at && Clock::now() < saved_until) {
    std::this_thread::sleep_for(100ms);
  }
  const int change_saves = saves.Saves() - saves_before_changes;
  const auto span_periods = (Clock::now() - changes_start) / kSavePeriod;
  // Every change reported, in one event or several gathered into one.
  const int span_changes = changes;
  int events = 0;
  std::size_t reported = 0;
  const auto events_until = Clock::now() + kCheckBound;
  while (reported < static_cast<std::size_t>(span_changes) && Clock::now() < events_until) {
    if (auto r = peer.Next(200ms, IsChangeReport)) {
      ++events;
      reported += CountThings(*r->message);
    }
  }
  if (change_saves == 0) {
    fail(fmt::format("no save of the history file while {} statuses changed", changes));
    return;
  }
  if (change_saves > span_periods + 1) {
    fail(
        fmt::format("{} saves of the history file in {} save periods", change_saves, span_periods));
    return;
  }
  if (reported != static_cast<std::size_t>(span_changes)) {
    fail(fmt::format("{} change events with {} changes for {} status changes", events, reported,
                     span_changes));
    return;
  }

  // 4. Stop: the last change is saved at stop.
  change();
  if (!AwaitStatus(peer, svc, kCheckBound, [&](const tosk::ToskMessage& r) {
        return StatusOf(r, last.address) == last.status;
      })) {
    fail(fmt::format("the service never reported node {} {}", last.address, last.status));
    return;
  }
  const std::string thing = std::to_string(last.thing);
  auto holds_last = [&](const std::optional<HistoryFile>& h) {
    return h && h->status.contains(thing) && h->status.at(thing) == last.status;
  };
  const int saves_before_stop = saves.Saves();
  const bool saved_before_stop = holds_last(history());
  if (out.failure) return;
  if (auto st = svc.Terminate(10s); st != 0) {
    fail(fmt::format("the service did not stop cleanly ({})", st.value_or(-1)));
    return;
  }
  saves.Stop();
  const int stop_saves = saves.Saves() - saves_before_stop;
  if (!holds_last(history())) {
    if (!out.failure) {
      fail(fmt::format("the history file after the stop does not hold thing {} {}", thing,
                       last.status));
    }
    return;
  }
  // Unless a periodic save took the change first, the stop saved it.
  if (stop_saves == 0 && !saved_before_stop) {
    fail("the service did not save the history file at stop");
    return;
  }

  const auto peak = bench.watch.Peak();
  out.figures = fmt::format(
      "save-period={} settle: saves={} changes-reported={} idle {}s: saves={} changing {}s: "
      "status-changes={} saves={} events={} changes-reported={} stop: saves={} peak-rss={} "
      "threads={}",
      kSavePeriodText, settle_saves, settle_changes,
      std::chrono::duration_cast<std::chrono::seconds>(kIdleSpan).count(), idle_saves,
      std::chrono::duration_cast<std::chrono::seconds>(kChangeSpan).count(), span_changes,
      change_saves, events, reported, stop_saves, FormatKiB(peak.hwm_ki_b), peak.threads);
}

}  // namespace

Outcome RunHistorySaves(const Settings& settings) {
  Outcome out{"history-saves", "", std::nullopt, 0};
  Bench bench;
  if (auto st = SetUpBench(bench, "historysaves", HubOptions{kZwNodes, kZigbeeNodes, 0ms},
                           kSavesDefaults);
      !st) {
    out.failure = "set-up: " + st.error().What();
    return out;
  }
  PlayHistorySaves(settings, bench, out);
  if (out.failure && settings.keep_dirs) bench.dir->Keep();
  return out;
}

}  // namespace soak
