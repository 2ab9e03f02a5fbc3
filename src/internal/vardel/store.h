// The status store: the current lists of monitored things and adapters, the
// recording of adapter reports and thing statuses, and the adapter
// capabilities persisted through State.
//
// refresh rebuilds the lists from the home-database observer's device list
// (Extractor). A thing keeps its state (status and its time) across rebuilds
// as long as its thing id stays; an adapter keeps its state (report flags,
// times, time-outs) as long as its resource name stays; an adapter new to
// the list starts with the flags of its stored capability. Nothing changes
// when the extracted lists equal the current ones.
//
// Every recorded adapter report publishes an AdapterEvent (event.h) and
// stores the capabilities of the current adapter list in monitor.json when
// they changed.
//
// Until the first successful refresh the store is not ready and both lists
// are empty. After a failed refresh the previous lists stay in use.
//
// Thread safety: every operation may be called from any thread. Locks nest
// in one order only: the refresh lock, then the main lock (the lists,
// exclusively for adapter reports, shared for thing statuses, whose records
// lock themselves), then, one at a time, a state record's lock, the event
// manager's lock and State's lock (which comes before the storage's lock).
// Publishing never blocks (the event manager drops events for full queues).
// The lists handed out are the caller's own; the objects in them are shared
// and stay usable after a rebuild (their state records pass to the new
// objects). The indexed snapshots handed out are shared and never change.
#pragma once

#include <memory>
#include <string_view>

#include "framework/event/manager.h"
#include "framework/prime/observer/observer.h"
#include "src/internal/vardel/extractor.h"
#include "src/internal/vardel/model.h"
#include "src/internal/vardel/state.h"
#include "src/internal/vardel/thing_index.h"
#include "tosk/error.h"
#include "tosk/utils/time.h"

namespace vardel {

class Store {
 public:
  virtual ~Store() = default;

  // A new list holding the current adapters.
  virtual ::vardel::Adapters Adapters() const = 0;

  // The current adapter of that resource name, or null; as
  // Adapters().GetByName(name), which this default calls, without a copy of
  // the list in the store's own.
  virtual std::shared_ptr<const Adapter> AdapterByName(std::string_view name) const;

  // True once a refresh has succeeded. Waits while a refresh runs.
  virtual bool IsReady() const = 0;

  // A new list holding the current things.
  virtual ::vardel::Things Things() const = 0;

  // The current things with their lookup by adapter name and node address:
  // one fixed snapshot, never null, holding the same objects as Things().
  // The store makes a new one whenever its list changes, so a lookup costs
  // no copy of the list. This default builds one from Things() per call.
  virtual std::shared_ptr<const ThingIndex> IndexedThings() const;

  // Records an aggregated report of `adapter` received at `at`, publishes
  // {adapter's resource name, "aggregated"} and saves the capabilities when
  // they changed. Error: "store: failed to update adapter capabilities: %w"
  // around State's error; the report is recorded and the event published
  // all the same. An adapter without state (not from this store) records
  // nothing but still publishes.
  virtual tosk::Status RecordAggregatedReport(const Adapter& adapter, tosk::Time at) = 0;

  // As RecordAggregatedReport, for a single-node report ("async").
  virtual tosk::Status RecordAsyncReport(const Adapter& adapter, tosk::Time at) = 0;

  // Records `status` of `thing` at `at` (nothing for a thing without state).
  virtual void RecordConnectivityStatus(const Thing& thing, ThingStatus status, tosk::Time at) = 0;

  // Rebuilds the lists from the observer's devices; with `force` false only
  // when the last refresh failed. Errors, after which the lists stay as they
  // were: "store: failed to refresh devices: store: failed to retrieve
  // devices from the prime observer: %w" around the observer's error.
  virtual tosk::Status Refresh(bool force) = 0;
};

// A store over these parts (none may be null), with empty lists, not ready.
std::shared_ptr<Store> NewStore(
    std::shared_ptr<const Extractor> extractor, std::shared_ptr<State> state,
    std::shared_ptr<framework::prime::observer::Observer> prime_observer,
    std::shared_ptr<framework::event::Manager> event_manager);

}  // namespace vardel
