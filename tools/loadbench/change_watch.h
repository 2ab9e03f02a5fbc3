// ChangeWatcher: times the service's change events ("evt.device_status.
// change_report" on pt:j1/mt:evt/rt:app/rn:vardel/ad:1) from the node report
// that causes them.
//
// One MosqClient (TCP_NODELAY, no network thread: the arrival is timed inside
// the loop that reads it) subscribed to the service's event topic at QoS 1;
// it publishes the node reports itself at QoS 1, so that sending and
// receiving are timed on one clock by one loop. Time publishes a report and
// waits for the first change event naming the thing with the status the
// report gives (NamesChange); Quiet waits until neither a report went out
// nor an event came in for a while, so that the service's change feed is
// past its gathering gap.
//
// PlanChanges lays out the reports of a series: which device each one
// changes, to which status, so that every thing changes a few times only
// (a thing that changes 6 times in an hour flaps, and the service then
// holds its events back) and every thing ends "UP" as it began.
//
// Every wait is bounded: a report without its event within the time-out
// counts as unanswered.
//
// Thread safety: none; one thread drives a watcher. NamesChange and
// PlanChanges are pure.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/loadbench/mosq_client.h"
#include "tools/loadbench/publisher.h"
#include "tosk/error.h"

namespace loadbench {

inline constexpr const char* kServiceEventTopic = "pt:j1/mt:evt/rt:app/rn:vardel/ad:1";

// Whether `event` is a change report with an entry for thing `thing_id`
// whose "conn_status" is `conn_status` ("previous_conn_status" does not
// count). Entries are told apart by their "thing_id" members, so a status
// of another thing's entry is never taken for this one's.
bool NamesChange(std::string_view event, std::string_view thing_id, std::string_view conn_status);

// One report of a series: the device (an index into the home's devices)
// and the status it reports; `timed` is false for the reports at the end
// that bring things back to "UP".
struct ChangeStep {
  std::size_t device = 0;
  std::string status;
  bool timed = true;
};

// `samples` timed reports over `devices` devices, then the untimed ones that
// bring every thing back to "UP". The reports go round k = min(devices,
// ceil(samples / 2)) devices spread over the home (every devices/k-th), the
// first round setting them "DOWN", the next "UP", and so on, so that each
// thing changes at most ceil(samples / k) + 1 times; `samples` is cut to 4
// rounds (at most 5 changes per thing, below the flapping count of 6).
// None for no devices or samples.
std::vector<ChangeStep> PlanChanges(std::size_t devices, int samples);

class ChangeWatcher {
 public:
  // Connects as `name` and subscribes to the service's event topic.
  static tosk::Result<std::unique_ptr<ChangeWatcher>> Connect(const std::string& host, int port,
                                                              const std::string& name);

  // Runs the client's loop until `quiet` has passed since the last report it
  // published and the last event it received, or `bound` passes. True when
  // quiet.
  bool Quiet(std::chrono::milliseconds quiet, std::chrono::milliseconds bound);
  // Runs the client's loop for `d`.
  void Idle(std::chrono::milliseconds d);

  // Publishes `report` at QoS 1 and waits up to `timeout` for a change event
  // naming `thing_id` with `conn_status`; the time between the two in
  // milliseconds, none without such an event in time.
  std::optional<double> Time(const Publication& report, const std::string& thing_id,
                             const std::string& conn_status, std::chrono::milliseconds timeout);

  // Change events, and the entries in them (things), received since the
  // connection (as far as the loop has run).
  std::int64_t Events() const { return events_; }
  std::int64_t Entries() const { return entries_; }
  // The text of the last change event received; empty before the first.
  const std::string& LastEvent() const { return last_event_; }

 private:
  ChangeWatcher() = default;
  std::unique_ptr<MosqClient> client_;
  std::chrono::steady_clock::time_point last_activity_;
  std::int64_t events_ = 0;
  std::int64_t entries_ = 0;
  std::string last_event_;
  // The pending report's thing and status, and when its event came.
  std::string thing_id_;
  std::string conn_status_;
  std::optional<std::chrono::steady_clock::time_point> matched_;
};

}  // namespace loadbench
