// RunState: whether a component with a Start and a Stop is running, and the
// rules for a Start or a Stop that comes in the wrong state.
//
// States: stopped (the initial state) and running.
//   Start(work), when stopped: calls `work`; when it succeeds the state
//     becomes running and Start returns Ok, when it fails the state stays
//     stopped and Start returns its error unchanged.
//   Start(work), when running: `work` is not called and nothing changes.
//   Stop(work), when running: calls `work`; when it succeeds the state
//     becomes stopped and Stop returns Ok, when it fails (a component that
//     refuses to stop, say from one of its own threads) the state stays
//     running and Stop returns its error unchanged.
//   Stop(work), when stopped: `work` is not called and nothing changes.
// `work` returns tosk::Status, or nothing when it cannot fail. A stopped
// component can be started again.
//
// The wrong-state calls (Start when running, Stop when stopped) either fail
// or are idempotent, as the component chooses at construction:
//   RunState()                      both return Ok (idempotent);
//   RunState(RunStateErrors{&a, &b}) Start when running fails with an
//                                   error of kind a, Stop when stopped with
//                                   one of kind b (each with its kind's text).
// These texts and the errors of `work` are the only errors returned.
//
// The RunState does not stop anything when destroyed: a component that stops
// when destroyed calls Stop from its destructor and ignores a wrong-state
// error.
//
// Thread safety: Start and Stop may be called from any thread at once. They
// are serialised by the RunState's lock, which is held while `work` runs: of
// concurrent Starts exactly one calls its work, a Stop waits for a Start in
// progress and the other way round, and `work` may touch what only Start and
// Stop touch without a lock of its own. `work` must not call Start or Stop of
// the same RunState (it would wait for itself). Running never waits, not even
// while a Start or Stop is in progress: it gives the state last reached.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "tosk/error.h"
#include "tosk/utils/mutex.h"

namespace framework::lifecycle {

// The errors of the wrong-state calls of a RunState that is not idempotent.
struct RunStateErrors {
  const tosk::ErrorKind* already_running;  // Start while running
  const tosk::ErrorKind* not_running;      // Stop while stopped
};

class RunState {
 public:
  // Idempotent: Start while running and Stop while stopped return Ok.
  RunState() = default;
  // Start while running and Stop while stopped fail with these kinds.
  explicit RunState(RunStateErrors errors) : errors_(std::move(errors)) {}

  RunState(const RunState&) = delete;
  RunState& operator=(const RunState&) = delete;

  // See above. `work` is callable as work() and returns tosk::Status or void.
  template <class Work>
  tosk::Status Start(Work&& work) {
    tosk::MutexLock lock(mu_);
    if (running_.load()) return WrongState(&RunStateErrors::already_running);
    if (tosk::Status done = Call(work); !done) return done;
    running_.store(true);
    return tosk::Ok();
  }

  // See above. `work` is callable as work() and returns tosk::Status or void.
  template <class Work>
  tosk::Status Stop(Work&& work) {
    tosk::MutexLock lock(mu_);
    if (!running_.load()) return WrongState(&RunStateErrors::not_running);
    if (tosk::Status done = Call(work); !done) return done;
    running_.store(false);
    return tosk::Ok();
  }

  // True from a successful Start to the next successful Stop.
  bool Running() const { return running_.load(); }

 private:
  template <class Work>
  static tosk::Status Call(Work& work) {
    if constexpr (std::is_void_v<std::invoke_result_t<Work&>>) {
      work();
      return tosk::Ok();
    } else {
      return work();
    }
  }

  tosk::Status WrongState(const tosk::ErrorKind* RunStateErrors::*kind) const;

  const std::optional<RunStateErrors> errors_;
  tosk::Mutex mu_;  // serialises Start and Stop
  std::atomic<bool> running_{false};
};

}  // namespace framework::lifecycle
