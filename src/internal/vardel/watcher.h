// The adapter watcher: keeps the store's statuses fresh by asking the radio
// adapters for aggregated reports of all their nodes.
//
// Each pass (Watch) goes through the store's adapters in list order. An
// adapter is asked when it is worth asking (its name is "zw" or "zigbee", or
// it has been seen to send reports), its last aggregated report is older than
// its interval (the polling interval, or the integrity-check interval for an
// adapter that sends single-node reports), and it is not pausing after
// unanswered requests. A request waits up to adapter_timeout for the store to
// record the adapter's answer; an unanswered one is counted on the adapter
// and lengthens its pause in three steps (initial_backoff below
// backoff_threshold time-outs, repeated_backoff below twice the threshold,
// final_backoff from then on; framework/backoff's NewThresholdBackoff). The
// pause is measured on the monotonic clock, so setting the wall clock
// neither ends nor prolongs it; the report intervals are measured on the
// wall clock, against the report times the store records. Any aggregated
// report clears the count.
//
// How a request is confirmed, in the order it happens:
//   1. Watch -> AskAdapters -> AskAdapter -> RequestReport (watcher.cc)
//      builds the request with RequestAggregatedReport and runs
//      CommandExecutor::ExecuteCommand (command.cc). That first registers
//      the wait on the event manager, framework::event::Manager::WaitFor
//      with WaitForAdapterEvent(<resource name>, "aggregated"), and then
//      publishes the request on the bus (tosk::Bus::PublishToTopic).
//   2. The adapter answers with "evt.network.all_nodes_report" on
//      pt:j1/mt:evt/rt:ad/rn:<resource name>/ad:1, a topic the service
//      subscribes (TopicPattern in routing.cc, listed by cmd::Subscriptions
//      in src/cmd/root.cc).
//      tosk::MqttTransport::OnMessage (tosk/mqtt_transport.cc) decodes it on
//      the network thread and hands it to its tosk::Fanout (tosk/fanout.cc),
//      which offers it to every registered channel; a full channel gets it
//      later from the dispatch worker (Fanout::Work -> DeliverWaiting).
//   3. One of those channels is the router's (framework/router/router.cc,
//      registered by Router::Start). A router worker takes the message and
//      offers it to the routes in order: Deliver -> HandleRoute -> Matches,
//      Answer (route.cc). The all-nodes route of RouteStore (routing.cc,
//      type "evt.network.all_nodes_report") runs HandleAllNodesReport.
//   4. HandleAllNodesReport calls Store::RecordAggregatedReport (store.cc,
//      RecordReport): AdapterState::RecordAggregatedReport sets the report
//      time and clears the time-out count, and Manager::Publish announces
//      NewAdapterEvent(<resource name>, "aggregated") (event.h). Only then
//      are the statuses of the report's things recorded. A report that does
//      not parse records nothing, and so confirms nothing.
//   5. Manager::Publish (framework/event/manager.cc) completes every wait
//      whose filters accept the event; ExecuteCommand's RecvFor gets the
//      event and returns Ok, and the pass goes on with the next adapter.
//      When no such event comes within adapter_timeout, the event manager's
//      timer ends the wait empty, ExecuteCommand fails with
//      kErrResponseTimeout, and RequestReport counts the time-out on the
//      adapter (Adapter::RecordAggregatedReportTimeout, monotonic time).
// Any aggregated report of the adapter confirms the request, also one the
// adapter sent of its own accord.
//
// Besides the passes, AskNewAdapters asks at once the adapters that have no
// aggregated report yet and have not been asked in this run; the store
// listener runs it after each refresh (src/cmd/factory.cc), so that the
// statuses arrive right after the device list instead of at the second
// pass. It only publishes: the answer takes steps 2 to 4 above, and a later
// pass's request is confirmed by it like any other. An adapter is asked
// this way at most once per run: both AskNewAdapters and a pass's request
// note it on the adapter's state record (AdapterState::MarkAsked), which
// passes to the new objects on every rebuild of the store's lists, and
// AskNewAdapters skips an adapter already noted. (An adapter that leaves
// the list loses its state record, its report history with it; when it
// comes back it is new again, and is asked once more.) These requests count
// no time-outs and start no pause; the passes' period, back-off and
// time-out counting do not depend on them.
//
// The watcher keeps no state of its own: the history lives in the adapters'
// state records.
//
// Thread safety: Watch is meant for one task thread; passes must not
// overlap. AskNewAdapters may run on any thread, also while a pass runs.
// Neither takes a lock of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "framework/backoff/backoff.h"
#include "framework/event/manager.h"
#include "src/internal/vardel/command.h"
#include "src/internal/vardel/model.h"
#include "src/internal/vardel/store.h"
#include "tosk/clock.h"
#include "tosk/error.h"

namespace vardel {

// The watcher's timing, used as given. The defaults are the service's
// values; the service takes the two intervals from its settings
// (config::Settings::watcher_polling_interval and
// watcher_integrity_check_interval, which replace a zero setting).
struct WatcherConfig {
  std::chrono::nanoseconds adapter_timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds polling_interval = std::chrono::minutes(3);
  std::chrono::nanoseconds integrity_check_interval = std::chrono::hours(12);
  std::chrono::nanoseconds initial_backoff = std::chrono::minutes(5);
  std::chrono::nanoseconds repeated_backoff = std::chrono::minutes(45);
  std::chrono::nanoseconds final_backoff = std::chrono::hours(24);
  int64_t backoff_threshold = 3;
};

// The request for an aggregated report of `adapter`: topic
// "pt:j1/mt:cmd/rt:ad/rn:<resource name>/ad:1", message
// "cmd.network.get_all_nodes" for the adapter's service with value type
// "null", confirmed by WaitForAdapterEvent(<resource name>, "aggregated").
CommandContext RequestAggregatedReport(const Adapter& adapter);

class Watcher {
 public:
  virtual ~Watcher() = default;

  // One pass over the adapters. The first error other than an unanswered
  // request ends the pass: "watcher: failed to refresh aggregated reports:
  // watcher: failed to refresh aggregated report for an adapter <name>:
  // <executor error>".
  virtual tosk::Status Watch() = 0;

  // Publishes RequestAggregatedReport for every adapter of the store that
  // is worth asking (as in a pass), has no aggregated report yet (a zero
  // report time) and has not been asked in this run, and notes each as
  // asked; adapters without a state record are left to the passes. Does not
  // wait for the answers; blocks only as long as publishing does. A failed
  // publication does not stop the others, and its adapter stays noted (the
  // passes ask it). Error, for the first failed publication: "watcher:
  // failed to ask new adapters for aggregated reports: watcher: failed to
  // request an aggregated report from an adapter <name>: <bus error>".
  virtual tosk::Status AskNewAdapters() = 0;
};

// A watcher over these parts, with `config` as given; it publishes its
// requests on `bus`. The report intervals are measured on the wall time of
// `clock` (Now), the pauses after unanswered requests on its monotonic time
// (Steady); the bus and the clock are not owned and must outlive the watcher.
std::shared_ptr<Watcher> NewWatcher(tosk::Bus& bus,
                                    std::shared_ptr<framework::event::Manager> event_manager,
                                    std::shared_ptr<Store> store, WatcherConfig config,
                                    const tosk::Clock& clock = tosk::RealClock());

}  // namespace vardel
