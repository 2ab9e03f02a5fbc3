// The service's periodic tasks, in the order the task manager runs them:
// the home-database observer's refresh (every 5 minutes, not forced; a
// failure is logged as "observer: failed to refresh"), then the adapter
// watcher (every 30 seconds).
#pragma once

#include <memory>
#include <vector>

#include "framework/prime/observer/observer.h"
#include "framework/task/task.h"
#include "src/internal/vardel/watcher.h"

namespace vardel::tasks {

// Neither argument may be null.
std::vector<framework::task::Task> New(
    std::shared_ptr<framework::prime::observer::Observer> observer,
    std::shared_ptr<Watcher> watcher);

}  // namespace vardel::tasks
