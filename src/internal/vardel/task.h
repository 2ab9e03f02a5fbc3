// The watcher's periodic task.
#pragma once

#include <chrono>
#include <memory>

#include "framework/task/task.h"
#include "src/internal/vardel/watcher.h"

namespace vardel {

inline constexpr std::chrono::seconds kWatcherPeriod{30};

// A task running watcher->Watch() every `period`; a failed pass is logged at
// error level as "watcher: failed to watch adapters" with the field "error".
framework::task::Task TaskWatcher(std::shared_ptr<Watcher> watcher,
                                  std::chrono::nanoseconds period = kWatcherPeriod);

}  // namespace vardel
