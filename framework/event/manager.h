// The event manager: the in-process publish and subscribe bus.
//
// Delivery is best-effort. Publish offers an event to every subscription
// whose filters accept it and never waits: a subscription whose queue is full
// loses the event, with the warning
//   "event manager: event subscriber ID <id> is busy, an event for domain
//    <domain> and class <class> was dropped".
// Queues are bounded; their capacity is fixed by Subscribe. The manager never
// closes a subscription's queue.
//
// Thread safety: every operation may be called from any thread at once.
// Publish holds the read lock only while it offers the event, so events may
// be published while other locks are held. Subscribe and Unsubscribe take
// the write lock. Filters run under the read lock, those of waits under the
// waits' lock (see filter.h for what they must not do).
//
// Waits (WaitFor) start no thread: Publish completes the waits an event
// ends, and one timer thread of the manager ("event-timer", started by the
// first wait and ending 5 s after the last one) ends those whose time-out
// passes, sleeping until the earliest deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "framework/event/event.h"
#include "framework/event/filter.h"
#include "tosk/utils/chan.h"

namespace framework::event {

using EventCh = tosk::Chan<EventPtr>;
using EventChPtr = std::shared_ptr<EventCh>;

// The number of events a wait was once able to hold back; a wait now takes
// the first accepted event at once and holds nothing.
inline constexpr std::size_t kWaitBuffer = 10;

class Manager {
 public:
  virtual ~Manager() = default;

  // Offers `event` to every subscription (in no defined order) whose filters
  // all accept it, without waiting; a full queue drops it for that
  // subscription only (warning above). A null event is ignored.
  virtual void Publish(EventPtr event) = 0;

  // Subscribes under `id` and returns the subscription's queue. When `id` is
  // already subscribed, returns the existing queue unchanged: `buffer` and
  // `filters` are then ignored. Otherwise the queue holds up to `buffer`
  // events (0: an event is taken only by a receiver already waiting).
  virtual EventChPtr Subscribe(const std::string& id, std::size_t buffer, Filters filters) = 0;

  // Removes the subscription `id`, if any. Its queue is not closed: events
  // already queued stay readable; later events are not queued.
  virtual void Unsubscribe(const std::string& id) = 0;

  // Waits for the first published event that all `filters` accept (any
  // event when there are none), for at most `timeout`. Returns at once a
  // queue on which exactly one value is put: that event (put by the Publish
  // that offers it), or a null event when the time-out passes first (put by
  // the manager's timer); the queue is then closed. The wait is registered
  // before WaitFor returns, so an event published after the call can end it;
  // it is removed before its value is put, so events published after that
  // are not offered to it. The wait ends early, with a null event, when the
  // manager is destroyed.
  virtual EventChPtr WaitFor(std::chrono::nanoseconds timeout, Filters filters) = 0;
};

// A manager with no subscriptions and no waits. Destroying it ends the waits
// still running (with a null event) and its timer thread.
std::shared_ptr<Manager> NewManager();

}  // namespace framework::event
