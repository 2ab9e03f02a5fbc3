// vardel-hubsim: a simulated hub (the core service `ostrel` and the radio
// adapters "zw" and "zigbee") for running vardel without a hub. vardelctl
// (tools/vardelctl/) shows vardel's device status report.
//
// SIGINT and SIGTERM end it; every wait is bounded, so the process
// ends within about a second of the signal.
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "tools/hubsim/simulator.h"
#include "tosk/log.h"
#include "tosk/mqtt_transport.h"
#include "tosk/utils/duration.h"

namespace {

namespace log = tosk::log;
using namespace std::chrono_literals;

// Printed alone after a malformed command line, and together with kHelp for -h or --help.
constexpr const char* kUsage =
    "usage: vardel-hubsim [--broker URI] [--username NAME] [--period DURATION] [--no-ghost]\n";
constexpr const char* kHelp =
    "\n"
    "Simulates the hub's core service ostrel (device database) and the radio adapters\n"
    "zw and zigbee on the broker, for vardel to monitor (vardelctl status --watch\n"
    "SECONDS shows what vardel makes of them).\n"
    "\n"
    "  --broker URI       MQTT broker (default tcp://127.0.0.1:1883)\n"
    "  --username NAME    MQTT user name; the password is read from the environment\n"
    "                     variable VARDEL_MQTT_PASSWORD\n"
    "  --period DURATION  how often one simulated node changes its status (default 4s,\n"
    "                     0s for never)\n"
    "  --no-ghost         do not send the device event of a node the database lacks\n";

// The values used when an option is absent; a zero period means nodes never change.
struct Args {
  std::string broker = "tcp://127.0.0.1:1883";
  std::string username;
  bool ghost = true;
  std::chrono::milliseconds period = 4s;
};

// Parses the command line; none (after printing why) for a malformed one.
std::optional<Args> ParseArgs(int argc, char** argv, bool& help) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::optional<std::string> inline_value;
    // Accepts both "--name=value" and "--name value". Only arguments starting with "--" are split,
    // at the first '=', so "--period=10s" gives "--period" and "10s".
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      inline_value = arg.substr(eq + 1);
      arg.resize(eq);
    }
    // Takes the inline value if there is one; otherwise it consumes the next argument by advancing
    // i, so that argument is not parsed as an option.
    auto value = [&]() -> std::optional<std::string> {
      if (inline_value) return inline_value;
      if (i + 1 < argc) return std::string(argv[++i]);
      std::cerr << "vardel-hubsim: " << arg << " needs a value\n";
      return std::nullopt;
    };
    // Rejects durations that do not parse or are negative, and zero unless allow_zero is set; the
    // result is truncated to whole milliseconds.
    auto duration = [&](std::chrono::milliseconds& out, bool allow_zero) -> bool {
      auto v = value();
      if (!v) return false;
      auto d = tosk::ParseDuration(*v);
      if (!d || d->count() < 0 || (!allow_zero && d->count() == 0)) {
        std::cerr << "vardel-hubsim: " << arg << ": invalid duration " << *v << "\n";
        return false;
      }
      out = std::chrono::duration_cast<std::chrono::milliseconds>(*d);
      if (!allow_zero && out.count() == 0) out = 1ms;
      return true;
    };
    // Help ends parsing at once, so later arguments are not checked, even malformed ones.
    if (arg == "-h" || arg == "--help") {
      help = true;
      return a;
    } else if (arg == "--broker") {
      auto v = value();
      if (!v) return std::nullopt;
      a.broker = *v;
    } else if (arg == "--username") {
      auto v = value();
      if (!v) return std::nullopt;
      a.username = *v;
    } else if (arg == "--no-ghost" && !inline_value) {
      a.ghost = false;
    } else if (arg == "--period") {
      if (!duration(a.period, true)) return std::nullopt;
    } else {
      // Reports argv[i] unsplit, so an inline value is shown too.
      std::cerr << "vardel-hubsim: unknown argument " << argv[i] << "\n";
      return std::nullopt;
    }
  }
  return a;
}

// Turns SIGINT and SIGTERM into a stop request. The signals must be blocked
// in every thread (BlockStopSignals before any thread starts).
class SignalWatcher {
 public:
  // Holds `source` by reference, so the stop_source must outlive the watcher; in main it is
  // declared first.
  explicit SignalWatcher(std::stop_source& source)
      : thread_([&source](std::stop_token st) {
          sigset_t set;
          sigemptyset(&set);
          sigaddset(&set, SIGINT);
          sigaddset(&set, SIGTERM);
          // sigtimedwait returns after at most 200 ms, so the loop notices a stop within that
          // time. The stop can come from the jthread's own token, on destruction, or from the
          // source.
          const timespec tick{0, 200'000'000};
          while (!st.stop_requested() && !source.stop_requested()) {
            // Only a positive return is a caught signal; on a time-out the loop waits again.
            if (sigtimedwait(&set, nullptr, &tick) > 0) source.request_stop();
          }
        }) {}

 private:
  std::jthread thread_;
};

void BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Threads created afterwards inherit this mask, so it must be set before the watcher or the
  // transport starts a thread. A thread with the signals unblocked could otherwise take one with
  // its default action and end the process.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A closed output pipe shows as a failed write, not as a signal.
  signal(SIGPIPE, SIG_IGN);
}

// Connects, waiting at most a few attempts and giving up early on a stop.
tosk::Result<std::unique_ptr<tosk::MqttTransport>> Connect(const Args& args,
                                                           const std::string& client_id,
                                                           std::stop_token stop) {
  tosk::MqttTransportOptions opts;
  opts.start_fail_retry_count = 6;  // five attempts
  opts.connect_timeout = 5s;
  opts.receive_ch_timeout = 2s;
  opts.max_reconnect_interval = 10s;
  // Each retry wait is cut to at most 2 s and checks for a stop every 50 ms, so a signal during
  // connection attempts is noticed quickly.
  opts.sleep = [stop](std::chrono::seconds d) {
    const auto until = std::chrono::steady_clock::now() + std::min<std::chrono::seconds>(d, 2s);
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(50ms);
    }
  };
  // An unset variable gives an empty password.
  const char* password = std::getenv("VARDEL_MQTT_PASSWORD");
  opts.default_source = "hubsim";
  auto t =
      tosk::NewMqttTransport(args.broker, client_id, args.username, password ? password : "", opts);
  if (!t) return tosk::Fail(t.error());
  // The transport is returned only once it has started, so RunSimulator can subscribe to topics
  // straight away.
  if (auto s = (*t)->Start(); !s) return tosk::Fail(s.error());
  return std::move(*t);
}

void PublishAll(tosk::Bus& transport, std::vector<hubsim::Outgoing>& out) {
  for (auto& o : out) {
    // A failed publish is logged, and the remaining messages are still sent.
    if (auto s = transport.PublishToTopic(o.topic, o.message); !s) {
      log::Warn("simulator: publish failed", {log::F("topic", o.topic), log::Err(s.error())});
    }
  }
}

int RunSimulator(tosk::Bus& transport, const Args& args, std::stop_token stop) {
  auto ch = tosk::NewMessageCh(100);
  transport.RegisterChannel("hubsim", ch, nullptr);
  for (const auto& topic : hubsim::Simulator::Subscriptions()) {
    // Any subscription that fails ends the run with exit status 1.
    if (auto s = transport.Subscribe(topic); !s) {
      log::Error("simulator: subscribe failed", {log::F("topic", topic), log::Err(s.error())});
      return 1;
    }
  }
  hubsim::SimulatorOptions opts;
  opts.node_change_period = args.period;
  opts.ghost = args.ghost;
  using Clock = hubsim::Simulator::Clock;
  hubsim::Simulator sim(opts, Clock::now());
  log::Info("simulated hub running", {log::F("broker", args.broker)});
  while (!stop.stop_requested()) {
    auto now = Clock::now();
    // Timed events are published before waiting, so events that are already due never wait behind
    // a receive.
    auto due = sim.Tick(now);
    PublishAll(transport, due);
    // The wait is capped at 500 ms, so the stop token is checked at least that often even when
    // nothing is scheduled.
    const auto wake = std::min(sim.NextWakeup(), now + 500ms);
    // When an event is already due, the loop ticks again at once instead of receiving.
    if (wake <= now) continue;
    auto m = ch->RecvFor(wake - now, stop);
    // A time-out, a stop, or a message without a payload just goes back to the top of the loop.
    if (!m || !m->payload) continue;
    // Takes the time afresh, since the receive may have waited up to the whole interval.
    auto replies = sim.Handle(m->topic, *m->payload, Clock::now());
    PublishAll(transport, replies);
  }
  log::Info("simulated hub stopping");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool help = false;
  auto args = ParseArgs(argc, argv, help);
  // Help is checked before the result, because ParseArgs returns Args rather than nothing when
  // help is asked for.
  if (help) {
    std::cout << kUsage << kHelp;
    return 0;
  }
  if (!args) {
    std::cerr << kUsage;
    // Exit status 2 for a malformed command line; connection and subscription failures give 1.
    return 2;
  }
  log::SetLevel(log::Level::kInfo);

  // Runs before SignalWatcher, so its thread and every later one starts with the signals blocked.
  BlockStopSignals();
  std::stop_source stop_source;
  SignalWatcher watcher(stop_source);
  const std::stop_token stop = stop_source.get_token();

  const std::string pid = std::to_string(getpid());
  // The pid keeps apart the client ids of copies running at the same time.
  const std::string client_id = "vardel-hubsim-" + pid;
  auto transport = Connect(*args, client_id, stop);
  if (!transport) {
    // A stop that arrives during the connection attempts is a normal end, not an error.
    if (stop.stop_requested()) return 0;
    log::Error("cannot connect to the broker",
               {log::F("broker", args->broker), log::Err(transport.error())});
    return 1;
  }

  const int rc = RunSimulator(**transport, *args, stop);
  (*transport)->Stop();
  // Ends the watcher's loop; its jthread is joined when the watcher goes out of scope at return.
  stop_source.request_stop();
  return rc;
}
