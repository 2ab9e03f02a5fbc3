// Event listeners: threads that take events from subscriptions and hand them
// to processors.
//
// A Listener owns a list of Handlers. Start subscribes each handler under its
// subscriber ID (with its buffer and filters, see Manager::Subscribe), logs
//   "event listener: started listening for events with subscriber ID <id>"
// and starts one thread per handler. Each thread gives the handler's events
// to its processor one at a time, in queue order. An exception escaping the
// processor is caught and logged at error level as
//   "event listener: panic occurred while processing the event: <what>"
// with the fields "stack", "domain" and "class"; the thread goes on with the
// next event. Stop unsubscribes every handler, then waits for each thread to
// finish the event it is processing. A stopped listener can be started again
// and then subscribes anew.
//
// Thread safety: Start and Stop may be called from any thread, but not from a
// processor of the same listener (Stop waits for that very thread). Different
// handlers, and different listeners, process concurrently, so a processor
// shared by several handlers must be safe for concurrent calls.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/event/event.h"
#include "framework/event/filter.h"
#include "framework/event/manager.h"
#include "tosk/error.h"

namespace framework::event {

class Processor {
 public:
  virtual ~Processor() = default;
  virtual void Process(const EventPtr& event) = 0;
};

using ProcessorPtr = std::shared_ptr<Processor>;

// A processor that calls `fn`. A null `fn` does nothing.
ProcessorPtr ProcessorFn(std::function<void(const EventPtr&)> fn);

// One subscription of a listener and the processor of its events.
struct Handler {
  ProcessorPtr processor;
  std::string sub_id;
  std::size_t buffer = 0;
  Filters filters;
};

Handler NewHandler(ProcessorPtr processor, std::string sub_id, std::size_t buffer,
                   Filters filters = {});

// The errors of a Start or Stop in the wrong state.
inline constexpr tosk::ErrorKind kErrAlreadyStarted{"listener: already started"};
inline constexpr tosk::ErrorKind kErrAlreadyStopped{"listener: already stopped"};

class Listener {
 public:
  // A started listener is stopped when destroyed.
  virtual ~Listener() = default;

  // Subscribes the handlers and starts their threads. Fails with
  // kErrAlreadyStarted when started (nothing changes then).
  virtual tosk::Status Start() = 0;

  // Unsubscribes the handlers and waits for their threads to end. Fails with
  // kErrAlreadyStopped when not started.
  virtual tosk::Status Stop() = 0;
};

// A stopped listener of `handlers` on `manager` (which must not be null). A
// handler without a processor takes its events and drops them.
std::unique_ptr<Listener> NewListener(std::shared_ptr<Manager> manager,
                                      std::vector<Handler> handlers);

}  // namespace framework::event
