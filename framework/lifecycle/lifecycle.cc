/*
 * Keeps four state texts under one reader-writer lock and sends each real change to subscriber
 * queues held in a map under a second lock. SetState compares, stores and emits while it holds the
 * state lock for writing, so every queue receives the changes in the order they were made. WaitFor
 * checks the state and subscribes under the same lock. It then waits on its queue until a
 * deadline. Because full queues lose events, it also rereads the state.
 */
#include "framework/lifecycle/lifecycle.h"

#include <utility>

#include "tosk/json_writer.h"
#include "tosk/log.h"

namespace framework::lifecycle {

// Members are written in the order of the AppStates fields; the two error fields are copied as
// given, and GetAllStates leaves them empty.
std::string ToJson(const AppStates& s) {
  tosk::JsonWriter w;
  w.BeginObject();
  w.Member("app", s.app);
  w.Member("connection", s.connection);
  w.Member("config", s.config);
  w.Member("auth", s.auth);
  w.Member("last_error_text", s.last_error_text);
  w.Member("last_error_code", s.last_error_code);
  w.EndObject();
  return w.Text();
}

State Lifecycle::AppState() const {
  tosk::ReaderMutexLock lk(state_mu_);
  return app_state_;
}

State Lifecycle::ConnectionState() const {
  tosk::ReaderMutexLock lk(state_mu_);
  return connection_state_;
}

State Lifecycle::ConfigState() const {
  tosk::ReaderMutexLock lk(state_mu_);
  return config_state_;
}

State Lifecycle::AuthState() const {
  tosk::ReaderMutexLock lk(state_mu_);
  return auth_state_;
}

// Matches the type text exactly and with case, so "app_state" is unknown; the caller must already
// hold state_mu_.
const State* Lifecycle::SlotLocked(std::string_view type) const {
  if (type == kAppStateType) return &app_state_;
  if (type == kConnStateType) return &connection_state_;
  if (type == kConfigStateType) return &config_state_;
  if (type == kAuthStateType) return &auth_state_;
  return nullptr;
}

State* Lifecycle::MutableSlotLocked(std::string_view type) {
  // Reuses the const lookup; the returned pointer names a non-const member of this object, so
  // writing through it after the cast is well defined.
  return const_cast<State*>(static_cast<const Lifecycle*>(this)->SlotLocked(type));
}

State Lifecycle::GetState(std::string_view type) const {
  tosk::ReaderMutexLock lk(state_mu_);
  const State* slot = SlotLocked(type);
  // An unknown type reads as an empty text, the same as a known state never set.
  return slot != nullptr ? *slot : State();
}

AppStates Lifecycle::GetAllStates() const {
  tosk::ReaderMutexLock lk(state_mu_);
  AppStates out;
  out.app = app_state_;
  out.connection = connection_state_;
  out.config = config_state_;
  out.auth = auth_state_;
  return out;
}

void Lifecycle::SetAppState(State state, std::optional<Params> params) {
  SetState(kAppStateType, std::move(state), std::move(params));
}

void Lifecycle::SetConnectionState(State state) {
  SetState(kConnStateType, std::move(state), std::nullopt);
}

void Lifecycle::SetConfigState(State state) {
  SetState(kConfigStateType, std::move(state), std::nullopt);
}

void Lifecycle::SetAuthState(State state) {
  SetState(kAuthStateType, std::move(state), std::nullopt);
}

void Lifecycle::SetState(std::string_view type, State state, std::optional<Params> params) {
  tosk::WriterMutexLock lk(state_mu_);
  State& slot = *MutableSlotLocked(type);
  // Only the state text is compared, so the current text with different parameters changes nothing
  // and emits nothing.
  if (slot == state) return;
  slot = state;
  // The slot took a copy, so `state` can still be moved into the event, which is sent before the
  // writer lock is released.
  EmitLocked(SystemEvent{StateType(type), std::move(state), std::move(params)});
}

void Lifecycle::EmitLocked(const SystemEvent& event) {
  tosk::ReaderMutexLock lk(channels_mu_);
  for (const auto& [id, ch] : system_event_bus_) {
    // TrySend never blocks; a failed send affects only that subscriber, and the loop goes on to
    // the rest.
    if (ch->TrySend(event)) continue;
    tosk::log::Warn(fmt::format(
        "lifecycle: state event listener for ID {} is busy, state change event {} for {} was "
        "dropped",
        id, event.type, event.state));
  }
}

SystemEventChannel Lifecycle::Subscribe(const std::string& id, std::size_t buffer) {
  tosk::WriterMutexLock lk(channels_mu_);
  // try_emplace leaves an existing entry untouched, so a repeated id keeps its first queue and
  // capacity.
  auto [it, inserted] = system_event_bus_.try_emplace(id);
  if (inserted) it->second = std::make_shared<tosk::Chan<SystemEvent>>(buffer);
  return it->second;
}

void Lifecycle::Unsubscribe(const std::string& id) {
  tosk::WriterMutexLock lk(channels_mu_);
  // Only the map's reference is dropped; holders of the returned pointer keep an open, working
  // queue.
  system_event_bus_.erase(id);
}

tosk::Status Lifecycle::WaitFor(const std::string& id, std::string_view type,
                                std::string_view state, std::chrono::nanoseconds timeout,
                                std::stop_token stop) {
  // The deadline is fixed once, so events that do not match use up the timeout instead of
  // extending it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  SystemEventChannel ch;
  {
    // Checking and subscribing under the state lock: no change can slip in
    // between, since every change takes that lock for writing.
    tosk::ReaderMutexLock lk(state_mu_);
    const State* slot = SlotLocked(type);
    // For an unknown type the current value is empty, so waiting for "" on such a type returns Ok
    // at once.
    if ((slot != nullptr ? std::string_view(*slot) : std::string_view()) == state) {
      // This return comes before the Unsubscriber exists, so no subscription is made or removed.
      return tosk::Ok();
    }
    ch = Subscribe(id, kWaitBuffer);
  }
  struct Unsubscriber {
    Lifecycle* lc;
    const std::string& id;
    ~Unsubscriber() { lc->Unsubscribe(id); }
  } unsubscribe{this, id};

  while (true) {
    // Stop is checked before the time left, so a requested stop is reported even with time
    // remaining.
    if (stop.stop_requested()) {
      return tosk::Fail(tosk::Error::Wrapf(tosk::Error(kErrWaitStopped),
                                           "lifecycle: waiting for {} {}: ", type, state));
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    // With a zero or negative timeout the loop ends on its first pass, and only the final reading
    // of the state decides.
    if (left <= std::chrono::nanoseconds::zero()) break;
    std::optional<SystemEvent> event = ch->RecvFor(left, stop);
    if (!event) {
      if (ch->Closed()) break;  // closed by a subscriber sharing the id: nothing more comes
      continue;                 // time-out or stop: checked at the top
    }
    if (event->type == type && event->state == state) return tosk::Ok();
    // The queue may have been full when the awaited change was emitted; the
    // current state tells.
    if (GetState(type) == state) return tosk::Ok();
  }
  // A change dropped from a full queue is still seen at the end.
  if (GetState(type) == state) return tosk::Ok();
  return tosk::Fail(tosk::Error::Wrapf(tosk::Error(kErrWaitTimeout),
                                       "lifecycle: waiting for {} {}: ", type, state));
}

std::shared_ptr<Lifecycle> New() { return std::make_shared<Lifecycle>(); }

}  // namespace framework::lifecycle
