// The soak scenarios and what they share: the run's settings, the outcome
// of a scenario (its one line of figures and pass or fail), and the helpers
// that every scenario uses to start a broker, a peer, the simulated hub and
// the service, and to ask the service for its statuses.
//
// Each scenario runs the built vardel binary against a real mosquitto on
// 127.0.0.1, bounded in counts and in every wait, and never throws: a check
// that fails ends the scenario with Outcome::failure set.
//
// Thread safety: a scenario runs on the program's main thread (the test
// broker is tied to the thread that starts it); the helpers start threads of
// their own where they say so.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "testing/broker.h"
#include "tools/soak/hub.h"
#include "tools/soak/peer.h"
#include "tools/soak/service_process.h"
#include "tosk/error.h"

namespace soak {

// After a fault (a broker restart, a link cut) the service answers again
// within kRecoverBound; a status check gets its answer within kCheckBound.
inline constexpr std::chrono::seconds kRecoverBound{30};
inline constexpr std::chrono::seconds kCheckBound{5};

struct Settings {
  std::string vardel;  // the service binary
  std::uint64_t seed = 1;
  bool verbose = false;
  bool keep_dirs = false;  // leave a failed scenario's directory behind

  int restarts = 20;        // broker restarts
  int cuts = 12;            // link cuts
  int link_devices = 3000;  // devices behind the link cuts' large replies
  int power_cuts = 1000;    // SIGKILLs while settings change
  int flood_messages = 100000;
  int flood_rate = 1500;  // malformed messages a second
  // Some flood requests ask for their reply on a topic longer than MQTT
  // allows.
  bool huge_reply_topic = false;
  int flood_kind = -1;  // one kind of malformed message alone (diagnosis), -1 for all
};

struct Outcome {
  std::string name;
  std::string figures;  // "key=value ..." of what was sent, answered, seen
  std::optional<std::string> failure;
  double seconds = 0;
};

// Timing statistics of answered requests, in milliseconds.
class Latencies {
 public:
  void Add(std::chrono::steady_clock::duration d);
  std::size_t Count() const { return ms_.size(); }
  double Max() const;
  // The q-quantile (0..1) by nearest rank; 0 when empty.
  double Quantile(double q) const;

 private:
  std::vector<double> ms_;
};

// A broker, a peer and a hub on it, and the service's directory: what every
// scenario starts with.
struct Bench {
  std::unique_ptr<tosk::TestBroker> broker;
  std::unique_ptr<Peer> peer;
  std::unique_ptr<Hub> hub;
  std::optional<ServiceDir> dir;
  ProcessWatch watch;
};

// Starts a broker, connects a peer named `name`, starts the hub with
// `hub_options` and makes the service's directory with a defaults file whose
// broker address is `service_uri` (empty: the broker's) and which carries
// `extra_defaults`.
tosk::Status SetUpBench(Bench& bench, const std::string& name, HubOptions hub_options,
                        const std::string& extra_defaults, const std::string& service_uri = "");

// Starts the service of `bench` with output to <root>/<logName>, `env`
// ("NAME=value" each) added to its environment.
tosk::Result<std::unique_ptr<ServiceProcess>> StartService(
    const Settings& settings, Bench& bench, const std::string& log_name,
    const std::vector<std::string>& env = {});

// A status query ("cmd.device_status.get_report" to the service).
tosk::ToskMessage StatusQuery();
// The number of things in a status report's value.
std::size_t CountThings(const tosk::ToskMessage& report);
// The "conn_status" of the thing with `address` in a status report, or "".
std::string StatusOf(const tosk::ToskMessage& report, const std::string& address);

// Asks for the statuses every `interval` until a report passes `accept` or
// `bound` ends; also ends when the service is gone. The last report seen,
// or none when nothing passed.
template <typename Accept>
std::optional<tosk::ToskMessage> AwaitStatus(
    Peer& peer, ServiceProcess& service, std::chrono::milliseconds bound, Accept accept,
    std::chrono::milliseconds interval = std::chrono::milliseconds(200)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until && service.Alive()) {
    auto reply = peer.Ask(kServiceTopic, StatusQuery(), interval);
    if (reply && (*reply)->type == "evt.device_status.report" && accept(**reply)) return **reply;
    if (reply) std::this_thread::sleep_for(interval / 4);
  }
  return std::nullopt;
}

// An adapter's report of one node ("evt.network.node_report").
tosk::ToskMessage NodeReport(const HubDevice& d);
// The database's announcement of an added device ("evt.pd7.notify").
tosk::ToskMessage DeviceAdded(const HubDevice& d);
// The topic of an event of the device at `address` of "zw".
std::string DeviceEventTopic(const std::string& address);

// The variable that shortens the service's history save period (a duration
// text such as "50ms"; once a minute without it).
inline constexpr const char* kHistorySavePeriodVariable = "VARDEL_HISTORY_SAVE_PERIOD";

// The names the service's history file has had in its working directory:
// gzip-compressed JSON, or plain JSON; each with a backup named <name>.bak.
inline constexpr const char* kHistoryFileNames[] = {"history.json.gz", "history.json"};

// The first of kHistoryFileNames found in `work_dir`; "" when there is none.
std::string FindHistory(const std::string& work_dir);

// What a history file of the service (or its backup) holds.
struct HistoryFile {
  std::size_t things = 0;                          // entries of its "things" array
  std::map<std::string, std::string> status;       // "conn_status" by "thing_id"
  std::map<std::string, std::size_t> transitions;  // "transitions" kept, by "thing_id"
};

// Reads `path` as the service left it, gunzipping it when it begins with
// gzip's magic bytes: none when it does not exist. Error (naming the file by
// `name`): it cannot be read, is a gzip stream that is not whole, is not
// whole JSON, or has no "things" array of objects with text "thing_id" and
// "conn_status" (and an array "transitions", when present).
tosk::Result<std::optional<HistoryFile>> ReadHistory(const std::string& path,
                                                     const std::string& name);

// "name: why" plus the tail of the service's output, for a failure.
std::string Failure(const std::string& why, ServiceProcess* service);

Outcome RunBrokerRestarts(const Settings& settings);
Outcome RunLinkCuts(const Settings& settings);
Outcome RunPowerCuts(const Settings& settings);
Outcome RunMalformedFlood(const Settings& settings);
Outcome RunHistorySaves(const Settings& settings);

}  // namespace soak
