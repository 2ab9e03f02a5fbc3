// The adapter watcher: keeps the store's statuses fresh by asking the radio
// adapters for aggregated reports of all their nodes.
//
// Each pass (Watch) goes through the store's adapters in list order. An
// adapter is asked when it is worth asking (its name is "zw" or "zigbee", or
// it has been seen to send reports), its last aggregated report is older than
// its interval (the polling interval, or the integrity-check interval for an
// adapter that sends single-node reports), and it is not pausing after
// unanswered requests. A request waits up to AdapterTimeout for the store to
// record the adapter's answer; an unanswered one is counted on the adapter
// and lengthens its pause in three steps (InitialBackoff below
// BackoffThreshold time-outs, RepeatedBackoff below twice the threshold,
// FinalBackoff from then on). Any aggregated report clears the count.
//
// The watcher keeps no state of its own: the history lives in the adapters'
// state records.
//
// Thread safety: Watch is meant for one task thread; passes must not
// overlap. It takes no lock of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "framework/event/manager.h"
#include "src/internal/vardel/command.h"
#include "src/internal/vardel/model.h"
#include "src/internal/vardel/store.h"
#include "tosk/error.h"

namespace vardel {

struct WatcherConfig {
  std::chrono::nanoseconds AdapterTimeout{0};          // 30 s when zero
  std::chrono::nanoseconds PollingInterval{0};         // 3 min when zero
  std::chrono::nanoseconds IntegrityCheckInterval{0};  // 12 h when zero
  std::chrono::nanoseconds InitialBackoff{0};          // 5 min when zero
  std::chrono::nanoseconds RepeatedBackoff{0};         // 45 min when zero
  std::chrono::nanoseconds FinalBackoff{0};            // 24 h when zero
  int64_t BackoffThreshold = 0;                        // 3 when zero

  // Replaces each field that is exactly zero by its default; other values,
  // negative ones included, stay.
  void setDefaults();
};

// The request for an aggregated report of `adapter`: topic
// "pt:j1/mt:cmd/rt:ad/rn:<resource name>/ad:1", message
// "cmd.network.get_all_nodes" for the adapter's service with value type
// "null", confirmed by WaitForAdapterEvent(<resource name>, "aggregated").
commandContext requestAggregatedReport(const Adapter& adapter);

class Watcher {
 public:
  virtual ~Watcher() = default;

  // One pass over the adapters. The first error other than an unanswered
  // request ends the pass: "watcher: failed to refresh aggregated reports:
  // watcher: failed to refresh aggregated report for an adapter <name>:
  // <executor error>".
  virtual tosk::Status Watch() = 0;
};

// A watcher over these parts, with `config` after setDefaults. `clock`
// gives the current time (tosk::Now when empty).
std::shared_ptr<Watcher> NewWatcher(TopicPublisher publish,
                                    std::shared_ptr<framework::event::Manager> eventManager,
                                    std::shared_ptr<Store> store, WatcherConfig config,
                                    Clock clock = {});

}  // namespace vardel
