// The home-database observer: a live copy of chosen components of the hub's
// device database.
//
// The copy is fetched with the prime client when it is missing or older than
// the refresh interval, brought up to date by the "evt.pd7.notify"
// notifications of `ostrel` (Update), and each fetch and applied change is
// announced on the event manager (event.h).
//
// Thread safety: every operation may be called from any thread. All but an
// Update for an unobserved component hold the observer's one lock, also while
// a fetch waits for `ostrel` (up to the client's time-out). Lists handed out
// are the caller's own; the records in them are shared and never changed in
// place.
//
// An update that arrives before the first successful fetch finds no copy to
// change: it is ignored without error (and without event), since the next
// read fetches the copy in any case.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/event/manager.h"
#include "framework/prime/type.h"
#include "tosk/clock.h"
#include "tosk/error.h"

namespace framework::prime {
struct Notify;
class Client;
}  // namespace framework::prime

namespace framework::prime::observer {

class Observer {
 public:
  virtual ~Observer() = default;

  // A new list of the current records of the component, fetching the copy
  // first when it is stale. Fails with the fetch's error (and returns no old
  // copy) when that fetch fails.
  virtual tosk::Result<Areas> GetAreas() = 0;
  virtual tosk::Result<Devices> GetDevices() = 0;
  virtual tosk::Result<Rooms> GetRooms() = 0;
  virtual tosk::Result<Things> GetThings() = 0;

  // Fetches the observed components when `force` is set or the copy is
  // stale (also by the reads above). A fetch replaces the whole copy and
  // publishes a RefreshEvent listing the observed components. Error:
  // "observer: error while refreshing components: <cause>" (the client's
  // error); the copy and its age then stay as they were.
  virtual tosk::Status Refresh(bool force) = 0;

  // Applies one notification of `ostrel` to the copy and publishes a
  // ComponentEvent for it. For an observed component X:
  //   "add":    the record is appended unless one with its ID is held;
  //   "edit":   the record replaces the one with its ID, or is appended;
  //   "delete": the record with the notified id, if any, is removed (the
  //             list's last record takes its place); the event is published
  //             also when nothing was removed;
  //   other commands, and unobserved components, change nothing and publish
  //   nothing.
  // Error: "prime observer: failed to process update for component <X>:
  // <cause>", the cause being "prime observer: failed to add <X>: ...",
  // "prime observer: failed to update <X>: ..." (the record does not read) or
  // "prime observer: failed to parse ID of a(n) <X>: ..." (the id is not an
  // integer); the update is not applied and the copy is fetched afresh at the
  // next read.
  virtual tosk::Status Update(const Notify& notify) = 0;
};

// An observer of `components` (each one of "device", "thing", "room",
// "area") that fetches them with `client` and announces fetches and changes
// on `event_manager` (both not null, shared). The copy counts as stale when
// the time since the last fetch is greater than `refresh_interval` (zero:
// every read fetches), measured on the monotonic time of `clock` (which must
// outlive the observer). Nothing is fetched here.
// Error: "prime observer: unsupported component <name>" for the first other
// name.
tosk::Result<std::shared_ptr<Observer>> New(std::shared_ptr<Client> client,
                                            std::shared_ptr<event::Manager> event_manager,
                                            std::chrono::nanoseconds refresh_interval,
                                            std::vector<std::string> components,
                                            const tosk::Clock& clock = tosk::RealClock());

}  // namespace framework::prime::observer
