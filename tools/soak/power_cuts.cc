// Power cuts: the service is killed with SIGKILL at random moments while a
// peer changes its settings over the bus, one command after another, and
// while the adapters' reports make it rewrite monitor.json (the database
// alternately lists and hides the Zigbee devices, so the adapters it knows
// change from one start to the next) and its health history (history.json,
// or history.json.gz: the service saves it every 50 ms while something
// changed, by VARDEL_HISTORY_SAVE_PERIOD, and two Z-Wave nodes change their
// status at every cut, so each run records transitions). Some kills fall
// into the start-up.
//
// After every kill: config.json, monitor.json, the history file and its
// backup are whole (never a partial write; the history files, when
// present, whole gzip streams or plain text of JSON with a "things" array);
// each setting in config.json holds the last acknowledged value or the one
// sent after it; monitor.json, once it named adapters, still does; the
// history file, once it named things, still does. The service then starts
// again, loads the files (no fall-back to the backup or to the defaults is
// logged, the history loads, no save of it fails, no file is found
// unreadable when saved over; the log of the run that was cut is read too)
// and reports each setting as found in the file.
#include <fmt/format.h>
#include <signal.h>
#include <simdjson.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "tools/soak/scenario.h"
#include "tosk/utils/duration.h"

namespace soak {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kReadyBound = 20s;

// The history is saved this often while it changes, so that many saves
// meet the kills.
constexpr const char* kHistorySavePeriod = "50ms";
// The Z-Wave nodes whose status flips at every cut (of the hub's four, at
// "2" to "5"); one goes down while the other comes up.
constexpr const char* kFlippingNodes[] = {"2", "3"};
// What the service's log says when a file did not load, a file it saves
// over could not be read, or the history was not saved.
constexpr const char* kLoadFailures[] = {"falling back", "failed to load the history",
                                         "cannot be read, keeping the last backup",
                                         "failed to save the history"};

// A setting that other services may change by command: its command name,
// and where config.json keeps it ("ghost_detection" members nested).
struct SettingDef {
  const char* name;
  const char* section;  // "" for top level
  const char* key;
};

constexpr SettingDef kSettings[] = {
    {"log_level", "", "log_level"},
    {"prime_integrity_check_interval", "", "prime_integrity_check_interval"},
    {"adapter_integrity_check_interval", "", "adapter_integrity_check_interval"},
    {"adapter_polling_interval", "", "adapter_polling_interval"},
    {"ghost_detection_ostrel_delay", "ghost_detection", "ostrel_delay"},
    {"ghost_detection_initial_backoff", "ghost_detection", "initial_backoff"},
    {"ghost_detection_repeated_backoff", "ghost_detection", "repeated_backoff"},
    {"ghost_detection_final_backoff", "ghost_detection", "final_backoff"},
};
constexpr const char* kLevels[] = {"info", "Info", "INFO", "warning", "Warn", "error"};

bool IsLogLevel(const SettingDef& s) { return std::string_view(s.name) == "log_level"; }

std::string SetType(const SettingDef& s) {
  return IsLogLevel(s) ? "cmd.log.set_level" : fmt::format("cmd.config.set_{}", s.name);
}
std::string GetType(const SettingDef& s) {
  return IsLogLevel(s) ? "cmd.log.get_level" : fmt::format("cmd.config.get_{}", s.name);
}
std::string ReportType(const SettingDef& s) {
  return IsLogLevel(s) ? "evt.log.level_report" : fmt::format("evt.config.{}_report", s.name);
}

// Two texts of one setting mean the same: equal durations, or equal level
// texts (the level is stored as sent).
bool Same(const SettingDef& s, const std::string& a, const std::string& b) {
  if (IsLogLevel(s)) return a == b;
  auto x = tosk::ParseDuration(a);
  auto y = tosk::ParseDuration(b);
  return x && y && *x == *y;
}

// What the peer knows of a setting: the last acknowledged value, and the
// value of a command sent after it whose answer never came.
struct Expected {
  std::string acked;
  std::optional<std::string> in_flight;
};

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Files {
  std::map<std::string, std::string> settings;  // by setting name
  bool monitor_exists = false;
  int monitor_adapters = -1;  // -1: null
};

// Reads config.json and monitor.json as the service left them; an error
// names a file that is missing its content or is not whole.
tosk::Result<Files> ReadFiles(const std::string& work, bool config_expected) {
  Files f;
  simdjson::dom::parser parser;
  auto config = ReadFile(work + "/config.json");
  if (!config) {
    if (config_expected) return tosk::Fail("config.json is missing");
  } else {
    simdjson::dom::element doc;
    if (auto err = parser.parse(*config).get(doc); err) {
      return tosk::Fail(fmt::format("config.json does not parse ({}): {} bytes: {:.200}",
                                    simdjson::error_message(err), config->size(), *config));
    }
    for (const auto& s : kSettings) {
      simdjson::dom::element v = doc;
      if (*s.section && v[s.section].get(v)) {
        return tosk::Fail(fmt::format("config.json lacks {}", s.section));
      }
      std::string_view text;
      if (v[s.key].get_string().get(text)) {
        return tosk::Fail(fmt::format("config.json lacks {}", s.key));
      }
      f.settings[s.name] = std::string(text);
    }
  }
  auto monitor = ReadFile(work + "/monitor.json");
  if (monitor) {
    f.monitor_exists = true;
    simdjson::dom::parser mp;
    simdjson::dom::element doc;
    if (auto err = mp.parse(*monitor).get(doc); err) {
      return tosk::Fail(fmt::format("monitor.json does not parse ({}): {} bytes: {:.200}",
                                    simdjson::error_message(err), monitor->size(), *monitor));
    }
    simdjson::dom::element caps;
    if (doc["adapter_capabilities"].get(caps)) {
      return tosk::Fail("monitor.json lacks adapter_capabilities");
    }
    if (caps.is_array()) {
      f.monitor_adapters = static_cast<int>(simdjson::dom::array(caps).size());
    } else if (!caps.is_null()) {
      return tosk::Fail("monitor.json: adapter_capabilities is neither a list nor null");
    }
  }
  return f;
}

// Checks `value` (from the file or from the service) against what the peer
// knows. A set in flight is settled: kept when the value is the one sent
// (it becomes the acknowledged one), lost when it is the acknowledged one.
std::optional<std::string> Check(const SettingDef& s, Expected& e, const std::string& value,
                                 const char* where, int* kept, int* lost) {
  if (Same(s, value, e.acked)) {
    if (e.in_flight) {
      const bool same = Same(s, value, *e.in_flight);  // a level sent twice in a row
      e.in_flight.reset();
      if (same && kept) ++*kept;
      if (!same && lost) ++*lost;
    }
    return std::nullopt;
  }
  if (e.in_flight && Same(s, value, *e.in_flight)) {
    e.acked = *e.in_flight;
    e.in_flight.reset();
    if (kept) ++*kept;
    return std::nullopt;
  }
  return fmt::format("{} {} holds \"{}\", expected \"{}\"{}", where, s.name, value, e.acked,
                     e.in_flight ? fmt::format(" or \"{}\"", *e.in_flight) : "");
}

// SIGKILLs a process once its moment has come, from a thread of its own.
class Killer {
 public:
  Killer(pid_t pid, std::chrono::microseconds after)
      : thread_([this, pid, after](std::stop_token st) {
          const auto until = Clock::now() + after;
          while (!st.stop_requested() && Clock::now() < until) {
            std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), 1ms));
          }
          if (st.stop_requested()) return;
          ::kill(pid, SIGKILL);
          fired_ = true;
        }) {}
  ~Killer() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  bool Fired() const { return fired_.load(); }

 private:
  std::atomic<bool> fired_{false};
  std::jthread thread_;
};

}  // namespace

Outcome RunPowerCuts(const Settings& settings) {
  Outcome out{"power-cuts", "", std::nullopt, 0};
  Bench bench;
  if (auto st = SetUpBench(bench, "powercuts", HubOptions{4, 2, 100ms}, ""); !st) {
    out.failure = "set-up: " + st.error().What();
    return out;
  }
  Peer& peer = *bench.peer;
  const std::string work = bench.dir->WorkDir();
  std::mt19937_64 rng(settings.seed);
  std::map<std::string, Expected> expected;
  std::int64_t counter = 0;
  auto next_value = [&](const SettingDef& s) -> std::string {
    ++counter;
    if (IsLogLevel(s)) return kLevels[counter % std::size(kLevels)];
    return fmt::format("{}s", 1000 + counter);  // never a fall-back, never twice the same
  };

  int kills = 0;
  int kills_in_start = 0;
  int starts = 0;
  std::int64_t sets_sent = 0;
  std::int64_t sets_acked = 0;
  int kept = 0;  // sets in flight at a cut that the file kept
  int lost = 0;  // and those it did not
  int fallbacks = 0;
  int monitor_writes = 0;
  std::string last_monitor;
  bool monitor_named_adapters = false;
  std::string history_name = "history";  // the history file's name, once seen
  int history_writes = 0;                // versions of it seen after the cuts
  std::string last_history;
  bool history_named_things = false;
  std::size_t history_things = 0;       // in the last version seen
  std::size_t flipped_transitions = 0;  // of the flipping nodes' things, in the last version
  int flips = 0;                        // status changes of the flipping nodes
  const std::vector<std::string> history_env = {
      fmt::format("{}={}", kHistorySavePeriodVariable, kHistorySavePeriod)};
  Latencies ready;
  std::unique_ptr<ServiceProcess> svc;

  auto fail = [&](const std::string& why) {
    out.failure = Failure(fmt::format("cut {}: {}", kills, why), svc.get());
  };
  // Starts the service and waits until it answers a settings query.
  auto start = [&]() -> bool {
    auto p = StartService(settings, bench, "service.log", history_env);
    if (!p) {
      fail("start: " + p.error().What());
      return false;
    }
    svc = std::move(*p);
    ++starts;
    return true;
  };
  auto await_ready = [&]() -> bool {
    const auto t0 = Clock::now();
    const auto until = t0 + kReadyBound;
    while (Clock::now() < until) {
      if (!svc->Alive()) {
        fail("the service ended during start-up");
        return false;
      }
      auto r =
          peer.Ask(kServiceTopic,
                   tosk::NewNullMessage("cmd.log.get_level", "vardel", {}, {}, nullptr), 200ms);
      if (r) {
        ready.Add(Clock::now() - t0);
        return true;
      }
    }
    fail("the service did not answer after start");
    return false;
  };
  auto check_log = [&]() -> bool {
    const std::string log = svc->Log();
    for (const char* text : kLoadFailures) {
      if (log.find(text) != std::string::npos) {
        ++fallbacks;
        fail(fmt::format("a file did not load or save: the service logged \"{}\"", text));
        return false;
      }
    }
    return true;
  };
  // The history file and its backup as the last kill left them (every name
  // the file has had, see kHistoryFileNames).
  auto check_history = [&]() -> bool {
    for (const char* name : kHistoryFileNames) {
      for (const std::string& file : {std::string(name), std::string(name) + ".bak"}) {
        if (auto read = ReadHistory(work + "/" + file, file); !read) {
          fail(read.error().What());
          return false;
        }
      }
    }
    const std::string name = FindHistory(work);
    if (name.empty()) {
      if (history_named_things) {
        fail("the history file is gone");
        return false;
      }
      return true;
    }
    auto history = ReadHistory(work + "/" + name, name);
    if (!history || !*history) {
      fail(history ? name + " is gone" : history.error().What());
      return false;
    }
    history_name = name;
    history_things = (*history)->things;
    flipped_transitions = 0;
    for (const HubDevice& d : bench.hub->Devices()) {
      if (d.adapter != "zw" || std::find(std::begin(kFlippingNodes), std::end(kFlippingNodes),
                                         d.address) == std::end(kFlippingNodes)) {
        continue;
      }
      auto t = (*history)->transitions.find(std::to_string(d.thing));
      if (t != (*history)->transitions.end()) flipped_transitions += t->second;
    }
    if (history_things > 0) history_named_things = true;
    if (history_named_things && history_things == 0) {
      fail(name + " lost its things");
      return false;
    }
    auto text = ReadFile(work + "/" + name);
    if (text && *text != last_history) {
      ++history_writes;
      last_history = *text;
    }
    return true;
  };
  // The files as the last kill left them.
  auto check_files = [&]() -> bool {
    auto files = ReadFiles(work, !expected.empty());
    if (!files) {
      fail(files.error().What());
      return false;
    }
    if (files->monitor_exists) {
      if (files->monitor_adapters > 0) monitor_named_adapters = true;
      if (monitor_named_adapters && files->monitor_adapters <= 0) {
        fail("monitor.json lost its adapters");
        return false;
      }
      auto text = ReadFile(work + "/monitor.json");
      if (text && *text != last_monitor) {
        ++monitor_writes;
        last_monitor = *text;
      }
    }
    if (!check_history()) return false;
    for (const auto& s : kSettings) {
      auto e = expected.find(s.name);
      if (e == expected.end()) continue;
      if (auto bad = Check(s, e->second, files->settings[s.name], "config.json:", &kept, &lost)) {
        fail(*bad);
        return false;
      }
    }
    return true;
  };
  // Each setting as the service reports it after a start.
  auto check_service = [&]() -> bool {
    for (const auto& s : kSettings) {
      auto e = expected.find(s.name);
      if (e == expected.end()) continue;
      auto r =
          peer.Ask(kServiceTopic, tosk::NewNullMessage(GetType(s), "vardel", {}, {}, nullptr), 2s);
      if (!r || (*r)->type != ReportType(s)) {
        fail(fmt::format("no report of {}", s.name));
        return false;
      }
      auto v = (*r)->GetStringValue();
      if (!v) {
        fail(fmt::format("report of {} is not text", s.name));
        return false;
      }
      if (auto bad = Check(s, e->second, *v, "service:", nullptr, nullptr)) {
        fail(*bad);
        return false;
      }
    }
    return true;
  };
  // Sends one setting change; false when it was not answered.
  auto set_one = [&](const SettingDef& s, Killer* killer) -> std::optional<bool> {
    const std::string value = next_value(s);
    Expected& e = expected[s.name];
    e.in_flight = value;
    ++sets_sent;
    auto r = peer.Ask(kServiceTopic,
                      tosk::NewStringMessage(SetType(s), "vardel", value, {}, {}, nullptr), 2s);
    if (!r) {
      if (killer == nullptr || !killer->Fired()) {
        fail(fmt::format("setting {} to {} was not answered", s.name, value));
        return std::nullopt;
      }
      return false;
    }
    if ((*r)->type != ReportType(s)) {
      fail(fmt::format("setting {} to {} answered with {}: {}", s.name, value, (*r)->type,
                       (*r)->GetStringValue().value_or("")));
      return std::nullopt;
    }
    e.acked = value;
    e.in_flight.reset();
    ++sets_acked;
    return true;
  };

  // First start: every setting gets a known value.
  if (!start() || !await_ready()) return out;
  for (const auto& s : kSettings) {
    if (auto r = set_one(s, nullptr); !r || !*r) {
      if (!out.failure) fail("first setting not answered");
      return out;
    }
  }

  std::uniform_int_distribution<int> pick(0, static_cast<int>(std::size(kSettings)) - 1);
  std::uniform_int_distribution<int> during_sets(0, 150'000);  // microseconds
  std::uniform_int_distribution<int> during_start(0, 60'000);
  std::uniform_int_distribution<int> mode(0, 4);
  bool ready_now = true;  // the service answered since its start
  for (int cycle = 0; cycle < settings.power_cuts && !out.failure; ++cycle) {
    // The adapters report the flipped statuses within their report period,
    // in this run or, when the cut falls first, in the next.
    for (std::size_t i = 0; i < std::size(kFlippingNodes); ++i) {
      bench.hub->SetStatus("zw", kFlippingNodes[i], (cycle + i) % 2 == 0 ? "DOWN" : "UP");
      ++flips;
    }
    const bool in_start = !ready_now && mode(rng) == 0;
    if (in_start) {
      // A cut at a random moment of the start-up that has just begun.
      Killer killer(svc->Pid(), std::chrono::microseconds(during_start(rng)));
      while (!killer.Fired() && svc->Alive()) std::this_thread::sleep_for(1ms);
      ++kills_in_start;
    } else {
      if (!ready_now && (!await_ready() || !check_log() || !check_service())) break;
      Killer killer(svc->Pid(), std::chrono::microseconds(during_sets(rng)));
      bool killed = false;
      while (!killed) {
        auto r = set_one(kSettings[pick(rng)], &killer);
        if (!r) break;
        killed = !*r;
      }
      if (out.failure) break;
    }
    svc->Kill();
    if (auto st = svc->ExitStatus(); st != 128 + SIGKILL) {
      fail(fmt::format("the service ended with {} before its cut", st.value_or(-1)));
      break;
    }
    ++kills;
    // The run just cut loaded its files too, when it got that far.
    if (!check_log() || !check_files()) break;
    // The database lists the Zigbee devices at every other start, so the
    // adapters the service knows, and monitor.json, change.
    bench.hub->SetZigbeeListed(kills % 2 == 0);
    if (!start()) break;
    ready_now = false;
    if (settings.verbose && kills % 50 == 0) {
      fmt::print("  {} cuts\n", kills);
      std::fflush(stdout);
    }
  }
  // The last start: everything loads and holds.
  int crashes = 0;
  if (!out.failure && svc) {
    if (!ready_now && await_ready() && check_log() && check_service()) {
      auto st = svc->Terminate(10s);
      if (st != 0) fail(fmt::format("the service did not stop cleanly ({})", st.value_or(-1)));
    }
  }
  // The stop saved the history: it names the things.
  if (!out.failure && svc && check_history()) {
    if (!history_named_things) {
      fail("the history file never named the things");
    } else if (flipped_transitions <= std::size(kFlippingNodes)) {
      // Beyond each thing's first status.
      fail(history_name + " holds no status change of the flipping nodes");
    }
  }
  if (out.failure && svc && svc->ExitStatus() && *svc->ExitStatus() != 128 + SIGKILL &&
      *svc->ExitStatus() != 0) {
    crashes = 1;
  }
  const auto peak = bench.watch.Peak();
  out.figures = fmt::format(
      "cuts={}/{} (in start-up {}) starts={} sets sent={} acknowledged={} "
      "in flight at the cut={} (kept {}, lost {}) monitor.json-versions={} status-flips={} "
      "{}-versions={} history-things={} flipped-transitions={} fall-backs={} crashes={} "
      "ready median={:.0f}ms max={:.0f}ms peak-rss={} threads={}",
      kills, settings.power_cuts, kills_in_start, starts, sets_sent, sets_acked, kept + lost, kept,
      lost, monitor_writes, flips, history_name, history_writes, history_things,
      flipped_transitions, fallbacks, crashes, ready.Count() ? ready.Quantile(0.5) : 0.0,
      ready.Max(), FormatKiB(peak.hwm_ki_b), peak.threads);
  if (out.failure && settings.keep_dirs) bench.dir->Keep();
  return out;
}

}  // namespace soak
