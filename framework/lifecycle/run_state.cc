/*
 * Turns a wrong-state call into Ok when idempotent, or into the configured kind's error.
 */
#include "framework/lifecycle/run_state.h"

namespace framework::lifecycle {

tosk::Status RunState::WrongState(const tosk::ErrorKind* RunStateErrors::*kind) const {
  if (!errors_) return tosk::Ok();
  return tosk::Fail(*((*errors_).*kind));
}

}  // namespace framework::lifecycle
