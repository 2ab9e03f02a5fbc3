/*
 * Implements Store over an Extractor, a State, a prime observer and an event manager. Refresh
 * holds refresh_mu_ for its whole run. It asks the observer for devices and extracts adapter and
 * thing lists. When these differ from the current ones, it builds new objects that reuse the state
 * records of current objects with the same thing id or resource name, then swaps both lists in
 * under main_mu_. Readers copy or share the lists under main_mu_'s reader side. An adapter report
 * takes main_mu_ exclusively, updates the adapter's state, publishes an event and hands the list's
 * capabilities to State. Thing statuses need only the reader side because each state record locks
 * itself.
 */
#include "src/internal/vardel/store.h"

#include <string>
#include <string_view>
#include <utility>

#include "src/internal/vardel/event.h"
#include "tosk/utils/mutex.h"
#include "tosk/utils/thread_annotations.h"

namespace vardel {

namespace {

// Result of Prepare. When changed is false both lists are empty and Refresh keeps the current
// ones; when it is true they are the complete replacement lists.
struct Prepared {
  ::vardel::Adapters adapters;
  ::vardel::Things things;
  bool changed = false;
};

// The adapters are the same when both lists name the same adapters with the
// same service names.
bool SameAdapters(const ::vardel::Adapters& fresh, const ::vardel::Adapters& current) {
  // Equal counts, plus every fresh adapter found in the current list with the same service, make
  // the lists the same.
  if (fresh.size() != current.size()) return false;
  for (const auto& a : fresh) {
    // A null entry counts as a difference, so Prepare rebuilds, and InheritStates then drops the
    // entry.
    if (!a) return false;
    // Matching is by name, so order does not matter: [zw, zigbee] equals [zigbee, zw].
    auto c = current.GetByName(a->ResourceName());
    if (!c || c->ServiceName() != a->ServiceName()) return false;
  }
  return true;
}

}  // namespace

// Default for other Store implementations: it copies the whole list to find one entry. StoreImpl
// overrides it to search its own list under the lock.
std::shared_ptr<const Adapter> Store::AdapterByName(std::string_view name) const {
  return Adapters().GetByName(name);
}

// Builds a new index on every call, so two calls give different snapshots. StoreImpl instead
// returns the one it keeps.
std::shared_ptr<const ThingIndex> Store::IndexedThings() const {
  return std::make_shared<const ThingIndex>(Things());
}

class StoreImpl final : public Store {
 public:
  StoreImpl(std::shared_ptr<const Extractor> extractor, std::shared_ptr<State> state,
            std::shared_ptr<framework::prime::observer::Observer> prime_observer,
            std::shared_ptr<framework::event::Manager> event_manager)
      : extractor_(std::move(extractor)),
        state_(std::move(state)),
        prime_observer_(std::move(prime_observer)),
        event_manager_(std::move(event_manager)) {}

  ::vardel::Adapters Adapters() const override {
    // The reader side lets many callers copy at once. It blocks only while Refresh swaps the lists
    // or RecordReport holds the lock exclusively.
    tosk::ReaderMutexLock lock(main_mu_);
    return adapters_;
  }

  std::shared_ptr<const Adapter> AdapterByName(std::string_view name) const override {
    tosk::ReaderMutexLock lock(main_mu_);
    return adapters_.GetByName(name);
  }

  bool IsReady() const override {
    // Takes refresh_mu_ rather than main_mu_, so the caller waits while a refresh runs, including
    // while Prepare waits on the observer.
    tosk::MutexLock lock(refresh_mu_);
    return initialized_;
  }

  ::vardel::Things Things() const override {
    tosk::ReaderMutexLock lock(main_mu_);
    // Copies the list held by the current index; the Thing objects inside are shared, not copied.
    return things_->Things();
  }

  std::shared_ptr<const ThingIndex> IndexedThings() const override {
    tosk::ReaderMutexLock lock(main_mu_);
    // Returns the shared snapshot itself. A refresh replaces the pointer, never the index, so a
    // snapshot already handed out stays as it is.
    return things_;
  }

  tosk::Status RecordAggregatedReport(const Adapter& adapter, tosk::Time at) override {
    return RecordReport(adapter, at, kReportTypeAggregated);
  }

  tosk::Status RecordAsyncReport(const Adapter& adapter, tosk::Time at) override {
    return RecordReport(adapter, at, kReportTypeAsync);
  }

  void RecordConnectivityStatus(const Thing& thing, ThingStatus status, tosk::Time at) override {
    // The state has a lock of its own: recordings of several workers need
    // not wait for each other, only for a refresh.
    tosk::ReaderMutexLock lock(main_mu_);
    // An object from an older list still records here, because it holds the same ThingState as its
    // replacement.
    if (thing.State()) thing.State()->RecordStatus(std::move(status), at);
  }

  tosk::Status Refresh(bool force) override {
    tosk::MutexLock lock(refresh_mu_);
    // Without force, Refresh only retries after a failure. After a success, Refresh(false) returns
    // at once and does not call the observer.
    if (!force && !refresh_failure_) return tosk::Ok();
    auto next = Prepare();
    if (!next) {
      // The lists stay as they were. initialized_ is left alone, so a store that was ready stays
      // ready.
      refresh_failure_ = true;
      return tosk::Fail(tosk::Error::Wrapf(next.error(), "store: failed to refresh devices: "));
    }
    // Set even when nothing changed, so a first successful refresh over an empty device list still
    // makes the store ready.
    initialized_ = true;
    refresh_failure_ = false;
    if (next->changed) {
      // The index is built outside the main lock; the list and its index
      // are replaced together.
      auto indexed = std::make_shared<const ThingIndex>(std::move(next->things));
      // The writer lock covers only the two moves, so readers wait only briefly.
      tosk::WriterMutexLock main(main_mu_);
      adapters_ = std::move(next->adapters);
      things_ = std::move(indexed);
    }
    return tosk::Ok();
  }

 private:
  tosk::Result<Prepared> Prepare() VARDEL_REQUIRES(refresh_mu_) {
    // Runs under refresh_mu_ but not main_mu_, so reads and recordings go on while the observer is
    // asked.
    auto devices = prime_observer_->GetDevices();
    if (!devices) {
      return tosk::Fail(tosk::Error::Wrapf(
          devices.error(), "store: failed to retrieve devices from the prime observer: "));
    }
    // These calls take main_mu_'s reader side, which keeps the order refresh_mu_ before main_mu_.
    // `current` keeps the snapshot alive while current_things refers into it.
    const std::shared_ptr<const ThingIndex> current = IndexedThings();
    const ::vardel::Things& current_things = current->Things();
    const ::vardel::Adapters current_adapters = Adapters();
    auto [adapters, things] = extractor_->Extract(*devices);

    // The tests show that a reordered device list counts as equal. Equal lists keep every object
    // and the current index.
    if (SameAdapters(adapters, current_adapters) && things.AreEqual(current_things)) {
      return Prepared{};
    }

    Prepared out;
    out.changed = true;
    ::vardel::Things::List list;
    list.reserve(things.size());
    for (const auto& t : things) {
      if (!t) continue;
      auto current = current_things.GetByID(t->ThingID());
      // A thing whose id matches a current thing shares that thing's state record, so its status
      // and status time follow the id across address or adapter moves. Any other thing starts with
      // an empty state.
      std::shared_ptr<ThingState> state =
          current && current->State() ? current->State() : std::make_shared<ThingState>();
      list.push_back(std::make_shared<const Thing>(t->ThingID(), t->ThingAddress(), t->DeviceIDs(),
                                                   t->AdapterName(), t->AdapterService(),
                                                   std::move(state)));
    }
    out.things = ::vardel::Things(std::move(list));
    out.adapters = InheritStates(adapters, current_adapters);
    return out;
  }

  // The new adapters with the states of the current ones of the same name,
  // or fresh states seeded from the stored capabilities.
  ::vardel::Adapters InheritStates(const ::vardel::Adapters& fresh,
                                   const ::vardel::Adapters& current) const {
    ::vardel::Adapters out;
    out.reserve(fresh.size());
    // State is asked at most once per refresh, and only when some adapter needs a fresh state.
    std::optional<AdapterCapabilities> stored;  // read once, when needed
    for (const auto& a : fresh) {
      if (!a) continue;
      std::shared_ptr<AdapterState> state;
      // A current adapter of the same resource name passes on its whole state: flags, times and
      // time-outs.
      if (auto c = current.GetByName(a->ResourceName()); c && c->State()) {
        state = c->State();
      } else {
        if (!stored) stored = state_->GetAdapterCapabilities();
        auto capability = stored->GetByName(a->ResourceName());
        // An adapter new to the list gets only the stored flags, with no times or time-outs. One
        // without a stored capability starts with a default state.
        state = capability ? std::make_shared<AdapterState>(capability->aggregated_report,
                                                            capability->async_report)
                           : std::make_shared<AdapterState>();
      }
      out.push_back(
          std::make_shared<const Adapter>(a->ResourceName(), a->ServiceName(), std::move(state)));
    }
    return out;
  }

  tosk::Status RecordReport(const Adapter& adapter, tosk::Time at, std::string_view report_type) {
    // Held exclusively across recording, publishing and saving, so reports run one at a time. Each
    // one saves the capabilities as they stand after its own recording.
    tosk::WriterMutexLock lock(main_mu_);
    // With a null state nothing is recorded, but the event is still published and the capabilities
    // are still handed to State.
    if (adapter.State()) {
      // Any report_type other than kReportTypeAggregated is recorded as async; only the two public
      // methods call this.
      if (report_type == kReportTypeAggregated) {
        adapter.State()->RecordAggregatedReport(at);
      } else {
        adapter.State()->RecordAsyncReport(at);
      }
    }
    event_manager_->Publish(NewAdapterEvent(adapter.ResourceName(), std::string(report_type)));
    // The capabilities come from the current list, not from the adapter passed in. An adapter from
    // an older list shares its state with the current one, so its flags are included. The tests
    // show that State writes only when the capabilities differ.
    if (auto s = state_->UpdateAdapterCapabilities(adapters_.Capabilities()); !s) {
      return tosk::Fail(
          tosk::Error::Wrapf(s.error(), "store: failed to update adapter capabilities: "));
    }
    return tosk::Ok();
  }

  const std::shared_ptr<const Extractor> extractor_;
  const std::shared_ptr<State> state_;
  const std::shared_ptr<framework::prime::observer::Observer> prime_observer_;
  const std::shared_ptr<framework::event::Manager> event_manager_;
  // Lock order: refresh_mu_ before main_mu_.
  mutable tosk::SharedMutex main_mu_;  // guards adapters_, things_ and recordings
  // One refresh at a time; guards the two flags.
  mutable tosk::Mutex refresh_mu_ VARDEL_ACQUIRED_BEFORE(main_mu_);
  // Once true it stays true, because no failure resets it.
  bool initialized_ VARDEL_GUARDED_BY(refresh_mu_) = false;
  // Set by a failed Prepare and cleared by a successful one. Only this flag lets Refresh(false) do
  // any work.
  bool refresh_failure_ VARDEL_GUARDED_BY(refresh_mu_) = false;
  std::shared_ptr<const ThingIndex> things_ VARDEL_GUARDED_BY(main_mu_) =
      std::make_shared<const ThingIndex>();  // never null
  ::vardel::Adapters adapters_ VARDEL_GUARDED_BY(main_mu_);
};

std::shared_ptr<Store> NewStore(
    std::shared_ptr<const Extractor> extractor, std::shared_ptr<State> state,
    std::shared_ptr<framework::prime::observer::Observer> prime_observer,
    std::shared_ptr<framework::event::Manager> event_manager) {
  return std::make_shared<StoreImpl>(std::move(extractor), std::move(state),
                                     std::move(prime_observer), std::move(event_manager));
}

}  // namespace vardel
