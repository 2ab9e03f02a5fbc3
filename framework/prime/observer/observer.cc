/*
 * Keeps a cached set of home-database components fetched through a Client, and keeps it current in
 * two ways. Reads refetch the set when it is stale, and Update applies add, edit and delete
 * notifications to it in place. New builds one update strategy per requested component, fails on
 * any component it does not know, and hands the strategies to ObserverImpl. One mutex guards the
 * cached set and the refresh state, so fetches, reads and updates run one at a time. Each
 * successful fetch publishes a RefreshEvent, and each applied notification publishes a
 * ComponentEvent.
 */
#include "framework/prime/observer/observer.h"

#include <map>
#include <optional>
#include <utility>

#include "framework/prime/client.h"
#include "framework/prime/observer/event.h"
#include "framework/prime/observer/set.h"
#include "tosk/utils/mutex.h"
#include "tosk/utils/thread_annotations.h"

namespace framework::prime::observer {
namespace {

using Strategy = std::function<tosk::Status(ComponentSet&, const Notify&)>;

// How the updates of one component X are applied to its list.
template <class T, class L>
struct Kind {
  std::string_view name;     // X
  std::string_view article;  // "a" or "an", for the id error
  // Pointer to the member of ComponentSet that holds this component's list.
  L ComponentSet::*list;
  // Pointer to the Notify member that decodes the notification's record as this component.
  tosk::Result<std::shared_ptr<const T>> (Notify::*read)() const;
};

// Add appends only when no record with that id is already present; edit replaces or appends.
// Delete parses the id from the notification and removes by it. Any other command is ignored and
// returns Ok.
template <class T, class L>
Strategy MakeStrategy(Kind<T, L> kind, std::shared_ptr<event::Manager> events) {
  return [kind, events = std::move(events)](ComponentSet& set, const Notify& n) -> tosk::Status {
    L& list = set.*kind.list;
    const bool add = n.cmd == "add";
    if (add || n.cmd == "edit") {
      auto record = (n.*kind.read)();
      // A read that succeeds with a null pointer becomes an error, so the id access below never
      // dereferences null.
      if (record && *record == nullptr) record = tosk::Fail("notify: no record of this component");
      if (!record) {
        return tosk::Fail(tosk::Error::Wrapf(record.error(), "prime observer: failed to {} {}: ",
                                             add ? "add" : "update", kind.name));
      }
      // The id is taken before the record is moved into the list, because the record is not usable
      // after the move.
      const int32_t id = (*record)->id;
      if (add) {
        AppendIfAbsent(list, std::move(*record));
      } else {
        ReplaceOrAppend(list, std::move(*record));
      }
      // The event is published only after the list has changed, while the caller still holds the
      // observer's mutex.
      events->Publish(std::make_shared<const ComponentEvent>(std::string(kind.name), n.cmd, id));
      return tosk::Ok();
    }
    if (n.cmd == "delete") {
      auto id = n.ParseIntegerID();
      if (!id) {
        return tosk::Fail(tosk::Error::Wrapf(
            id.error(), "prime observer: failed to parse ID of {} {}: ", kind.article, kind.name));
      }
      DeleteByID(list, *id);
      events->Publish(std::make_shared<const ComponentEvent>(std::string(kind.name), n.cmd, *id));
      return tosk::Ok();
    }
    return tosk::Ok();
  };
}

// Returns nullopt for any name other than the four known components, which makes New fail.
std::optional<Strategy> StrategyFor(std::string_view component,
                                    const std::shared_ptr<event::Manager>& events) {
  if (component == kComponentDevice) {
    return MakeStrategy(
        Kind<Device, Devices>{kComponentDevice, "a", &ComponentSet::devices, &Notify::GetDevice},
        events);
  }
  if (component == kComponentThing) {
    return MakeStrategy(
        Kind<Thing, Things>{kComponentThing, "a", &ComponentSet::things, &Notify::GetThing},
        events);
  }
  if (component == kComponentRoom) {
    return MakeStrategy(
        Kind<Room, Rooms>{kComponentRoom, "a", &ComponentSet::rooms, &Notify::GetRoom}, events);
  }
  if (component == kComponentArea) {
    return MakeStrategy(
        Kind<Area, Areas>{kComponentArea, "an", &ComponentSet::areas, &Notify::GetArea}, events);
  }
  return std::nullopt;
}

class ObserverImpl final : public Observer {
 public:
  ObserverImpl(std::shared_ptr<Client> client, std::shared_ptr<event::Manager> events,
               std::chrono::nanoseconds refresh_interval, std::vector<std::string> components,
               std::map<std::string, Strategy, std::less<>> strategies, const tosk::Clock& clock)
      : client_(std::move(client)),
        events_(std::move(events)),
        components_(std::move(components)),
        strategies_(std::move(strategies)),
        clock_(clock),
        refresh_interval_(refresh_interval) {}

  // Each getter may fetch first, then returns a copy of the list taken under the lock.
  tosk::Result<Areas> GetAreas() override { return Read(&ComponentSet::areas); }
  tosk::Result<Devices> GetDevices() override { return Read(&ComponentSet::devices); }
  tosk::Result<Rooms> GetRooms() override { return Read(&ComponentSet::rooms); }
  tosk::Result<Things> GetThings() override { return Read(&ComponentSet::things); }

  // With force set, the fetch happens even when the cached set is still fresh.
  tosk::Status Refresh(bool force) override {
    tosk::MutexLock lock(mu_);
    return Fetch(force);
  }

  tosk::Status Update(const Notify& notify) override {
    auto strategy = strategies_.find(notify.component);
    // strategies_ is const after construction, so this lookup needs no lock; components without a
    // strategy are ignored.
    if (strategy == strategies_.end()) return tosk::Ok();
    tosk::MutexLock lock(mu_);
    // Before the first fetch there is nothing to change; that fetch brings
    // the change along.
    if (!set_) return tosk::Ok();
    // After a failed update the list may be out of step with the database, so clearing refreshed_
    // makes the next read refetch.
    if (auto s = strategy->second(*set_, notify); !s) {
      refreshed_ = false;
      return tosk::Fail(tosk::Error::Wrapf(
          s.error(),
          "prime observer: failed to process update for component {}: ", notify.component));
    }
    return tosk::Ok();
  }

 private:
  template <class L>
  tosk::Result<L> Read(L ComponentSet::*list) {
    tosk::MutexLock lock(mu_);
    if (auto s = Fetch(false); !s) return tosk::Fail(s.error());
    // Returns an empty list when no set has ever been fetched.
    if (!set_) return L();
    return L((*set_).*list);
  }

  // A zero (or negative) interval makes every read fetch, also when the
  // clock has not moved since the last fetch.
  bool RefreshNeeded() const VARDEL_REQUIRES(mu_) {
    // With a 30s interval and the last fetch at 100s, a read at 130s does not fetch, because the
    // test is strictly greater, while a read at 131s does.
    return !refreshed_ || !last_refresh_ || refresh_interval_ <= std::chrono::nanoseconds::zero() ||
           clock_.Steady() - *last_refresh_ > refresh_interval_;
  }

  // On failure, the old set and timestamp are kept and the error is returned.
  tosk::Status Fetch(bool force) VARDEL_REQUIRES(mu_) {
    if (!force && !RefreshNeeded()) return tosk::Ok();
    auto set = client_->GetComponents(components_);
    if (!set) {
      return tosk::Fail(
          tosk::Error::Wrapf(set.error(), "observer: error while refreshing components: "));
    }
    set_ = std::move(*set);
    refreshed_ = true;
    last_refresh_ = clock_.Steady();
    events_->Publish(std::make_shared<const RefreshEvent>(components_));
    return tosk::Ok();
  }

  const std::shared_ptr<Client> client_;
  const std::shared_ptr<event::Manager> events_;
  const std::vector<std::string> components_;
  const std::map<std::string, Strategy, std::less<>> strategies_;
  // The clock is held by reference, so it must outlive the observer.
  const tosk::Clock& clock_;
  const std::chrono::nanoseconds refresh_interval_;

  tosk::Mutex mu_;
  // False until the first fetch succeeds, and set false again by a failed Update.
  bool refreshed_ VARDEL_GUARDED_BY(mu_) = false;
  std::optional<std::chrono::steady_clock::time_point> last_refresh_ VARDEL_GUARDED_BY(mu_);
  std::optional<ComponentSet> set_ VARDEL_GUARDED_BY(mu_);
};

}  // namespace

// Builds the strategy map first, so one unsupported name fails construction before any observer
// exists. A repeated name keeps the first strategy.
tosk::Result<std::shared_ptr<Observer>> New(std::shared_ptr<Client> client,
                                            std::shared_ptr<event::Manager> event_manager,
                                            std::chrono::nanoseconds refresh_interval,
                                            std::vector<std::string> components,
                                            const tosk::Clock& clock) {
  std::map<std::string, Strategy, std::less<>> strategies;
  for (const auto& name : components) {
    auto strategy = StrategyFor(name, event_manager);
    if (!strategy) {
      return tosk::Fail(fmt::format("prime observer: unsupported component {}", name));
    }
    strategies.emplace(name, std::move(*strategy));
  }
  return std::make_shared<ObserverImpl>(std::move(client), std::move(event_manager),
                                        refresh_interval, std::move(components),
                                        std::move(strategies), clock);
}

}  // namespace framework::prime::observer
