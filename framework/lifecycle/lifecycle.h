// Reportable states of an edge application and their change notifications.
//
// A Lifecycle holds four states (application, connection, configuration,
// authorisation), each an upper-case text such as "STARTING". Setting a state
// to a new value emits a SystemEvent to every subscriber; setting it to its
// current value emits nothing. Emitting never waits: a subscriber whose queue
// is full loses the event, with the warning
//   "lifecycle: state event listener for ID <id> is busy, state change event
//    <state type> for <state> was dropped".
// Subscriber queues are never closed by the lifecycle.
//
// Thread safety: every operation may be called from any thread at once.
// Lock order: the state lock before the subscriber lock, never the reverse.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "tosk/error.h"
#include "tosk/utils/chan.h"
#include "tosk/utils/mutex.h"
#include "tosk/utils/thread_annotations.h"

namespace framework::lifecycle {

using State = std::string;
using StateType = std::string;

inline constexpr std::string_view kAppStateType = "APP_STATE";
inline constexpr std::string_view kConnStateType = "CONN_STATE";
inline constexpr std::string_view kConfigStateType = "CONFIG_STATE";
inline constexpr std::string_view kAuthStateType = "AUTH_STATE";

// Application states set by the application root.
inline constexpr std::string_view kAppStateStarting = "STARTING";
inline constexpr std::string_view kAppStateTerminating = "TERMINATING";

using Params = std::map<std::string, std::string>;

// One state change.
struct SystemEvent {
  StateType type;
  State state;
  std::optional<Params> params;  // only application states carry parameters

  bool operator==(const SystemEvent&) const = default;
};

using SystemEventChannel = std::shared_ptr<tosk::Chan<SystemEvent>>;

// A snapshot of the states, reported as JSON (ToJson).
struct AppStates {
  std::string app;
  std::string connection;
  std::string config;
  std::string auth;
  std::string last_error_text;
  std::string last_error_code;

  bool operator==(const AppStates&) const = default;
};

// {"app":..,"connection":..,"config":..,"auth":..,"last_error_text":..,"last_error_code":..}
std::string ToJson(const AppStates& states);

// Capacity of the subscription queue of a WaitFor.
inline constexpr std::size_t kWaitBuffer = 5;

// Kinds of WaitFor's errors, found by Error::Is through its wrapping:
// "lifecycle: waiting for <type> <state>: timed out" (or "stopped").
inline constexpr tosk::ErrorKind kErrWaitTimeout{"timed out"};
inline constexpr tosk::ErrorKind kErrWaitStopped{"stopped"};

class Lifecycle {
 public:
  Lifecycle() = default;
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;

  // The current states; empty until first set.
  State AppState() const;
  State ConnectionState() const;
  State ConfigState() const;
  State AuthState() const;
  // The state of `type` (one of the k...StateType), or an empty text for any
  // other type.
  State GetState(std::string_view type) const;
  // The four states; both error fields empty.
  AppStates GetAllStates() const;

  // Set a state; when it changes, emit its event (see above).
  void SetAppState(State state, std::optional<Params> params = std::nullopt);
  void SetConnectionState(State state);
  void SetConfigState(State state);
  void SetAuthState(State state);

  // Subscribes under `id` and returns its queue. An id already subscribed
  // gets its existing queue back (`buffer` is then ignored); a new one gets a
  // queue of capacity `buffer` (0: an event is taken only by a receiver
  // already waiting).
  SystemEventChannel Subscribe(const std::string& id, std::size_t buffer);
  // Removes the subscription `id`, if any, without closing its queue.
  void Unsubscribe(const std::string& id);

  // Blocks until the state of `type` equals `state`: returns at once when it
  // already does, otherwise subscribes under `id` (capacity kWaitBuffer) and
  // waits for the change; a change between the check and the subscription is
  // not missed. `id` must not be in use by another subscriber (the wait
  // would share its queue and remove it at the end). The subscription is
  // removed when the wait ends.
  // Errors: ErrWaitTimeout when `timeout` passes first, ErrWaitStopped when
  // `stop` is requested first (each wrapped with the type and state).
  tosk::Status WaitFor(const std::string& id, std::string_view type, std::string_view state,
                       std::chrono::nanoseconds timeout, std::stop_token stop = {});

 private:
  // The state of `type`; nullptr for an unknown type.
  const State* SlotLocked(std::string_view type) const VARDEL_REQUIRES_SHARED(state_mu_);
  State* MutableSlotLocked(std::string_view type) VARDEL_REQUIRES(state_mu_);
  void SetState(std::string_view type, State state, std::optional<Params> params)
      VARDEL_EXCLUDES(state_mu_);
  void EmitLocked(const SystemEvent& event) VARDEL_REQUIRES(state_mu_);

  mutable tosk::SharedMutex state_mu_ VARDEL_ACQUIRED_BEFORE(channels_mu_);  // over the states
  mutable tosk::SharedMutex channels_mu_;  // over system_event_bus_
  std::map<std::string, SystemEventChannel> system_event_bus_ VARDEL_GUARDED_BY(channels_mu_);
  State app_state_ VARDEL_GUARDED_BY(state_mu_);
  State connection_state_ VARDEL_GUARDED_BY(state_mu_);
  State auth_state_ VARDEL_GUARDED_BY(state_mu_);
  State config_state_ VARDEL_GUARDED_BY(state_mu_);
};

// A lifecycle with every state empty and no subscribers.
std::shared_ptr<Lifecycle> New();

}  // namespace framework::lifecycle
