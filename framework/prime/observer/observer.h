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
#pragma once

#include "framework/prime/type.h"
#include "tosk/error.h"

namespace framework::prime {
struct Notify;
}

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
  // stale. Error: "observer: error while refreshing components: <cause>".
  virtual tosk::Status Refresh(bool force) = 0;

  // Applies one notification of `ostrel` to the copy. Error: "prime
  // observer: failed to process update for component <name>: <cause>"; the
  // copy is then fetched afresh at the next read.
  virtual tosk::Status Update(const Notify& notify) = 0;
};

}  // namespace framework::prime::observer
