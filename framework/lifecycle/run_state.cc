#include "framework/lifecycle/run_state.h"

namespace framework::lifecycle {

tosk::Status RunState::WrongState(std::string RunStateErrors::*text) const {
  if (!errors_) return tosk::Ok();
  return tosk::Fail((*errors_).*text);
}

}  // namespace framework::lifecycle
