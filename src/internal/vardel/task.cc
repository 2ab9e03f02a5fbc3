/*
 * Wraps a Watcher in a framework task run with the given period. Each run calls Watch and logs any
 * failure as an error.
 */
#include "src/internal/vardel/task.h"

#include <utility>

#include "tosk/log.h"

namespace vardel {

framework::task::Task TaskWatcher(std::shared_ptr<Watcher> watcher,
                                  std::chrono::nanoseconds period) {
  return framework::task::New(
      [watcher = std::move(watcher)] {
        if (auto s = watcher->Watch(); !s) {
          tosk::log::Error("watcher: failed to watch adapters", {tosk::log::Err(s.error())});
        }
      },
      period);
}

}  // namespace vardel
